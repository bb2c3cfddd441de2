// What one client may hold and how often it may fail: sockets and sessions counted per client
// address, and failed token checks slowed per address. A client is its IPv4 address, or its
// IPv6 /64 (one host's usual share of addresses). Not installed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>

#include "utils/thread_annotations.h"

namespace server {

// An IPv4-mapped IPv6 address as the IPv4 one it maps (a dual-stack socket's view of an IPv4
// peer); any other address as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);
// The key a client is counted under: its unmapped IPv4 address, or its IPv6 /64.
boost::asio::ip::address client_key(const boost::asio::ip::address& address);

// How many places each client holds. Thread safety: any thread.
class ClientCounts {
 public:
  // One place of one client, given back when destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : counts_(std::exchange(other.counts_, nullptr)), key_(other.key_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class ClientCounts;
    Ticket(ClientCounts* counts, boost::asio::ip::address key) : counts_(counts), key_(key) {}
    ClientCounts* counts_;
    boost::asio::ip::address key_;
  };

  // A place for `address`'s client, or nullopt when it holds `limit` already (0: no limit).
  // REQUIRES: the counts outlive the ticket.
  std::optional<Ticket> enter(const boost::asio::ip::address& address, std::size_t limit)
      QUERN_EXCLUDES(mutex_);
  // How many places the client of `address` holds.
  std::size_t held(const boost::asio::ip::address& address) const QUERN_EXCLUDES(mutex_);

 private:
  void leave(const boost::asio::ip::address& key) QUERN_EXCLUDES(mutex_);
  mutable utils::Mutex mutex_;
  std::map<boost::asio::ip::address, std::size_t> held_ QUERN_GUARDED_BY(mutex_);
};

// Failed token checks per client: a few are free, then each one shuts the client out for twice
// as long as the last (1 s, 2 s, ... at most a minute); a client is forgotten ten minutes after
// its last failure (a success in between forgives nothing: others may share its address). An
// IPv6 client is its /48 here, so that a host's many /64s do not each get free guesses. At most
// `capacity` clients are remembered (beyond, the one whose last failure is oldest goes).
// Thread safety: any thread.
class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 3;
  explicit FailureThrottle(std::size_t capacity = 10000) : capacity_(capacity) {}

  // How long the client of `address` must still wait before it may try again (zero: it may).
  Clock::duration shut_out(const boost::asio::ip::address& address, Clock::time_point now)
      QUERN_EXCLUDES(mutex_);
  void failed(const boost::asio::ip::address& address, Clock::time_point now)
      QUERN_EXCLUDES(mutex_);
  std::size_t remembered() const QUERN_EXCLUDES(mutex_);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last{};
    Clock::time_point until{};  // shut out until then
  };
  const std::size_t capacity_;
  mutable utils::Mutex mutex_;
  std::map<boost::asio::ip::address, Record> records_ QUERN_GUARDED_BY(mutex_);
};

}  // namespace server
