/*
 * Joins the governance engine to the peer network with callbacks that hold both by reference, so
 * both must outlive them: broadcasts go out, incoming governance messages reach receive(), and a
 * new peer is sent the sync bodies in order.
 */
#include "governance/governance_peers.h"

namespace mox::node {

void connectGovernanceToMesh(GovernanceEngine& governance, mesh::PeerNetwork& network) {
  governance.setBroadcast([&network](std::string_view type, const json::Json& body) {
    network.broadcast(type, body);
  });
  for (const auto type : governance::kPeerTypes) {
    // The captured type views a constant with static storage, so it stays valid after the loop.
    network.registerHandler(type, [&governance, type](const mesh::PeerMessage& message) {
      governance.receive(type, message.body, message.from);
    });
  }
  network.addPeerListener(
      [&governance, &network](const mesh::PeerInfo& peer) {
        for (const auto& body : governance.syncBodies()) {
          network.sendTo(peer.nodeId, governance::kPeerSync, body);
        }
      },
      {});
}

}  // namespace mox::node
