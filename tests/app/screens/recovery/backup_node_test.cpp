// The backup screen and the recovery screen's file path offscreen against the real mox-node,
// driven by object names: installation A writes a backup through the create sheet, installation
// B restores it through the restore sheet and, started again, talks to the node as A's citizen
// with A's typed settings and messages; bad files are refused with their texts and change
// nothing; and the recovery screen takes a citizen from a backup (node up and node down) and
// from enrollment's wallet files of versions 2 and 3, refusing a file that names an ID without
// its key.

#ifdef MOX_NODE_EXECUTABLE

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "backup/backup_file.h"
#include "backup/backup_file_codec.h"
#include "keys/key_manager.h"
#include "messaging/contacts_db.h"
#include "messaging/message_key_manager.h"
#include "pin/pin_setup_screen.h"
#include "platform/file_dialogs.h"
#include "recovery/backup_restore_screen.h"
#include "recovery/recovery_screen.h"
#include "requests/wallet/requests_fixture.h"
#include "screens/recovery/recovery_window_fixture.h"
#include "shell/routes.h"
#include "shell/window_context.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/notice.h"

namespace mox::requeststest {
namespace {

using platform::Preferences;
using screens::BackupRestoreLogic;
using screens::BackupRestoreScreen;
using screens::RecoveryScreen;
using screens::RecoveryStart;

// Moves a citizen between imitated devices within one process: backupFromInstallationA sets up a
// data folder, secure store and runtime of its own, returns the bytes of the backup and hands the
// services back to the outer device. A test then feeds those bytes, or a file it has built itself,
// to a page through the fake file dialogs. The fixture holds one window, and open() replaces it.
// The connection and the databases are reached through static calls, so before a runtime is
// replaced the window goes, reconnecting is suppressed and the database is closed.
constexpr const char* kPassword = "a long pass";
constexpr const char* kPin = "482915";

class BackupNodeTest : public RecoveryWindowFixture {
 protected:
  void SetUp() override {
    // Called by its qualified name, so a SetUp that RecoveryWindowFixture might define in between
    // is not run. TearDown ends at the same class.
    RequestsNodeFixture::SetUp();
    _dialogs = std::make_unique<platform::ScopedFileDialogs>(dialogs);
    Preferences::setBool(QStringLiteral("node_auto_run"), false);
  }
  // Takes things down from the outside in: first the window with its pages, then the context they
  // were given, then the connector and the database, and the node's fixture last. Reconnecting is
  // suppressed before the pump, so no new connection starts while pending work runs out.
  void TearDown() override {
    window.reset();
    context.reset();
    RelayConnector::setSuppressReconnect(true);
    pump(300ms);
    run(sdk::ContactsDb::closeDb());
    _dialogs.reset();
    RequestsNodeFixture::TearDown();
  }

  // Puts the page on top of an empty base page, so a test can tell that it has closed when
  // base_page is on top again. The modal host has to follow the new window, because sheets and
  // dialogs open over it. Fades of 0 leave no animation to wait for.
  void open(QWidget* page) {
    window = std::make_unique<ui::Navigator>();
    window->resize(1280, 720);
    ui::setModalHost(window.get());
    auto* base = new QWidget;
    base->setObjectName(QStringLiteral("base_page"));
    window->push(base, ui::Navigator::Fade{0});
    window->push(page, ui::Navigator::Fade{0});
    window->show();
  }
  BackupRestoreScreen* openBackup(const QString& ownId) {
    auto* screen = ui::closedByBack(new BackupRestoreScreen(new BackupRestoreLogic(ownId)));
    open(screen);
    return screen;
  }
  // Shortens the page's waits: thirty steps of 100 ms make 3 s for connecting, and the pauses
  // shrink to 50 ms. The services stay the real ones.
  RecoveryScreen* openRecovery() {
    screens::RecoveryTimings t;
    t.connectStep = 100ms;
    t.connectSteps = 30;
    t.fileBalanceWait = 8s;
    t.ledgerWait = 8s;
    t.timeoutPause = 50ms;
    t.syncedPause = 50ms;
    auto* screen = static_cast<RecoveryScreen*>(screens::recoveryPage(
        windowContext(), {RecoveryStart::Step::first, std::nullopt},
        screens::RecoveryServices::real(), t));
    open(screen);
    return screen;
  }

