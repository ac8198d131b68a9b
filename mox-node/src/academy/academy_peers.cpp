/*
 * Wires the academy engine to the mesh in both directions: outgoing sends through the network,
 * incoming peer messages into receive, and upvote records through ledger replication. The
 * callbacks keep references to the engine and the network, so both must outlive them.
 */
#include "academy/academy_peers.h"

namespace mox::node {

void connectAcademyToMesh(AcademyEngine& academy, mesh::PeerNetwork& network,
                          replication::LedgerReplication& replication) {
  academy.setPeers(
      [&network](std::string_view type, const json::Json& body) { network.broadcast(type, body); },
      [&network](const std::string& nodeId, std::string_view type, const json::Json& body) {
        network.sendTo(nodeId, type, body);
      });
  for (const auto type : academy::kPeerTypes) {
    // The type is captured by value because the loop variable is gone by the time a message
    // arrives.
    network.registerHandler(type, [&academy, type](const mesh::PeerMessage& message) {
      academy.receive(type, message.body, message.from);
    });
  }
  network.addPeerListener(
      [&academy, &network](const mesh::PeerInfo& peer) {
        for (const auto& body : academy.syncBodies()) {
          network.sendTo(peer.nodeId, academy::kPeerHave, body);
        }
      },
      {});
  // The handler writes through the database it is handed, which keeps the upvote inside the
  // event's transaction.
  replication.onRecord(std::string(academy::kUpvoteRecords),
                       [](sqlite::Database& db, const json::Json& record) {
                         return AcademyEngine::applyUpvoteRecord(db, record)
                                    ? replication::ApplyResult::Applied
                                    : replication::ApplyResult::Refused;
                       });
}

}  // namespace mox::node
