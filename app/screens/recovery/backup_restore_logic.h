#pragma once
// Writing an encrypted backup of this installation and handing it to the citizen, and restoring
// one onto it: the backup screen's state and its two sheets' state. The screen never restarts
// the app: after a restore it asks the citizen to close and reopen it.
//
// A sheet's state lives as long as the sheet; work it started goes on when it closes, and its
// outcome is then not shown. The screen's own flags (creating, restoring) follow the work.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "backup/backup_file_codec.h"
#include "platform/file_dialogs.h"
#include "platform/lifeline.h"

namespace mox::screens {

struct BackupServices {
  // Collects, encrypts and writes the file; its path. Throws.
  std::function<QCoro::Task<QString>(QString ownId, QString password)> writeBackup;
  // Hands the file to the citizen; returns when they are done. Throws.
  std::function<QCoro::Task<void>(QString path, QString subject, QString text)> share;
  // One file with its contents, or nothing when cancelled. Throws.
  std::function<QCoro::Task<std::optional<platform::PickedFile>>(QString title)> pickFile;
  // Marks a dialog of the system as open, so that the app does not lock behind it.
  std::function<void(bool open)> setExternalActivity;
  // The bundle's bytes. Throws the codec's format and authentication failures.
  std::function<QCoro::Task<crypto::Bytes>(QByteArray file, QString password)> open;
  // Restores a parsed bundle. Throws.
  std::function<QCoro::Task<void>(sdk::backup::Bundle bundle)> restore;

  static BackupServices real();
};

class BackupRestoreLogic;

// "Create Encrypted Backup": two password fields, each with its own show/hide.
class CreateBackupForm : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMinLength = 8;
  static inline const QString kTooShort = QStringLiteral("Password must be at least 8 characters");
  static inline const QString kMismatch = QStringLiteral("Passwords do not match");

  explicit CreateBackupForm(BackupRestoreLogic* screen, QObject* parent = nullptr);

  void setPassword(const QString& text) { _password = text; }
  void setConfirmation(const QString& text) { _confirmation = text; }
  void toggleShown(int field);
  bool shown(int field) const { return field == 0 ? _showPassword : _showConfirmation; }
  std::optional<QString> error() const { return _error; }
  // The error is about the password itself (its length), so it belongs under that field; the
  // others (a mismatch, a failed write) belong under the confirmation.
  bool errorOnPassword() const { return _error == kTooShort; }
  bool busy() const { return _busy; }

  // "Create & Share".
  QCoro::Task<void> submit();

 Q_SIGNALS:
  void changed();
  // The backup was written and handed over: the sheet closes.
  void done();

 private:
  QPointer<BackupRestoreLogic> _screen;
  QString _password;
  QString _confirmation;
  std::optional<QString> _error;
  bool _busy = false;
  bool _showPassword = false;
  bool _showConfirmation = false;
  platform::Lifeline _lifeline;
};

// "Restore from Backup": the chosen file, its password, and one show/hide.
class RestoreBackupForm : public QObject {
  Q_OBJECT
 public:
  static inline const QString kNoPassword = QStringLiteral("Enter the backup password");
  static inline const QString kPickerTitle = QStringLiteral("Choose a .moxbak backup file");

  explicit RestoreBackupForm(BackupRestoreLogic* screen, QObject* parent = nullptr);

  bool hasFile() const { return _file.has_value(); }
  QString fileName() const { return _fileName; }
  std::optional<QString> error() const { return _error; }
  bool choosing() const { return _choosing; }
  bool restoring() const { return _restoring; }
  bool shown() const { return _shown; }
  void toggleShown();
  void setPassword(const QString& text) { _password = text; }
  // The file row takes a tap unless a dialog is open or a restore runs.
  bool canChoose() const { return !_choosing && !_restoring; }
  bool canRestore() const { return hasFile() && !_restoring; }

  QCoro::Task<void> chooseFile();
  // "Restore Backup".
  QCoro::Task<void> submit();

 Q_SIGNALS:
  void changed();
  // Restored: the sheet closes and the restart dialog follows.
  void done();

 private:
  QPointer<BackupRestoreLogic> _screen;
  std::optional<QByteArray> _file;
  QString _fileName;
  QString _password;
  std::optional<QString> _error;
  bool _choosing = false;
  bool _restoring = false;
  bool _shown = false;
  platform::Lifeline _lifeline;
};

class BackupRestoreLogic : public QObject {
  Q_OBJECT
 public:
  static inline const QString kShareSubject = QStringLiteral("MOX Network Backup");
  static inline const QString kShareText =
      QStringLiteral("Encrypted MOX identity backup — store safely.");
  static inline const QString kWrongPassword =
      QStringLiteral("Incorrect password or corrupt backup");

  explicit BackupRestoreLogic(QString ownId, BackupServices services = BackupServices::real(),
                              QObject* parent = nullptr);

  QString ownId() const { return _ownId; }
  bool creating() const { return _creating; }
  bool restoring() const { return _restoring; }
  const BackupServices& services() const { return _services; }

  // Nothing on success, else the text the sheet shows.
  QCoro::Task<std::optional<QString>> doCreateBackup(QString password);
  QCoro::Task<std::optional<QString>> doRestore(QByteArray file, QString password);

 Q_SIGNALS:
  void changed();

 private:
  QString _ownId;
  BackupServices _services;
  bool _creating = false;
  bool _restoring = false;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
