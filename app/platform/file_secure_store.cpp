/*
 * Keeps string entries in one JSON object on disk. Nothing is cached: read, write and remove each
 * load the whole file, and the latter two save the whole map back through a temporary file that is
 * renamed into place. The file work runs without suspending, so it blocks the calling thread, and
 * its failures are thrown as SecureStoreError.
 */
#include "platform/file_secure_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

#include "common/json/json.h"
#include "platform/app_paths.h"

namespace mox::platform {
namespace {

constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

}  // namespace

FileSecureStore::FileSecureStore(QString filePath) : _filePath(std::move(filePath)) {}

QString FileSecureStore::defaultFilePath() {
  return AppPaths::appSupportDir() + QStringLiteral("/secure_store.json");
}

QHash<QString, QString> FileSecureStore::_load() const {
  QHash<QString, QString> entries;
  QFile file(_filePath);
  if (!file.exists()) return entries;
  if (!file.open(QIODevice::ReadOnly)) {
    throw SecureStoreError("cannot read secure store file: " + file.errorString().toStdString());
  }
  const QByteArray bytes = file.readAll();
  // A blank file counts as an empty store, just like a missing one.
  if (bytes.trimmed().isEmpty()) return entries;
  const auto parsed = mox::json::parse(std::string_view(bytes.constData(), bytes.size()));
  if (!parsed || !parsed->is_object()) {
    // Refuse rather than treat as empty: a later write would silently drop every secret.
    throw SecureStoreError("secure store file is damaged: " + _filePath.toStdString());
  }
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_string()) {
      entries.insert(QString::fromStdString(key), QString::fromStdString(value.get<std::string>()));
    }
  }
  return entries;
}

void FileSecureStore::_save(const QHash<QString, QString>& entries) const {
  QStringList keys = entries.keys();
  // QHash has no fixed order, so the keys are sorted to add them in the same order each time.
  keys.sort();
  mox::json::Json object = mox::json::Json::object();
  for (const auto& key : keys) object[key.toStdString()] = entries.value(key).toStdString();
  const std::string text = mox::json::compact(object);

  QDir().mkpath(QFileInfo(_filePath).absolutePath());
  const QString tempPath = _filePath + QStringLiteral(".tmp");
  // NewOnly refuses an existing file, so a leftover from an interrupted save has to go first or
  // the open below would fail.
  QFile::remove(tempPath);
  QFile temp(tempPath);
  // Created 0600 in one step: there is no moment at which the secrets are readable by others.
  if (!temp.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnly)) {
    throw SecureStoreError("cannot write secure store file: " + temp.errorString().toStdString());
  }
  const auto written = temp.write(text.data(), static_cast<qint64>(text.size()));
  const bool flushed = temp.flush();
  temp.close();
  // Checked before the rename, so that a full disk costs only the temporary file and the old store
  // stays as it was.
  if (written != static_cast<qint64>(text.size()) || !flushed) {
    QFile::remove(tempPath);
    throw SecureStoreError("cannot write secure store file: short write");
  }
  std::error_code error;
  // Replaces an existing target, which QFile::rename() refuses to do.
  std::filesystem::rename(tempPath.toStdString(), _filePath.toStdString(), error);
  if (error) {
    QFile::remove(tempPath);
    throw SecureStoreError("cannot replace secure store file: " + error.message());
  }
  // An older file may predate this rule: keep the owner-only mode whatever was there.
  QFile::setPermissions(_filePath, kOwnerOnly);
}

QCoro::Task<std::optional<QString>> FileSecureStore::read(QString key) {
  const auto entries = _load();
  const auto it = entries.constFind(key);
  if (it == entries.cend()) co_return std::nullopt;
  co_return *it;
}

QCoro::Task<void> FileSecureStore::write(QString key, QString value) {
  auto entries = _load();
  entries.insert(key, value);
  _save(entries);
  co_return;
}

QCoro::Task<void> FileSecureStore::remove(QString key) {
  auto entries = _load();
  // An unknown key leaves the file untouched and is not an error.
  if (entries.remove(key) == 0) co_return;
  _save(entries);
}

}  // namespace mox::platform
