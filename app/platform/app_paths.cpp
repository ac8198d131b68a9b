/*
 * Builds the folder tree from the top down: a nested accessor goes through its parent's, so asking
 * for the databases folder also creates the root and app-support.
 */
#include "platform/app_paths.h"

#include <QDir>
#include <QStandardPaths>

namespace mox::platform {
namespace {

constexpr const char* kRootVariable = "MOX_APP_DATA_DIR";
constexpr const char* kDefaultFolderName = "Mox";

}  // namespace

QString AppPaths::ensureDir(const QString& path) {
  QDir().mkpath(path);
  return path;
}

QString AppPaths::root() {
  // Read on every call: tests move the root between cases.
  QString dir = qEnvironmentVariable(kRootVariable);
  // A variable set to an empty string counts as unset.
  if (dir.isEmpty()) {
    dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') +
          QLatin1String(kDefaultFolderName);
  }
  // A relative value of the variable is resolved against the current working directory.
  return ensureDir(QDir(dir).absolutePath());
}

QString AppPaths::appSupportDir() {
  return ensureDir(root() + QStringLiteral("/app-support"));
}

QString AppPaths::moxDatabasesDir() {
  return ensureDir(appSupportDir() + QStringLiteral("/databases"));
}

QString AppPaths::documentsDir() {
  return ensureDir(root() + QStringLiteral("/documents"));
}

QString AppPaths::tempDir() {
  return ensureDir(root() + QStringLiteral("/temp"));
}

}  // namespace mox::platform
