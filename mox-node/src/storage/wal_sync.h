#pragma once
// Group commit for the node database, and its checkpoints off the event loop.
//
// A writer commits without waiting for the disk (Unsynced), keeps its answers, and asks for
// one sync of the write-ahead log on the helper thread; when it is done every commit made
// before it began is durable, and the answers may go out. One sync covers as many commits as
// arrived while the previous one ran (a sync asked for meanwhile begins as soon as it ends),
// and the event loop never waits for the disk.
//
// Copying the log back into the database (a checkpoint) runs on another thread, on a second
// connection of its own, once the log has grown past a number of pages: the loop's commits no
// longer stop for it. Commits of everybody else keep the connection's own sync level (FULL on
// the node: durable before they return).
//
// With a writer thread too, the log's frames are sealed and written there (LogWriteBehind):
// a commit on the loop only queues them, and a sync waits for the writes queued before it and
// fails when one of them failed.
//
// With a ledger mark, each sync moves it to the last commit written before the sync began, once
// the disk has them, and only then reports; a checkpoint that copied the whole log says so in
// it. With a thread of its own for the mark, the mark of one sync is written and synced while
// the next sync of the log runs: two waits for the disk at once rather than one after the other.
//
// A log that has been quiet for a few seconds, or that has held commits the main file lacks for
// a minute, is copied back then: at rest the main file holds the ledger, not the log.
//
// The threads are NodeThreads' log-sync, checkpoint and log-writer threads; this object waits
// for what it posted to them before it goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "common/sqlite/sqlite.h"
#include "startup/asio.h"
#include "startup/lifeline.h"
#include "storage/encrypted_vfs.h"
#include "storage/ledger_mark.h"
#include "storage/log_write_behind.h"

namespace mox::node::storage {

class WalSync {
 public:
  static constexpr int kCheckpointPages = 1000;
  // A log this long (about 1 GiB) is started over by the checkpoint, which holds the writer off
  // for a moment then: a log written to without a pause would grow for as long as that lasts.
  static constexpr int kRestartPages = 256 * kCheckpointPages;
  // Before it does, passes that leave the writer alone copy what came during the one before, up
  // to this many times or until fewer pages than this came.
  static constexpr int kRestartRounds = 3;
  static constexpr int kRestartRest = 512;
  static constexpr std::chrono::seconds kQuietBeforeCopy{5};
  static constexpr std::chrono::seconds kLongestUncopied{60};

  // `db` must be in WAL mode; `background` is a second connection to the same file, used only
  // on `checkpointThread` from now on. Takes over checkpointing from `db`. Without a
  // `writerThread` the log is written by whoever commits. `mark`, when given, outlives this;
  // without a `markThread` the sync thread writes it.
  WalSync(sqlite::Database& db, sqlite::Database background, asio::any_io_executor syncThread,
          asio::any_io_executor checkpointThread, asio::any_io_executor writerThread = {},
          LedgerMark* mark = nullptr, asio::any_io_executor markThread = {});
  ~WalSync();
  WalSync(const WalSync&) = delete;
  WalSync& operator=(const WalSync&) = delete;

  // While one lives, commits on `db` do not wait for the disk: the log may then hold commits
  // that a power cut would lose until the next sync(). Make it before the transaction begins
  // (SQLite refuses the change inside one); the connection's own level comes back with it.
  class Unsynced {
   public:
    explicit Unsynced(sqlite::Database& db);
    ~Unsynced();
    Unsynced(const Unsynced&) = delete;
    Unsynced& operator=(const Unsynced&) = delete;

   private:
    sqlite::Database& _db;
    std::int64_t _previous = 0;
  };

  // Counts a commit that a sync must cover, and returns its number (from 1). The loop's
  // thread, after the commit.
  std::uint64_t countCommit() { return _counted.fetch_add(1, std::memory_order_release) + 1; }
  // Syncs the log on the sync thread; `done(ok, covered)` runs on `loop` afterwards, unless
  // this object is gone by then: every commit made before the sync began is durable, and
  // `covered` is the number of the last one counted by then. Syncs asked for while one runs
  // follow it at once, in order, without waiting for the loop. The loop's thread.
  void sync(asio::any_io_executor loop, std::function<void(bool ok, std::uint64_t covered)> done);
  // Syncs the log on the calling thread (shutting down).
  bool syncNow();
  bool syncing() const { return _inFlight > 0; }
  // Starts the log over at `pages` rather than kRestartPages (tests). Before any commit.
  void restartLogAt(int pages) { _restartPages = pages; }
  // The last commit counted that a finished sync covers, as soon as the disk has it: it may be
  // ahead of the completions still on their way to the loop. Any thread.
  std::uint64_t durable() const { return _durable.load(std::memory_order_acquire); }
  int syncsInFlight() const { return _inFlight; }
  // Copies the log back on the checkpoint thread if it has been quiet for kQuietBeforeCopy, or
  // has held commits the main file lacks for kLongestUncopied. The loop's thread, now and then.
  void copyWhenQuiet();

 private:
  static int onCommit(void* self, sqlite3* db, const char* schema, int pages);
  // Drains and syncs the log; moves the mark to `written` afterwards when given.
  bool _sync(std::optional<LogPosition> written);
  void _checkpoint();
  // Copies the rest of a long log and has the next commit start it over. SQLite's result code.
  int _restart(int& logPages, int& copied);

  sqlite::Database& _db;              // the loop's
  sqlite::Database _background;       // the checkpoint thread's
  asio::any_io_executor _syncThread;  // checkpoints take a while: syncs never wait behind one
  asio::any_io_executor _checkpointThread;
  std::filesystem::path _walPath;                // constant
  std::unique_ptr<LogWriteBehind> _writeBehind;  // drained by every sync
  LedgerMark* _mark;
  asio::any_io_executor _markThread;  // the mark's writes and syncs, in order
  std::mutex _fdMutex;
  int _fd = -1;  // the log, opened by the first sync; the sync thread and syncNow(), under _fdMutex
  int _mainFd = -1;  // the main file, opened by the first restart; the checkpoint thread's
  int _restartPages = kRestartPages;
  int _inFlight = 0;                        // the loop's
  std::atomic<std::uint64_t> _counted = 0;  // commits counted; read as a sync begins
  // Set after each sync that held (and its mark), by the sync or the mark thread, in order.
  std::atomic<std::uint64_t> _durable = 0;
  std::atomic<bool> _broken = false;  // a sync or the mark failed
  // Set on the loop (the commit hook runs in the loop's commits), cleared by the checkpoint.
  std::atomic<bool> _checkpointQueued = false;
  // Commits since the last checkpoint that copied the whole log: set by the loop's commits,
  // cleared as a checkpoint begins (and set again when it could not copy everything).
  std::atomic<bool> _uncopied = false;
  std::chrono::steady_clock::time_point _lastCommit{};     // the loop's
  std::chrono::steady_clock::time_point _uncopiedSince{};  // the loop's
  Lifeline _lifeline;                                      // completions posted to the loop
  Jobs _jobs;  // what runs on the two threads; declared last, waited for first
};

}  // namespace mox::node::storage
