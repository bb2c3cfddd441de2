// Statuses, this thread's last message, and the exception-to-status mapping.
#include "capi/boundary.h"

#include <new>
#include <stdexcept>

#include "models/engine_seam.h"
#include "platform/quern_log.h"

namespace quern_c {

std::string& last_error() {
  thread_local std::string message;
  return message;
}

quern_status fail(quern_status status, std::string_view message) {
  try {
    last_error().assign(message);
  } catch (...) {
    last_error().clear();  // out of memory for the message: the status still says what
  }
  return status;
}

quern_status status_of_current_exception() {
  try {
    throw;
  } catch (const models::MissingEngineError& e) {
    return fail(QUERN_ERROR_UNAVAILABLE, e.what());
  } catch (const std::bad_alloc&) {
    return fail(QUERN_ERROR_MEMORY, "out of memory");
  } catch (const std::length_error& e) {  // a container or the handle table at its limit
    return fail(QUERN_ERROR_MEMORY, e.what());
  } catch (const std::invalid_argument& e) {
    return fail(QUERN_ERROR_ARGUMENT, e.what());
  } catch (const std::logic_error& e) {
    return fail(QUERN_ERROR_STATE, e.what());
  } catch (const std::exception& e) {
    // Engines fail with runtime errors of their own kinds (a host engine's, the runtime's).
    return fail(QUERN_ERROR_ENGINE, e.what());
  } catch (...) {
    return fail(QUERN_ERROR_INTERNAL, "an unknown exception");
  }
}

quern_status status_of_engine_failure() {
  const quern_status status = status_of_current_exception();
  // Whatever its type, what an engine threw is its failure, not the host's misuse.
  const bool misuse = status == QUERN_ERROR_ARGUMENT || status == QUERN_ERROR_STATE ||
                      status == QUERN_ERROR_INTERNAL;
  return misuse ? QUERN_ERROR_ENGINE : status;
}

quern_status bad_handle(std::uint64_t id, std::string_view kind) {
  const std::string k(kind);
  return fail(QUERN_ERROR_HANDLE,
              id ? "the " + k + " handle is not a live " + k : "the " + k + " handle is zero");
}

}  // namespace quern_c

extern "C" {

int quern_version(void) { return QUERN_C_VERSION_MAJOR * 1000 + QUERN_C_VERSION_MINOR; }

const char* quern_last_error(void) { return quern_c::last_error().c_str(); }

const char* quern_status_name(quern_status status) {
  switch (status) {
    case QUERN_OK:
      return "ok";
    case QUERN_ERROR_ARGUMENT:
      return "argument";
    case QUERN_ERROR_HANDLE:
      return "handle";
    case QUERN_ERROR_STATE:
      return "state";
    case QUERN_ERROR_ENGINE:
      return "engine";
    case QUERN_ERROR_UNAVAILABLE:
      return "unavailable";
    case QUERN_ERROR_MEMORY:
      return "memory";
    case QUERN_ERROR_INTERNAL:
      return "internal";
    case QUERN_ERROR_FULL:
      return "full";
  }
  return "unknown";
}

quern_status quern_set_log_level(const char* level) {
  return quern_c::call([&] {
    quern_status status = QUERN_OK;
    if (quern_c::missing(level, "level", status)) return status;
    const std::string_view l(level);
    using quern_log::Level;
    const Level to =
        l == "debug"     ? Level::debug
        : l == "info"    ? Level::info
        : l == "warning" ? Level::warning
        : l == "error"
            ? Level::error
            : throw std::invalid_argument("level must be debug, info, warning or error, not '" +
                                          std::string(l) + "'");
    quern_log::logger.set_level(to);
    return QUERN_OK;
  });
}

}  // extern "C"
