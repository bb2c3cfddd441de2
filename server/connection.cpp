// A client's WebSocket: bounded reads, the protocol's order (config, audio, end), and a bounded
// queue of messages out. Everything here runs on the connection's strand; the Outlet calls post
// to it.
#include "server/connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/quern_log.h"
#include "server/access.h"
#include "server/tls.h"
#include "utils/exception_text.h"
#include "utils/json_text.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Builds the error message the client reads before the close frame, with "type" ahead of "message"
// because the JSON is ordered.
std::string error_message(const std::string& message) {
  return utils::json_text(nlohmann::ordered_json{{"type", "error"}, {"message", message}});
}

// A close frame's reason holds at most 123 bytes, and must be UTF-8.
std::string close_reason(const std::string& reason) { return utils::utf8_prefix(reason, 123); }

// The elapsed time as double seconds, which compares directly with the options' timeouts; for
// example, 1500 ms since `t` gives 1.5.
double seconds_since(Clock::time_point t, Clock::time_point now) {
  return std::chrono::duration<double>(now - t).count();
}

}  // namespace

// The slot is moved in first, matching its declaration order ahead of the stream. The watchdog
// runs on the stream's executor, so its checks never run alongside a read or write handler.
// `opened_` starts the config timeout.
template <class NextLayer>
WsConnection<NextLayer>::WsConnection(Stream stream, SocketSlot slot,
                                      std::shared_ptr<const Admission> admission,
                                      Server::Impl& server)
    : slot_(std::move(slot)),
      ws_(std::move(stream)),
      admission_(std::move(admission)),
      server_(server),
      watchdog_(ws_.get_executor()),
      opened_(Clock::now()) {}

template <class NextLayer>
void WsConnection<NextLayer>::start(beast::http::request<beast::http::string_body> request) {
  // Without this, the timer the HTTP side set on the TCP layer would still close the socket
  // partway through a stream.
  beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own time from here
  websocket::stream_base::timeout timeouts{};
  // A WebSocket that waits forever for a handshake is bounded here, while idleness and the config
  // deadline are policed by watch(). That is why no idle timeout and no pings are set.
  timeouts.handshake_timeout = std::chrono::seconds(5);  // also bounds the closing handshake
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  // A browser that offered its token as a subprotocol is answered with the stream's own.
  const bool offered =
      access::parse_subprotocols(request[beast::http::field::sec_websocket_protocol]).stream;
  ws_.set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
    res.set(beast::http::field::server, "quern");
    if (offered) res.set(beast::http::field::sec_websocket_protocol, access::kStreamSubprotocol);
  }));
  // Zero lifts the WebSocket's own limit, which would fail the read with no message; on_read()
  // enforces the limit and says why.
  ws_.read_message_max(0);  // bounded here instead, with an answer the client can read
  // Each queued message goes out as a single frame.
  ws_.auto_fragment(false);
  // The connection is registered before the drain check, so the finished() that any path here ends
  // in always has an entry to remove.
  ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
    if (ec) return self->finished();
    self->server_.add_connection(self);
    if (self->server_.draining) return self->begin_close(CloseCode::going_away, "draining");
    self->watch();
    self->read();
  });
}

// A drain before the config closes at once. One after the client's own end does nothing. Otherwise
// the decoder's leftover samples reach the session and the input ends as a shutdown, and
// `drained_` makes later audio or an end from the client harmless.
template <class NextLayer>
void WsConnection<NextLayer>::drain() {
  asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
    if (self->finished_) return;
    if (!self->session_) return self->begin_close(CloseCode::going_away, "draining");
    if (self->ended_) return;  // already finishing on its own
    self->ended_ = true;
    self->drained_ = true;
    self->decoded_.clear();
    self->decoder_->flush(self->decoded_);
    self->session_->add_audio(self->decoded_, Clock::now());
    self->session_->end_input(/*shutdown=*/true);
  });
}

