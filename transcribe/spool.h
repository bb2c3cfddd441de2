// Spool: the bytes of an upload, kept in an unnamed temporary file while they arrive and read
// back by a decoder on another thread as soon as they are there. Memory holds none of them; the
// file is gone when the spool is (or the process). The decoder may seek anywhere: some
// containers read their end first, and a read past what has arrived waits for it, or for the end.
//
// Thread safety: one writer (append, end_input), one reader (read_at, size_when_complete);
// cancel(), complete() and failed() from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace transcribe {

class Spool {
 public:
  // An unnamed file in `directory`. Throws std::runtime_error naming the directory when none
  // can be made there.
  explicit Spool(const std::string& directory);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds the next bytes. Throws std::runtime_error when the disk refuses them.
  void append(std::span<const char> bytes);
  // No more bytes will come.
  void end_input();
  // The reader gets nothing more (its waiting reads return 0).
  void cancel();

  // Copies bytes from `offset` into `out`, waiting until they have arrived or the input has
  // ended. Returns how many: fewer only at the end of the input, 0 past it or once cancelled.
  std::size_t read_at(std::int64_t offset, std::span<char> out);
  // The whole size, once the input has ended (waits for it); -1 when cancelled.
  std::int64_t size_when_complete();
  // Whether every byte has arrived.
  bool complete() const;
  // Whether reading the file back failed (read_at() then answered 0, as at the end).
  bool failed() const;

 private:
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::int64_t size_ = 0;   // guarded by mutex_
  bool ended_ = false;      // guarded by mutex_
  bool cancelled_ = false;  // guarded by mutex_
  std::atomic<bool> failed_{false};
};

}  // namespace transcribe
