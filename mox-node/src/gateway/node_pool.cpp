/*
 * Keeps one database row per node and reads it back by how recently the node was heard of.
 * Sightings may arrive out of order: record() merges them so that last_seen never goes back, and
 * both queries filter and sort on that column.
 */
#include "gateway/node_pool.h"

#include <unordered_set>

namespace mox::node {

void NodePool::ensureSchema() {
  _db().exec(R"sql(
CREATE TABLE IF NOT EXISTS node_pool (
  node_id     TEXT PRIMARY KEY,
  address     TEXT NOT NULL,
  version     TEXT NOT NULL DEFAULT '',
  first_seen  INTEGER NOT NULL,
  last_seen   INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS node_pool_by_last_seen ON node_pool (last_seen);
)sql");
}

void NodePool::record(std::string_view nodeId, std::string_view address, std::string_view version,
                      std::int64_t seenMs) {
  // Bare column names in the update mean the stored row. With last_seen 200, a sighting at 150
  // changes nothing, while one at 200 or later replaces the address; first_seen stays as first
  // inserted.
  _db().execute(
      "INSERT INTO node_pool (node_id, address, version, first_seen, last_seen) "
      "VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT (node_id) DO UPDATE SET "
      "address = CASE WHEN ?4 >= last_seen THEN ?2 ELSE address END, "
      "version = CASE WHEN ?4 >= last_seen AND ?3 <> '' THEN ?3 ELSE version END, "
      "last_seen = MAX(last_seen, ?4)",
      nodeId, address, version, seenMs);
}

std::vector<PoolEntry> NodePool::seenSince(std::int64_t sinceMs, std::size_t limit) {
  std::vector<PoolEntry> out;
  // node_id breaks ties, so equal times give a stable order.
  auto st = _db().prepare(
      "SELECT node_id, address, last_seen, version FROM node_pool WHERE last_seen >= ?1 "
      "ORDER BY last_seen DESC, node_id LIMIT ?2");
  st.bindAll(sinceMs, static_cast<std::int64_t>(limit));
  while (st.step()) {
    out.push_back({st.columnText(0), st.columnText(1), st.columnInt64(2), st.columnText(3)});
  }
  return out;
}

std::vector<std::string> NodePool::aliveHosts(std::int64_t nowMs, std::size_t limit) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto st = _db().prepare(
      "SELECT address FROM node_pool WHERE last_seen >= ?1 ORDER BY last_seen DESC, node_id");
  st.bindAll(nowMs - kPoolAliveWindowMs);
  // The limit counts distinct hosts, not rows, so it can't be a LIMIT in the query; a host shared
  // by several nodes ranks by its newest sighting.
  while (st.step() && out.size() < limit) {
    auto host = hostOf(st.columnText(0));
    if (!host.empty() && seen.insert(host).second) out.push_back(std::move(host));
  }
  return out;
}

std::string hostOf(std::string_view address) {
  if (address.starts_with('[')) {
    const auto end = address.find(']');
    // For "[::1]:443" the bracket is at 4, so three characters from 1 give "::1"; without a
    // closing bracket the rest of the text is taken.
    return std::string(address.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  const auto colon = address.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || address.find(':') != colon) return std::string(address);
  return std::string(address.substr(0, colon));
}

}  // namespace mox::node
