// Identity creation, signing and the counter.

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

#include "common/json/json.h"
#include "platform/clock.h"
#include "platform/file_secure_store.h"
#include "messaging/message_key_manager.h"
#include "platform/preferences.h"
#include "platform/system_secure_store.h"
#include "tests_keys_support.h"

namespace mox::sdk {
namespace {

using mox::json::Json;
using mox::testing::runTask;
using testing::fixedSeed;
using testing::KeyFixture;
using KeyManagerTest = KeyFixture;

// Returns the message of the exception the task ended with, or an empty string if it finished.
// QCoro keeps an exception from a coroutine body until the task is awaited, so it appears inside
// the try, not at the call that created the task.
QString errorOf(QCoro::Task<Json> task) {
  try {
    runTask(std::move(task));
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return {};
}

TEST_F(KeyManagerTest, FirstInitialiseCreatesAProvisionalIdentityAndTheSecondKeepsIt) {
  // Noon in the middle of the year, so the year in the ID does not depend on the time zone.
  platform::ScopedFakeClock clock(QDateTime(QDate(2031, 6, 1), QTime(12, 0)).toMSecsSinceEpoch());
  runTask(KeyManager::initialise());
  const auto id = stored(KeyManager::kQuendalId);
  const auto publicKey = stored(KeyManager::kPublicKey);
  ASSERT_TRUE(id && publicKey);
  EXPECT_TRUE(QRegularExpression("^PV-2031-[0-9A-F]{6}$").match(*id).hasMatch())
      << id->toStdString();
  // "PV-2031-" takes 8 characters; the six after it are the start of the public key in upper case.
  EXPECT_EQ(id->mid(8), publicKey->left(6).toUpper());
  EXPECT_EQ(stored(KeyManager::kNonce), QString("0"));
  const auto seed = stored(KeyManager::kPrivateKey);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->size(), 64);
  // The public key is the seed's.
  const auto pair = crypto::ed25519FromSeed(*crypto::fromHex(seed->toStdString()));
  EXPECT_EQ(QString::fromStdString(crypto::toHex(pair->publicKey)), *publicKey);

  const auto before = store->entries();
  // A new instance drops what the first one held in memory, so the second initialise has only the
  // store to go by. Any new key, ID or counter would change the entries.
  KeyManager::Instance secondStart;
  runTask(KeyManager::initialise());
  EXPECT_EQ(store->entries(), before);
}

TEST_F(KeyManagerTest, InitialiseKeepsAnIdentityHeldOnlyAsALockBlob) {
  // Either blob means the seed still exists in locked form, and a new identity beside it would
  // replace the user's own. Each blob is removed before the next round, so each has to be enough
  // alone.
  for (const auto& key : {KeyManager::kSpendLockBlob, KeyManager::kHardwareSealed}) {
    store->setEntry(key, "locked-form");
    runTask(KeyManager::initialise());
    EXPECT_FALSE(stored(KeyManager::kQuendalId)) << key.toStdString();
    runTask(store->remove(key));
  }
}

TEST_F(KeyManagerTest, SignsTheExactTextOfAFixedMap) {
  runTask(KeyManager::storeRestoredKeys(fixedSeed(), "MOX-AB310123456789AB"));
  const auto publicKey = crypto::fromHex(stored(KeyManager::kPublicKey)->toStdString());

  Json request = Json::object();
  request["to"] = "MOX-CD310123456789CD";
  request["amount_seeds"] = 1500000;
  request["memo"] = "café";
  request["timestamp"] = 1767225600000;
  // The exact bytes that are hashed: members in the order they were added, no spaces, and é as
  // UTF-8 rather than an escape. A change in any of these makes the signature fail to verify.
  const std::string json =
      R"({"to":"MOX-CD310123456789CD","amount_seeds":1500000,"memo":"café","timestamp":1767225600000})";
  // The signed text is ID, counter, timestamp, type and the SHA-256 of the JSON, joined by bars.
  // This map has no type, so its place stays empty and two bars meet.
  const std::string text =
      "MOX-AB310123456789AB|1|1767225600000||" + crypto::sha256Hex(std::string_view(json));

  const Json signature = runTask(KeyManager::signMessage(request));
  EXPECT_EQ(signature["nonce"], 1);
  const std::string hex = signature["signature"].get<std::string>();
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{128}$").match(QString::fromStdString(hex)).hasMatch());
  EXPECT_TRUE(crypto::ed25519Verify(*publicKey, crypto::asBytes(text), *crypto::fromHex(hex)));
  EXPECT_EQ(request.size(), 4u) << "the map is not changed";

  // With a type and without a timestamp: the type is the fourth part, the clock the third.
  platform::ScopedFakeClock clock(1'800'000'000'123);
  Json typed = Json::object();
  typed["type"] = "HEARTBEAT";
  const Json second = runTask(KeyManager::signMessage(typed));
  EXPECT_EQ(second["nonce"], 2);
  // The clock value goes into the signed text only; the hash is still taken over the map as it was
  // passed, without a timestamp.
  const std::string typedText = "MOX-AB310123456789AB|2|1800000000123|HEARTBEAT|" +
                                crypto::sha256Hex(std::string_view(R"({"type":"HEARTBEAT"})"));
  EXPECT_TRUE(crypto::ed25519Verify(*publicKey, crypto::asBytes(typedText),
                                    *crypto::fromHex(second["signature"].get<std::string>())));

  const QString challenge = runTask(KeyManager::signChallenge("nonce-123"));
  // A challenge is signed as bare text, with no ID, counter or hash around it.
  EXPECT_TRUE(crypto::ed25519Verify(*publicKey, crypto::asBytes("nonce-123"),
                                    *crypto::fromHex(challenge.toStdString())));
}

TEST_F(KeyManagerTest, SigningWithoutAKeyFailsBeforeTheCounterMoves) {
  EXPECT_EQ(errorOf(KeyManager::signMessage(Json::object())), "KeyManager not initialised");
  // Caught by type here, because errorOf would accept any exception, and the text differs from the
  // one signMessage gives.
  try {
    runTask(KeyManager::signChallenge("x"));
    ADD_FAILURE() << "signChallenge without a key";
  } catch (const KeyManagerError& error) {
    EXPECT_STREQ(error.what(), "Node not initialised");
  }
  runTask(KeyManager::initialise());
  // The plain seed is still in the store, so the flag alone is enough to stop signing while no
  // session is open.
  platform::Preferences::setBool(KeyManager::kSpendLockEnabled, true);
  EXPECT_EQ(errorOf(KeyManager::signMessage(Json::object())), "KeyManager not initialised");
  // The counter is still 0 after the refusal, so a failed attempt uses up no number.
  EXPECT_EQ(stored(KeyManager::kNonce), QString("0"));
}

TEST_F(KeyManagerTest, BrokenCounterOrSeedIsReportedNotRepaired) {
  runTask(KeyManager::storeRestoredKeys(fixedSeed(), "MOX-X"));
  // "12a" must not be read as 12 or replaced by 0: starting again from a guessed value could use a
  // number twice. Signing fails and the entry is left as found.
  store->setEntry(KeyManager::kNonce, "12a");
  EXPECT_FALSE(errorOf(KeyManager::signMessage(Json::object())).isEmpty());
  EXPECT_EQ(stored(KeyManager::kNonce), QString("12a"));
  // A seed that is too short is refused with an exception, as is the non-hex digit below. Hex is
  // read in either case and written in lower case.
  EXPECT_THROW(runTask(KeyManager::storeRestoredKeys("abc", "MOX-X")), std::invalid_argument);
  EXPECT_THROW(KeyManagerTestAccess::hexToBytes("0g"), std::invalid_argument);
  EXPECT_EQ(KeyManagerTestAccess::hexToBytes("0aFF"), (crypto::Bytes{10, 255}));
  EXPECT_EQ(KeyManagerTestAccess::bytesToHex(crypto::Bytes{10, 255}), "0aff");
}

TEST_F(KeyManagerTest, CounterSurvivesARestart) {
  auto file =
      std::make_shared<platform::FileSecureStore>(platform::FileSecureStore::defaultFilePath());
  // Takes the place of the fixture's store, because only a store backed by a file can outlive the
  // object that wrote it.
  platform::ScopedSecureStore scoped(file);
  runTask(KeyManager::storeRestoredKeys(fixedSeed(), "MOX-X"));
  EXPECT_EQ(runTask(KeyManager::signMessage(Json::object()))["nonce"], 1);
  EXPECT_EQ(runTask(KeyManager::signMessage(Json::object()))["nonce"], 2);

  // A new process: nothing in memory, a new store object over the same file.
  KeyManager::Instance restartedKeys;
  platform::ScopedSecureStore restarted(
      std::make_shared<platform::FileSecureStore>(platform::FileSecureStore::defaultFilePath()));
  // Two signatures came before the restart, so the third number proves that the counter was read
  // from the file.
  EXPECT_EQ(runTask(KeyManager::signMessage(Json::object()))["nonce"], 3);
}

// Fails writes of one entry once armed, the way a store that fills up or locks half-way does.
class FailOnWrite : public platform::MemorySecureStore {
 public:
  QCoro::Task<void> write(QString key, QString value) override {
    // Thrown before the base class is reached, so a refused write leaves the old value of that
    // entry in place.
    if (key == failing) throw platform::SecureStoreError("store refused " + key.toStdString());
    co_await MemorySecureStore::write(std::move(key), std::move(value));
  }
  // Empty while unarmed, so no entry the key manager writes matches it.
  QString failing;
};

TEST_F(KeyManagerTest, ARestoreThatCannotBeWrittenWholePutsTheOldIdentityBack) {
  auto failing = std::make_shared<FailOnWrite>();
  platform::ScopedSecureStore scoped(failing);
  runTask(KeyManager::storeRestoredKeys(fixedSeed(), "MOX-OLD"));
  // Lock state is added by hand so that the rollback has to bring back the blob and the preference
  // as well as the identity.
  failing->setEntry(KeyManager::kSpendLockBlob, "old-lock-blob");
  platform::Preferences::setBool(KeyManager::kSpendLockEnabled, true);
  const auto before = failing->entries();

  // By the time this write is refused, the other entries already belong to the new identity. The
  // refusal stays armed during the rollback, which therefore cannot rewrite the seed: the old one
  // has to be still in place.
  failing->failing = KeyManager::kPrivateKey;  // the last write of a restore
  const QString otherSeed(64, QChar('7'));
  EXPECT_THROW(runTask(KeyManager::storeRestoredKeys(otherSeed, "MOX-NEW")),
               platform::SecureStoreError);
  EXPECT_EQ(failing->entries(), before);
  EXPECT_TRUE(platform::Preferences::getBool(KeyManager::kSpendLockEnabled));

  failing->failing.clear();
  // The same restore succeeds once the store accepts the write, and then the old lock goes with
  // the old identity.
  runTask(KeyManager::storeRestoredKeys(otherSeed, "MOX-NEW"));
  EXPECT_EQ(failing->entries().value(KeyManager::kQuendalId), "MOX-NEW");
  EXPECT_FALSE(failing->entries().contains(KeyManager::kSpendLockBlob));
  EXPECT_FALSE(platform::Preferences::getBool(KeyManager::kSpendLockEnabled));
}

// Starts all the signatures before waiting for the first. QCoro tasks run as soon as they are
// created, so the calls overlap at their first suspension instead of following one another.
QCoro::Task<std::vector<std::int64_t>> signConcurrently(int count) {
  std::vector<QCoro::Task<Json>> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back(KeyManager::signMessage(Json::object()));
  std::vector<std::int64_t> nonces;
  for (auto& task : tasks)
    nonces.push_back((co_await std::move(task))["nonce"].get<std::int64_t>());
  co_return nonces;
}

TEST_F(KeyManagerTest, ConcurrentSignaturesNeverShareACounter) {
  platform::ScopedSecureStore slow(std::make_shared<testing::SlowSecureStore>());
  runTask(KeyManager::storeRestoredKeys(fixedSeed(), "MOX-X"));
  auto nonces = runTask(signConcurrently(8));
  // Sorted because the order in which overlapping calls get their numbers is not part of the rule;
  // only 1 to 8 without gaps or repeats is. If two calls read the counter before either wrote it
  // back, a number would appear twice.
  std::sort(nonces.begin(), nonces.end());
  EXPECT_EQ(nonces, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(KeyManagerTest, WipeRemovesTheSixEntriesAndTheSession) {
  runTask(KeyManager::storeRestoredKeys(fixedSeed(), "MOX-X"));
  // The restore has written the ID, public key, counter and seed; the two lock forms make six. The
  // unrelated entry shows that the wipe goes by name and does not empty the store.
  store->setEntry(KeyManager::kSpendLockBlob, "b");
  store->setEntry(KeyManager::kHardwareSealed, "s");
  store->setEntry("unrelated", "kept");
  runTask(KeyManager::wipeKeys());
  EXPECT_EQ(store->entries().keys(), QStringList{"unrelated"});
  EXPECT_FALSE(KeyManager::isSessionUnlocked());
}

// The OS store as the app sees it across starts: it answers, or fails every call the way a
// locked or absent keyring does.
class KeyringStandIn : public platform::MemorySecureStore {
 public:
  // Switched by the test while a start-up is running, to lock and unlock the same keyring without
  // losing its entries.
  bool answering = true;
  QCoro::Task<std::optional<QString>> read(QString key) override {
    // Each call checks first, so a locked keyring neither returns nor changes an entry.
    check();
    co_return co_await MemorySecureStore::read(key);
  }
  QCoro::Task<void> write(QString key, QString value) override {
    check();
    co_await MemorySecureStore::write(key, value);
  }
  QCoro::Task<void> remove(QString key) override {
    check();
    co_await MemorySecureStore::remove(key);
  }

 private:
  void check() const {
    if (!answering) throw platform::SecureStoreError("The keyring is locked");
  }
};

TEST_F(KeyManagerTest, AKeyringThatFailsOnALaterStartNeverGetsANewIdentity) {
  auto keyring = std::make_shared<KeyringStandIn>();
  const QString file = platform::FileSecureStore::defaultFilePath();
  // One start of the app: its own services over a fresh process-wide store.
  struct Start {
    explicit Start(std::shared_ptr<platform::SecureStore> system) : store(std::move(system)) {}
    // Declared before the services so that it is in place when they are built and outlives them
    // when the start ends.
    platform::ScopedSecureStore store;
    AppRuntime services;
  };
  auto first = std::make_unique<Start>(std::make_shared<platform::SystemSecureStore>(keyring, file));
  runTask(AppRuntime::initialiseKeys({}));
  const auto id = runTask(KeyManager::getQuendalId());
  // The messaging key is kept apart from the identity, so it is recorded too: both must survive
  // the locked start.
  const QString messagingKey = runTask(MessageKeyManager::getPublicKeyHex());
  ASSERT_TRUE(id);
  const auto held = keyring->entries();
  // The first start has to be gone before the second begins, as its store and services are
  // process-wide.
  first.reset();

  // The next start finds the keyring locked: the start-up reports it and asks again, and nothing
  // is keyed meanwhile, neither in the keyring nor beside it.
  keyring->answering = false;
  Start second(std::make_shared<platform::SystemSecureStore>(keyring, file));
  QStringList reports;
  // The callback runs after each failed attempt, while the start-up is still waiting. That makes
  // it the place to check that no fallback file, messaging key file or changed keyring entry has
  // appeared in between.
  runTask(AppRuntime::initialiseKeys(
      [&](const QString& report) {
        reports << report;
        EXPECT_FALSE(QFile::exists(file));
        EXPECT_FALSE(QFile::exists(MessageKeyManager::keyFile()));
        EXPECT_EQ(keyring->entries(), held);
        // Unlocking in the second report lets the third attempt succeed, hence exactly two
        // reports. The 1 ms pause between attempts keeps the test short.
        if (reports.size() == 2) keyring->answering = true;  // unlocked by the citizen
      },
      std::chrono::milliseconds(1)));
  ASSERT_EQ(reports.size(), 2);
  EXPECT_TRUE(reports[0].contains("The keyring is locked")) << reports[0].toStdString();
  // The same ID and messaging key as in the first start: the keys were read back, not made again.
  EXPECT_EQ(runTask(KeyManager::getQuendalId()), id);
  EXPECT_EQ(runTask(MessageKeyManager::getPublicKeyHex()), messagingKey);
  EXPECT_EQ(keyring->entries(), held);
}

}  // namespace
}  // namespace mox::sdk
