// quern serve as a stranger meets it over loopback: tokens on the upgrade and the metrics (a
// header, or the browser's subprotocol), read again while sessions stay open; pages of other
// sites and rebound names refused; each client's share of sessions and sockets; the admin port
// answering when the public one is full; and nothing of the inside in an engine's error.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>

#include "testing/stand_ins/stand_in.h"
#include "tests/support/test_server.h"

namespace {

using client::Headers;
using client::StreamClient;
using quern_test::all_messages;
using quern_test::TestServer;

const std::string kToken = "team-token-0123456789abcdef";

// A file of the test's own, removed with it.
class TokenFile {
 public:
  explicit TokenFile(const std::string& text)
      : path_(std::filesystem::temp_directory_path() /
              ("quern-tokens-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    write(text);
  }
  ~TokenFile() { std::filesystem::remove(path_); }
  void write(const std::string& text) const { std::ofstream(path_) << text; }
  std::string path() const { return path_.string(); }

 private:
  static inline int next_ = 0;
  std::filesystem::path path_;
};

// An upgrade request as a browser or a program writes it, answered without completing.
client::HttpReply upgrade(std::uint16_t port, Headers headers) {
  headers.insert(headers.begin(), {{"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  return client::http_get("127.0.0.1", port, "/v1/stream", 10.0, headers);
}

int refusal(std::uint16_t port, const Headers& headers) {
  try {
    StreamClient c("127.0.0.1", port, "/v1/stream", 10.0, headers);
  } catch (const client::UpgradeRefused& e) {
    return e.status;
  }
  return 101;
}

void expect_a_session(StreamClient& c) {
  c.send_config({{"sample_rate", 16000}});
  EXPECT_EQ((*c.receive())["type"], "ready");
}

TEST(ServeAccess, OnlyATokenHolderMayStreamOrReadTheMetricsAndTokensAreReadAgain) {
  TokenFile tokens("# for the tests\n" + kToken + "\n");
  server::ServerOptions o;
  o.auth_tokens = tokens.path();
  TestServer service(o);
  const auto port = service.port();
  const Headers bearer = {{"Authorization", "Bearer " + kToken}};

  // Nothing without a token, nothing with a wrong one; the reason in the answer's header.
  auto none = upgrade(port, {});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.header("WWW-Authenticate"), R"(Bearer realm="quern")");
  auto wrong = client::http_get("127.0.0.1", port, "/metrics", 10.0,
                                {{"Authorization", "Bearer not-the-token-0123456789"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.header("WWW-Authenticate"), R"(Bearer realm="quern", error="invalid_token")");
  EXPECT_EQ(refusal(port, {{"Sec-WebSocket-Protocol", "quern-stream, quern-token.guess"}}), 401);
  // A token in the URL is not one: it would end up in logs.
  EXPECT_EQ(client::http_get("127.0.0.1", port, "/metrics?token=" + kToken).status, 401);
  // The page and the health check stay open.
  EXPECT_EQ(client::http_get("127.0.0.1", port, "/").status, 200);
  EXPECT_EQ(client::http_get("127.0.0.1", port, "/healthz").status, 200);

  // The header, or the browser's way: the stream's subprotocol is selected, the token never
  // echoed.
  StreamClient program("127.0.0.1", port, "/v1/stream", 10.0, bearer);
  expect_a_session(program);
  const auto browser =
      upgrade(port, {{"Sec-WebSocket-Protocol", "quern-stream, quern-token." + kToken}});
  EXPECT_EQ(browser.status, 101);
  EXPECT_EQ(browser.header("Sec-WebSocket-Protocol"), "quern-stream");
  const auto metrics = client::http_get("127.0.0.1", port, "/metrics", 10.0, bearer);
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(client::metric_value(metrics.body, R"(quern_errors_total{kind="unauthorized"})"), 4);

  // Read again: the new token is in, the old one out, the open session goes on.
  tokens.write("other-token-0123456789abcdef\n");
  service.server().reload();
  EXPECT_EQ(refusal(port, bearer), 401);
  StreamClient renewed("127.0.0.1", port, "/v1/stream", 10.0,
                       {{"Authorization", "Bearer other-token-0123456789abcdef"}});
  expect_a_session(renewed);
  // A file broken meanwhile keeps the tokens in use.
  tokens.write("short\n");
  EXPECT_THROW(service.server().reload(), std::runtime_error);
  StreamClient still("127.0.0.1", port, "/v1/stream", 10.0,
                     {{"Authorization", "Bearer other-token-0123456789abcdef"}});
  expect_a_session(still);
  program.send_end();
  all_messages(program);
  EXPECT_EQ(program.close_code(), 1000);

  // Guessing is slowed: three wrong tokens so far (on /metrics, as a subprotocol, the old one);
  // the fourth shuts the client out for a second, even with the right token.
  const auto fourth = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal(port, {{"Authorization", "Bearer wrong-guess-0123456789ab"}}), 401);
  const auto shut_out = upgrade(port, {{"Authorization", "Bearer other-token-0123456789abcdef"}});
  if (std::chrono::steady_clock::now() - fourth < std::chrono::milliseconds(900)) {
    EXPECT_EQ(shut_out.status, 429);
    EXPECT_EQ(shut_out.header("Retry-After"), "1");
  }
}

TEST(ServeAccess, PagesOfOtherSitesAndReboundNamesGetNothing) {
  server::ServerOptions o;
  o.allowed_origins = {"https://app.example.org"};
  TestServer service(o);
  const auto port = service.port();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(refusal(port, {{"Origin", "https://evil.example.net"}}), 403);
  EXPECT_EQ(refusal(port, {{"Origin", "null"}}), 403);
  StreamClient page("127.0.0.1", port, "/v1/stream", 10.0, {{"Origin", own}});
  expect_a_session(page);
  StreamClient allowed("127.0.0.1", port, "/v1/stream", 10.0,
                       {{"Origin", "https://app.example.org"}});
  expect_a_session(allowed);
  // A page on a rebound name asks for its own name: no page, no metrics, no stream.
  const Headers rebound = {{"Host", "rebound.example.net:" + std::to_string(port)}};
  for (const char* target : {"/", "/metrics", "/healthz"}) {
    EXPECT_EQ(client::http_get("127.0.0.1", port, target, 10.0, rebound).status, 421) << target;
  }
  EXPECT_EQ(upgrade(port, rebound).status, 421);
  // The page is never framed, sniffed or loaded with another site's scripts.
  const auto index = client::http_get("127.0.0.1", port, "/");
  EXPECT_NE(index.header("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_NE(index.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(index.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(client::http_get("127.0.0.1", port, "/app.js").status, 200);
}

TEST(ServeAccess, EachClientHoldsItsShareAndTheAdminPortAnswersWhenThePublicOneIsFull) {
  server::ServerOptions o;
  o.max_sessions = 1;
  o.max_sessions_per_client = 1;
  o.max_requests_per_connection = 2;
  o.admin_port = 0;
  o.trust_forwarded_from = {"127.0.0.1"};  // the tests' own clients stand in for a balancer
  TestServer service(o);
  const auto port = service.port();
  // Sessions by forwarded client: a second one of the same client waits its turn.
  StreamClient first("127.0.0.1", port, "/v1/stream", 10.0, {{"X-Forwarded-For", "203.0.113.5"}});
  expect_a_session(first);
  EXPECT_EQ(refusal(port, {{"X-Forwarded-For", "198.51.100.1, 203.0.113.5"}}), 429);
  EXPECT_EQ(refusal(port, {{"X-Forwarded-For", "203.0.113.6"}}), 503);  // the server is full
  first.close();
  EXPECT_TRUE([&] {  // its place comes back once its last job is done
    for (int i = 0; i < 100; ++i) {
      if (refusal(port, {{"X-Forwarded-For", "203.0.113.5"}}) == 101) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }());

  // A keep-alive connection answers a bounded number of requests.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket keep(io);
  keep.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
  boost::asio::write(keep, boost::asio::buffer(get + get + get));
  std::string answers;
  boost::system::error_code ec;
  boost::asio::read(keep, boost::asio::dynamic_buffer(answers), ec);  // to the server's close
  std::size_t n = 0;
  for (auto at = answers.find("HTTP/1.1 200"); at != std::string::npos;
       at = answers.find("HTTP/1.1 200", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 2u);
  EXPECT_NE(answers.find("Connection: close"), std::string::npos);

  // Sockets that take every place of the public port do not take the admin port's.
  // (Idle sockets until the public port refuses one: sockets of the steps above may still be
  // going.)
  std::vector<boost::asio::ip::tcp::socket> idle;
  const auto public_health = [&] {
    try {
      return client::http_get("127.0.0.1", port, "/healthz", 2.0).status == 200;
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  while (idle.size() < 200 && public_health()) {
    for (int i = 0; i < 20; ++i) {
      idle.emplace_back(io).connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
  }
  EXPECT_FALSE(public_health());
  const auto health = client::http_get("127.0.0.1", service.server().admin_port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  const auto metrics = client::http_get("127.0.0.1", service.server().admin_port(), "/metrics");
  EXPECT_GE(client::metric_value(metrics.body, R"(quern_errors_total{kind="capacity"})"), 2);
  EXPECT_EQ(client::http_get("127.0.0.1", service.server().admin_port(), "/").status, 404);
}

TEST(ServeAccess, AClientOfAnotherAddressHoldsAFewSocketsBeyondItsSessionsAtMost) {
  server::ServerOptions o;
  o.max_sessions_per_client = 1;  // and so 9 sockets a client
  TestServer service(o);
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> held;
  for (int i = 0; i < 9; ++i) {
    held.emplace_back(io).connect({boost::asio::ip::make_address("127.0.0.1"), service.port()});
  }
  EXPECT_THROW(client::http_get("127.0.0.1", service.port(), "/healthz", 2.0), std::runtime_error);
  held.pop_back();
  EXPECT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      try {
        return client::http_get("127.0.0.1", service.port(), "/healthz", 2.0).status == 200;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return false;
  }());
}

TEST(ServeAccess, WithoutTokensTheServerKeepsToLoopbackAndAnEnginesWordsStayInTheLog) {
  server::ServerOptions o;
  o.host = "0.0.0.0";
  o.port = 0;
  try {
    server::Server refused(o);
    FAIL() << "served anyone on every address without tokens";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "refusing to serve anyone who can reach 0.0.0.0 without --auth-tokens: give "
              "--allow-anonymous to do so all the same");
  }

  stand_in::once("ParaformerOfflineASR", "load", {.error = "/srv/models/secret.bin: bad magic"});
  TestServer service;
  StreamClient c("127.0.0.1", service.port());
  c.send_config({{"sample_rate", 16000}});
  const auto messages = all_messages(c);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["message"], "recognition unavailable");
  EXPECT_TRUE(messages.back()["session"].is_number());
  EXPECT_EQ(messages.back().dump().find("secret"), std::string::npos);
  EXPECT_EQ(c.close_code(), 1011);
  stand_in::clear();
}

}  // namespace
