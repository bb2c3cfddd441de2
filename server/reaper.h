// Reaper: joins threads that have been told to stop, on a thread of its own, so that no I/O
// thread ever waits for one. An upload's decoding thread runs at idle priority: with the cores
// busy with live streams it may take a while to see that its upload was cancelled, and the
// connection that let it go must not stall every other session on its I/O thread meanwhile.
// Not installed.
//
// Thread safety: adopt() from any thread; the destructor joins every thread handed over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace server {

class Reaper {
 public:
  Reaper();
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Takes `thread`, which must be ending on its own (told to stop), and joins it later. Never
  // waits for it; joins it here only when nothing else can (no memory to hold it).
  void adopt(std::jthread thread) noexcept;
  // Threads handed over and not yet joined: a host that starts such threads bounds them by this.
  std::size_t ending() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::jthread> ending_;  // guarded by mutex_
  std::atomic<std::size_t> count_{0};
  bool stopping_ = false;  // guarded by mutex_
  std::thread runner_;     // last: started once the rest is there
};

}  // namespace server
