/*
 * Runs the SQLite wrapper against real database files: binding and reading values, error codes,
 * nested transactions, migrations, LIKE escaping and the statement cache. The fixture opens a new
 * test.db for each test, and tests that need a second connection or another file open it in the
 * same folder. Failures are mostly compared as SQLite result codes, which errorCode takes from the
 * thrown Error. A statement from cached() is lent: destroying it or assigning over it gives it
 * back, so the inner blocks in the cache tests decide when that happens.
 */
#include "common/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mox::sqlite::Blob;
using mox::sqlite::Database;
using mox::sqlite::Error;
using mox::sqlite::Json;
using mox::sqlite::Migration;
using mox::sqlite::OpenOptions;
using mox::sqlite::Statement;
using mox::sqlite::Transaction;

// A fresh folder under the system temp folder, removed with everything in it afterwards.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep test processes that run side by side out of each other's
    // folder.
    _dir = fs::temp_directory_path() /
           ("mox-sqlite-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(_dir);
    db = Database::open(path());
  }
  void TearDown() override {
    // The fixture's members outlive TearDown, so without this close the database file would still
    // be open while its folder is removed.
    db.close();
    std::error_code ec;
    // The error code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(_dir, ec);
  }
  fs::path path(const std::string& name = "test.db") const { return _dir / name; }
  // Returns the code of a thrown Error, or SQLITE_OK if nothing was thrown. Other exception types
  // pass through and fail the test.
  int errorCode(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.code();
    }
    return SQLITE_OK;
  }

  // The SQL texts of every statement the connection holds, cached or lent.
  static std::multiset<std::string> liveStatements(const Database& d) {
    // A multiset, so that two statements with the same text show up as two entries.
    std::multiset<std::string> texts;
    for (sqlite3_stmt* st = sqlite3_next_stmt(d.raw(), nullptr); st;
         st = sqlite3_next_stmt(d.raw(), st)) {
      texts.insert(sqlite3_sql(st));
    }
    return texts;
  }

  Database db;

 private:
  fs::path _dir;
};

TEST_F(SqliteTest, BoundValuesRoundTrip) {
  // The column has no declared type, so SQLite converts nothing on insert and columnType shows the
  // type that bind chose.
  db.exec("CREATE TABLE v (x)");
  // If this text were pasted into the SQL, its quotes would end the literal early; bound, it is
  // only data. The last two bytes are one UTF-8 character.
  const std::string tricky = "it's \"quoted\"; DROP TABLE v; -- \xC3\xA9";
  const Blob blob = {0x00, 0x01, 0x7f, 0xff};
  struct Case {
    const char* name;
    std::function<void(Statement&)> bind;
    int type;
    Json json;
  };
  // The JSON column shows the conversions: a bool becomes 0 or 1, and a blob becomes lower-case
  // hex, so 00 01 7f ff reads "00017fff". An empty string_view must stay TEXT and an empty blob
  // BLOB; neither may turn into NULL.
  const Case cases[] = {
      {"null", [](Statement& s) { s.bind(1, nullptr); }, SQLITE_NULL, nullptr},
      {"int64 max", [](Statement& s) { s.bind(1, INT64_MAX); }, SQLITE_INTEGER, INT64_MAX},
      {"int", [](Statement& s) { s.bind(1, -5); }, SQLITE_INTEGER, -5},
      {"bool", [](Statement& s) { s.bind(1, true); }, SQLITE_INTEGER, 1},
      {"double", [](Statement& s) { s.bind(1, 0.1); }, SQLITE_FLOAT, 0.1},
      {"text", [&](Statement& s) { s.bind(1, tricky); }, SQLITE_TEXT, tricky},
      {"empty text", [](Statement& s) { s.bind(1, std::string_view()); }, SQLITE_TEXT, ""},
      {"blob", [&](Statement& s) { s.bind(1, blob); }, SQLITE_BLOB, "00017fff"},
      {"empty blob", [](Statement& s) { s.bind(1, Blob{}); }, SQLITE_BLOB, ""},
      {"empty optional", [](Statement& s) { s.bind(1, std::optional<int>()); }, SQLITE_NULL,
       nullptr},
      {"json text", [](Statement& s) { s.bind(1, Json("j")); }, SQLITE_TEXT, "j"},
      {"json unsigned", [](Statement& s) { s.bind(1, Json(std::uint64_t{7})); }, SQLITE_INTEGER, 7},
      {"json double", [](Statement& s) { s.bind(1, Json(2.5)); }, SQLITE_FLOAT, 2.5},
      {"json bool", [](Statement& s) { s.bind(1, Json(false)); }, SQLITE_INTEGER, 0},
      {"by name", [](Statement& s) { s.bind(":x", 9); }, SQLITE_INTEGER, 9},
      {"by bare name", [](Statement& s) { s.bind("x", "named"); }, SQLITE_TEXT, "named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec("DELETE FROM v");
    Statement insert = db.prepare("INSERT INTO v (x) VALUES (:x)");
    c.bind(insert);
    // An INSERT yields no row, so step() returns false once it has run.
    EXPECT_FALSE(insert.step());
    Statement select = db.prepare("SELECT x FROM v");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnType(0), c.type);
    EXPECT_EQ(select.rowAsJson(), Json({{"x", c.json}}));
    EXPECT_FALSE(select.step());
  }

  // Typed getters see the raw values.
  db.execute("DELETE FROM v");
  db.execute("INSERT INTO v (x) VALUES (?1), (?2)", tricky, blob);
  Statement select = db.prepare("SELECT x FROM v ORDER BY rowid");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.columnText(0), tricky);
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.columnBlob(0), blob);
  EXPECT_EQ(db.query("SELECT count(*) AS n FROM v"), std::vector<Json>{Json({{"n", 2}})});
}