  // Replaces the field's content: selecting all and pressing Backspace empties it before the new
  // text is typed as key presses. An empty text therefore just clears the field.
  void type(const QString& name, const QString& text) {
    auto* input = find<QLineEdit>(name);
    ASSERT_NE(input, nullptr) << name.toStdString();
    input->selectAll();
    QTest::keyClick(input, Qt::Key_Backspace);
    QTest::keyClicks(input, text);
  }
  // A missing label and a hidden one both read as empty, so text left in a hidden error label does
  // not count as shown.
  QString textOf(const QString& name) const {
    auto* label = find<QLabel>(name);
    return label && label->isVisible() ? label->text() : QString();
  }
  // The text that shows in `name` within the time a derivation takes.
  QString shown(const QString& name) {
    // The result of the wait is ignored on purpose of the return value: after 30 s without text an
    // empty string comes back and the caller's comparison reports it.
    pumpUntil([&] { return !textOf(name).isEmpty(); }, 30s);
    return textOf(name);
  }

  // Installation A: its own data folder, secure store and services, signed in as `c`, with a
  // typed setting or two and a conversation; writes a backup through the create sheet.
  QByteArray backupFromInstallationA(const Citizen& c, const Citizen& peer) {
    // Declared first and so destroyed last: the secure store and the environment variable are
    // restored before the folder is deleted.
    QTemporaryDir rootA;
    mox::testing::ScopedEnvironment env;
    env.set("MOX_APP_DATA_DIR", rootA.path().toUtf8());
    platform::ScopedSecureStore storeA(std::make_shared<platform::MemorySecureStore>());
    QByteArray file;
    {
      // Lives in a block of its own, so that A's runtime has ended before the services are
      // configured for the outer device again.
      sdk::AppRuntime runtimeA;
      configureServices(rootA.path());
      signInAt(c, nodeAddress());
      run(sdk::MessageKeyManager::initialise());
      // A real number with a whole value, which could easily come back as the integer 1. The other
      // settings cover an integer, a list of strings and a boolean.
      Preferences::setDouble(QStringLiteral("chart_zoom"), 1.0);
      Preferences::setInt(QStringLiteral("message_count"), 3);
      Preferences::setStringList(QStringLiteral("favourite_nodes"), {"a", "b"});
      Preferences::setBool(QStringLiteral("spend_lock_enabled"), false);
      sdk::LocalMessage message;
      message.id = QStringLiteral("msg-1");
      message.conversationId = peer.id;
      message.fromQuendalId = c.id;
      message.toQuendalId = peer.id;
      message.contentType = QStringLiteral("text");
      message.encryptedContent = QStringLiteral("sealed");
      message.decryptedContent = QStringLiteral("See you at the market");
      message.sentAt = 1'700'000'000'000;
      run(sdk::ContactsDb::saveMessage(message));

      openBackup(c.id);
      click("backup_create");
      // The rule before the match, each under the field it is about, then a backup.
      type("backup_password", "seven c");
      // Seven characters, one short of the minimum, and the same in both fields, so the length is
      // the one rule that can object.
      type("backup_confirm", "seven c");
      click("backup_create_submit");
      EXPECT_EQ(shown("backup_password_error"), "Password must be at least 8 characters");
      EXPECT_EQ(textOf("backup_create_error"), "");
      type("backup_password", kPassword);
      // Ten characters against the eleven of kPassword: the length is fine, which leaves the
      // mismatch as the one thing to report.
      type("backup_confirm", "a long pas");
      click("backup_create_submit");
      EXPECT_EQ(shown("backup_create_error"), "Passwords do not match");
      EXPECT_EQ(textOf("backup_password_error"), "");
      type("backup_confirm", kPassword);
      // With the confirmation typed, Enter in the first field creates too.
      QTest::keyClick(find<QLineEdit>("backup_password"), Qt::Key_Return);
      EXPECT_TRUE(pumpUntil([&] { return !dialogs->shared.empty(); }, 60s));
      EXPECT_TRUE(pumpUntil([&] { return !find<QWidget>("backup_create_sheet"); }));
      auto* notice = ui::Notice::current(window->top());
      EXPECT_TRUE(notice && notice->text() == "Backup created");
      // The function returns a value, so it cannot use ASSERT. Without a shared file the result
      // stays empty, and the tests stop on that.
      if (!dialogs->shared.empty()) {
        EXPECT_EQ(dialogs->shared[0].subject, "MOX Network Backup");
        QFile written(dialogs->shared[0].path);
        EXPECT_TRUE(written.open(QIODevice::ReadOnly));
        file = written.readAll();
      }
      window.reset();
      RelayConnector::setSuppressReconnect(true);
      pump(200ms);
      // Both databases are closed while A's folder still exists and before another device's
      // services are set up.
      run(sdk::ContactsDb::closeDb());
      run(sdk::WalletEngine::closeDb());
    }
    configureServices(root());
    return file;
  }

