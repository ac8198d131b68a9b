#pragma once
// Refuses signed messages that are stale, dated too far ahead, or seen before: peer messages,
// and citizens' HELLOs (a captured one must not open a second session). Ids are kept until a
// copy replayed later would be stale anyway.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace mox::node {

class ReplayGuard {
 public:
  enum class Verdict { Fresh, Stale, Replayed };

  // Timestamps more than `clockSkewMs` away from now are stale; ids are forgotten after
  // `lifetimeMs` (at least twice the skew, so that nothing fresh is forgotten).
  ReplayGuard(std::int64_t clockSkewMs, std::int64_t lifetimeMs)
      : _clockSkewMs(clockSkewMs), _lifetimeMs(lifetimeMs) {}

  // A fresh message's id is remembered; the others change nothing.
  Verdict admit(std::string_view from, std::string_view id, std::int64_t ts, std::int64_t nowMs);
  // Forgets ids whose time is up.
  void prune(std::int64_t nowMs);
  std::size_t remembered() const { return _seen.size(); }

 private:
  struct Entry {
    std::int64_t forgetAt;
    std::string key;
  };
  std::int64_t _clockSkewMs;
  std::int64_t _lifetimeMs;
  std::unordered_set<std::string> _seen;
  std::deque<Entry> _order;  // by arrival, which is (near enough) by forgetting time
};

std::string_view verdictText(ReplayGuard::Verdict verdict);

}  // namespace mox::node
