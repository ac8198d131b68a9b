#pragma once
// The node's one database object, shared by every component: node.db in the data folder,
// page-encrypted, with the core schema, the governance defaults and the genesis supply pools
// in place once start() has run.

#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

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
  // The threads of group commit and background checkpoints (NodeThreads' log sync and
  // checkpoint). Without them every commit waits for the disk.
  void setLogThreads(asio::any_io_executor syncThread, asio::any_io_executor checkpointThread) {
    _syncThread = std::move(syncThread);
    _checkpointThread = std::move(checkpointThread);
  }

  std::string_view name() const override { return "database"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  // Valid between start() and stop().
  sqlite::Database& db();
  GovernanceParams& governance() { return *_governance; }
  SupplyPools& supply() { return *_supply; }
  // Group commit and background checkpoints; null without log threads, or when the log could
  // not be set up.
  WalSync* walSync() { return _walSync.get(); }
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
  Opener _opener;
  asio::any_io_executor _syncThread;
  asio::any_io_executor _checkpointThread;
  sqlite::Database _db;
  std::unique_ptr<GovernanceParams> _governance;
  std::unique_ptr<SupplyPools> _supply;
  std::unique_ptr<WalSync> _walSync;
};

}  // namespace mox::node::storage
