// quern::Stream: audio in, judged frame by frame, fed to the controller up to each utterance's
// end, finalised, and the controller made ready for the next utterance.
#include "stream/stream.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/quern_clock.h"
#include "utils/number_format.h"
#include "utils/thread_annotations.h"
#include "utils/vad/frame_carry.h"

namespace quern {
namespace {

using models::dualis::FinalizationReason;

StreamOptions checked(StreamOptions o) {
  if (o.sample_rate < 1) {
    throw std::invalid_argument("quern::Stream: the sample rate must be at least 1 Hz, not " +
                                std::to_string(o.sample_rate));
  }
  const double timeout = o.endpoint.silence_timeout;
  if (!std::isfinite(timeout) || timeout < 0) {
    throw std::invalid_argument(
        "quern::Stream: the silence timeout must be a finite number of "
        "seconds, at least 0");
  }
  if (o.speculate_after && !(std::isfinite(*o.speculate_after) && *o.speculate_after >= 0)) {
    throw std::invalid_argument(
        "quern::Stream: speculate_after must be a finite number of seconds, at least 0");
  }
  if (!(std::isfinite(o.max_waiting_seconds) && o.max_waiting_seconds > 0)) {
    throw std::invalid_argument(
        "quern::Stream: max_waiting_seconds must be a finite number of seconds, above 0");
  }
  o.vad.sample_rate = o.sample_rate;
  return o;
}

std::int64_t speculation_samples(const StreamOptions& o) {
  if (!o.speculate_after) return -1;
  const double n = std::round(*o.speculate_after * o.sample_rate);
  if (!(n <= 1e15)) {
    throw std::invalid_argument("quern::Stream: speculate_after is beyond any utterance");
  }
  return static_cast<std::int64_t>(n);
}

// At least one sample for any positive bound; a bound beyond any stream is no bound.
std::int64_t waiting_bound(const StreamOptions& o) {
  const double n = std::ceil(o.max_waiting_seconds * o.sample_rate);
  return n < 1e18 ? static_cast<std::int64_t>(n) : std::int64_t{1'000'000'000'000'000'000};
}

// CPU seconds of the calling thread (an engine's own helper threads are not counted).
double thread_cpu_seconds() noexcept {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// An offline pass with its wall and CPU time; an engine's failure is kept as its text.
struct Pass {
  models::dualis::Refinement refined;
  std::string error;
  double seconds = 0, cpu = 0;
};

template <class F>
Pass timed_pass(F&& run) {
  Pass pass;
  try {
    const double started = quern_clock::now(), cpu = thread_cpu_seconds();
    try {
      pass.refined = run();
    } catch (const std::exception& e) {
      pass.error = *e.what() ? e.what() : "the offline pass failed";
    } catch (...) {
      pass.error = "the offline pass failed";
    }
    pass.seconds = quern_clock::now() - started;
    pass.cpu = thread_cpu_seconds() - cpu;
  } catch (...) {
    // Only keeping the error's text can fail here (memory).
  }
  return pass;
}

std::int64_t samples_of(double seconds, int rate) {
  const double n = std::round(seconds * rate);
  // (Also false for NaN.)
  if (!(n >= 1 && n <= 1e15)) {
    throw std::invalid_argument(
        "quern::Stream: the longest utterance must be a finite number of seconds of at least one "
        "sample");
  }
  return static_cast<std::int64_t>(n);
}

models::dualis::DualisOptions controller_options(const StreamOptions& o, std::int64_t max) {
  models::dualis::DualisOptions c = o.engines;
  c.sample_rate = o.sample_rate;
  c.language = o.language;
  c.hotwords = o.hotwords;
  c.max_silence_duration = o.endpoint.silence_timeout;
  c.max_audio_samples = max;
  return c;
}

std::shared_ptr<utils::vad::VADConfig> vad_config(const utils::vad::VADConfigFields& fields) {
  auto config = std::make_shared<utils::vad::VADConfig>(fields);
  // Settings without valid frame counts fail here, not on the first frame.
  (void)config->silence_frames();
  (void)config->padding_frames();
  return config;
}

EndReason reason_of(FinalizationReason r) {
  return r == FinalizationReason::max_samples_reached ? EndReason::max_samples_reached
                                                      : EndReason::silence_timeout;
}

}  // namespace

// The offline engine's word times ({"word", "start", "end"[, "confidence"]}, seconds of the
// utterance) as times of the stream within [start, end]. Entries that are not such words are
// left out: an engine's odd record never costs the final.
std::vector<Word> words_of(const models::TranscriptionResult& record, double start, double end) {
  std::vector<Word> words;
  if (!record.is_object()) return words;
  const auto list = record.find("words");
  if (list == record.end() || !list->is_array()) return words;
  const auto number = [](const nlohmann::ordered_json& w, const char* key) {
    const auto it = w.find(key);
    return it != w.end() && it->is_number() ? it->get<double>() : std::nan("");
  };
  for (const auto& w : *list) {
    if (!w.is_object()) continue;
    const auto word = w.find("word");
    const double s = number(w, "start"), e = number(w, "end"), c = number(w, "confidence");
    if (word == w.end() || !word->is_string() || !std::isfinite(s) || !std::isfinite(e)) continue;
    Word out;
    out.word = word->get<std::string>();
    out.start = std::clamp(start + s, start, end);
    out.end = std::clamp(start + e, out.start, end);
    if (std::isfinite(c)) out.confidence = std::clamp(c, 0.0, 1.0);
    words.push_back(std::move(out));
  }
  std::stable_sort(words.begin(), words.end(),
                   [](const Word& a, const Word& b) { return a.start < b.start; });
  return words;
}

std::string_view name_of(EndReason reason) noexcept {
  switch (reason) {
    case EndReason::speech_ended:
      return "speech_ended";
    case EndReason::max_samples_reached:
      return "max_samples_reached";
    case EndReason::silence_timeout:
      return "silence_timeout";
    case EndReason::end_of_stream:
      return "end_of_stream";
    case EndReason::shutdown:
      return "shutdown";
  }
  return "unknown";
}

StreamFull::~StreamFull() = default;

// The stream's state. The Stream owns it, and its pass-ahead thread holds it too for as long as
// it runs, so that a stream let go of on that thread (an engine's callback there) never joins
// itself and its pass finishes on state that is still there.
class Stream::Impl : public std::enable_shared_from_this<Stream::Impl> {
 public:
  explicit Impl(StreamOptions options);