// Posting keeps the messages in the order they were sent and hands them to enqueue() on the
// strand.
template <class NextLayer>
void WsConnection<NextLayer>::send(std::string text) {
  asio::post(ws_.get_executor(),
             [self = this->shared_from_this(), text = std::move(text)]() mutable {
               self->enqueue(std::move(text));
             });
}

template <class NextLayer>
void WsConnection<NextLayer>::close(CloseCode code, std::string reason) {
  asio::post(ws_.get_executor(),
             [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
               self->begin_close(code, std::move(reason));
             });
}

// Only a read stopped by a full session (on_binary() set `paused_`) is restarted. A repeated call
// finds `paused_` clear and does nothing.
template <class NextLayer>
void WsConnection<NextLayer>::resume_reading() {
  asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
    if (!self->paused_) return;
    self->paused_ = false;
    // The idle timeout counts from here: the wait was the server's.
    if (self->session_) self->session_->touch(Clock::now());
    self->read();
  });
}

// The `reading_` guard keeps at most one read pending, because resume_reading() and on_read() can
// both ask for one.
template <class NextLayer>
void WsConnection<NextLayer>::read() {
  if (reading_ || finished_) return;
  reading_ = true;
  // Never more than one byte past the limit, so an oversized message is known without holding it.
  const std::size_t room = server_.message_limit(decoder_.get()) + 1 - buffer_.size();
  ws_.async_read_some(buffer_, room,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        self->reading_ = false;
                        self->on_read(ec);
                      });
}

template <class NextLayer>
void WsConnection<NextLayer>::on_read(beast::error_code ec) {
  if (ec) return finished();
  // Once a fault is answered, reading continues so the stream still takes the peer's frames, but
  // their bytes are thrown away.
  if (rejecting_) {
    buffer_.clear();
    return read();
  }
  const std::size_t limit = server_.message_limit(decoder_.get());
  if (buffer_.size() > limit) {
    std::string says = "a message may hold at most " + std::to_string(limit) + " bytes";
    // A limit below the byte maximum comes from the audio duration cap, so the reason names it.
    // The "%g" format prints 2.0 seconds as "2".
    if (limit < server_.options.max_message_bytes) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", server_.options.max_message_seconds);
      says += " (" + std::string(seconds) + " s of audio at " +
              std::to_string(session_->config().sample_rate) + " Hz)";
    }
    return reject(ErrorKind::too_big, ProtocolError(CloseCode::too_big, says));
  }
  // The message spans more frames, which gather in the same buffer under the same bound.
  if (!ws_.is_message_done()) return read();
  const bool text = ws_.got_text();
  // Every complete message, including audio, restarts the idle timeout.
  if (session_) session_->touch(Clock::now());
  try {
    on_message(text);
  } catch (const ProtocolError& e) {
    reject(ErrorKind::protocol, e);
  } catch (...) {
    // Not the client's doing: the details stay in the log.
    quern_log::logger.error(
        (session_ ? "session " + std::to_string(session_->id()) : std::string("a connection")) +
        ": internal error: " + utils::what_of(std::current_exception()));
    reject(ErrorKind::internal, ProtocolError(CloseCode::internal, "internal error"));  // counted
  }
  buffer_.clear();
  // While paused, no read is issued until resume_reading().
  if (!paused_) read();
}

template <class NextLayer>
void WsConnection<NextLayer>::on_message(bool text) {
  const auto data = buffer_.cdata();
  if (text) {
    on_text({static_cast<const char*>(data.data()), data.size()});
  } else {
    on_binary({static_cast<const std::byte*>(data.data()), data.size()});
  }
}

