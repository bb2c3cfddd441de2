// The C boundary: every C call runs its body through call(), which turns whatever the C++ side
// throws into a status and this thread's message, so that no exception crosses into C.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quern.h"

namespace quern_c {

// The message quern_last_error() gives.
std::string& last_error();

// Records a failure, returns its status.
quern_status fail(quern_status status, std::string_view message);

// The status of the exception being handled, with its message recorded.
quern_status status_of_current_exception();
// The same for an exception known to come from an engine (a load, a stream an engine broke): an
// engine failure whatever its type, but for a missing engine class and memory.
quern_status status_of_engine_failure();

// A handle that is not a live one of its kind ("stream", "detector").
quern_status bad_handle(std::uint64_t id, std::string_view kind);

// Runs body() (which returns a status) with every exception turned into one.
template <class Body>
quern_status call(Body&& body) noexcept {
  try {
    const quern_status status = body();
    if (status == QUERN_OK) last_error().clear();
    return status;
  } catch (...) {
    return status_of_current_exception();
  }
}

// A required pointer argument.
inline bool missing(const void* p, const char* name, quern_status& status) {
  if (p) return false;
  status = fail(QUERN_ERROR_ARGUMENT, std::string(name) + " is null");
  return true;
}

// A required struct that begins with its size (options, engine classes): this version's, or
// `earlier`, an earlier version's (0: none), whose missing fields the caller then gives their
// defaults. A null pointer or a size the library does not know is refused.
template <class Sized>
bool wrong_size(const Sized* in, const char* name, quern_status& status, std::size_t earlier = 0) {
  if (missing(in, name, status)) return true;
  if (in->size == sizeof(Sized) || (earlier != 0 && in->size == earlier)) return false;
  const std::string known =
      std::to_string(sizeof(Sized)) + (earlier != 0 ? " or " + std::to_string(earlier) : "");
  status = fail(QUERN_ERROR_ARGUMENT, std::string(name) + "->size is " + std::to_string(in->size) +
                                          ", not " + known +
                                          ": set it with sizeof or its _init function");
  return true;
}

// Sets *out to fill(), the C++ side's defaults; should they not fit in memory, to zeros and its
// size instead (a struct that create() refuses): nothing throws into C. A null out is ignored.
template <class Sized, class Fill>
void init_sized(Sized* out, Fill&& fill) noexcept {
  if (!out) return;
  try {
    *out = fill();
  } catch (...) {
    *out = Sized{};
    out->size = sizeof(Sized);
  }
}

}  // namespace quern_c
