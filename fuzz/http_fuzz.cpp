// Fuzz target: whole HTTP requests to quern serve, from a client's bytes through the server's own
// handling to its answer. One server runs in this process for the whole session (the stand-in
// engines, energy detection, small limits) and each input goes to it on a new loopback connection:
// an input that begins with a capital letter is sent as it is (a request as written, so the seeds
// are readable); any other is shaped by the bytes after its first into a request for one of the
// real routes — a transcription's form whose file is a WAV with fuzzed header fields or other
// bytes, the upgrade, the pages — with fuzzed methods, paths, headers, part names and file names.
// Promises checked: every request gets well-formed answers or a close, within seconds; a request
// that is well-formed HTTP throughout gets an answer; no upload, session or socket outlives its
// connection; /healthz answers "ready" throughout. A broken one aborts, so libFuzzer keeps the
// input.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/server.h"
#include "testing/stand_ins/stand_in_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Longer than any answer here takes on a busy machine (file workers run at idle priority), shorter
// than the server's own patience with a client that sends nothing.
constexpr auto kAnswerTime = 8s;
// What a request as written gets to be answered before its write side is closed: the server may
// be waiting for more of it (its framing says so), and a close is what ends that wait.
constexpr auto kCompleteTime = 1s;
constexpr std::size_t kCheckEvery = 250;  // inputs between the health and leak checks
constexpr std::size_t kUploadLimit = 64 * 1024;

std::string shown(std::string_view bytes, std::size_t max = 1500) {
  std::string out;
  for (const char c : bytes.substr(0, max)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n\n";
    } else if (u < 0x20 || u >= 0x7f || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  if (bytes.size() > max) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

[[noreturn]] void broken(std::string_view promise, std::string_view request = {},
                         std::string_view reply = {}) {
  std::fprintf(stderr, "\nhttp_fuzz: %.*s\n-- request:\n%s\n-- received:\n%s\n",
               static_cast<int>(promise.size()), promise.data(), shown(request).c_str(),
               shown(reply).c_str());
  std::abort();
}

bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// One answer, at the front of what the server sent.
struct Answer {
  std::string version;  // "1.1"
  int status = 0;
  std::size_t size = 0;  // head and body
  std::size_t body_at = 0;
};

// What the server sent on a connection, answer by answer. Aborts on anything that cannot be
// (the start of) an answer; an answer cut short by the close is one too.
struct Answers {
  std::vector<Answer> all;
  bool upgraded = false;  // a 101: what follows is the WebSocket's
  bool final_seen() const {
    for (const auto& a : all) {
      if (a.status >= 200 || a.status == 101) return true;
    }
    return false;
  }
  const Answer* final_answer() const {
    for (const auto& a : all) {
      if (a.status >= 200 || a.status == 101) return &a;
    }
    return nullptr;
  }
};

Answers answers_in(std::string_view bytes, bool closed, std::string_view request) {
  Answers out;
  std::size_t at = 0;
  while (at < bytes.size() && !out.upgraded) {
    const std::string_view rest = bytes.substr(at);
    // "HTTP/d.d ddd " as far as it has come.
    constexpr std::string_view shape = "HTTP/0.0 000 ";
    for (std::size_t i = 0; i < std::min(rest.size(), shape.size()); ++i) {
      const bool ok = shape[i] == '0' ? digit(rest[i]) : rest[i] == shape[i];
      // (A reason phrase may be empty: the status line then ends right after the code.)
      if (!ok && !(i == 12 && rest[i] == '\r'))
        broken("an answer without a status line", request, bytes);
    }
    const std::size_t head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
      if (rest.size() > 64 * 1024) broken("an answer's head without an end", request, bytes);
      if (closed) broken("an answer's head cut short by the close", request, bytes);
      return out;
    }
    Answer a;
    a.version = std::string(rest.substr(5, 3));
    a.status = std::stoi(std::string(rest.substr(9, 3)));
    if (a.status < 100 || a.status > 599) broken("a status out of range", request, bytes);
    a.body_at = head_end + 4;
    std::optional<std::size_t> length;
    std::size_t line = rest.find("\r\n") + 2;
    while (line < head_end) {
      const std::size_t end = rest.find("\r\n", line);
      const std::string_view field = rest.substr(line, end - line);
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        broken("an answer's header line without a name", request, bytes);
      }
      if (lower_equal(field.substr(0, colon), "content-length")) {
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (value.empty() || value.size() > 9) broken("a bad Content-Length", request, bytes);
        std::size_t n = 0;
        for (const char c : value) {
          if (!digit(c)) broken("a bad Content-Length", request, bytes);
          n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (length && *length != n) broken("two Content-Lengths", request, bytes);
        length = n;
      }
      line = end + 2;
    }
    if (a.status < 200 || a.status == 204 || a.status == 304) length = length.value_or(0);
    if (!length) {
      // Only a close ends it.
      if (!closed) return out;
      length = rest.size() - a.body_at;
    }
    if (a.status == 101) {
      length = 0;
      out.upgraded = true;
    }
    if (rest.size() - a.body_at < *length) {
      if (closed) broken("an answer's body cut short by the close", request, bytes);
      return out;
    }
    a.size = a.body_at + *length;
    at += a.size;
    out.all.push_back(std::move(a));
  }
  return out;
}

// One client connection to the server; reset rather than lingering when it goes, so that a long
// session does not run out of ports.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) broken(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      broken(std::string("the server does not take connections: ") + std::strerror(errno));
    }
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `bytes`, reading what comes meanwhile: a server may answer, and stop reading, early.
  void send(std::string_view bytes, Clock::time_point until) {
    while (!bytes.empty() && !write_failed_) {
      if (!wait(POLLOUT, until)) return;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        write_failed_ = true;  // the server has gone: what it sent is still there to read
      }
    }
  }
  void close_write() { ::shutdown(fd_, SHUT_WR); }
  // Reads until `enough()`, the server's close, or `until`; false on the deadline.
  template <class Enough>
  bool read_until(Clock::time_point until, Enough enough) {
    while (!closed_ && !enough()) {
      if (!wait(0, until)) return false;
    }
    return true;
  }
  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }

 private:
  // Waits for `events` (and reads what arrives meanwhile); false on the deadline.
  bool wait(short events, Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, static_cast<short>(events | (closed_ ? 0 : POLLIN)), 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) broken(std::string("poll: ") + std::strerror(errno));
      if (ready <= 0) continue;
      if (!closed_ && (p.revents & (POLLIN | POLLHUP | POLLERR))) receive();
      if (p.revents & events) return true;
      if (events == 0 || (p.revents & (POLLERR | POLLHUP))) return true;
    }
  }
  void receive() {
    char buffer[64 * 1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
      if (received_.size() > 16 * 1024 * 1024) broken("an answer without end");
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      closed_ = true;
    }
  }

  int fd_;
  std::string received_;
  bool closed_ = false;
  bool write_failed_ = false;
};

