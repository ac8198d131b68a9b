/*
 * Replaces keys without a timer: sealing() swaps them when it finds the current one too old, while
 * opening() judges by age and changes nothing. One mutex covers both.
 */
#include "gateway/ticket_keys.h"

#include <algorithm>
#include <cstring>

#include "common/crypto/crypto.h"

namespace mox::node::ws {

TicketKeys::TicketKeys() {
  _current = _fresh();
}

TicketKeys::Key TicketKeys::sealing() {
  std::lock_guard lock(_mutex);
  const auto now = std::chrono::steady_clock::now();
  if (now - _madeAt >= kTicketKeyLifetime) {
    _previous = _current;
    _current = _fresh();
    _madeAt = now;
  }
  return _current;
}

std::optional<std::pair<TicketKeys::Key, bool>> TicketKeys::opening(const unsigned char* name) {
  std::lock_guard lock(_mutex);
  const auto age = std::chrono::steady_clock::now() - _madeAt;
  // With no sealing() call since, a key 7 hours old still opens, but with false; at 12 hours it is
  // refused.
  if (age < 2 * kTicketKeyLifetime && std::memcmp(name, _current.name.data(), 16) == 0) {
    return std::pair(_current, age < kTicketKeyLifetime);
  }
  // Age counts from the swap, so the previous key lapses 6 hours after it was replaced.
  if (_previous && age < kTicketKeyLifetime &&
      std::memcmp(name, _previous->name.data(), 16) == 0) {
    return std::pair(*_previous, false);
  }
  return std::nullopt;
}

TicketKeys::Key TicketKeys::_fresh() {
  Key key;
  auto fill = [](auto& part) {
    const auto bytes = crypto::randomBytes(part.size());
    std::copy(bytes.begin(), bytes.end(), part.begin());
  };
  fill(key.name);
  fill(key.cipher);
  fill(key.mac);
  return key;
}

}  // namespace mox::node::ws
