#pragma once
// The encrypted backup on this installation: collecting what it carries (the identity and
// messaging keys, every setting with its type, the messaging database), writing the file, opening
// one, and restoring a bundle; and opening enrollment's wallet file. Key derivation runs on a
// worker thread.
//
// A restore takes nothing on trust from the file: only the six entries a backup writes go to
// the secure store, lock flags never come from a file (their blobs stay behind), and the
// device's identity is set aside first and put back unless the file's identity is installed
// whole. The messaging database is replaced atomically, so a crash leaves the old one or the new
// one, never a torn file.

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "backup/backup_file_codec.h"
#include "common/json/json.h"

namespace mox::sdk {

// The file's identity could not be installed (no seed for its ID, or none at all): nothing was
// restored.
struct RestoreRefused : std::runtime_error {
  RestoreRefused();
};

class BackupFile {
 public:
  BackupFile() = delete;

  static inline const QString kMissingIdentity = QStringLiteral(
      "Wallet file is missing identity data. Please try your seed phrase instead.");

  // The secure-store entries a backup carries and a restore writes, in the file's order.
  static const std::array<QString, 6>& carriedEntries();
  // False for the settings a restore never writes: an open picker's time stamp, the old
  // pending-restore markers, and the lock flags (their blobs are not in the file).
  static bool restoresSetting(const QString& key);

  // ---- writing
  static QCoro::Task<backup::Bundle> collectBundle(QString quendalId);
  // Collects, encrypts (on a worker) and writes the file into the temporary folder under the
  // day's name, replacing one of the same name; its path. Throws on any failure.
  static QCoro::Task<QString> writeBackup(QString quendalId, QString password);

  // ---- reading
  // Parses, derives the key on a worker and opens the envelope: the bundle's bytes. Throws
  // backup::BackupFormatError, backup::BackupAuthenticationError, or std::runtime_error for a
  // derivation the library refused.
  static QCoro::Task<crypto::Bytes> open(QByteArray fileBytes, QString password);
  static QCoro::Task<crypto::Bytes> open(json::Json file, QString password,
                                         backup::Reader reader);

  // ---- restoring
  struct Restored {
    QString citizenId;
    // The database was not replaced (the restore went on without it).
    std::optional<QString> databaseProblem;
  };
  struct RestoreOptions {
    // Sets `quendal_id` and `enrollment_complete` after the settings.
    bool markEnrolled = true;
    // A database that cannot be replaced fails the restore (the identity put back), instead of
    // being reported in `databaseProblem`.
    bool databaseRequired = true;
  };
  // Installs the bundle's identity, then its messaging database, then its settings. Throws
  // RestoreRefused when its identity cannot be installed, and std::runtime_error for a
  // required database that could not be written; the device's identity is back in either case.
  static QCoro::Task<Restored> restoreBundle(backup::Bundle bundle, RestoreOptions options);
  static QCoro::Task<Restored> restoreBundle(backup::Bundle bundle) {
    return restoreBundle(std::move(bundle), RestoreOptions{});
  }

  // Closes the messaging database, removes its side files and puts `bytes` in its place
  // atomically. `beforeRename` runs once the new bytes are on disk.
  static QCoro::Task<void> replaceContactsDatabase(QByteArray bytes,
                                                   std::function<void()> beforeRename = {});

  // ---- enrollment's wallet file
  // Encrypts the ID and words (the key derived on a worker), writes the file into the documents
  // folder under its name, replacing one of the same name, and keeps the path in
  // `wallet_backup_path`; the path. Throws on any failure.
  static QCoro::Task<QString> writeWalletFile(backup::WalletFileInput input, QString password);
  // Decrypts (a version-3 key derived on a worker). Throws backup::WalletFileError.
  static QCoro::Task<backup::WalletContent> openWalletFile(json::Json file, QString password);
};

}  // namespace mox::sdk
