// The backup on an installation: what is collected (six entries, every setting in its type, the
// messaging database), what a restore writes and what it never takes from a file (other
// secure-store entries, lock flags), a refused restore that changes nothing, and the database
// replaced so that a process killed between writing and renaming leaves the old one whole.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <map>

#include "backup/backup_file.h"
#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "keys/key_manager.h"
#include "messaging/contacts_db.h"
#include "messaging/message_key_manager.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {
namespace {

using json::Json;
using mox::testing::runTask;
using platform::Preferences;

const QString kIdA = QStringLiteral("MOX-374708FFF7719DD5");
const QString kSeedA = QStringLiteral("aa").repeated(32);
const QString kIdB = QStringLiteral("MOX-87DCDE7FA6DF23E1");
const QString kSeedB = QStringLiteral("bb").repeated(32);

class BackupFileTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    _scoped = std::make_unique<platform::ScopedSecureStore>(store);
  }
  void TearDown() override {
    runTask(ContactsDb::closeDb());
    _scoped.reset();
    AppDataFixture::TearDown();
  }

  // A device that holds `id`, with messaging keys and a PIN.
  void device(const QString& seed, const QString& id) {
    runTask(KeyManager::storeRestoredKeys(seed, id));
    runTask(MessageKeyManager::initialise());
    Preferences::setString("quendal_id", id);
    Preferences::setString("pin_hash", "hash-of-" + id);
  }

  std::map<QString, QString> entries() const {
    std::map<QString, QString> out;
    for (auto it = store->entries().begin(); it != store->entries().end(); ++it)
      out[it.key()] = it.value();
    return out;
  }
  static std::map<QString, QVariant> settings() {
    std::map<QString, QVariant> out;
    for (const QString& key : Preferences::keys()) out[key] = Preferences::typedValue(key);
    return out;
  }

  // A bundle from installation A as a restore would read it.
  static backup::Bundle bundleOfA() {
    backup::Bundle bundle;
    bundle.quendalId = kIdA.toStdString();
    bundle.keys = {{"mox_private_key_v2", kSeedA.toStdString()},
                   {"mox_public_key_v2", "ignored"},
                   {"mox_quendal_id_v2", kIdA.toStdString()},
                   {"mox_nonce_v2", "41"},
                   {"mox_msg_private_key_v1", std::string(64, 'c')},
                   {"mox_msg_public_key_v1", std::string(64, 'd')}};
    return bundle;
  }

  std::shared_ptr<platform::MemorySecureStore> store =
      std::make_shared<platform::MemorySecureStore>();

 private:
  std::unique_ptr<platform::ScopedSecureStore> _scoped;
};

TEST_F(BackupFileTest, CollectsTheSixEntriesEverySettingInItsTypeAndTheDatabase) {
  device(kSeedA, kIdA);
  store->setEntry("mox_enc_privkey_v1", "a lock blob");
  store->setEntry("draft_family_key", "a draft");
  Preferences::setBool("flag", true);
  Preferences::setInt("count", 42);
  Preferences::setDouble("ratio", 1.0);
  Preferences::setStringList("list", {"a", "b"});
  {
    QSettings raw(Preferences::filePath(), QSettings::IniFormat);
    raw.setValue("legacy", "7");
  }
  backup::Bundle bundle = runTask(BackupFile::collectBundle(kIdA));
  EXPECT_EQ(bundle.contactsDbBase64, "");  // no messaging database yet

  std::vector<std::string> names;
  for (const auto& [name, value] : bundle.keys) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"mox_private_key_v2", "mox_public_key_v2",
                                             "mox_quendal_id_v2", "mox_nonce_v2",
                                             "mox_msg_private_key_v1", "mox_msg_public_key_v1"}));
  EXPECT_EQ(bundle.keys[0].second, kSeedA.toStdString());
  EXPECT_EQ(bundle.quendalId, kIdA.toStdString());
  const Json& prefs = bundle.prefs;
  EXPECT_EQ(prefs["flag"], true);
  EXPECT_TRUE(prefs["count"].is_number_integer());
  EXPECT_TRUE(prefs["ratio"].is_number_float());
  EXPECT_EQ(prefs["list"], Json::array({"a", "b"}));
  EXPECT_EQ(prefs["legacy"], "7");  // untyped: as text
  EXPECT_EQ(prefs["quendal_id"], kIdA.toStdString());
  EXPECT_NE(backup::encodeBundle(bundle).find(R"("ratio":1.0)"), std::string::npos);

  runTask(ContactsDb::recordInteraction("Bea", kIdB));
  bundle = runTask(BackupFile::collectBundle(kIdA));
  QFile database(ContactsDb::path());
  ASSERT_TRUE(database.open(QIODevice::ReadOnly));
  const QByteArray bytes = database.readAll();
  EXPECT_EQ(*backup::contactsDatabase(bundle),
            crypto::Bytes(bytes.begin(), bytes.end()));
}

