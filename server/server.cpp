// The server: listening, the registries, the tick that batches detection and hands chunks to
// the workers, and the drain.
#include "server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <sstream>

#include "platform/quern_log.h"
#include "server/connection.h"
#include "server/http_session.h"
#include "server/tls.h"
#include "utils/exception_text.h"
#include "utils/vad/process_audio_batch.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Every queued job holds a session in its turn, a session is in at most one job, and a session
// keeps its place under max_sessions until its last job is done (Admission): the pools never
// hold more jobs than that. A post that fails all the same is answered (Session::overloaded).
std::size_t pool_room(const ServerOptions& o) { return o.max_sessions + 16; }

// What a resampler may give beyond a message's own length (the filter's delay coming out).
constexpr std::size_t kResamplerSlack = 256;

// The limits checked, and the buffered audio's default resolved.
ServerOptions checked_limits(ServerOptions o) {
  if (o.io_threads < 1 || o.workers < 1 || o.finalize_workers < 1 || o.file_workers < 1) {
    throw std::invalid_argument("the server needs at least one thread of each kind");
  }
  if (o.max_sessions < 1 || o.max_message_bytes < 1 || o.max_send_queue < 1 ||
      o.max_transcriptions < 1) {
    throw std::invalid_argument("the server's limits must be at least 1");
  }
  if (!(o.tick_seconds > 0) || !(o.poll_seconds > 0)) {
    throw std::invalid_argument("the tick and poll intervals must be positive");
  }
  auto in = [](double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; };
  if (!in(o.max_message_seconds, 0.01, 60) || !in(o.max_pending_seconds, 0.01, 60) ||
      !in(o.pass_seconds, 0.01, 10) || !in(o.max_buffered_seconds, 0, 1e9) ||
      o.max_send_queue_bytes < 1) {
    throw std::invalid_argument(
        "the audio limits must be positive and finite (a message, the waiting audio and a pass "
        "between 0.01 and 60 s, the buffered audio at most 1e9 s)");
  }
  if (!in(o.upload_min_rate, 0, 1e12) || !in(o.upload_stall_seconds, 0.1, 86400) ||
      !in(o.upload_timeout, 0.1, 864000)) {
    throw std::invalid_argument(
        "the upload limits must be finite: a rate of at least 0 bytes a second, a stall of "
        "0.1 s to a day, a whole upload of 0.1 s to ten days");
  }
  if (o.max_transcriptions_per_client == 0) {
    o.max_transcriptions_per_client = std::max<std::size_t>(1, o.max_transcriptions / 4);
  }
  if (o.speculate_after && !in(*o.speculate_after, 0, 60)) {
    throw std::invalid_argument("the pass ahead starts between 0 and 60 s into a pause");
  }
  if (o.pass_seconds > o.max_pending_seconds) {
    throw std::invalid_argument("a streaming pass cannot hold more audio than may wait");
  }
  const double sessions = static_cast<double>(o.max_sessions);
  if (o.max_buffered_seconds == 0) o.max_buffered_seconds = 6.0 * sessions;
  if (o.max_buffered_seconds < o.pass_seconds * sessions) {
    throw std::invalid_argument("the buffered audio must have room for a pass of every session");
  }
  return o;
}

ServerOptions checked(ServerOptions o) {
  o = checked_limits(std::move(o));
  // Loaded now, once, so that no session waits for it; when it cannot load, every session
  // judges speech by energy (the detector has said why).
  if (o.vad_model) {
    utils::vad::VADDetector probe(std::make_shared<utils::vad::VADConfig>(
        utils::vad::VADConfigFields{.use_model = true, .model_path = o.vad_model_path}));
    o.vad_model = probe.config->use_model;
  }
  return o;
}

TranscriptionSetup transcription_setup_of(const ServerOptions& o, Reaper& reaper) {
  std::string dir = o.upload_dir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  // (The detector's defaults are the engines' 16 kHz and the Silero model's 512-sample frames.)
  return {.spool_directory = dir,
          .vad = std::make_shared<utils::vad::VADConfig>(utils::vad::VADConfigFields{
              .use_model = o.vad_model, .model_path = o.vad_model_path}),
          .segments = transcribe::kFilePieces,
          .language = o.defaults.language,
          .background = true,
          .reaper = &reaper};
}

