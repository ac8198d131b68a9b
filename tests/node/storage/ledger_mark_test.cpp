// The ledger mark: what a log found at start owes it, where it stands after real commits on an
// encrypted database, and a record torn by a crash.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/crypto/crypto.h"
#include "startup/node_threads.h"
#include "storage/encrypted_vfs.h"
#include "storage/ledger_mark.h"
#include "storage/wal_sync.h"
#include "storage_test_support.h"

namespace mox::node::storage {
namespace {

using test::TempDir;

LogPosition at(std::uint32_t generation, std::uint8_t salt, std::uint32_t frame) {
  LogPosition p;
  p.generation = generation;
  p.salt.fill(salt);
  p.frame = frame;
  return p;
}

TEST(LedgerMark, TheLogFoundAtStartMustHoldWhatWasConfirmed) {
  const auto confirmed = at(3, 7, 40);
  struct Case {
    const char* what;
    MarkRecord mark;
    LogPosition log;
    bool whole;
  };
  const Case cases[] = {
      {"no mark yet", {}, {}, true},
      {"the log reaches the mark", {confirmed, {}}, at(3, 7, 40), true},
      {"the log goes further", {confirmed, {}}, at(3, 7, 55), true},
      {"the log started over since", {confirmed, {}}, at(4, 9, 2), true},
      {"the log ends short", {confirmed, {}}, at(3, 7, 39), false},
      {"another log of the same generation", {confirmed, {}}, at(3, 8, 90), false},
      {"an older log", {confirmed, {}}, at(2, 7, 90), false},
      {"no log", {confirmed, {}}, {}, false},
      {"no log, all of it in the database", {confirmed, at(3, 7, 40)}, {}, true},
      {"no log, the database short of it", {confirmed, at(3, 7, 30)}, {}, false},
      // Frames of a short log would be read over the newer pages the database holds.
      {"a short log over a database that holds it all", {confirmed, at(3, 7, 40)}, at(3, 7, 20),
       false},
      {"no log, no commit of this generation confirmed", {at(4, 9, 0), {}}, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!missingFromLog(c.mark, c.log).has_value(), c.whole) << c.what;
  }
}

TEST(LedgerMark, ACopyTornByACrashLeavesTheOneBeforeIt) {
  TempDir dir;
  const auto file = dir / "node.db-mark";
  {
    LedgerMark mark(file, {}, {});
    EXPECT_TRUE(mark.durable(at(1, 2, 10)));
    EXPECT_TRUE(mark.durable(at(1, 2, 5)));  // behind the mark: not written
    EXPECT_TRUE(mark.durable(at(1, 2, 12)));
  }
  ASSERT_EQ(LedgerMark::read(file)->durable, at(1, 2, 12));
  // Three records, in turn in the second slot, the first, the second: the newest one torn.
  test::patchFile(file, 512 + 30, std::string(8, '\0'));
  EXPECT_EQ(LedgerMark::read(file)->durable, at(1, 2, 10));
  test::patchFile(file, 30, std::string(8, '\0'));
  EXPECT_THROW(LedgerMark::read(file), MarkError);
  EXPECT_FALSE(LedgerMark::read(dir / "absent"));
}

// The mark follows real commits on the encrypted database, as far as SQLite itself recovers the
// log after a crash: by each sync SQLite makes, and by group commit's.
TEST(LedgerMark, FollowsTheCommitsThatSyncsMadeDurable) {
  TempDir dir;
  const auto key = crypto::randomBytes(32);
  const auto path = dir / "node.db";
  auto open = [&] { return openEncryptedDatabase(path, DatabaseKey(key.data(), key.size())); };
  NodeThreads threads;
  LogPosition confirmed;
  {
    auto db = open();
    db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
    LedgerMark mark(LedgerMark::pathFor(path), {}, recoveredLog(path));
    LogMarking marking(sqlite3_filename_wal(sqlite3_db_filename(db.raw(), "main")), mark);
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL)");
    const crypto::Bytes body(3000, 0x5a);
    for (int i = 0; i < 5; ++i) db.execute("INSERT INTO t (body) VALUES (?1)", body);
    const auto afterFull = mark.record().durable;
    ASSERT_TRUE(afterFull);
    EXPECT_EQ(afterFull->frame, mark.head().frame);
    {
      WalSync wal(db, open(), threads.logSync(), threads.checkpoint(), threads.logWriter(), &mark);
      {
        WalSync::Unsynced unsynced(db);
        sqlite::Transaction tx(db);
        for (int i = 0; i < 50; ++i) db.execute("INSERT INTO t (body) VALUES (?1)", body);
        tx.commit();
      }
      EXPECT_EQ(mark.record().durable, afterFull);  // not durable yet
      ASSERT_TRUE(wal.syncNow());
      confirmed = *mark.record().durable;
      EXPECT_GT(confirmed.frame, afterFull->frame);
    }
    // A crash: the log stays as it is.
    sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  EXPECT_EQ(LedgerMark::read(LedgerMark::pathFor(path))->durable, confirmed);
  {
    auto db = open();
    db.query("SELECT count(*) FROM t");
    EXPECT_EQ(recoveredLog(path), confirmed);
    sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
}

}  // namespace
}  // namespace mox::node::storage
