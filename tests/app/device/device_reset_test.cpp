// The device reset over a temporary app-data root: every step runs even when one fails, the
// settings are always cleared, and the app's databases go with their side files.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <gtest/gtest.h>

#include "messaging/contacts_db.h"
#include "wallet/dtn_store.h"
#include "keys/key_manager.h"
#include "messaging/message_key_manager.h"
#include "keys/mox_checkpoint.h"
#include "wallet/transaction_store.h"
#include "wallet/wallet_engine.h"
#include "device/wallet_reset_service.h"
#include "node_control/node_controller.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "wallet/wallet_fixture.h"

namespace mox::sdk {

// The reset's steps, run one by one or with some of them failing.
struct WalletResetServiceTestAccess {
  // Hands out the reset's own list, so that a test can add or wrap steps before giving it to
  // runSteps.
  static std::vector<ResetStep> steps() { return WalletResetService::_steps(); }
  static QCoro::Task<DeviceResetReport> runSteps(std::vector<ResetStep> steps) {
    return WalletResetService::_runSteps(std::move(steps));
  }
  static QCoro::Task<QStringList> clearNodeData() { return WalletResetService::_clearNodeData(); }
};

namespace {

using mox::json::Json;
using mox::testing::runTask;
using testing::kNow;
using testing::kOwnId;

const QStringList kDatabases = {QStringLiteral("mox_contacts.db"), QStringLiteral("mox_node.db"),
                                QStringLiteral("mox_wallet.db"), QStringLiteral("mox_dtn.db")};
// The empty suffix stands for the database itself; the others are the side files SQLite keeps for
// its write-ahead log, shared memory and rollback journal.
const QStringList kSuffixes = {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"),
                               QStringLiteral("-journal")};

// Creates the parent folders and the file. Append mode keeps the content of a file that already
// exists and adds one byte to it.
void touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append)) << path.toStdString();
  file.write("x");
}

class DeviceResetTest : public testing::WalletFixture {
 protected:
  void SetUp() override {
    WalletFixture::SetUp();
  }
  // Written by populate() and looked for by expectEverythingGone(), so an entry added here is
  // covered on both sides.
  static constexpr const char* kPalmSecrets[] = {"pending_key_hash", "pending_helper_data",
                                                 "left_key_hash", "left_helper_data"};

  // The contacts database is closed first, while the app-data folder that holds its file is still
  // set up.
  void TearDown() override {
    runTask(ContactsDb::closeDb());
    WalletFixture::TearDown();
  }

  QString dbPath(const QString& name) {
    return platform::AppPaths::moxDatabasesDir() + QLatin1Char('/') + name;
  }

  // A wallet in use: keys, open databases with side files, node data, settings.
  void populate() {
    // The key entries are placeholders: the tests only ask whether they are still there after the
    // reset.
    for (const QString& key :
         {KeyManager::kPrivateKey, KeyManager::kPublicKey, KeyManager::kNonce}) {
      store().setEntry(key, QStringLiteral("secret"));
    }
    store().setEntry(QString::fromLatin1(MessageKeyManager::kPrivateKeyEntry), QStringLiteral("k"));
    store().setEntry(QString::fromLatin1(MessageKeyManager::kPublicKeyEntry), QStringLiteral("p"));
    for (const char* key : kPalmSecrets) store().setEntry(QString::fromLatin1(key), QStringLiteral("s"));

    // The stores are used for real before the loop below fills in files, so the reset meets open
    // databases and not just files on disk.
    runTask(WalletEngine::initialise());
    runTask(WalletEngine::updateBalance(5'000'000));
    runTask(DTNStore::receiveCarriedPacket({{"packet_id", "p1"},
                                            {"tx_hash", "t"},
                                            {"from_id", "MOX-A"},
                                            {"to_id", "MOX-B"},
                                            {"signed_payload", "s"},
                                            {"amount", 1.0},
                                            {"hop_count", 0},
                                            {"expires_at", kNow + 1000}}));
    runTask(ContactsDb::ensureContact(QStringLiteral("MOX-FRIEND")));
    for (const QString& db : kDatabases) {
      for (const QString& suffix : kSuffixes) {
        // Only missing files are made. Adding a byte to a file that SQLite has open could damage
        // the database.
        if (!QFileInfo::exists(dbPath(db + suffix))) touch(dbPath(db + suffix));
      }
    }
    const QString nodeData = WalletResetService::nodeDataDir();
    touch(nodeData + QStringLiteral("/node.key"));
    touch(nodeData + QStringLiteral("/logs/node.log"));
    // A folder listing leaves out dot files unless told otherwise, so this one shows whether the
    // whole folder goes.
    touch(nodeData + QStringLiteral("/.hidden"));

    platform::Preferences::setString(QStringLiteral("pin_hash"), QStringLiteral("hash"));
    platform::Preferences::setBool(QStringLiteral("enrollment_complete"), true);
    runTask(TransactionStore::save({{"tx_id", "a"}, {"tx_hash", "h"}}));
    runTask(MoxCheckpoint::write({{"step", "palm"}}));
    // Proves that there is a checkpoint to lose; otherwise its absence after the reset would mean
    // nothing.
    ASSERT_TRUE(runTask(MoxCheckpoint::read()).has_value());
  }