// Only the six entries go to the store, lock flags stay the device's (off, as a new identity's),
// the skipped settings stay out, and a PIN hash the file lacks goes.
TEST_F(BackupFileTest, ARestoreInstallsTheFilesIdentityAndTakesNothingElseOnTrust) {
  device(kSeedB, kIdB);
  ASSERT_TRUE(runTask(KeyManager::enableSpendLock("12345678")));
  Preferences::setInt("_ext_activity_ts", 99);
  backup::Bundle bundle = bundleOfA();
  bundle.keys.emplace_back("mox_enc_privkey_v1", "a blob of the file");
  bundle.keys.emplace_back("custom_secret", "x");
  bundle.prefs = Json{{"spend_lock_enabled", true}, {"hardware_lock_enabled", true},
                      {"hardware_lock_hello", true}, {"_ext_activity_ts", 5},
                      {"pending_db_restore", true}, {"pending_db_restore_path", "/x"},
                      {"ratio", 1.0}, {"count", 3}, {"flag", false}, {"name", "Ann"},
                      {"list", Json::array({"x", 2, true})}, {"object", Json::object()},
                      {"nothing", nullptr}, {"__types__/count", "bool"}};

  const auto restored = runTask(BackupFile::restoreBundle(bundle));
  EXPECT_EQ(restored.citizenId, kIdA);
  EXPECT_EQ(runTask(KeyManager::getQuendalId()), kIdA);
  EXPECT_EQ(runTask(KeyManager::seedForBackup()), kSeedA);
  EXPECT_EQ(store->entries().value("mox_nonce_v2"), "0");
  EXPECT_EQ(store->entries().value("mox_msg_private_key_v1"), QString(64, 'c'));
  EXPECT_FALSE(store->entries().contains("custom_secret"));
  EXPECT_FALSE(store->entries().contains("mox_enc_privkey_v1"));
  EXPECT_FALSE(Preferences::getBool("spend_lock_enabled"));
  EXPECT_FALSE(Preferences::getBool("hardware_lock_enabled"));
  EXPECT_FALSE(Preferences::contains("hardware_lock_hello") &&
               Preferences::getBool("hardware_lock_hello"));
  EXPECT_EQ(Preferences::getInt("_ext_activity_ts"), 99);
  EXPECT_FALSE(Preferences::contains("pending_db_restore"));
  EXPECT_FALSE(Preferences::contains("pending_db_restore_path"));
  EXPECT_EQ(Preferences::typeOf("ratio"), Preferences::Type::real);
  EXPECT_EQ(Preferences::typeOf("count"), Preferences::Type::integer);
  EXPECT_EQ(Preferences::typedValue("list"), QStringList({"x", "2", "true"}));
  EXPECT_FALSE(Preferences::contains("object"));
  EXPECT_FALSE(Preferences::contains("nothing"));
  EXPECT_FALSE(Preferences::contains("pin_hash"));
  EXPECT_EQ(Preferences::getString("quendal_id"), kIdA);
  EXPECT_TRUE(Preferences::getBool("enrollment_complete"));
}

