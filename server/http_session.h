// HttpSession: one accepted socket's HTTP exchanges — the page, health, metrics — until it asks
// for the WebSocket upgrade at /v1/stream, when it hands the socket to a Connection. Every
// request is checked first: the name it asks for, then (for the stream and the metrics) its
// token, and for the upgrade its page's origin and its client's share of sessions. On the admin
// port only /healthz and /metrics are served, without a token. Not installed.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>

#include "server/server_impl.h"

namespace server {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket socket, SocketSlot slot, Server::Impl& server,
              bool admin);
  void run();

 private:
  void read();
  void on_read(boost::beast::error_code ec);
  void respond(boost::beast::http::response<boost::beast::http::string_body> response);
  void upgrade(boost::beast::http::request<boost::beast::http::string_body> request);
  // The client a request comes from: the peer, or whom a trusted balancer forwarded.
  boost::asio::ip::address client_of(
      const boost::beast::http::request<boost::beast::http::string_body>& request) const;
  // A refusal when the request holds no valid token (none needed: nullopt).
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> unauthorized(
      const boost::beast::http::request<boost::beast::http::string_body>& request,
      const boost::asio::ip::address& client, bool websocket);

  boost::beast::tcp_stream stream_;
  SocketSlot slot_;
  Server::Impl& server_;
  const bool admin_;
  boost::asio::ip::address peer_;
  std::size_t requests_ = 0;  // answered on this connection
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
};

}  // namespace server
