#pragma once
// The ledger's engines joined to its replication: transfers take the spend lock agreed with
// peers and wait for a peer to hold them before answering, enrollment rewards go to peers, and
// a transfer that arrives from a peer is pushed to its recipient when connected here (the
// node that settled it keeps the notice for a recipient who is away).

#include "enrollment/enrollment_engine.h"
#include "gateway/citizen_gateway.h"
#include "ledger/ledger_engines.h"
#include "replication/ledger_replication.h"

namespace mox::node {

void connectLedgerToMesh(LedgerEngines& engines, EnrollmentEngine& enrollment,
                         replication::LedgerReplication& replication, CitizenGateway& gateway);

}  // namespace mox::node
