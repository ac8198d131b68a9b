// Sealing and opening messages between two citizens, and keeping the own messaging key.

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "messaging/messaging_fixture.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"

namespace mox::sdk {
namespace {

using crypto::asBytes;
using json::Json;
using testing::runTask;

// Checks the sealed envelope format and where the own messaging key pair is kept. A Party is one
// citizen's key pair; seal encrypts between two of them, and the tests open the result with
// decryptEnvelope, either as it is or after withMember has altered one member. The key manager
// tests install a secure store that works, refuses writes or fails altogether, then call
// initialise and look for the pair in the store, in the key file or nowhere. The store has to be
// installed before initialise runs, and a further MessageKeyManager::Instance plays a later
// program start. The view returned by priv needs its Party to stay alive.
struct Party {
  crypto::X25519KeyPair pair = crypto::x25519Generate();
  std::string pubHex() const { return crypto::toHex(asBytes(pair.publicKey)); }
  crypto::ByteView priv() const { return asBytes(pair.secretKey); }
};

std::string seal(const Party& from, const Party& to, std::string_view text) {
  auto envelope = MessageEncryptor::encrypt(from.priv(), text, to.pubHex());
  EXPECT_TRUE(envelope.has_value());
  // A failed encryption has already been recorded above; the empty text lets the test run on
  // without reading an empty optional.
  return envelope.value_or("");
}

// Rewrites one member of an envelope.
std::string withMember(const std::string& envelope, const char* key, Json value) {
  // The envelope must be valid JSON, as the parse result is dereferenced unchecked.
  Json parsed = *json::parse(envelope);
  parsed[key] = std::move(value);
  return json::compact(parsed);
}

// Turns a final 0 into 1 and any other digit into 0. The result is still hex of the same length,
// so a refusal comes from authentication and not from a format check. The text must not be empty.
std::string flipLastHexDigit(std::string hex) {
  hex.back() = hex.back() == '0' ? '1' : '0';
  return hex;
}

TEST(MessageEncryptorTest, SealsAndOpensInBothDirections) {
  const Party alice, bob;
  const std::string text = "Hello Bob — ünïcödé ✓";
  const std::string toBob = seal(alice, bob, text);
  EXPECT_EQ(MessageEncryptor::decryptEnvelope(toBob, bob.priv(), alice.pubHex()), text);
  const std::string toAlice = seal(bob, alice, "back");
  EXPECT_EQ(MessageEncryptor::decryptEnvelope(toAlice, alice.priv(), bob.pubHex()), "back");
  // The sender can read its own sent message again: the key is shared by both directions.
  EXPECT_EQ(MessageEncryptor::decryptEnvelope(toBob, alice.priv(), bob.pubHex()), text);

  // Looks at the wire format itself, which a round trip through the same class would not notice
  // changing.
  const Json parsed = *json::parse(toBob);
  ASSERT_EQ(parsed.size(), 3u);
  // Sorted members would start with "ct", so this also shows that the written order is kept.
  EXPECT_EQ(parsed.begin().key(), "v");
  EXPECT_EQ(parsed["v"], 2);
  // 24 hex digits are the 12 bytes of the nonce.
  EXPECT_EQ(parsed["nonce"].get<std::string>().size(), 24u);
  // Hex takes two characters per byte, and the 16-byte tag follows the text. "back" with its 4
  // bytes would give 2 * (4 + 16) = 40. size() counts UTF-8 bytes, so each accented letter counts
  // more than once.
  EXPECT_EQ(parsed["ct"].get<std::string>().size(), 2 * (text.size() + 16));
  EXPECT_NE(seal(alice, bob, text), toBob) << "every envelope takes a fresh nonce";
}

TEST(MessageEncryptorTest, RefusesTamperedOrMisaddressedEnvelopes) {
  const Party alice, bob, eve;
  const std::string envelope = seal(alice, bob, "pay 10 to Carol");
  const Json parsed = *json::parse(envelope);
  const std::string nonce = parsed["nonce"];
  const std::string ct = parsed["ct"];
  std::string firstByteFlipped = ct;
  // Swaps one hex digit for another so that the ciphertext stays well formed.
  firstByteFlipped[0] = firstByteFlipped[0] == 'a' ? 'b' : 'a';

  // The first three entries keep a valid form, so only the authentication tag can expose them. The
  // others fail on form: a nonce of 23 digits, 30 digits that make 15 bytes and cannot even hold
  // the 16-byte tag, letters outside hex, a wrong or mistyped version, and text that is no JSON.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"changed nonce", withMember(envelope, "nonce", flipLastHexDigit(nonce))},
      {"changed ciphertext", withMember(envelope, "ct", firstByteFlipped)},
      {"changed tag", withMember(envelope, "ct", flipLastHexDigit(ct))},
      {"odd nonce", withMember(envelope, "nonce", nonce.substr(1))},
      {"15-byte ct", withMember(envelope, "ct", std::string(30, 'a'))},
      {"non-hex ct", withMember(envelope, "ct", "zz" + ct.substr(2))},
      {"version 1", withMember(envelope, "v", 1)},
      {"version as text", withMember(envelope, "v", "2")},
      {"not json", "not json"},
  };
  for (const auto& [what, payload] : refused) {
    // Each bad payload has to end in an empty optional; an exception would fail the test as well.
    EXPECT_FALSE(MessageEncryptor::decryptEnvelope(payload, bob.priv(), alice.pubHex())) << what;
  }
  EXPECT_FALSE(MessageEncryptor::decryptEnvelope(envelope, eve.priv(), alice.pubHex()))
      << "wrong private key";
  EXPECT_FALSE(MessageEncryptor::decryptEnvelope(envelope, bob.priv(), eve.pubHex()))
      << "wrong sender key";
  EXPECT_FALSE(MessageEncryptor::encrypt(alice.priv(), "x", "abc")) << "bad peer key hex";
  // 31 bytes, one short of an X25519 secret key.
  EXPECT_FALSE(MessageEncryptor::encrypt(asBytes(crypto::Bytes(31, 1)), "x", bob.pubHex()))
      << "short private key";
}

TEST(MessageEncryptorTest, EmptyTextIsTheTagAlone) {
  const Party alice, bob;
  const std::string envelope = seal(alice, bob, "");
  EXPECT_EQ(json::parse(envelope)->at("ct").get<std::string>().size(), 32u);
  // The result is a present but empty text. Callers must tell it from the empty optional that
  // stands for a refused envelope.
  EXPECT_EQ(MessageEncryptor::decryptEnvelope(envelope, bob.priv(), alice.pubHex()), "");
}

TEST(MessageEncryptorTest, TellsEnvelopesFromOtherPayloads) {
  // Only an object whose v is the integer 2 counts. The first case could never be opened with its
  // one-byte nonce, yet it is recognised: the question is what kind of payload it is, not whether
  // it is intact.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"v":2,"nonce":"00","ct":"00"})", true},
      {R"({"nonce":"00","ct":"00"})", false},
      {R"({"v":"2","nonce":"00","ct":"00"})", false},
      {R"({"v":1})", false},
      {R"({"v":2.5})", false},
      {R"([2])", false},
      {R"({"type":"image","data":"..."})", false},
      {"plain text", false},
      {"", false},
  };
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(MessageEncryptor::isEncryptedEnvelope(payload), expected) << payload;
  }
}

