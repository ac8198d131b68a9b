#include "storage/encrypted_vfs.h"
#include "storage/log_write_behind.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "storage/storage_test_support.h"

namespace mox::node::storage {
namespace {

using mox::sqlite::Database;
using test::fileContains;
using test::TempDir;

constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> kOtherKey = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22,
                                                    21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11,
                                                    10, 9,  8,  7,  6,  5,  4,  3,  2,  1};

// A value no page header or SQLite structure could contain by accident.
constexpr const char* kCanary = "canary-7Qx2-balance-of-citizen-Zt9";
constexpr std::uint64_t kPage = kEncryptedPageSize;
constexpr const char* kUpdatedCanary = "updated-4Kp8-balance-of-citizen-Wm3";

Database openDb(const std::filesystem::path& path, DatabaseKey key = kKey) {
  return openEncryptedDatabase(path, key);
}

std::int64_t scalar(Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.step());
  return st.columnInt64(0);
}

std::string text(Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.step());
  return st.columnText(0);
}

// The extended result code `action` fails with, or SQLITE_OK.
int errorCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const mox::sqlite::Error& e) {
    return e.code();
  }
  return SQLITE_OK;
}

// Rows big enough to span many pages, each holding the canary.
void insertCanaryRows(Database& db, int count, const char* value = kCanary) {
  auto st = db.prepare("INSERT INTO t(body) VALUES (?1 || printf('%0400d', ?2))");
  for (int i = 0; i < count; ++i) {
    st.reset();
    st.bindAll(value, i);
    while (st.step()) {
    }
  }
}

// Ends the process on the spot, as a crash would: no destructor runs, nothing is rolled back.
[[noreturn]] void crashNow() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(4);
}

// Runs `child` in a forked process; the child must end through crashNow() with its work open.
void runAndKill(const std::function<void()>& child) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      child();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
      ::_exit(3);
    }
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with status " << status;
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(EncryptedVfs, NewDatabaseHasEncryptedFixedLayout) {
  TempDir dir;
  const auto path = dir / "node.db";
  {
    Database db = openDb(path);
    EXPECT_EQ(scalar(db, "PRAGMA page_size"), kEncryptedPageSize);
    EXPECT_EQ(scalar(db, "PRAGMA temp_store"), 2);  // MEMORY
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
  }
  EXPECT_EQ(std::filesystem::file_size(path) % kEncryptedPageSize, 0u);
  // Page 1 is sealed whole: not even the file header is readable.
  EXPECT_FALSE(fileContains(path, "SQLite format 3"));

  Database db = openDb(path);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name = 't'"), 1);
  // Changing the page size would write pages without room for nonce and tag: refused, and the
  // database stays as it was.
  db.exec("PRAGMA page_size=8192");
  EXPECT_NE(errorCodeOf([&] { db.exec("VACUUM"); }), SQLITE_OK);
  Database again = openDb(path);
  EXPECT_EQ(scalar(again, "PRAGMA page_size"), kEncryptedPageSize);
  EXPECT_EQ(text(again, "PRAGMA integrity_check"), "ok");
}

// Rollback journal and WAL, each with a cache small enough that pages spill to the files while
// the transaction is still open, and rows rewritten within the transaction.
class NoPlaintext : public ::testing::TestWithParam<const char*> {};

TEST_P(NoPlaintext, NotInDatabaseJournalOrWal) {
  const std::string mode = GetParam();
  TempDir dir;
  const auto path = dir / "node.db";
  const auto journal = dir / "node.db-journal";
  const auto wal = dir / "node.db-wal";
  const auto anyFileHas = [&](const char* value) {
    for (const auto& file : {path, journal, wal}) {
      if (std::filesystem::exists(file) && fileContains(file, value)) return true;
    }
    return false;
  };

  Database db = openDb(path);
  EXPECT_EQ(text(db, "PRAGMA journal_mode=" + mode), mode);
  db.exec("PRAGMA cache_size=8; PRAGMA wal_autocheckpoint=0;");
  db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX t_body ON t(body)");
  insertCanaryRows(db, 300);
  EXPECT_FALSE(anyFileHas(kCanary));

  db.exec("BEGIN");
  db.exec("UPDATE t SET body = replace(body, 'canary-7Qx2', 'updated-4Kp8') WHERE id % 2 = 0");
  db.exec("UPDATE t SET body = body || 'x' WHERE id % 3 = 0");  // pages already spilled, again
  insertCanaryRows(db, 100, kUpdatedCanary);
  EXPECT_TRUE(std::filesystem::exists(mode == "wal" ? wal : journal));
  EXPECT_FALSE(anyFileHas(kCanary));
  EXPECT_FALSE(anyFileHas(kUpdatedCanary));
  db.exec("COMMIT");
  EXPECT_FALSE(anyFileHas(kCanary));
  EXPECT_FALSE(anyFileHas(kUpdatedCanary));

  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_FALSE(anyFileHas(kUpdatedCanary));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t WHERE body LIKE 'updated-4Kp8%'"), 250);
  EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, NoPlaintext, ::testing::Values("delete", "wal"));

