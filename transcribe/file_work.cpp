// The workers share one mutex with the jobs: it is taken a few times per piece, and a piece takes
// tens of milliseconds or more to recognise.
#include "transcribe/file_work.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "utils/audio_samples.h"

namespace transcribe {
namespace {

// One worker's engines.
class Recognizer {
 public:
  explicit Recognizer(models::dualis::DualisOptions engines)
      : dualis_([&] {
          engines.enable_2pass = true;
          return engines;
        }()) {}

  quern::Final recognize(Piece piece, std::int64_t index, const FileSettings& settings,
                         const std::vector<std::string>& hotwords) {
    quern::Final f;
    f.segment = index;
    f.start = piece.start;
    f.end = piece.end;
    f.reason = quern::EndReason::speech_ended;
    f.reason_text = std::string(quern::name_of(f.reason));
    try {
      if (!loaded_) {
        dualis_.load();
        loaded_ = true;
      }
      dualis_.set_hotwords(hotwords);
      // In the offline pass's own type: it would otherwise convert it (and say so).
      dualis_.append_audio(
          utils::AudioSamples(std::vector<double>(piece.samples.begin(), piece.samples.end())));
      const auto refined = dualis_.finalize_with(settings.language);
      f.text = refined.text;
      f.words = quern::words_of(refined.offline, f.start, f.end);
    } catch (const std::exception& e) {
      f.error = *e.what() ? e.what() : "the offline pass failed";
    } catch (...) {
      f.error = "the offline pass failed";
    }
    try {
      dualis_.reset();
    } catch (...) {
      loaded_ = false;  // (the engines stay; the next piece starts afresh)
    }
    return f;
  }

 private:
  models::dualis::Dualis dualis_;
  bool loaded_ = false;
};

}  // namespace

struct FileJob::Shared {
  explicit Shared(FileWorkOptions o) : options(std::move(o)) {}
  const FileWorkOptions options;
  std::mutex mutex;
  std::condition_variable work;                // a piece is ready, or stopping
  std::condition_variable room;                // a job's backlog shrank
  std::condition_variable called;              // a callback has returned (and is gone)
  std::vector<std::shared_ptr<FileJob>> jobs;  // not yet done
  std::size_t calling = 0;                     // callbacks running, on any thread
  std::uint64_t clock = 0;
  bool stopping = false;

