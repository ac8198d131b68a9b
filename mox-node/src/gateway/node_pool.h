#pragma once
// The node pool: the other nodes this node has met on the peer mesh, with the address it met
// them at and when it last heard of them. It feeds the signed /relay-pool list and the relays
// that the gateway offers citizens.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "storage/database_source.h"

namespace mox::node {

inline constexpr std::int64_t kPoolFeedWindowMs = 7LL * 24 * 3600 * 1000;  // /relay-pool
inline constexpr std::size_t kPoolFeedMaxNodes = 500;
// A node heard of within this time counts as alive for the relay list.
inline constexpr std::int64_t kPoolAliveWindowMs = 15LL * 60 * 1000;
inline constexpr std::string_view kUnknownNodeVersion = "1.0.0";

struct PoolEntry {
  std::string nodeId;   // 64 lower-case hex
  std::string address;  // host:port of its peer mesh
  std::int64_t lastSeenMs = 0;
  std::string version;  // empty when it never said
};

class NodePool {
 public:
  explicit NodePool(DatabaseSource source) : _source(std::move(source)) {}
  explicit NodePool(sqlite::Database& db) : _source([&db]() -> sqlite::Database& { return db; }) {}

  void ensureSchema();
  // Records a sighting; a newer sighting replaces address and version (an empty version keeps
  // the one known).
  void record(std::string_view nodeId, std::string_view address, std::string_view version,
              std::int64_t seenMs);
  // Entries seen since `sinceMs`, most recently seen first.
  std::vector<PoolEntry> seenSince(std::int64_t sinceMs, std::size_t limit);
  // Distinct hosts of the nodes seen within the alive window, most recently seen first.
  std::vector<std::string> aliveHosts(std::int64_t nowMs, std::size_t limit);

 private:
  sqlite::Database& _db() { return _source(); }
  DatabaseSource _source;
};

// The host part of "host:port" ("[v6]:port" gives the v6 address without brackets).
std::string hostOf(std::string_view address);

}  // namespace mox::node
