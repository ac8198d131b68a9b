#pragma once
// The node's one database object, shared by every component: node.db in the data folder,
// page-encrypted, with the core schema, the governance defaults and the genesis supply pools
// in place once start() has run.

#include <filesystem>
#include <functional>
#include <memory>

#include "common/sqlite/sqlite.h"
#include "startup/component.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"
#include "storage/wal_sync.h"

namespace mox::node::storage {

inline constexpr const char* kDatabaseFile = "node.db";

class NodeDB final : public Component {
 public:
  // Opens (creating when missing) the database at a path; the real one opens it encrypted.
  // Called twice: the node's connection, then the one its helper thread checkpoints with.
  using Opener = std::function<sqlite::Database(const std::filesystem::path&)>;

  explicit NodeDB(std::filesystem::path dataDir);
  void setOpener(Opener opener) { _opener = std::move(opener); }

  std::string_view name() const override { return "database"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  // Valid between start() and stop().
  sqlite::Database& db();
  GovernanceParams& governance() { return *_governance; }
  SupplyPools& supply() { return *_supply; }
  // Group commit and background checkpoints; null when the log could not be set up.
  WalSync* walSync() { return _walSync.get(); }
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
  Opener _opener;
  sqlite::Database _db;
  std::unique_ptr<GovernanceParams> _governance;
  std::unique_ptr<SupplyPools> _supply;
  std::unique_ptr<WalSync> _walSync;
};

}  // namespace mox::node::storage