// Whether a request as written looks whole: a header's end, and the body its framing promises.
bool looks_complete(std::string_view request) {
  const std::size_t head_end = request.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  std::string head(request.substr(0, head_end));
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding") != std::string::npos) return request.ends_with("0\r\n\r\n");
  const std::size_t field = head.find("\ncontent-length:");
  if (field == std::string::npos) return true;
  std::size_t length = 0;
  for (std::size_t i = field + 16; i < head.size() && i < field + 26; ++i) {
    if (head[i] == ' ') continue;
    if (!digit(head[i])) break;
    length = length * 10 + static_cast<std::size_t>(head[i] - '0');
  }
  return request.size() - head_end - 4 >= length;
}

// A request shaped after one of the server's routes, its choices and bytes from the fuzzer.
struct Shaped {
  std::string bytes;
  std::string version = "1.1";
  bool well_formed = true;  // HTTP throughout: the server must answer it
  bool upload = false;
};

class Shaper {
 public:
  Shaper(FuzzedDataProvider& in, std::uint16_t port) : in_(in), port_(std::to_string(port)) {}

  Shaped request() {
    enum Route { transcription, healthz, metrics, models, page, script, stream, other };
    const auto route = static_cast<Route>(in_.ConsumeIntegralInRange(0, 7));
    static constexpr const char* kTarget[][2] = {{"/v1/audio/transcriptions", ""},
                                                 {"/healthz", ""},
                                                 {"/metrics", ""},
                                                 {"/v1/models", ""},
                                                 {"/", "/index.html"},
                                                 {"/app.js", "/pcm-worklet.js"},
                                                 {"/v1/stream", ""},
                                                 {"", ""}};
    std::string method = route == transcription ? "POST" : "GET";
    if (in_.ConsumeBool()) {
      method = in_.ConsumeBool() ? token(16)
                                 : in_.PickValueInArray({"GET", "POST", "HEAD", "PUT", "OPTIONS"});
    }
    const auto* names = kTarget[route];
    std::string target = *names[1] && in_.ConsumeBool() ? names[1] : names[0];
    if (route == other) target = "/" + path(64);
    if (in_.ConsumeBool()) target += "?" + path(32);
    shaped_.version = in_.ConsumeBool() ? "1.0" : "1.1";

    std::string head;
    const auto field = [&head](std::string_view name, std::string_view value) {
      head.append(name).append(": ").append(value).append("\r\n");
    };
    if (const int host = in_.ConsumeIntegralInRange(0, 4); host < 3) {
      const std::string hosts[] = {"127.0.0.1:" + port_, "localhost", "[::1]:" + port_};
      field("Host", hosts[host]);
    } else if (host == 4) {
      field("Host", value(64));
    }
    if (const int c = in_.ConsumeIntegralInRange(0, 2); c > 0) {
      field("Connection", c == 1 ? "close" : "keep-alive");
    }
    std::string body;
    if (route == transcription) {
      const std::string boundary = in_.ConsumeBool() ? value(80) : "b";
      if (const int type = in_.ConsumeIntegralInRange(0, 2); type < 2) {
        const std::string quote = type == 1 ? "\"" : "";
        field("Content-Type", "multipart/form-data; boundary=" + quote + boundary + quote);
      } else {
        field("Content-Type", value(128));
      }
      if (in_.ConsumeBool()) field("Expect", "100-continue");
      body = form(boundary);
      shaped_.upload = method == "POST";
    } else if (route == stream) {
      field("Upgrade", in_.ConsumeBool() ? value(16) : "websocket");
      field("Connection", "Upgrade");
      field("Sec-WebSocket-Key", in_.ConsumeBool() ? value(32) : "dGhlIHNhbXBsZSBub25jZQ==");
      field("Sec-WebSocket-Version", in_.ConsumeBool() ? value(4) : "13");
      if (in_.ConsumeBool()) field("Sec-WebSocket-Protocol", value(64));
    }
    for (int n = in_.ConsumeIntegralInRange(0, 3); n > 0; --n) {
      std::string name = in_.PickValueInArray(
          {"Origin", "X-Forwarded-For", "Authorization", "Accept", "Cookie", "Expect", ""});
      if (name.empty()) name = token(32);
      // The framing is this shaper's: a request whose length is not what it says is the raw
      // inputs' to try.
      if (lower_equal(name, "content-length") || lower_equal(name, "transfer-encoding")) continue;
      field(name, value(128));
    }
    if (route != transcription && in_.ConsumeBool()) body = in_.ConsumeRandomLengthString(6000);

    // Framed by its length, or in chunks of fuzzed sizes (HTTP/1.1 only).
    if (shaped_.version == "1.1" && !body.empty() && in_.ConsumeBool()) {
      field("Transfer-Encoding", "chunked");
      // Beyond the 4 KiB every other request's body may have, the server stops reading and
      // closes: only a declared length is refused with an answer.
      if (!shaped_.upload && body.size() > 4096) shaped_.well_formed = false;
      std::string chunked;
      for (std::size_t at = 0; at < body.size();) {
        const std::size_t n =
            std::min(body.size() - at, in_.ConsumeIntegralInRange<std::size_t>(1, 16384));
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        chunked.append(size).append(body, at, n).append("\r\n");
        at += n;
      }
      body = chunked + "0\r\n\r\n";
    } else if (!body.empty() || method == "POST" || in_.ConsumeBool()) {
      field("Content-Length", std::to_string(body.size()));
    }
    shaped_.bytes =
        method + " " + target + " HTTP/" + shaped_.version + "\r\n" + head + "\r\n" + body;
    if (in_.ConsumeBool()) {
      // A second request behind the first, without waiting for its answer.
      shaped_.bytes += "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      if (shaped_.upload) shaped_.well_formed = false;  // a client must wait for the transcript
    }
    return std::move(shaped_);
  }

