#pragma once
// The keys that seal TLS session tickets, so that a returning app resumes its session without
// a fresh signature by the certificate's RSA key. Random, in memory only (a restarted node
// makes every app do one full handshake again), and replaced every kTicketKeyLifetime: a
// ticket under the key before is still taken and renewed; older ones mean a full handshake.
// Any thread.

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace mox::node::ws {

inline constexpr auto kTicketKeyLifetime = std::chrono::hours(6);

class TicketKeys {
 public:
  struct Key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> cipher{};
    std::array<unsigned char, 32> mac{};
  };
  TicketKeys();

  // The key that seals new tickets.
  Key sealing();
  // The key named in a ticket (its first 16 bytes), and whether it is the current one; nullopt
  // when unknown or retired.
  std::optional<std::pair<Key, bool>> opening(const unsigned char* name);

 private:
  static Key _fresh();

  std::mutex _mutex;
  Key _current;
  std::optional<Key> _previous;
  std::chrono::steady_clock::time_point _madeAt = std::chrono::steady_clock::now();
};

}  // namespace mox::node::ws