// The balancers of --trust-forwarded-from, unmapped as peers are before they are compared.
std::vector<asio::ip::address> trusted_addresses(const std::vector<std::string>& texts) {
  auto addresses = access::parse_addresses(texts);
  for (auto& a : addresses) a = unmapped(a);
  return addresses;
}

std::size_t samples_of(double seconds) {
  return static_cast<std::size_t>(std::ceil(seconds * protocol::kEngineRate));
}

// TCP keep-alive: a client that vanished without a word (its machine gone, a network cut) is
// found out within about two minutes, also while its request waits for its answer and nothing is
// read or written.
void keep_alive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = 60, interval = 10, probes = 6;  // seconds, seconds, count
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Runs a piece of one session's work: whatever escapes it ends that session, never the thread
// (a pool's, or the tick's) that runs every session's work.
template <class F>
void contained(const std::shared_ptr<Session>& s, F&& work) noexcept {
  try {
    work();
  } catch (...) {
    s->fault(std::current_exception());
  }
}

}  // namespace

std::size_t worst_case_session_bytes(const ServerOptions& options) {
  const ServerOptions o = checked_limits(options);
  const std::size_t message = samples_of(o.max_message_seconds) + kResamplerSlack;
  const std::size_t read = o.max_message_bytes + 1;  // text, or the widest audio (48 kHz f32)
  const std::size_t waiting = (samples_of(o.max_pending_seconds) + message) * sizeof(float);
  const std::size_t share = static_cast<std::size_t>(
      o.max_buffered_seconds / static_cast<double>(o.max_sessions) * protocol::kEngineRate);
  return read + AudioDecoder::kScratchBytes + message * sizeof(float) +  // as decoded
         waiting + samples_of(o.pass_seconds) * sizeof(float) +          // being fed
         o.max_send_queue_bytes + share * sizeof(float) +
         waiting;  // the stream's end, fed beyond the budget
}

SessionLimits Server::Impl::limits(const AudioDecoder& decoder) const {
  return {
      .max_pending_samples = samples_of(options.max_pending_seconds),
      .max_message_samples =
          decoder.output_samples(decoder.bytes_of(options.max_message_seconds)) + kResamplerSlack,
      .pass_samples = samples_of(options.pass_seconds)};
}

std::size_t Server::Impl::message_limit(const AudioDecoder* decoder) const {
  if (!decoder) return options.max_message_bytes;
  return std::min(options.max_message_bytes, decoder->bytes_of(options.max_message_seconds));
}

Server::Impl::Impl(ServerOptions o)
    : options(checked(std::move(o))),
      transcription_setup(transcription_setup_of(options, reaper)),
      trusted_(trusted_addresses(options.trust_forwarded_from)),
      acceptor_(strand),
      admin_acceptor_(strand),
      signals_(strand),
      drain_deadline_(strand),
      ahead_pool_("quern-ahead", options.finalize_workers, options.finalize_workers, pool_fault()),
      finalize_pool_("quern-final", options.finalize_workers, pool_room(options), pool_fault()),
      feed_pool_("quern-feed", options.workers, pool_room(options), pool_fault()),
      load_pool_("quern-load", options.finalize_workers, pool_room(options), pool_fault()),
      file_work({.workers = options.file_workers,
                 .backlog = 2,
                 .background = true,
                 .engines = options.engines}),
      upload_pool("quern-upload", 2, options.max_transcriptions + 16, pool_fault()) {
  const auto endpoint = resolve(options.host, options.port);
  // (Checked before binding: a refused server never listens.)
  if (!tokens.required() && !options.allow_anonymous && !endpoint.address().is_loopback()) {
    throw std::runtime_error(
        "refusing to serve anyone who can reach " + options.host +
        " without --auth-tokens: give --allow-anonymous to do so all the same");
  }
  if (options.tls_cert.has_value() != options.tls_key.has_value()) {
    throw std::invalid_argument("TLS needs both a certificate and its key");
  }
  if (options.tls_cert) {
    auto context = make_tls_context(*options.tls_cert, *options.tls_key);
    utils::MutexLock lock(tls_mutex_);
    tls_ = std::move(context);
  }
  listen(acceptor_, endpoint);
  port_ = acceptor_.local_endpoint().port();
  if (options.admin_port) {
    listen(admin_acceptor_, resolve(options.admin_host, *options.admin_port));
    admin_port_ = admin_acceptor_.local_endpoint().port();
  }
}

