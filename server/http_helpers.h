// What the HTTP side's files share: the response every answer starts from, a request's header
// value, and the paths. Not installed.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kTranscriptionsPath = "/v1/audio/transcriptions";

// An answer with the headers every answer carries (no caching, no sniffing, no referrer), kept
// alive as the request asks.
Response text_response(const Request& request, boost::beast::http::status status,
                       std::string_view type, std::string body);

// A trusted balancer's X-Forwarded-For that names no client: counting the request as the
// balancer's would put every client under one limit.
Response unknown_client(const Request& request);

// A header's value ("" when absent).
template <class Name>
std::string_view header(const Request& request, Name name) {
  const auto it = request.find(name);
  return it == request.end() ? std::string_view() : std::string_view(it->value());
}

}  // namespace server
