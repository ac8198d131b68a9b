#pragma once
// The network's governance parameters: a text key with a text value. Every parameter the node
// reads has a built-in default, written into the table at start when the key is missing, so a
// fresh node answers with the same values as one that has followed every vote.
//
// The forum's switch goes by two names: `mox_enclave` (what the forum reads and the constitution
// shows) and `citizen_forum` (what older nodes and the app's snapshot carry). They are one
// switch: a write of either writes both, and a node that holds only one takes its value for
// the other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::node::storage {

class GovernanceParams {
 public:
  using Default = std::pair<std::string_view, std::string_view>;
  static const std::vector<Default>& defaults();
  static std::optional<std::string_view> defaultOf(std::string_view key);
  // The keys a write of `key` writes: the key, and its other name where it has one.
  static std::vector<std::string_view> linkedKeys(std::string_view key);

  explicit GovernanceParams(sqlite::Database& db) : _db(db) {}

  // Adds every missing default; returns how many rows it added.
  int seedDefaults();

  // The stored value, else the built-in default, else nullopt.
  std::optional<std::string> find(std::string_view key);
  std::string get(std::string_view key) { return find(key).value_or(std::string()); }
  std::int64_t getInt(std::string_view key, std::int64_t fallback);
  double getDouble(std::string_view key, double fallback);
  // Writes the key and its other name, in one transaction.
  void set(std::string_view key, std::string_view value);
  // Every stored parameter as a key → value object, in key order.
  json::Json all();

  // How many times set() and seedDefaults() have run in this process, on any database:
  // whoever keeps a parameter's value reads it again once this has moved. Parameters change
  // only through those two (a vote's result, a start), so a value kept that way is never stale.
  static std::uint64_t writes();

 private:
  sqlite::Database& _db;
};

}  // namespace mox::node::storage