TEST(EncryptedVfs, CanaryIsVisibleInPlainSqliteSoTheCheckMeansSomething) {
  TempDir dir;
  const auto path = dir / "plain.db";
  Database db = Database::open(path);
  db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
  insertCanaryRows(db, 3);
  EXPECT_TRUE(fileContains(path, kCanary));
}

TEST(EncryptedVfs, WrongKeyOrPlainFileIsNotADatabase) {
  TempDir dir;
  const auto path = dir / "node.db";
  {
    Database db = openDb(path);
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    insertCanaryRows(db, 5);
  }
  EXPECT_EQ(errorCodeOf([&] { openDb(path, kOtherKey); }), SQLITE_NOTADB);

  const auto plain = dir / "plain.db";
  Database::open(plain).exec("CREATE TABLE t(x)");
  EXPECT_EQ(errorCodeOf([&] { openDb(plain); }), SQLITE_NOTADB);

  Database db = openDb(path);  // the right key still opens it after the failures
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 5);
}

struct TamperCase {
  const char* name;
  std::uint64_t offset;
  int expected;
};

class Tamper : public ::testing::TestWithParam<TamperCase> {};

TEST_P(Tamper, FlippedByteIsDetected) {
  const auto& c = GetParam();
  TempDir dir;
  const auto path = dir / "node.db";
  {
    Database db = openDb(path);
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    insertCanaryRows(db, 40);
  }
  ASSERT_GT(std::filesystem::file_size(path), 3u * kEncryptedPageSize);
  std::string byte = test::readAt(path, c.offset, 1);
  byte[0] = static_cast<char>(byte[0] ^ 0x01);
  test::patchFile(path, c.offset, byte);

  EXPECT_EQ(errorCodeOf([&] {
              Database db = openDb(path);
              scalar(db, "SELECT sum(length(body)) FROM t");
            }),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, Tamper,
    ::testing::Values(TamperCase{"page1_header", 18, SQLITE_NOTADB},
                      TamperCase{"page1_tag", kPage - 1, SQLITE_NOTADB},
                      TamperCase{"page2_body", kPage + 500, SQLITE_IOERR_DATA},
                      TamperCase{"page3_nonce", 2 * kPage + kPage - 40, SQLITE_IOERR_DATA},
                      TamperCase{"page3_tag", 2 * kPage + kPage - 5, SQLITE_IOERR_DATA}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncryptedVfs, PageMovedToAnotherSlotIsDetected) {
  TempDir dir;
  const auto path = dir / "node.db";
  {
    Database db = openDb(path);
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    insertCanaryRows(db, 40);
  }
  // Each page is genuine; only its position changes.
  test::patchFile(path, 2 * kPage, test::readAt(path, 3 * kPage, kPage));
  EXPECT_EQ(errorCodeOf([&] {
              Database db = openDb(path);
              scalar(db, "SELECT sum(length(body)) FROM t");
            }),
            SQLITE_IOERR_DATA);
}

// A journal header is one page long too. When it follows a record's checksum directly (as it
// does after 512 records), it must be stored as written, not taken for a page image.
TEST(EncryptedVfs, JournalHeaderAfterChecksumIsNotAPageImage) {
  TempDir dir;
  const auto path = dir / "node.db";
  const auto journal = dir / "node.db-journal";
  Database db = openDb(path);
  db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
  db.exec("BEGIN");
  insertCanaryRows(db, 1);
  sqlite3_file* file = nullptr;
  ASSERT_EQ(sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &file), SQLITE_OK);
  ASSERT_TRUE(file && file->pMethods);
  sqlite3_int64 end = 0;
  ASSERT_EQ(file->pMethods->xFileSize(file, &end), SQLITE_OK);

  const std::string pgno("\0\0\0\x02", 4), checksum("\x11\x22\x33\x44", 4);
  const std::string page(kPage, 'P'), header(kPage, 'H');
  ASSERT_EQ(file->pMethods->xWrite(file, pgno.data(), 4, end), SQLITE_OK);
  ASSERT_EQ(file->pMethods->xWrite(file, page.data(), kPage, end + 4), SQLITE_OK);
  ASSERT_EQ(file->pMethods->xWrite(file, checksum.data(), 4, end + 4 + kPage), SQLITE_OK);
  ASSERT_EQ(file->pMethods->xWrite(file, header.data(), kPage, end + 8 + kPage), SQLITE_OK);

  EXPECT_EQ(test::readAt(journal, end + 4 + kPage, 4), checksum);
  EXPECT_EQ(test::readAt(journal, end + 8 + kPage, kPage), header);
  EXPECT_EQ(test::readFile(journal).find(std::string(64, 'P')), std::string::npos);
  std::string back(kPage, '\0');
  ASSERT_EQ(file->pMethods->xRead(file, back.data(), kPage, end + 4), SQLITE_OK);
  EXPECT_EQ(back, std::string(kPage - kEncryptedReserveBytes, 'P') +
                      std::string(kEncryptedReserveBytes, '\0'));

  ASSERT_EQ(file->pMethods->xTruncate(file, end), SQLITE_OK);
  db.exec("ROLLBACK");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 0);
}

