#pragma once
// The ledger's engines joined to its replication: transfers take the spend lock agreed with
// peers and wait for a peer to hold them before answering, enrollment rewards go to peers, and
// a transfer that arrives from a peer is pushed to its recipient when connected here (the
// node that settled it keeps the notice for a recipient who is away).

#include "enrollment/enrollment_engine.h"
#include "exchange/exchange_engine.h"
#include "gateway/citizen_gateway.h"
#include "ledger/ledger_engines.h"
#include "replication/ledger_replication.h"

namespace mox::node {

void connectLedgerToMesh(LedgerEngines& engines, EnrollmentEngine& enrollment,
                         replication::LedgerReplication& replication, CitizenGateway& gateway);

}  // namespace mox::node

namespace mox::node {

// The engine records that travel with ledger events, stored as each engine keeps them: exchange
// orders (as replicas, with their subscribers told), vaults and issuance claims.
void connectEngineRecords(replication::LedgerReplication& replication, ExchangeEngine& exchange);

}  // namespace mox::node
