// Fuzz target: what quern serve reads about a request's sender before anything else — the
// Authorization header, the WebSocket subprotocols, the Host header, the Origin, X-Forwarded-For
// and a token file. Each answers without throwing (a token file: at most with its own error),
// and what it returns is within what it was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "server/access.h"
#include "server/tokens.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string authorization = in.ConsumeRandomLengthString(256);
  if (const auto token = server::access::bearer_token(authorization)) {
    check(!token->empty() && within(*token, authorization));
  }
  const std::string protocols = in.ConsumeRandomLengthString(256);
  if (const auto token = server::access::parse_subprotocols(protocols).token) {
    check(!token->empty() && within(*token, protocols));
  }
  const std::string host = in.ConsumeRandomLengthString(128);
  std::string port;
  if (const auto name = server::access::host_of(host, &port)) {
    check(!name->empty() && name->size() <= host.size() && port.size() <= 5);
  }
  const auto rule = server::access::default_host_rule({in.ConsumeRandomLengthString(64)});
  server::access::host_allowed(host, rule);
  const std::string origin = in.ConsumeRandomLengthString(128);
  server::access::origin_allowed(origin, host, {in.ConsumeRandomLengthString(64)});
  // Every hop trusted: the chain is read to its first.
  const std::string forwarded = in.ConsumeRandomLengthString(512);
  server::access::forwarded_client(forwarded, [](const auto&) { return true; });
  server::access::forwarded_client(forwarded, [](const auto& a) { return a.is_loopback(); });
  try {
    const auto set = server::TokenSet::parse(in.ConsumeRemainingBytesAsString(), "fuzz");
    check(set.size() > 0);
  } catch (const std::runtime_error& e) {
    check(std::string(e.what()).rfind("fuzz", 0) == 0);
  }
  return 0;
}