  void expectEverythingGone() {
    EXPECT_EQ(runTask(KeyManager::getQuendalId()), std::nullopt);
    for (const QString& key : {KeyManager::kPrivateKey, KeyManager::kPublicKey, KeyManager::kNonce,
                               QString::fromLatin1(MessageKeyManager::kPrivateKeyEntry),
                               QString::fromLatin1(MessageKeyManager::kPublicKeyEntry)}) {
      EXPECT_FALSE(store().entries().contains(key)) << key.toStdString();
    }
    EXPECT_EQ(runTask(MoxCheckpoint::read()), std::nullopt);
    // The checkpoint's entry in the key store is checked as well, since read() could come back
    // empty while the entry is left behind.
    EXPECT_FALSE(store().entries().contains(MoxCheckpoint::kSecretKey));
    for (const char* key : kPalmSecrets) {
      EXPECT_FALSE(store().entries().contains(QString::fromLatin1(key))) << key;
    }
    // No setting at all may remain, not just the ones populate() wrote.
    EXPECT_TRUE(platform::Preferences::keys().isEmpty());
    for (const QString& db : kDatabases) {
      for (const QString& suffix : kSuffixes) {
        EXPECT_FALSE(QFileInfo::exists(dbPath(db + suffix))) << (db + suffix).toStdString();
      }
    }
    EXPECT_FALSE(QFileInfo::exists(WalletResetService::nodeDataDir()));
  }
};

TEST_F(DeviceResetTest, AFailingStepInTheMiddleStopsNothing) {
  populate();
  int stops = 0;
  // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
  // exception travels through the task to whoever awaits it.
  WalletResetService::setNodeStopper([&stops]() -> QCoro::Task<void> {
    ++stops;
    throw std::runtime_error("node did not answer");  // a failed stop is not the reset's end
    co_return;
  });

  auto steps = WalletResetServiceTestAccess::steps();
  // Half the size puts the failing step between real ones: with 8 steps it would go to index 4,
  // leaving four before it and four after.
  steps.insert(steps.begin() + static_cast<long>(steps.size() / 2),
               ResetStep{QStringLiteral("injected"), []() -> QCoro::Task<void> {
                           throw std::runtime_error("boom");
                           co_return;
                         }});
  QStringList ran;
  for (auto& step : steps) {
    // Each step is wrapped to note its name before it runs. The name and the old function are
    // captured by value, because this assignment replaces step.run itself.
    step.run = [&ran, name = step.name, run = step.run]() -> QCoro::Task<void> {
      ran << name;
      co_await run();
    };
  }
  // The list is passed as a copy, so its size can still be compared with the names that ran.
  const auto report = runTask(WalletResetServiceTestAccess::runSteps(steps));

  // Only the injected step is reported, as its name and the exception's text. The node stopper
  // threw too, but that does not count as a failure of its step.
  EXPECT_EQ(report.failures, QStringList{QStringLiteral("injected: boom")});
  EXPECT_EQ(ran.size(), static_cast<qsizetype>(steps.size()));
  // The settings come last, after the steps that follow the failure.
  EXPECT_EQ(ran.back(), QStringLiteral("preferences"));
  EXPECT_EQ(stops, 1);
  expectEverythingGone();

  // The wallet starts afresh on the next identity.
  setOwnId(QStringLiteral("MOX-NEXT-0002"));
  runTask(WalletEngine::initialise());
  // populate() had set a balance, so 0 shows that nothing of the old wallet is left on disk or in
  // memory.
  EXPECT_EQ(runTask(WalletEngine::getBalance()), 0.0);
  EXPECT_TRUE(runTask(DTNStore::getPendingPackets()).empty());
}

