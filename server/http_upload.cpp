// POST /v1/audio/transcriptions on a connection: the request's header is checked before any of its
// body is read (a refusal closes the connection: the body is not read), the body goes to the
// Transcription as it arrives — at a pace the client must keep up (a minimum rate, a longest
// stall, a longest upload: 408 beyond) — and while the transcript is made the socket is watched,
// without reading from it, for the client leaving (which cancels the work). A client waits for the
// answer before it sends anything more on the connection. Every answer here, refusals included,
// is in the API's error shape.
//
// The body's bytes reach the Transcription (its form reader and the spool's disk writes) on the
// upload pool, never on the I/O thread: two buffers take turns, one read into while the other is
// fed, and reading waits while both are full. While a feed runs only its job touches the
// Transcription; what the I/O side would do to it meanwhile waits for the feed's end (on_fed).
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <thread>

#include "server/access.h"
#include "server/http_helpers.h"
#include "server/http_session.h"
#include "server/tls.h"
#include "utils/exception_text.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// What an upload holds of the server's places: its count under --max-transcriptions and its
// client's shares, until its answer is written.
struct UploadPlaces {
  UploadPlaces(Server::Impl& s, ClientCounts::Ticket session, ClientCounts::Ticket transcription)
      : server(s), client(std::move(session)), client_transcription(std::move(transcription)) {
    ++server.metrics.transcriptions_open;
  }
  ~UploadPlaces() { server.transcription_ended(); }
  UploadPlaces(const UploadPlaces&) = delete;
  UploadPlaces& operator=(const UploadPlaces&) = delete;

  Server::Impl& server;
  ClientCounts::Ticket client;                // under --max-sessions-per-client
  ClientCounts::Ticket client_transcription;  // under --max-transcriptions-per-client
};

}  // namespace

template <class Stream>
struct HttpSession<Stream>::Upload {
  Upload(Server::Impl& server, Request request, ClientCounts::Ticket session_place,
         ClientCounts::Ticket transcription_place, const asio::any_io_executor& executor)
      : head(std::move(request)),
        places(server, std::move(session_place), std::move(transcription_place)),
        deadline(executor) {}
  ~Upload() {
    transcription.reset();  // cancelled; its decoding thread to the reaper
  }
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  Request head;
  UploadPlaces places;
  std::unique_ptr<Transcription> transcription;
  std::vector<char> buffer = std::vector<char>(64 * 1024);  // read into
  std::vector<char> fed = std::vector<char>(64 * 1024);     // being fed (the pool's)
  bool feeding = false;                                     // a feed runs on the upload pool
  std::size_t pending = 0;  // bytes read into `buffer`, waiting for the feed to end
  // The body's pace: when it began, how much came, and the timer that ends a stalled read. Time
  // the server spent not reading (its feeds behind) is not the client's: it starts the clock
  // later.
  Clock::time_point started = Clock::now();
  Clock::time_point held_since{};  // when reading began to wait for a feed
  std::uint64_t received = 0;
  asio::steady_timer deadline;
  bool whole_late = false;   // the deadline armed is the whole upload's (else a stall's)
  bool reading = false;      // a read of the body is under way
  std::uint64_t reads = 0;   // reads begun: the deadline is for the last one
  bool body_done = false;    // the whole body has been read
  bool transcribed = false;  // the job is over
  bool watching = false;     // a wait for the client leaving is pending
};

namespace {

Clock::duration seconds_of(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string shown(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

Response api_response(const Request& request, const ApiAnswer& answer) {
  return text_response(request, static_cast<http::status>(answer.status), answer.content_type,
                       answer.body);
}

// A refusal shared with the other routes (text) in this route's error shape; its status and
// headers (Retry-After, WWW-Authenticate) stay.
Response api_refusal(Response refusal) {
  if (refusal[http::field::content_type] != "text/plain") return refusal;  // in its shape already
  std::string message = std::move(refusal.body());
  while (!message.empty() && message.back() == '\n') message.pop_back();
  const unsigned status = refusal.result_int();
  std::optional<std::string_view> code;
  if (status == 401) code = "invalid_api_key";
  if (status == 429) code = "rate_limit_exceeded";
  ApiAnswer answer =
      api_error(status, message, status >= 500 ? "server_error" : "invalid_request_error",
                std::nullopt, code);
  refusal.set(http::field::content_type, answer.content_type);
  refusal.body() = std::move(answer.body);
  refusal.prepare_payload();
  return refusal;
}

// A model name as a header value: what a client sent, without anything a header cannot hold.
std::string header_safe(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 128)) {
    if (c > ' ' && c < 0x7f) out += c;
  }
  return out;
}

}  // namespace

