// HttpSession: one accepted socket's HTTP exchanges — the page, health, metrics, the models and
// file transcriptions — until it asks for the WebSocket upgrade at /v1/stream, when it hands the
// socket to a WsConnection. Headers are read first: a transcription's body is read as it arrives
// (server/transcription.h), every other body is small. Every
// request is checked first: the name it asks for, then (for the stream and the metrics) its
// token, and for the upgrade its page's origin and its client's share of sessions. On the admin
// port only /healthz and /metrics are served, without a token. Over TLS the handshake comes
// first. Not installed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

#include "server/server_impl.h"

namespace server {

// `Stream`: beast::tcp_stream, or TlsStream (server/tls.h). Defined for those two in
// http_session.cpp.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  HttpSession(Stream stream, SocketSlot slot, Server::Impl& server, bool admin);
  void run();

 private:
  void read();
  void on_header(boost::beast::error_code ec);
  void on_read(boost::beast::error_code ec);
  // Writes the answer, then reads the next request or ends the connection; `hold` lives until
  // the answer is written (what it keeps, such as a drain, waits for it).
  void respond(Response response, std::shared_ptr<const void> hold = nullptr);
  // Ends the connection after the last answer: TLS's close_notify first, then the socket.
  void shut();
  void drop_rest();
  void upgrade(Request request);
  // /healthz: ready, or draining; /metrics: the exposition (on either port).
  Response health(const Request& request) const;
  Response metrics(const Request& request) const;
  // The client a request comes from: the peer, or whom a trusted balancer forwarded (nullopt:
  // its X-Forwarded-For names none).
  std::optional<boost::asio::ip::address> client_of(const Request& request) const;
  // A refusal when the request holds no valid token (none needed: nullopt).
  std::optional<Response> unauthorized(const Request& request,
                                       const boost::asio::ip::address& client, bool websocket);
  Response models(const Request& request) const;

  // POST /v1/audio/transcriptions (http_upload.cpp): the checks on its header, its body as it
  // arrives, then waiting for the transcript while watching for the client leaving.
  void begin_upload(Request head);
  void read_upload();
  void on_upload(boost::beast::error_code ec, std::size_t bytes);
  void end_upload();
  // The body's bytes to the Transcription on the upload pool, and the feed's end.
  void feed_upload(std::size_t bytes);
  struct Upload;
  void on_fed(const std::shared_ptr<Upload>& upload, const std::optional<ApiAnswer>& bad);
  // The job ended before the body did (the file could not be decoded): answered at once.
  void refuse_early();
  void watch_client();
  void on_client_readable();
  void on_transcribed();
  void answer_upload();
  // Ends a transcription early with `answer` (the connection closes after it).
  void refuse_upload(const ApiAnswer& answer);

  // Runs a handler's work: an exception from it ends this connection (logged with its id,
  // counted), never the I/O thread.
  template <class F>
  void contain(F&& work) noexcept {
    try {
      work();
    } catch (...) {
      fault(std::current_exception());
    }
  }
  void fault(const std::exception_ptr& error) noexcept;
  // How long an answer may take to leave.
  Clock::duration send_timeout() const;

  SocketSlot slot_;  // first: it holds what the stream needs (its TLS context)
  Stream stream_;
  Server::Impl& server_;
  const bool admin_;
  const std::uint64_t id_;  // for the log
  boost::asio::ip::address peer_;
  std::size_t requests_ = 0;  // answered on this connection
  boost::beast::flat_buffer buffer_;
  // A request's header, and an upload's body through it; other bodies go to parser_.
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> head_parser_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;

  // The transcription in progress, its request's header, its places, its body buffers.
  std::shared_ptr<Upload> upload_;
};

}  // namespace server
