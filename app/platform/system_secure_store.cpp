#include "platform/system_secure_store.h"

#include <QFile>

#include "platform/app_paths.h"
#include "platform/diag.h"
#include "platform/file_secure_store.h"
#include "platform/keychain_secure_store.h"
#include "platform/preferences.h"

namespace mox::platform {
namespace {

const QString kTag = QStringLiteral("SECURE_STORE");
// Read once to learn whether the OS store answers at all; it is never written.
const QString kProbeKey = QStringLiteral("mox_store_probe");
const QString kKeychainChoice = QStringLiteral("keychain");
const QString kFileChoice = QStringLiteral("file");

}  // namespace

// Wallets kept apart by MOX_APP_DATA_DIR must not share one keyring entry set, so a moved root
// gets a service name of its own; the default root keeps the plain name.
QString keychainServiceName() {
  if (qEnvironmentVariableIsEmpty("MOX_APP_DATA_DIR")) return QStringLiteral("Mox");
  return QStringLiteral("Mox:") + AppPaths::root();
}

SystemSecureStore::SystemSecureStore()
    : SystemSecureStore(std::make_shared<KeychainSecureStore>(keychainServiceName()),
                        FileSecureStore::defaultFilePath()) {}

SystemSecureStore::SystemSecureStore(std::shared_ptr<SecureStore> primary, QString fallbackFilePath)
    : _primary(std::move(primary)), _fallbackFilePath(std::move(fallbackFilePath)) {}

QString SystemSecureStore::backendName() const {
  return _chosen ? _chosen->backendName() : QStringLiteral("undecided");
}

// Every `co_return` below hands out a copy: QCoro 0.8's Task moves from a non-const lvalue
// given to co_return, which would empty `_chosen`.
QCoro::Task<std::shared_ptr<SecureStore>> SystemSecureStore::chosen() {
  if (_chosen) co_return std::shared_ptr<SecureStore>(_chosen);
  auto guard = co_await _choosing.lock();
  if (_chosen) co_return std::shared_ptr<SecureStore>(_chosen);
  const QString choiceKey = QString::fromLatin1(kChoicePreference);
  const QString recorded = Preferences::getString(choiceKey);
  if (recorded == kKeychainChoice) {
    // No probe: the store answers for itself on every operation, and its errors reach the
    // caller, who may try again.
    _chosen = _primary;
    co_return std::shared_ptr<SecureStore>(_chosen);
  }
  if (recorded == kFileChoice || QFile::exists(_fallbackFilePath)) {
    if (recorded.isEmpty()) {
      diag(kTag, QStringLiteral("Using the owner-only file %1 (it holds this wallet's secrets)")
                     .arg(_fallbackFilePath));
      Preferences::setString(choiceKey, kFileChoice);
    }
    _chosen = std::make_shared<FileSecureStore>(_fallbackFilePath);
    co_return std::shared_ptr<SecureStore>(_chosen);
  }
  std::exception_ptr failure;
  QString why;
  try {
    co_await _primary->read(kProbeKey);
  } catch (const SecureStoreError& error) {
    failure = std::current_exception();
    why = QString::fromUtf8(error.what());
  }
  if (!failure) {
    Preferences::setString(choiceKey, kKeychainChoice);
    _chosen = _primary;
    co_return std::shared_ptr<SecureStore>(_chosen);
  }
  if (Preferences::contains(QStringLiteral("quendal_id"))) {
    // An identity was made here before the choice was recorded, in the OS store: this is not
    // a first use, so the store's silence is an error, not a verdict.
    Preferences::setString(choiceKey, kKeychainChoice);
    std::rethrow_exception(failure);
  }
  diag(kTag, QStringLiteral("OS secure store unavailable (%1); secrets go to the owner-only "
                            "file %2")
                 .arg(why, _fallbackFilePath));
  Preferences::setString(choiceKey, kFileChoice);
  _chosen = std::make_shared<FileSecureStore>(_fallbackFilePath);
  co_return std::shared_ptr<SecureStore>(_chosen);
}

QCoro::Task<std::optional<QString>> SystemSecureStore::read(QString key) {
  auto store = co_await chosen();
  co_return co_await store->read(key);
}

QCoro::Task<void> SystemSecureStore::write(QString key, QString value) {
  auto store = co_await chosen();
  co_await store->write(key, value);
}

QCoro::Task<void> SystemSecureStore::remove(QString key) {
  auto store = co_await chosen();
  co_await store->remove(key);
}

}  // namespace mox::platform