TEST_F(SqliteTest, BindingRefusesWhatItCannotStore) {
  Statement st = db.prepare("SELECT ?1, :named");
  // SQLite integers are signed 64-bit, so this value would not fit; it is refused rather than
  // wrapped to -1.
  EXPECT_EQ(errorCode([&] { st.bind(1, UINT64_MAX); }), SQLITE_RANGE);
  EXPECT_EQ(errorCode([&] { st.bind(1, Json::array({1})); }), SQLITE_MISMATCH);
  // The statement has two parameters, ?1 and :named, which takes the next index, 2.
  EXPECT_EQ(errorCode([&] { st.bind(3, 1); }), SQLITE_RANGE);
  EXPECT_EQ(errorCode([&] { st.bind(":other", 1); }), SQLITE_RANGE);
  EXPECT_EQ(st.parameterIndex(":named"), 2);
  EXPECT_EQ(st.parameterIndex("named"), 2);
  // A name that brings its own prefix must match exactly; the bare "named" above also finds
  // ":named".
  EXPECT_EQ(errorCode([&] { st.parameterIndex("@named"); }), SQLITE_RANGE);
}

TEST_F(SqliteTest, ExecuteQueryAndRowIds) {
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score REAL);");
  EXPECT_EQ(db.execute("INSERT INTO t (name, score) VALUES (?1, ?2)", "a", 1.5), 1);
  EXPECT_EQ(db.lastInsertRowId(), 1);
  db.execute("INSERT INTO t (name, score) VALUES (?1, ?2)", std::string("b"), 2);
  // The return value is the number of changed rows, here both.
  EXPECT_EQ(db.execute("UPDATE t SET score = score + 1"), 2);
  const auto rows = db.query("SELECT id, name, score FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // The REAL column stores the integer 2 as 2.0, and the update makes it 3.0, which appears as
  // plain 3 in the compact text.
  EXPECT_EQ(mox::json::compact(rows[1]), R"({"id":2,"name":"b","score":3})");
  EXPECT_EQ(db.queryOne("SELECT name FROM t WHERE id = ?1", 99), std::nullopt);
  EXPECT_EQ(db.queryOne("SELECT name FROM t WHERE id = ?1", 1).value()["name"], "a");
}