TEST(MessageEncryptorTest, PeerKeysStayCachedForTenMinutes) {
  MessageEncryptor::Instance cache;
  // The fake clock moves only through advance, which makes the expiry testable to the millisecond.
  platform::ScopedFakeClock clock(1'700'000'000'000);
  MessageEncryptor::cacheKey("MOX-A", "aa");
  // 600,000 ms are exactly ten minutes, and at that age the entry is still served. The single
  // millisecond added next makes it stale.
  clock.advance(600'000);
  EXPECT_EQ(MessageEncryptor::getCachedKey("MOX-A"), "aa");
  clock.advance(1);
  EXPECT_FALSE(MessageEncryptor::getCachedKey("MOX-A"));
  MessageEncryptor::cacheKey("MOX-A", "bb");
  EXPECT_EQ(MessageEncryptor::getCachedKey("MOX-A"), "bb") << "a stale entry is dropped, not kept";
  EXPECT_FALSE(MessageEncryptor::getCachedKey("MOX-B"));
}

// ---- the own messaging key ---------------------------------------------------------------

class MessageKeyManagerTest : public testing::MessagingFixture {
 protected:
  // Computes the public half again from the private one, so a test can prove that two separately
  // stored values belong together.
  static std::string publicOf(const crypto::Bytes& priv) {
    return crypto::toHex(asBytes(*crypto::x25519PublicFromSecret(asBytes(priv))));
  }
};

TEST_F(MessageKeyManagerTest, FirstStartKeepsThePairInTheSecureStore) {
  auto store = std::make_shared<platform::MemorySecureStore>();
  platform::ScopedSecureStore scoped(store);
  runTask(MessageKeyManager::initialise());

  const QString priv = store->entries().value(MessageKeyManager::kPrivateKeyEntry);
  const QString pub = store->entries().value(MessageKeyManager::kPublicKeyEntry);
  // 64 hex digits for the 32 bytes of each X25519 key.
  EXPECT_EQ(priv.size(), 64);
  EXPECT_EQ(pub.size(), 64);
  // The public key is kept a second time in Preferences; the private key is looked for only in the
  // secure store.
  EXPECT_EQ(platform::Preferences::getString(MessageKeyManager::kPublicKeyPreference), pub);
  EXPECT_FALSE(QFileInfo::exists(MessageKeyManager::keyFile()));

  const auto bytes = runTask(MessageKeyManager::getPrivateKeyBytes());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(QString::fromStdString(publicOf(*bytes)), pub);
  EXPECT_EQ(runTask(MessageKeyManager::getPublicKeyHex()), pub);

  // A second start keeps the same pair.
  MessageKeyManager::Instance secondStart;
  runTask(MessageKeyManager::initialise());
  EXPECT_EQ(store->entries().value(MessageKeyManager::kPublicKeyEntry), pub);
}

TEST_F(MessageKeyManagerTest, LeftoverKeyFileMovesIntoAWorkingStore) {
  const Party earlier;
  const std::string privHex = crypto::toHex(earlier.priv());
  {
    // The enclosing block destroys the QFile, which flushes and closes it before initialise reads
    // the file.
    QFile file(MessageKeyManager::keyFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(json::compact(Json{{"priv", privHex}, {"pub", earlier.pubHex()}}).c_str());
  }
  auto store = std::make_shared<platform::MemorySecureStore>();
  platform::ScopedSecureStore scoped(store);
  runTask(MessageKeyManager::initialise());

  EXPECT_EQ(store->entries().value(MessageKeyManager::kPrivateKeyEntry).toStdString(), privHex);
  EXPECT_EQ(runTask(MessageKeyManager::getPublicKeyHex()).toStdString(), earlier.pubHex());
  // The file goes away once the store holds the pair, so the private key does not remain readable
  // on disk.
  EXPECT_FALSE(QFileInfo::exists(MessageKeyManager::keyFile()));
}

// Answers reads but refuses every write: the store said it holds no pair, yet cannot keep one.
class WriteRefusingStore : public platform::MemorySecureStore {
 public:
  QCoro::Task<void> write(QString, QString) override {
    throw platform::SecureStoreError("write refused");
    // Never reached, but it makes the function a coroutine, so the exception travels in the task
    // and is raised where the task is awaited.
    co_return;
  }
};

TEST_F(MessageKeyManagerTest, APairTheStoreCannotKeepGoesToAnOwnerOnlyFile) {
  platform::ScopedSecureStore scoped(std::make_shared<WriteRefusingStore>());
  QStringList lines;
  platform::ScopedDiagSink sink([&lines](const QString& line) { lines << line; });
  runTask(MessageKeyManager::initialise());

  ASSERT_TRUE(QFileInfo::exists(MessageKeyManager::keyFile()));
  // Masks out the group and other bits, which must all be clear. The owner's own bits are not
  // compared.
  EXPECT_EQ(QFile(MessageKeyManager::keyFile()).permissions() &
                (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                 QFileDevice::WriteOther),
            QFileDevice::Permissions());
  EXPECT_TRUE(lines.join('\n').contains("[MsgKey] secret store write failed ("));
  const auto bytes = runTask(MessageKeyManager::getPrivateKeyBytes());
  ASSERT_TRUE(bytes);
  const QString pub = runTask(MessageKeyManager::getPublicKeyHex());
  EXPECT_EQ(pub.toStdString(), publicOf(*bytes));

  // A later start whose store does not answer at all goes on with the same pair from the file.
  platform::ScopedSecureStore silent(std::make_shared<platform::FailingSecureStore>());
  MessageKeyManager::Instance laterStart;
  // Without this removal the public key could be answered from Preferences, and the check would
  // say nothing about the file.
  platform::Preferences::remove(MessageKeyManager::kPublicKeyPreference);
  runTask(MessageKeyManager::initialise());
  EXPECT_EQ(runTask(MessageKeyManager::getPrivateKeyBytes()), bytes);
  EXPECT_EQ(runTask(MessageKeyManager::getPublicKeyHex()), pub);
}

TEST_F(MessageKeyManagerTest, ASilentStoreWithoutAKeyFileMakesNoPair) {
  platform::ScopedSecureStore scoped(std::make_shared<platform::FailingSecureStore>());
  // A store that fails to read may well hold a pair already. Making a new one could replace it, so
  // initialise passes the error on instead.
  EXPECT_THROW(runTask(MessageKeyManager::initialise()), platform::SecureStoreError);
  EXPECT_FALSE(QFileInfo::exists(MessageKeyManager::keyFile()));
  EXPECT_EQ(runTask(MessageKeyManager::getPublicKeyHex()), "");
}

TEST_F(MessageKeyManagerTest, APairThatCannotBeKeptIsNotPublished) {
  platform::ScopedSecureStore scoped(std::make_shared<WriteRefusingStore>());
  // A folder in the key file's place: the file cannot be written either.
  ASSERT_TRUE(QDir().mkpath(MessageKeyManager::keyFile() + "/blocked"));
  // Unlike the silent store, this case does not throw: initialise returns normally and the new
  // pair is simply not offered. Peers who sealed for it could not be read after the next start.
  runTask(MessageKeyManager::initialise());
  EXPECT_EQ(runTask(MessageKeyManager::getPublicKeyHex()), "");
  EXPECT_FALSE(runTask(MessageKeyManager::getPrivateKeyBytes()));
}

TEST_F(MessageKeyManagerTest, WipeRemovesEveryTrace) {
  auto store = std::make_shared<platform::MemorySecureStore>();
  platform::ScopedSecureStore scoped(store);
  runTask(MessageKeyManager::initialise());
  runTask(MessageKeyManager::wipeKeys());
  EXPECT_TRUE(store->entries().isEmpty());
  EXPECT_FALSE(platform::Preferences::contains(MessageKeyManager::kPublicKeyPreference));
  // Both getters have to come back empty as well, which shows that no copy stays in memory and
  // that asking does not create a new pair.
  EXPECT_EQ(runTask(MessageKeyManager::getPublicKeyHex()), "");
  EXPECT_FALSE(runTask(MessageKeyManager::getPrivateKeyBytes()));
}

}  // namespace
}  // namespace mox::sdk