  // The restore sheet with `file` chosen and `password` typed, submitted.
  void restoreThroughSheet(const QByteArray& file, const QString& password) {
    // The sheet stays open after a refusal, so it is opened just for the first of several tries.
    if (!find<QWidget>("backup_restore_sheet")) click("backup_restore");
    // Queued before the click, since the fake dialog takes its answer from this list when the page
    // asks for a file.
    dialogs->picks.push_back(platform::PickedFile{"MOX_backup.moxbak", file});
    click("backup_file_row");
    ASSERT_TRUE(pumpUntil([&] { return find<QLabel>("backup_file_name")->accessibleName() ==
                                       "MOX_backup.moxbak"; }));
    type("backup_restore_password", password);
    click("backup_restore_submit");
  }

  // Reads the identity and message keys from the secure store. A missing entry is recorded as an
  // empty string, so a key that appears where there was none shows up as a difference.
  std::map<QString, QString> entries() {
    std::map<QString, QString> out;
    auto store = platform::secureStore();
    for (const char* name : {"mox_private_key_v2", "mox_public_key_v2", "mox_quendal_id_v2",
                           "mox_nonce_v2", "mox_msg_private_key_v1", "mox_msg_public_key_v1"}) {
      out[name] = run(store->read(name)).value_or(QString());
    }
    return out;
  }
  // Goes by the keys that are stored and not by a fixed list, so an added or a removed setting
  // also makes two snapshots differ.
  static std::map<QString, QVariant> settings() {
    std::map<QString, QVariant> out;
    for (const QString& key : Preferences::keys()) out[key] = Preferences::typedValue(key);
    return out;
  }

  // The recovery screen's file block with `bytes` picked and `password` typed, restored.
  void restoreFromFile(const QByteArray& bytes, const QString& password) {
    click("recovery_method_phrase");
    dialogs->picks.push_back(platform::PickedFile{"wallet file", bytes});
    click("recovery_open_file");
    // The password field belongs to the panel that appears once the file has been read. If it does
    // not appear, the page's own error text is added to the failure.
    ASSERT_TRUE(pumpUntil([&] { return find<QWidget>("recovery_file_panel")->isVisible(); }))
        << textOf("recovery_file_error_text").toStdString();
    type("recovery_backup_password", password);
    click("recovery_file_restore");
  }

