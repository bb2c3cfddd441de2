// The server's insides, shared by its files: the I/O context, the registries of connections and
// sessions, the pools and the tick. Not installed.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "server/access.h"
#include "server/audio_decoder.h"
#include "server/client_limits.h"
#include "server/reaper.h"
#include "server/server.h"
#include "server/tls.h"
#include "server/tokens.h"
#include "server/transcription.h"
#include "server/worker_pool.h"
#include "transcribe/file_work.h"
#include "utils/thread_annotations.h"

namespace server {

class Connection;

// One accepted socket, counted while it lives (moved from the HTTP exchange to the WebSocket),
// and its client's place when clients are counted.
class SocketSlot {
 public:
  // `context`: what the socket's stream needs while it lives (its TLS context).
  SocketSlot(std::atomic<std::size_t>& count, std::optional<ClientCounts::Ticket> client,
             std::shared_ptr<const void> context = nullptr)
      : count_(&count), client_(std::move(client)), context_(std::move(context)) {
    ++*count_;
  }
  SocketSlot(SocketSlot&& other) noexcept
      : count_(std::exchange(other.count_, nullptr)),
        client_(std::move(other.client_)),
        context_(std::move(other.context_)) {}
  SocketSlot& operator=(SocketSlot&&) = delete;
  ~SocketSlot() {
    if (count_) --*count_;
  }

 private:
  std::atomic<std::size_t>* count_;
  std::optional<ClientCounts::Ticket> client_;
  std::shared_ptr<const void> context_;
};

// One session's place under --max-sessions. Its connection and every job queued for its session
// hold it, so a client that vanished keeps its place until the last of its work is done: the
// pools never hold more sessions' jobs than there are places.
class Admission {
 public:
  Admission(Metrics& metrics, std::atomic<std::size_t>& count,
            std::optional<ClientCounts::Ticket> client);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  Metrics& metrics_;
  std::atomic<std::size_t>& count_;
  std::optional<ClientCounts::Ticket> client_;  // the place under --max-sessions-per-client
};

class Server::Impl {
 public:
  explicit Impl(ServerOptions options);
  ~Impl();

  bool run();
  void drain();

  const ServerOptions options;
  // Before the I/O context: handlers it destroys last still count down these.
  Metrics metrics;
  AudioBudget budget{static_cast<std::int64_t>(options.max_buffered_seconds * kEngineRate),
                     metrics.buffered_samples};
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> sockets{0};        // accepted sockets, HTTP and WebSocket
  std::atomic<std::size_t> admin_sockets{0};  // ... on the admin port
  std::atomic<std::size_t> admitted{0};  // WebSocket sessions, from the upgrade to their last job
  // Who may connect; the counts, like the ones above, outlive what the I/O context holds.
  Tokens tokens{options.auth_tokens};
  const access::HostRule host_rule = access::default_host_rule(options.allowed_hosts);
  ClientCounts client_sessions;
  ClientCounts client_sockets;
  FailureThrottle throttle;
  std::atomic<std::size_t> transcriptions{0};  // from the upload to the answer
  ClientCounts client_transcriptions;          // ... by client
  // Joins uploads' decoding threads off the I/O threads; before the I/O context, whose handlers
  // hand them over as they go.
  Reaper reaper;
  // What every file transcription shares (its requests may outlive the file workers, never this).
  const TranscriptionSetup transcription_setup;
  // Set when the server is destroyed: what the I/O context's handlers end then must not touch
  // the members destroyed before it.
  std::atomic<bool> closing{false};
  boost::asio::io_context ioc;
  // The server's own handlers (accepting, signals, the drain and its deadline) run here, one at
  // a time however many I/O threads there are.
  boost::asio::strand<boost::asio::io_context::executor_type> strand{boost::asio::make_strand(ioc)};

  // Whether `peer` is a balancer whose X-Forwarded-For names its clients.
  bool trusted(const boost::asio::ip::address& peer) const;

