#include "messaging/message_key_manager.h"

#include <QFile>
#include <QFileInfo>

#include <exception>
#include <filesystem>

#include "common/json/json.h"
#include "platform/app_paths.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "platform/owned_state_impl.h"

namespace mox::sdk::message_key_manager_detail {
struct State {
  // Starts true; the first failed read or write of the store clears it.
  bool secureStoreUsable = true;
};
}  // namespace mox::sdk::message_key_manager_detail

template class mox::platform::Owned<mox::sdk::message_key_manager_detail::State>;

namespace mox::sdk {
namespace {

using platform::Preferences;

const QString kTag = QStringLiteral("MsgKey");
constexpr qsizetype kKeyHexLength = 64;

bool& secureStoreUsable() {
  return MessageKeyManager::Instance::current().secureStoreUsable;
}

QString errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

struct KeyFileContent {
  QString priv;
  QString pub;
};

// The key file's two halves as texts (either may be empty); nothing when the file is missing
// or unreadable.
std::optional<KeyFileContent> readKeyFile(const QString& path) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return std::nullopt;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  const auto parsed = json::parse(std::string_view(bytes.constData(), bytes.size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return KeyFileContent{QString::fromStdString(json::getString(*parsed, "priv")),
                        QString::fromStdString(json::getString(*parsed, "pub"))};
}

void removeKeyFile() {
  const QString path = MessageKeyManager::keyFile();
  if (!path.isEmpty() && QFileInfo::exists(path)) QFile::remove(path);
}

}  // namespace

std::optional<crypto::Bytes> MessageKeyManager::fromHex(std::string_view hex) {
  return crypto::fromHex(hex);
}

std::string MessageKeyManager::_toHex(crypto::ByteView data) {
  return crypto::toHex(data);
}

QString MessageKeyManager::keyFile() {
  const QString folder = platform::AppPaths::appSupportDir();
  if (folder.isEmpty()) return {};
  return folder + QLatin1Char('/') + QLatin1String(kKeyFileName);
}

QCoro::Task<std::optional<QString>> MessageKeyManager::_safeRead(QString key) {
  if (!secureStoreUsable()) co_return std::nullopt;
  auto store = platform::secureStore();
  std::exception_ptr failure;
  try {
    co_return co_await store->read(key);
  } catch (...) {
    failure = std::current_exception();
  }
  secureStoreUsable() = false;
  platform::diagLine(QStringLiteral("[MsgKey] secret store unusable (") + errorText(failure) +
                     QStringLiteral(") — using the key file instead"));
  co_return std::nullopt;
}

QCoro::Task<void> MessageKeyManager::_safeWrite(QString key, QString value) {
  if (!secureStoreUsable()) co_return;
  auto store = platform::secureStore();
  std::exception_ptr failure;
  try {
    co_await store->write(key, value);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  secureStoreUsable() = false;
  platform::diagLine(QStringLiteral("[MsgKey] secret store write failed (") + errorText(failure) +
                     QStringLiteral(") — using the key file instead"));
}

bool MessageKeyManager::_saveToFile(const QString& privateHex, const QString& publicHex) {
  const QString path = keyFile();
  if (path.isEmpty()) return false;
  json::Json content = json::Json::object();
  content["priv"] = privateHex.toStdString();
  content["pub"] = publicHex.toStdString();
  const std::string text = json::compact(content);
  // The file holds a private key: it is created owner-only from the start and replaces the old
  // one in a single rename, so no reader ever sees a half-written or widely readable copy.
  const QString temporary = path + QStringLiteral(".tmp");
  QFile::remove(temporary);
  QFile file(temporary);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.flush()) {
    platform::diagLine(QStringLiteral("[MsgKey] file write failed: ") + file.errorString());
    file.close();
    QFile::remove(temporary);
    return false;
  }
  file.close();
  std::error_code error;
  std::filesystem::rename(temporary.toStdString(), path.toStdString(), error);
  if (error) {
    platform::diagLine(QStringLiteral("[MsgKey] file write failed: ") +
                       QString::fromStdString(error.message()));
    QFile::remove(temporary);
    return false;
  }
  return true;
}

QCoro::Task<bool> MessageKeyManager::_loadFromFile() {
  const auto content = readKeyFile(keyFile());
  if (!content) co_return false;
  if (content->priv.size() != kKeyHexLength || content->pub.size() != kKeyHexLength) {
    co_return false;
  }
  co_await _safeWrite(QString::fromLatin1(kPrivateKeyEntry), content->priv);
  co_await _safeWrite(QString::fromLatin1(kPublicKeyEntry), content->pub);
  Preferences::setString(QString::fromLatin1(kPublicKeyPreference), content->pub);
  co_return true;
}

QCoro::Task<void> MessageKeyManager::_generateAndStore() {
  const crypto::X25519KeyPair pair = crypto::x25519Generate();
  const QString privateHex = QString::fromStdString(_toHex(crypto::asBytes(pair.secretKey)));
  const QString publicHex = QString::fromStdString(_toHex(crypto::asBytes(pair.publicKey)));
  try {
    co_await _safeWrite(QString::fromLatin1(kPrivateKeyEntry), privateHex);
    co_await _safeWrite(QString::fromLatin1(kPublicKeyEntry), publicHex);
  } catch (const std::exception& e) {
    platform::diagLine(QStringLiteral("[MsgKey] secure storage write failed: ") +
                       QString::fromUtf8(e.what()));
  }
  bool kept = secureStoreUsable();
  if (!kept) kept = _saveToFile(privateHex, publicHex);
  // A public key whose private half was lost would make every message sealed to it unreadable:
  // publish it only once the private key is kept somewhere. Until then peers queue their
  // messages as awaiting a key.
  if (!kept) {
    platform::diag(kTag, QStringLiteral("key pair could not be kept — no messaging key published"));
    co_return;
  }
  Preferences::setString(QString::fromLatin1(kPublicKeyPreference), publicHex);
}

QCoro::Task<void> MessageKeyManager::_cachePubKeyToPrefs() {
  const QString preference = QString::fromLatin1(kPublicKeyPreference);
  if (!Preferences::getString(preference).isEmpty()) co_return;
  try {
    const auto stored = co_await _safeRead(QString::fromLatin1(kPublicKeyEntry));
    if (stored && !stored->isEmpty()) {
      Preferences::setString(preference, *stored);
      co_return;
    }
  } catch (...) {
  }
  const auto content = readKeyFile(keyFile());
  if (content && !content->pub.isEmpty()) Preferences::setString(preference, content->pub);
}

QCoro::Task<void> MessageKeyManager::initialise() {
  // Probe the store once. On the desktop the preferred and the plain configuration of the
  // store are the same store, so one failed read is the verdict for both.
  {
    auto store = platform::secureStore();
    std::exception_ptr failure;
    try {
      co_await store->read(QString::fromLatin1(kPrivateKeyEntry));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A store that holds the key pair of earlier runs may be silent for a while (a locked
      // keyring): without a key file to go on with, a fresh pair would orphan every message
      // sealed to the old one. The caller reports the error and tries again.
      if (!readKeyFile(keyFile())) {
        platform::diagLine(QStringLiteral("[MsgKey] secret store did not answer (") +
                           errorText(failure) + QStringLiteral(") — no key pair made"));
        std::rethrow_exception(failure);
      }
      secureStoreUsable() = false;
      platform::diagLine(QStringLiteral("[MsgKey] no usable secret store (") + errorText(failure) +
                         QStringLiteral(") — the key file will be used"));
    }
  }

  const auto privateHex = co_await _safeRead(QString::fromLatin1(kPrivateKeyEntry));
  if (privateHex && !privateHex->isEmpty()) {
    co_await _cachePubKeyToPrefs();
  } else if (!co_await _loadFromFile()) {
    co_await _generateAndStore();
  }

  if (secureStoreUsable()) {
    const auto priv = co_await _safeRead(QString::fromLatin1(kPrivateKeyEntry));
    const auto pub = co_await _safeRead(QString::fromLatin1(kPublicKeyEntry));
    if (secureStoreUsable() && priv && !priv->isEmpty() && pub && !pub->isEmpty()) removeKeyFile();
  }
}

QCoro::Task<std::optional<crypto::Bytes>> MessageKeyManager::getPrivateKeyBytes() {
  try {
    const auto stored = co_await _safeRead(QString::fromLatin1(kPrivateKeyEntry));
    if (stored && !stored->isEmpty()) {
      if (auto bytes = fromHex(stored->toStdString())) co_return bytes;
    }
    const auto content = readKeyFile(keyFile());
    if (content && !content->priv.isEmpty()) co_return fromHex(content->priv.toStdString());
  } catch (...) {
  }
  co_return std::nullopt;
}

QCoro::Task<QString> MessageKeyManager::getPublicKeyHex() {
  const QString preference = QString::fromLatin1(kPublicKeyPreference);
  try {
    const QString cached = Preferences::getString(preference);
    if (!cached.isEmpty()) co_return cached;
    const auto stored = co_await _safeRead(QString::fromLatin1(kPublicKeyEntry));
    if (stored && !stored->isEmpty()) {
      Preferences::setString(preference, *stored);
      co_return *stored;
    }
    const auto content = readKeyFile(keyFile());
    if (content && !content->pub.isEmpty()) {
      Preferences::setString(preference, content->pub);
      co_return content->pub;
    }
  } catch (...) {
  }
  co_return QString();
}

QCoro::Task<void> MessageKeyManager::wipeKeys() {
  auto store = platform::secureStore();
  for (const char* entry : {kPrivateKeyEntry, kPublicKeyEntry}) {
    try {
      co_await store->remove(QString::fromLatin1(entry));
    } catch (...) {
      // Every deletion runs even when an earlier one failed.
    }
  }
  removeKeyFile();
  Preferences::remove(QString::fromLatin1(kPublicKeyPreference));
}

}  // namespace mox::sdk
