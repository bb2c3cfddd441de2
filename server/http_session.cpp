// The HTTP side of the port: small GET requests (headers and bodies bounded), keep-alive, the
// hand-over to the WebSocket, and the hand-over of a transcription's body to http_upload.cpp.
#include "server/http_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/range/iterator_range.hpp>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "server/access.h"
#include "server/connection.h"
#include "server/http_helpers.h"
#include "server/tls.h"
#include "server/web_assets.h"
#include "utils/exception_text.h"
#include "utils/json_text.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

Response text_response(const Request& request, http::status status, std::string_view type,
                       std::string body) {
  Response response(status, request.version());
  response.set(http::field::server, "quern");
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

namespace {

// The page and its scripts: only from this server, never in another site's frame.
Response page_response(const Request& request, std::string_view type, std::string_view body) {
  Response response = text_response(request, http::status::ok, type, std::string(body));
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src 'self'; connect-src 'self'; "
               "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
               "frame-ancestors 'none'");
  response.set("X-Frame-Options", "DENY");
  return response;
}

}  // namespace

Response unknown_client(const Request& request) {
  auto response = text_response(request, http::status::bad_request, "text/plain",
                                "X-Forwarded-For names no client\n");
  response.keep_alive(false);
  return response;
}

template <class Stream>
HttpSession<Stream>::HttpSession(Stream stream, SocketSlot slot, Server::Impl& server, bool admin)
    : slot_(std::move(slot)),
      stream_(std::move(stream)),
      server_(server),
      admin_(admin),
      id_(server.next_connection_id()) {
  beast::error_code ignored;
  peer_ = beast::get_lowest_layer(stream_).socket().remote_endpoint(ignored).address();
}

template <class Stream>
void HttpSession<Stream>::fault(const std::exception_ptr& error) noexcept {
  try {
    server_.internal_error("connection " + std::to_string(id_), utils::what_of(error));
  } catch (...) {  // (out of memory: the connection ends all the same)
  }
  upload_.reset();  // its work is cancelled
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

template <class Stream>
Clock::duration HttpSession<Stream>::send_timeout() const {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(server_.options.send_timeout));
}

template <class Stream>
void HttpSession<Stream>::run() {
  asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // A client that does not finish its handshake in time is let go like a silent one.
      beast::get_lowest_layer(self->stream_).expires_after(std::chrono::seconds(10));
      self->stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) {
          beast::error_code ignored;
          beast::get_lowest_layer(self->stream_).socket().close(ignored);
          return;
        }
        self->read();
      });
    } else {
      self->read();
    }
  });
}

template <class Stream>
void HttpSession<Stream>::read() {
  head_parser_.emplace();
  head_parser_->header_limit(8 * 1024);
  head_parser_->body_limit(boost::none);  // each kind of request sets its own, after the header
  // A socket that sends nothing (or too slowly) is closed: it holds a file descriptor.
  beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
  http::async_read_header(stream_, buffer_, *head_parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->contain([&] { self->on_header(ec); });
                          });
}

template <class Stream>
void HttpSession<Stream>::on_header(beast::error_code ec) {
  if (ec) return shut();
  const auto& head = head_parser_->get();
  std::string_view target = head.target();
  target = target.substr(0, target.find('?'));
  if (!admin_ && head.method() == http::verb::post && target == kTranscriptionsPath) {
    return begin_upload(Request(http::request_header<>(head.base())));
  }
  // Every other request's body is small: a declared length beyond that is refused unread (the
  // parser would otherwise reserve it).
  constexpr std::size_t kSmallBody = 4 * 1024;
  if (const auto length = head_parser_->content_length(); length && *length > kSmallBody) {
    Request request(http::request_header<>(head.base()));
    auto response = text_response(request, http::status::payload_too_large, "text/plain",
                                  "the request's body is too large\n");
    response.keep_alive(false);
    return respond(std::move(response));
  }
  parser_.emplace(std::move(*head_parser_));
  head_parser_.reset();
  parser_->body_limit(kSmallBody);
  http::async_read(stream_, buffer_, *parser_,
                   [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                     self->contain([&] { self->on_read(ec); });
                   });
}

template <class Stream>
void HttpSession<Stream>::shut() {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  } else {
    // Our side ends; what the client still sends is read and dropped until it ends too (or for
    // two seconds): closing with unread requests would reset the connection, and the client
    // could lose the answer it has not read yet.
    beast::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    drop_rest();
  }
}

