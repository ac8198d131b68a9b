/*
 * Derives an identity from a recovery phrase and swaps it with the one the device holds. Words
 * pass through splitWords and isValidPhrase, and fromPhrase turns them into a citizen ID and a
 * seed for install. The identity lives in two places, KeyManager's store and Preferences, and
 * install, setAside and putBack each cover both, the store first. setAside has to finish before
 * install, since install overwrites what putBack would need. markEnrolled is a separate last step
 * because install leaves the enrollment flags alone.
 */
#include "recovery/identity_restore.h"

#include <QRegularExpression>
#include <QVariant>

#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "keys/key_manager.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"

namespace mox::sdk {

namespace {

using platform::Preferences;

const QString kQuendalId = QStringLiteral("quendal_id");
const QString kEnrolled = QStringLiteral("enrollment_complete");
const QString kEnrolledAt = QStringLiteral("enrolled_at");
const QString kTxNonce = QStringLiteral("tx_nonce");
const QString kPalmName = QStringLiteral("palm_name");
// Copies of the public key that enrollment writes and the greeting reads before the store.
const QString kKeyCopies[] = {QStringLiteral("public_key_hex"),
                              QStringLiteral("ed25519_public_key_hex")};
// The settings that speak for the identity in the greeting or belong to it alone.
const QString kIdentitySettings[] = {kKeyCopies[0], kKeyCopies[1], kQuendalId, kTxNonce, kPalmName};

// Shared by validation and derivation, so a phrase accepted by one is read identically by the
// other. Word count and order are kept, and an empty word stays in the list.
std::vector<std::string> normalised(const QStringList& words) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(words.size()));
  for (const QString& word : words) out.push_back(word.trimmed().toLower().toStdString());
  return out;
}

}  // namespace

class IdentityRestore::Kept {
 public:
  KeyManager::KeptIdentity identity;
  // One entry per identity setting; nullopt records that the key was absent, which putBack
  // restores by removing it rather than writing an empty value.
  std::vector<std::pair<QString, std::optional<QVariant>>> settings;
};

QStringList IdentityRestore::splitWords(const QString& text) {
  // A mixed run counts as one separator: "Apple,  Pear" is lower-cased and gives "apple" and
  // "pear", with no empty word between the comma and the spaces.
  static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
  return text.trimmed().toLower().split(separators, Qt::SkipEmptyParts);
}

bool IdentityRestore::isValidPhrase(const QStringList& words) {
  return ids::Bip39::validateMnemonic(normalised(words));
}

PhraseIdentity IdentityRestore::fromPhrase(const QStringList& words) {
  const auto list = normalised(words);
  PhraseIdentity out;
  out.citizenId = QString::fromStdString(ids::Bip39::mnemonicToQuendalId(list));
  if (auto entropy = ids::Bip39::mnemonicToEntropyBytes(list)) {
    // Twelve words carry 16 bytes of entropy; their SHA-256 is 32 bytes, hence the 64 hex
    // characters of the seed.
    out.seedHex = QString::fromStdString(crypto::sha256Hex(crypto::ByteView(*entropy)));
    crypto::wipe(*entropy);
  }
  return out;
}

QCoro::Task<std::shared_ptr<IdentityRestore::Kept>> IdentityRestore::setAside() {
  auto kept = std::make_shared<Kept>();
  auto keeping = KeyManager::keepIdentity();
  kept->identity = co_await std::move(keeping);
  for (const QString& key : kIdentitySettings) {
    kept->settings.emplace_back(key, Preferences::contains(key)
                                         ? std::optional<QVariant>(Preferences::value(key))
                                         : std::nullopt);
  }
  co_return kept;
}

QCoro::Task<void> IdentityRestore::putBack(std::shared_ptr<Kept> kept) {
  if (!kept) co_return;
  // The identity is moved out of `kept`, so one Kept serves one putBack. The settings follow only
  // after the store is written, so an exception there leaves them untouched.
  auto writing = KeyManager::putBack(std::move(kept->identity));
  co_await std::move(writing);
  for (const auto& [key, value] : kept->settings) {
    if (value) {
      Preferences::setValue(key, *value);
    } else {
      Preferences::remove(key);
    }
  }
}

QCoro::Task<void> IdentityRestore::install(QString seedHex, QString citizenId) {
  auto storing = KeyManager::storeRestoredKeys(seedHex, citizenId);
  co_await std::move(storing);
  auto reading = KeyManager::getPublicKey();
  const std::optional<QString> publicKey = co_await std::move(reading);
  for (const QString& key : kKeyCopies) {
    // Only copies that already exist are brought in line; none is created. If the store returns no
    // public key, the copy is removed so that the previous identity's key does not linger.
    if (!Preferences::contains(key)) continue;
    if (publicKey) {
      Preferences::setString(key, *publicKey);
    } else {
      Preferences::remove(key);
    }
  }
  // The greeting names the citizen from the settings first: an earlier citizen's ID there would
  // go out with the new key. What belonged to that citizen alone (the transfer nonce, the palm
  // name the greeting offers) goes with it.
  if (Preferences::contains(kQuendalId) &&
      Preferences::getString(kQuendalId).trimmed() != citizenId) {
    Preferences::setString(kQuendalId, citizenId);
    Preferences::remove(kTxNonce);
    Preferences::remove(kPalmName);
  }
}

void IdentityRestore::markEnrolled(const QString& citizenId) {
  // Compared before the new ID is written; afterwards the two would match and the old nonce would
  // stay.
  if (Preferences::getString(kQuendalId).trimmed() != citizenId) Preferences::remove(kTxNonce);
  Preferences::setString(kQuendalId, citizenId);
  Preferences::setBool(kEnrolled, true);
  Preferences::setInt(kEnrolledAt, platform::Clock::nowMs());
}

}  // namespace mox::sdk
