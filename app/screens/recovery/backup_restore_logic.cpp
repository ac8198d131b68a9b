/*
 * Runs backup creation and restoring as coroutines on top of a replaceable set of service
 * functions. A form checks its input, awaits the screen's coroutine, and then shows the text it
 * returns or emits done when there is none. Either object may be destroyed while work is
 * suspended, so each coroutine keeps what it needs in local copies and tests a lifeline token
 * before it touches members again.
 */
#include "recovery/backup_restore_logic.h"

#include <exception>

#include "backup/backup_file.h"
#include "relay/relay_connector.h"

namespace mox::screens {

namespace {

using sdk::backup::BackupAuthenticationError;
using sdk::backup::BackupFormatError;
using sdk::backup::BundleError;

// The text of an opening failure: a wrong password (or an altered file) in one sentence, the
// file's own format faults as they are, anything else prefixed.
QString openingFailure(std::exception_ptr failure, const QString& wrongPassword) {
  // Rethrowing lets the stored exception be sorted by type. Handlers are tried in order, so the
  // specific types stand ahead of std::exception.
  try {
    std::rethrow_exception(failure);
  } catch (const BackupAuthenticationError&) {
    return wrongPassword;
  } catch (const BackupFormatError& e) {
    return QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    const QString text = QString::fromUtf8(e.what());
    // Failures of other types are sorted by words in their text, lowered first so that "MAC"
    // matches "mac".
    const QString lower = text.toLower();
    if (lower.contains(QLatin1String("authentication")) || lower.contains(QLatin1String("mac")) ||
        lower.contains(QLatin1String("secretbox"))) {
      return wrongPassword;
    }
    return QStringLiteral("Decryption failed: ") + text;
  }
  return QStringLiteral("Decryption failed");
}

}  // namespace

BackupServices BackupServices::real() {
  BackupServices s;
  s.writeBackup = [](QString ownId, QString password) {
    return sdk::BackupFile::writeBackup(std::move(ownId), std::move(password));
  };
  // The dialogs object is a local of the coroutine, so it lives until the awaited call finishes.
  s.share = [](QString path, QString subject, QString text) -> QCoro::Task<void> {
    auto dialogs = platform::fileDialogs();
    co_await dialogs->shareFile(std::move(path), std::move(subject), std::move(text),
                                QStringLiteral("application/octet-stream"));
  };
  s.pickFile = [](QString title) -> QCoro::Task<std::optional<platform::PickedFile>> {
    auto dialogs = platform::fileDialogs();
    // The codec's file size limit goes along with the title.
    co_return co_await dialogs->openFile(std::move(title),
                                         static_cast<qint64>(sdk::backup::kMaxFileBytes));
  };
  s.setExternalActivity = [](bool open) { sdk::RelayConnector::setExternalActivityOpen(open); };
  s.open = [](QByteArray file, QString password) {
    return sdk::BackupFile::open(std::move(file), std::move(password));
  };
  s.restore = [](sdk::backup::Bundle bundle) -> QCoro::Task<void> {
    co_await sdk::BackupFile::restoreBundle(std::move(bundle));
  };
  return s;
}

// ---- the screen

BackupRestoreLogic::BackupRestoreLogic(QString ownId, BackupServices services, QObject* parent)
    : QObject(parent), _ownId(std::move(ownId)), _services(std::move(services)) {}

// Writes first, then shares the path that writing returned. One handler covers both steps, so a
// failed share also comes back as "Backup failed: ".
QCoro::Task<std::optional<QString>> BackupRestoreLogic::doCreateBackup(QString password) {
  const auto alive = _lifeline.token();
  // Copied along with the ID, so the later share call does not read from a screen that has gone.
  const BackupServices s = _services;
  const QString ownId = _ownId;
  _creating = true;
  Q_EMIT changed();
  std::optional<QString> failure;
  try {
    auto writing = s.writeBackup(ownId, password);
    const QString path = co_await std::move(writing);
    // Whether the citizen kept the file or not, the backup was made.
    auto sharing = s.share(path, kShareSubject, kShareText);
    co_await std::move(sharing);
  } catch (const std::exception& e) {
    failure = QStringLiteral("Backup failed: ") + QString::fromUtf8(e.what());
  }
  password.fill(QChar(0));
  // Only the flag and the signal need the screen; the outcome is returned to the caller either
  // way.
  if (alive) {
    _creating = false;
    Q_EMIT changed();
  }
  co_return failure;
}

// Works in three stages: open the file to bytes, parse them to a bundle, restore the bundle. Each
// stage runs only if the one before left a value, so a failure text set early is not overwritten
// by a later stage.
QCoro::Task<std::optional<QString>> BackupRestoreLogic::doRestore(QByteArray file,
                                                                  QString password) {
  const auto alive = _lifeline.token();
  const BackupServices s = _services;
  _restoring = true;
  Q_EMIT changed();
  std::optional<QString> failure;
  std::optional<crypto::Bytes> plaintext;
  std::exception_ptr opening;
  try {
    auto reading = s.open(std::move(file), password);
    plaintext = co_await std::move(reading);
  } catch (...) {
    opening = std::current_exception();
  }
  password.fill(QChar(0));
  // kWrongPassword is static, so reading it is valid even if the screen went away during the
  // await.
  if (opening) failure = openingFailure(opening, kWrongPassword);

  std::optional<sdk::backup::Bundle> bundle;
  if (plaintext) {
    try {
      bundle = sdk::backup::parseBundle(*plaintext);
    } catch (const BundleError& e) {
      // Corrupt bundles get a fixed text, an unsupported version its own message unchanged, and
      // invalid ones a prefix.
      switch (e.kind) {
        case BundleError::Kind::corrupt:
          failure = QString::fromUtf8(sdk::backup::kBundleCorrupt.data(),
                                      static_cast<qsizetype>(sdk::backup::kBundleCorrupt.size()));
          break;
        case BundleError::Kind::unsupportedVersion:
          failure = QString::fromUtf8(e.what());
          break;
        case BundleError::Kind::invalid:
          failure = QStringLiteral("Restore failed: ") + QString::fromUtf8(e.what());
          break;
      }
    }
    // Must follow the parse, which reads these bytes. Standing after the handler, it is reached on
    // a BundleError too.
    crypto::wipe(*plaintext);
  }
  if (bundle) {
    try {
      auto restoring = s.restore(std::move(*bundle));
      co_await std::move(restoring);
    } catch (const std::exception& e) {
      failure = QStringLiteral("Restore failed: ") + QString::fromUtf8(e.what());
    }
  }
  if (alive) {
    _restoring = false;
    Q_EMIT changed();
  }
  co_return failure;
}

// ---- the create sheet

CreateBackupForm::CreateBackupForm(BackupRestoreLogic* screen, QObject* parent)
    : QObject(parent), _screen(screen) {}

// Field 0 is the password and every other value the confirmation, matching shown().
void CreateBackupForm::toggleShown(int field) {
  if (field == 0) {
    _showPassword = !_showPassword;
  } else {
    _showConfirmation = !_showConfirmation;
  }
  Q_EMIT changed();
}

QCoro::Task<void> CreateBackupForm::submit() {
  if (_busy || !_screen) co_return;
  // Counted as typed: spaces are characters, nothing is trimmed.
  if (_password.size() < kMinLength) {
    _error = kTooShort;
    Q_EMIT changed();
    co_return;
  }
  if (_confirmation != _password) {
    _error = kMismatch;
    Q_EMIT changed();
    co_return;
  }
  _error.reset();
  // Set before the await, so a second submit meanwhile returns at the top.
  _busy = true;
  Q_EMIT changed();
  const auto alive = _lifeline.token();
  auto creating = _screen->doCreateBackup(_password);
  const std::optional<QString> failure = co_await std::move(creating);
  if (!alive) co_return;
  if (!failure) {
    // The busy flag stays set after success, so this form cannot start another backup.
    Q_EMIT done();
    co_return;
  }
  _error = failure;
  _busy = false;
  Q_EMIT changed();
}

// ---- the restore sheet

RestoreBackupForm::RestoreBackupForm(BackupRestoreLogic* screen, QObject* parent)
    : QObject(parent), _screen(screen) {}

void RestoreBackupForm::toggleShown() {
  _shown = !_shown;
  Q_EMIT changed();
}

QCoro::Task<void> RestoreBackupForm::chooseFile() {
  if (!canChoose() || !_screen) co_return;
  const auto alive = _lifeline.token();
  // A copy, because the closing call to setExternalActivity must still work if the form or screen
  // is destroyed while the dialog is open.
  const BackupServices s = _screen->services();
  _choosing = true;
  Q_EMIT changed();
  // The app does not lock behind the dialog.
  s.setExternalActivity(true);
  std::optional<platform::PickedFile> picked;
  try {
    auto picking = s.pickFile(kPickerTitle);
    picked = co_await std::move(picking);
  } catch (const std::exception&) {
    // A failed pick is treated like a cancelled one: the earlier file, its name and the current
    // error all stay.
    picked.reset();
  }
  // Comes before the lifeline test, so the mark is cleared even when the form has gone.
  s.setExternalActivity(false);
  if (!alive) co_return;
  if (picked) {
    _file = picked->bytes;
    _fileName = picked->name;
    _error.reset();
  }
  _choosing = false;
  Q_EMIT changed();
}

QCoro::Task<void> RestoreBackupForm::submit() {
  if (!canRestore() || !_screen) co_return;
  // Only emptiness is refused here; the eight-character minimum applies to creating, and a wrong
  // password shows up when the file is opened.
  if (_password.isEmpty()) {
    _error = kNoPassword;
    Q_EMIT changed();
    co_return;
  }
  _error.reset();
  _restoring = true;
  Q_EMIT changed();
  const auto alive = _lifeline.token();
  // The file is passed by value. canRestore() does not look at _choosing, so a dialog may still be
  // open, and a pick that ends later leaves the running restore's bytes unchanged.
  auto restoring = _screen->doRestore(*_file, _password);
  const std::optional<QString> failure = co_await std::move(restoring);
  if (!alive) co_return;
  if (!failure) {
    // _restoring stays true after success, which keeps both canChoose() and canRestore() false on
    // this form.
    Q_EMIT done();
    co_return;
  }
  _error = failure;
  _restoring = false;
  Q_EMIT changed();
}

}  // namespace mox::screens
