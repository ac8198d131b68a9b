// The device's record of palm enrollments: a new file, upgrades of first-version files, one
// row per ID, reopening after closeDb, and no secret columns filled.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>

#include "biometrics/palm_local_store.h"
#include "common/sqlite/sqlite.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {
namespace {

using json::Json;
using mox::testing::runTask;

// Saves enrollments through PalmLocalStore and then inspects the SQLite file itself with a
// separate connection. The store keeps its database open between calls, so rows() closes it first
// and the next save has to reopen it. Tests of upgrades and failures prepare the file by hand
// while the store is closed, then save and look at the outcome. runTask drives each asynchronous
// call to its end, which keeps these steps in order.
class PalmLocalStoreTest : public mox::testing::AppDataFixture {
 protected:
  void TearDown() override {
    // The store is closed before the base fixture tears down, so no open connection outlasts the
    // test's environment.
    runTask(PalmLocalStore::closeDb());
    AppDataFixture::TearDown();
  }
  static EnrollmentResult binding(double threshold) {
    EnrollmentResult result;
    result.threshold = threshold;
    result.masterKeyHash = QStringLiteral("ab").repeated(32);
    // The key hash and helper bits are filled on purpose: the empty columns checked later prove
    // that the store dropped them, not that there was nothing to write.
    result.helperBits.assign(255, 1);
    return result;
  }
  static bool save(const QString& id, std::vector<double> embedding, double threshold) {
    return runTask(PalmLocalStore::saveEnrollment(id, std::move(embedding), binding(threshold)));
  }
  // Read with a connection of the test's own, after the store let go of the file.
  static std::vector<Json> rows() {
    runTask(PalmLocalStore::closeDb());
    auto db = sqlite::Database::open(PalmLocalStore::path().toStdString());
    // Ordering by id gives insertion order, which the tests rely on when they index the rows.
    return db.query("SELECT * FROM palm_enrollments ORDER BY id");
  }
  static int userVersion() {
    auto db = sqlite::Database::open(PalmLocalStore::path().toStdString());
    return db.userVersion();
  }
  static void writeOldFile(const char* schema) {
    // SQLite creates a missing file but not a missing folder, and the store may not have made it
    // yet.
    QDir().mkpath(QFileInfo(PalmLocalStore::path()).path());
    auto db = sqlite::Database::open(PalmLocalStore::path().toStdString());
    if (*schema) db.exec(schema);
    // Marks the file as first version, so the store's next open takes the upgrade path instead of
    // treating it as new.
    db.exec("PRAGMA user_version = 1");
  }
};

TEST_F(PalmLocalStoreTest, FirstSaveCreatesVersionTwoWithTableAndIndex) {
  EXPECT_FALSE(QFile::exists(PalmLocalStore::path()));
  const qint64 before = QDateTime::currentSecsSinceEpoch();
  ASSERT_TRUE(save(QStringLiteral("ENROLL-TEMP-1700000000000"), {0.25, -0.5, 1e-17}, 0.33));
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["quendal_id"], "ENROLL-TEMP-1700000000000");
  EXPECT_EQ(all[0]["hand_type"], "LEFT");
  // The vector is stored as JSON text, and 1e-17 shows that tiny values are not rounded to zero.
  EXPECT_EQ(all[0]["embedding"], "[0.25,-0.5,1e-17]");
  EXPECT_EQ(all[0]["helper_data"], "");
  EXPECT_EQ(all[0]["key_hash"], "");
  EXPECT_EQ(all[0]["quantize_threshold"], 0.33);
  const auto at = json::getInt(all[0], "enrolled_at");
  EXPECT_GE(at, before);  // seconds, not milliseconds
  EXPECT_LE(at, QDateTime::currentSecsSinceEpoch());
  EXPECT_EQ(userVersion(), 2);
  auto db = sqlite::Database::open(PalmLocalStore::path().toStdString());
  EXPECT_TRUE(
      db.queryOne("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = "
                  "'idx_palm_mox'"));
}

TEST_F(PalmLocalStoreTest, FirstVersionFilesAreUpgraded) {
  struct Case {
    const char* name;
    const char* schema;
  };
  for (const Case& c :
       {Case{"table without threshold",
             "CREATE TABLE palm_enrollments (id INTEGER PRIMARY KEY AUTOINCREMENT, quendal_id "
             "TEXT NOT NULL, hand_type TEXT NOT NULL DEFAULT 'LEFT', embedding TEXT NOT NULL, "
             "helper_data TEXT NOT NULL, key_hash TEXT NOT NULL, enrolled_at INTEGER NOT NULL, "
             "UNIQUE(quendal_id, hand_type));"
             "INSERT INTO palm_enrollments (quendal_id, embedding, helper_data, key_hash, "
             "enrolled_at) VALUES ('OLD', '[1]', 'aGk=', 'ff', 5);"},
        Case{"no table", ""}}) {
    SCOPED_TRACE(c.name);
    // The previous case leaves the store open on its file, so it is closed before that file is
    // removed and replaced.
    runTask(PalmLocalStore::closeDb());
    QFile::remove(PalmLocalStore::path());
    writeOldFile(c.schema);
    ASSERT_TRUE(save(QStringLiteral("NEW"), {1.0}, 0.5));
    const auto all = rows();
    ASSERT_EQ(all.size(), *c.schema ? 2u : 1u);
    // With the old table the first row is OLD, whose added threshold column reads 0.0. Without a
    // table the only row is NEW, with the 0.5 just saved.
    EXPECT_EQ(all.front()["quantize_threshold"], *c.schema ? 0.0 : 0.5);
    EXPECT_EQ(all.back()["quendal_id"], "NEW");
    EXPECT_EQ(userVersion(), 2);
  }
}

TEST_F(PalmLocalStoreTest, OneRowPerIdAndSavingAfterCloseReopens) {
  runTask(PalmLocalStore::closeDb());  // nothing open: nothing happens
  ASSERT_TRUE(save(QStringLiteral("MOX-A"), {0.1}, 0.1));
  ASSERT_TRUE(save(QStringLiteral("MOX-B"), {0.2}, 0.2));
  runTask(PalmLocalStore::closeDb());
  // The second enrollment of the same ID (whichever hand it was) replaces the first.
  ASSERT_TRUE(save(QStringLiteral("MOX-A"), {0.3}, 0.3));
  const auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  // MOX-B comes first because the second save of MOX-A gives it a new, higher id: the old row is
  // replaced, not updated in place.
  EXPECT_EQ(all[0]["quendal_id"], "MOX-B");
  EXPECT_EQ(all[1]["quendal_id"], "MOX-A");
  EXPECT_EQ(all[1]["embedding"], "[0.3]");
}

TEST_F(PalmLocalStoreTest, AWriteThatFailsIsFalse) {
  ASSERT_TRUE(save(QStringLiteral("MOX-A"), {0.1}, 0.1));
  runTask(PalmLocalStore::closeDb());
  {
    // The inner block closes this connection before the store opens the file again.
    auto db = sqlite::Database::open(PalmLocalStore::path().toStdString());
    db.exec("DROP TABLE palm_enrollments");  // user version stays 2: nothing recreates it
  }
  // The failed insert has to come back as false; an exception escaping from the save would fail
  // the test.
  EXPECT_FALSE(save(QStringLiteral("MOX-A"), {0.1}, 0.1));
}

}  // namespace
}  // namespace mox::sdk
