// Handles of the C API: a process-wide table per kind of object maps each live handle to its
// object. A handle is a number (the slot, the slot's generation and the kind), never a pointer,
// so that a zero, stale or foreign handle is found out instead of dereferenced; and a call holds
// its object by a strong reference, so that a destroy on another thread meanwhile cannot free it
// under the call.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "utils/thread_annotations.h"

namespace quern_c {

template <class T, std::uint8_t Kind>
class Handles {
 public:
  // The table of this kind, never destroyed: hosts may call in while the process exits.
  static Handles& get() {
    static Handles* const handles = new Handles;
    return *handles;
  }

  std::uint64_t add(std::shared_ptr<T> object) QUERN_EXCLUDES(mutex_) {
    utils::WriterLock lock(mutex_);
    std::uint32_t index;
    if (!free_.empty()) {
      index = free_.front();  // the oldest free slot: a stale handle stays stale the longest
      free_.pop_front();
    } else {
      if (slots_.size() >= kMaxSlots) throw std::length_error("too many live handles");
      index = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    slot.object = std::move(object);
    return std::uint64_t{Kind} << 56 | std::uint64_t{slot.generation} << 24 | (index + 1);
  }

  // The object, or null for a handle that is not a live one of this kind.
  std::shared_ptr<T> find(std::uint64_t id) const QUERN_EXCLUDES(mutex_) {
    utils::ReaderLock lock(mutex_);
    const std::size_t i = index_of(id);
    return i < slots_.size() ? slots_[i].object : nullptr;
  }

  // Ends the handle; the object, or null for a handle that is not a live one of this kind.
  std::shared_ptr<T> remove(std::uint64_t id) QUERN_EXCLUDES(mutex_) {
    utils::WriterLock lock(mutex_);
    const std::size_t i = index_of(id);
    if (i >= slots_.size()) return nullptr;
    std::shared_ptr<T> object = std::move(slots_[i].object);
    slots_[i].object.reset();
    ++slots_[i].generation;
    free_.push_back(static_cast<std::uint32_t>(i));
    return object;  // destroyed by the caller, outside the table's lock
  }

 private:
  static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << 24) - 1;
  static constexpr std::size_t kMaxSlots = kIndexMask - 1;
  struct Slot {
    std::shared_ptr<T> object;
    std::uint32_t generation = 0;  // wraps at 2^32 reuses of one slot
  };
  Handles() = default;
  // The slot of a live handle of this kind, else slots_.size().
  std::size_t index_of(std::uint64_t id) const QUERN_REQUIRES_SHARED(mutex_) {
    const std::uint64_t index = id & kIndexMask;
    if (id >> 56 != Kind || index == 0 || index > slots_.size()) return slots_.size();
    const Slot& slot = slots_[index - 1];
    if (!slot.object || slot.generation != static_cast<std::uint32_t>(id >> 24)) {
      return slots_.size();
    }
    return index - 1;
  }

  mutable utils::SharedMutex mutex_;
  std::vector<Slot> slots_ QUERN_GUARDED_BY(mutex_);
  std::deque<std::uint32_t> free_ QUERN_GUARDED_BY(mutex_);
};

}  // namespace quern_c
