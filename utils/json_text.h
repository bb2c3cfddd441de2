// Text from outside — a client's names and fields, a file's headers, an engine's words — on its
// way into what the service writes. None of it is trusted to be UTF-8: a JSON writer that meets a
// bad byte throws, and a cut at a byte count can split a character. Every writer of JSON and every
// cut goes through here, so any bytes come out as valid UTF-8 (each bad sequence as U+FFFD).
// Header-only; the JSON writer is nlohmann's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace utils {

// `value` as compact JSON; strings that are not UTF-8 have each bad sequence replaced by U+FFFD.
// Never throws for the text's sake.
template <class Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when it is not one
// (cut short, overlong, a surrogate, beyond U+10FFFF, a stray continuation byte).
inline std::size_t utf8_sequence(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < low || b(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// `s` as valid UTF-8: each byte that starts no valid sequence becomes U+FFFD.
inline std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = utf8_sequence(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.data(), n);
      s.remove_prefix(n);
    }
  }
  return out;
}

// At most `max_bytes` of `s`, cut at a character boundary and made valid (a replacement
// character counts its three bytes).
inline std::string utf8_prefix(std::string_view s, std::size_t max_bytes) {
  std::string out = valid_utf8(s.substr(0, max_bytes + 3));
  if (out.size() <= max_bytes) return out;
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<std::uint8_t>(out[n]) & 0xC0) == 0x80) --n;
  out.resize(n);
  return out;
}

}  // namespace utils
