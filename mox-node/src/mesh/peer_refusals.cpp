#include "mesh/peer_refusals.h"

#include <spdlog/spdlog.h>

namespace mox::node::mesh {

void PeerRefusals::refuse(const std::string& peer, std::string_view recordId,
                          std::string_view why) {
  const auto count = ++_counts[peer];
  // Bounded: a peer that sends endless new ids is still counted, its lines may come again.
  if (_logged.size() > 10'000) _logged.clear();
  if (!_logged.insert(peer + "|" + std::string(recordId)).second) return;
  spdlog::warn("{} Refused {} from peer {}: {} ({} refused from it)", _tag, recordId.substr(0, 120),
               peer, why, count);
}

std::size_t PeerRefusals::from(const std::string& peer) const {
  const auto it = _counts.find(peer);
  return it == _counts.end() ? 0 : it->second;
}

}  // namespace mox::node::mesh
