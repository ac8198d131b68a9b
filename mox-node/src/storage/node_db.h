#pragma once
// The node's one database object, shared by every component: node.db in the data folder,
// page-encrypted, with the core schema, the governance defaults and the genesis supply pools
// in place once start() has run.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/sqlite/sqlite.h"
#include "startup/component.h"
#include "startup/lifeline.h"
#include "storage/governance_params.h"
#include "storage/ledger_mark.h"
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
  // The threads of group commit, background checkpoints, the log's writes and the ledger mark
  // (NodeThreads' log sync, checkpoint, log writer and ledger mark). Without the first two every
  // commit waits for the disk; without the writer, commits write the log themselves; without
  // the mark's, the sync thread writes it.
  void setLogThreads(asio::any_io_executor syncThread, asio::any_io_executor checkpointThread,
                     asio::any_io_executor writerThread = {},
                     asio::any_io_executor markThread = {}) {
    _syncThread = std::move(syncThread);
    _checkpointThread = std::move(checkpointThread);
    _writerThread = std::move(writerThread);
    _markThread = std::move(markThread);
  }

  // A log that lost commits the ledger mark says were confirmed (ledger_mark.h) is refused at
  // start; with this set (MOX_ALLOW_FRESH_LEDGER) the node starts on what is left instead.
  void setAllowShortLog(bool allow) { _allowShortLog = allow; }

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
  // Logs a request that failed on a damaged page, with the tables that no longer read back
  // (found by reading them all, at most once a minute).
  void reportFault(std::string_view operation, const sqlite::Error& error);

 private:
  // Checks the log against the ledger mark and starts marking; refuses a short log unless
  // allowed. Right after the database's first read, before anything is written.
  void _checkAndMark();
  // Closes the database, renames its log to node.db-wal.short and opens it again without.
  void _setLogAside();
  asio::awaitable<void> _copyLogWhenQuiet();

  std::filesystem::path _path;
  Opener _opener;
  asio::any_io_executor _syncThread;
  asio::any_io_executor _checkpointThread;
  asio::any_io_executor _writerThread;
  asio::any_io_executor _markThread;
  // Before the database: a start that failed half-way closes it in the destructor, and the
  // removal of the log must still reach the mark.
  std::unique_ptr<LedgerMark> _mark;
  std::unique_ptr<LogMarking> _marking;  // the log's writes, syncs and removal to the mark
  sqlite::Database _db;
  std::unique_ptr<GovernanceParams> _governance;
  std::unique_ptr<SupplyPools> _supply;
  std::unique_ptr<WalSync> _walSync;
  bool _allowShortLog = false;
  Lifeline _lifeline;  // the quiet-log timer's
  std::unique_ptr<asio::steady_timer> _quietTimer;
  static constexpr std::chrono::seconds kQuietCheckInterval{1};
  static constexpr std::chrono::minutes kFaultScanInterval{1};
  std::chrono::steady_clock::time_point _lastFaultScan{};
  std::string _damaged;
};

// A failure of the file under the database rather than of the statement: a page that does not
// authenticate, a corrupt structure, an unreadable file.
bool isStorageFault(const sqlite::Error& error);

// The tables and indexes with a page that no longer reads back ("sqlite_schema" when the table
// list itself does not). Reads the whole database: for reporting a fault, not for a request.
std::vector<std::string> unreadableTables(sqlite::Database& db);

// node.db as found in a data folder that was used before (it holds one of `keyFiles`, the node's
// identity or the database key): nullopt when it is there with content, else the lines of the
// block that refuses to start. Starting without it would write a fresh genesis under the same
// node id, and every citizen of the node would find themselves not enrolled. A folder that
// holds none of the key files is a first start and passes.
std::optional<std::vector<std::string>> lostDatabaseBlock(const std::filesystem::path& dataDir,
                                                          const std::vector<std::string>& keyFiles);

}  // namespace mox::node::storage
