#pragma once
// A database file that a service opens lazily on the SQLite worker and keeps for the life of the
// process. The handle is touched only by worker jobs; `run` hands a job the open database,
// reopening it (and bringing its schema up to date) when the file's path has changed, as it does
// when tests move the app data folder.

#include <QString>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "common/sqlite/sqlite.h"
#include "platform/sqlite_worker.h"

namespace mox::platform {

class WorkerDatabase {
 public:
  // `path` names the file at the moment of each call; `prepare` runs once after every open
  // (schema upgrades).
  WorkerDatabase(std::function<QString()> path, std::function<void(sqlite::Database&)> prepare)
      : _path(std::move(path)), _prepare(std::move(prepare)) {}

  template <class T>
  QCoro::Task<T> run(std::function<T(sqlite::Database&)> job) {
    // Named before the co_await: g++ 12 destroys a closure built inside a co_await expression
    // twice when its captures own memory.
    std::function<T()> work = [this, file = _path().toStdString(), job = std::move(job)]() -> T {
      return job(_open(file));
    };
    if constexpr (std::is_void_v<T>) {
      co_await SqliteWorker::current().run<void>(std::move(work));
    } else {
      T result = co_await SqliteWorker::current().run<T>(std::move(work));
      co_return result;
    }
  }

  // Closes the file; the next `run` opens it again.
  QCoro::Task<void> close() {
    std::function<void()> work = [this] {
      _db.close();
      _openPath.clear();
    };
    co_await SqliteWorker::current().run<void>(std::move(work));
  }

 private:
  sqlite::Database& _open(const std::string& file) {
    if (_db.isOpen() && _openPath == file) return _db;
    _db.close();
    _db = sqlite::Database::open(file);
    _prepare(_db);
    _openPath = file;
    return _db;
  }

  std::function<QString()> _path;
  std::function<void(sqlite::Database&)> _prepare;
  sqlite::Database _db;   // worker thread only
  std::string _openPath;  // worker thread only
};

}  // namespace mox::platform