WorkerPool::FaultHandler Server::Impl::pool_fault() {
  return [this](std::string_view pool, std::string_view what) {
    internal_error(std::string(pool) + ": a job failed", what);
  };
}

void Server::Impl::internal_error(std::string_view where, std::string_view what) noexcept {
  metrics.error(ErrorKind::internal);
  try {
    quern_log::logger.error(std::string(where) + ": internal error: " + std::string(what));
  } catch (...) {  // (out of memory: counted all the same)
  }
}

tcp::endpoint Server::Impl::resolve(const std::string& host, std::uint16_t port) {
  try {
    tcp::resolver resolver(strand);
    return resolver.resolve(host, std::to_string(port), tcp::resolver::passive).begin()->endpoint();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                             e.code().message());
  }
}

void Server::Impl::listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  try {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    std::ostringstream where;
    where << endpoint;
    throw std::runtime_error("cannot listen on " + where.str() + ": " + e.code().message());
  }
}

bool Server::Impl::trusted(const asio::ip::address& peer) const {
  return std::find(trusted_.begin(), trusted_.end(), unmapped(peer)) != trusted_.end();
}

void Server::Impl::reload() {
  std::string failed;
  if (tokens.required()) {
    try {
      const std::size_t n = tokens.reload();
      quern_log::logger.info("tokens read again: " + std::to_string(n) + " in use");
    } catch (const std::exception& e) {
      failed = std::string("tokens not read again, the previous ones stay: ") + e.what();
      quern_log::logger.error(failed);
    }
  }
  if (options.tls_cert) {
    try {
      auto fresh = make_tls_context(*options.tls_cert, *options.tls_key);
      utils::MutexLock lock(tls_mutex_);
      tls_ = std::move(fresh);
      quern_log::logger.info("TLS certificate read again");
    } catch (const std::exception& e) {
      const std::string says =
          std::string("TLS certificate not read again, the previous one stays: ") + e.what();
      quern_log::logger.error(says);
      failed += (failed.empty() ? "" : "; ") + says;
    }
  }
  if (!failed.empty()) throw std::runtime_error(failed);
}

Server::Impl::~Impl() {
  closing = true;
  // The file workers stop first: no job's end posts to the I/O context from now on.
  file_work.stop();
}

Admission::Admission(Metrics& metrics, std::atomic<std::size_t>& count,
                     std::optional<ClientCounts::Ticket> client)
    : metrics_(metrics), count_(count), client_(std::move(client)) {
  metrics_.sessions_open.fetch_add(1, std::memory_order_relaxed);
  metrics_.sessions_total.fetch_add(1, std::memory_order_relaxed);
}

