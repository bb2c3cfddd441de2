// quern transcribe FILE...: each file's transcript (text, JSON, verbose JSON with words, SubRip or
// WebVTT) on stdout, or into --output DIR as one file per input. A file is cut at the detector's
// pauses while it is decoded, and its pieces are recognised --jobs at a time, in order in the
// transcript. A progress line on stderr when it is a terminal.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tools/commands.h"
#include "tools/segment_output.h"
#include "tools/vad_setup.h"
#include "transcribe/file_work.h"
#include "transcribe/segments.h"

namespace quern_cli {
namespace {

using Clock = std::chrono::steady_clock;

// "quern: NAME 123 / 600 s, 8.1x real time, 1:01 left" on one line of a terminal.
class TranscribeProgress {
 public:
  TranscribeProgress(std::string name, double total)
      : enabled_(isatty(STDERR_FILENO)), name_(std::move(name)), total_(total) {}
  ~TranscribeProgress() {
    if (shown_) std::fprintf(stderr, "\n");
  }
  void update(double done) {
    if (!enabled_) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    if (elapsed < 1) return;
    const double speed = done / elapsed;
    shown_ = true;
    if (total_ > 0 && speed > 0) {
      const auto left = static_cast<long long>((total_ - done) / speed);
      std::fprintf(stderr, "\rquern: %s %.0f / %.0f s, %.1fx real time, %lld:%02lld left   ",
                   name_.c_str(), done, total_, speed, left / 60, left % 60);
    } else {
      std::fprintf(stderr, "\rquern: %s %.0f s, %.1fx real time   ", name_.c_str(), done, speed);
    }
  }

 private:
  bool enabled_;
  bool shown_ = false;
  std::string name_;
  double total_;
  Clock::time_point started_ = Clock::now();
};

// One file's job, waited for however the decoding ends: its pieces may still be recognised on
// the workers when an error leaves early.
class Waited {
 public:
  explicit Waited(transcribe::FileWork& work)
      : job_(work.open([this] {
          std::lock_guard lock(mutex_);
          done_ = true;
          changed_.notify_all();
        })) {}
  ~Waited() {
    job_->cancel();
    wait([](double) {});
  }
  transcribe::FileJob& operator*() const { return *job_; }
  transcribe::FileJob* operator->() const { return job_.get(); }
  // Waits for the job, calling `tick(recognised seconds)` every half second.
  template <class Tick>
  void wait(Tick tick) {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return done_; })) break;
      lock.unlock();
      tick(job_->recognised_seconds());
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::shared_ptr<transcribe::FileJob> job_;
};

std::string transcribe_one(transcribe::FileWork& work, const std::string& file,
                           const TranscribeCommand& c) {
  auto prepared = prepare(file, c.vad);
  AudioReader& input = *prepared.audio;
  transcribe::SegmentCutter cutter = [&] {
    try {
      return transcribe::SegmentCutter(prepared.config, c.segments);
    } catch (const std::invalid_argument&) {
      throw max_speech_refused(prepared.config->frame_size, prepared.sample_rate);
    }
  }();
  Waited job(work);
  job->start({.language = c.language, .hotwords = c.hotwords});
  TranscribeProgress progress(file == "-" ? "standard input" : file, input.duration());
  std::vector<float> block(chunk_samples(c.vad.chunk_ms, prepared.sample_rate));
  while (const std::size_t n = input.read(block)) {
    for (auto& piece : cutter.feed(std::span<const float>(block.data(), n))) {
      if (!job->add(std::move(piece))) break;
    }
    progress.update(job->recognised_seconds());
  }
  for (auto& piece : cutter.finish()) job->add(std::move(piece));
  job->end_audio(cutter.seconds());
  job.wait([&](double done) { progress.update(done); });
  if (const std::string error = job->error(); !error.empty()) {
    throw std::runtime_error("cannot transcribe '" + file + "': " + error);
  }
  auto transcript = job->transcript();
  transcript.language = c.language;
  // Verbose JSON always has the words; subtitles have a cue per word only when asked.
  const bool words = c.format == transcribe::Format::verbose_json || c.word_cues;
  return transcribe::render(transcript, c.format, {.segments = true, .words = words});
}

}  // namespace

int run_transcribe(const TranscribeCommand& c) {
  if (c.output) {
    std::error_code ec;
    std::filesystem::create_directories(*c.output, ec);
    if (ec) throw std::runtime_error("cannot make '" + *c.output + "': " + ec.message());
  }
  // Where each transcript goes, checked before any work: two inputs must not share one.
  std::vector<std::filesystem::path> paths;
  if (c.output) {
    for (const std::string& file : c.files) {
      const std::string stem = file == "-" ? "stdin" : std::filesystem::path(file).stem().string();
      auto path = std::filesystem::path(*c.output) /
                  (stem + "." + std::string(transcribe::extension_of(c.format)));
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == path) {
          throw UsageError("--output: " + c.files[i] + " and " + file + " would both be " +
                           path.string());
        }
      }
      paths.push_back(std::move(path));
    }
  }
  transcribe::FileWork work({.workers = c.jobs,
                             .backlog = 2 * c.jobs + 2,
                             .background = false,
                             .engines = {.model_type = c.model_type, .punc_model = c.punc_model}});
  for (std::size_t i = 0; i < c.files.size(); ++i) {
    const std::string text = transcribe_one(work, c.files[i], c);
    if (!c.output) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      continue;
    }
    const auto& path = paths[i];
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write '" + path.string() + "'");
  }
  return 0;
}

}  // namespace quern_cli
