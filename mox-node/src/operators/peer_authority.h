#pragma once
// Whose records this node takes. A node that proves its key on the mesh is a peer; what it
// replicates counts here only once this node authorises it:
//  - the operator registry holds it as registered, or
//  - it is one of the network's first nodes for this node: a node met at an address of
//    MOX_PEERS during this node's first run (kept, so that it stays one after restarts).
// A revoked or pending node is no longer, or not yet, authorised.
//
// Revocation needs the registry's majority: a record that says revoked stands only when more
// than half of a full panel of registered nodes refused — min(kVetPanel, the registered nodes
// other than the candidate) — counting only the refusals of registered nodes. So one peer, or
// any number of nodes the registry never admitted, cannot revoke a node once the registry
// holds two others; a node alone with its one registered peer is revoked by that peer.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::node::operators {

void ensureFounderSchema(sqlite::Database& db);
// Records `nodeId` as one of the network's first nodes; false when it already was.
bool addFounder(sqlite::Database& db, std::string_view nodeId, std::int64_t nowMs);

// The nodes authorised here now: registered in the registry, or first nodes.
std::unordered_set<std::string> authorisedNodes(sqlite::Database& db);

// Whether a checked record that says revoked has the registry's majority behind it.
bool revocationUpheld(sqlite::Database& db, const json::Json& record);

}  // namespace mox::node::operators
