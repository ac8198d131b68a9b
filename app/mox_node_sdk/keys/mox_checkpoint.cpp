/*
 * Keeps one JSON object on disk in encrypted form and hands it back while it is fresh. write wraps
 * the caller's data with a type and a time, encrypts it with AES-CBC and stores IV and ciphertext
 * as one base64 text; read reverses those steps and then judges the age. Both take their key from
 * _derivedKey, which may create the device secret for write but not for read.
 */
#include "keys/mox_checkpoint.h"

#include <QFile>
#include <QSaveFile>

#include "platform/app_paths.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/secure_store.h"

namespace mox::sdk {
namespace {

namespace crypto = mox::crypto;
const QString kTag = QStringLiteral("CHECKPOINT");
// Mixed into the key after the secret; changing it makes existing checkpoint files undecryptable.
constexpr std::string_view kKeySalt = "mox-wardenfell-rune-q9";
constexpr std::size_t kIvSize = 16;

struct CheckpointError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

QString errorText(const std::exception& error) {
  return QString::fromUtf8(error.what());
}

}  // namespace

QString MoxCheckpoint::_checkpointFile() {
  return platform::AppPaths::documentsDir() + QStringLiteral("/.mox_checkpoint");
}

// The key is SHA-256 over the secret's text followed by kKeySalt, so it stays the same for as long
// as the stored secret does.
QCoro::Task<std::optional<crypto::Bytes>> MoxCheckpoint::_derivedKey(bool create) {
  auto store = platform::secureStore();
  auto secret = co_await store->read(kSecretKey);
  if (!secret) {
    if (!create) co_return std::nullopt;
    secret = QString::fromStdString(crypto::randomHex(32));
    // Stored before the key is used, or a file could be encrypted under a secret that is then
    // lost.
    co_await store->write(kSecretKey, *secret);
  }
  const std::string material = secret->toStdString() + std::string(kKeySalt);
  co_return std::optional<crypto::Bytes>(crypto::sha256(crypto::asBytes(material)));
}

QCoro::Task<void> MoxCheckpoint::write(mox::json::Json data) {
  try {
    mox::json::Json object = mox::json::Json::object();
    object["type"] = kType.toStdString();
    object["data"] = std::move(data);
    object["timestamp"] = platform::Clock::nowMs();
    const auto key = co_await _derivedKey(true);
    const auto iv = crypto::randomBytes(kIvSize);
    const auto cipher =
        crypto::aesCbcEncrypt(*key, iv, crypto::asBytes(mox::json::compact(object)));
    if (!cipher) throw CheckpointError("encryption failed");
    crypto::Bytes payload = iv;
    payload.insert(payload.end(), cipher->begin(), cipher->end());
    // QSaveFile writes to a temporary file, so the old checkpoint survives until commit succeeds;
    // commit also reports an earlier failed write.
    QSaveFile file(_checkpointFile());
    if (!file.open(QIODevice::WriteOnly)) throw CheckpointError(file.errorString().toStdString());
    file.write(QByteArray::fromStdString(crypto::base64Encode(payload)));
    if (!file.commit()) throw CheckpointError(file.errorString().toStdString());
    platform::diag(kTag, QStringLiteral("Written: ") + kType);
  } catch (const std::exception& error) {
    platform::diag(kTag, QStringLiteral("Write failed: ") + errorText(error));
  }
}

QCoro::Task<std::optional<mox::json::Json>> MoxCheckpoint::read() {
  std::optional<mox::json::Json> object;
  try {
    QFile file(_checkpointFile());
    if (!file.exists()) co_return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) throw CheckpointError(file.errorString().toStdString());
    const QByteArray text = file.readAll().trimmed();
    file.close();
    if (text.isEmpty()) co_return std::nullopt;
    const auto payload = crypto::base64Decode(text.toStdString());
    if (!payload) throw CheckpointError("not base64");
    // The first 16 bytes are the IV, so 16 or fewer leave no ciphertext.
    if (payload->size() <= kIvSize) throw CheckpointError("too short");
    const auto key = co_await _derivedKey(false);
    // Without the secret the file cannot be decrypted, and a newly created one would not fit it.
    if (!key) co_return std::nullopt;
    const crypto::ByteView all(*payload);
    const auto plain = crypto::aesCbcDecrypt(*key, all.first(kIvSize), all.subspan(kIvSize));
    if (!plain) throw CheckpointError("cannot decrypt");
    object = mox::json::parse(crypto::asString(*plain));
    if (!object || !object->is_object()) throw CheckpointError("not a JSON object");
  } catch (const std::exception& error) {
    platform::diag(kTag, QStringLiteral("Read failed: ") + errorText(error));
    co_return std::nullopt;
  }
  // A missing timestamp reads as 0 and so counts as expired. An age of exactly 3,600,000 ms is
  // still valid; 3,600,001 is cleared.
  const qint64 age = platform::Clock::nowMs() - mox::json::getInt(*object, "timestamp", 0);
  if (age <= kLifetimeMs) {
    platform::diag(kTag, QStringLiteral("Found: ") +
                             QString::fromStdString(mox::json::getString(*object, "type")));
    co_return object;
  }
  co_await clear();
  platform::diag(kTag, QStringLiteral("Expired, cleared"));
  co_return std::nullopt;
}

QCoro::Task<void> MoxCheckpoint::clear() {
  QFile file(_checkpointFile());
  if (file.exists() && !file.remove()) {
    platform::diag(kTag, QStringLiteral("Clear failed: ") + file.errorString());
    co_return;
  }
  platform::diag(kTag, QStringLiteral("Cleared"));
}

}  // namespace mox::sdk
