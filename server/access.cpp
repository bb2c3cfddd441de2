// The parsing of access headers: each function takes a stranger's text and answers without
// throwing; anything that is not well formed is treated as absent or as not allowed.
#include "server/access.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace server::access {
namespace {

// Only spaces and tabs count as blank; other whitespace stays.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Compares case-insensitively. Each char is cast to unsigned char because std::tolower on a
// negative value is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Calls `f` with each comma-separated item, trimmed, until it returns false.
template <class F>
void for_each_item(std::string_view list, F f) {
  // f is called at least once: an empty list gives one empty item, "a, b" gives "a" then "b", and
  // a trailing comma gives a final "".
  while (true) {
    const auto comma = list.find(',');
    if (!f(trim(list.substr(0, comma)))) return;
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

std::optional<boost::asio::ip::address> address_of(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports failure instead of throwing.
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// Declared early because hop_address uses it.
bool is_port(std::string_view s);

// A hop as balancers write it: an address, "1.2.3.4:port" or "[v6]:port".
std::optional<boost::asio::ip::address> hop_address(std::string_view hop) {
  // A bare address, including an unbracketed IPv6 one such as "::1", parses here first.
  if (auto plain = address_of(hop)) return plain;
  if (!hop.empty() && hop.front() == '[') {
    const auto close = hop.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = hop.substr(close + 1);
    // After ']' there must be nothing, or ':' followed by a port.
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return std::nullopt;
    return address_of(hop.substr(1, close - 1));
  }
  const auto colon = hop.find(':');
  if (colon == std::string_view::npos || !is_port(hop.substr(colon + 1))) return std::nullopt;
  auto v4 = address_of(hop.substr(0, colon));
  return v4 && v4->is_v4() ? v4 : std::nullopt;
}

bool is_port(std::string_view s) {
  // Up to five digits; the numeric range is not checked, so "99999" passes.
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  // For example, "Bearer  abc " gives "abc". "Bearerabc" fails because a blank must follow the
  // scheme, and "Bearer" alone fails the size check.
  authorization = trim(authorization);
  constexpr std::string_view scheme = "bearer";
  if (authorization.size() <= scheme.size() ||
      !iequals(authorization.substr(0, scheme.size()), scheme) ||
      (authorization[scheme.size()] != ' ' && authorization[scheme.size()] != '\t')) {
    return std::nullopt;
  }
  const std::string_view token = trim(authorization.substr(scheme.size()));
  // The returned view points into the caller's header, which must outlive it. "Bearer a b" yields
  // nullopt.
  if (token.empty() || token.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return token;
}

Subprotocols parse_subprotocols(std::string_view header) {
  Subprotocols offered;
  for_each_item(header, [&](std::string_view name) {
    // Matched exactly and case-sensitively.
    if (name == kStreamSubprotocol) {
      offered.stream = true;
    } else if (!offered.token && name.size() > kTokenSubprotocolPrefix.size() &&
               name.substr(0, kTokenSubprotocolPrefix.size()) == kTokenSubprotocolPrefix) {
      offered.token = name.substr(kTokenSubprotocolPrefix.size());
    }
    return true;
  });
  return offered;
}

std::optional<std::string> host_of(std::string_view authority, std::string* port) {
  std::string_view host = authority;
  std::string_view written_port;
  // A bracketed host must be an IPv6 literal, with an optional port after the bracket.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !is_port(rest.substr(1))) return std::nullopt;
      written_port = rest.substr(1);
    }
    if (!address_of(host) || !address_of(host)->is_v6()) return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      written_port = authority.substr(colon + 1);
      if (!is_port(written_port)) return std::nullopt;
    }
    // "Example.com." and "example.com" give the same host.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);  // the root's dot
    // Only the characters are checked, not how the labels are formed; underscores are accepted.
    const bool name_chars = std::all_of(host.begin(), host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
    if (!name_chars) return std::nullopt;
  }
  // An authority such as "" or ":80" leaves an empty host and is refused.
  if (host.empty()) return std::nullopt;
  if (port) *port = std::string(written_port);
  // Lower-cased so it compares directly with HostRule names, which default_host_rule also
  // lower-cases.
  return lower(host);
}

HostRule default_host_rule(const std::vector<std::string>& allowed) {
  // "localhost" and any IP literal are always allowed by the default rule.
  HostRule rule{.names = {"localhost"}, .any_address = true};
  for (const auto& name : allowed) {
    std::string n = lower(trim(name));
    // Each configured name is normalized the way host_of normalizes a header, dropping a trailing
    // dot.
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (!n.empty()) rule.names.push_back(std::move(n));
  }
  return rule;
}

bool host_allowed(std::string_view host_header, const HostRule& rule) {
  if (host_header.empty()) return true;
  const auto host = host_of(trim(host_header));
  if (!host) return false;
  // An IP literal passes whenever any_address is set, before the names are consulted.
  if (rule.any_address && address_of(*host)) return true;
  return std::any_of(rule.names.begin(), rule.names.end(),
                     [&](const std::string& n) { return n == "*" || n == *host; });
}

bool origin_allowed(std::string_view origin, std::string_view host_header,
                    const std::vector<std::string>& allowed) {
  origin = trim(origin);
  if (origin.empty()) return true;
  std::string_view plain = origin;
  // origin is non-empty here, so back() exists. A trailing slash is dropped from the origin and
  // from each allowed entry.
  if (plain.back() == '/') plain.remove_suffix(1);
  for (const auto& a : allowed) {
    std::string_view want = trim(a);
    if (!want.empty() && want.back() == '/') want.remove_suffix(1);
    if (want == "*" || iequals(want, plain)) return true;
  }
  // The page's own: the scheme's default port where the origin writes none.
  const auto sep = plain.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower(plain.substr(0, sep));
  // Only http and https origins can match the request's own host; any other scheme fails here.
  const char* default_port = scheme == "https" ? "443" : scheme == "http" ? "80" : nullptr;
  if (!default_port) return false;
  std::string origin_port, host_port;
  const auto origin_host = host_of(plain.substr(sep + 3), &origin_port);
  const auto request_host = host_of(trim(host_header), &host_port);
  if (!origin_host || !request_host || *origin_host != *request_host) return false;
  if (origin_port.empty()) origin_port = default_port;
  // A Host without a port names the default one of whichever scheme the page was served over.
  return host_port.empty() ? origin_port == "80" || origin_port == "443"
                           : std::stoul(host_port) == std::stoul(origin_port);
}

std::optional<boost::asio::ip::address> forwarded_client(
    std::string_view forwarded_for,
    const std::function<bool(const boost::asio::ip::address&)>& trusted) {
  // From the right: what a client wrote itself stands on the left, however long it is.
  std::optional<boost::asio::ip::address> address;
  // Each pass strips one hop from the right; after 64 trusted hops the loop gives up.
  for (int hops = 0; hops < 64; ++hops) {
    const auto comma = forwarded_for.rfind(',');
    const std::string_view hop =
        trim(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    address = hop_address(hop);
    if (!address) return std::nullopt;
    if (!trusted(*address) || comma == std::string_view::npos) return address;
    forwarded_for = forwarded_for.substr(0, comma);
  }
  return std::nullopt;  // a longer chain is nobody's balancers
}

std::vector<boost::asio::ip::address> parse_addresses(const std::vector<std::string>& texts) {
  std::vector<boost::asio::ip::address> out;
  for (const auto& text : texts) {
    const auto address = address_of(trim(text));
    // Unlike the header parsers, this one throws, since it reads configuration.
    if (!address) throw std::invalid_argument("not an IP address: \"" + text + "\"");
    out.push_back(*address);
  }
  return out;
}

}  // namespace server::access
