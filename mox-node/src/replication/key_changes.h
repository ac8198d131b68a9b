#pragma once
// Guardians and recovered keys on every node. A guardian named on one node ("guardian_add"
// event) is stored everywhere once the citizen's signed request checks out with the key this
// node holds for them; a completed guardian recovery ("key_change" event) replaces the
// citizen's key everywhere once enough of the citizen's guardians (the governed threshold), as
// this node knows them, signed an approval of that recovery, and the old key is the one held
// here. The node then greets only the new key and closes the old key's connections (4007).

#include "gateway/citizen_gateway.h"
#include "replication/ledger_replication.h"

namespace mox::node::replication {

void connectKeyChanges(LedgerReplication& replication, CitizenGateway& gateway);

// The appliers, for tests: a record of each kind as it travels.
ApplyResult applyGuardianAdded(sqlite::Database& db, const json::Json& record);
ApplyResult applyKeyChange(sqlite::Database& db, const json::Json& record);

}  // namespace mox::node::replication
