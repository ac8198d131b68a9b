#include "platform/system_secure_store.h"

#include <QFile>

#include "platform/app_paths.h"
#include "platform/diag.h"
#include "platform/file_secure_store.h"
#include "platform/keychain_secure_store.h"

namespace mox::platform {
namespace {

const QString kTag = QStringLiteral("SECURE_STORE");
// Read once to learn whether the OS store answers at all; it is never written.
const QString kProbeKey = QStringLiteral("mox_store_probe");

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
  if (QFile::exists(_fallbackFilePath)) {
    diag(kTag, QStringLiteral("Using the owner-only file %1 (it holds this wallet's secrets)")
                   .arg(_fallbackFilePath));
    _chosen = std::make_shared<FileSecureStore>(_fallbackFilePath);
    co_return std::shared_ptr<SecureStore>(_chosen);
  }
  try {
    co_await _primary->read(kProbeKey);
    _chosen = _primary;
  } catch (const SecureStoreError& error) {
    diag(kTag, QStringLiteral("OS secure store unavailable (%1); secrets go to the owner-only "
                              "file %2")
                   .arg(QString::fromStdString(error.what()), _fallbackFilePath));
    _chosen = std::make_shared<FileSecureStore>(_fallbackFilePath);
  }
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
