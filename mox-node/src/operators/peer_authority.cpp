/*
 * Decides whose records count here, from the operator registry and the founding_peers table.
 * authorisedNodes reads the union of both at the moment of the call, so a set kept by a caller can
 * go stale. revocationUpheld weighs the refusals in a record against the nodes registered in this
 * database.
 */
#include "operators/peer_authority.h"

#include <algorithm>

#include "operators/operator_registry.h"

namespace mox::node::operators {

using json::Json;

void ensureFounderSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS founding_peers (
  node_id   TEXT PRIMARY KEY,
  added_at  INTEGER NOT NULL
);
)sql");
}

bool addFounder(sqlite::Database& db, std::string_view nodeId, std::int64_t nowMs) {
  ensureFounderSchema(db);
  // A node already listed keeps its first added_at.
  if (db.queryOne("SELECT 1 AS k FROM founding_peers WHERE node_id = ?1", nodeId)) return false;
  db.execute("INSERT INTO founding_peers (node_id, added_at) VALUES (?1, ?2)", nodeId, nowMs);
  return true;
}

std::unordered_set<std::string> authorisedNodes(sqlite::Database& db) {
  ensureRegistrySchema(db);
  ensureFounderSchema(db);
  std::unordered_set<std::string> nodes;
  for (const auto& row : db.query("SELECT node_id FROM operator_registry WHERE status = ?1 "
                                  "UNION SELECT node_id FROM founding_peers",
                                  kRegistered)) {
    nodes.insert(json::getString(row, "node_id"));
  }
  return nodes;
}

// Expects a record that checkedRecord has passed, since voters are counted here without a look at
// signatures or repeats. With 3 other registered nodes the panel is 3 and takes 2 refusals; with 8
// it is 5 and takes 3.
bool revocationUpheld(sqlite::Database& db, const Json& record) {
  const auto candidate = json::getString(record, "node_id");
  std::unordered_set<std::string> registered;
  for (const auto& row : db.query(
           "SELECT node_id FROM operator_registry WHERE status = ?1 AND node_id <> ?2",
           kRegistered, candidate)) {
    registered.insert(json::getString(row, "node_id"));
  }
  const auto panel = std::min(registered.size(), kVetPanel);
  if (panel == 0) return false;  // nobody the registry admitted has spoken
  std::size_t refusals = 0;
  if (const auto* verdicts = json::find(record, "verdicts"); verdicts && verdicts->is_array()) {
    for (const auto& verdict : *verdicts) {
      // A verdict without `approve` is read as an approval, so it adds no refusal.
      if (!json::getBool(verdict, "approve", true) &&
          registered.contains(json::getString(verdict, "voter"))) {
        ++refusals;
      }
    }
  }
  return refusals * 2 > panel;
}

}  // namespace mox::node::operators
