// The reader keeps the body's unconsumed bytes in one string and consumes it state by state; the
// first delimiter is matched as if the body began with a line break, so one search finds them
// all.
#include "server/multipart.h"

#include <algorithm>
#include <cctype>

namespace server {
namespace {

// Compares ASCII letters without regard to case. The sizes are checked first, so std::equal never
// reads past b. The cast to unsigned char keeps tolower's argument in its defined range for bytes
// above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are stripped, the blanks a header line may carry.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header value's parameters after its first word: `; key=value` or `; key="quoted"`, in order.
// Calls `each(key, value)`; throws FormError for an unterminated quote.
template <class Each>
std::string_view parameters(std::string_view value, Each each) {
  // The first word runs to the first ';', or to the end when there is none (find's npos clamps to
  // the size).
  const std::size_t first_end = std::min(value.find(';'), value.size());
  const std::string_view first = trim(value.substr(0, first_end));
  value.remove_prefix(first_end);
  while (!value.empty()) {
    value.remove_prefix(1);  // ';'
    const std::size_t eq = value.find('=');
    const std::size_t semi = value.find(';');
    // A piece with no '=' before the next ';' is skipped. In "form-data; x; name=a", " x" is
    // passed over and name=a is still read.
    if (eq == std::string_view::npos || semi < eq) {
      value.remove_prefix(std::min(semi, value.size()));
      continue;
    }
    const std::string_view key = trim(value.substr(0, eq));
    value.remove_prefix(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    std::string text;
    // Inside quotes a backslash takes the next character as it is: "a\"b" gives a"b. A backslash
    // at the very end is kept.
    if (!value.empty() && value.front() == '"') {
      std::size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
      }
      if (i >= value.size()) throw FormError("an unterminated quoted string in a part's header");
      value.remove_prefix(i + 1);
      // Whatever lies between the closing quote and the next ';' is dropped.
      value.remove_prefix(std::min(value.find(';'), value.size()));
    } else {
      const std::size_t end = std::min(value.find(';'), value.size());
      text = std::string(trim(value.substr(0, end)));
      value.remove_prefix(end);
    }
    // A key given twice reaches `each` twice, so in the callers here the later value wins.
    each(key, std::move(text));
  }
  return first;
}

}  // namespace

// "multipart/form-data; boundary=abc" gives "abc"; the type and key match in any case. A malformed
// quote yields nullopt rather than a FormError.
std::optional<std::string> boundary_of(std::string_view content_type) {
  std::optional<std::string> boundary;
  std::string_view type;
  try {
    type = parameters(content_type, [&](std::string_view key, std::string value) {
      if (iequals(key, "boundary")) boundary = std::move(value);
    });
  } catch (const FormError&) {
    return std::nullopt;
  }
  if (!iequals(type, "multipart/form-data")) return std::nullopt;
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

MultipartReader::MultipartReader(std::string boundary)
    : delimiter_("\r\n--" + boundary), held_("\r\n") {}

void MultipartReader::feed(std::string_view bytes, Handler& handler) {
  if (state_ == State::done) return;
  held_.append(bytes);
  run(handler);
}

void MultipartReader::run(Handler& handler) {
  // A delimiter cut off at the end of the bytes held shows at most its first length-minus-one
  // bytes. With boundary "xyz" (delimiter CRLF "--xyz", 7 bytes), 6 bytes are kept back.
  const std::size_t keep = delimiter_.size() - 1;  // a delimiter's start may end the bytes held
  while (true) {
    switch (state_) {
      case State::preamble: {
        const std::size_t at = held_.find(delimiter_);
        if (at == std::string::npos) {
          if (held_.size() > keep) held_.erase(0, held_.size() - keep);
          return;
        }
        held_.erase(0, at + delimiter_.size());
        state_ = State::after_delimiter;
        break;
      }
      case State::after_delimiter: {
        if (held_.size() < 2) return;
        // "--" right after a delimiter closes the body; what follows is never looked at.
        if (held_.compare(0, 2, "--") == 0) {
          state_ = State::done;
          held_.clear();
          return;
        }
        // (The limits below hold wherever the body is cut: a line end found past them, or none
        // found in more bytes than they allow, is refused alike.)
        const std::size_t eol = held_.find("\r\n");
        if (eol == std::string::npos ? held_.size() > kMaxBoundaryPadding + 1
                                     : eol > kMaxBoundaryPadding) {
          throw FormError("a boundary line does not end");
        }
        if (eol == std::string::npos) return;
        // Only blanks may sit between the delimiter and its line end.
        if (!trim(std::string_view(held_).substr(0, eol)).empty()) {
          throw FormError("text after a boundary on its line");
        }
        held_.erase(0, eol + 2);
        // Parts are counted at their delimiter line, so the 65th throws before its headers are
        // read.
        if (++parts_ > kMaxParts) throw FormError("more than 64 parts");
        state_ = State::headers;
        break;
      }
      case State::headers: {
        // A line end at once means an empty header block, which cannot hold the
        // Content-Disposition every part needs.
        if (held_.compare(0, 2, "\r\n") == 0) throw FormError("a part without Content-Disposition");
        const std::size_t end = held_.find("\r\n\r\n");
        if (end == std::string::npos ? held_.size() > kMaxPartHeaderBytes + 3
                                     : end > kMaxPartHeaderBytes) {
          throw FormError("a part's headers are too long");
        }
        if (end == std::string::npos) return;
        // The block is a view into held_, so it is parsed into the part's own strings before those
        // bytes are erased.
        const FormPart part = parse_headers(std::string_view(held_).substr(0, end));
        held_.erase(0, end + 4);
        state_ = State::body;
        handler.begin(part);
        break;
      }
      case State::body: {
        const std::size_t at = held_.find(delimiter_);
        if (at == std::string::npos) {
          if (held_.size() > keep) {
            // All but the last `keep` bytes are handed on: with 100 bytes held and keep 6, 94 go
            // to the handler and 6 wait.
            handler.data(std::span<const char>(held_.data(), held_.size() - keep));
            held_.erase(0, held_.size() - keep);
          }
          return;
        }
        if (at > 0) handler.data(std::span<const char>(held_.data(), at));
        held_.erase(0, at + delimiter_.size());
        state_ = State::after_delimiter;
        // The state is after_delimiter, so the loop goes on to the closing "--" or to the next
        // part's headers.
        handler.end();
        break;
      }
      case State::done:
        return;
    }
  }
}

// The block excludes the blank line, so its last header has no CRLF. Headers other than
// Content-Disposition and Content-Type are ignored, and a repeated one overwrites the fields set
// earlier.
FormPart MultipartReader::parse_headers(std::string_view block) const {
  FormPart part;
  bool disposition = false;
  while (!block.empty()) {
    const std::size_t eol = std::min(block.find("\r\n"), block.size());
    const std::string_view line = block.substr(0, eol);
    // The min covers the last line, which has no CRLF after it.
    block.remove_prefix(std::min(eol + 2, block.size()));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw FormError("a part's header line has no ':'");
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    if (iequals(name, "Content-Disposition")) {
      const std::string_view kind = parameters(value, [&](std::string_view key, std::string v) {
        if (iequals(key, "name")) part.name = std::move(v);
        if (iequals(key, "filename")) part.filename = std::move(v);
      });
      if (!iequals(kind, "form-data")) throw FormError("a part that is not form-data");
      disposition = true;
    } else if (iequals(name, "Content-Type")) {
      // The whole value is kept, parameters such as charset included, with only its outer blanks
      // trimmed.
      part.content_type = std::string(trim(value));
    }
  }
  if (!disposition) throw FormError("a part without Content-Disposition");
  if (part.name.empty()) throw FormError("a part without a name");
  return part;
}

}  // namespace server
