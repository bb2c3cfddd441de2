// The reaper's thread sleeps until threads are handed over, then joins them outside its lock.
#include "server/reaper.h"

#include <pthread.h>

namespace server {

Reaper::Reaper() : runner_([this] { run(); }) {
  pthread_setname_np(runner_.native_handle(), "quern-reaper");
}

Reaper::~Reaper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  runner_.join();
}

void Reaper::adopt(std::jthread thread) noexcept {
  if (!thread.joinable()) return;
  try {
    {
      std::lock_guard lock(mutex_);
      ending_.push_back(std::move(thread));
      count_.fetch_add(1, std::memory_order_relaxed);
    }
    wake_.notify_one();
  } catch (...) {
    // (A full vector that cannot grow: the thread is still `thread`'s, and its destructor joins.)
  }
}

void Reaper::run() {
  std::vector<std::jthread> taken;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !ending_.empty(); });
    if (ending_.empty()) return;  // stopping, and every thread joined
    taken.swap(ending_);
    lock.unlock();
    const std::size_t n = taken.size();
    taken.clear();  // each jthread joins as it goes
    count_.fetch_sub(n, std::memory_order_relaxed);
    lock.lock();
  }
}

}  // namespace server