  Update feed(std::span<const float> samples) QUERN_EXCLUDES(mutex_);
  Update feed(std::vector<float>&& samples) QUERN_EXCLUDES(mutex_);
  Update poll() QUERN_EXCLUDES(mutex_);
  Update finish(EndReason why) QUERN_EXCLUDES(mutex_);
  bool final_due() QUERN_EXCLUDES(mutex_);
  Update finalize_due() QUERN_EXCLUDES(mutex_);
  bool speculate() QUERN_EXCLUDES(mutex_);
  void forgo_speculation() QUERN_EXCLUDES(mutex_);
  SpeculationStats speculation_stats() QUERN_EXCLUDES(mutex_);
  utils::AudioSamples prepare(std::vector<float>&& samples) QUERN_EXCLUDES(mutex_);
  Update feed_judged() QUERN_EXCLUDES(mutex_);
  std::exception_ptr failure() QUERN_EXCLUDES(mutex_);
  std::int64_t segment() QUERN_EXCLUDES(mutex_);
  std::int64_t buffered_samples() QUERN_EXCLUDES(mutex_);
  std::int64_t waiting_samples() QUERN_EXCLUDES(mutex_);
  std::int64_t drop_silence() QUERN_EXCLUDES(mutex_);
  bool finished() QUERN_EXCLUDES(mutex_);
  // Tells the pass-ahead thread to end once its pass has; hands it over (to join or detach).
  std::thread stop() QUERN_EXCLUDES(mutex_);

  const StreamOptions options_;
  const std::int64_t max_samples_;  // max_utterance in samples
  const std::int64_t max_waiting_;  // max_waiting_seconds in samples
  models::dualis::Dualis dualis_;
  utils::vad::VADDetector detector_;
  // The frames' verdicts of the audio prepared last (reused): the detector's in feed(), the
  // host's batch between prepare() and feed_judged().
  std::vector<std::pair<bool, bool>> verdicts_;

 private:
  // Where the open utterance is. Every change goes through become(), which knows the changes
  // there are:
  //   feeding    -> due         an end: of speech, the longest utterance, the timeout, finish()
  //   feeding    -> finished    finish() with nothing left to finalise
  //   feeding    -> broken      the streaming pass failed
  //   due        -> finalizing  a call runs the offline pass (without the mutex)
  //   finalizing -> feeding     the final is made and the next utterance open
  //   finalizing -> broken      the controller's reset for the next utterance failed
  // finished and broken are for good. Audio is fed to the controller only while feeding; what
  // comes meanwhile waits (pending_), up to max_waiting_.
  enum class Phase : std::uint8_t { feeding, due, finalizing, finished, broken };
  // A change the detector heard, at a sample position of the stream.
  struct Mark {
    enum Kind : std::uint8_t { speech_on, speech_off, ended } kind;
    std::int64_t at;
  };
  // The offline pass ahead of the end (at most one per stream): none -> wanted (asked for at a
  // pause) -> running (outside the mutex) -> done, or back to none when it is shed (never run),
  // dropped (stale or failed) or used by the final.
  struct Ahead {
    enum class State : std::uint8_t { none, wanted, running, done } state = State::none;
    bool stale = false;         // speech came after its audio
    std::int64_t segment = -1;  // the utterance it is for
    std::int64_t end = 0;       // its audio is the controller's buffer up to here (the stream's)
    models::dualis::Refinement result;
    double seconds = 0;
  };

