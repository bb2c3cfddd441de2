// Tokens: parsing the file, the digests, the constant-time comparison and the reload.
#include "server/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace server {

TokenSet TokenSet::parse(std::string_view text, const std::string& name) {
  TokenSet set;
  std::size_t line_number = 0;
  while (!text.empty()) {
    // line_number counts blank and comment lines too, so errors name the file's own line.
    ++line_number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is taken whole, and it empties text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Everything from '#' onwards is a comment. '#' is not a token character, so no token loses
    // part of itself here.
    line = line.substr(0, line.find('#'));
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    // Spaces, tabs and the '\r' of CRLF files are trimmed from both ends; a line left empty was
    // skipped just above.
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    const auto where = name + " line " + std::to_string(line_number);
    if (line.find_first_not_of(kTokenCharacters) != std::string_view::npos) {
      throw std::runtime_error(where + ": a token holds only letters, digits and - . _ ~ +");
    }
    if (line.size() < kMinTokenLength || line.size() > kMaxTokenLength) {
      throw std::runtime_error(where + ": a token has " + std::to_string(kMinTokenLength) + " to " +
                               std::to_string(kMaxTokenLength) + " characters");
    }
    // Only the digest is kept. A token listed twice is stored twice and still matches.
    set.digests_.push_back(digest_of(line));
  }
  // A file holding only comments and blank lines is refused, so a parsed set always holds at least
  // one token.
  if (set.digests_.empty()) throw std::runtime_error(name + ": no token in it");
  return set;
}

TokenSet TokenSet::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file inserts no characters, which sets the failbit, so it is reported as unreadable
  // rather than as holding no token.
  if (!in || !(text << in.rdbuf())) throw std::runtime_error("cannot read " + path);
  return parse(text.str(), path);
}

TokenSet::Digest TokenSet::digest_of(std::string_view token) noexcept {
  Digest d{};
  unsigned int size = 0;
  // SHA-256 fills all 32 bytes of the Digest. Every token, whatever its length, is compared as 32
  // bytes.
  EVP_Digest(token.data(), token.size(), d.data(), &size, EVP_sha256(), nullptr);
  return d;
}

bool TokenSet::contains(std::string_view token) const noexcept {
  const Digest candidate = digest_of(token);
  int found = 0;
  // There is no early exit: every digest is compared and the results are ORed together.
  for (const Digest& d : digests_)
    found |= CRYPTO_memcmp(d.data(), candidate.data(), d.size()) == 0;
  return found != 0;
}

Tokens::Tokens(std::optional<std::string> path) : path_(std::move(path)) {
  if (path_) set_ = std::make_shared<const TokenSet>(TokenSet::load(*path_));
}

bool Tokens::accept(std::string_view token) const {
  std::shared_ptr<const TokenSet> set;
  {
    utils::MutexLock lock(mutex_);
    // Only the pointer is copied under the lock, and the check runs on that copy. A reload that
    // swaps set_ meanwhile leaves this set alive.
    set = set_;
  }
  // Without a path, set_ stays null and no token is accepted.
  return set && set->contains(token);
}

std::size_t Tokens::reload() {
  if (!path_) return 0;
  // The file is loaded before the lock is taken: a failed load throws here, and set_ keeps the old
  // tokens.
  auto fresh = std::make_shared<const TokenSet>(TokenSet::load(*path_));
  const std::size_t n = fresh->size();
  utils::MutexLock lock(mutex_);
  set_ = std::move(fresh);
  return n;
}

}  // namespace server