template <class Stream>
void HttpSession<Stream>::drop_rest() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            if (!ec) self->drop_rest();
                          });
}

template <class Stream>
std::optional<asio::ip::address> HttpSession<Stream>::client_of(const Request& request) const {
  if (!server_.trusted(peer_)) return peer_;
  // Every line of the header, in order: a balancer may add its own line after the client's.
  std::string forwarded;
  for (const auto& field : boost::make_iterator_range(request.equal_range("X-Forwarded-For"))) {
    if (!forwarded.empty()) forwarded += ',';
    forwarded.append(field.value().data(), field.value().size());
  }
  if (forwarded.empty()) return peer_;  // the balancer itself (its health checks)
  return access::forwarded_client(
      forwarded, [this](const asio::ip::address& a) { return server_.trusted(a); });
}

template <class Stream>
std::optional<typename HttpSession<Stream>::Response> HttpSession<Stream>::unauthorized(
    const Request& request, const asio::ip::address& client, bool websocket) {
  if (!server_.tokens.required()) return std::nullopt;
  const auto now = FailureThrottle::Clock::now();
  if (const auto wait = server_.throttle.shut_out(client, now); wait.count() > 0) {
    server_.metrics.error(ErrorKind::unauthorized);
    auto response = text_response(request, http::status::too_many_requests, "text/plain",
                                  "too many failed attempts: try again later\n");
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    response.set(http::field::retry_after, std::to_string(seconds));
    return response;
  }
  auto token = access::bearer_token(header(request, http::field::authorization));
  if (!token && websocket) {
    token = access::parse_subprotocols(header(request, http::field::sec_websocket_protocol)).token;
  }
  if (token && server_.tokens.accept(*token)) return std::nullopt;
  server_.metrics.error(ErrorKind::unauthorized);
  if (token) server_.throttle.failed(client, now);  // a guess; none at all is no guess
  auto response = text_response(
      request, http::status::unauthorized, "text/plain",
      token ? "the token is not valid\n" : "a token is needed: Authorization: Bearer TOKEN\n");
  response.set(http::field::www_authenticate, token
                                                  ? R"(Bearer realm="quern", error="invalid_token")"
                                                  : R"(Bearer realm="quern")");
  return response;
}

template <class Stream>
typename HttpSession<Stream>::Response HttpSession<Stream>::health(const Request& request) const {
  const bool draining = server_.draining;
  return text_response(request, draining ? http::status::service_unavailable : http::status::ok,
                       "text/plain", draining ? "draining\n" : "ready\n");
}

template <class Stream>
typename HttpSession<Stream>::Response HttpSession<Stream>::models(const Request& request) const {
  auto data = nlohmann::ordered_json::array();
  for (const auto& name : server_.options.models) {
    data.push_back({{"id", name}, {"object", "model"}, {"created", 0}, {"owned_by", "quern"}});
  }
  return text_response(
      request, http::status::ok, "application/json",
      utils::json_text(nlohmann::ordered_json{{"object", "list"}, {"data", std::move(data)}}));
}

template <class Stream>
typename HttpSession<Stream>::Response HttpSession<Stream>::metrics(const Request& request) const {
  return text_response(request, http::status::ok, "text/plain; version=0.0.4",
                       server_.metrics.render());
}