  // Shared with the installed dialogs, so a test can queue picks and read the shared files while
  // the page uses the same object.
  std::shared_ptr<platform::FakeFileDialogs> dialogs =
      std::make_shared<platform::FakeFileDialogs>();

 private:
  std::unique_ptr<platform::ScopedFileDialogs> _dialogs;
};

TEST_F(BackupNodeTest, ABackupOfOneInstallationMakesAnotherTheSameCitizen) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  const QByteArray file = backupFromInstallationA(alice, bob);
  ASSERT_FALSE(file.isEmpty()) << output();

  // Installation B: a fresh device, restoring from the profile's backup screen.
  freshDevice();
  // A fresh device already has an ID of its own, which the restore has to replace.
  const QString provisional = *run(sdk::KeyManager::getQuendalId());
  openBackup(provisional);
  restoreThroughSheet(file, kPassword);
  ASSERT_TRUE(pumpUntil([&] { return find<QWidget>("backup_restart_dialog") != nullptr; }, 60s))
      << textOf("backup_restore_error").toStdString();
  EXPECT_TRUE(pumpUntil([&] { return !find<QWidget>("backup_restore_sheet"); }));
  auto* dialog = find<ui::Dialog>("backup_restart_dialog");
  EXPECT_EQ(dialog->confirmButton()->text(), "OK, I'll restart");
  // A click beside it does not close it; its button closes it and the screen.
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_TRUE(find<QWidget>("backup_restart_dialog"));
  dialog->confirmButton()->click();
  // With base_page on top the dialog's button has closed the backup page as well.
  ASSERT_TRUE(pumpUntil([&] { return window->top()->objectName() == "base_page"; }));

  // B started again: A's identity greets the node, A's balance, settings and messages are here.
  window.reset();
  RelayConnector::setSuppressReconnect(true);
  pump(200ms);
  run(sdk::ContactsDb::closeDb());
  {
    // A second runtime over the same data folder imitates starting the app again. The window and
    // the contacts database were closed before it, so what is read below comes from what the
    // restore stored.
    sdk::AppRuntime restarted;
    configureServices(root());
    EXPECT_EQ(run(sdk::KeyManager::getQuendalId()), alice.id);
    EXPECT_EQ(Preferences::getString("quendal_id"), alice.id);
    EXPECT_TRUE(Preferences::getBool("enrollment_complete"));
    EXPECT_EQ(Preferences::typeOf("chart_zoom"), Preferences::Type::real);
    EXPECT_EQ(Preferences::typedValue("message_count"), QVariant(qint64(3)));
    EXPECT_EQ(Preferences::typedValue("favourite_nodes"), QVariant(QStringList{"a", "b"}));
    ASSERT_TRUE(run(RelayConnector::connect())) << output();
    // A connection alone is not enough: the greeting is completed after connect() returns, and the
    // balance is asked for once it is done.
    ASSERT_TRUE(pumpUntil([] { return RelayConnector::helloDone(); }, 20s)) << output();
    const auto balance = run(sdk::WalletRequests::queryBalanceFull(alice.id, 10s));
    ASSERT_TRUE(balance);
    EXPECT_EQ((*balance)["success"], true) << *balance;
    // Takes balance_seeds and falls back to seeds if the answer does not carry it.
    EXPECT_EQ(json::getInt(*balance, "balance_seeds", json::getInt(*balance, "seeds")), kReward);
    const auto messages = run(sdk::ContactsDb::getMessages(bob.id));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].decryptedContent, "See you at the market");
    // Comes before the disconnect, so that the connector does not take the closing for a loss and
    // connect again.
    RelayConnector::setSuppressReconnect(true);
    run(RelayConnector::disconnect());
    run(sdk::ContactsDb::closeDb());
    run(sdk::WalletEngine::closeDb());
  }
  // The restarted runtime has ended with its block, so the fixture's services are set up again for
  // TearDown.
  configureServices(root());
}

