#include "storage/node_db.h"

#include <spdlog/spdlog.h>

#include "storage/core_schema.h"

namespace mox::node::storage {

NodeDB::NodeDB(std::filesystem::path dataDir) : _path(std::move(dataDir) / kDatabaseFile) {}

asio::awaitable<void> NodeDB::start() {
  if (!_opener) throw StartupError("database: no way to open " + _path.string());
  try {
    _db = _opener(_path);
  } catch (const sqlite::Error& e) {
    if (e.primaryCode() == SQLITE_NOTADB) {
      throw StartupError("cannot open " + _path.string() +
                         ": wrong database key or not a node database");
    }
    throw StartupError("cannot open " + _path.string() + ": " + e.what());
  }
  // WAL: a commit appends its pages once instead of journalling them and writing them again,
  // and readers never wait for the writer. FULL makes every commit durable before it returns;
  // the ledger commits transfers in groups, so one sync covers many of them.
  const auto mode = _db.queryOne("PRAGMA journal_mode = WAL");
  _db.exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
  const bool wal = mode && json::getString(*mode, "journal_mode") == "wal";
  if (wal && _syncThread && _checkpointThread) {
    _walSync = std::make_unique<WalSync>(_db, _opener(_path), _syncThread, _checkpointThread);
  } else if (!wal) {
    spdlog::warn("[DB] {} keeps a rollback journal: every commit waits for the disk",
                 _path.string());
  }
  const int version = sqlite::migrate(_db, coreSchema());
  _governance = std::make_unique<GovernanceParams>(_db);
  _supply = std::make_unique<SupplyPools>(_db);
  const int params = _governance->seedDefaults();
  const int pools = _supply->seedGenesis();
  spdlog::info("      ✓ Database: {} (schema {}, {} new parameters, {} new pools)", _path.string(),
               version, params, pools);
  if (pools > 0) {
    spdlog::info("[SUPPLY] Genesis: {} pools written, cap {} seeds", pools, kSupplyCapSeeds);
  }
  logSupplyInvariant(_supply->check());
  co_return;
}

void NodeDB::stop() noexcept {
  _walSync.reset();
  _supply.reset();
  _governance.reset();
  try {
    _db.close();
  } catch (const std::exception& e) {
    spdlog::warn("[DB] closing the database failed: {}", e.what());
  }
}

sqlite::Database& NodeDB::db() {
  if (!_db.isOpen()) throw std::logic_error("the node database is not open");
  return _db;
}

}  // namespace mox::node::storage