// The file's identity cannot be installed: the device keeps everything it had.
TEST_F(BackupFileTest, ARefusedRestoreChangesNothing) {
  device(kSeedB, kIdB);
  runTask(ContactsDb::recordInteraction("Bea", kIdB));
  runTask(ContactsDb::closeDb());
  QFile database(ContactsDb::path());
  ASSERT_TRUE(database.open(QIODevice::ReadOnly));
  const QByteArray databaseBefore = database.readAll();
  database.close();
  const auto entriesBefore = entries();
  const auto settingsBefore = settings();

  backup::Bundle noSeed = bundleOfA();
  noSeed.keys.erase(noSeed.keys.begin());
  backup::Bundle badSeed = bundleOfA();
  badSeed.keys[0].second = "not hex";
  backup::Bundle noId = bundleOfA();
  noId.quendalId.clear();
  for (backup::Bundle* bundle : {&noSeed, &badSeed, &noId}) {
    bundle->prefs = Json{{"quendal_id", kIdA.toStdString()}, {"extra", 1}};
    bundle->contactsDbBase64 = crypto::base64Encode(crypto::asBytes("not a database"));
    EXPECT_THROW(runTask(BackupFile::restoreBundle(*bundle)), RestoreRefused);
    EXPECT_EQ(entries(), entriesBefore);
    EXPECT_EQ(settings(), settingsBefore);
    ASSERT_TRUE(database.open(QIODevice::ReadOnly));
    EXPECT_EQ(database.readAll(), databaseBefore);
    database.close();
  }

  // A database that cannot be written fails a restore that needs it, with the identity back.
  ASSERT_TRUE(QDir().mkpath(platform::replacementPath(ContactsDb::path()) + "/in_the_way"));
  backup::Bundle good = bundleOfA();
  good.contactsDbBase64 = crypto::base64Encode(crypto::asBytes("new"));
  EXPECT_THROW(runTask(BackupFile::restoreBundle(good)), std::runtime_error);
  EXPECT_EQ(runTask(KeyManager::getQuendalId()), kIdB);
  EXPECT_EQ(entries(), entriesBefore);
}

TEST_F(BackupFileTest, TheDatabaseIsReplacedWholeAndItsJournalGoes) {
  runTask(ContactsDb::recordInteraction("Bea", kIdB));
  const QString path = ContactsDb::path();
  runTask(ContactsDb::closeDb());
  QFile source(path);
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray copy = source.readAll();
  source.close();

  // Another installation's database, restored here over one with a journal beside it.
  runTask(ContactsDb::recordInteraction("Cy", kIdA));
  QFile journal(path + "-journal");
  ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
  journal.write("stale pages");
  journal.close();
  runTask(BackupFile::replaceContactsDatabase(copy));
  EXPECT_FALSE(QFileInfo::exists(path + "-journal"));
  EXPECT_FALSE(QFileInfo::exists(platform::replacementPath(path)));
  const auto contacts = runTask(ContactsDb::getContacts());
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].quendalId, kIdB);
}

// The process dies after the new bytes are on disk and before the rename: the old database is
// there byte for byte, and the next replacement goes through.
TEST_F(BackupFileTest, AProcessKilledBetweenWriteAndRenameLeavesTheOldDatabaseWhole) {
  runTask(ContactsDb::recordInteraction("Bea", kIdB));
  runTask(ContactsDb::closeDb());
  const QString path = ContactsDb::path();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray before = file.readAll();
  file.close();
  const QByteArray incoming(256 * 1024, 'n');

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      platform::replaceFileAtomically(path, incoming, [] { ::kill(::getpid(), SIGKILL); });
    } catch (...) {
    }
    ::_exit(3);  // not reached when the kill lands
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), before);
  file.close();
  EXPECT_EQ(QFileInfo(platform::replacementPath(path)).size(), incoming.size());
  const auto contacts = runTask(ContactsDb::getContacts());
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].quendalId, kIdB);

  runTask(ContactsDb::closeDb());
  platform::replaceFileAtomically(path, incoming);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), incoming);
  EXPECT_FALSE(QFileInfo::exists(platform::replacementPath(path)));
}

// Written here, opened here: the file goes into the temporary folder under the day's name, and
// a wrong password is told from a right one.
TEST_F(BackupFileTest, AWrittenBackupOpensWithItsPassword) {
  device(kSeedA, kIdA);
  Preferences::setDouble("ratio", 1.0);
  const QString path = runTask(BackupFile::writeBackup(kIdA, "eight ch"), std::chrono::seconds(60));
  EXPECT_TRUE(path.startsWith(platform::AppPaths::tempDir() + "/MOX_374708FF_"));
  EXPECT_TRUE(path.endsWith(".moxbak"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  EXPECT_THROW(runTask(BackupFile::open(text, "eight cH")), backup::BackupAuthenticationError);
  const crypto::Bytes plaintext = runTask(BackupFile::open(text, "eight ch"));
  const backup::Bundle bundle = backup::parseBundle(plaintext);
  EXPECT_EQ(bundle.quendalId, kIdA.toStdString());
  EXPECT_TRUE(bundle.prefs["ratio"].is_number_float());
}

}  // namespace
}  // namespace mox::sdk