  // A place for a new WebSocket session (and its client's), or null when --max-sessions are
  // taken.
  std::shared_ptr<const Admission> admit(std::optional<ClientCounts::Ticket> client);
  void add_connection(const std::shared_ptr<Connection>& c) QUERN_EXCLUDES(registry_mutex_);
  void remove_connection(const Connection* c) QUERN_EXCLUDES(registry_mutex_);
  // A configured session joins the tick (its first turn, the loading, runs on the pool).
  void add_session(const std::shared_ptr<Session>& s) QUERN_EXCLUDES(registry_mutex_);
  void remove_session(const Session* s) QUERN_EXCLUDES(registry_mutex_);
  // The session's first turn, on the loading pool: its engines load and it says "ready".
  void post_load(const std::shared_ptr<Session>& s);
  // The rest of a turn on the finalisation pool: the due offline passes (the end decided at
  // `decided`), then, for the session's `last` chunk, the end of its stream.
  void post_final(const std::shared_ptr<Session>& s, Clock::time_point decided, bool due, bool last,
                  bool shutdown);
  // The offline pass a session's stream asked to run ahead, if it asked: on the pool of passes
  // ahead, and only when no final waits for a thread (else it is shed: the final runs it).
  void post_ahead(const std::shared_ptr<Session>& s);
  std::uint64_t next_session_id() { return ++last_session_id_; }
  std::uint64_t next_connection_id() { return ++last_connection_id_; }
  // A session's buffer limits, for its audio's rate and format.
  SessionLimits limits(const AudioDecoder& decoder) const;
  // The largest message a session may send: before its config (no decoder), any; after, its
  // audio's limit (the bytes of max_message_seconds at its rate and format) too.
  std::size_t message_limit(const AudioDecoder* decoder) const;
  std::uint16_t port() const { return port_; }
  std::uint16_t admin_port() const { return admin_port_; }
  void reload();
  // A transcription is over (answered, refused or left): it no longer holds a drain.
  void transcription_ended();
  // An exception nobody expected, contained `where` (a connection's, a job's): logged, counted.
  void internal_error(std::string_view where, std::string_view what) noexcept;

 private:
  boost::asio::ip::tcp::endpoint resolve(const std::string& host, std::uint16_t port);
  void listen(boost::asio::ip::tcp::acceptor& acceptor,
              const boost::asio::ip::tcp::endpoint& endpoint);
  void accept();
  void accept_admin();
  void on_signal(boost::system::error_code ec, int signal);
  void tick(Clock::time_point now, bool poll);
  // A session's part of the tick, with its turn: its chunk prepared for the batch, or its
  // final, poll or pass ahead.
  void turn(const std::shared_ptr<Session>& s, Clock::time_point now, bool poll);
  // Runs the I/O context on the calling thread until it stops.
  void run_io();
  WorkerPool::FaultHandler pool_fault();
  void tick_loop(std::stop_token stop);
  void end_if_drained() QUERN_EXCLUDES(registry_mutex_);

  const std::vector<boost::asio::ip::address> trusted_;
  utils::Mutex tls_mutex_;
  // The context new TLS connections take (each keeps the one it began with); null: plain.
  std::shared_ptr<boost::asio::ssl::context> tls_ QUERN_GUARDED_BY(tls_mutex_);
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  boost::asio::ip::tcp::acceptor admin_acceptor_;  // open with --admin-port only
  std::uint16_t admin_port_ = 0;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer drain_deadline_;
  std::atomic<std::uint64_t> last_session_id_{0};
  std::atomic<std::uint64_t> last_connection_id_{0};
  std::atomic<bool> cut_off_{false};

  utils::Mutex registry_mutex_;
  std::vector<std::shared_ptr<Connection>> connections_ QUERN_GUARDED_BY(registry_mutex_);
  std::vector<std::shared_ptr<Session>> sessions_ QUERN_GUARDED_BY(registry_mutex_);

  // The tick's own storage, reused every tick (the tick thread only).
  struct Fed {
    std::shared_ptr<Session> session;
    std::size_t samples;  // in the chunk, at 16 kHz
    Clock::time_point newest_arrival;
    bool last;      // the input ended after this chunk
    bool shutdown;  // ... because the server drains
  };
  std::vector<std::shared_ptr<Session>> snapshot_;
  std::size_t ticks_ = 0;
  std::vector<Fed> fed_;
  std::vector<utils::vad::VADDetector*> detectors_;
  std::vector<utils::AudioSamples> frames_;
  std::vector<std::vector<std::pair<bool, bool>>*> verdicts_;

  std::atomic<std::size_t> finals_waiting_{0};  // queued on the finalisation pool, not started
  WorkerPool ahead_pool_;     // first: the other pools' jobs post here until they are done
  WorkerPool finalize_pool_;  // before the feed pool: its jobs post here until they are done
  WorkerPool feed_pool_;
  WorkerPool load_pool_;  // apart, so that a new session never waits behind offline passes

 public:
  // Files' pieces; before the I/O context goes, its jobs are cancelled (their requests, which the
  // I/O context's handlers hold, outlive it).
  transcribe::FileWork file_work;
  // Uploads' bytes to their transcriptions (the form reader, the spool's disk writes), off the
  // I/O threads: one feed at most a transcription at a time.
  WorkerPool upload_pool;

 private:
  std::jthread tick_thread_;  // last: stopped before the pools and registries go
};

}  // namespace server
