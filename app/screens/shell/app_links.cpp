/*
 * Picks links and files out of the app's start arguments and hands each over once. The start link
 * and the pending file wait in an optional that is emptied as it is taken, while links from later
 * starts are passed straight on as a signal and not stored.
 */
#include "shell/app_links.h"

#include <QFile>
#include <QFileInfo>

#include <memory>

#include "platform/diag.h"

namespace mox::screens {
namespace {

bool isAppScheme(const QString& scheme) {
  const QString s = scheme.toLower();
  return s == QLatin1String("moxid") || s == QLatin1String("moxlogin") ||
         s == QLatin1String("moxreq");
}

}  // namespace

std::optional<QUrl> AppLinks::linkIn(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    // Plain words and paths have no matching scheme, so they are passed over.
    const QUrl url(argument, QUrl::StrictMode);
    if (url.isValid() && isAppScheme(url.scheme())) return url;
  }
  return std::nullopt;
}

std::optional<QUrl> AppLinks::takeInitialLink() {
  return std::exchange(_initial, std::nullopt);
}

void AppLinks::deliver(const QUrl& link) {
  // Nothing is queued: a listener must be connected before the link is delivered.
  Q_EMIT linkReceived(link);
}

void MoxFileIntent::setFromArguments(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    const QUrl url(argument);
    const QString path = url.isLocalFile() ? url.toLocalFile() : argument;
    // Options are skipped even if a file has that name. The first match wins, and with no match
    // the earlier path stays.
    if (!argument.startsWith('-') && QFileInfo(path).isFile()) {
      _path = QFileInfo(path).absoluteFilePath();
      return;
    }
  }
}

std::optional<QByteArray> MoxFileIntent::takePendingFile() {
  // Emptied before the checks, so a file that fails them is not offered again.
  const auto path = std::exchange(_path, std::nullopt);
  if (!path) return std::nullopt;
  QFile file(*path);
  // A wallet backup is a few kilobytes; anything far larger is not one.
  constexpr qint64 kMaxBytes = 16 * 1024 * 1024;
  if (file.size() > kMaxBytes) {
    platform::diagLine(QStringLiteral("[FILE_INTENT] getPendingFile error: file too large"));
    return std::nullopt;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    platform::diagLine(QStringLiteral("[FILE_INTENT] getPendingFile error: ") + file.errorString());
    return std::nullopt;
  }
  return file.readAll();
}

}  // namespace mox::screens