template <class NextLayer>
void WsConnection<NextLayer>::on_text(std::string_view text) {
  // The first text message is the config. It creates the decoder, the session and the buffers, and
  // the session then loads on a worker.
  if (!session_) {
    const ServerOptions& o = server_.options;
    const StreamConfig config = parse_stream_config(text, o.defaults);
    decoder_ = std::make_unique<AudioDecoder>(config.format, config.sample_rate);
    quern::StreamOptions stream{
        .engines = o.engines,
        .vad = {.silence_duration = config.vad_silence,
                .speech_padding = config.vad_padding,
                .use_model = o.vad_model,
                .model_path = o.vad_model_path},
        .endpoint = {.silence_timeout = config.silence_timeout,
                     .max_utterance = config.max_utterance},
        .sample_rate = kEngineRate,
        .language = config.language,
        .hotwords = config.hotwords,
        .defer_finals = true,
        .speculate_after = o.speculate_after,
        // The session never feeds behind a due final; a chunk is at most its whole input.
        .max_waiting_seconds = o.max_pending_seconds + o.max_message_seconds + 1,
    };
    // The one threshold the client sets goes to whichever VAD runs: the model's threshold or the
    // energy threshold.
    if (config.vad_threshold) {
      (o.vad_model ? stream.vad.model_threshold : stream.vad.energy_threshold) =
          *config.vad_threshold;
    }
    const SessionLimits limits = server_.limits(*decoder_);
    session_ = std::make_shared<Session>(server_.next_session_id(), config, std::move(stream),
                                         limits, this->weak_from_this(), server_.metrics,
                                         server_.budget, admission_);
    // Sized once for the largest message, read and decoded, rather than grown by doubling (the
    // config is parsed: its text in the buffer is no longer needed).
    decoded_.reserve(limits.max_message_samples);
    // Because the buffer is released and then reserved at the limit plus one, it holds one whole
    // message without ever growing.
    buffer_.clear();
    buffer_.shrink_to_fit();
    buffer_.reserve(server_.message_limit(decoder_.get()) + 1);
    server_.add_session(session_);
    server_.post_load(session_);  // the first turn, away from the I/O threads
    return;
  }
  // After the config, the end control is the only text acted on. A second end is a protocol error
  // unless the drain ended the stream first.
  if (parse_control(text) == Control::end) {
    if (ended_) {
      // A client that finished as the drain began: the drain ended its stream a moment before.
      if (drained_) return;
      throw ProtocolError(CloseCode::policy, "the stream already ended");
    }
    ended_ = true;
    // The decoder's remaining samples go in before the input ends, so the final covers all the
    // audio sent.
    decoded_.clear();
    decoder_->flush(decoded_);
    session_->add_audio(decoded_, Clock::now());
    session_->end_input(/*shutdown=*/false);
  }
}

template <class NextLayer>
void WsConnection<NextLayer>::on_binary(std::span<const std::byte> data) {
  if (!session_) throw ProtocolError(CloseCode::policy, "audio before the config");
  if (ended_) {
    if (drained_) return;  // the drain ended the stream, not the client
    throw ProtocolError(CloseCode::policy, "audio after the end of the stream");
  }
  server_.metrics.audio_messages_total.fetch_add(1, std::memory_order_relaxed);
  decoded_.clear();
  decoder_->decode(data, decoded_);
  // When the session refuses more input, reading stops after this message until the session calls
  // resume_reading().
  if (!session_->add_audio(decoded_, Clock::now())) paused_ = true;
}

// Order matters here. The error message is queued before the close so the client reads the reason
// first, and `rejecting_` with `paused_` cleared keeps on_read() reading and dropping.
template <class NextLayer>
void WsConnection<NextLayer>::reject(ErrorKind kind, const ProtocolError& error) {
  server_.metrics.error(kind);
  if (quern_log::logger.enabled(quern_log::Level::info)) {
    quern_log::logger.info(std::string("connection closed: ") + error.what());
  }
  rejecting_ = true;
  paused_ = false;
  if (session_) session_->disconnect();  // no engine runs for it again
  enqueue(error_message(error.what()));
  begin_close(error.code(), error.what());
}

