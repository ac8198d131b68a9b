#include "storage/wal_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

namespace mox::node::storage {

WalSync::WalSync(sqlite::Database& db, sqlite::Database background,
                 asio::any_io_executor syncThread, asio::any_io_executor checkpointThread,
                 asio::any_io_executor writerThread, LedgerMark* mark,
                 asio::any_io_executor markThread)
    : _db(db),
      _background(std::move(background)),
      _syncThread(std::move(syncThread)),
      _checkpointThread(std::move(checkpointThread)),
      _mark(mark),
      _markThread(std::move(markThread)) {
  _walPath = sqlite3_filename_wal(sqlite3_db_filename(db.raw(), "main"));
  if (writerThread) _writeBehind = std::make_unique<LogWriteBehind>(_walPath, writerThread);
  // Replaces the automatic checkpoint, which would run inside the loop's commits.
  sqlite3_wal_hook(db.raw(), &WalSync::onCommit, this);
  // A log found at start may hold what the main file lacks: copied at the first quiet moment.
  _lastCommit = _uncopiedSince = std::chrono::steady_clock::now();
  _uncopied = true;
}

WalSync::~WalSync() {
  _lifeline.end();
  _jobs.wait();
  _writeBehind.reset();  // what is queued reaches the file while the writer is still there
  sqlite3_wal_autocheckpoint(_db.raw(), kCheckpointPages);  // the connection's own again
  if (_fd >= 0) ::close(_fd);
  if (_mainFd >= 0) ::close(_mainFd);
  try {
    _background.close();
  } catch (const std::exception& e) {
    spdlog::warn("[DB] closing the checkpoint connection failed: {}", e.what());
  }
}

int WalSync::onCommit(void* self, sqlite3*, const char*, int pages) {
  auto* sync = static_cast<WalSync*>(self);
  const auto now = std::chrono::steady_clock::now();
  sync->_lastCommit = now;
  if (!sync->_uncopied.exchange(true)) sync->_uncopiedSince = now;
  if (pages >= kCheckpointPages && !sync->_checkpointQueued.exchange(true)) {
    sync->_jobs.post(sync->_checkpointThread, [sync] { sync->_checkpoint(); });
  }
  return SQLITE_OK;
}

void WalSync::copyWhenQuiet() {
  if (!_uncopied) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - _lastCommit < kQuietBeforeCopy && now - _uncopiedSince < kLongestUncopied) return;
  if (_checkpointQueued.exchange(true)) return;
  _jobs.post(_checkpointThread, [this] { _checkpoint(); });
}

void WalSync::_checkpoint() {
  _checkpointQueued = false;
  _uncopied = false;  // a commit from now on sets it again
  // Where the log stands before the checkpoint looks at it. Should the log start over in
  // between, the checkpoint copies frames of the next generation, and the whole of this one
  // was copied before it could: what is recorded below holds either way.
  const auto before = _mark ? _mark->head() : LogPosition{};
  int logPages = 0;
  int copied = 0;
  // PASSIVE: copies what it can without making the writer wait; the writer starts the log
  // over once everything in it is copied.
  int rc = sqlite3_wal_checkpoint_v2(_background.raw(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                     &logPages, &copied);
  if (rc == SQLITE_OK && logPages >= _restartPages) rc = _restart(logPages, copied);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    spdlog::warn("[DB] checkpoint failed: {}", sqlite3_errmsg(_background.raw()));
  }
  if (rc != SQLITE_OK || copied != logPages) {
    _uncopied = true;  // a reader held back part of it: the next quiet moment tries again
    return;
  }
  if (logPages <= 0) return;
  // The checkpoint synced the main file before it returned.
  if (_mark) {
    _mark->absorbed(
        LogPosition{before.generation, before.salt, static_cast<std::uint32_t>(logPages)});
  }
  spdlog::debug("[DB] log copied into the database ({} frames)", logPages);
}

