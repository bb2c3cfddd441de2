// A client stream's recognition: input in from the connection, chunks through the stream, partials
// and finals out as protocol messages.
#include "server/session.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/quern_log.h"
#include "utils/exception_text.h"
#include "utils/json_text.h"

namespace server {
namespace {

using nlohmann::ordered_json;

double millis(double seconds) {
  // Rounded to the millisecond: times in messages are for people and for matching chunks.
  return std::round(seconds * 1000) / 1000;
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string text_of(const ordered_json& message) {
  // A client's text (an error naming its field) and an engine's may be anything.
  return utils::json_text(message);
}

ordered_json final_message(const quern::Final& f) {
  ordered_json m = {{"type", protocol::type::kFinal}, {"segment", f.segment}, {"text", f.text}};
  if (!f.error.empty()) m["error"] = "recognition failed";  // the engine's words: in the log
  m["start"] = millis(f.start);
  m["end"] = millis(f.end);
  m["reason"] = f.reason_text;
  if (!f.words.empty()) {
    auto words = ordered_json::array();
    for (const auto& w : f.words) {
      ordered_json word = {{"word", w.word}, {"start", millis(w.start)}, {"end", millis(w.end)}};
      if (w.confidence) word["confidence"] = std::round(*w.confidence * 1000) / 1000;
      words.push_back(std::move(word));
    }
    m["words"] = std::move(words);
  }
  return m;
}

}  // namespace

Session::Session(std::uint64_t id, const StreamConfig& config, quern::StreamOptions options,
                 SessionLimits limits, std::weak_ptr<Outlet> outlet, Metrics& metrics,
                 AudioBudget& budget, std::shared_ptr<const void> place)
    : id_(id),
      config_(config),
      limits_(limits),
      pass_duration_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(limits.pass_samples) / protocol::kEngineRate))),
      metrics_(metrics),
      budget_(budget),
      outlet_(std::move(outlet)),
      place_(std::move(place)),
      busy_(true),  // the first turn is the engines' loading, taken by whoever creates it
      stream_(std::move(options)) {
  if (!stream_.options().defer_finals) {
    throw std::invalid_argument("a session's stream must defer its finals to the pool");
  }
  touch(Clock::now());
  // Room for one more message once reading pauses, so nothing that was read is ever refused.
  utils::MutexLock lock(input_mutex_);
  input_.set_capacity(limits_.max_pending_samples + limits_.max_message_samples);
}

Session::~Session() {
  budget_.give_back(budgeted_);
  try {
    // A client that left in a pause leaves a pass ahead nobody will use (none runs: a job that
    // runs one holds the session).
    stream_.forgo_speculation();
  } catch (...) {
  }
  count_speculations();
}

void Session::speculate() noexcept {
  if (gone()) return;
  try {
    stream_.speculate();
  } catch (...) {
    // Nothing to do: the final runs the pass itself.
  }
}

void Session::count_speculations() {
  quern::SpeculationStats now;
  try {
    now = stream_.speculation_stats();
  } catch (...) {
    return;
  }
  const std::int64_t counts[] = {now.started - counted_.started, now.used - counted_.used,
                                 now.dropped - counted_.dropped, now.shed - counted_.shed};
  for (std::size_t i = 0; i < 4; ++i) {
    metrics_.speculations[i].fetch_add(static_cast<std::uint64_t>(counts[i]),
                                       std::memory_order_relaxed);
  }
  metrics_.offline_cpu_seconds.fetch_add(now.offline_cpu_seconds - counted_.offline_cpu_seconds,
                                         std::memory_order_relaxed);
  metrics_.dropped_cpu_seconds.fetch_add(now.dropped_cpu_seconds - counted_.dropped_cpu_seconds,
                                         std::memory_order_relaxed);
  counted_ = now;
}

