// The blocking client: every operation runs as an asynchronous one on the client's own I/O
// context, bounded by a timer, so that no call can hang.
#include "client/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

namespace client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// duration_cast truncates toward zero on the steady clock's tick, so 0.5 becomes 500 ms.
std::chrono::steady_clock::duration span_of(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// Runs the context until `done` or the timeout; on the timeout, `cancel()` and the error.
template <class Cancel>
void run_until(asio::io_context& ioc, const bool& done, double timeout, Cancel cancel,
               const char* what) {
  // restart is needed because a context that has run out of work stays stopped, and each blocking
  // call reuses the same context.
  ioc.restart();
  // run_for returns as soon as no work is left, so a quick answer does not wait out the timeout.
  ioc.run_for(span_of(timeout));
  if (!done) {
    // Cancelling makes the pending handlers complete with operation_aborted. The second run drains
    // them, so none fires later with references to this caller's locals.
    cancel();
    ioc.restart();
    ioc.run();
    throw std::runtime_error(std::string(what) + ": no answer within the timeout");
  }
}

}  // namespace

// Holds the Asio and Beast objects, so client.h needs no Boost headers; the one buffer is reused
// by every receive.
class StreamClient::Impl {
 public:
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;

  void cancel() {
    beast::error_code ignored;
    // Only the outstanding operations are aborted; the socket itself is not closed here.
    beast::get_lowest_layer(ws).socket().cancel(ignored);
  }
};

StreamClient::StreamClient(const std::string& host, std::uint16_t port, const std::string& target,
                           double timeout, const Headers& headers)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  // The decorator runs on the upgrade request. set replaces a field of the same name, so a Host in
  // headers overrides the one the handshake would send.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  tcp::resolver resolver(impl_->ioc);
  // Name resolution is synchronous and is not bounded by the timeout.
  const auto endpoints = resolver.resolve(host, std::to_string(port));
  bool done = false;
  beast::error_code error;
  websocket::response_type response;
  // The handshake is started from the connect handler, so connecting and upgrading share the one
  // timeout given to run_until.
  beast::get_lowest_layer(ws).async_connect(endpoints, [&](beast::error_code ec, auto) {
    if (ec) {
      error = ec;
      done = true;
      return;
    }
    ws.async_handshake(response, host + ":" + std::to_string(port), target,
                       [&](beast::error_code ec2) {
                         error = ec2;
                         done = true;
                       });
  });
  run_until(
      impl_->ioc, done, timeout, [&] { impl_->cancel(); }, "connecting");
  // upgrade_declined means the server answered with an HTTP status other than 101; that status and
  // body are read from response.
  if (error == websocket::error::upgrade_declined) {
    throw UpgradeRefused(static_cast<int>(response.result_int()), response.body());
  }
  if (error) throw std::runtime_error("cannot connect to " + host + ": " + error.message());
}

StreamClient::~StreamClient() = default;

void StreamClient::send_text(std::string_view text) {
  // Writes are synchronous and have no timer, unlike receive.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()));
}

void StreamClient::send_binary(std::span<const std::byte> bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes.data(), bytes.size()));
}

std::optional<nlohmann::json> StreamClient::receive(double timeout) {
  // Once a close code is known, receive returns nothing at once without touching the socket.
  if (close_code_) return std::nullopt;
  bool done = false;
  beast::error_code error;
  // Cleared so that the previous message's bytes do not prefix this one.
  impl_->buffer.clear();
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
    error = ec;
    done = true;
  });
  run_until(
      impl_->ioc, done, timeout, [&] { impl_->cancel(); }, "receiving");
  if (error) {
    // The server's close frame counts once it has arrived, even when our answer to it can no
    // longer be sent (a server that waited long enough for it has let the socket go).
    const websocket::close_reason& said = impl_->ws.reason();
    if (error == websocket::error::closed || said.code != websocket::close_code::none) {
      close_code_ = said.code;
      close_reason_ = std::string(said.reason.data(), said.reason.size());
    } else {
      // 1006 marks a connection that ended without a close frame, with the transport error as the
      // reason.
      close_code_ = 1006;
      close_reason_ = error.message();
    }
    return std::nullopt;
  }
  // Binary frames are parsed as JSON text too; text that is not JSON makes parse throw.
  return nlohmann::json::parse(beast::buffers_to_string(impl_->buffer.cdata()));
}

void StreamClient::close(double timeout) {
  if (close_code_) return;
  bool done = false;
  // The handler ignores its error, so any outcome of the close handshake ends the wait.
  impl_->ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  try {
    run_until(
        impl_->ioc, done, timeout, [&] { impl_->cancel(); }, "closing");
  } catch (const std::runtime_error&) {
  }
  // Set to 1000 whether or not the server answered in time, so a later receive returns nothing.
  close_code_ = 1000;
}

void StreamClient::disconnect(bool reset) {
  auto& socket = beast::get_lowest_layer(impl_->ws).socket();
  beast::error_code ignored;
  // linger on with zero seconds makes close send a TCP reset instead of a FIN.
  if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
  // A close code already recorded is kept; otherwise the drop counts as 1006.
  if (!close_code_) close_code_ = 1006;
}

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [n, value] : headers) {
    // The name is compared case-insensitively, and the first match wins when a header repeats.
    if (beast::iequals(n, name)) return value;
  }
  return {};
}

HttpReply http_get(const std::string& host, std::uint16_t port, const std::string& target,
                   double timeout, const Headers& headers) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  tcp::resolver resolver(ioc);
  // One deadline is shared by the connect, write and read together; it is not renewed for each
  // step.
  stream.expires_after(span_of(timeout));  // bounds each of the steps below
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, host);
  // Asks the server to close after its reply, since the connection is used once.
  request.keep_alive(false);
  for (const auto& [name, value] : headers) request.set(name, value);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  beast::error_code error;
  stream.async_connect(
      resolver.resolve(host, std::to_string(port)), [&](beast::error_code ec, auto) {
        if (ec) {
          error = ec;
          return;
        }
        http::async_write(stream, request, [&](beast::error_code ec2, std::size_t) {
          if (ec2) {
            error = ec2;
            return;
          }
          http::async_read(stream, buffer, response,
                           [&](beast::error_code ec3, std::size_t) { error = ec3; });
        });
      });
  // run returns once the chain of handlers has ended, whether by success, error or the deadline,
  // so no done flag is needed.
  ioc.run();
  if (error) throw std::runtime_error("GET " + target + ": " + error.message());
  // Headers are copied in the order received, with repeats kept.
  HttpReply reply{static_cast<int>(response.result_int()), std::move(response.body()), {}};
  for (const auto& field : response) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return reply;
}

std::optional<double> metric_value(std::string_view exposition, std::string_view name) {
  std::size_t at = 0;
  while (at < exposition.size()) {
    std::size_t end = exposition.find('\n', at);
    if (end == std::string_view::npos) end = exposition.size();
    const std::string_view line = exposition.substr(at, end - at);
    // The name must be followed by a space, so asking for quern_x does not match quern_x_total or
    // quern_x{...}; a labelled metric must be asked for with its labels.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ' ') {
      // stod stops at the first character it cannot use, so a trailing timestamp is ignored; a
      // value it cannot read throws std::invalid_argument.
      return std::stod(std::string(line.substr(name.size() + 1)));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace client
