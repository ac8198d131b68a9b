#include "platform/preferences.h"

#include <QFile>
#include <QSettings>

#include <memory>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/app_paths.h"

namespace mox::platform {
namespace {

// Opened per call: the root may move between tests, and QSettings shares one cached file per
// path inside the process, so separate objects see each other's writes.
std::unique_ptr<QSettings> open() {
  return std::make_unique<QSettings>(Preferences::filePath(), QSettings::IniFormat);
}

// Writes what the settings object holds. The file is rewritten whole on every write, so it is
// narrowed to its owner each time: some settings decide what the app trusts.
void save(QSettings& settings) {
  settings.sync();
  QFile::setPermissions(Preferences::filePath(), QFile::ReadOwner | QFile::WriteOwner);
}

void store(const QString& key, const QVariant& value) {
  auto settings = open();
  settings->setValue(key, value);
  save(*settings);
}

}  // namespace

QString Preferences::filePath() {
  return AppPaths::appSupportDir() + QStringLiteral("/preferences.ini");
}

bool Preferences::contains(const QString& key) {
  return open()->contains(key);
}

QStringList Preferences::keys() {
  return open()->allKeys();
}

QVariant Preferences::value(const QString& key, const QVariant& defaultValue) {
  return open()->value(key, defaultValue);
}

bool Preferences::getBool(const QString& key, bool defaultValue) {
  const QVariant v = value(key);
  if (!v.isValid()) return defaultValue;
  if (v.typeId() == QMetaType::QString) {
    const QString text = v.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
    if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
    return defaultValue;
  }
  return v.toBool();
}

qint64 Preferences::getInt(const QString& key, qint64 defaultValue) {
  const QVariant v = value(key);
  bool ok = false;
  const qint64 result = v.toLongLong(&ok);
  return ok ? result : defaultValue;
}

double Preferences::getDouble(const QString& key, double defaultValue) {
  const QVariant v = value(key);
  bool ok = false;
  const double result = v.toDouble(&ok);
  return ok ? result : defaultValue;
}

QString Preferences::getString(const QString& key, const QString& defaultValue) {
  const QVariant v = value(key);
  return v.isValid() ? v.toString() : defaultValue;
}

QStringList Preferences::getStringList(const QString& key, const QStringList& defaultValue) {
  const QVariant v = value(key);
  return v.isValid() ? v.toStringList() : defaultValue;
}

void Preferences::setBool(const QString& key, bool value) {
  store(key, value);
}
void Preferences::setInt(const QString& key, qint64 value) {
  store(key, value);
}
void Preferences::setDouble(const QString& key, double value) {
  store(key, value);
}
void Preferences::setString(const QString& key, const QString& value) {
  store(key, value);
}
void Preferences::setStringList(const QString& key, const QStringList& value) {
  store(key, value);
}
void Preferences::setValue(const QString& key, const QVariant& value) {
  store(key, value);
}

void Preferences::remove(const QString& key) {
  auto settings = open();
  settings->remove(key);
  save(*settings);
}

void Preferences::clear() {
  auto settings = open();
  settings->clear();
  save(*settings);
}

bool Preferences::ownerOnly() {
#ifdef Q_OS_WIN
  // The file lives in the user's own profile, which the system keeps to its user.
  return true;
#else
  struct stat info {};
  if (::stat(QFile::encodeName(filePath()).constData(), &info) != 0) return false;
  return info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
#endif
}

}  // namespace mox::platform
