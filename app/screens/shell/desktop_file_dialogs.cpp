/*
 * Lets the user pick a file to read into memory, or save a copy of an existing file where they
 * choose. Both operations build a QFileDialog and hand it to one coroutine, which shows it,
 * suspends until it finishes and returns the chosen path. An empty path means nothing was chosen
 * and ends the operation quietly. A file that cannot be opened or a copy that cannot be written is
 * reported as platform::FileDialogError, so a caller can tell cancelling from failing.
 */
#include "shell/desktop_file_dialogs.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include "platform/atomic_file.h"

namespace mox::screens {

namespace {

// A window-modal dialog over the active window, awaited without a nested event loop.
QCoro::Task<QString> runDialog(QFileDialog* dialog) {
  // The active window is the dialog's parent and may delete it while the coroutine is suspended;
  // the guard then turns null, so nothing below touches a deleted dialog.
  QPointer<QFileDialog> guard(dialog);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  const int result = co_await qCoro(dialog, &QFileDialog::finished);
  QString chosen;
  if (guard && result == QDialog::Accepted && !guard->selectedFiles().isEmpty()) {
    chosen = guard->selectedFiles().first();
  }
  // Deferred deletion, because the coroutine may resume from within the dialog's own finished
  // signal.
  if (guard) guard->deleteLater();
  co_return chosen;
}

QString startFolder() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return documents.isEmpty() ? QDir::homePath() : documents;
}

}  // namespace

QCoro::Task<std::optional<platform::PickedFile>> DesktopFileDialogs::openFile(QString title,
                                                                              qint64 readLimit) {
  auto* dialog = new QFileDialog(QApplication::activeWindow(), title, startFolder());
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  const QString path = co_await runDialog(dialog);
  if (path.isEmpty()) co_return std::nullopt;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw platform::FileDialogError(
        (QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + file.errorString())
            .toStdString());
  }
  // One byte past the limit is requested so that the data's size gives away a larger file: with a
  // limit of 1000, a 5000-byte file yields 1001 bytes.
  co_return platform::PickedFile{QFileInfo(path).fileName(), file.read(readLimit + 1)};
}

QCoro::Task<bool> DesktopFileDialogs::shareFile(QString path, QString subject, QString text,
                                                QString mimeType) {
  const QString name = QFileInfo(path).fileName();
  auto* dialog = new QFileDialog(QApplication::activeWindow(), subject,
                                 startFolder() + QLatin1Char('/') + name);
  if (!mimeType.isEmpty()) dialog->setMimeTypeFilters({mimeType});
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setToolTip(text);
  dialog->selectFile(name);
  const QString target = co_await runDialog(dialog);
  if (target.isEmpty()) co_return false;
  // Choosing the file's own path skips the copy, as the content is already there; the folder still
  // opens and the result is true.
  if (QFileInfo(target).absoluteFilePath() != QFileInfo(path).absoluteFilePath()) {
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
      throw platform::FileDialogError(
          (QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + source.errorString())
              .toStdString());
    }
    try {
      platform::replaceFileAtomically(target, source.readAll());
    } catch (const std::exception& e) {
      throw platform::FileDialogError(e.what());
    }
  }
  // Where it went, for the citizen to move on from there.
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(target).absolutePath()));
  co_return true;
}

}  // namespace mox::screens
