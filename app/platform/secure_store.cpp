#include "platform/secure_store.h"

#include "platform/system_secure_store.h"

namespace mox::platform {
namespace {

std::shared_ptr<SecureStore>& current() {
  static std::shared_ptr<SecureStore> store;
  return store;
}

}  // namespace

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key) {
  const auto it = _entries.constFind(key);
  if (it == _entries.cend()) co_return std::nullopt;
  co_return *it;
}

QCoro::Task<void> MemorySecureStore::write(QString key, QString value) {
  _entries.insert(key, value);
  co_return;
}

QCoro::Task<void> MemorySecureStore::remove(QString key) {
  _entries.remove(key);
  co_return;
}

QCoro::Task<std::optional<QString>> FailingSecureStore::read(QString) {
  throw SecureStoreError(_reason.toStdString());
  co_return std::nullopt;
}

QCoro::Task<void> FailingSecureStore::write(QString, QString) {
  throw SecureStoreError(_reason.toStdString());
  co_return;
}

QCoro::Task<void> FailingSecureStore::remove(QString) {
  throw SecureStoreError(_reason.toStdString());
  co_return;
}

std::shared_ptr<SecureStore> secureStore() {
  auto& store = current();
  if (!store) store = std::make_shared<SystemSecureStore>();
  return store;
}

std::shared_ptr<SecureStore> setSecureStore(std::shared_ptr<SecureStore> store) {
  return std::exchange(current(), std::move(store));
}

}  // namespace mox::platform
