#pragma once
// Group commit for the node database, and its checkpoints off the event loop.
//
// A writer commits without waiting for the disk (Unsynced), keeps its answers, and asks for
// one sync of the write-ahead log on the helper thread; when it is done every commit made
// before it began is durable, and the answers may go out. One sync covers as many commits as
// arrived while the previous one ran, and the event loop never waits for the disk.
//
// Copying the log back into the database (a checkpoint) runs on another helper thread, on a
// second connection of its own, once the log has grown past a number of pages: the loop's
// commits no longer stop for it. Commits of everybody else keep the connection's own sync
// level (FULL on the node: durable before they return).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/sqlite/sqlite.h"
#include "startup/asio.h"

namespace mox::node::storage {

class WalSync {
 public:
  static constexpr int kCheckpointPages = 1000;

  // `db` must be in WAL mode; `background` is a second connection to the same file, used only
  // by the helper thread from now on. Takes over checkpointing from `db`.
  WalSync(sqlite::Database& db, sqlite::Database background);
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

  // Syncs the log on the helper thread; `done(ok)` runs on `loop` afterwards.
  void sync(asio::any_io_executor loop, std::function<void(bool ok)> done);
  // Syncs the log on the calling thread (shutting down).
  bool syncNow();
  bool syncing() const { return _inFlight; }

 private:
  static int onCommit(void* self, sqlite3* db, const char* schema, int pages);
  bool _sync();
  void _checkpoint();

  sqlite::Database& _db;
  sqlite::Database _background;  // the helper thread's
  std::filesystem::path _walPath;
  std::mutex _fdMutex;
  int _fd = -1;  // the log, opened by the first sync
  bool _inFlight = false;
  std::atomic<bool> _checkpointQueued = false;
  // Completions already posted to the loop run only while this object lives.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
  asio::thread_pool _worker{1};
  // Checkpoints take a while; on a thread of their own, syncs never wait behind one.
  asio::thread_pool _checkpointer{1};
};

}  // namespace mox::node::storage
