#pragma once
// The store the app uses by default: the OS store when it answers on the first use, otherwise
// the owner-only file. The OS store's own "insecure fallback" is not relied on (it does not
// engage when the Secret Service is merely absent).
//
// The choice is made once per installation and recorded in the settings: every later start
// uses the recorded store. A recorded OS store that does not answer (an error, a cancelled
// unlock, no answer in time) is an error for the caller, never a reason to switch: the secrets
// of earlier runs live there, and a switch would make the identity look missing. An
// installation from before the record keeps the file when one exists.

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

  // The setting that records the choice ("keychain" or "file").
  static constexpr const char* kChoicePreference = "secure_store_backend";

  // The store in use, choosing it first when needed.
  QCoro::Task<std::shared_ptr<SecureStore>> chosen();

 private:
  std::shared_ptr<SecureStore> _primary;
  QString _fallbackFilePath;
  std::shared_ptr<SecureStore> _chosen;
  AsyncMutex _choosing;
};

}  // namespace mox::platform
