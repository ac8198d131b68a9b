#pragma once
// Governance across the mesh: what the engine makes goes to every verified peer, the peer
// messages of its types reach it, and a peer just met is handed what this node holds, so a node
// that was away catches up with the polls and petitions it missed.

#include "governance/governance_engine.h"
#include "mesh/peer_network.h"

namespace mox::node {

void connectGovernanceToMesh(GovernanceEngine& governance, mesh::PeerNetwork& network);

}  // namespace mox::node
