// Tokens: who may use the server (--auth-tokens FILE). The file holds one token per line ('#'
// starts a comment); the server keeps only their SHA-256 digests and compares a presented token's
// digest with every one of them in constant time, so neither a token's length nor how much of it
// matched shows in the time of an answer. Not installed.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/thread_annotations.h"

namespace server {

// A token's characters: what a header and a WebSocket subprotocol name both carry unchanged.
inline constexpr std::string_view kTokenCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+";
inline constexpr std::size_t kMinTokenLength = 16;
inline constexpr std::size_t kMaxTokenLength = 512;

// One file's tokens. Immutable; thread safety: any thread.
class TokenSet {
 public:
  // Parses a file's text. Throws std::runtime_error naming `name` and the line of a token with
  // other characters than kTokenCharacters or outside the lengths above, or when there is none.
  static TokenSet parse(std::string_view text, const std::string& name);
  // Reads and parses the file at `path` (std::runtime_error when it cannot be read).
  static TokenSet load(const std::string& path);

  // Whether `token` is one of the set, in a time that depends only on the set's size.
  bool contains(std::string_view token) const noexcept;
  std::size_t size() const noexcept { return digests_.size(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digest_of(std::string_view token) noexcept;
  std::vector<Digest> digests_;
};

// The server's tokens, read again on reload() while requests are checked against them.
// Thread safety: any thread.
class Tokens {
 public:
  // No path: no tokens, anyone may connect. Otherwise loads it (throws as TokenSet::load).
  explicit Tokens(std::optional<std::string> path);
  bool required() const noexcept { return path_.has_value(); }
  // Whether `token` grants access. REQUIRES: required().
  bool accept(std::string_view token) const QUERN_EXCLUDES(mutex_);
  // Reads the file again; when that fails the tokens in use stay and the error is thrown.
  // Returns how many tokens are now in use.
  std::size_t reload() QUERN_EXCLUDES(mutex_);

 private:
  const std::optional<std::string> path_;
  mutable utils::Mutex mutex_;
  std::shared_ptr<const TokenSet> set_ QUERN_GUARDED_BY(mutex_);
};

}  // namespace server