template <class Stream>
void HttpSession<Stream>::on_read(beast::error_code ec) {
  if (ec) return shut();
  Request request = parser_->release();
  // A name this server does not answer to: a page on a rebound name gets nothing from it.
  if (!access::host_allowed(header(request, http::field::host), server_.host_rule)) {
    server_.metrics.error(ErrorKind::refused);
    auto response = text_response(request, http::status::misdirected_request, "text/plain",
                                  "this server does not answer to that name\n");
    response.keep_alive(false);
    return respond(std::move(response));
  }
  // Routed by path: a query (a cache buster) does not change the resource.
  std::string_view target = request.target();
  target = target.substr(0, target.find('?'));
  if (admin_) {
    if (request.method() == http::verb::get && target == "/healthz")
      return respond(health(request));
    if (request.method() == http::verb::get && target == "/metrics")
      return respond(metrics(request));
    return respond(text_response(request, http::status::not_found, "text/plain",
                                 "the admin port serves /healthz and /metrics\n"));
  }
  if (beast::websocket::is_upgrade(request)) {
    if (target != "/v1/stream") {
      return respond(text_response(request, http::status::not_found, "text/plain",
                                   "no WebSocket at this path: use /v1/stream\n"));
    }
    return upgrade(std::move(request));
  }
  if (request.method() != http::verb::get) {
    const bool post = target == kTranscriptionsPath;
    auto response = text_response(request, http::status::method_not_allowed, "text/plain",
                                  post ? "only POST is served here\n" : "only GET is served\n");
    response.set(http::field::allow, post ? "POST" : "GET");
    return respond(std::move(response));
  }
  if (target == "/healthz") return respond(health(request));
  if (target == "/metrics" || target == "/v1/models") {
    const auto client = client_of(request);
    if (!client) return respond(unknown_client(request));
    if (auto refusal = unauthorized(request, *client, /*websocket=*/false)) {
      return respond(std::move(*refusal));
    }
    return respond(target == "/metrics" ? metrics(request) : models(request));
  }
  if (target == "/" || target == "/index.html") {
    return respond(page_response(request, "text/html; charset=utf-8", web::index_html));
  }
  if (target == "/app.js") return respond(page_response(request, "text/javascript", web::app_js));
  if (target == "/pcm-worklet.js") {
    return respond(page_response(request, "text/javascript", web::pcm_worklet_js));
  }
  if (target == "/v1/stream") {
    return respond(text_response(request, http::status::upgrade_required, "text/plain",
                                 "/v1/stream is a WebSocket: ask for the upgrade\n"));
  }
  respond(text_response(request, http::status::not_found, "text/plain", "not found\n"));
}

template <class Stream>
void HttpSession<Stream>::respond(Response response, std::shared_ptr<const void> hold) {
  // A client keeps a connection for a bounded number of requests, then opens another.
  if (++requests_ >= server_.options.max_requests_per_connection) response.keep_alive(false);
  auto shared = std::make_shared<Response>(std::move(response));
  // A client that does not take its answer is let go (the socket closes).
  beast::get_lowest_layer(stream_).expires_after(send_timeout());
  http::async_write(stream_, *shared,
                    [self = this->shared_from_this(), shared, hold = std::move(hold)](
                        beast::error_code ec, std::size_t) {
                      if (ec) return;
                      self->contain([&] {
                        if (!shared->keep_alive()) return self->shut();
                        self->read();
                      });
                    });
}

template <class Stream>
void HttpSession<Stream>::upgrade(Request request) {
  if (buffer_.size() != 0) {
    // Bytes behind the request were sent before the answer (a client must wait for it): they
    // would be lost to the WebSocket, so the upgrade is refused rather than starting short.
    auto response = text_response(request, http::status::bad_request, "text/plain",
                                  "data sent before the upgrade was answered\n");
    response.keep_alive(false);
    return respond(std::move(response));
  }
  // WebSockets are not covered by the browsers' same-origin rules: a page of another site could
  // open one with the user's network position, so only the page's own site (or one allowed) may.
  if (!access::origin_allowed(header(request, http::field::origin),
                              header(request, http::field::host),
                              server_.options.allowed_origins)) {
    server_.metrics.error(ErrorKind::refused);
    return respond(text_response(request, http::status::forbidden, "text/plain",
                                 "a page of another site may not open the stream\n"));
  }
  const auto forwarded = client_of(request);
  if (!forwarded) return respond(unknown_client(request));
  const asio::ip::address client = *forwarded;
  if (auto refusal = unauthorized(request, client, /*websocket=*/true)) {
    return respond(std::move(*refusal));
  }
  if (server_.draining) {
    return respond(text_response(request, http::status::service_unavailable, "text/plain",
                                 "draining: no new sessions\n"));
  }
  // No room: for this client (its share), or at all.
  const auto no_room = [&](http::status status, std::string says) {
    server_.metrics.error(ErrorKind::capacity);
    auto response = text_response(request, status, "text/plain", std::move(says));
    response.set(http::field::retry_after, "1");
    respond(std::move(response));
  };
  auto place = server_.client_sessions.enter(client, server_.options.max_sessions_per_client);
  if (!place)
    return no_room(http::status::too_many_requests, "too many sessions from this client\n");
  auto admission = server_.admit(std::move(place));
  if (!admission) return no_room(http::status::service_unavailable, "too many sessions\n");
  beast::get_lowest_layer(stream_).expires_never();
  auto connection = std::make_shared<WsConnection<Stream>>(
      typename WsConnection<Stream>::Stream(std::move(stream_)), std::move(slot_),
      std::move(admission), server_);
  connection->start(std::move(request));
}

template class HttpSession<beast::tcp_stream>;
template class HttpSession<TlsStream>;

}  // namespace server