TEST_F(DeviceResetTest, AnUnreachableKeyStoreIsReportedAndTheRestIsStillWiped) {
  populate();
  // Put in place only after populate(), which needs a store that accepts its entries.
  platform::ScopedSecureStore failing(std::make_shared<platform::FailingSecureStore>());
  const auto report = runTask(WalletResetService::resetDevice());
  ASSERT_FALSE(report.succeeded());
  // The key step is the first to fail. Later steps may add failures of their own, so just the
  // front of the list is checked.
  EXPECT_TRUE(report.failures.front().startsWith(QStringLiteral("identity keys: ")))
      << report.failures.join('|').toStdString();
  EXPECT_TRUE(platform::Preferences::keys().isEmpty());
  for (const QString& db : kDatabases) {
    EXPECT_FALSE(QFileInfo::exists(dbPath(db))) << db.toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(WalletResetService::nodeDataDir()));
}

// Files, folders and entries that are already missing must not count as failures, so a reset can
// be repeated.
TEST_F(DeviceResetTest, ADeviceWithNothingOnItResetsCleanly) {
  const auto report = runTask(WalletResetService::resetDevice());
  EXPECT_TRUE(report.succeeded()) << report.failures.join('|').toStdString();
  EXPECT_TRUE(runTask(WalletResetServiceTestAccess::clearNodeData()).isEmpty());
}

TEST_F(DeviceResetTest, AFileThatCannotBeDeletedIsNamed) {
  // A directory where a side file belongs cannot be removed as a file.
  const QString blocker = dbPath(QStringLiteral("mox_wallet.db-journal"));
  // The inner folder keeps the blocker from being empty, so removing it as an empty directory
  // would fail as well.
  QDir().mkpath(blocker + QStringLiteral("/inside"));
  touch(dbPath(QStringLiteral("mox_wallet.db")));
  // The result lists the paths that are still there after the attempt. The -wal and -shm files
  // never existed and are not in it.
  EXPECT_EQ(WalletResetService::removeDatabaseFiles(QStringLiteral("mox_wallet.db")),
            QStringList{blocker});
  // One stubborn side file does not keep the database itself from being deleted.
  EXPECT_FALSE(QFileInfo::exists(dbPath(QStringLiteral("mox_wallet.db"))));

  const auto report = runTask(WalletResetService::resetDevice());
  // The same blocker makes exactly one step of the full reset fail, and the message carries that
  // step's name.
  ASSERT_EQ(report.failures.size(), 1);
  EXPECT_TRUE(
      report.failures[0].startsWith(QStringLiteral("remove mox_wallet.db: could not delete")));
  QDir(blocker).removeRecursively();
}

TEST_F(DeviceResetTest, TheLocalNodeIsStoppedBeforeItsFolderGoes) {
  // The node the controller started (a scripted child here) holds files in its folder.
  auto runner = std::make_shared<platform::FakeProcessRunner>([](const auto&) {
    // A start reported as successful is all the script has to supply; no real process is run.
    platform::ProcessResult started;
    started.started = true;
    return started;
  });
  // The fake has to be in place before start(), which launches the child through the current
  // runner.
  platform::ScopedProcessRunner scoped(runner);
  auto& controller = services().node;
  runTask(controller.start(NodeController::resolveDataDir(), ReachMode::Auto,
                           QStringLiteral("MOX-5E5F0A7C9B3D2E10"), std::nullopt));
  ASSERT_EQ(runner->children().size(), 1u);
  // QPointer turns null if the controller deletes the child, so the assertion further down guards
  // the read of its counter.
  QPointer<platform::FakeChildProcess> node = runner->children().front();
  // Gives the folder some content, so its removal has to deal with a file and not just an empty
  // directory.
  touch(WalletResetService::nodeDataDir() + QStringLiteral("/logs/mox-node.log"));
  const auto report = runTask(WalletResetServiceTestAccess::clearNodeData());
  EXPECT_TRUE(report.isEmpty()) << report.join('|').toStdString();
  ASSERT_TRUE(node);
  // The child is asked to end exactly once, and the controller must know that it is no longer
  // running.
  EXPECT_EQ(node->terminations(), 1);
  EXPECT_FALSE(controller.running());
  EXPECT_FALSE(QFileInfo::exists(WalletResetService::nodeDataDir()));
}

}  // namespace
}  // namespace mox::sdk
