// Session: one client stream's recognition — its quern::Stream and the audio waiting for it —
// as the server's tick and worker pools drive it.
//
// Who touches what:
// - the connection's I/O strand puts decoded audio in (add_audio, end_input) and nothing else;
// - the stream belongs to whoever holds the session's turn: the tick takes the turn (take_turn)
//   when the session has something to do, hands it to one job on a worker pool, and that job
//   gives it back (end_turn). One holder at a time, so each session's chunks are fed in order by
//   one thread at a time;
// - the connection is reached through an Outlet, which posts to the connection's strand.
#pragma once

#include <atomic>
#include <boost/circular_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/metrics.h"
#include "server/stream_config.h"
#include "stream/stream.h"
#include "utils/thread_annotations.h"

namespace server {

using Clock = std::chrono::steady_clock;

// The way back to a client. Implementations post to the connection and return at once.
class Outlet {
 public:
  virtual ~Outlet() = default;
  // Queues a text message.
  virtual void send(std::string text) = 0;
  // Queues a close with `code` after the messages already queued.
  virtual void close(CloseCode code, std::string reason) = 0;
  // Reading may go on: the session took the audio that filled its input.
  virtual void resume_reading() = 0;
};

// What one session may buffer, in samples at 16 kHz.
struct SessionLimits {
  std::size_t max_pending_samples = 16000;  // input waiting: reading pauses at this much
  std::size_t max_message_samples = 16000;  // the most one message decodes to
  std::size_t pass_samples = 1600;  // audio per streaming pass (the end, or a pause, flushes)
};

// The audio all sessions hold for their open utterances, against a server-wide budget. Each
// session takes its share chunk by chunk before feeding it and gives it back as its utterances
// end, so the total never exceeds the budget.
//
// Thread safety: any thread.
class AudioBudget {
 public:
  // `used` counts what is taken (a gauge of the server's metrics).
  AudioBudget(std::int64_t samples, std::atomic<std::int64_t>& used)
      : budget_(samples), used_(used) {}
  // Takes `n` samples of the budget; false (and nothing taken) when they do not fit.
  bool take(std::int64_t n) noexcept {
    std::int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > budget_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Takes `n` samples whether they fit or not (a stream's last audio, bounded by its input).
  void force(std::int64_t n) noexcept { used_.fetch_add(n, std::memory_order_relaxed); }
  void give_back(std::int64_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

 private:
  const std::int64_t budget_;
  std::atomic<std::int64_t>& used_;
};

class Session {
 public:
  // REQUIRES: `options` defer finals (std::invalid_argument otherwise): the offline passes run on
  // the server's finalisation pool.
  // `place` is held for as long as the session lives (its place under the server's limit);
  // `budget` must outlive the session.
  Session(std::uint64_t id, const StreamConfig& config, quern::StreamOptions options,
          SessionLimits limits, std::weak_ptr<Outlet> outlet, Metrics& metrics, AudioBudget& budget,
          std::shared_ptr<const void> place = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::uint64_t id() const noexcept { return id_; }
  const StreamConfig& config() const noexcept { return config_; }

  // --- The I/O side -------------------------------------------------------------------------
  // Appends decoded 16 kHz samples that arrived at `arrival`. Returns false when the input has
  // no room for another message: the caller stops reading until Outlet::resume_reading().
  bool add_audio(std::span<const float> samples, Clock::time_point arrival)
      QUERN_EXCLUDES(input_mutex_);
  // No more audio will come: the stream ended (`shutdown` false) or the server drains.
  void end_input(bool shutdown) QUERN_EXCLUDES(input_mutex_);
  // The connection is gone: nothing more is sent, no engine runs for it again.
  void disconnect() noexcept { gone_.store(true, std::memory_order_release); }
  bool gone() const noexcept { return gone_.load(std::memory_order_acquire); }

  // --- The turn -----------------------------------------------------------------------------
  // Takes the turn if nobody holds it and the session is open. Called by the tick thread only.
  bool take_turn() noexcept;
  // Gives the turn back. REQUIRES: the caller holds the turn.
  void end_turn() noexcept { busy_.store(false, std::memory_order_release); }

  // The next chunk for the holder of the turn, taken from the budget: one streaming pass of
  // waiting audio, or less when the input has ended or nothing new has come for a pass's
  // duration; nothing when less waits or the budget has no room for it (after the silence of an
  // utterance nobody spoke in is let go; the input's end is taken regardless). REQUIRES: the
  // turn.
  struct Chunk {
    std::vector<float> samples;
    Clock::time_point newest_arrival{};
    bool last = false;      // the input has ended and nothing is left after this chunk
    bool shutdown = false;  // ... because the server drains
  };
  Chunk take_chunk(Clock::time_point now) QUERN_EXCLUDES(input_mutex_);

  // What the holder of the turn does (REQUIRES: the turn). None runs an engine for a session
  // whose connection is gone.
  // Loads the engines; on success sends "ready" and starts the idle clock.
  bool load();
  bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }
  // The server could not queue the session's work: error, close 1013, the turn given back.
  void overloaded();
  // The stream, for the tick's batched detection (prepare(), detector(), verdicts()).
  quern::Stream& stream() noexcept { return stream_; }
  // Feeds the chunk the tick prepared and judged, and sends its partial. Returns whether an
  // utterance ended (its final is due).
  bool feed(std::size_t samples, Clock::time_point newest_arrival);
  // The silence timeout for a session without new audio: whether a final is now due.
  bool poll();
  // Whether the stream asked, since the last call, for its offline pass to run ahead.
  bool take_ahead_due() noexcept { return ahead_due_.exchange(false, std::memory_order_acq_rel); }
  void ask_ahead_again() noexcept { ahead_due_.store(true, std::memory_order_release); }
  // Runs that pass (any thread, beside the holder of the turn; nothing for a gone session).
  void speculate() noexcept;
  // Runs the due offline passes and sends their finals (the end decided at `decided`).
  void finalize(Clock::time_point decided);
  // Ends the stream after its last chunk: the open utterance (if it held speech) is finalised,
  // then the connection closed (normally, or as going away when the server drains).
  void finish(bool shutdown);

  // The connection's activity, for the idle timeout.
  void touch(Clock::time_point now) noexcept {
    last_message_.store(now.time_since_epoch().count());
  }
  Clock::time_point last_message() const noexcept {
    return Clock::time_point(Clock::duration(last_message_.load()));
  }

 private:
  // Sends what the stream produced; returns whether a final is due. Rethrows the failure that
  // ended the stream, after sending what it made.
  bool send(quern::Update update, Clock::time_point decided);
  // Gives back to the budget what the stream no longer holds.
  void settle();
  // Adds to the metrics what the stream's passes ahead did since the last call (the holder of
  // the turn's, or the destructor's).
  void count_speculations();
  void send(std::string text);
  void close(CloseCode code, std::string reason);

 public:
  // The engines failed in a way the stream cannot go on from: error, close 1011.
  void fail(const char* what, const std::exception& e);
  // An exception nobody expected escaped the session's work (on a pool or the tick): the client
  // gets an error and close 1011, the log the session's id and what it said, the metrics an
  // internal error; no turn is taken for it again. Never throws.
  void fault(const std::exception_ptr& error) noexcept;

 private:
  const std::uint64_t id_;
  const StreamConfig config_;
  const SessionLimits limits_;
  const Clock::duration pass_duration_;  // of pass_samples
  Metrics& metrics_;
  AudioBudget& budget_;
  std::int64_t budgeted_ = 0;  // taken from the budget (the holder of the turn's)
  std::weak_ptr<Outlet> outlet_;

  std::shared_ptr<const void> place_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> closing_{false};  // a close was asked for; no more turns
  std::atomic<bool> gone_{false};
  std::atomic<bool> ahead_due_{false};
  quern::SpeculationStats counted_;  // of the stream's, added to the metrics
  std::atomic<Clock::rep> last_message_{0};

  utils::Mutex input_mutex_;
  boost::circular_buffer<float> input_ QUERN_GUARDED_BY(input_mutex_);
  Clock::time_point newest_arrival_ QUERN_GUARDED_BY(input_mutex_);
  // Since when no audio has come in: a pause in the client's audio flushes a short remainder.
  Clock::time_point quiet_since_ QUERN_GUARDED_BY(input_mutex_);
  bool input_ended_ QUERN_GUARDED_BY(input_mutex_) = false;
  bool shutdown_ QUERN_GUARDED_BY(input_mutex_) = false;
  bool reading_paused_ QUERN_GUARDED_BY(input_mutex_) = false;

  quern::Stream stream_;  // the holder of the turn's
};

}  // namespace server
