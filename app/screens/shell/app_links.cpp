#include "shell/app_links.h"

#include <QFile>
#include <QFileInfo>

#include <memory>

#include "platform/diag.h"

namespace mox::screens {
namespace {

std::unique_ptr<AppLinks>& slot() {
  static std::unique_ptr<AppLinks> links;
  return links;
}

bool isAppScheme(const QString& scheme) {
  const QString s = scheme.toLower();
  return s == QLatin1String("moxid") || s == QLatin1String("moxlogin") ||
         s == QLatin1String("moxreq");
}

std::optional<QString>& pendingPath() {
  static std::optional<QString> path;
  return path;
}

}  // namespace

AppLinks& AppLinks::instance() {
  auto& links = slot();
  if (!links) links.reset(new AppLinks());
  return *links;
}

void AppLinks::resetForTests() {
  slot().reset();
}

std::optional<QUrl> AppLinks::linkIn(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    const QUrl url(argument, QUrl::StrictMode);
    if (url.isValid() && isAppScheme(url.scheme())) return url;
  }
  return std::nullopt;
}

std::optional<QUrl> AppLinks::takeInitialLink() {
  return std::exchange(_initial, std::nullopt);
}

void AppLinks::deliver(const QUrl& link) {
  Q_EMIT linkReceived(link);
}

void MoxFileIntent::setFromArguments(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    const QUrl url(argument);
    const QString path = url.isLocalFile() ? url.toLocalFile() : argument;
    if (!argument.startsWith('-') && QFileInfo(path).isFile()) {
      pendingPath() = QFileInfo(path).absoluteFilePath();
      return;
    }
  }
}

void MoxFileIntent::setPendingFileForTests(std::optional<QString> path) {
  pendingPath() = std::move(path);
}

std::optional<QByteArray> MoxFileIntent::getPendingFile() {
  const auto path = std::exchange(pendingPath(), std::nullopt);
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
