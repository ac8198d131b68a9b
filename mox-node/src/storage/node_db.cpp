#include "storage/node_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <spdlog/spdlog.h>
#include <boost/asio/redirect_error.hpp>

#include "storage/core_schema.h"

namespace mox::node::storage {

namespace {

// SQLite creates a database file readable by everyone, whatever the process's umask, and gives
// its journal, log and shared-memory files the database's mode: made here first, owner-only,
// all of them stay that way.
void createOwnerOnly(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw StartupError("cannot create " + path.string() + ": " +
                       std::generic_category().message(errno));
  }
  ::close(fd);
}

}  // namespace

NodeDB::NodeDB(std::filesystem::path dataDir) : _path(std::move(dataDir) / kDatabaseFile) {}

asio::awaitable<void> NodeDB::start() {
  if (!_opener) throw StartupError("database: no way to open " + _path.string());
  std::error_code missing;
  if (!std::filesystem::exists(_path, missing)) createOwnerOnly(_path);
  try {
    _db = _opener(_path);
    // A quick look at the table list, which every statement needs: reading it authenticates
    // every page of it, so a damaged one is found now rather than by the first citizen.
    _db.query("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_schema");
  } catch (const sqlite::Error& e) {
    if (e.primaryCode() == SQLITE_NOTADB) {
      throw StartupError("cannot open " + _path.string() +
                         ": wrong database key, not a node database, or its first page is "
                         "damaged");
    }
    if (isStorageFault(e)) {
      const std::string rule(60, '=');
      const std::vector<std::string> block{
          rule,
          "  CANNOT START — the node database is damaged",
          "",
          "  " + _path.string(),
          "  fails its integrity check: a page of its table list does not",
          "  read back as the node wrote it (" + std::string(e.what()) + ").",
          "",
          "  Restore node.db from a backup and start the node again.",
          rule};
      for (const auto& line : block) spdlog::error("{}", line);
      throw StartupError("the node database is damaged");
    }
    throw StartupError("cannot open " + _path.string() + ": " + e.what());
  }
  _checkAndMark();
  // WAL: a commit appends its pages once instead of journalling them and writing them again,
  // and readers never wait for the writer. FULL makes every commit durable before it returns;
  // the ledger commits transfers in groups, so one sync covers many of them.
  const auto mode = _db.queryOne("PRAGMA journal_mode = WAL");
  _db.exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
  // The ledger's index on random ids (the transaction id) is looked up all over its
  // pages; with SQLite's 2 MiB a busy node reads and decrypts pages from the file for them
  // within minutes. Only pages read take memory.
  _db.exec("PRAGMA cache_size = -32768");
  const bool wal = mode && json::getString(*mode, "journal_mode") == "wal";
  if (wal && _syncThread && _checkpointThread) {
    _walSync = std::make_unique<WalSync>(_db, _opener(_path), _syncThread, _checkpointThread,
                                         _writerThread, _mark.get(), _markThread);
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
  if (_walSync) {
    _lifeline.start();
    _quietTimer = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
    asio::co_spawn(_quietTimer->get_executor(), _copyLogWhenQuiet(), asio::detached);
  }
  co_return;
}

void NodeDB::_checkAndMark() {
  const auto markFile = LedgerMark::pathFor(_path);
  auto logEnd = recoveredLog(_path);
  std::optional<MarkRecord> record;
  std::optional<std::string> missing;
  try {
    record = LedgerMark::read(markFile);
    if (record) missing = missingFromLog(*record, logEnd);
  } catch (const MarkError& e) {
    missing = std::string("the ledger mark cannot tell what was confirmed (") + e.what() + ")";
  }
  if (missing && !_allowShortLog) {
    for (const auto& line : shortLogBlock(_path, *missing)) spdlog::error("{}", line);
    // Closed as found: a checkpoint on close would write what is left into the database and
    // remove the log, which an operator may yet put back whole.
    sqlite3_db_config(_db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    _db.close();
    throw StartupError("the node database's log lost confirmed commits");
  }
  if (missing) {
    spdlog::warn("[DB] {}-wal: {}; starting from what is left (MOX_ALLOW_FRESH_LEDGER=1)",
                 _path.string(), *missing);
    // A log that ends short of what the database took in from it would have its frames read
    // over newer pages of the database: the database alone is then the more whole of the two.
    const auto& absorbed = record ? record->absorbed : std::nullopt;
    if (absorbed && logEnd.frame > 0 && logEnd.generation == absorbed->generation &&
        logEnd.salt == absorbed->salt && logEnd.frame < absorbed->frame) {
      _setLogAside();
      logEnd = recoveredLog(_path);
    }
    record.reset();
  }
  try {
    _mark = std::make_unique<LedgerMark>(markFile, record.value_or(MarkRecord{}), logEnd);
  } catch (const MarkError& e) {
    throw StartupError(e.what());
  }
  // The log's name as SQLite gives it to the VFS.
  _marking = std::make_unique<LogMarking>(
      sqlite3_filename_wal(sqlite3_db_filename(_db.raw(), "main")), *_mark);
}

void NodeDB::_setLogAside() {
  sqlite3_db_config(_db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  _db.close();
  const auto log = std::filesystem::path(_path).concat("-wal");
  const auto aside = std::filesystem::path(_path).concat("-wal.short");
  std::error_code ec;
  std::filesystem::rename(log, aside, ec);
  if (ec) throw StartupError("cannot set " + log.string() + " aside: " + ec.message());
  std::filesystem::remove(std::filesystem::path(_path).concat("-shm"), ec);
  spdlog::warn("[DB] {} ends short of what node.db holds of it: set aside as {}", log.string(),
               aside.string());
  _db = _opener(_path);
  _db.query("SELECT name FROM sqlite_schema");
}

asio::awaitable<void> NodeDB::_copyLogWhenQuiet() {
  const auto alive = _lifeline.token();
  while (alive) {
    _quietTimer->expires_after(kQuietCheckInterval);
    boost::system::error_code ec;
    co_await _quietTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!alive || ec) co_return;
    if (_walSync) _walSync->copyWhenQuiet();
  }
}

void NodeDB::stop() noexcept {
  _lifeline.end();
  if (_quietTimer) _quietTimer->cancel();
  _walSync.reset();
  _supply.reset();
  _governance.reset();
  try {
    // The last connection copies the log back and removes it; the mark hears of it first.
    _db.close();
  } catch (const std::exception& e) {
    spdlog::warn("[DB] closing the database failed: {}", e.what());
  }
  _marking.reset();
  _mark.reset();
}

void NodeDB::reportFault(std::string_view operation, const sqlite::Error& error) {
  const auto now = std::chrono::steady_clock::now();
  if (_lastFaultScan == std::chrono::steady_clock::time_point{} ||
      now - _lastFaultScan >= kFaultScanInterval) {
    _lastFaultScan = now;
    std::string names;
    for (const auto& name : unreadableTables(_db)) names += (names.empty() ? "" : ", ") + name;
    _damaged = names.empty() ? std::string("none found") : names;
  }
  spdlog::error("[DB] STORAGE FAULT: {} failed ({}); damaged: {}. Restore {} from a backup.",
                operation, error.what(), _damaged, _path.string());
}

bool isStorageFault(const sqlite::Error& error) {
  const int code = error.primaryCode();
  return code == SQLITE_IOERR || code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::vector<std::string> unreadableTables(sqlite::Database& db) {
  std::vector<std::string> names;
  try {
    for (const auto& row : db.query("SELECT name FROM sqlite_schema WHERE rootpage > 0")) {
      names.push_back(json::getString(row, "name"));
    }
  } catch (const sqlite::Error&) {
    return {"sqlite_schema"};
  }
  std::vector<std::string> damaged;
  for (const auto& name : names) {
    try {
      // Walks every page of the table or index, each of which the storage authenticates.
      db.queryOne("SELECT count(*) FROM dbstat WHERE name = ?1", name);
    } catch (const sqlite::Error& e) {
      if (isStorageFault(e)) damaged.push_back(name);
    }
  }
  return damaged;
}

std::optional<std::vector<std::string>> lostDatabaseBlock(
    const std::filesystem::path& dataDir, const std::vector<std::string>& keyFiles) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> present;
  for (const auto& name : keyFiles) {
    if (fs::exists(dataDir / name, ec)) present.push_back(name);
  }
  if (present.empty()) return std::nullopt;
  const auto path = dataDir / kDatabaseFile;
  const bool exists = fs::exists(path, ec);
  if (exists && fs::file_size(path, ec) > 0 && !ec) return std::nullopt;

  std::string keys;
  for (const auto& name : present) keys += (keys.empty() ? "" : " and ") + name;
  const std::string rule(60, '=');
  return std::vector<std::string>{
      rule,
      "  CANNOT START — the node database is " + std::string(exists ? "empty" : "missing"),
      "",
      "  " + path.string(),
      "  is " + std::string(exists ? "empty" : "missing") + ", but this data folder holds " + keys,
      "  from an earlier run. Starting now would begin a new, empty ledger",
      "  under the same node ID: every citizen of this node would lose",
      "  their enrolment and balance here.",
      "",
      "  Put node.db back (from a backup), or, to begin a new ledger on",
      "  purpose, set MOX_ALLOW_FRESH_LEDGER=1 and start the node again.",
      rule};
}

sqlite::Database& NodeDB::db() {
  if (!_db.isOpen()) throw std::logic_error("the node database is not open");
  return _db;
}

}  // namespace mox::node::storage
