/*
 * Two stores that finish without suspending, one answering from a hash and one throwing, plus
 * access to the seated store, which throws while the seat is empty.
 */
#include "platform/secure_store.h"

namespace mox::platform {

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
  // The unreachable co_return makes this a coroutine, so the exception is kept in the task and
  // surfaces at the caller's co_await.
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
  return Seat<SecureStore>::get();
}

}  // namespace mox::platform