bool Session::add_audio(std::span<const float> samples, Clock::time_point arrival) {
  utils::MutexLock lock(input_mutex_);
  if (input_ended_) return true;  // after the end (or a drain) audio is dropped
  if (input_.reserve() < samples.size()) {
    // Not with reading paused as it should be (a resampler's tail at the end, at most): grown
    // rather than losing audio.
    input_.set_capacity(input_.size() + samples.size());
  }
  input_.insert(input_.end(), samples.begin(), samples.end());
  if (!samples.empty()) newest_arrival_ = quiet_since_ = arrival;
  reading_paused_ = input_.size() >= limits_.max_pending_samples;
  return !reading_paused_;
}

void Session::end_input(bool shutdown) {
  utils::MutexLock lock(input_mutex_);
  if (input_ended_) return;
  input_ended_ = true;
  shutdown_ = shutdown;
}

bool Session::take_turn() noexcept {
  if (closing_.load(std::memory_order_acquire) || gone()) return false;
  if (busy_.load(std::memory_order_acquire)) return false;
  busy_.store(true, std::memory_order_relaxed);  // only the tick takes turns
  return true;
}

Session::Chunk Session::take_chunk(Clock::time_point now) {
  std::size_t n = 0;
  bool ended = false;
  {
    utils::MutexLock lock(input_mutex_);
    if (input_.size() >= limits_.pass_samples) {
      n = limits_.pass_samples;
    } else if (input_ended_ || now - quiet_since_ >= pass_duration_) {
      n = input_.size();  // the end, or a pause in the audio: what waits goes now
    }
    ended = input_ended_;
  }
  const auto wanted = static_cast<std::int64_t>(n);
  if (n > 0 && !budget_.take(wanted)) {
    // Silence held for an utterance nobody has spoken in yet goes first: it would hold its
    // place until the utterance's longest length otherwise.
    if (stream_.drop_silence() > 0) settle();
    if (!budget_.take(wanted)) {
      if (ended) {
        budget_.force(wanted);  // the end is not held back: at most the input's room beyond
      } else {
        n = 0;  // it waits; a held-back utterance ends at its silence timeout
      }
    }
  }
  budgeted_ += static_cast<std::int64_t>(n);

  Chunk chunk;
  chunk.samples.resize(n);
  bool resume = false;
  {
    utils::MutexLock lock(input_mutex_);
    // (Only this holder of the turn takes from the input: the n samples are still there.)
    std::copy_n(input_.begin(), n, chunk.samples.begin());
    input_.erase_begin(n);
    chunk.newest_arrival = newest_arrival_;
    chunk.last = input_ended_ && input_.empty();
    chunk.shutdown = shutdown_;
    if (reading_paused_ && input_.size() < limits_.max_pending_samples) {
      reading_paused_ = false;
      quiet_since_ = now;  // what the client sent meanwhile waits in the socket
      resume = true;
    }
  }
  if (resume) {
    if (auto outlet = outlet_.lock()) outlet->resume_reading();
  }
  return chunk;
}

void Session::settle() {
  const std::int64_t held = stream_.buffered_samples();
  if (held < budgeted_) {
    budget_.give_back(budgeted_ - held);
    budgeted_ = held;
  }
}

bool Session::load() {
  if (gone()) return false;
  try {
    stream_.load();
  } catch (const std::exception& e) {
    metrics_.error(ErrorKind::engine);
    quern_log::logger.error("session " + std::to_string(id_) +
                            ": the engines failed to load: " + e.what());
    send(text_of({{"type", protocol::type::kError},
                  {"message", "recognition unavailable"},
                  {"session", id_}}));
    close(CloseCode::internal, "recognition unavailable");
    return false;
  }
  send(text_of({{"type", protocol::type::kReady},
                {"protocol", protocol::kName},
                {"session", id_},
                {"sample_rate", config_.sample_rate}}));
  touch(Clock::now());  // the idle clock starts when the client may send
  ready_.store(true, std::memory_order_release);
  return true;
}

void Session::overloaded() {
  metrics_.error(ErrorKind::capacity);
  quern_log::logger.warning("session " + std::to_string(id_) +
                            ": closed: the server could not queue its work");
  send(text_of({{"type", protocol::type::kError},
                {"message", "the server is overloaded: try again later"}}));
  close(CloseCode::try_again_later, "try again later");
  end_turn();
}