 private:
  // A header's value: CR and LF left out (the framing stays the shaper's); a byte a value may not
  // hold makes the request one that may be refused by a close.
  std::string value(std::size_t max) {
    std::string s;
    for (const char c : in_.ConsumeRandomLengthString(max)) {
      if (c == '\r' || c == '\n') continue;
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u >= 0x7f) shaped_.well_formed = false;
      s += c;
    }
    return s;
  }
  // A method or a header's name.
  std::string token(std::size_t max) {
    std::string s = value(max);
    if (s.empty()) shaped_.well_formed = false;
    for (const char c : s) {
      if (!std::isalnum(static_cast<unsigned char>(c)) &&
          std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
        shaped_.well_formed = false;
      }
    }
    return s;
  }
  // A path's or a query's text: no space (which would end the target).
  std::string path(std::size_t max) {
    std::string s = value(max);
    for (const char c : s) {
      if (static_cast<unsigned char>(c) <= 0x20) shaped_.well_formed = false;
    }
    return s;
  }

  // A form as the clients post it: a file and the fields the API names, or others.
  std::string form(const std::string& boundary) {
    std::string body;
    if (in_.ConsumeBool()) body += in_.ConsumeRandomLengthString(64) + "\r\n";  // a preamble
    for (int n = in_.ConsumeIntegralInRange(1, 5) % 5; n > 0; --n) {
      const int kind = in_.ConsumeIntegralInRange(0, 8);
      static constexpr const char* kNames[] = {
          "file",   "model",  "language",   "response_format", "timestamp_granularities[]",
          "prompt", "stream", "temperature"};
      const std::string name = kind < 8 ? kNames[kind] : in_.ConsumeRandomLengthString(32);
      std::string headers;
      if (in_.ConsumeBool()) {
        headers = in_.ConsumeRandomLengthString(128) + "\r\n";  // any part header at all
      } else {
        headers = "Content-Disposition: form-data; name=\"" + name + "\"";
        if (kind == 0 && !in_.ConsumeBool()) {
          // Names as clients send them, which need not be UTF-8 (a Latin-1 "café.wav").
          headers += "; filename=\"" +
                     (in_.ConsumeBool() ? in_.ConsumeRandomLengthString(64) : "speech.wav") + "\"";
        }
        headers += "\r\n";
        if (in_.ConsumeBool())
          headers += "Content-Type: " + in_.ConsumeRandomLengthString(64) + "\r\n";
      }
      std::string content;
      switch (kind) {
        case 0:
          content = file();
          break;
        case 1:
          content = fuzzed_or("quern");
          break;
        case 2:
          content = fuzzed_or("en");
          break;
        case 3:
          content = in_.PickValueInArray({"json", "text", "srt", "vtt", "verbose_json", ""});
          if (content.empty()) content = in_.ConsumeRandomLengthString(32);
          break;
        case 4:
          content = in_.ConsumeBool() ? "word" : fuzzed_or("segment");
          break;
        case 6:
          content = fuzzed_or("true");
          break;
        default:
          content = in_.ConsumeRandomLengthString(128);
          break;
      }
      body += "--" + boundary + "\r\n" + headers + "\r\n" + content + "\r\n";
    }
    if (!in_.ConsumeBool()) body += "--" + boundary + "--\r\n";
    if (in_.ConsumeBool()) body += in_.ConsumeRandomLengthString(64);  // an epilogue
    return body;
  }
  std::string fuzzed_or(const char* usual) {
    return in_.ConsumeBool() ? in_.ConsumeRandomLengthString(32) : usual;
  }

  // The file's bytes: mostly a WAV whose header fields may say anything, else other containers'
  // openings or any bytes.
  std::string file() {
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return wav();
      case 1: {
        std::string magic = in_.PickValueInArray({"fLaC", "OggS", "ID3\x04", "\xff\xfb", "FORM"});
        return magic + in_.ConsumeRandomLengthString(2048);
      }
      case 2:
        return in_.ConsumeRandomLengthString(512);
      default:
        return "";
    }
  }
  template <class T>
  T usually(std::initializer_list<const T> usual) {
    return in_.ConsumeBool() ? in_.ConsumeIntegral<T>() : in_.PickValueInArray(usual);
  }
  std::string wav() {
    const auto format = usually<std::uint16_t>({1, 3, 0xfffe, 6, 7});
    const auto channels = usually<std::uint16_t>({1, 2});
    const auto rate = usually<std::uint32_t>({16000, 8000, 44100, 48000, 1});
    const auto bits = usually<std::uint16_t>({16, 8, 24, 32});
    auto align = static_cast<std::uint16_t>(std::uint32_t{channels} * bits / 8);
    auto byte_rate = rate * align;
    if (in_.ConsumeBool()) align = in_.ConsumeIntegral<std::uint16_t>();
    if (in_.ConsumeBool()) byte_rate = in_.ConsumeIntegral<std::uint32_t>();
    // Samples: a tone, or fuzzed bytes over and over; up to beyond the upload limit.
    const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, kUploadLimit + 16 * 1024);
    std::string samples;
    samples.reserve(n + 1);
    if (const std::string unit = in_.ConsumeRandomLengthString(32); unit.empty()) {
      for (std::size_t i = 0; samples.size() < n; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(8000 * std::sin(0.1 * i)));
        samples.push_back(static_cast<char>(v & 0xff));
        samples.push_back(static_cast<char>((v >> 8) & 0xff));
      }
      samples.resize(n);
    } else {
      while (samples.size() < n) samples += unit;
      samples.resize(n);
    }

    std::string fmt;
    const auto u16 = [](std::string& s, std::uint16_t v) {
      s += static_cast<char>(v & 0xff);
      s += static_cast<char>(v >> 8);
    };
    const auto u32 = [&u16](std::string& s, std::uint32_t v) {
      u16(s, static_cast<std::uint16_t>(v & 0xffff));
      u16(s, static_cast<std::uint16_t>(v >> 16));
    };
    u16(fmt, format);
    u16(fmt, channels);
    u32(fmt, rate);
    u32(fmt, byte_rate);
    u16(fmt, align);
    u16(fmt, bits);
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        break;
      case 1:
        u16(fmt, 0);
        break;
      case 2:  // WAVE_FORMAT_EXTENSIBLE's tail: PCM or float
        u16(fmt, 22);
        u16(fmt, bits);
        u32(fmt, channels == 1 ? 4 : 3);
        u16(fmt, in_.ConsumeBool() ? 3 : 1);
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
        break;
      default:
        fmt += in_.ConsumeRandomLengthString(64);
        break;
    }
    std::string chunks = "fmt ";
    u32(chunks, in_.ConsumeBool() ? in_.ConsumeIntegral<std::uint32_t>()
                                  : static_cast<std::uint32_t>(fmt.size()));
    chunks += fmt;
    if (in_.ConsumeBool()) {  // a chunk the reader skips
      const std::string list = in_.ConsumeRandomLengthString(64);
      chunks += "LIST";
      u32(chunks, in_.ConsumeBool() ? in_.ConsumeIntegral<std::uint32_t>()
                                    : static_cast<std::uint32_t>(list.size()));
      chunks += list;
    }
    chunks += "data";
    u32(chunks, in_.ConsumeBool() ? in_.ConsumeIntegral<std::uint32_t>()
                                  : static_cast<std::uint32_t>(samples.size()));
    std::string wav = "RIFF";
    u32(wav, in_.ConsumeBool() ? in_.ConsumeIntegral<std::uint32_t>()
                               : static_cast<std::uint32_t>(4 + chunks.size() + samples.size()));
    return wav + "WAVE" + chunks + samples;
  }

  FuzzedDataProvider& in_;
  const std::string port_;
  Shaped shaped_;
};

