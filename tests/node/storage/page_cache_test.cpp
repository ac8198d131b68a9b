#include "storage/page_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "storage/encrypted_vfs.h"
#include "storage/storage_test_support.h"

namespace mox::node::storage {
namespace {

using mox::sqlite::Database;
using test::TempDir;

constexpr std::array<std::uint8_t, 32> kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                               7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2};

std::int64_t scalar(Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.step());
  return st.columnInt64(0);
}

std::int64_t cacheUsed(Database& db) {
  int used = 0;
  int highest = 0;
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  return used;
}

// Rows in random key order, with an index on random text: splits that leave new pages out of
// order, which the b-tree swaps through the spare page number.
void insertRows(Database& db, std::mt19937& rng, int from, int count, char mark = 'a') {
  auto st = db.prepare("INSERT INTO rows (k, v) VALUES (?1, ?2)");
  for (int i = 0; i < count; ++i) {
    std::string value(200 + rng() % 300, 'a');
    for (auto& c : value) c = static_cast<char>('a' + rng() % 26);
    value[0] = mark;
    st.bind(1, static_cast<std::int64_t>(rng() % 1'000'000'000) * 1000 + from + i);
    st.bind(2, value);
    st.step();
    st.reset();
  }
}

// Commits that swapped pages leave nothing to drop; a database that shrinks does. A growth
// rolled back and a vacuum must leave no page past the new end in the cache (the next growth
// reuses those numbers), and the data stays whole. Both journal modes the node uses.
TEST(PageCache, PagesPastTheEndLeaveTheCacheWhenTheDatabaseShrinks) {
  ASSERT_TRUE(installPageCache());
  for (const char* mode : {"WAL", "DELETE"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    auto db = openEncryptedDatabase(dir.path() / "node.db", kKey);
    db.exec(std::string("PRAGMA journal_mode=") + mode);
    db.exec("CREATE TABLE rows (k INTEGER PRIMARY KEY, v TEXT NOT NULL);"
            "CREATE INDEX rows_by_v ON rows (v);");
    std::mt19937 rng(7);
    for (int batch = 0; batch < 20; ++batch) {
      db.exec("BEGIN");
      insertRows(db, rng, batch * 100, 100);
      db.exec("COMMIT");
    }
    const auto pages = scalar(db, "PRAGMA page_count");
    const auto fullCache = cacheUsed(db);  // every page of the file

    db.exec("BEGIN");
    insertRows(db, rng, 50'000, 3000, 'Z');
    ASSERT_GT(scalar(db, "PRAGMA page_count"), pages + 100);
    db.exec("ROLLBACK");
    EXPECT_EQ(scalar(db, "PRAGMA page_count"), pages);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), 2000);

    db.exec("BEGIN");
    insertRows(db, rng, 90'000, 1500);
    db.exec("COMMIT");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), 3500);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows WHERE v LIKE 'Z%'"), 0);
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.columnText(0), "ok");
    check.reset();

    // Shrunk by a vacuum, then grown again by other rows over the same page numbers.
    db.exec("DELETE FROM rows WHERE k % 4 != 0");
    const auto kept = scalar(db, "SELECT count(*) FROM rows");
    db.exec("VACUUM");
    ASSERT_LT(scalar(db, "PRAGMA page_count"), pages);
    // The pages past the new end leave the cache: what it holds shrinks with the file.
    const auto shrunk = scalar(db, "PRAGMA page_count");
    EXPECT_LT(cacheUsed(db), fullCache * shrunk / pages * 3 / 2);
    db.exec("BEGIN");
    insertRows(db, rng, 95'000, 2000, 'Y');
    db.exec("COMMIT");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM rows"), kept + 2000);
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.columnText(0), "ok");
    check.reset();

    // What a fresh connection reads from the file agrees with what the cache served.
    const auto sum = scalar(db, "SELECT sum(length(v)) FROM rows");
    db.close();
    auto again = openEncryptedDatabase(dir.path() / "node.db", kKey);
    EXPECT_EQ(scalar(again, "SELECT sum(length(v)) FROM rows"), sum);
    EXPECT_EQ(scalar(again, "SELECT count(*) FROM rows INDEXED BY rows_by_v WHERE v > ''"),
              kept + 2000);
    EXPECT_EQ(scalar(again, "SELECT count(*) FROM rows WHERE v LIKE 'Z%'"), 0);
  }
}

}  // namespace
}  // namespace mox::node::storage
