#pragma once
// Refuses peer messages that are stale, dated too far ahead, or seen before. Ids are kept for
// twice the clock tolerance: a copy replayed later than that is already stale.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "mesh/peer_messages.h"

namespace mox::node::mesh {

class ReplayGuard {
 public:
  enum class Verdict { Fresh, Stale, Replayed };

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
  std::unordered_set<std::string> _seen;
  std::deque<Entry> _order;  // by arrival, which is (near enough) by forgetting time
};

std::string_view verdictText(ReplayGuard::Verdict verdict);

}  // namespace mox::node::mesh
