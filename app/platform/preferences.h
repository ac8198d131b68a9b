#pragma once
// The app's persistent settings: one INI file in the app-support folder (see AppPaths), read
// and written through typed accessors. Absent keys give the caller's default. Secrets never go
// here; they belong in the SecureStore.

#include <QString>
#include <QStringList>
#include <QVariant>

namespace mox::platform {

class Preferences {
 public:
  static QString filePath();

  static bool contains(const QString& key);
  static QStringList keys();

  static bool getBool(const QString& key, bool defaultValue = false);
  static qint64 getInt(const QString& key, qint64 defaultValue = 0);
  static double getDouble(const QString& key, double defaultValue = 0.0);
  static QString getString(const QString& key, const QString& defaultValue = {});
  static QStringList getStringList(const QString& key, const QStringList& defaultValue = {});
  // The raw stored value (INI keeps text: typed getters convert it).
  static QVariant value(const QString& key, const QVariant& defaultValue = {});

  static void setBool(const QString& key, bool value);
  static void setInt(const QString& key, qint64 value);
  static void setDouble(const QString& key, double value);
  static void setString(const QString& key, const QString& value);
  static void setStringList(const QString& key, const QStringList& value);
  static void setValue(const QString& key, const QVariant& value);

  static void remove(const QString& key);
  // Removes every key.
  static void clear();

  // True when the file belongs to this user and nobody else may read or write it (as every
  // write here leaves it). Settings that decide what the app trusts are read only then: a file
  // another account could change must not name what this app installs.
  static bool ownerOnly();
};

}  // namespace mox::platform
