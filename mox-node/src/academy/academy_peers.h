#pragma once
// The academy joined to the mesh: articles go to every verified peer and a peer just met is
// told which articles this node holds, so it can ask for those it lacks; upvotes are stored
// wherever the ledger event of their bond arrives.

#include "academy/academy_engine.h"
#include "mesh/peer_network.h"
#include "replication/ledger_replication.h"

namespace mox::node {

void connectAcademyToMesh(AcademyEngine& academy, mesh::PeerNetwork& network,
                          replication::LedgerReplication& replication);

}  // namespace mox::node