// The server, run on a thread of its own for the whole session, and what it answered.
class Service {
 public:
  Service() : server_(options(dir_)), thread_([this] { server_.run(); }) {}
  ~Service() {
    std::string statuses;
    for (const auto& [status, n] : statuses_) {
      statuses += " " + std::to_string(status) + ":" + std::to_string(n);
    }
    std::fprintf(stderr, "http_fuzz: answers by status%s; closed without one: %zu\n",
                 statuses.c_str(), closes_);
    server_.drain();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A request as written: sent, given a moment if it looks whole, then its write side closed.
  void raw(std::string_view request) {
    Client client(server_.port());
    client.send(request, Clock::now() + kAnswerTime);
    if (looks_complete(request)) {
      client.read_until(Clock::now() + kCompleteTime,
                        [&] { return answers_in(client.received(), false, request).final_seen(); });
    }
    client.close_write();
    if (!client.read_until(Clock::now() + kAnswerTime, [] { return false; })) {
      broken("no close in time once the request's write side was closed", request,
             client.received());
    }
    tally(answers_in(client.received(), true, request));
  }

  void shaped(FuzzedDataProvider& in) {
    const Shaped request = Shaper(in, server_.port()).request();
    Client client(server_.port());
    const auto until = Clock::now() + kAnswerTime;
    client.send(request.bytes, until);
    const auto answered = [&] {
      return answers_in(client.received(), client.closed(), request.bytes).final_seen();
    };
    if (!client.read_until(until, answered)) {
      broken("neither an answer nor a close in time", request.bytes, client.received());
    }
    const Answers answers = answers_in(client.received(), client.closed(), request.bytes);
    if (const Answer* a = answers.final_answer()) {
      if (a->version != request.version) {
        broken("an answer in another version than the request's", request.bytes, client.received());
      }
    } else if (request.well_formed) {
      broken("a well-formed request closed without an answer", request.bytes, client.received());
    }
    tally(answers);
  }

  // Every so often: the server still serves, and nothing is left of the connections gone.
  void check(std::size_t inputs) {
    if (inputs % kCheckEvery != 1) return;
    const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Client client(server_.port());
    const auto until = Clock::now() + kAnswerTime;
    client.send(health, until);
    const auto answers = [&] { return answers_in(client.received(), client.closed(), health); };
    client.read_until(until, [&] { return answers().final_seen(); });
    const Answers got = answers();
    const Answer* a = got.final_answer();
    if (!a || a->status != 200 ||
        client.received().substr(a->body_at, a->size - a->body_at) != "ready\n") {
      broken("/healthz does not answer ready", health, client.received());
    }
    auto& metrics = server_.metrics();
    if (files_ == 0) files_ = open_files();
    const auto settled = Clock::now() + kAnswerTime;
    while ((metrics.transcriptions_open != 0 || metrics.sessions_open != 0 ||
            open_files() > files_ + 64) &&
           Clock::now() < settled) {
      std::this_thread::sleep_for(10ms);
    }
    if (metrics.transcriptions_open != 0 || metrics.sessions_open != 0) {
      broken("transcriptions or sessions outlive their connections (" +
             std::to_string(metrics.transcriptions_open.load()) + ", " +
             std::to_string(metrics.sessions_open.load()) + ")");
    }
    if (open_files() > files_ + 64) {
      broken("file descriptors grow: " + std::to_string(files_) + " then " +
             std::to_string(open_files()));
    }
  }

 private:
  static std::string temp_dir() {
    std::string dir = (std::filesystem::temp_directory_path() / "http_fuzz.XXXXXX").string();
    if (!::mkdtemp(dir.data())) broken("no temporary directory");
    return dir;
  }
  static server::ServerOptions options(const std::string& dir) {
    stand_in::install();
    server::ServerOptions o;
    o.port = 0;
    o.handle_signals = false;
    o.vad_model = false;  // energy: no model to load, and fast
    o.workers = o.finalize_workers = o.file_workers = 1;
    o.max_sessions = 32;
    o.max_transcriptions = 4;
    o.max_upload_bytes = kUploadLimit;
    o.max_requests_per_connection = 3;
    o.config_timeout = 2;
    o.drain_seconds = 2;
    o.upload_dir = dir;
    o.models = {"quern", "quern-small"};
    o.trust_forwarded_from = {"127.0.0.1"};  // X-Forwarded-For is read, too
    return o;
  }
  static std::size_t open_files() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++n;
    }
    return n;
  }
  void tally(const Answers& answers) {
    if (const Answer* a = answers.final_answer()) {
      ++statuses_[a->status];
    } else {
      ++closes_;
    }
  }

  const std::string dir_ = temp_dir();
  server::Server server_;
  std::jthread thread_;
  std::map<int, std::size_t> statuses_;
  std::size_t closes_ = 0;
  std::size_t files_ = 0;  // open at the first check
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service;
  static std::size_t inputs = 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty() && bytes[0] >= 'A' && bytes[0] <= 'Z') {
    service.raw(bytes);
  } else {
    FuzzedDataProvider in(data + !bytes.empty(), size - !bytes.empty());
    service.shaped(in);
  }
  service.check(++inputs);
  return 0;
}
