#pragma once
// The app's secret key-value store (identity seed, lock blobs, device secrets). Every value is
// text. Operations are asynchronous because the OS store answers over IPC; a store that cannot
// do its job throws SecureStoreError, which reaches the caller.
//
// Implementations: KeychainSecureStore (the OS store through QtKeychain), FileSecureStore (an
// owner-only file), SystemSecureStore (picks between those two once per process), and the
// MemorySecureStore and FailingSecureStore fakes for tests. `secureStore()` is the store the
// services use; tests swap it with ScopedSecureStore.

#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "platform/seat.h"

namespace mox::platform {

struct SecureStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // The stored text, or nothing when the key is absent.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  // Removing an absent key is not an error.
  virtual QCoro::Task<void> remove(QString key) = 0;
  // A short name for diagnostics ("keychain", "file", "memory", ...).
  virtual QString backendName() const = 0;
};

// Keeps everything in memory; for tests and for the fallback of last resort.
class MemorySecureStore : public SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;
  QString backendName() const override { return QStringLiteral("memory"); }

  // Synchronous views for test assertions.
  const QHash<QString, QString>& entries() const { return _entries; }
  void setEntry(const QString& key, const QString& value) { _entries.insert(key, value); }

 private:
  QHash<QString, QString> _entries;
};

// Fails every operation, the way an unreachable OS store does.
class FailingSecureStore : public SecureStore {
 public:
  explicit FailingSecureStore(QString reason = QStringLiteral("secure store unavailable"))
      : _reason(std::move(reason)) {}
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;
  QString backendName() const override { return QStringLiteral("failing"); }

 private:
  QString _reason;
};

// The store in the seat (platform/seat.h): the system's, which the services' owner puts there,
// or a test's. Keep the returned pointer across a co_await so a store swapped meanwhile stays
// alive until it answers.
std::shared_ptr<SecureStore> secureStore();

// Puts a store in the seat for its life and the previous one back afterwards.
class ScopedSecureStore : public Seated<SecureStore> {
 public:
  using Seated::Seated;
  SecureStore& store() const { return occupant(); }
};

}  // namespace mox::platform