template <class Stream>
void HttpSession<Stream>::begin_upload(Request head) {
  const auto& options = server_.options;
  // Every refusal here leaves the body unread: the connection ends after it.
  const auto refuse = [&](Response response) {
    response.keep_alive(false);
    respond(api_refusal(std::move(response)));
  };
  if (!access::host_allowed(header(head, http::field::host), server_.host_rule)) {
    server_.metrics.error(ErrorKind::refused);
    return refuse(text_response(head, http::status::misdirected_request, "text/plain",
                                "this server does not answer to that name\n"));
  }
  // A page of another site may post a form here without asking first: it gets nothing.
  if (!access::origin_allowed(header(head, http::field::origin), header(head, http::field::host),
                              options.allowed_origins)) {
    server_.metrics.error(ErrorKind::refused);
    return refuse(api_response(head, api_error(403, "a page of another site may not post here")));
  }
  const auto client = client_of(head);
  if (!client) return refuse(unknown_client(head));
  if (auto refusal = unauthorized(head, *client, /*websocket=*/false)) {
    return refuse(std::move(*refusal));
  }
  if (server_.draining) {
    return refuse(
        api_response(head, api_error(503, "draining: no new transcriptions", "server_error")));
  }
  const auto boundary = boundary_of(header(head, http::field::content_type));
  if (!boundary) {
    return refuse(api_response(
        head, api_error(415, "the body must be multipart/form-data (with its boundary)")));
  }
  const auto length = head_parser_->content_length();
  if (length && *length > options.max_upload_bytes) {
    return refuse(
        api_response(head, api_error(413,
                                     "the upload is larger than the server takes (" +
                                         std::to_string(options.max_upload_bytes) + " bytes)",
                                     "invalid_request_error", "file")));
  }
  head_parser_->body_limit(options.max_upload_bytes);
  // No room: for this client (its share), or at all.
  const auto no_room = [&](unsigned status, std::string_view message) {
    server_.metrics.error(ErrorKind::capacity);
    auto response =
        api_response(head, status == 429 ? api_error(status, message, "invalid_request_error",
                                                     std::nullopt, "rate_limit_exceeded")
                                         : api_error(status, message, "server_error"));
    response.set(http::field::retry_after, "1");
    refuse(std::move(response));
  };
  auto place = server_.client_sessions.enter(*client, options.max_sessions_per_client);
  if (!place) return no_room(429, "too many sessions from this client");
  // One client's share of the transcriptions, so that one address cannot hold them all.
  auto share = server_.client_transcriptions.enter(*client, options.max_transcriptions_per_client);
  if (!share) return no_room(429, "too many transcriptions from this client");
  // Decoding threads of requests already over that have not yet seen it are bounded too (at idle
  // priority on busy cores they may take a while): a client that keeps starting uploads and
  // leaving cannot pile them up.
  if (server_.transcriptions.fetch_add(1) >= options.max_transcriptions ||
      server_.reaper.ending() >= options.max_transcriptions + 16) {
    --server_.transcriptions;
    return no_room(503, "too many transcriptions: try again shortly");
  }
  upload_ = std::make_shared<Upload>(server_, std::move(head), std::move(*place), std::move(*share),
                                     stream_.get_executor());
  upload_->transcription = std::make_unique<Transcription>(
      server_.file_work, server_.transcription_setup, *boundary,
      [weak = this->weak_from_this(), executor = stream_.get_executor()] {
        // The session is taken on its own strand only: a strong reference here could be the
        // last one, and destroy it on this thread. (An expired one is a session being destroyed,
        // with an I/O context that may be going too: nothing is posted then.)
        if (!weak.expired()) {
          asio::post(executor, [weak] {
            if (auto self = weak.lock()) self->contain([&] { self->on_transcribed(); });
          });
        }
      });
  if (beast::iequals(header(upload_->head, http::field::expect), "100-continue")) {
    auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                    upload_->head.version());
    beast::get_lowest_layer(stream_).expires_after(send_timeout());
    return http::async_write(
        stream_, *go_on,
        [self = this->shared_from_this(), go_on](beast::error_code ec, std::size_t) {
          self->contain([&] {
            if (ec) {
              self->upload_.reset();
              return;
            }
            self->read_upload();
          });
        });
  }
  read_upload();
}