// Each file is refused with its text, and the device is as it was.
TEST_F(BackupNodeTest, BadFilesAreRefusedWithTheirTextsAndChangeNothing) {
  freshDevice();
  Preferences::setDouble("chart_zoom", 2.5);
  const QString own = *run(sdk::KeyManager::getQuendalId());
  // Both snapshots are taken once, before the first file, so each row is compared with the
  // untouched device and a small change cannot pass as the new normal.
  const auto entriesBefore = entries();
  const auto settingsBefore = settings();

  using namespace sdk::backup;
  // Makes a proper envelope around the given plaintext, so that a row can get past decryption and
  // fail on what is inside.
  const auto seal = [](const std::string& plaintext, const char* password = kPassword) {
    return QByteArray::fromStdString(sealEnvelope(crypto::asBytes(plaintext), password));
  };
  // Opens with kPassword and has a supported version, but its keys are empty. It is the base for
  // the altered files and also the last row, where it passes each earlier check and fails on the
  // missing identity.
  const QByteArray good = seal(R"({"version":1,"quendal_id":"MOX-0123456789ABCDEF","keys":{}})");
  const auto altered = [&](const char* member) {
    Json file = *json::parse(good.toStdString());
    auto bytes = *crypto::base64Decode(file[member].get<std::string>());
    // Flips the top bit of the first byte, so 0x12 becomes 0x92. The length and the base64 stay
    // valid, which leaves the decryption to notice the change.
    bytes[0] ^= 0x80;
    file[member] = crypto::base64Encode(bytes);
    return QByteArray::fromStdString(file.dump());
  };
  // Replaces one member in the clear part of the file, for the checks made before a key is
  // derived.
  const auto withMember = [&](const char* member, const Json& value) {
    Json file = *json::parse(good.toStdString());
    file[member] = value;
    return QByteArray::fromStdString(file.dump());
  };
  // One byte above the limit.
  QByteArray large(static_cast<qsizetype>(kMaxFileBytes) + 1, ' ');
  // The rows cover the stages a file goes through, from reading the JSON to the identity inside.
  // For p, 1.0 has a whole value and is refused for its type; for m, 1 << 20 is 1048576, a whole
  // number that is refused for its size. Sealing an empty text leaves 16 bytes of data.
  const struct {
    const char* name;
    QByteArray file;
    QString password;
    QString shown;
  } rows[] = {
      {"not JSON", "a text", kPassword, "Not a valid MOX backup file"},
      {"an array", "[]", kPassword, "Not a valid MOX backup file"},
      {"another format", R"({"format":"AES-256-CBC","data":"AA=="})", kPassword,
       "Unsupported backup format — please use the MOX app to restore"},
      {"bad base64", withMember("nonce", "***"), kPassword,
       "Invalid base64 in backup member \"nonce\""},
      {"data of 16 bytes", seal(""), kPassword, "Backup data is corrupt"},
      {"a wrong password", good, "a long pasS", "Incorrect password or corrupt backup"},
      {"an altered salt", altered("salt"), kPassword, "Incorrect password or corrupt backup"},
      {"an altered nonce", altered("nonce"), kPassword, "Incorrect password or corrupt backup"},
      {"altered data", altered("data"), kPassword, "Incorrect password or corrupt backup"},
      {"\"p\": 1.0", withMember("p", 1.0), kPassword,
       "Invalid backup member \"p\": expected a whole number"},
      {"out of bounds", withMember("m", 1 << 20), kPassword, "Unsupported backup parameters"},
      {"version 2", seal(R"({"version":2,"quendal_id":"MOX-1"})"), kPassword,
       "Unsupported backup version"},
      {"no version", seal(R"({"quendal_id":"MOX-1"})"), kPassword, "Unsupported backup version"},
      {"too large", large, kPassword, "Backup file too large"},
      {"an ID without its key", good, kPassword,
       "Restore failed: Wallet file is missing identity data. Please try your seed phrase "
       "instead."},
  };
  openBackup(own);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restoreThroughSheet(row.file, row.password);
    // Submitting has to blank the previous row's text, or this wait would end on the old message.
    ASSERT_TRUE(pumpUntil([&] { return !textOf("backup_restore_error").isEmpty(); }, 30s));
    EXPECT_EQ(textOf("backup_restore_error"), row.shown);
    EXPECT_TRUE(find<QWidget>("backup_restore_sheet"));  // open for another try
    EXPECT_EQ(entries(), entriesBefore);
    EXPECT_EQ(settings(), settingsBefore);
  }
  // An empty password is asked for before anything is read.
  type("backup_restore_password", "");
  click("backup_restore_submit");
  // Read right after the click with no wait, since no key has to be derived for an empty password.
  EXPECT_EQ(textOf("backup_restore_error"), "Enter the backup password");
}

