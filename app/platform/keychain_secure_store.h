#pragma once
// The OS secure store (Secret Service on Linux, Keychain on macOS, Credential Manager on
// Windows) through QtKeychain. Every failure other than "no such entry" throws a
// KeychainError; choosing a fallback is SystemSecureStore's job, not this class's.

#include <qt6keychain/keychain.h>

#include <chrono>

#include "platform/secure_store.h"

namespace mox::platform {

struct KeychainError : SecureStoreError {
  KeychainError(QKeychain::Error error, const QString& message)
      : SecureStoreError(message.toStdString()), code(error) {}
  QKeychain::Error code;
};

class KeychainSecureStore : public SecureStore {
 public:
  // An answer may wait for the user to unlock the keyring, hence the generous limit.
  static constexpr std::chrono::milliseconds kOperationTimeout{120'000};

  explicit KeychainSecureStore(QString service = QStringLiteral("Mox"));

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;
  QString backendName() const override { return QStringLiteral("keychain"); }

 private:
  QString _service;
};

}  // namespace mox::platform
