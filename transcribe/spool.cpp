// The spool's file is opened with O_TMPFILE: it has no name, so nothing is left behind when the
// process dies, and no other process can open it.
#include "transcribe/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace transcribe {

Spool::Spool(const std::string& directory) {
  fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw std::runtime_error("cannot keep an upload in '" + directory +
                             "': " + std::strerror(errno));
  }
}

Spool::~Spool() { ::close(fd_); }

void Spool::append(std::span<const char> bytes) {
  std::int64_t at;
  {
    std::lock_guard lock(mutex_);
    at = size_;
  }
  // Only this thread writes, and readers never look past size_: no lock while writing.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(at + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw std::runtime_error(std::string("cannot keep an upload: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(mutex_);
    size_ += static_cast<std::int64_t>(bytes.size());
  }
  grown_.notify_all();
}

void Spool::end_input() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  grown_.notify_all();
}

void Spool::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  grown_.notify_all();
}

std::size_t Spool::read_at(std::int64_t offset, std::span<char> out) {
  if (offset < 0) return 0;
  std::int64_t available;
  {
    std::unique_lock lock(mutex_);
    const auto wanted = offset + static_cast<std::int64_t>(out.size());
    grown_.wait(lock, [&] { return cancelled_ || ended_ || size_ >= wanted; });
    if (cancelled_) return 0;
    available = std::min(size_ - offset, static_cast<std::int64_t>(out.size()));
  }
  if (available <= 0) return 0;
  std::size_t done = 0;
  while (done < static_cast<std::size_t>(available)) {
    const ssize_t n = ::pread(fd_, out.data() + done, static_cast<std::size_t>(available) - done,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;  // the bytes are there: only the disk can fail to give them back
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::int64_t Spool::size_when_complete() {
  std::unique_lock lock(mutex_);
  grown_.wait(lock, [&] { return cancelled_ || ended_; });
  return cancelled_ ? -1 : size_;
}

bool Spool::failed() const { return failed_; }

bool Spool::complete() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace transcribe
