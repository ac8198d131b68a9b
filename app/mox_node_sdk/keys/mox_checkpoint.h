#pragma once
// One small encrypted file that lets the app pick up an interrupted step after a restart
// (enrollment writes it before handing the wallet backup to the share sheet). Valid for one
// hour; encrypted under a key derived from a per-device secret kept in the secure store, so a
// file copied from another installation reads as nothing. Failures are logged, never thrown.

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "common/crypto/crypto.h"
#include "common/json/json.h"

namespace mox::sdk {

class MoxCheckpoint {
 public:
  static constexpr qint64 kLifetimeMs = 3'600'000;
  static inline const QString kSecretKey = QStringLiteral("mox_checkpoint_secret_v1");
  static inline const QString kType = QStringLiteral("enrollment_share");

  MoxCheckpoint() = delete;

  // Replaces the file with {type, data, timestamp}.
  static QCoro::Task<void> write(mox::json::Json data);
  // The whole object, or nothing (no file, unreadable, or older than an hour: then cleared).
  static QCoro::Task<std::optional<mox::json::Json>> read();
  static QCoro::Task<void> clear();

 private:
  // Nothing when the device secret is absent and `create` is false.
  static QCoro::Task<std::optional<mox::crypto::Bytes>> _derivedKey(bool create);
  friend struct MoxCheckpointTestAccess;
  static QString _checkpointFile();
};

}  // namespace mox::sdk
