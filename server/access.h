// What a request says about who sends it — its token, the page it comes from, the name it asked
// for, the address a trusted balancer forwarded — and the rules the server applies to each.
// Pure functions of their arguments: every header is a stranger's text, parsed without throwing.
// Not installed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::access {

// The WebSocket subprotocols a browser page offers: it cannot set an Authorization header, so
// it offers its token as a second subprotocol beside the stream's, and the server selects the
// stream's (the token is never echoed).
inline constexpr std::string_view kStreamSubprotocol = "quern-stream";
inline constexpr std::string_view kTokenSubprotocolPrefix = "quern-token.";

// The token of an `Authorization: Bearer T` header (the scheme in any case), or nullopt.
std::optional<std::string_view> bearer_token(std::string_view authorization);

struct Subprotocols {
  bool stream = false;                    // kStreamSubprotocol was offered
  std::optional<std::string_view> token;  // the first kTokenSubprotocolPrefix one, without it
};
// A Sec-WebSocket-Protocol header: comma-separated names.
Subprotocols parse_subprotocols(std::string_view header);

// The host of an authority ("Name:8080", "[::1]:80", "10.0.0.1"): lower-cased, without the port
// and the brackets; nullopt when it is not one. `port` gets the port written, if any.
std::optional<std::string> host_of(std::string_view authority, std::string* port = nullptr);

// The names a Host header may give: "localhost", any address written as such, and the names
// given (--allowed-hosts). A page on a rebound name sends that name, never an address or
// "localhost", so it never passes.
struct HostRule {
  std::vector<std::string> names;  // lower-case; "*" lets any name pass
  bool any_address = false;        // any IP literal passes
};
HostRule default_host_rule(const std::vector<std::string>& allowed);
// A request without a Host header passes (no browser sends one without it).
bool host_allowed(std::string_view host_header, const HostRule& rule);

// Whether a WebSocket upgrade from `origin` may go on: no Origin (not a browser), the page's own
// (its authority is the request's Host, whichever the scheme), or one of `allowed` ("*": any).
bool origin_allowed(std::string_view origin, std::string_view host_header,
                    const std::vector<std::string>& allowed);

// The client behind a trusted balancer: X-Forwarded-For (every line of it, joined with commas)
// read from the right, the first hop that `trusted` does not name (the balancers each append the
// address they saw), or the leftmost when all are trusted. A hop is an address, "1.2.3.4:port"
// or "[v6]:port". nullopt when the hop it comes to does not parse, or after 64 trusted hops.
std::optional<boost::asio::ip::address> forwarded_client(
    std::string_view forwarded_for,
    const std::function<bool(const boost::asio::ip::address&)>& trusted);

// A list of addresses (--trust-forwarded-from); throws std::invalid_argument naming a bad one.
std::vector<boost::asio::ip::address> parse_addresses(const std::vector<std::string>& texts);

}  // namespace server::access