TEST_F(BackupNodeTest, TheRecoveryScreenTakesACitizenFromABackupWithTheNodeUp) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  const QByteArray file = backupFromInstallationA(alice, bob);
  ASSERT_FALSE(file.isEmpty());

  // Node up: the balance comes from the node, then the PIN and the synchronisation.
  freshDevice();
  openRecovery();
  restoreFromFile(file, "wrong password");
  EXPECT_EQ(shown("recovery_password_error"),
            "Incorrect password. Please check your backup password.");
  EXPECT_FALSE(find<QWidget>("recovery_file_error")->isVisible()) << "shown once, under the field";
  // The file stays loaded after the wrong password, so a second try needs nothing but the new one.
  type("recovery_backup_password", kPassword);
  click("recovery_file_restore");
  choosePin(kPin, 60s);
  ASSERT_TRUE(pumpUntil([&] { return window->top()->objectName() == "main_shell"; }, 60s))
      << output();
  EXPECT_EQ(run(sdk::KeyManager::getQuendalId()), alice.id);
  // The node's balance was stored. Without a node this setting stays absent, as the next test
  // checks.
  EXPECT_EQ(Preferences::getInt("cached_balance_seeds"), kReward);
  EXPECT_EQ(run(sdk::ContactsDb::getMessages(bob.id)).size(), 1u);
  EXPECT_TRUE(hasLine("[RECOVERY] DUVADI2: contacts.db restored"));
  EXPECT_TRUE(hasLine("[RECOVERY] File recovery — relay confirmed: "));
}

TEST_F(BackupNodeTest, WithNoNodeTheBackupRestoresLocally) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  const QByteArray file = backupFromInstallationA(alice, bob);
  ASSERT_FALSE(file.isEmpty());
  // The same backup naming a node that does not answer, as the device's node.
  const QString nowhere = QStringLiteral("127.0.0.1:%1").arg(mox::testing::freeLoopbackPort());
  using namespace sdk::backup;
  // The backup carries its own custom_node setting, which would lead the restored device back to
  // the running node. So it is opened, that one setting is changed, and it is sealed again with
  // the same password.
  Bundle bundle = parseBundle(run(sdk::BackupFile::open(file, kPassword)));
  bundle.prefs["custom_node"] = nowhere.toStdString();
  const QByteArray elsewhere = QByteArray::fromStdString(
      sealEnvelope(crypto::asBytes(encodeBundle(bundle)), kPassword));
  freshDevice(nowhere);
  // Drops the connection that is still there without letting it come back, then allows connecting
  // again, so the recovery page makes its own attempt and finds nobody.
  RelayConnector::setSuppressReconnect(true);
  run(RelayConnector::disconnect());
  RelayConnector::setSuppressReconnect(false);
  openRecovery();
  restoreFromFile(elsewhere, kPassword);
  choosePin(kPin, 60s);
  EXPECT_TRUE(hasLine("[RECOVERY] Relay offline — restoring locally"));
  EXPECT_EQ(run(sdk::KeyManager::getQuendalId()), alice.id);
  EXPECT_TRUE(Preferences::getBool("enrollment_complete"));
  EXPECT_FALSE(Preferences::contains("cached_balance_seeds"));
}

