/*
 * Keeps palm enrollments in a SQLite table behind one shared handle. The coroutines here wrap
 * their work on the handle in a job and await it on the SQLite worker, so the handle is not
 * touched on the caller's side. Saving goes through init first, which creates or upgrades the
 * table when no handle is open; closing drops the handle, and the next init opens the file anew.
 */
#include "biometrics/palm_local_store.h"

#include <QDateTime>
#include <QDir>

#include <functional>
#include <memory>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "platform/app_paths.h"
#include "platform/sqlite_worker.h"

namespace mox::sdk {
namespace {

using sqlite::Database;
using Worker = platform::SqliteWorker;

// Touched only inside worker jobs.
std::unique_ptr<Database> openDatabase;

constexpr const char* kCreateTable = R"sql(
CREATE TABLE IF NOT EXISTS palm_enrollments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  quendal_id TEXT NOT NULL,
  hand_type TEXT NOT NULL DEFAULT 'LEFT',
  embedding TEXT NOT NULL,
  helper_data TEXT NOT NULL,
  key_hash TEXT NOT NULL,
  enrolled_at INTEGER NOT NULL,
  quantize_threshold REAL NOT NULL DEFAULT 0.0,
  UNIQUE(quendal_id, hand_type)
))sql";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_palm_mox ON palm_enrollments (quendal_id)";

void open(const std::string& file) {
  if (openDatabase) return;
  auto db = std::make_unique<Database>(Database::open(file));
  // Read before migrate runs, because the step must know the version the file came with; SQLite
  // reports 0 for a new file.
  const int from = db->userVersion();
  sqlite::migrate(
      *db, {sqlite::Migration{PalmLocalStore::kSchemaVersion, "", [from](Database& d) {
                                d.exec(kCreateTable);
                                d.exec(kCreateIndex);
                                // A file at version 1 goes on to the ALTER, since CREATE TABLE IF
                                // NOT EXISTS leaves the columns of an existing table as they are.
                                if (from == 0) return;
                                // Files of the first version may lack the threshold column; where
                                // the table was just made it exists and this fails harmlessly.
                                try {
                                  d.exec(
                                      "ALTER TABLE palm_enrollments ADD COLUMN quantize_threshold "
                                      "REAL NOT NULL DEFAULT 0.0");
                                } catch (const sqlite::Error&) {
                                }
                              }}});
  // Published only after migrate has returned: if it throws, the local handle is dropped and the
  // next init starts over.
  openDatabase = std::move(db);
}

}  // namespace

QString PalmLocalStore::path() {
  return QDir(platform::AppPaths::moxDatabasesDir()).filePath(QString::fromLatin1(kFileName));
}

QCoro::Task<void> PalmLocalStore::init() {
  std::function<void()> job = [file = path().toStdString()] { open(file); };
  co_await Worker::current().run<void>(std::move(job));
}

QCoro::Task<bool> PalmLocalStore::saveEnrollment(QString quendalId, std::vector<double> embedding,
                                                 EnrollmentResult binding) {
  // Awaited outside the job's try block, so a failed open reaches the caller as an exception and
  // not as false.
  co_await init();
  const std::string id = quendalId.toStdString();
  const std::string embeddingText = json::compact(json::Json(embedding));
  const double threshold = binding.threshold;
  const std::int64_t now = QDateTime::currentSecsSinceEpoch();
  std::function<bool()> job = [id, embeddingText, threshold, now] {
    // A closeDb job may have run between init's job and this one.
    if (!openDatabase) return false;
    try {
      // A second save for the same ID conflicts on UNIQUE(quendal_id, hand_type); SQLite then
      // deletes the old row and inserts a new one under a new id.
      openDatabase->execute(
          "INSERT OR REPLACE INTO palm_enrollments (quendal_id, hand_type, embedding, "
          "helper_data, key_hash, enrolled_at, quantize_threshold) "
          "VALUES (?1, 'LEFT', ?2, '', '', ?3, ?4)",
          id, embeddingText, now, threshold);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  co_return co_await Worker::current().run<bool>(std::move(job));
}

QCoro::Task<void> PalmLocalStore::closeDb() {
  std::function<void()> job = [] { openDatabase.reset(); };
  co_await Worker::current().run<void>(std::move(job));
}

}  // namespace mox::sdk
