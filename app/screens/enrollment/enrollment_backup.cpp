// The success step's wallet backup card: a password form, the encrypted file written into the
// documents folder, and the file handed to the share service. A note written before the app is
// left for the share service lets the next start open the main shell if the citizen never comes
// back to the wizard.

#include "backup/backup_file.h"
#include "enrollment/enrollment_logic.h"
#include "keys/mox_checkpoint.h"
#include "platform/diag.h"
#include "platform/file_dialogs.h"
#include "relay/relay_connector.h"

namespace mox::screens {

namespace {

using platform::diagLine;

const QString kCouldNotCreate = QStringLiteral("Could not create backup. Please try again.");

// What the next start needs when the app is not seen again after the share service.
json::Json checkpointData(const QString& citizenId) {
  return json::Json{{"quendal_id", citizenId.toStdString()}, {"enrollment_complete", true}};
}

}  // namespace

void fillBackupServices(EnrollmentServices& s) {
  s.saveWalletFile = [](sdk::backup::WalletFileInput input, QString password) {
    return sdk::BackupFile::writeWalletFile(std::move(input), std::move(password));
  };
  s.writeCheckpoint = [](json::Json data) { return sdk::MoxCheckpoint::write(std::move(data)); };
  s.clearCheckpoint = [] { return sdk::MoxCheckpoint::clear(); };
  s.setExternalActivity = [](bool open) { sdk::RelayConnector::setExternalActivityOpen(open); };
  s.shareFile = [](QString path) -> QCoro::Task<void> {
    auto dialogs = platform::fileDialogs();
    co_await dialogs->shareFile(std::move(path), QStringLiteral("MOX Wallet Backup"),
                                QStringLiteral("Your encrypted MOX wallet backup"),
                                QStringLiteral("application/json"));
  };
}

void EnrollmentLogic::openBackupForm() {
  if (_step != EnrollStep::success || _backupBusy) return;
  _backupFormOpen = true;
  _backupError.clear();
  Q_EMIT changed();
}

void EnrollmentLogic::cancelBackupForm() {
  if (_backupBusy) return;
  _backupFormOpen = false;
  _backupError.clear();
  Q_EMIT changed();
}

QCoro::Task<void> EnrollmentLogic::confirmBackup(QString password, QString confirmation) {
  if (_step != EnrollStep::success || !_backupFormOpen || _backupBusy) co_return;
  // The password is used as typed: blanks at either end are part of it.
  if (password.isEmpty()) {
    _backupError = QStringLiteral("Please enter a password.");
  } else if (password.size() < kBackupPasswordMinimum) {
    _backupError = QStringLiteral("Password must be at least 6 characters.");
  } else if (password != confirmation) {
    _backupError = QStringLiteral("Passwords do not match.");
  }
  if (!_backupError.isEmpty()) {
    Q_EMIT changed();
    co_return;
  }
  const auto alive = _lifeline.token();
  const auto s = _services;
  _backupBusy = true;
  _backupError.clear();
  Q_EMIT changed();

  sdk::backup::WalletFileInput input;
  input.quendalId = _citizenId.toStdString();
  for (const QString& word : _mnemonic) input.words.push_back(word.toStdString());
  input.mcc = _mcc.toStdString();
  const QString citizenId = _citizenId;
  bool externalOpen = false;
  try {
    QString path;
    try {
      path = co_await s.saveWalletFile(std::move(input), password);
    } catch (const std::exception& error) {
      diagLine(QStringLiteral("[BACKUP] Encrypted save failed: ") + QString::fromUtf8(error.what()));
      throw std::runtime_error("File encryption failed");
    }
    if (alive && !_closed) {
      _backupFormOpen = false;
      _backupBusy = false;
      _backupError.clear();
      Q_EMIT changed();
    }
    co_await s.writeCheckpoint(checkpointData(citizenId));
    s.setExternalActivity(true);
    externalOpen = true;
    co_await s.shareFile(path);
    s.setExternalActivity(false);
    externalOpen = false;
    co_await s.clearCheckpoint();
  } catch (const std::exception& error) {
    if (externalOpen) s.setExternalActivity(false);
    diagLine(QStringLiteral("[BACKUP] Encrypted share failed: ") + QString::fromUtf8(error.what()));
    if (!alive || _closed) co_return;
    _backupBusy = false;
    _backupError = kCouldNotCreate;
    Q_EMIT changed();
  }
}

}  // namespace mox::screens