// Enrollment's wallet files: version 2 (SHA-256 key) and version 3 (Argon2id) bring the citizen
// back; a file that names an ID without its key restores nothing.
TEST_F(BackupNodeTest, WalletFilesOfBothVersionsRestoreAndAnUnencryptedOneIsRefused) {
  const auto alice = enrolled();
  // The wallet file's writer takes the phrase as separate words. Reading with >> splits at blanks
  // and skips repeated ones.
  std::vector<std::string> words;
  std::istringstream in(alice.phrase);
  for (std::string w; in >> w;) words.push_back(w);
  const std::string v3 =
      sdk::backup::writeWalletFile({alice.sid(), words, "999"}, kPassword, "2025-01-01T00:00:00.000");
  // Version 2, as enrollment wrote it before.
  const std::string saltText = crypto::randomHex(16);
  const crypto::Bytes iv = crypto::randomBytes(16);
  // The public key is left empty, so the citizen's keys have to be derived from the seed phrase.
  const Json plain{{"quendal_id", alice.sid()}, {"seed_phrase", alice.phrase}, {"public_key", ""},
                   {"hand_type", "LEFT"}, {"mcc", "999"}};
  // The key is the hash of the password followed by the salt as text: its hex characters go in as
  // they stand and are not decoded to bytes.
  const auto sealed = *crypto::aesCbcEncrypt(
      crypto::sha256(crypto::asBytes(std::string(kPassword) + saltText)), iv,
      crypto::asBytes(plain.dump()));
  // The 16 bytes of the IV come first and the ciphertext follows, all within the one data member.
  crypto::Bytes data = iv;
  data.insert(data.end(), sealed.begin(), sealed.end());
  const Json v2{{"version", 2}, {"encrypted", true}, {"salt", saltText},
                {"data", crypto::base64Encode(data)}, {"created", "2024-01-01T00:00:00.000"},
                {"network", "MOX Network v1"}};

  freshDevice();
  const QString own = *run(sdk::KeyManager::getQuendalId());
  openRecovery();
  // Names an ID but has neither a phrase nor a key, so no password is needed to see that it cannot
  // restore a citizen.
  const Json unencrypted{{"network", "MOX Network v1"}, {"quendal_id", alice.sid()}};
  restoreFromFile(QByteArray::fromStdString(unencrypted.dump()), QString());
  EXPECT_EQ(shown("recovery_file_error_text"),
            "Wallet file is missing identity data. Please try your seed phrase instead.");
  EXPECT_EQ(run(sdk::KeyManager::getQuendalId()), own);
  EXPECT_FALSE(Preferences::getBool("enrollment_complete"));

  for (const std::string& text : {v2.dump(), v3}) {
    SCOPED_TRACE(text.substr(0, 12));
    window.reset();
    // Gives the device its own ID back before each file. Otherwise the second round would start
    // out as alice, and the check of the ID would pass without a restore.
    run(sdk::KeyManager::storeRestoredKeys(QString(64, 'e'), own));
    openRecovery();
    restoreFromFile(QByteArray::fromStdString(text), "not it");
    // Wallet files answer a wrong password with a longer text than backups do, so the two kinds
    // can be told apart here.
    EXPECT_EQ(shown("recovery_password_error"),
              "Incorrect password. Please check your backup password and try again.");
    type("recovery_backup_password", kPassword);
    click("recovery_file_restore");
    choosePin(kPin, 60s);
    EXPECT_EQ(run(sdk::KeyManager::getQuendalId()), alice.id);
    EXPECT_TRUE(hasLine("[RECOVERY] Keys stored from backup seed phrase for " + alice.id));
  }
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
