// Raw HTTP exchanges with quern serve for the upload tests: a request sent as the bytes given
// (from a loopback address of the test's choosing), the answer read until the server closes, and
// the small WAV files and forms they send.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <cstdint>
#include <string>

namespace quern_test {

struct Reply {
  int status = 0;    // 0: no answer
  std::string text;  // the whole answer, header and body
  std::string body() const {
    const auto at = text.find("\r\n\r\n");
    return at == std::string::npos ? "" : text.substr(at + 4);
  }
};

// A socket connected to the server from `from` (any address of 127.0.0.0/8).
inline boost::asio::ip::tcp::socket connect_from(boost::asio::io_context& ioc, std::uint16_t port,
                                                 const std::string& from = "127.0.0.1") {
  boost::asio::ip::tcp::socket socket(ioc);
  socket.open(boost::asio::ip::tcp::v4());
  socket.bind({boost::asio::ip::make_address(from), 0});
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// The head of a POST to the transcriptions route, declaring `length` bytes of body.
inline std::string upload_head(const std::string& content_type, std::size_t length,
                               const std::string& host = "127.0.0.1") {
  return "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: close\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Reads the answer on `socket` until the server closes it.
inline Reply read_reply(boost::asio::ip::tcp::socket& socket) {
  std::string answer;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
  Reply reply;
  if (answer.size() > 12 && answer.starts_with("HTTP/1.1 "))
    reply.status = std::stoi(answer.substr(9, 3));
  reply.text = answer;
  return reply;
}

// One exchange on a socket of its own; the body is sent only when `send_body`.
inline Reply post(std::uint16_t port, const std::string& content_type, const std::string& body,
                  bool send_body = true, std::size_t declared = 0) {
  boost::asio::io_context ioc;
  auto socket = connect_from(ioc, port);
  std::string request = upload_head(content_type, declared ? declared : body.size());
  if (send_body) request += body;
  boost::system::error_code ec;  // (a server that answers early may close before all is sent)
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  return read_reply(socket);
}

inline std::string form_with_file(const std::string& file, const std::string& more = "",
                                  const std::string& filename = "f.wav") {
  return "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\n\r\n" + file + "\r\n" + more + "--b--\r\n";
}

// A 16-bit WAV header for `frames` frames of `channels` at `rate` Hz (whatever they are).
inline std::string wav_header(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames) {
  std::string wav = "RIFF____WAVEfmt ";
  const auto u32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
  u32(16), u16(1), u16(channels), u32(rate), u32(rate * channels * 2), u16(channels * 2), u16(16);
  wav += "data";
  u32(frames * channels * 2);
  return wav;
}

// A 16-bit mono WAV of `seconds` of a tone, loud enough to be speech to the energy detector.
inline std::string tone_wav(double seconds) {
  const auto n = static_cast<std::uint32_t>(seconds * 16000);
  std::string wav = wav_header(16000, 1, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(8000 * std::sin(i * 0.1)));
    wav.append(reinterpret_cast<const char*>(&v), 2);
  }
  return wav;
}

}  // namespace quern_test
