// Per-client counts and the throttle of failed token checks.
#include "server/client_limits.h"

#include <algorithm>

namespace server {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

ip::address client_key(const ip::address& address) {
  const ip::address plain = unmapped(address);
  if (plain.is_v4()) return plain;
  auto bytes = plain.to_v6().to_bytes();
  // IPv6 clients are counted by /64 prefix: the low eight bytes are zeroed.
  std::fill(bytes.begin() + 8, bytes.end(), 0);  // the /64
  return ip::address_v6(bytes);
}

ClientCounts::Ticket::~Ticket() {
  // A ticket still tied to its counts gives its slot back when destroyed.
  if (counts_) counts_->leave(key_);
}

std::optional<ClientCounts::Ticket> ClientCounts::enter(const ip::address& address,
                                                        std::size_t limit) {
  const ip::address key = client_key(address);
  utils::MutexLock lock(mutex_);
  std::size_t& n = held_[key];
  // A limit of 0 means no limit. Otherwise a client at the limit is refused and nothing is
  // counted.
  if (limit > 0 && n >= limit) {
    if (n == 0) held_.erase(key);
    return std::nullopt;
  }
  ++n;
  return Ticket(this, key);
}

std::size_t ClientCounts::held(const ip::address& address) const {
  utils::MutexLock lock(mutex_);
  const auto it = held_.find(client_key(address));
  return it == held_.end() ? 0 : it->second;
}

void ClientCounts::leave(const ip::address& key) {
  utils::MutexLock lock(mutex_);
  const auto it = held_.find(key);
  // An entry is removed when its count reaches zero, so held_ keeps only positive counts.
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

namespace {
constexpr auto kForgetAfter = std::chrono::minutes(10);
constexpr auto kLongestWait = std::chrono::seconds(60);

ip::address failure_key(const ip::address& address) {
  const ip::address key = client_key(address);
  if (key.is_v4()) return key;
  auto bytes = key.to_v6().to_bytes();
  // Failures are keyed by the wider /48 prefix, coarser than the /64 used for counts.
  std::fill(bytes.begin() + 6, bytes.end(), 0);  // the /48
  return ip::address_v6(bytes);
}
}  // namespace

FailureThrottle::Clock::duration FailureThrottle::shut_out(const ip::address& address,
                                                           Clock::time_point now) {
  utils::MutexLock lock(mutex_);
  const auto it = records_.find(failure_key(address));
  // Zero when there is no record, or when the shut-out has already ended.
  if (it == records_.end() || it->second.until <= now) return Clock::duration::zero();
  return it->second.until - now;
}

void FailureThrottle::failed(const ip::address& address, Clock::time_point now) {
  const ip::address key = failure_key(address);
  utils::MutexLock lock(mutex_);
  // A new key at capacity first drops records idle longer than kForgetAfter. If that frees
  // nothing, it evicts the record with the oldest last failure.
  if (records_.size() >= capacity_ && !records_.contains(key)) {
    std::erase_if(records_, [&](const auto& r) { return now - r.second.last > kForgetAfter; });
    if (records_.size() >= capacity_) {
      records_.erase(std::min_element(records_.begin(), records_.end(), [](auto& a, auto& b) {
        return a.second.last < b.second.last;
      }));
    }
  }
  Record& r = records_[key];
  // A record idle for more than ten minutes starts over from zero failures.
  if (r.failures > 0 && now - r.last > kForgetAfter) r = Record{};
  ++r.failures;
  r.last = now;
  if (r.failures > kFreeFailures) {
    // The first kFreeFailures failures cost nothing. After that the wait is 1 s, doubling each
    // time up to six doublings (64 s), then capped at kLongestWait, 60 s. For example,
    // kFreeFailures + 3 failures give 2 doublings, a 4 s wait.
    const int doublings = std::min(r.failures - kFreeFailures - 1, 6);
    r.until = now + std::min<Clock::duration>(std::chrono::seconds(1 << doublings), kLongestWait);
  }
}

std::size_t FailureThrottle::remembered() const {
  utils::MutexLock lock(mutex_);
  return records_.size();
}

}  // namespace server