// Pages freed in the transaction that made them are never written by SQLite; they must not
// leave holes whose zeros no tag covers, or reading the file whole (a backup) fails.
TEST(EncryptedVfs, PagesSqliteSkipsAreStillSealed) {
  TempDir dir;
  const auto path = dir / "node.db";
  Database db = openDb(path);
  db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); CREATE TABLE keep(x)");
  db.exec("PRAGMA secure_delete=OFF");  // lets SQLite skip writing freed pages
  db.exec("BEGIN");
  insertCanaryRows(db, 200);
  db.exec("INSERT INTO keep VALUES (randomblob(9000))");  // pages after the freed ones
  db.exec("DELETE FROM t");
  db.exec("COMMIT");
  ASSERT_GT(scalar(db, "PRAGMA freelist_count"), 10);
  db = openDb(path);  // nothing from the page cache

  Database copy = Database::open(":memory:");
  sqlite3_backup* backup = sqlite3_backup_init(copy.raw(), "main", db.raw(), "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
  EXPECT_EQ(scalar(copy, "SELECT length(x) FROM keep"), 9000);
}

TEST(EncryptedVfs, HotJournalOfKilledWriterIsRolledBack) {
  TempDir dir;
  const auto path = dir / "node.db";
  const auto journal = dir / "node.db-journal";
  {
    Database db = openDb(path);
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
    insertCanaryRows(db, 50);
  }
  const auto sizeBefore = std::filesystem::file_size(path);

  ASSERT_NO_FATAL_FAILURE(runAndKill([&] {
    Database db = openDb(path);
    db.exec("PRAGMA cache_size=8");  // the open transaction spills into the database file
    db.exec("BEGIN");
    db.exec("DELETE FROM t WHERE id <= 10");
    insertCanaryRows(db, 400, kUpdatedCanary);
    crashNow();
  }));
  ASSERT_TRUE(std::filesystem::exists(journal));
  ASSERT_GT(std::filesystem::file_size(path), sizeBefore) << "nothing reached the database file";
  EXPECT_FALSE(fileContains(journal, kCanary));
  EXPECT_FALSE(fileContains(path, kUpdatedCanary));

  Database db = openDb(path);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 50);
  EXPECT_EQ(scalar(db, "SELECT min(id) FROM t"), 1);
  EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_FALSE(std::filesystem::exists(journal));
}

TEST(EncryptedVfs, WalCommitsSurviveKillBeforeCheckpoint) {
  TempDir dir;
  const auto path = dir / "node.db";
  const auto wal = dir / "node.db-wal";
  {
    Database db = openDb(path);
    EXPECT_EQ(text(db, "PRAGMA journal_mode=wal"), "wal");
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
  }
  ASSERT_FALSE(std::filesystem::exists(wal));

  ASSERT_NO_FATAL_FAILURE(runAndKill([&] {
    Database db = openDb(path);
    db.exec("PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=8;");
    for (int i = 0; i < 30; ++i) insertCanaryRows(db, 3);  // 30 commits
    db.exec("BEGIN");  // and an open transaction whose frames reached the WAL
    insertCanaryRows(db, 200, kUpdatedCanary);
    crashNow();
  }));
  ASSERT_TRUE(std::filesystem::exists(wal));
  const auto walSize = std::filesystem::file_size(wal);
  ASSERT_GT(walSize, 90u * kPage);
  EXPECT_FALSE(fileContains(wal, kCanary));
  // A frame torn by the crash: a whole frame of noise after the last one written.
  test::patchFile(wal, walSize, std::string(24 + kPage, '\x5a'));

  Database db = openDb(path);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t"), 90);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM t WHERE body LIKE 'updated%'"), 0);
  EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
}

