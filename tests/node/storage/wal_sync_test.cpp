// Group commit and background checkpoints on a real encrypted database in WAL mode.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "common/crypto/crypto.h"
#include "startup/node_threads.h"
#include "storage/encrypted_vfs.h"
#include "storage/wal_sync.h"
#include "storage_test_support.h"

namespace mox::node::storage {
namespace {

using test::TempDir;

std::int64_t syncLevel(sqlite::Database& db) {
  return json::getInt(*db.queryOne("PRAGMA synchronous"), "synchronous");
}

class WalSyncTest : public ::testing::Test {
 protected:
  WalSyncTest() : _key(crypto::randomBytes(32)) {}
  sqlite::Database open() {
    return openEncryptedDatabase(dir / "node.db", DatabaseKey(_key.data(), _key.size()));
  }
  // In WAL mode, with a table `t` of blobs.
  sqlite::Database openWithTable() {
    auto db = open();
    db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL)");
    return db;
  }

  TempDir dir;
  crypto::Bytes _key;
};

TEST_F(WalSyncTest, UnsyncedCommitsAreMadeDurableBySyncAndCheckpointedOffTheLoop) {
  NodeThreads threads;
  auto& loop = threads.loop();
  auto db = openWithTable();
  WalSync wal(db, open(), threads.logSync(), threads.checkpoint(), threads.logWriter());

  // Several commits without waiting for the disk; the connection's level comes back after.
  const crypto::Bytes body(3000, 0x5a);
  for (int batch = 0; batch < 12; ++batch) {
    WalSync::Unsynced unsynced(db);
    EXPECT_EQ(syncLevel(db), 1);
    sqlite::Transaction tx(db);
    for (int i = 0; i < 100; ++i) db.execute("INSERT INTO t (body) VALUES (?1)", body);
    tx.commit();
    EXPECT_EQ(wal.countCommit(), static_cast<std::uint64_t>(batch + 1));
  }
  EXPECT_EQ(syncLevel(db), 2);

  // The sync reports on the loop, with the last commit counted before it began.
  bool synced = false;
  std::uint64_t covered = 0;
  auto busy = asio::make_work_guard(loop);  // the answer comes from another thread
  wal.sync(loop.get_executor(), [&](bool ok, std::uint64_t last) {
    synced = ok;
    covered = last;
    loop.stop();
  });
  EXPECT_TRUE(wal.syncing());
  loop.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(synced);
  EXPECT_EQ(covered, 12u);
  EXPECT_EQ(wal.durable(), 12u);  // known on the sync thread already, ahead of the loop
  EXPECT_FALSE(wal.syncing());

  // The log grew past the checkpoint size: the other helper copies it into the database file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::file_size(dir / "node.db") <= 1000u * 4096u &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(std::filesystem::file_size(dir / "node.db"), 1000u * 4096u);

  // What the background connection copied reads back through the loop's connection.
  EXPECT_EQ(json::getInt(*db.queryOne("SELECT COUNT(*) AS n FROM t"), "n"), 1200);
  EXPECT_TRUE(wal.syncNow());
}

// The log's generation, from its header (it goes up each time the log starts over).
std::uint32_t logGeneration(const std::filesystem::path& wal) {
  std::ifstream file(wal, std::ios::binary);
  std::array<unsigned char, 16> header{};
  file.read(reinterpret_cast<char*>(header.data()), header.size());
  return std::uint32_t{header[12]} << 24 | std::uint32_t{header[13]} << 16 |
         std::uint32_t{header[14]} << 8 | header[15];
}

// Commits one after the other leave no pause in which a checkpoint could copy everything: the
// log must still start over rather than grow with every commit.
TEST_F(WalSyncTest, ALogWrittenToWithoutAPauseStartsOver) {
  NodeThreads threads;
  auto db = openWithTable();
  WalSync wal(db, open(), threads.logSync(), threads.checkpoint(), threads.logWriter());
  wal.restartLogAt(2000);
  const crypto::Bytes body(3000, 0x5a);  // a page each
  int rows = 0;
  auto commit = [&] {
    WalSync::Unsynced unsynced(db);
    sqlite::Transaction tx(db);
    for (int i = 0; i < 25; ++i, ++rows) db.execute("INSERT INTO t (body) VALUES (?1)", body);
    tx.commit();
  };
  commit();
  ASSERT_TRUE(wal.syncNow());
  const auto first = logGeneration(dir / "node.db-wal");
  bool startedOver = false;
  for (int n = 1; n <= 4000 && !startedOver; ++n) {
    commit();
    if (n % 20 == 0) startedOver = wal.syncNow() && logGeneration(dir / "node.db-wal") != first;
  }
  EXPECT_TRUE(startedOver);
  EXPECT_EQ(json::getInt(*db.queryOne("SELECT COUNT(*) AS n FROM t"), "n"), rows);
  EXPECT_TRUE(wal.syncNow());
}

// Lets no file of this process grow past `bytes` (a write beyond fails with EFBIG) while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &_previous);
    _signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _previous;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &_previous);
    std::signal(SIGXFSZ, _signal);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit _previous{};
  void (*_signal)(int) = nullptr;
};

// The commit returned long before its frames were written: their failure shows in the sync
// that was to make them durable, and the log takes nothing more.
TEST_F(WalSyncTest, AFailedWriteOfTheLogFailsTheNextSync) {
  NodeThreads threads;
  auto db = openWithTable();
  WalSync wal(db, open(), threads.logSync(), threads.checkpoint(), threads.logWriter());
  test::ThreadGate gate;
  gate.hold(threads.logWriter());
  const crypto::Bytes body(3000, 0x5a);
  {
    WalSync::Unsynced unsynced(db);
    sqlite::Transaction tx(db);
    for (int i = 0; i < 50; ++i) db.execute("INSERT INTO t (body) VALUES (?1)", body);
    tx.commit();
  }
  {
    FileSizeLimit limit(std::filesystem::file_size(dir / "node.db-wal"));
    gate.release();
    EXPECT_FALSE(wal.syncNow());
  }
  EXPECT_FALSE(wal.syncNow());  // it stays failed
  EXPECT_THROW(db.execute("INSERT INTO t (body) VALUES (?1)", body), sqlite::Error);
}

// A sync asked for on another thread right after a small commit, with nothing else done on the
// committing thread, must find all of that commit in the file: what the disk holds then is
// opened as a copy.
TEST_F(WalSyncTest, ASyncRightAfterACommitFindsAllOfItInTheFile) {
  NodeThreads threads;
  auto& loop = threads.loop();
  auto db = openWithTable();
  WalSync wal(db, open(), threads.logSync(), threads.checkpoint(), threads.logWriter());
  {
    WalSync::Unsynced unsynced(db);
    db.execute("INSERT INTO t (body) VALUES (?1)", crypto::Bytes(100, 0x5a));
  }
  wal.countCommit();
  bool synced = false;
  auto busy = asio::make_work_guard(loop);
  wal.sync(loop.get_executor(), [&](bool ok, std::uint64_t) {
    synced = ok;
    loop.stop();
  });
  loop.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(synced);

  const auto copy = dir / "copy";
  std::filesystem::create_directory(copy);
  for (const char* name : {"node.db", "node.db-wal"}) {
    std::filesystem::copy_file(dir / name, copy / name);
  }
  auto again = openEncryptedDatabase(copy / "node.db", DatabaseKey(_key.data(), _key.size()));
  EXPECT_EQ(json::getInt(*again.queryOne("SELECT COUNT(*) AS n FROM t"), "n"), 1);
}

}  // namespace
}  // namespace mox::node::storage