Admission::~Admission() {
  metrics_.sessions_open.fetch_sub(1, std::memory_order_relaxed);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<const Admission> Server::Impl::admit(std::optional<ClientCounts::Ticket> client) {
  if (admitted.fetch_add(1) >= options.max_sessions) {
    admitted.fetch_sub(1);
    return nullptr;
  }
  return std::make_shared<const Admission>(metrics, admitted, std::move(client));
}

void Server::Impl::post_load(const std::shared_ptr<Session>& s) {
  if (!load_pool_.post([s] {
        contained(s, [&] {
          if (s->load()) s->end_turn();
        });
      })) {
    s->overloaded();
  }
}

void Server::Impl::post_final(const std::shared_ptr<Session>& s, Clock::time_point decided,
                              bool due, bool last, bool shutdown) {
  finals_waiting_.fetch_add(1, std::memory_order_relaxed);
  if (!finalize_pool_.post([this, s, decided, due, last, shutdown] {
        finals_waiting_.fetch_sub(1, std::memory_order_relaxed);
        contained(s, [&] {
          if (due) s->finalize(decided);
          if (last) return s->finish(shutdown);
          post_ahead(s);  // audio that waited behind the final may have paused long enough
          s->end_turn();
        });
      })) {
    finals_waiting_.fetch_sub(1, std::memory_order_relaxed);
    s->overloaded();
  }
}

void Server::Impl::post_ahead(const std::shared_ptr<Session>& s) {
  if (!s->take_ahead_due()) return;
  // A full pool sheds the pass: the stream's final then runs it itself.
  (void)ahead_pool_.post([this, s] {
    if (closing || s->gone()) return;
    // Confirmed finals first: the pass is asked for again with the session's next chunk.
    if (finals_waiting_.load(std::memory_order_relaxed) > 0) return s->ask_ahead_again();
    contained(s, [&] { s->speculate(); });
  });
}

void Server::Impl::add_connection(const std::shared_ptr<Connection>& c) {
  utils::MutexLock lock(registry_mutex_);
  connections_.push_back(c);
}

void Server::Impl::remove_connection(const Connection* c) {
  {
    utils::MutexLock lock(registry_mutex_);
    std::erase_if(connections_, [c](const auto& p) { return p.get() == c; });
  }
  end_if_drained();
}

void Server::Impl::add_session(const std::shared_ptr<Session>& s) {
  utils::MutexLock lock(registry_mutex_);
  sessions_.push_back(s);
}

void Server::Impl::remove_session(const Session* s) {
  utils::MutexLock lock(registry_mutex_);
  std::erase_if(sessions_, [s](const auto& p) { return p.get() == s; });
}

void Server::Impl::accept() {
  acceptor_.async_accept(asio::make_strand(ioc), [this](boost::system::error_code ec,
                                                        tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of file descriptors, most likely: wait a little rather than spin.
      quern_log::logger.warning("accept failed: " + ec.message());
      auto pause = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(100));
      pause->async_wait([this, pause](boost::system::error_code) { accept(); });
      return;
    }
    // Beyond the sessions and a margin for health checks and scrapes, a socket is closed at
    // once; so is one beyond its client's share (a page and its requests, with its sessions).
    boost::system::error_code ignored;
    const auto peer = socket.remote_endpoint(ignored).address();
    const bool counted = options.max_sessions_per_client > 0 && !ignored && !trusted(peer);
    std::optional<ClientCounts::Ticket> client =
        counted ? client_sockets.enter(peer, options.max_sessions_per_client + 8) : std::nullopt;
    if (sockets.load() >= options.max_sessions + 64 || ignored || (counted && !client)) {
      metrics.error(ErrorKind::capacity);
      socket.close(ignored);
    } else {
      socket.set_option(tcp::no_delay(true), ignored);
      keep_alive(socket);
      if (options.socket_send_buffer > 0) {
        socket.set_option(
            asio::socket_base::send_buffer_size(static_cast<int>(options.socket_send_buffer)),
            ignored);
      }
      std::shared_ptr<asio::ssl::context> tls;
      {
        utils::MutexLock lock(tls_mutex_);
        tls = tls_;
      }
      if (tls) {
        TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
        std::make_shared<HttpSession<TlsStream>>(std::move(stream),
                                                 SocketSlot(sockets, std::move(client), tls), *this,
                                                 /*admin=*/false)
            ->run();
      } else {
        std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                         SocketSlot(sockets, std::move(client)),
                                                         *this, /*admin=*/false)
            ->run();
      }
    }
    accept();
  });
}

void Server::Impl::accept_admin() {
  admin_acceptor_.async_accept(
      asio::make_strand(ioc), [this](boost::system::error_code ec, tcp::socket socket) {
        if (!admin_acceptor_.is_open()) return;
        if (ec) {
          auto pause = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(100));
          pause->async_wait([this, pause](boost::system::error_code) { accept_admin(); });
          return;
        }
        boost::system::error_code ignored;
        if (admin_sockets.load() >= 64) {  // the checks and scrapes of a few monitors
          socket.close(ignored);
        } else {
          std::make_shared<HttpSession<beast::tcp_stream>>(
              beast::tcp_stream(std::move(socket)), SocketSlot(admin_sockets, std::nullopt), *this,
              /*admin=*/true)
              ->run();
        }
        accept_admin();
      });
}