  // The job with a piece ready that has the fewest pieces being recognised (the one served
  // longest ago among equals).
  std::shared_ptr<FileJob> pick() const {
    std::shared_ptr<FileJob> best;
    for (const auto& job : jobs) {
      if (!job->settings_ || job->waiting_.empty()) continue;
      if (!best || job->running_ < best->running_ ||
          (job->running_ == best->running_ && job->served_ < best->served_)) {
        best = job;
      }
    }
    return best;
  }
};

void run_in_background() noexcept {
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}

bool FileJob::finished() const {
  const bool over = cancelled_ || failed_ || (ended_ && settings_);
  return over && waiting_.empty() && running_ == 0;
}

void FileJob::settle(std::unique_lock<std::mutex>& lock) {
  if (notified_ || !finished()) return;
  notified_ = true;
  std::erase(work_->jobs, shared_from_this());
  auto done = std::move(done_);
  ++work_->calling;
  lock.unlock();
  try {
    if (done) done();
  } catch (...) {  // (the caller's own; nothing here to tell)
  }
  // Gone before stop() may return: what it holds (a handle on its owner's event loop, say) may
  // not outlive its owner.
  done = nullptr;
  lock.lock();
  --work_->calling;
  work_->called.notify_all();
}

bool FileJob::add(Piece piece) {
  std::unique_lock lock(work_->mutex);
  work_->room.wait(lock, [&] {
    return cancelled_ || failed_ || work_->stopping || waiting_.size() < work_->options.backlog;
  });
  if (cancelled_ || failed_ || work_->stopping) return false;
  decoded_ = piece.end;
  waiting_.push_back(std::move(piece));
  results_.emplace_back();
  if (settings_) work_->work.notify_one();
  return true;
}

void FileJob::end_audio(double duration) {
  std::unique_lock lock(work_->mutex);
  ended_ = true;
  duration_ = decoded_ = duration;
  settle(lock);
}

void FileJob::fail(std::string message) {
  std::unique_lock lock(work_->mutex);
  failed_ = true;
  error_ = std::move(message);
  waiting_.clear();
  work_->room.notify_all();
  settle(lock);
}

void FileJob::start(FileSettings settings) {
  // The stream's own rule for splitting hotwords (a controller made only to read them loads
  // nothing).
  auto hotwords = models::dualis::Dualis({.hotwords = settings.hotwords}).get_hotwords();
  std::unique_lock lock(work_->mutex);
  settings_ = std::move(settings);
  hotwords_ = std::move(hotwords);
  work_->work.notify_all();
  settle(lock);
}

void FileJob::cancel() {
  std::unique_lock lock(work_->mutex);
  cancelled_ = true;
  waiting_.clear();
  work_->room.notify_all();
  settle(lock);
}

Transcript FileJob::transcript() const {
  std::lock_guard lock(work_->mutex);
  Transcript t;
  t.language = settings_ ? settings_->language : "";
  t.duration = duration_;
  for (const auto& r : results_) {
    if (r) t.pieces.push_back(*r);
  }
  return t;
}

std::string FileJob::error() const {
  std::lock_guard lock(work_->mutex);
  if (failed_) return error_;
  for (const auto& r : results_) {
    if (r && !r->error.empty()) return r->error;
  }
  return "";
}

bool FileJob::failed() const {
  std::lock_guard lock(work_->mutex);
  return failed_;
}

bool FileJob::cancelled() const {
  std::lock_guard lock(work_->mutex);
  return cancelled_;
}

double FileJob::recognised_seconds() const {
  std::lock_guard lock(work_->mutex);
  return recognised_;
}

double FileJob::decoded_seconds() const {
  std::lock_guard lock(work_->mutex);
  return decoded_;
}

FileWork::FileWork(FileWorkOptions options)
    : work_(std::make_shared<FileJob::Shared>(std::move(options))) {
  for (std::size_t i = 0; i < work_->options.workers; ++i) {
    workers_.emplace_back([work = work_] { run(work); });
  }
}

FileWork::~FileWork() { stop(); }

void FileWork::stop() {
  std::vector<std::shared_ptr<FileJob>> left;
  {
    std::lock_guard lock(work_->mutex);
    work_->stopping = true;
    left = work_->jobs;
  }
  work_->work.notify_all();
  work_->room.notify_all();
  for (auto& job : left) job->cancel();
  workers_.clear();  // joins
  // A callback running on another thread (a decoder's, which fail() settles) ends before this.
  std::unique_lock lock(work_->mutex);
  work_->called.wait(lock, [&] { return work_->calling == 0; });
}

std::shared_ptr<FileJob> FileWork::open(std::function<void()> done) {
  auto job = std::make_shared<FileJob>(FileJob::Key(), work_, std::move(done));
  std::lock_guard lock(work_->mutex);
  work_->jobs.push_back(job);
  return job;
}

void FileWork::run(const std::shared_ptr<FileJob::Shared>& work) {
  // File work yields to whatever else the process runs (live streams) when the cores are busy.
  if (work->options.background) run_in_background();
  Recognizer recognizer(work->options.engines);
  std::unique_lock lock(work->mutex);
  while (true) {
    std::shared_ptr<FileJob> job;
    work->work.wait(lock, [&] { return work->stopping || (job = work->pick()); });
    if (work->stopping) return;
    Piece piece = std::move(job->waiting_.front());
    job->waiting_.erase(job->waiting_.begin());
    const std::size_t index = job->next_index_++;
    ++job->running_;
    job->served_ = ++work->clock;
    const FileSettings settings = *job->settings_;
    const std::vector<std::string> hotwords = job->hotwords_;
    work->room.notify_all();
    const double seconds = piece.end - piece.start;
    lock.unlock();
    quern::Final f = recognizer.recognize(std::move(piece), static_cast<std::int64_t>(index),
                                          settings, hotwords);
    lock.lock();
    job->results_[index] = std::move(f);
    --job->running_;
    job->recognised_ += seconds;
    job->settle(lock);
  }
}

}  // namespace transcribe
