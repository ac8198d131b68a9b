#pragma once
// The secure store of last resort: one JSON file readable and writable by its owner only
// (mode 0600), used where the OS store does not answer. Every write replaces the file
// atomically, created with owner-only permissions from the start.

#include "platform/secure_store.h"

namespace mox::platform {

class FileSecureStore : public SecureStore {
 public:
  explicit FileSecureStore(QString filePath);

  // The default location: app-support/secure_store.json under the app's root.
  static QString defaultFilePath();

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;
  QString backendName() const override { return QStringLiteral("file"); }

  const QString& filePath() const { return _filePath; }

 private:
  QHash<QString, QString> _load() const;
  void _save(const QHash<QString, QString>& entries) const;

  QString _filePath;
};

}  // namespace mox::platform