bool Session::feed(std::size_t samples, Clock::time_point newest_arrival) {
  if (gone()) return false;  // nobody to tell: spare the engines
  metrics_.chunks_total.fetch_add(1, std::memory_order_relaxed);
  metrics_.audio_samples_total.fetch_add(samples, std::memory_order_relaxed);
  try {
    quern::Update update = stream_.feed_judged();
    const bool partial = update.partial.has_value();
    const bool due = send(std::move(update), Clock::now());
    if (partial) metrics_.partial_latency.observe(since(newest_arrival));
    return due;
  } catch (const std::exception& e) {
    fail("streaming failed", e);  // the streaming engine's state is unknown now
    return false;
  }
}

bool Session::poll() {
  try {
    return send(stream_.poll(), Clock::now());
  } catch (const std::exception& e) {
    fail("streaming failed", e);
    return false;
  }
}

void Session::finalize(Clock::time_point decided) {
  if (gone()) return;  // nobody to tell: spare the engines
  try {
    while (send(stream_.finalize_due(), decided) && !gone()) {
    }
  } catch (const std::exception& e) {
    fail("recognition failed", e);
  }
  settle();
  count_speculations();
}

void Session::finish(bool shutdown) {
  if (gone()) return;
  try {
    if (send(
            stream_.finish(shutdown ? quern::EndReason::shutdown : quern::EndReason::end_of_stream),
            Clock::now())) {
      finalize(Clock::now());
    }
  } catch (const std::exception& e) {
    return fail("recognition failed", e);
  }
  settle();
  close(shutdown ? CloseCode::going_away : CloseCode::normal,
        shutdown ? "the server is shutting down" : "end of stream");
}

bool Session::send(quern::Update update, Clock::time_point decided) {
  for (const quern::Final& f : update.finals) {
    if (!f.error.empty()) {
      // The utterance still gets its final, without text; the next one starts afresh.
      metrics_.error(ErrorKind::engine);
      quern_log::logger.error("session " + std::to_string(id_) +
                              ": finalisation failed: " + f.error);
    }
    send(text_of(final_message(f)));
    metrics_.final_sent(f.reason);
    metrics_.final_latency.observe(since(decided));
  }
  if (update.partial) {
    auto results = ordered_json::array();
    for (auto& r : update.partial->results) results.push_back(std::move(r));
    send(text_of({{"type", protocol::type::kPartial},
                  {"segment", update.partial->segment},
                  {"time", millis(update.partial->time)},
                  {"results", std::move(results)}}));
  }
  if (update.speculation_due) ahead_due_.store(true, std::memory_order_release);
  // A failure that ended the stream ends the session, once what the stream made is sent.
  if (auto failure = stream_.failure()) std::rethrow_exception(failure);
  return update.final_due;
}

void Session::send(std::string text) {
  if (auto outlet = outlet_.lock()) outlet->send(std::move(text));
}

void Session::close(CloseCode code, std::string reason) {
  closing_.store(true, std::memory_order_release);
  if (auto outlet = outlet_.lock()) outlet->close(code, std::move(reason));
}

void Session::fault(const std::exception_ptr& error) noexcept {
  try {
    metrics_.error(ErrorKind::internal);
    quern_log::logger.error("session " + std::to_string(id_) +
                            ": internal error: " + utils::what_of(error));
    send(text_of(
        {{"type", protocol::type::kError}, {"message", "internal error"}, {"session", id_}}));
  } catch (...) {  // (out of memory: the close below still ends the session)
  }
  try {
    close(CloseCode::internal, "internal error");
  } catch (...) {
    closing_.store(true, std::memory_order_release);
  }
}

void Session::fail(const char* what, const std::exception& e) {
  metrics_.error(ErrorKind::engine);
  quern_log::logger.error("session " + std::to_string(id_) + ": " + what + ": " + e.what());
  send(text_of(
      {{"type", protocol::type::kError}, {"message", "recognition failed"}, {"session", id_}}));
  close(CloseCode::internal, "recognition failed");
}

}  // namespace server
