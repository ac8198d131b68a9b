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

// The recorded types live in a group of their own in the same file, so that a key and its type
// are written, cleared and removed together.
const QString kTypes = QStringLiteral("__types__/");

QString typeName(Preferences::Type type) {
  switch (type) {
    case Preferences::Type::boolean:
      return QStringLiteral("bool");
    case Preferences::Type::integer:
      return QStringLiteral("int");
    case Preferences::Type::real:
      return QStringLiteral("double");
    case Preferences::Type::text:
      return QStringLiteral("string");
    case Preferences::Type::list:
      return QStringLiteral("list");
    case Preferences::Type::untyped:
      break;
  }
  return {};
}

Preferences::Type typeNamed(const QString& name) {
  for (auto type : {Preferences::Type::boolean, Preferences::Type::integer,
                    Preferences::Type::real, Preferences::Type::text, Preferences::Type::list}) {
    if (typeName(type) == name) return type;
  }
  return Preferences::Type::untyped;
}

Preferences::Type typeCarried(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return Preferences::Type::boolean;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return Preferences::Type::integer;
    case QMetaType::Double:
    case QMetaType::Float:
      return Preferences::Type::real;
    case QMetaType::QString:
      return Preferences::Type::text;
    case QMetaType::QStringList:
      return Preferences::Type::list;
    default:
      return Preferences::Type::untyped;
  }
}

void store(const QString& key, const QVariant& value, Preferences::Type type) {
  // A key inside the types' group (say, from a restored file) would retype another key.
  if (key.isEmpty() || key.startsWith(kTypes)) return;
  auto settings = open();
  settings->setValue(key, value);
  if (type == Preferences::Type::untyped) {
    settings->remove(kTypes + key);
  } else {
    settings->setValue(kTypes + key, typeName(type));
  }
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
  QStringList out;
  for (QString& key : open()->allKeys()) {
    if (!key.startsWith(kTypes)) out.push_back(std::move(key));
  }
  return out;
}

Preferences::Type Preferences::typeOf(const QString& key) {
  return typeNamed(open()->value(kTypes + key).toString());
}

QVariant Preferences::typedValue(const QString& key) {
  auto settings = open();
  if (!settings->contains(key)) return {};
  switch (typeNamed(settings->value(kTypes + key).toString())) {
    case Type::boolean:
      return getBool(key);
    case Type::integer:
      return getInt(key);
    case Type::real:
      return getDouble(key);
    case Type::list:
      return getStringList(key);
    case Type::text:
    case Type::untyped:
      break;
  }
  return getString(key);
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
  store(key, value, Type::boolean);
}
void Preferences::setInt(const QString& key, qint64 value) {
  store(key, value, Type::integer);
}
void Preferences::setDouble(const QString& key, double value) {
  store(key, value, Type::real);
}
void Preferences::setString(const QString& key, const QString& value) {
  store(key, value, Type::text);
}
void Preferences::setStringList(const QString& key, const QStringList& value) {
  store(key, value, Type::list);
}
void Preferences::setValue(const QString& key, const QVariant& value) {
  store(key, value, typeCarried(value));
}

void Preferences::remove(const QString& key) {
  auto settings = open();
  settings->remove(key);
  settings->remove(kTypes + key);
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