template <class Stream>
void HttpSession<Stream>::read_upload() {
  // A body of no bytes is over before it is read (a read would wait for bytes that never come).
  if (head_parser_->is_done()) return end_upload();
  auto& body = head_parser_->get().body();
  body.data = upload_->buffer.data();
  body.size = upload_->buffer.size();
  // The next bytes must come within the stall limit, and the whole body within its time. (The
  // stream's own timer would close the socket, leaving no way to answer.)
  const auto& o = server_.options;
  const auto now = Clock::now();
  const auto whole = upload_->started + seconds_of(o.upload_timeout);
  const auto by = std::min(now + seconds_of(o.upload_stall_seconds), whole);
  upload_->whole_late = by == whole;
  beast::get_lowest_layer(stream_).expires_never();
  upload_->reading = true;
  upload_->deadline.expires_at(by);
  upload_->deadline.async_wait([weak = this->weak_from_this(), upload = std::weak_ptr(upload_),
                                read = ++upload_->reads](beast::error_code ec) {
    auto self = weak.lock();
    // Only the read it was armed for, of the upload it was armed for, still under way.
    if (ec || !self || !self->upload_ || self->upload_ != upload.lock() ||
        self->upload_->reads != read || !self->upload_->reading) {
      return;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(self->stream_).socket().cancel(ignored);  // on_upload answers
  });
  // What has come so far, not a full buffer: the pace is judged as the bytes come. The read
  // holds the upload, whose buffer it fills, until it ends.
  http::async_read_some(
      stream_, buffer_, *head_parser_,
      [self = this->shared_from_this(), upload = upload_](beast::error_code ec, std::size_t bytes) {
        upload->reading = false;
        self->contain([&] { self->on_upload(ec, bytes); });
      });
}

template <class Stream>
void HttpSession<Stream>::on_upload(beast::error_code ec, std::size_t) {
  if (!upload_) return;
  if (ec == asio::error::operation_aborted && upload_->deadline.expiry() <= Clock::now()) {
    server_.metrics.error(ErrorKind::timeout);
    const auto& o = server_.options;
    return refuse_upload(api_error(
        408,
        upload_->whole_late ? "the upload took longer than " + shown(o.upload_timeout) + " s"
                            : "the upload sent nothing for " + shown(o.upload_stall_seconds) + " s",
        "invalid_request_error", std::nullopt, "upload_too_slow"));
  }
  upload_->deadline.cancel();
  if (ec == http::error::need_buffer) ec = {};
  if (ec == http::error::body_limit) {
    return refuse_upload(api_error(413,
                                   "the upload is larger than the server takes (" +
                                       std::to_string(server_.options.max_upload_bytes) + " bytes)",
                                   "invalid_request_error", "file"));
  }
  if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
    return refuse_upload(api_error(400, "the request's body is not valid HTTP: " + ec.message()));
  }
  if (ec) {
    upload_.reset();  // the client has gone: its work is cancelled
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    return;
  }
  const std::size_t got = upload_->buffer.size() - head_parser_->get().body().size;
  upload_->received += got;
  if (got > 0) {
    if (upload_->feeding) {
      upload_->pending = got;  // reading waits for the feed
      upload_->held_since = Clock::now();
    } else {
      feed_upload(got);
    }
  }
  if (head_parser_->is_done()) {
    if (!upload_->feeding) end_upload();  // else the feed's end goes on
    return;
  }
  // A client that keeps its connection alive with a trickle holds a place all the same.
  const auto& o = server_.options;
  const double elapsed = std::chrono::duration<double>(Clock::now() - upload_->started).count();
  if (elapsed > o.upload_stall_seconds &&
      static_cast<double>(upload_->received) < o.upload_min_rate * elapsed) {
    server_.metrics.error(ErrorKind::timeout);
    return refuse_upload(
        api_error(408, "the upload is slower than " + shown(o.upload_min_rate) + " bytes a second",
                  "invalid_request_error", std::nullopt, "upload_too_slow"));
  }
  if (upload_->pending == 0) read_upload();
}

template <class Stream>
void HttpSession<Stream>::feed_upload(std::size_t bytes) {
  std::swap(upload_->buffer, upload_->fed);
  upload_->feeding = true;
  // The connection waits for the feed (no read may be pending): the job holds it, and hands it
  // back to its strand, where it is let go if it is the last one.
  auto job = [upload = upload_, bytes, self = this->shared_from_this(),
              executor = stream_.get_executor()]() mutable {
    std::optional<ApiAnswer> bad;
    try {
      bad = upload->transcription->feed(std::string_view(upload->fed.data(), bytes));
    } catch (...) {
      // Not the client's doing: its request ends, the connection's loop goes on.
      self->server_.internal_error("connection " + std::to_string(self->id_),
                                   utils::what_of(std::current_exception()));
      bad = api_error(500, "the upload could not be kept", "server_error");
    }
    asio::post(executor,
               [upload = std::move(upload), self = std::move(self), bad = std::move(bad)] {
                 self->contain([&] { self->on_fed(upload, bad); });
               });
  };
  // (Room for every transcription's one feed; were it full all the same, fed here.)
  if (!server_.upload_pool.post(job)) job();
}