void Server::Impl::tick(Clock::time_point now, bool poll) {
  {
    utils::MutexLock lock(registry_mutex_);
    snapshot_.assign(sessions_.begin(), sessions_.end());
  }
  fed_.clear();
  detectors_.clear();
  frames_.clear();
  verdicts_.clear();
  // Each tick starts one session further on, so none is always first to the budget.
  const std::size_t first = snapshot_.empty() ? 0 : ticks_++ % snapshot_.size();
  for (std::size_t i = 0; i < snapshot_.size(); ++i) {
    auto& s = snapshot_[(first + i) % snapshot_.size()];
    if (!s->take_turn()) continue;
    contained(s, [&] { turn(s, now, poll); });
  }
  snapshot_.clear();
  if (fed_.empty()) return;

  // Every session's detection in one batch: the model's frames of all streams run together, and
  // each stream gets its frames' verdicts.
  try {
    utils::vad::process_audio_batch(detectors_, frames_, verdicts_);
  } catch (...) {
    // Not expected (every session's settings were checked when its stream was made).
    internal_error("detection", utils::what_of(std::current_exception()));
    for (auto* v : verdicts_)
      v->clear();  // each stream then refuses its chunk, and its session ends
  }
  metrics.vad_batch_size.observe(static_cast<double>(fed_.size()));

  // The streaming passes, the sessions shared out among the workers.
  const std::size_t groups = std::min(options.workers, fed_.size());
  for (std::size_t g = 0; g < groups; ++g) {
    std::shared_ptr<std::vector<Fed>> group;
    try {
      group = std::make_shared<std::vector<Fed>>();
      for (std::size_t i = g; i < fed_.size(); i += groups) group->push_back(std::move(fed_[i]));
    } catch (...) {
      // (Out of memory.) The sessions whose turns no job will carry end here, with their turn,
      // rather than wait for ever: those of this group and of the groups not yet formed.
      const auto error = std::current_exception();
      if (group) {
        for (Fed& f : *group) f.session->fault(error);
      }
      for (Fed& f : fed_) {
        if (f.session) f.session->fault(error);
      }
      break;
    }
    auto job = [this, group, now] {
      for (Fed& f : *group) {
        contained(f.session, [&] {
          const bool due = f.session->feed(f.samples, f.newest_arrival);
          // (With a final due the final runs the pass itself.)
          if (!due && !f.last) post_ahead(f.session);
          if (due || f.last) {
            post_final(f.session, now, due, f.last, f.shutdown);
          } else {
            f.session->end_turn();
          }
        });
      }
    };
    // A full queue cannot happen (pool_room), nor should a failed post; either way no chunk is
    // dropped and no turn left held: the tick runs the job itself.
    bool posted = false;
    try {
      posted = feed_pool_.post(job);
    } catch (...) {
    }
    if (!posted) job();
  }
  fed_.clear();
}

void Server::Impl::turn(const std::shared_ptr<Session>& s, Clock::time_point now, bool poll) {
  Session::Chunk chunk = s->take_chunk(now);
  if (!chunk.samples.empty()) {
    quern::Stream& stream = s->stream();
    const std::size_t n = chunk.samples.size();
    try {
      // Held only until the next tick clears frames_, so each carry reuses its storage.
      frames_.push_back(stream.prepare(std::move(chunk.samples)));
    } catch (const std::exception& e) {
      s->fail("streaming failed", e);  // an earlier failure ended its stream
      s->end_turn();
      return;
    }
    // The batch's four lists stay in step, also when one cannot grow (the session then ends).
    const std::size_t before = fed_.size();
    try {
      detectors_.push_back(&stream.detector());
      verdicts_.push_back(&stream.verdicts());
      fed_.push_back({s, n, chunk.newest_arrival, chunk.last, chunk.shutdown});
    } catch (...) {
      frames_.resize(before);
      detectors_.resize(before);
      verdicts_.resize(before);
      throw;
    }
  } else if (chunk.last) {
    post_final(s, now, /*due=*/false, /*last=*/true, chunk.shutdown);
  } else if (poll && s->poll()) {
    post_final(s, now, /*due=*/true, /*last=*/false, false);
  } else {
    if (poll) post_ahead(s);  // the poll may have fed audio that waited behind a final
    s->end_turn();
  }
}