  void become(Phase to) QUERN_REQUIRES(mutex_);
  void fall_due(EndReason reason, std::string text) QUERN_REQUIRES(mutex_);
  void fail(std::exception_ptr failure) QUERN_REQUIRES(mutex_);
  // Throws what keeps a chunk of `n` samples out: a failure, finish(), a prepare() waiting, or
  // no room (StreamFull).
  void check_usable(std::size_t n) QUERN_REQUIRES(mutex_);
  utils::AudioSamples prepare_locked(std::span<const float> samples) QUERN_REQUIRES(mutex_);
  utils::AudioSamples prepare_locked(std::vector<float>&& samples) QUERN_REQUIRES(mutex_);
  // feed()'s work after the chunk is taken: the detector on `frames`, then the controller.
  Update feed_frames(const utils::AudioSamples& frames) QUERN_REQUIRES(mutex_);
  Update deliver(Update update) QUERN_REQUIRES(mutex_);
  void judge() QUERN_REQUIRES(mutex_);
  void run(Update& update) QUERN_REQUIRES(mutex_);
  // Feeds up to `end`; false when the streaming pass failed (the stream is broken then).
  bool feed_piece(std::int64_t end, bool is_final, Update& update) QUERN_REQUIRES(mutex_);
  void finalize(Update& update) QUERN_REQUIRES(mutex_);
  // The offline pass over the open utterance's audio (which starts at `from`) up to `end`, a
  // sample of the stream <= fed_. Without the stream's mutex.
  models::dualis::Refinement refine_until(std::int64_t from, std::int64_t end)
      QUERN_EXCLUDES(mutex_);
  // Whether the open utterance has been silent for speculate_after since its last speech.
  bool paused_enough() const QUERN_REQUIRES(mutex_);
  // Asks for the offline pass ahead when the open utterance has paused long enough.
  void consider_speculation(Update& update) QUERN_REQUIRES(mutex_);
  // Speech came after the pass ahead: its result will not be the final's.
  void make_speculation_stale() QUERN_REQUIRES(mutex_);
  // Runs the pass asked for; the lock is released while the engines run.
  bool run_speculation() QUERN_REQUIRES(mutex_);
  // The stream's own thread for passes ahead (without defer_finals).
  void speculation_thread() QUERN_EXCLUDES(mutex_);
  double seconds(std::int64_t samples) const noexcept;

  const std::vector<std::string> hotwords_;  // given back to the controller after every reset
  const std::int64_t speculate_samples_;     // speculate_after in samples; -1: never

  utils::Mutex mutex_;
  Phase phase_ QUERN_GUARDED_BY(mutex_) = Phase::feeding;
  std::pair<EndReason, std::string> due_ QUERN_GUARDED_BY(mutex_);  // due: why (and its text)
  std::exception_ptr failure_ QUERN_GUARDED_BY(mutex_);             // broken: what failed
  std::optional<EndReason> ending_ QUERN_GUARDED_BY(mutex_);        // finish() was called
  bool preparing_ QUERN_GUARDED_BY(mutex_) = false;  // prepare() awaits feed_judged()

  utils::vad::FrameCarry carry_ QUERN_GUARDED_BY(mutex_);
  // Samples given but not yet fed to the controller: pending_[head_...] starts at fed_.
  std::vector<float> pending_ QUERN_GUARDED_BY(mutex_);
  std::size_t head_ QUERN_GUARDED_BY(mutex_) = 0;
  std::int64_t received_ QUERN_GUARDED_BY(mutex_) = 0;  // samples given since the start
  std::int64_t ready_ QUERN_GUARDED_BY(mutex_) = 0;     // samples whose frames are judged
  std::int64_t fed_ QUERN_GUARDED_BY(mutex_) = 0;       // samples fed to the controller
  std::int64_t frames_judged_ QUERN_GUARDED_BY(mutex_) = 0;
  std::size_t awaiting_ QUERN_GUARDED_BY(mutex_) = 0;  // frames prepare() handed out
  std::vector<Mark> marks_ QUERN_GUARDED_BY(mutex_);   // speech changes not yet fed, in order
  std::size_t marks_head_ QUERN_GUARDED_BY(mutex_) = 0;
  bool frame_speech_ QUERN_GUARDED_BY(mutex_) = false;  // the last judged frame's verdict
  bool frame_ended_ QUERN_GUARDED_BY(mutex_) = false;
  bool speaking_ QUERN_GUARDED_BY(mutex_) = false;  // at fed_

