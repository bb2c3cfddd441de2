// MultipartReader: a multipart/form-data body (RFC 7578) read as it arrives, in pieces of any
// size, without holding it: each part's headers are parsed, and its bytes handed on as they come.
// Memory stays bounded whatever the body: a part's headers at most kMaxPartHeaderBytes, the parts
// at most kMaxParts, and only a delimiter's length of a part's bytes is held back.
//
// Thread safety: none; one reader per body.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace server {

// A body that is not well-formed multipart/form-data; what() says what is wrong.
struct FormError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FormPart {
  std::string name;                     // the form field's name
  std::optional<std::string> filename;  // present for a file
  std::string content_type;             // "" when the part names none
};

// The boundary of a Content-Type of multipart/form-data; nullopt for another type or a missing,
// empty or over-long (70 characters) boundary.
std::optional<std::string> boundary_of(std::string_view content_type);

class MultipartReader {
 public:
  static constexpr std::size_t kMaxPartHeaderBytes = 8 * 1024;
  static constexpr std::size_t kMaxParts = 64;
  static constexpr std::size_t kMaxBoundaryPadding = 256;  // blanks after a delimiter

  // What the reader finds, in body order: begin(part), data(bytes)..., end(), for each part.
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void begin(const FormPart& part) = 0;
    virtual void data(std::span<const char> bytes) = 0;
    virtual void end() = 0;
  };

  // REQUIRES: boundary non-empty (from boundary_of()).
  explicit MultipartReader(std::string boundary);

  // The next bytes of the body. Throws FormError for a malformed body, or anything the handler
  // throws.
  void feed(std::string_view bytes, Handler& handler);
  // Whether the closing delimiter has been read (what follows it is ignored).
  bool complete() const { return state_ == State::done; }

 private:
  enum class State { preamble, after_delimiter, headers, body, done };
  void run(Handler& handler);
  FormPart parse_headers(std::string_view block) const;

  const std::string delimiter_;  // CRLF "--" boundary
  State state_ = State::preamble;
  std::string held_;  // bytes not yet consumed (bounded as above)
  std::size_t parts_ = 0;
};

}  // namespace server