template <class Stream>
void HttpSession<Stream>::on_fed(const std::shared_ptr<Upload>& upload,
                                 const std::optional<ApiAnswer>& bad) {
  upload->feeding = false;
  if (upload != upload_) {  // answered or let go while it was fed
    upload->transcription->cancel();
    return;
  }
  if (bad) return refuse_upload(*bad);
  if (upload_->transcribed && !upload_->body_done) return refuse_early();
  if (upload_->pending > 0) {
    upload_->started += Clock::now() - upload_->held_since;
    feed_upload(std::exchange(upload_->pending, 0));
    if (!head_parser_->is_done()) read_upload();
    return;
  }
  if (head_parser_->is_done()) end_upload();
}

template <class Stream>
void HttpSession<Stream>::end_upload() {
  beast::get_lowest_layer(stream_).expires_never();
  upload_->body_done = true;
  if (auto bad = upload_->transcription->finish_body()) {
    // The whole body was read: the connection may go on.
    auto upload = std::move(upload_);
    Response response = api_response(upload->head, *bad);
    return respond(std::move(response), std::move(upload));
  }
  if (upload_->transcribed) return answer_upload();
  watch_client();
}

template <class Stream>
void HttpSession<Stream>::watch_client() {
  upload_->watching = true;
  auto& socket = beast::get_lowest_layer(stream_).socket();
  socket.async_wait(asio::socket_base::wait_read,
                    [self = this->shared_from_this()](beast::error_code) {
                      self->contain([&] { self->on_client_readable(); });
                    });
}

template <class Stream>
void HttpSession<Stream>::on_client_readable() {
  if (!upload_) return;
  upload_->watching = false;
  if (upload_->transcribed) return answer_upload();
  // Readable before the answer: the client closed (or reset) its connection, sent TLS's
  // close_notify, or sent more without waiting for the answer, which it must. Either way its
  // work stops.
  upload_.reset();
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

template <class Stream>
void HttpSession<Stream>::on_transcribed() {
  if (!upload_) return;
  upload_->transcribed = true;
  // Over before its body is: the file could not be decoded (its header, say). The rest of the
  // body is not worth reading: the answer goes now, and the connection closes after it.
  if (!upload_->body_done) {
    if (upload_->feeding) return;  // answered when the feed ends
    return refuse_early();
  }
  if (upload_->watching) {
    // The watch ends and answers.
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().cancel(ignored);
    return;
  }
  answer_upload();
}

template <class Stream>
void HttpSession<Stream>::refuse_early() {
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().cancel(ignored);  // the body's read ends, unused
  refuse_upload(upload_->transcription->answer());
}

template <class Stream>
void HttpSession<Stream>::answer_upload() {
  auto upload = std::move(upload_);
  const ApiAnswer answer = upload->transcription->answer();
  if (answer.status == 200) {
    ++server_.metrics.transcriptions_total;
    server_.metrics.transcribed_ms_total +=
        static_cast<std::uint64_t>(upload->transcription->seconds() * 1000);
  } else if (answer.status >= 500) {
    server_.metrics.error(ErrorKind::engine);
  }
  Response response = api_response(upload->head, answer);
  // Which model the client named, whatever it was: every name gets these engines.
  if (const std::string model = header_safe(upload->transcription->model()); !model.empty()) {
    response.set("X-Model", model);
  }
  // The transcription holds a drain until its answer is written.
  respond(std::move(response), std::move(upload));
}

template <class Stream>
void HttpSession<Stream>::refuse_upload(const ApiAnswer& answer) {
  auto upload = std::move(upload_);
  Response response = api_response(upload->head, answer);
  response.keep_alive(false);  // the rest of the body is not read
  if (upload->reading) {
    // A read under way ends first (it holds the upload, whose buffer it fills): the answer's
    // write and what follows it never overlap it.
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().cancel(ignored);
  }
  if (!upload->feeding) upload->transcription->cancel();  // else when the feed ends
  respond(std::move(response), std::move(upload));
}

#define QUERN_UPLOAD_MEMBERS(S)                                            \
  template void HttpSession<S>::begin_upload(Request);                     \
  template void HttpSession<S>::read_upload();                             \
  template void HttpSession<S>::on_upload(beast::error_code, std::size_t); \
  template void HttpSession<S>::end_upload();                              \
  template void HttpSession<S>::watch_client();                            \
  template void HttpSession<S>::on_client_readable();                      \
  template void HttpSession<S>::on_transcribed();                          \
  template void HttpSession<S>::feed_upload(std::size_t);                  \
  template void HttpSession<S>::on_fed(const std::shared_ptr<Upload>&,     \
                                       const std::optional<ApiAnswer>&);   \
  template void HttpSession<S>::refuse_early();                            \
  template void HttpSession<S>::answer_upload();                           \
  template void HttpSession<S>::refuse_upload(const ApiAnswer&);
QUERN_UPLOAD_MEMBERS(beast::tcp_stream)
QUERN_UPLOAD_MEMBERS(TlsStream)
#undef QUERN_UPLOAD_MEMBERS

}  // namespace server
