// The text of an exception of any type, for a log line: what() of a standard one, a fixed phrase
// for anything else (a host's engine may throw what it likes). Header-only.
#pragma once

#include <exception>
#include <string>

namespace utils {

inline std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace utils