TEST_F(SqliteTest, ErrorsCarrySqliteCodes) {
  db.exec("CREATE TABLE t (name TEXT UNIQUE)");
  db.execute("INSERT INTO t VALUES (?1)", "x");
  // The code is the extended one, which tells a UNIQUE violation from other constraint failures.
  EXPECT_EQ(errorCode([&] { db.execute("INSERT INTO t VALUES (?1)", "x"); }),
            SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(errorCode([&] { db.exec("SELEC 1"); }), SQLITE_ERROR);
  // A second statement in prepare() would silently never run.
  EXPECT_EQ(errorCode([&] { db.prepare("SELECT 1; DELETE FROM t"); }), SQLITE_MISUSE);
  EXPECT_EQ(errorCode([&] { db.prepare("SELECT 1; -- only a comment"); }), SQLITE_OK);
  EXPECT_EQ(errorCode([&] { Database::open(path("missing.db"), OpenOptions{.create = false}); }),
            SQLITE_CANTOPEN);

  // A file that is not a database (as an encrypted one opened with the wrong key looks).
  {
    std::ofstream junk(path("junk.db"), std::ios::binary);
    junk << std::string(4096, 'j');
  }
  // SQLite does not read the file's header when it opens it, so verify is what brings the failure
  // forward from the first query to open().
  EXPECT_EQ(errorCode([&] { Database::open(path("junk.db"), OpenOptions{.verify = true}); }),
            SQLITE_NOTADB);

  db.close();
  Database reader = Database::open(path(), OpenOptions{.readOnly = true});
  EXPECT_EQ(reader.query("SELECT name FROM t").size(), 1u);
  // The mask cuts an extended code down to its primary code in the low byte, so any kind of
  // read-only failure matches.
  EXPECT_EQ(errorCode([&] { reader.execute("DELETE FROM t"); }) & 0xff, SQLITE_READONLY);
  EXPECT_EQ(errorCode([&] { db.exec("SELECT 1"); }), SQLITE_MISUSE);  // closed
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  db.exec("CREATE TABLE t (x INTEGER)");
  // The exception leaves the block before any commit, so the destructor of tx has to roll back
  // during unwinding.
  EXPECT_THROW(
      {
        Transaction tx(db);
        db.execute("INSERT INTO t VALUES (?1)", 1);
        throw std::runtime_error("fails midway");
      },
      std::runtime_error);
  EXPECT_FALSE(db.inTransaction());
  {
    Transaction tx(db);
    db.execute("INSERT INTO t VALUES (?1)", 2);
    {
      // Nested: only the inner work is undone.
      Transaction inner(db);
      db.execute("INSERT INTO t VALUES (?1)", 3);
    }
    tx.commit();
  }
  EXPECT_EQ(db.query("SELECT x FROM t"), std::vector<Json>{Json({{"x", 2}})});
  EXPECT_FALSE(db.inTransaction());

  // Savepoints one after the other at the same depth, and deeper ones inside them: each
  // undoes exactly its own writes, whichever sibling came before it.
  {
    Transaction tx(db);
    {
      Transaction kept(db);
      db.execute("INSERT INTO t VALUES (?1)", 4);
      {
        Transaction undone(db);
        db.execute("INSERT INTO t VALUES (?1)", 5);
      }
      kept.commit();
    }
    {
      Transaction undone(db);
      db.execute("INSERT INTO t VALUES (?1)", 6);
      Transaction deeper(db);
      db.execute("INSERT INTO t VALUES (?1)", 7);
      // This commit only merges 7 into the enclosing "undone" level. That level is never
      // committed, so its rollback takes 7 away together with 6.
      deeper.commit();
    }
    {
      Transaction kept(db);
      db.execute("INSERT INTO t VALUES (?1)", 8);
      kept.commit();
    }
    tx.commit();
  }
  // Of the second round, 5 is undone inside the kept 4, and 6 and 7 go together, so 4 and 8 join
  // the earlier 2.
  EXPECT_EQ(db.query("SELECT x FROM t ORDER BY x"),
            (std::vector<Json>{Json({{"x", 2}}), Json({{"x", 4}}), Json({{"x", 8}})}));
  EXPECT_FALSE(db.inTransaction());
}

TEST_F(SqliteTest, MigrateRunsMissingStepsAtomically) {
  // The order is reversed on purpose: index 0 holds version 2 and index 1 holds version 1, which
  // the indexing further down relies on.
  const std::vector<Migration> steps = {
      {2, "ALTER TABLE a ADD COLUMN note TEXT", nullptr},
      {1, "CREATE TABLE a (id INTEGER PRIMARY KEY); CREATE TABLE b (x)", nullptr},
  };
  // 0 → 2 (steps given out of order run in version order).
  EXPECT_EQ(mox::sqlite::migrate(db, steps), 2);
  EXPECT_EQ(db.userVersion(), 2);
  EXPECT_TRUE(mox::sqlite::hasColumn(db, "a", "note"));
  EXPECT_EQ(mox::sqlite::migrate(db, steps), 2);  // nothing left to run

  // 1 → 2 on a second database that only has the first step.
  Database other = Database::open(path("other.db"));
  mox::sqlite::migrate(other, {steps[1]});
  EXPECT_EQ(other.userVersion(), 1);
  int applied = 0;
  std::vector<Migration> withFunction = steps;
  // The insert uses the column that the same step's SQL adds, so it works only if the SQL runs
  // before the function.
  withFunction[0].apply = [&](Database& d) {
    ++applied;
    d.execute("INSERT INTO a (note) VALUES (?1)", "from step 2");
  };
  EXPECT_EQ(mox::sqlite::migrate(other, withFunction), 2);
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(other.query("SELECT note FROM a").size(), 1u);

  // A failing step leaves version and schema as they were.
  const std::vector<Migration> failing = {
      {3, "CREATE TABLE c (x)", nullptr},
      {4, "", [](Database&) { throw std::runtime_error("step 4 fails"); }},
  };
  // Step 3 succeeds before step 4 throws, yet table c must be gone and the version still 2: the
  // whole run is undone, not just the failing step.
  EXPECT_THROW(mox::sqlite::migrate(other, failing), std::runtime_error);
  EXPECT_EQ(other.userVersion(), 2);
  EXPECT_FALSE(other.queryOne("SELECT 1 FROM sqlite_schema WHERE name = ?1", "c"));
  // Table a already exists, so the second statement fails after the first has created c within the
  // same step.
  const std::vector<Migration> badSql = {{3, "CREATE TABLE c (x); CREATE TABLE a (y)", nullptr}};
  EXPECT_THROW(mox::sqlite::migrate(other, badSql), Error);
  EXPECT_EQ(other.userVersion(), 2);
  EXPECT_FALSE(other.queryOne("SELECT 1 FROM sqlite_schema WHERE name = ?1", "c"));

  // This database is at version 2, so neither step would run; the duplicate version is refused all
  // the same. The next check does the same for version 0, the value of a database that has had no
  // migration.
  EXPECT_THROW(mox::sqlite::migrate(other, {{1, "", nullptr}, {1, "", nullptr}}),
               std::invalid_argument);
  EXPECT_THROW(mox::sqlite::migrate(other, {{0, "", nullptr}}), std::invalid_argument);
}

TEST_F(SqliteTest, AddColumnIfMissingIsIdempotentAndChecksNames) {
  db.exec("CREATE TABLE peers (id TEXT)");
  db.execute("INSERT INTO peers VALUES (?1)", "p1");
  // SQLite adds a NOT NULL column only with a default that is not null; the row already present
  // then reads as 5.
  EXPECT_TRUE(mox::sqlite::addColumnIfMissing(db, "peers", "score", "INTEGER NOT NULL DEFAULT 5"));
  EXPECT_FALSE(mox::sqlite::addColumnIfMissing(db, "peers", "score", "INTEGER"));
  // SQLite compares column names without regard to case, so SCORE is the existing column.
  EXPECT_FALSE(mox::sqlite::addColumnIfMissing(db, "peers", "SCORE", "INTEGER"));
  EXPECT_EQ(db.queryOne("SELECT score FROM peers").value()["score"], 5);

  // Table and column names cannot be bound as parameters and have to go into the SQL text, so
  // anything but a plain identifier is refused with invalid_argument. A well-formed name of a
  // missing table gets SQLite's own Error instead.
  for (const char* bad : {"", "1abc", "a-b", "x\"; DROP TABLE peers; --", "a b"}) {
    EXPECT_THROW(mox::sqlite::addColumnIfMissing(db, bad, "c", "TEXT"), std::invalid_argument);
    EXPECT_THROW(mox::sqlite::addColumnIfMissing(db, "peers", bad, "TEXT"), std::invalid_argument);
  }
  EXPECT_THROW(mox::sqlite::addColumnIfMissing(db, "nosuch", "c", "TEXT"), Error);
}

TEST_F(SqliteTest, EscapeLikeMatchesLiterally) {
  // The backslash is doubled as well; otherwise one in the input would escape the character after
  // it.
  EXPECT_EQ(mox::sqlite::escapeLike(R"(50%_a\b)"), R"(50\%\_a\\b)");
  db.exec("CREATE TABLE n (name TEXT)");
  for (const char* name :
       {"50%_off", "50% off", "500 off", "a_b", "axb", R"(back\slash)", "backslash"}) {
    db.execute("INSERT INTO n VALUES (?1)", name);
  }
  const auto search = [&](std::string_view needle) {
    std::vector<std::string> found;
    // LIKE has no escape character in SQLite by default, so the ESCAPE clause is needed for the
    // backslashes from escapeLike to have an effect.
    for (const Json& row :
         db.query(R"(SELECT name FROM n WHERE name LIKE ?1 ESCAPE '\' ORDER BY rowid)",
                  "%" + mox::sqlite::escapeLike(needle) + "%")) {
      found.push_back(row["name"].get<std::string>());
    }
    return found;
  };
  EXPECT_EQ(search("%_"), std::vector<std::string>{"50%_off"});
  // The pattern becomes %0\%%, a zero followed by a real percent sign. Unescaped, it would also
  // match "500 off".
  EXPECT_EQ(search("0%"), (std::vector<std::string>{"50%_off", "50% off"}));
  EXPECT_EQ(search("a_b"), std::vector<std::string>{"a_b"});
  EXPECT_EQ(search(R"(\)"), std::vector<std::string>{R"(back\slash)"});
}

TEST_F(SqliteTest, CachedStatementsAreReusedAndComeBackClean) {
  db.exec("CREATE TABLE t (x INTEGER)");
  sqlite3_stmt* first = nullptr;
  {
    Statement st = db.cached("SELECT ?1 AS v");
    first = st.raw();
    st.bind(1, 5);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.columnInt64(0), 5);
  }
  {
    Statement again = db.cached("SELECT ?1 AS v");
    // The same raw handle shows that the text was not parsed a second time.
    EXPECT_EQ(again.raw(), first);
    ASSERT_TRUE(again.step());  // from the start, with no value left bound
    EXPECT_TRUE(again.columnIsNull(0));
    // Assigning over a lent statement gives it back too.
    again = db.cached("SELECT 2");
    // The handle is free again only because the assignment above returned it; while lent, the same
    // text would have got another statement.
    EXPECT_EQ(db.cached("SELECT ?1 AS v").raw(), first);
  }
  EXPECT_NE(db.prepare("SELECT ?1 AS v").raw(), first);  // prepare stays the caller's own

  // The helpers parse each text once.
  for (int i = 0; i < 3; ++i) {
    db.execute("INSERT INTO t VALUES (?1)", i);
    EXPECT_EQ(db.query("SELECT x FROM t ORDER BY x").size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(db.queryOne("SELECT x FROM t WHERE x = ?1", i).value()["x"], i);
    EXPECT_EQ(db.userVersion(), 0);
  }
  EXPECT_EQ(liveStatements(db),
            (std::multiset<std::string>{"SELECT ?1 AS v", "SELECT 2", "INSERT INTO t VALUES (?1)",
                                        "SELECT x FROM t ORDER BY x",
                                        "SELECT x FROM t WHERE x = ?1", "PRAGMA user_version"}));

  // The one-statement check holds for cached text too, and a refused text takes no place.
  EXPECT_EQ(errorCode([&] { db.cached("SELECT 1; DELETE FROM t"); }), SQLITE_MISUSE);
  EXPECT_EQ(errorCode([&] { db.execute("DELETE FROM t; DROP TABLE t"); }), SQLITE_MISUSE);
  EXPECT_EQ(liveStatements(db).size(), 6u);
  EXPECT_EQ(db.query("SELECT x FROM t").size(), 3u);
}

TEST_F(SqliteTest, HalfReadCachedSelectDoesNotBlockWriters) {
  db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)");
  // No busy wait: a reader still holding its lock makes the write fail at once.
  Database writer = Database::open(path(), OpenOptions{.busyTimeoutMs = 0});
  // Reduces the result to its primary code, so that each extended form of SQLITE_BUSY matches too.
  const auto write = [&] {
    return errorCode([&] { writer.execute("INSERT INTO t VALUES (?1)", 9); }) & 0xff;
  };
  {
    Statement st = db.cached("SELECT x FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(write(), SQLITE_BUSY);  // an unfinished read does hold the lock
  }
  // Leaving the block gave the statement back, and that has to reset it: a statement kept in the
  // cache while half read would go on holding the lock.
  EXPECT_EQ(write(), SQLITE_OK);
  // queryOne stops after the first of several rows.
  EXPECT_EQ(db.queryOne("SELECT x FROM t ORDER BY rowid").value()["x"], 1);
  EXPECT_EQ(write(), SQLITE_OK);
  // Two rows from the set-up and two successful writes; the busy attempt left nothing behind.
  EXPECT_EQ(db.query("SELECT x FROM t").size(), 4u);
}

TEST_F(SqliteTest, NestedUseOfTheSameTextGetsItsOwnStatement) {
  db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  const char* sql = "SELECT x FROM t ORDER BY x";
  std::vector<std::int64_t> seen;
  {
    Statement outer = db.cached(sql);
    while (outer.step()) {
      // Sharing one statement would restart the outer loop's cursor. As outer is still lent, this
      // call has to hand out a separate statement for the same text.
      Statement inner = db.cached(sql);
      EXPECT_NE(inner.raw(), outer.raw());
      int rows = 0;
      while (inner.step()) ++rows;
      EXPECT_EQ(rows, 3);
      EXPECT_EQ(db.query(sql).size(), 3u);  // a third level while both are lent
      seen.push_back(outer.columnInt64(0));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  // One copy is kept; the extra ones were finalised.
  EXPECT_EQ(liveStatements(db), std::multiset<std::string>{sql});
}

TEST_F(SqliteTest, CacheKeepsTheRecentlyUsedTextsWithinItsBound) {
  const std::string held = "SELECT 'held'";
  const std::string hot = "SELECT 'hot'";
  Statement lent = db.cached(held);  // the oldest entry, but lent: must not be dropped
  // Fifty more texts than the cache may hold, plus held and hot, so entries must be dropped along
  // the way.
  const int texts = static_cast<int>(Database::kCachedStatements) + 50;
  for (int i = 0; i < texts; ++i) {
    const std::string sql = "SELECT " + std::to_string(i) + " AS n";
    ASSERT_EQ(db.queryOne(sql).value()["n"], i);
    // Used again in each round, so it stays among the most recent texts however many others pass
    // through.
    db.queryOne(hot);
  }
  ASSERT_TRUE(lent.step());
  EXPECT_EQ(lent.columnText(0), "held");
  // Gives the held statement back before the count, which then must not exceed the bound.
  lent = Statement();

  const auto live = liveStatements(db);
  EXPECT_EQ(live.size(), Database::kCachedStatements);
  for (const std::string& kept : {held, hot, "SELECT " + std::to_string(texts - 1) + " AS n"}) {
    EXPECT_EQ(live.count(kept), 1u) << kept;
  }
  // The first numbered text was used once and never again, so it is among the first to go.
  EXPECT_EQ(live.count("SELECT 0 AS n"), 0u);
  EXPECT_EQ(db.queryOne("SELECT 0 AS n").value()["n"], 0);  // dropped texts still run
  // Running the dropped text again put it back in the cache, and another entry had to make room.
  EXPECT_EQ(liveStatements(db).size(), Database::kCachedStatements);
}

TEST_F(SqliteTest, CachedStatementsFollowSchemaChanges) {
  db.exec("CREATE TABLE t (a INTEGER)");
  db.execute("INSERT INTO t VALUES (?1)", 1);
  const char* sql = "SELECT * FROM t";
  // The statement is cached while the table has one column. SQLite compiles it again when it is
  // stepped after a schema change, so the row's columns must be taken from the new form.
  EXPECT_EQ(db.query(sql), std::vector<Json>{Json({{"a", 1}})});
  db.exec("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'");
  EXPECT_EQ(db.query(sql), std::vector<Json>{Json({{"a", 1}, {"b", "x"}})});
  db.exec("DROP TABLE t");
  EXPECT_EQ(errorCode([&] { db.query(sql); }), SQLITE_ERROR);  // no such table
  db.exec("CREATE TABLE t (c TEXT)");
  db.execute("INSERT INTO t VALUES (?1)", "new");
  // The failure in between must not leave the cached text unusable: once a table t exists again,
  // the same text returns its new column.
  EXPECT_EQ(db.query(sql), std::vector<Json>{Json({{"c", "new"}})});
}

TEST_F(SqliteTest, CachedStatementsOutliveTheirDatabase) {
  const char* sql = "SELECT x FROM t";
  Database a = Database::open(path("a.db"));
  a.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)");
  Statement lent = a.cached(sql);
  sqlite3_stmt* raw = lent.raw();
  // The statement is still lent during the move. It has to find its way back to the cache now
  // owned by moved, which the equal raw handle below confirms.
  Database moved = std::move(a);  // the cache moves along
  EXPECT_EQ(errorCode([&] { a.cached(sql); }), SQLITE_MISUSE);
  lent = Statement();
  EXPECT_EQ(moved.cached(sql).raw(), raw);

  // Lent (one of them half-read) while the database closes; destroyed afterwards.
  lent = moved.cached(sql);
  ASSERT_TRUE(lent.step());
  Statement second = moved.cached(sql);
  moved.close();
  EXPECT_EQ(errorCode([&] { moved.cached(sql); }), SQLITE_MISUSE);
  // Nothing is asserted here: giving a statement back after close() must simply not touch the
  // closed connection or its cache. Failure would show as a crash or a memory checker's report.
  lent = Statement();
  second = Statement();

  // Lent from a database destroyed meanwhile, and from one replaced by move-assignment.
  Statement orphan;
  {
    Database b = Database::open(path("a.db"));
    orphan = b.cached(sql);
    // Stepping once leaves the statement half read when b is destroyed at the end of the block.
    ASSERT_TRUE(orphan.step());
  }
  orphan = Statement();
  Database c = Database::open(path("a.db"));
  orphan = c.cached(sql);
  // The assignment replaces the connection that orphan was lent from, so orphan must not end up in
  // the new connection's cache.
  c = Database::open(path("a.db"));
  orphan = Statement();
  // The new connection works after the orphan is gone and reads the two rows written through a.
  EXPECT_EQ(c.query(sql).size(), 2u);
}

}  // namespace