void Server::Impl::tick_loop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any sleep;
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.tick_seconds));
  const auto poll_interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options.poll_seconds));
  auto next = Clock::now();
  auto next_poll = next;
  while (!stop.stop_requested()) {
    next += interval;
    {
      std::unique_lock lock(mutex);
      sleep.wait_until(lock, stop, next, [] { return false; });
    }
    const auto now = Clock::now();
    if (now > next + interval) next = now;  // fell behind: carry on from now, no burst
    const bool poll = now >= next_poll;
    if (poll) next_poll = now + poll_interval;
    try {
      tick(now, poll);
    } catch (...) {
      // Every session's part is contained; what is left is the tick's own bookkeeping. It
      // starts afresh next time.
      internal_error("the tick", utils::what_of(std::current_exception()));
      snapshot_.clear();
      fed_.clear();
    }
  }
}

void Server::Impl::on_signal(boost::system::error_code ec, int signal) {
  if (ec) return;
  if (signal == SIGHUP) {
    try {
      reload();
    } catch (const std::exception&) {  // logged; the tokens in use stay
    }
  } else if (draining) {
    cut_off_ = true;  // a second signal stops at once
    ioc.stop();
    return;
  } else {
    drain();
  }
  signals_.async_wait([this](boost::system::error_code e, int n) { on_signal(e, n); });
}

bool Server::Impl::run() {
  if (options.handle_signals) {
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.add(SIGHUP);
    signals_.async_wait([this](boost::system::error_code e, int n) { on_signal(e, n); });
  }
  accept();
  if (admin_acceptor_.is_open()) accept_admin();
  tick_thread_ = std::jthread([this](std::stop_token stop) { tick_loop(stop); });
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < options.io_threads; ++i) threads.emplace_back([this] { run_io(); });
  run_io();
  threads.clear();  // joined
  tick_thread_ = {};
  return !cut_off_;
}

void Server::Impl::run_io() {
  // A handler's exception comes out of run(); the handler and what only it held (its
  // connection) are gone then, and run() takes up the other handlers where it left off.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      internal_error("an I/O handler", utils::what_of(std::current_exception()));
    }
  }
}

void Server::Impl::drain() {
  asio::post(strand, [this] {
    if (draining.exchange(true)) return;
    metrics.draining = true;
    quern_log::logger.info("draining: finishing the open sessions");
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    drain_deadline_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.drain_seconds)));
    drain_deadline_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      quern_log::logger.warning("drain deadline reached: closing the sessions still open");
      cut_off_ = true;
      ioc.stop();
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
      utils::MutexLock lock(registry_mutex_);
      open = connections_;
    }
    for (auto& c : open) c->drain();
    end_if_drained();
  });
}

void Server::Impl::end_if_drained() {
  if (!draining) return;
  {
    utils::MutexLock lock(registry_mutex_);
    if (!connections_.empty()) return;
  }
  // A transcription being answered holds the drain as an open stream does.
  if (transcriptions > 0) return;
  asio::post(strand, [this] {
    drain_deadline_.cancel();
    ioc.stop();
  });
}

void Server::Impl::transcription_ended() {
  --transcriptions;
  --metrics.transcriptions_open;
  if (!closing) end_if_drained();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port(); }
std::uint16_t Server::admin_port() const { return impl_->admin_port(); }
void Server::reload() { impl_->reload(); }

bool Server::run() { return impl_->run(); }
void Server::drain() { impl_->drain(); }
Metrics& Server::metrics() { return impl_->metrics; }

}  // namespace server
