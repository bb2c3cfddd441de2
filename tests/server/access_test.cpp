// Who may use the server, rule by rule: the headers a stranger writes, parsed as a browser, a
// balancer or an attacker would write them; the token file; the per-client counts and throttle.
#include "server/access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/client_limits.h"
#include "server/tokens.h"

namespace {

using namespace server;
using boost::asio::ip::make_address;
using namespace std::chrono_literals;

TEST(Access, TokensComeFromABearerHeaderOrTheBrowsersSubprotocol) {
  EXPECT_EQ(access::bearer_token("Bearer abc.def"), "abc.def");
  EXPECT_EQ(access::bearer_token("  bearer \t abc  "), "abc");
  for (const char* bad : {"", "Bearer", "Bearer ", "Basic abc", "Bearerabc", "Bearer a b"}) {
    EXPECT_EQ(access::bearer_token(bad), std::nullopt) << bad;
  }
  const auto offered = access::parse_subprotocols("quern-stream, quern-token.s3cr3t-and-long");
  EXPECT_TRUE(offered.stream);
  EXPECT_EQ(offered.token, "s3cr3t-and-long");
  EXPECT_FALSE(access::parse_subprotocols("chat, quern-token.").token);  // empty: none
  EXPECT_FALSE(access::parse_subprotocols("quern-streamer").stream);
}

TEST(Access, OnlyNamesTheServerAnswersToPassTheHostCheck) {
  const auto rule = access::default_host_rule({"Speech.Example.com"});
  for (const char* ok : {"localhost:8080", "127.0.0.1", "[::1]:8080", "10.1.2.3:80",
                         "speech.example.com", "SPEECH.example.com.:443", ""}) {
    EXPECT_TRUE(access::host_allowed(ok, rule)) << ok;
  }
  // A page on a rebound name sends its own name; malformed ones never pass.
  for (const char* bad :
       {"evil.example.net", "speech.example.com.evil.net", "localhost.evil.net", "127.0.0.1.nip.io",
        "[::1", "::1", "a:b:c", "host:99999x", "a b", "[evil.com]:80", ":80"}) {
    EXPECT_FALSE(access::host_allowed(bad, rule)) << bad;
  }
  EXPECT_TRUE(access::host_allowed("anything.example.org", access::default_host_rule({"*"})));
}

TEST(Access, AWebSocketMayComeOnlyFromThePagesOwnSiteOrOneAllowed) {
  // Not a browser, or the page this server sent.
  EXPECT_TRUE(access::origin_allowed("", "speech.example.com", {}));
  EXPECT_TRUE(access::origin_allowed("https://speech.example.com", "speech.example.com", {}));
  EXPECT_TRUE(access::origin_allowed("http://127.0.0.1:8080", "127.0.0.1:8080", {}));
  EXPECT_TRUE(access::origin_allowed("https://Speech.example.com", "speech.example.com:443", {}));
  // Another site, another port of the same host, or an opaque origin.
  EXPECT_FALSE(access::origin_allowed("https://evil.example.net", "speech.example.com", {}));
  EXPECT_FALSE(access::origin_allowed("http://127.0.0.1:9999", "127.0.0.1:8080", {}));
  EXPECT_FALSE(access::origin_allowed("https://speech.example.com", "speech.example.com:80", {}));
  EXPECT_FALSE(access::origin_allowed("null", "127.0.0.1:8080", {}));
  EXPECT_FALSE(access::origin_allowed("file://", "127.0.0.1:8080", {}));
  // Allowed by name ("*": any).
  EXPECT_TRUE(access::origin_allowed("https://app.example.org/", "speech.example.com",
                                     {"https://app.example.org"}));
  EXPECT_FALSE(access::origin_allowed("https://app.example.org.evil.net", "speech.example.com",
                                      {"https://app.example.org"}));
  EXPECT_TRUE(access::origin_allowed("https://evil.example.net", "speech.example.com", {"*"}));
}

TEST(Access, TheClientBehindATrustedBalancerIsTheFirstUntrustedHopFromTheRight) {
  const auto balancers = access::parse_addresses({"10.0.0.1", "10.0.0.2"});
  const auto trusted = [&](const boost::asio::ip::address& a) {
    return std::find(balancers.begin(), balancers.end(), a) != balancers.end();
  };
  // A client may write anything on the left: only what the balancers appended counts.
  EXPECT_EQ(access::forwarded_client("6.6.6.6, 203.0.113.7, 10.0.0.2", trusted),
            make_address("203.0.113.7"));
  EXPECT_EQ(access::forwarded_client("2001:db8::1", trusted), make_address("2001:db8::1"));
  EXPECT_EQ(access::forwarded_client("10.0.0.2,10.0.0.1", trusted), make_address("10.0.0.2"));
  EXPECT_EQ(access::forwarded_client("203.0.113.7, junk", trusted), std::nullopt);
  EXPECT_EQ(access::forwarded_client("203.0.113.7:5123, 10.0.0.1", trusted),
            make_address("203.0.113.7"));
  EXPECT_EQ(access::forwarded_client("[2001:db8::7]:443", trusted), make_address("2001:db8::7"));
  // However long what the client wrote, the balancer's hop is read.
  std::string long_chain;
  for (int i = 0; i < 100; ++i) long_chain += "6.6.6." + std::to_string(i % 250) + ", ";
  EXPECT_EQ(access::forwarded_client(long_chain + "203.0.113.7, 10.0.0.1", trusted),
            make_address("203.0.113.7"));
  EXPECT_EQ(access::forwarded_client("", trusted), std::nullopt);
  EXPECT_THROW(access::parse_addresses({"balancer.local"}), std::invalid_argument);
}

TEST(Tokens, TheFileIsCheckedLineByLineAndOnlyItsTokensAreAccepted) {
  const auto set = TokenSet::parse(
      "# the team's tokens\n"
      "alpha-0123456789abcdef   # the page\n"
      "\n"
      "  beta.0123456789~ABCDEF+\r\n",
      "tokens.txt");
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains("alpha-0123456789abcdef"));
  EXPECT_TRUE(set.contains("beta.0123456789~ABCDEF+"));
  for (const char* other : {"", "alpha-0123456789abcde", "alpha-0123456789abcdefg",
                            "ALPHA-0123456789abcdef", "# the team's tokens"}) {
    EXPECT_FALSE(set.contains(other)) << other;
  }
  const auto refused = [](const char* text) {
    try {
      TokenSet::parse(text, "t.txt");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refused("# none\n\n"), "t.txt: no token in it");
  EXPECT_EQ(refused("0123456789abcdef\nshort\n"), "t.txt line 2: a token has 16 to 512 characters");
  EXPECT_EQ(refused("0123456789abcdef/slash\n"),
            "t.txt line 1: a token holds only letters, digits and - . _ ~ +");
  EXPECT_THROW(TokenSet::load("/nonexistent/tokens"), std::runtime_error);
}

TEST(ClientLimits, EachClientHoldsAtMostItsShareAndGivesItBack) {
  ClientCounts counts;
  const auto a = make_address("192.0.2.1");
  {
    auto first = counts.enter(a, 2);
    auto second = counts.enter(make_address("::ffff:192.0.2.1"), 2);  // the same client
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(counts.enter(a, 2));
    EXPECT_TRUE(counts.enter(make_address("192.0.2.2"), 2));
    // One IPv6 host's /64 is one client.
    auto v6 = counts.enter(make_address("2001:db8:0:1::1"), 1);
    EXPECT_TRUE(v6);
    EXPECT_FALSE(counts.enter(make_address("2001:db8:0:1::ffff"), 1));
    EXPECT_TRUE(counts.enter(make_address("2001:db8:0:2::1"), 1));
    EXPECT_TRUE(counts.enter(a, 0));  // no limit
  }
  EXPECT_EQ(counts.held(a), 0u);
}

TEST(ClientLimits, FailedTokensShutAClientOutForLongerEachTimeAndOthersNot) {
  FailureThrottle throttle(/*capacity=*/3);
  const auto guesser = make_address("198.51.100.9");
  const auto t0 = FailureThrottle::Clock::now();
  for (int i = 0; i < FailureThrottle::kFreeFailures; ++i) throttle.failed(guesser, t0);
  EXPECT_EQ(throttle.shut_out(guesser, t0), 0s);
  throttle.failed(guesser, t0);
  EXPECT_EQ(throttle.shut_out(guesser, t0), 1s);
  throttle.failed(guesser, t0 + 1s);
  EXPECT_EQ(throttle.shut_out(guesser, t0 + 1s), 2s);
  for (int i = 0; i < 20; ++i) throttle.failed(guesser, t0 + 3s);
  EXPECT_EQ(throttle.shut_out(guesser, t0 + 3s), 60s);  // at most a minute
  EXPECT_EQ(throttle.shut_out(make_address("198.51.100.10"), t0), 0s);
  // Forgotten ten minutes after the last failure.
  throttle.failed(guesser, t0 + 20min);
  EXPECT_EQ(throttle.shut_out(guesser, t0 + 20min), 0s);
  // An IPv6 host's many /64s are one guesser.
  for (int i = 0; i < 4; ++i) {
    throttle.failed(make_address("2001:db8:7:" + std::to_string(i) + "::1"), t0);
  }
  EXPECT_EQ(throttle.shut_out(make_address("2001:db8:7:ffff::2"), t0), 1s);
  // A bounded memory: many addresses push out the one whose last failure is oldest.
  for (int i = 0; i < 10; ++i) {
    throttle.failed(make_address("203.0.113." + std::to_string(i)), t0 + std::chrono::seconds(i));
  }
  EXPECT_EQ(throttle.remembered(), 3u);
}

}  // namespace