  std::int64_t segment_ QUERN_GUARDED_BY(mutex_) = 0;
  std::int64_t utterance_start_ QUERN_GUARDED_BY(mutex_) = 0;
  // Where the controller's audio starts: the utterance's start, or after silence let go.
  std::int64_t audio_start_ QUERN_GUARDED_BY(mutex_) = 0;
  bool heard_speech_ QUERN_GUARDED_BY(mutex_) = false;  // in the open utterance

  Ahead ahead_ QUERN_GUARDED_BY(mutex_);
  std::int64_t pause_at_ QUERN_GUARDED_BY(mutex_) = -1;  // where the silence after speech began
  bool pause_asked_ QUERN_GUARDED_BY(mutex_) = false;    // a pass ahead was asked for in this pause
  SpeculationStats stats_ QUERN_GUARDED_BY(mutex_);
  std::condition_variable_any ahead_changed_;  // a pass ahead ended, or one is wanted
  bool stopping_ QUERN_GUARDED_BY(mutex_) = false;
  std::thread runner_ QUERN_GUARDED_BY(mutex_);  // started with the first pass ahead
};

Stream::Impl::Impl(StreamOptions options)
    : options_(checked(std::move(options))),
      max_samples_(samples_of(options_.endpoint.max_utterance, options_.sample_rate)),
      max_waiting_(waiting_bound(options_)),
      dualis_(controller_options(options_, max_samples_)),
      detector_(vad_config(options_.vad)),
      hotwords_(dualis_.get_hotwords()),
      speculate_samples_(speculation_samples(options_)),
      carry_(detector_.config->frame_size) {}

std::thread Stream::Impl::stop() {
  std::thread runner;
  {
    utils::MutexLock lock(mutex_);
    stopping_ = true;
    runner = std::move(runner_);
  }
  ahead_changed_.notify_all();
  return runner;
}

double Stream::Impl::seconds(std::int64_t samples) const noexcept {
  return static_cast<double>(samples) / options_.sample_rate;
}

void Stream::Impl::become(Phase to) {
  bool allowed = false;
  switch (phase_) {
    case Phase::feeding:
      allowed = to == Phase::due || to == Phase::finished || to == Phase::broken;
      break;
    case Phase::due:
      allowed = to == Phase::finalizing;
      break;
    case Phase::finalizing:
      allowed = to == Phase::feeding || to == Phase::broken;
      break;
    case Phase::finished:
    case Phase::broken:
      break;
  }
  if (!allowed) {
    static constexpr const char* kNames[] = {"feeding", "due", "finalizing", "finished", "broken"};
    throw std::logic_error(std::string("quern::Stream: no way from ") +
                           kNames[static_cast<int>(phase_)] + " to " +
                           kNames[static_cast<int>(to)]);
  }
  phase_ = to;
}

void Stream::Impl::fall_due(EndReason reason, std::string text) {
  become(Phase::due);
  due_ = {reason, std::move(text)};
}

void Stream::Impl::fail(std::exception_ptr failure) {
  become(Phase::broken);
  failure_ = std::move(failure);
}

void Stream::Impl::check_usable(std::size_t n) {
  if (phase_ == Phase::broken) std::rethrow_exception(failure_);
  if (ending_) throw std::logic_error("quern::Stream: audio after finish()");
  if (preparing_) throw std::logic_error("quern::Stream: prepare() waits for its feed_judged()");
  // A stream that can feed now takes any chunk: the host chose its size. Behind a final (due, or
  // being made) what comes only waits, and that is what the bound is for.
  if (phase_ == Phase::feeding || n == 0) return;
  const std::int64_t waiting = received_ - fed_;
  if (std::cmp_less_equal(n, max_waiting_ - waiting)) return;
  const auto after = waiting + static_cast<std::int64_t>(n);
  throw StreamFull("quern::Stream: full: " + std::to_string(n) + " more samples would leave " +
                   std::to_string(after) + " (" + utils::fixed(seconds(after), 2) +
                   " s) waiting to be fed, beyond max_waiting_seconds (" +
                   std::to_string(max_waiting_) + ", " + utils::fixed(seconds(max_waiting_), 2) +
                   " s); none were taken: finalise what is due, then feed them again");
}

Update Stream::Impl::feed(std::span<const float> samples) {
  utils::MutexLock lock(mutex_);
  check_usable(samples.size());
  return feed_frames(prepare_locked(samples));
}

Update Stream::Impl::feed(std::vector<float>&& samples) {
  utils::MutexLock lock(mutex_);
  check_usable(samples.size());
  return feed_frames(prepare_locked(std::move(samples)));
}

Update Stream::Impl::feed_frames(const utils::AudioSamples& frames) {
  const std::size_t f = carry_.frame_size();
  verdicts_.clear();
  for (std::size_t i = 0; i + f <= frames.size(); i += f) {
    verdicts_.push_back(detector_.process_frame(frames.slice(i, i + f)));
  }
  judge();
  Update update;
  run(update);
  return deliver(std::move(update));
}

utils::AudioSamples Stream::Impl::prepare(std::vector<float>&& samples) {
  utils::MutexLock lock(mutex_);
  check_usable(samples.size());
  utils::AudioSamples frames = prepare_locked(std::move(samples));
  awaiting_ = frames.size() / carry_.frame_size();
  preparing_ = true;
  verdicts_.clear();
  return frames;
}

utils::AudioSamples Stream::Impl::prepare_locked(std::span<const float> samples) {
  if (head_ > 0) {  // audio that waited behind a final moves to the front once
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  received_ += static_cast<std::int64_t>(samples.size());
  return carry_.take(samples);
}

utils::AudioSamples Stream::Impl::prepare_locked(std::vector<float>&& samples) {
  if (!pending_.empty()) return prepare_locked(std::span<const float>(samples));
  // Nothing waits: the chunk's own storage becomes the stream's (and later the controller's).
  pending_.swap(samples);
  head_ = 0;
  received_ += static_cast<std::int64_t>(pending_.size());
  return carry_.take(pending_);
}

Update Stream::Impl::feed_judged() {
  utils::MutexLock lock(mutex_);
  if (phase_ == Phase::broken) std::rethrow_exception(failure_);
  if (!preparing_) throw std::logic_error("quern::Stream: feed_judged() without prepare()");
  if (verdicts_.size() != awaiting_) {
    throw std::invalid_argument("quern::Stream: " + std::to_string(verdicts_.size()) +
                                " verdicts for " + std::to_string(awaiting_) + " frames");
  }
  preparing_ = false;
  judge();
  Update update;
  run(update);
  return deliver(std::move(update));
}

Update Stream::Impl::deliver(Update update) {
  // A failure in this call ends the stream; the finals it made first still reach the host, and
  // the next call reports the failure.
  if (phase_ == Phase::broken && update.finals.empty()) std::rethrow_exception(failure_);
  return update;
}

void Stream::Impl::judge() {
  const auto f = static_cast<std::int64_t>(carry_.frame_size());
  for (const auto& [speech, ended] : verdicts_) {
    const std::int64_t end = ++frames_judged_ * f;
    if (speech != frame_speech_) {
      marks_.push_back({speech ? Mark::speech_on : Mark::speech_off, speech ? end - f : end});
    }
    if (ended && !frame_ended_) marks_.push_back({Mark::ended, end});
    frame_speech_ = speech;
    frame_ended_ = ended;
  }
  // Every sample given so far may be fed: a speech end judged later lies beyond them all.
  ready_ = received_;
}

void Stream::Impl::run(Update& update) {
  for (;;) {
    switch (phase_) {
      case Phase::feeding:
        break;
      case Phase::due:
        if (options_.defer_finals) {
          update.final_due = true;
          return;
        }
        finalize(update);
        continue;
      case Phase::finalizing:  // another thread's: it goes on with the audio that waits
      case Phase::finished:
      case Phase::broken:
        return;
    }
    if (fed_ < ready_) {
      // Up to the next end of speech, or the utterance's limit, whichever comes first.
      std::int64_t end = ready_;
      for (std::size_t i = marks_head_; i < marks_.size(); ++i) {
        if (marks_[i].kind == Mark::ended && marks_[i].at > fed_) {
          end = std::min(end, marks_[i].at);
          break;
        }
      }
      if (fed_ - audio_start_ < max_samples_) {
        end = std::min(end, audio_start_ + max_samples_);
      }
      if (!feed_piece(end, ending_.has_value() && end == ready_, update)) return;
      continue;
    }
    if (!ending_) return;
    if (fed_ > utterance_start_ && heard_speech_) {
      fall_due(*ending_, std::string(name_of(*ending_)));
    } else {
      become(Phase::finished);  // what is left held no speech: no final for it
    }
  }
}

bool Stream::Impl::feed_piece(std::int64_t end, bool is_final, Update& update) {
  const auto n = static_cast<std::size_t>(end - fed_);
  std::vector<float> piece;
  if (head_ == 0 && n == pending_.size()) {
    piece.swap(pending_);  // the usual case, a whole chunk: its storage goes to the controller
  } else {
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(head_);
    piece.assign(first, first + static_cast<std::ptrdiff_t>(n));
    head_ += n;
    if (head_ == pending_.size()) {
      pending_.clear();
      head_ = 0;
    }
  }
  const utils::AudioSamples audio(std::move(piece));
  fed_ = end;
  bool speech_ended = false;
  for (; marks_head_ < marks_.size(); ++marks_head_) {
    const Mark& m = marks_[marks_head_];
    // Speech that starts at the cut belongs to the next utterance.
    if (m.at > fed_ || (m.at == fed_ && m.kind == Mark::speech_on)) break;
    if (m.kind == Mark::speech_on) {
      speaking_ = heard_speech_ = true;
      pause_at_ = -1;
      pause_asked_ = false;
      make_speculation_stale();
    }
    if (m.kind == Mark::speech_off) {
      speaking_ = false;
      pause_at_ = m.at;
    }
    if (m.kind == Mark::ended) speech_ended = m.at == fed_;
  }
  if (marks_head_ == marks_.size()) {
    marks_.clear();
    marks_head_ = 0;
  }

  models::dualis::StreamStep step;
  try {
    step = dualis_.stream_step(audio, is_final, options_.language);
  } catch (...) {
    fail(std::current_exception());  // the streaming engine's state is unknown now
    return false;
  }
  if (n > 0) {  // (the end's empty piece only tells the engine: its final comes next)
    update.partial = Partial{.segment = segment_, .time = seconds(fed_), .results = {}};
    update.partial->results = std::move(step.results);
  }
  // Without a streaming engine the controller decides nothing while feeding: ask it.
  if (!step.check.needed && fed_ - audio_start_ >= max_samples_) {
    step.check = dualis_.check_finalization();
  }
  if (step.check.needed) {
    fall_due(reason_of(step.check.reason), std::move(step.check.text));
  } else if (speech_ended) {
    fall_due(EndReason::speech_ended, "speech_ended");
  } else {
    consider_speculation(update);
  }
  return true;
}

models::dualis::Refinement Stream::Impl::refine_until(std::int64_t from, std::int64_t end) {
  // The controller holds the open utterance from `from` up to fed_ >= end; that part does not
  // change until its reset(), which waits for every pass over it.
  const utils::AudioSamples audio =
      dualis_.get_audio_buffer().slice(0, static_cast<std::size_t>(end - from));
  return dualis_.refine_ahead(audio, options_.language);
}

bool Stream::Impl::paused_enough() const {
  return speculate_samples_ >= 0 && heard_speech_ && !speaking_ && pause_at_ >= audio_start_ &&
         fed_ - pause_at_ >= speculate_samples_;
}

void Stream::Impl::consider_speculation(Update& update) {
  if (pause_asked_ || ending_ || ahead_.state != Ahead::State::none || !paused_enough()) return;
  pause_asked_ = true;
  // The audio up to exactly speculate_after into the pause, wherever the chunks were cut.
  const std::int64_t end = pause_at_ + speculate_samples_;
  ahead_ = Ahead{.state = Ahead::State::wanted,
                 .stale = false,
                 .segment = segment_,
                 .end = end,
                 .result = {},
                 .seconds = 0};
  if (options_.defer_finals) {
    update.speculation_due = true;
    return;
  }
  if (!runner_.joinable()) {
    try {
      // The thread holds the state: a stream let go of on it must not free what its pass uses.
      runner_ = std::thread([self = shared_from_this()] { self->speculation_thread(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had: the final runs the pass itself
    }
  }
  ahead_changed_.notify_all();
}

void Stream::Impl::make_speculation_stale() {
  switch (ahead_.state) {
    case Ahead::State::none:
      return;
    case Ahead::State::wanted:  // never started: nothing was spent on it
      ++stats_.shed;
      ahead_ = {};
      return;
    case Ahead::State::running:  // counted when it ends
      ahead_.stale = true;
      return;
    case Ahead::State::done:
      ++stats_.dropped;
      ahead_ = {};
      return;
  }
}

bool Stream::Impl::speculate() {
  utils::MutexLock lock(mutex_);
  return run_speculation();
}

void Stream::Impl::forgo_speculation() {
  utils::MutexLock lock(mutex_);
  while (ahead_.state == Ahead::State::running) ahead_changed_.wait(mutex_);
  make_speculation_stale();
}

bool Stream::Impl::run_speculation() {
  if (ahead_.state != Ahead::State::wanted || phase_ == Phase::broken) return false;
  ahead_.state = Ahead::State::running;
  ++stats_.started;
  const std::int64_t from = audio_start_, end = ahead_.end;
  mutex_.unlock();
  Pass pass = timed_pass([&] { return refine_until(from, end); });
  mutex_.lock();
  stats_.offline_cpu_seconds += pass.cpu;
  if (ahead_.stale || !pass.error.empty()) {
    ++stats_.dropped;
    stats_.dropped_cpu_seconds += pass.cpu;
    ahead_ = {};
  } else {
    ahead_.state = Ahead::State::done;
    ahead_.result = std::move(pass.refined);
    ahead_.seconds = pass.seconds;
  }
  ahead_changed_.notify_all();
  return true;
}

void Stream::Impl::speculation_thread() {
  utils::MutexLock lock(mutex_);
  while (!stopping_) {
    if (!run_speculation()) ahead_changed_.wait(mutex_);
  }
}

SpeculationStats Stream::Impl::speculation_stats() {
  utils::MutexLock lock(mutex_);
  return stats_;
}

void Stream::Impl::finalize(Update& update) {
  Final final;
  final.segment = segment_;
  final.start = seconds(utterance_start_);
  final.end = final.decoded_end = seconds(fed_);
  final.reason = due_.first;
  final.reason_text = std::move(due_.second);
  // The offline pass runs without the stream's mutex: audio that arrives meanwhile waits (no
  // feeding while finalizing), and a second finaliser finds nothing due.
  become(Phase::finalizing);
  // The pass ahead holds when no speech came after its audio. Running: it is further on than a
  // pass started now would be. Asked for but not started: this call runs it, so that which audio
  // is decoded never depends on timing.
  while (ahead_.state == Ahead::State::running && !ahead_.stale) ahead_changed_.wait(mutex_);
  std::optional<std::int64_t> decode_until;  // else the whole utterance
  std::optional<models::dualis::Refinement> ahead_result;
  if (ahead_.segment == segment_ && !ahead_.stale) {
    if (ahead_.state == Ahead::State::wanted) {
      ++stats_.shed;
      decode_until = ahead_.end;
      ahead_ = {};
    } else if (ahead_.state == Ahead::State::done) {
      ++stats_.used;
      ahead_result = std::move(ahead_.result);
      final.finalize_seconds = ahead_.seconds;
      final.decoded_end = seconds(ahead_.end);
      ahead_ = {};
    }
  }
  if (!ahead_result && !decode_until && paused_enough()) {
    // The pause reached speculate_after within the last audio fed: the same audio as ahead.
    decode_until = pause_at_ + speculate_samples_;
  }
  if (decode_until) final.decoded_end = seconds(*decode_until);
  const std::int64_t from = audio_start_;
  mutex_.unlock();
  Pass pass;
  if (ahead_result) {
    try {
      pass.refined = dualis_.finalize_from(std::move(*ahead_result));
    } catch (...) {
      // finalize_from() runs no engine; only its log line could fail.
    }
    pass.seconds = final.finalize_seconds;
  } else {
    pass = timed_pass([&] {
      if (!decode_until) return dualis_.finalize_with(options_.language);
      return dualis_.finalize_from(refine_until(from, *decode_until));
    });
  }
  mutex_.lock();
  stats_.offline_cpu_seconds += pass.cpu;
  // A stale pass still running must end before the controller's reset() (which would wait for
  // it under the stream's mutex); the finalizing phase keeps other calls from waiting meanwhile.
  while (ahead_.state == Ahead::State::running) ahead_changed_.wait(mutex_);
  final.text = std::move(pass.refined.text);
  final.finalize_seconds = pass.seconds;
  final.error = std::move(pass.error);
  final.words = words_of(pass.refined.offline, seconds(audio_start_), final.end);

  // The next utterance, with the stream's hotwords back in the controller.
  std::exception_ptr failure;
  try {
    dualis_.reset();
    dualis_.set_hotwords(hotwords_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    fail(std::move(failure));  // this call still returns its final
  } else {
    become(Phase::feeding);
  }
  ++segment_;
  utterance_start_ = audio_start_ = fed_;
  heard_speech_ = speaking_;
  pause_at_ = -1;
  pause_asked_ = false;
  if (update.partial && update.partial->segment <= final.segment) update.partial.reset();
  update.finals.push_back(std::move(final));
}

Update Stream::Impl::poll() {
  utils::MutexLock lock(mutex_);
  if (phase_ == Phase::broken) std::rethrow_exception(failure_);
  Update update;
  if (ending_) return update;
  run(update);
  // Audio in which the detector heard no speech (the pause after a sentence) is no utterance of
  // its own: it waits for the speech that follows, as at finish().
  if (phase_ == Phase::feeding && fed_ > utterance_start_ && heard_speech_) {
    models::dualis::FinalizationCheck check = dualis_.check_finalization();
    if (check.needed) {
      fall_due(reason_of(check.reason), std::move(check.text));
      run(update);
    }
  }
  return deliver(std::move(update));
}

Update Stream::Impl::finish(EndReason why) {
  if (why != EndReason::end_of_stream && why != EndReason::shutdown) {
    throw std::invalid_argument("quern::Stream: finish() takes end_of_stream or shutdown");
  }
  utils::MutexLock lock(mutex_);
  if (phase_ == Phase::broken) std::rethrow_exception(failure_);
  Update update;
  if (ending_) return update;
  ending_ = why;
  // Frames handed out but never judged, and the part frame in the carry, are fed as they are.
  preparing_ = false;
  awaiting_ = 0;
  carry_.reset();
  ready_ = received_;
  // The streaming engine hears of the end with the last audio; when none waits, with no audio.
  if (fed_ == ready_ && fed_ > utterance_start_ && phase_ == Phase::feeding) {
    feed_piece(fed_, true, update);
  }
  run(update);
  return deliver(std::move(update));
}

bool Stream::Impl::final_due() {
  utils::MutexLock lock(mutex_);
  return phase_ == Phase::due;
}

Update Stream::Impl::finalize_due() {
  utils::MutexLock lock(mutex_);
  if (phase_ == Phase::broken) std::rethrow_exception(failure_);
  Update update;
  if (phase_ != Phase::due) return update;
  finalize(update);
  run(update);
  return deliver(std::move(update));
}

std::exception_ptr Stream::Impl::failure() {
  utils::MutexLock lock(mutex_);
  return failure_;
}

std::int64_t Stream::Impl::segment() {
  utils::MutexLock lock(mutex_);
  return segment_;
}

std::int64_t Stream::Impl::drop_silence() {
  utils::MutexLock lock(mutex_);
  // Not while a final is due or made (its audio is the controller's), nor in a broken stream.
  const bool holds_open = phase_ == Phase::feeding || phase_ == Phase::finished;
  if (!holds_open || heard_speech_ || speaking_) return 0;
  const std::int64_t held = fed_ - audio_start_;
  if (held <= 0) return 0;
  dualis_.clear_audio_buffer();
  audio_start_ = fed_;
  return held;
}

std::int64_t Stream::Impl::buffered_samples() {
  utils::MutexLock lock(mutex_);
  return received_ - fed_ + dualis_.get_audio_buffer_length();
}

std::int64_t Stream::Impl::waiting_samples() {
  utils::MutexLock lock(mutex_);
  return received_ - fed_;
}

bool Stream::Impl::finished() {
  utils::MutexLock lock(mutex_);
  return phase_ == Phase::finished;
}

Stream::Stream(StreamOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Stream::~Stream() {
  std::thread runner = impl_->stop();
  if (!runner.joinable()) return;
  if (runner.get_id() == std::this_thread::get_id()) {
    // Let go of on its own pass-ahead thread (an engine's callback): the pass there ends, then
    // the thread ends and lets go of the state.
    runner.detach();
  } else {
    runner.join();
  }
}

void Stream::load() { impl_->dualis_.load(); }
Update Stream::feed(std::span<const float> samples) { return impl_->feed(samples); }
Update Stream::feed(std::vector<float>&& samples) { return impl_->feed(std::move(samples)); }
Update Stream::poll() { return impl_->poll(); }
Update Stream::finish(EndReason why) { return impl_->finish(why); }
bool Stream::final_due() { return impl_->final_due(); }
Update Stream::finalize_due() { return impl_->finalize_due(); }
bool Stream::speculate() { return impl_->speculate(); }
void Stream::forgo_speculation() { impl_->forgo_speculation(); }
SpeculationStats Stream::speculation_stats() { return impl_->speculation_stats(); }

utils::AudioSamples Stream::prepare(std::span<const float> samples) {
  return impl_->prepare(std::vector<float>(samples.begin(), samples.end()));
}

utils::AudioSamples Stream::prepare(std::vector<float>&& samples) {
  return impl_->prepare(std::move(samples));
}

utils::vad::VADDetector& Stream::detector() noexcept { return impl_->detector_; }
std::vector<std::pair<bool, bool>>& Stream::verdicts() noexcept { return impl_->verdicts_; }
Update Stream::feed_judged() { return impl_->feed_judged(); }
std::exception_ptr Stream::failure() { return impl_->failure(); }
std::int64_t Stream::segment() { return impl_->segment(); }
std::int64_t Stream::buffered_samples() { return impl_->buffered_samples(); }
std::int64_t Stream::waiting_samples() { return impl_->waiting_samples(); }
std::int64_t Stream::drop_silence() { return impl_->drop_silence(); }
bool Stream::finished() { return impl_->finished(); }
models::dualis::Dualis& Stream::controller() noexcept { return impl_->dualis_; }
const StreamOptions& Stream::options() const noexcept { return impl_->options_; }

}  // namespace quern
