/*
 * Makes claim keys, hashes keys and names for lookup, and turns private texts into strings that
 * only the right claim key opens. Sealing draws a new salt and nonce, stretches the claim key with
 * the salt, encrypts, and packs salt, nonce and ciphertext behind a prefix. Opening looks for that
 * prefix to choose between this layout and the masked form, and answers an unreadable text with an
 * empty optional. The functions share no state, so they may be called in any order.
 */
#include "keys/inheritance_crypto.h"

#include <QDate>
#include <QDateTime>
#include <QStringDecoder>
#include <QStringList>

#include "common/crypto/crypto.h"
#include "platform/clock.h"

namespace mox::sdk {
namespace {

namespace crypto = mox::crypto;
constexpr std::size_t kSaltSize = 16;

std::string_view view(const QByteArray& bytes) {
  return {bytes.constData(), size_t(bytes.size())};
}

QString sha256Hex(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return QString::fromStdString(crypto::sha256Hex(view(utf8)));
}

// Applying it twice with the same key gives the data back, so masking and unmasking share it. The
// key repeats: with 3 key bytes, data byte 4 meets key byte 1. The empty-key return also keeps the
// modulo from dividing by zero.
QByteArray xorWithKey(const QByteArray& data, const QByteArray& key) {
  if (key.isEmpty()) return data;
  QByteArray out = data;
  for (qsizetype i = 0; i < out.size(); ++i) out[i] = char(out[i] ^ key[i % key.size()]);
  return out;
}

// The decoder replaces bad bytes instead of failing, hence the hasError() check. Stateless makes a
// sequence cut off at the end count as an error too.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
  auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// Sealing and opening both come through here, so the trimming is the same on both sides.
crypto::Bytes sealingKey(const QString& claimKey, crypto::ByteView salt) {
  const QByteArray utf8 = claimKey.trimmed().toUtf8();
  auto key = crypto::argon2idDerive(view(utf8), salt, crypto::kXChaChaKeySize);
  if (!key) throw crypto::CryptoError("Argon2id key derivation failed");
  return std::move(*key);
}

}  // namespace

QString InheritanceCrypto::generateClaimKey() {
  QString key = QStringLiteral("MOXW");
  for (int group = 0; group < 3; ++group) {
    key += QLatin1Char('-');
    // The bound must equal the length of kAlphabet, 32, or some letters would never be drawn or
    // at() would run past the end. Each letter gives 5 bits.
    for (int i = 0; i < 4; ++i) key += kAlphabet.at(int(crypto::randomUniform(32)));
  }
  return key;
}

// Case and outer spaces are forgiven, so " moxw-ab12-cd34-ef56 " passes. The letters inside the
// groups are not compared with kAlphabet.
bool InheritanceCrypto::validateClaimKeyFormat(const QString& text) {
  const QString key = text.trimmed().toUpper();
  if (!key.startsWith(QLatin1String("MOXW-"))) return false;
  const QStringList parts = key.split(QLatin1Char('-'));
  if (parts.size() != 4 || parts[0] != QLatin1String("MOXW")) return false;
  for (int i = 1; i < 4; ++i) {
    if (parts[i].size() != 4) return false;
  }
  return true;
}

QString InheritanceCrypto::hashClaimKey(const QString& key) {
  return sha256Hex(key.trimmed());
}

QString InheritanceCrypto::hashFamilyKey(const QString& key) {
  return hashClaimKey(key);
}

// Lower-casing lets " Anna " and "anna" give the same hash; spaces inside the name still count.
QString InheritanceCrypto::hashBeneficiaryName(const QString& name) {
  return sha256Hex(name.trimmed().toLower());
}

QString InheritanceCrypto::encryptBeneficiaryName(const QString& name, const QString& claimKey) {
  return sealWithKey(name.trimmed(), claimKey);
}

QString InheritanceCrypto::sealWithKey(const QString& text, const QString& claimKey) {
  const auto salt = crypto::randomBytes(kSaltSize);
  auto key = sealingKey(claimKey, salt);
  const auto nonce = crypto::randomBytes(crypto::kXChaChaNonceSize);
  const QByteArray utf8 = text.toUtf8();
  const auto sealed = crypto::xchachaEncrypt(key, nonce, crypto::asBytes(view(utf8)));
  // Wiped before the result is looked at, so the key is erased on the failure path as well.
  crypto::wipe(key);
  if (!sealed) throw crypto::CryptoError("sealing failed");
  crypto::Bytes payload = salt;
  payload.insert(payload.end(), nonce.begin(), nonce.end());
  payload.insert(payload.end(), sealed->begin(), sealed->end());
  return kSealedPrefix + QString::fromStdString(crypto::base64Encode(payload));
}

std::optional<QString> InheritanceCrypto::openWithKey(const QString& stored,
                                                      const QString& claimKey) {
  // A colon is no base64 character, so a masked text cannot begin with this prefix.
  if (stored.startsWith(kSealedPrefix)) {
    const auto payload = crypto::base64Decode(stored.mid(kSealedPrefix.size()).toStdString());
    constexpr std::size_t kHeader = kSaltSize + crypto::kXChaChaNonceSize;
    // The shortest sealed text is an empty one: 16 + 24 + 16 = 56 bytes. The check must come
    // before first() and subspan(), which do not check their ranges.
    if (!payload || payload->size() < kHeader + crypto::kAeadTagSize) return std::nullopt;
    const crypto::ByteView all(*payload);
    auto key = sealingKey(claimKey, all.first(kSaltSize));
    const auto plain = crypto::xchachaDecrypt(
        key, all.subspan(kSaltSize, crypto::kXChaChaNonceSize), all.subspan(kHeader));
    crypto::wipe(key);
    if (!plain) return std::nullopt;
    return strictUtf8(
        QByteArray(reinterpret_cast<const char*>(plain->data()), qsizetype(plain->size())));
  }
  const auto masked = crypto::base64Decode(stored.toStdString());
  if (!masked) return std::nullopt;
  // The key is used untrimmed here, as encryptWithKey does.
  return strictUtf8(xorWithKey(
      QByteArray(reinterpret_cast<const char*>(masked->data()), qsizetype(masked->size())),
      claimKey.toUtf8()));
}

QString InheritanceCrypto::encryptWithKey(const QString& text, const QString& key) {
  const QByteArray masked = xorWithKey(text.toUtf8(), key.toUtf8());
  return QString::fromLatin1(masked.toBase64());
}

qint64 InheritanceCrypto::releaseYearsToTimestamp(int years) {
  const QDate today = platform::Clock::nowLocal().date();
  QDate target(today.year() + years, today.month(), today.day());
  // From 29 February 2024, one year gives the invalid 29 February 2025, while four years give a
  // valid date.
  if (!target.isValid()) {
    // 29 February in a year without one rolls over to 1 March.
    target = QDate(today.year() + years, today.month(), 1).addMonths(1);
  }
  return QDateTime(target, QTime(0, 0)).toMSecsSinceEpoch() / 1000;
}

}  // namespace mox::sdk