// Frames written behind: committed (into a log started over), still queued for the writer
// thread, and read by another connection as if they were in the file; then written sealed, and
// found again after a restart.
TEST(EncryptedVfs, ReadersSeeLogFramesStillQueuedForTheWriter) {
  TempDir dir;
  const auto path = dir / "node.db";
  const auto wal = dir / "node.db-wal";
  Database db = openDb(path);
  ASSERT_EQ(text(db, "PRAGMA journal_mode=wal"), "wal");
  // A small cache: the transaction's pages reach the log before it commits, and are written
  // again in place.
  db.exec("PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=NORMAL; PRAGMA cache_size=8;");
  db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
  insertCanaryRows(db, 5);
  // Copied into the database whole: the next commit starts the log over, whose new header
  // SQLite syncs before going on.
  db.exec("PRAGMA wal_checkpoint");
  boost::asio::thread_pool writer(1);
  test::ThreadGate gate;
  gate.hold(writer.get_executor());
  {
    LogWriteBehind behind(wal.string(), writer.get_executor());
    const auto before = std::filesystem::file_size(wal);
    db.exec("BEGIN");
    insertCanaryRows(db, 200, kUpdatedCanary);
    db.exec("UPDATE t SET body = body || 'x' WHERE id <= 5");
    db.exec("COMMIT");
    db.exec("UPDATE t SET body = body || 'y' WHERE id % 7 = 0");  // frames of the same pages again
    ASSERT_EQ(std::filesystem::file_size(wal), before) << "the writer ran before it was let";

    Database reader = openDb(path);
    EXPECT_EQ(scalar(reader, "SELECT count(*) FROM t WHERE body LIKE 'updated%'"), 200);
    EXPECT_EQ(scalar(reader, "SELECT count(*) FROM t WHERE body LIKE '%y'"), 205 / 7);
    EXPECT_EQ(text(reader, "PRAGMA integrity_check"), "ok");
    // Had a read waited for the writer instead, the file would have grown by now.
    EXPECT_EQ(std::filesystem::file_size(wal), before);

    gate.release();
    EXPECT_TRUE(behind.drain());
    EXPECT_GT(std::filesystem::file_size(wal), std::max<std::uintmax_t>(before, 20 * kPage));
    EXPECT_FALSE(fileContains(wal, kUpdatedCanary));
  }
  // A copy of the folder as the disk holds it: recovery reads the frames back from the file.
  const auto copy = dir / "copy";
  std::filesystem::create_directory(copy);
  std::filesystem::copy_file(path, copy / "node.db");
  std::filesystem::copy_file(wal, copy / "node.db-wal");
  Database again = openDb(copy / "node.db");
  EXPECT_EQ(scalar(again, "SELECT count(*) FROM t"), 205);
  EXPECT_EQ(scalar(again, "SELECT count(*) FROM t WHERE body LIKE '%y'"), 205 / 7);
  EXPECT_EQ(text(again, "PRAGMA integrity_check"), "ok");
}

TEST(EncryptedVfs, LargeLoadWithIndexesSortsAndVacuumRoundTrips) {
  TempDir dir;
  const auto path = dir / "node.db";
  const char* summary =
      "SELECT count(*) || '/' || sum(n) || '/' || sum(length(name)) || '/' || "
      "(SELECT group_concat(name) FROM (SELECT name FROM r ORDER BY name DESC "
      "LIMIT 3)) FROM r";
  std::string before;
  {
    Database db = openDb(path);
    db.exec("PRAGMA journal_mode=wal; PRAGMA cache_size=16;");
    db.exec("CREATE TABLE r(id INTEGER PRIMARY KEY, name TEXT, n INTEGER, blob BLOB)");
    db.exec("BEGIN");
    auto st = db.prepare(
        "INSERT INTO r(name, n, blob) VALUES (printf('name-%08d', ?1 * 7919 % "
        "100003), ?1, randomblob(200 + ?1 % 300))");
    for (int i = 0; i < 6000; ++i) {
      st.reset();
      st.bindAll(i);
      while (st.step()) {
      }
    }
    db.exec("COMMIT");
    // Built after the load, so the sort runs over more than the cache holds.
    db.exec("CREATE INDEX r_name ON r(name); CREATE INDEX r_n ON r(n DESC)");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM (SELECT blob FROM r ORDER BY length(blob), n)"),
              6000);
    db.exec("DELETE FROM r WHERE n % 3 = 0");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=delete; VACUUM;");
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    before = text(db, summary);
  }
  Database db = openDb(path);
  EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(text(db, summary), before);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM r"), 4000);
  EXPECT_EQ(scalar(db, "PRAGMA freelist_count"), 0);
}

}  // namespace
}  // namespace mox::node::storage
