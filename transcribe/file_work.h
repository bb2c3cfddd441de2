// FileWork: recognising files' pieces (transcribe/segments.h) on a fixed set of worker threads,
// fairly between files: a free worker takes a piece of the file with the fewest pieces being
// recognised (the one served longest ago among equals), so a short file waits for at most one
// piece, never behind a whole long file. Each worker has its own engines (a controller's offline
// pass and punctuation), loaded on its first piece and kept.
//
// A file's FileJob takes its pieces as its audio is decoded (add() waits while `backlog` of them
// wait, so a fast decoder holds little audio), is recognised once its settings are known (start()),
// and calls its `done` callback once: when every piece is recognised after end_audio(), or after
// fail() or cancel() once no piece of it is being recognised.
//
// Thread safety: every call from any thread. Destroying the FileWork cancels the jobs left (their
// callbacks run) and joins its workers; jobs may outlive it (they then take no more pieces). A
// job's callback must not destroy the FileWork.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/dualis/dualis.h"
#include "transcribe/segments.h"
#include "transcribe/transcript.h"

namespace transcribe {

// What a file is recognised with.
struct FileSettings {
  std::string language = "auto";  // for the offline pass and the punctuation
  std::string hotwords;           // words separated by whitespace
};

struct FileWorkOptions {
  std::size_t workers = 1;  // threads, each with its own engines; REQUIRES: >= 1
  std::size_t backlog = 4;  // pieces of one file waiting before add() waits; REQUIRES: >= 1
  bool background = false;  // the workers run only when the cores have nothing else to run
  models::dualis::DualisOptions engines;  // model_type and punctuation
};

class FileWork;

// The calling thread runs from now on only when the cores have nothing else to run (Linux's
// SCHED_IDLE: it still gets a sliver of a busy core, so it never stops altogether).
void run_in_background() noexcept;

class FileJob : public std::enable_shared_from_this<FileJob> {
  class Key {  // only FileWork makes jobs
    friend class FileWork;
    Key() = default;
  };

 public:
  struct Shared;  // the pool's state, which its jobs share
  FileJob(Key, std::shared_ptr<Shared> work, std::function<void()> done)
      : work_(std::move(work)), done_(std::move(done)) {}

  // The next piece, in file order. Waits while the backlog is full; false once the job is
  // cancelled or failed (the decoder should stop).
  bool add(Piece piece);
  // The audio is over: `duration` seconds of it.
  void end_audio(double duration);
  // The audio could not be decoded: no more pieces, the error is the job's.
  void fail(std::string message);
  // Recognition may begin, with these settings.
  void start(FileSettings settings);
  // Stops the job: its waiting pieces are dropped.
  void cancel();
  // Whether fail() was called (error() is then its message).
  bool failed() const;

  // After `done`: the transcript (pieces in order), or what failed ("" when nothing did).
  Transcript transcript() const;
  std::string error() const;
  bool cancelled() const;
  // Seconds of audio recognised so far, and decoded so far.
  double recognised_seconds() const;
  double decoded_seconds() const;

 private:
  friend class FileWork;
  // Whether nothing more will happen (under work_->mutex).
  bool finished() const;
  // Calls the callback when the job has finished (takes and gives back the lock).
  void settle(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<Shared> work_;
  std::function<void()> done_;
  // All below are guarded by work_->mutex.
  std::vector<Piece> waiting_;  // pieces not yet taken, in order
  std::size_t next_index_ = 0;  // the index of waiting_.front()
  std::vector<std::optional<quern::Final>> results_;
  std::size_t running_ = 0;
  std::uint64_t served_ = 0;  // when a worker last took a piece of it
  std::optional<FileSettings> settings_;
  std::vector<std::string> hotwords_;
  bool ended_ = false, cancelled_ = false, failed_ = false, notified_ = false;
  std::string error_;
  double duration_ = 0, decoded_ = 0, recognised_ = 0;
};

class FileWork {
 public:
  explicit FileWork(FileWorkOptions options);
  ~FileWork();
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;

  // A new job; `done` runs once, on whichever thread finishes it.
  std::shared_ptr<FileJob> open(std::function<void()> done);
  // Cancels the jobs left (their callbacks run) and joins the workers; later jobs take no pieces.
  // When it returns, no callback of a job opened before it runs, or is still held, anywhere
  // (jobs opened later still call theirs). The destructor does it too.
  void stop();

 private:
  static void run(const std::shared_ptr<FileJob::Shared>& work);

  std::shared_ptr<FileJob::Shared> work_;
  std::vector<std::jthread> workers_;
};

}  // namespace transcribe
