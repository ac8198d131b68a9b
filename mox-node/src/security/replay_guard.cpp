/*
 * Admits each sender and id pair once while it is remembered. One set answers whether a key was
 * seen, and a queue of the same keys says when to forget it; admit() adds to both and prune(),
 * called with the current time, removes from both.
 */
#include "security/replay_guard.h"

#include <cstdlib>

namespace mox::node {

ReplayGuard::Verdict ReplayGuard::admit(std::string_view from, std::string_view id, std::int64_t ts,
                                        std::int64_t nowMs) {
  // The distance counts both ways: with a skew of 60000, a timestamp 60001 ms ahead is as stale as
  // one 60001 ms behind.
  if (std::llabs(nowMs - ts) > _clockSkewMs) return Verdict::Stale;
  std::string key;
  key.reserve(from.size() + 1 + id.size());
  key.append(from).append(1, '/').append(id);
  if (!_seen.insert(key).second) return Verdict::Replayed;
  _order.push_back({nowMs + _lifetimeMs, std::move(key)});
  return Verdict::Fresh;
}

void ReplayGuard::prune(std::int64_t nowMs) {
  while (!_order.empty() && _order.front().forgetAt <= nowMs) {
    // The set entry goes first, because pop_front destroys the key it is looked up by.
    _seen.erase(_order.front().key);
    _order.pop_front();
  }
}

std::string_view verdictText(ReplayGuard::Verdict verdict) {
  switch (verdict) {
    case ReplayGuard::Verdict::Fresh:
      return "fresh";
    case ReplayGuard::Verdict::Stale:
      return "stale or future timestamp";
    case ReplayGuard::Verdict::Replayed:
      return "replayed message id";
  }
  return "";
}

}  // namespace mox::node
