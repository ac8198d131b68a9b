// The spend lock: the identity seed kept only as a blob encrypted under the citizen's password
// (Argon2id key, AES-256-GCM), opened into a one-hour unlock session on demand.

#include <QStringDecoder>
#include <QStringList>

#include "keys/key_manager.h"
#include "keys/key_manager_state.h"
#include "platform/preferences.h"

namespace mox::sdk {
namespace {

using namespace key_manager_detail;
using platform::Preferences;
namespace crypto = mox::crypto;

// Salt and nonce sizes are part of the blob format: _openPriv rejects a blob with other lengths,
// so changing one locks out existing blobs.
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
// The blob format fixes the key derivation's costs: 2 passes over 19,456 KiB.
constexpr std::uint64_t kArgonIterations = 2;
// 19,456 x 1,024 = 19,922,944, as this constant is in bytes and not KiB.
constexpr std::size_t kArgonMemoryBytes = 19456u * 1024u;

std::string_view view(const QByteArray& bytes) {
  return {bytes.constData(), size_t(bytes.size())};
}

}  // namespace

crypto::Bytes KeyManager::_randomBytes() {
  return crypto::randomBytes(kSaltSize);
}

// Derives the AES key from the password's UTF-8 bytes and the blob's own salt. The same pair gives
// the same key, which is how _openPriv gets back the key that _encryptPriv used.
crypto::Bytes KeyManager::_deriveKey(const QString& password, crypto::ByteView salt) {
  const QByteArray utf8 = password.toUtf8();
  auto key = crypto::argon2idDerive(view(utf8), salt, kKeySize, kArgonIterations, kArgonMemoryBytes);
  if (!key) throw crypto::CryptoError("Argon2id key derivation failed");
  return std::move(*key);
}

// Returns salt:nonce:sealed in hex. Salt and nonce are drawn anew on each call, so sealing the
// same seed twice gives different blobs.
QCoro::Task<QString> KeyManager::_encryptPriv(QString seedHex, QString password) {
  const auto salt = _randomBytes();
  auto key = _deriveKey(password, salt);
  const auto nonce = crypto::randomBytes(kNonceSize);
  const QByteArray plaintext = seedHex.toUtf8();
  const auto sealed = crypto::aesGcmEncrypt(key, nonce, crypto::asBytes(view(plaintext)));
  // Wiped before the result is checked, so the failing path clears the key as well.
  crypto::wipe(key);
  if (!sealed) throw crypto::CryptoError("AES-GCM encryption failed");
  co_return QStringLiteral("%1:%2:%3")
      .arg(_bytesToHex(salt), _bytesToHex(nonce), _bytesToHex(*sealed));
}

// Nothing means a malformed blob or a failed GCM check; a wrong password derives another key and
// ends in the latter. The caller must wipe the returned bytes.
std::optional<crypto::Bytes> KeyManager::_openPriv(const QString& blob, const QString& password) {
  const QStringList parts = blob.split(QLatin1Char(':'));
  if (parts.size() != 3) return std::nullopt;
  const auto salt = crypto::fromHex(parts[0].toStdString());
  const auto nonce = crypto::fromHex(parts[1].toStdString());
  const auto sealed = crypto::fromHex(parts[2].toStdString());
  // The sealed part must at least hold the 16-byte tag; exactly 16 bytes would mean an empty text.
  if (!salt || !nonce || !sealed || salt->size() != kSaltSize || nonce->size() != kNonceSize ||
      sealed->size() < kTagSize) {
    return std::nullopt;
  }
  auto key = _deriveKey(password, *salt);
  auto plaintext = crypto::aesGcmDecrypt(key, *nonce, *sealed);
  crypto::wipe(key);
  return plaintext;
}

QCoro::Task<std::optional<QString>> KeyManager::_decryptPriv(QString blob, QString password) {
  auto plaintext = _openPriv(blob, password);
  if (!plaintext) co_return std::nullopt;
  auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(QByteArrayView(reinterpret_cast<const char*>(plaintext->data()),
                                        qsizetype(plaintext->size())));
  // Done before the error check, so the early return on invalid UTF-8 also wipes the raw bytes.
  crypto::wipe(*plaintext);
  if (decoder.hasError()) co_return std::nullopt;
  co_return text;
}

QCoro::Task<bool> KeyManager::isSpendLockEnabled() {
  co_return Preferences::getBool(kSpendLockEnabled);
}

QCoro::Task<bool> KeyManager::enableSpendLock(QString password) {
  if (password.isEmpty()) co_return false;
  auto guard = co_await state().lockMutex.lock();
  auto s = store();
  const auto seed = co_await s->read(kPrivateKey);
  // With no plain seed there is nothing to encrypt: the answer is whether a blob already exists.
  if (!seed) co_return (co_await s->read(kSpendLockBlob)).has_value();
  const QString blob = co_await _encryptPriv(*seed, password);
  // Only a blob proven to give the seed back may replace it.
  if (co_await _decryptPriv(blob, password) != seed) co_return false;
  // The blob is written before the plain seed is removed, so an interruption between the two
  // leaves both rather than neither.
  co_await s->write(kSpendLockBlob, blob);
  co_await s->remove(kPrivateKey);
  Preferences::setBool(kSpendLockEnabled, true);
  co_return true;
}

QCoro::Task<bool> KeyManager::disableSpendLock(QString password) {
  auto guard = co_await state().lockMutex.lock();
  auto s = store();
  const auto blob = co_await s->read(kSpendLockBlob);
  if (!blob) {
    Preferences::setBool(kSpendLockEnabled, false);
    co_return true;
  }
  const auto seed = co_await _decryptPriv(*blob, password);
  if (!seed) co_return false;
  // The mirror image of enabling: the plain seed is stored before the blob goes, so one of them
  // exists at each point.
  co_await s->write(kPrivateKey, *seed);
  co_await s->remove(kSpendLockBlob);
  Preferences::setBool(kSpendLockEnabled, false);
  clearSession();
  co_return true;
}

QCoro::Task<bool> KeyManager::unlockSession(QString password) {
  auto guard = co_await state().lockMutex.lock();
  const auto blob = co_await store()->read(kSpendLockBlob);
  // No blob: true if the lock is off, as there is nothing to unlock, and false if the flag says it
  // is on.
  if (!blob) co_return !Preferences::getBool(kSpendLockEnabled);
  // The seed goes from the decrypted text straight into the session's guarded memory.
  auto plaintext = _openPriv(*blob, password);
  if (!plaintext) co_return false;
  auto seed = crypto::SecretBytes::fromHex(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  crypto::wipe(*plaintext);
  if (!seed) throw std::invalid_argument("invalid hex text");
  openSession(std::move(*seed));
  co_return true;
}

}  // namespace mox::sdk
