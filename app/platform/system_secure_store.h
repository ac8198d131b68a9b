#pragma once
// The store the app uses by default: the OS store when it answers, otherwise the owner-only
// file, chosen once per process on first use. The OS store's own "insecure fallback" is not
// relied on (it does not engage when the Secret Service is merely absent).
//
// An existing fallback file wins over the OS store: it holds the secrets of earlier runs, and
// switching away from it would make the identity look missing.

#include <memory>

#include "platform/async_mutex.h"
#include "platform/secure_store.h"

namespace mox::platform {

class SystemSecureStore : public SecureStore {
 public:
  // Defaults: KeychainSecureStore and FileSecureStore::defaultFilePath().
  SystemSecureStore();
  SystemSecureStore(std::shared_ptr<SecureStore> primary, QString fallbackFilePath);

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;
  QString backendName() const override;

  // The store in use, choosing it first when needed.
  QCoro::Task<std::shared_ptr<SecureStore>> chosen();

 private:
  std::shared_ptr<SecureStore> _primary;
  QString _fallbackFilePath;
  std::shared_ptr<SecureStore> _chosen;
  AsyncMutex _choosing;
};

}  // namespace mox::platform