int WalSync::_restart(int& logPages, int& copied) {
  // A log written to all the time never starts over by itself: its writer starts it over only
  // when a checkpoint has copied all of it and no reader still uses it, and by the time a
  // checkpoint ends more has always been written. A RESTART checkpoint holds the writer off
  // while it copies the rest, syncs the log and the main file, and waits for the readers; to
  // keep that short, what the passes so far copied is flushed from the main file first, and
  // another pass copies what came meanwhile, until little does.
  const auto started = std::chrono::steady_clock::now();
  if (_mainFd < 0) {
    _mainFd = ::open(sqlite3_db_filename(_background.raw(), "main"), O_RDONLY | O_CLOEXEC);
  }
  for (int round = 0; round < kRestartRounds; ++round) {
    if (_mainFd < 0 || ::fdatasync(_mainFd) != 0) {
      // The passes so far stand; the log stays as long as it is.
      spdlog::error("[DB] syncing the database file failed: {}", std::strerror(errno));
      return SQLITE_OK;
    }
    const int before = logPages;
    const int rc = sqlite3_wal_checkpoint_v2(_background.raw(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                             &logPages, &copied);
    if (rc != SQLITE_OK) return rc;
    if (logPages - before < kRestartRest) break;
  }
  const int rc = sqlite3_wal_checkpoint_v2(_background.raw(), "main", SQLITE_CHECKPOINT_RESTART,
                                           &logPages, &copied);
  spdlog::debug("[DB] log of {} frames started over ({} ms)", logPages,
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count());
  return rc;
}

WalSync::Unsynced::Unsynced(sqlite::Database& db) : _db(db) {
  auto level = db.queryOne("PRAGMA synchronous");
  _previous = level ? json::getInt(*level, "synchronous") : 2;
  if (_previous > 1) db.exec("PRAGMA synchronous = NORMAL");  // else OFF or NORMAL already
}

WalSync::Unsynced::~Unsynced() {
  if (_previous <= 1) return;
  try {
    _db.exec("PRAGMA synchronous = " + std::to_string(_previous));
  } catch (const std::exception& e) {
    spdlog::error("[DB] restoring the sync level failed: {}", e.what());
  }
}

void WalSync::sync(asio::any_io_executor loop,
                   std::function<void(bool ok, std::uint64_t covered)> done) {
  ++_inFlight;
  auto report = _lifeline.guard([this, done = std::move(done)](bool ok, std::uint64_t covered) {
    --_inFlight;
    done(ok, covered);
  });
  _jobs.post(_syncThread, [this, loop, report = std::move(report)]() mutable {
    // Read before the log's writes are drained: a commit counted by now has queued them all.
    const auto covered = _counted.load(std::memory_order_acquire);
    // The mark moves to what the log holds now, once the disk has it (a commit written
    // meanwhile may be synced too, and is marked by the next sync).
    const auto written = _mark ? std::optional<LogPosition>(_mark->head()) : std::nullopt;
    // Without a thread of its own the mark is moved here, right behind the log's sync.
    const bool ok = _sync(_markThread ? std::nullopt : written);
    auto finish = [this, loop, covered, report = std::move(report)](bool held) mutable {
      // After a failed sync a later one proves nothing of the commits before it (the kernel
      // may have dropped their pages and cleared the error): the count stops for good.
      if (!held) _broken = true;
      if (!_broken) _durable.store(covered, std::memory_order_release);
      asio::post(loop,
                 [held, covered, report = std::move(report)]() mutable { report(held, covered); });
    };
    if (!_markThread) return finish(ok);
    // Written and synced on its own thread, in the order of the syncs, while the next sync of
    // the log runs.
    _jobs.post(_markThread, [this, ok, written, finish = std::move(finish)]() mutable {
      finish(ok && (!written || _mark->durable(*written)));
    });
  });
}

bool WalSync::syncNow() {
  return _sync(_mark ? std::optional<LogPosition>(_mark->head()) : std::nullopt);
}

bool WalSync::_sync(std::optional<LogPosition> written) {
  // The log's file must hold every frame queued so far before the disk is asked for it.
  if (_writeBehind && !_writeBehind->drain()) {
    spdlog::error("[DB] syncing {} failed: a write of the log failed before it", _walPath.string());
    return false;
  }
  std::lock_guard lock(_fdMutex);
  if (_fd < 0) _fd = ::open(_walPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (_fd < 0 || ::fdatasync(_fd) != 0) {
    spdlog::error("[DB] syncing {} failed: {}", _walPath.string(), std::strerror(errno));
    return false;
  }
  // Nobody hears of these commits before the mark covers them.
  return !written || _mark->durable(*written);
}

}  // namespace mox::node::storage