template <class NextLayer>
void WsConnection<NextLayer>::enqueue(std::string text) {
  // After a close is queued, or once the connection is finished, further messages are discarded.
  if (finished_ || close_) return;
  // The byte bound applies only when something is already held. For example, with a bound of 1000,
  // a 5000-byte message is accepted when nothing is queued or in flight, but a 500-byte message is
  // refused when 600 bytes are held.
  if (outbox_.size() >= server_.options.max_send_queue ||
      (outbox_bytes_ > 0 && outbox_bytes_ + text.size() > server_.options.max_send_queue_bytes)) {
    // It does not read: no close frame would reach it either.
    server_.metrics.error(ErrorKind::slow_client);
    quern_log::logger.warning("connection closed: the client does not read its results");
    return finished();
  }
  outbox_bytes_ += text.size();
  outbox_.push_back(std::move(text));
  write_next();
}

template <class NextLayer>
void WsConnection<NextLayer>::begin_close(CloseCode code, std::string reason) {
  // The first close wins, and its reason is cut to the 123 bytes a close frame allows.
  if (close_ || finished_) return;
  close_.emplace(code, close_reason(std::move(reason)));
  write_next();
}

template <class NextLayer>
void WsConnection<NextLayer>::write_next() {
  // One write is in flight at a time. The close frame goes out once, after the last queued
  // message.
  if (writing_ || finished_) return;
  if (outbox_.empty()) {
    if (!close_ || close_sent_) return;
    close_sent_ = true;
    writing_ = true;
    write_started_ = Clock::now();
    websocket::close_reason reason(static_cast<std::uint16_t>(close_->first));
    reason.reason = close_->second;
    // However the closing handshake ends, the connection then finishes.
    ws_.async_close(reason, [self = this->shared_from_this()](beast::error_code) {
      self->writing_ = false;
      self->finished();
    });
    return;
  }
  writing_ = true;
  write_started_ = Clock::now();
  // The text moves to `in_flight_` because async_write needs the buffer alive until completion.
  in_flight_ = std::move(outbox_.front());
  outbox_.pop_front();
  ws_.text(true);
  ws_.async_write(asio::buffer(in_flight_),
                  [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                    self->writing_ = false;
                    if (ec) return self->finished();
                    // The bytes are counted as released only once the write completes, which keeps
                    // the queue bound covering the message in flight.
                    self->outbox_bytes_ -= self->in_flight_.size();
                    self->write_next();
                  });
}

template <class NextLayer>
void WsConnection<NextLayer>::watch() {
  watchdog_.expires_after(std::chrono::seconds(1));
  watchdog_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    if (ec || self->finished_) return;
    const ServerOptions& o = self->server_.options;
    const auto now = Clock::now();
    // (The closing handshake has the WebSocket's own timeout.)
    if (self->writing_ && !self->close_sent_ &&
        seconds_since(self->write_started_, now) > o.send_timeout) {
      self->server_.metrics.error(ErrorKind::slow_client);
      quern_log::logger.warning("connection closed: the client does not read its results");
      return self->finished();
    }
    if (!self->rejecting_ && !self->close_) {
      if (!self->session_ && seconds_since(self->opened_, now) > o.config_timeout) {
        self->reject(ErrorKind::timeout,
                     ProtocolError(CloseCode::policy, "no config within the config timeout"));
      } else if (self->session_ && self->session_->ready() && !self->ended_ && !self->paused_ &&
                 seconds_since(self->session_->last_message(), now) > o.idle_timeout) {
        // (Not before "ready", nor while reading waits for the session: then the silence is
        // the server's.)
        self->reject(ErrorKind::timeout,
                     ProtocolError(CloseCode::policy, "no message within the idle timeout"));
      }
    }
    self->watch();
  });
}

template <class NextLayer>
void WsConnection<NextLayer>::finished() {
  if (finished_) return;
  finished_ = true;
  watchdog_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  outbox_.clear();
  outbox_bytes_ = 0;
  if (session_) {
    session_->disconnect();
    // The session is disconnected before it is removed, so no engine works for a client that is
    // gone.
    server_.remove_session(session_.get());
  }
  server_.remove_connection(this);
}

// The template is defined in this file, so it is instantiated here for the two stream types, plain
// TCP and TLS.
template class WsConnection<beast::tcp_stream>;
template class WsConnection<TlsStream>;

}  // namespace server
