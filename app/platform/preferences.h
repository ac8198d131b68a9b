#pragma once
// The app's persistent settings: one INI file in the app-support folder (see AppPaths), read
// and written through typed accessors. Absent keys give the caller's default. Secrets never go
// here; they belong in the SecureStore.
//
// The INI file keeps every value as text, so each typed setter also records the key's type
// beside it: a backup carries `true`, `5`, `1.0` and lists as what they are, not as the text
// they were stored in. A key written before types were recorded, or through setValue with a
// value of another kind, has none and reads as text.

#include <QString>
#include <QStringList>
#include <QVariant>

namespace mox::platform {

class Preferences {
 public:
  enum class Type { untyped, boolean, integer, real, text, list };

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
  // The type its last typed write recorded (untyped also for an absent key).
  static Type typeOf(const QString& key);
  // The value as that type: bool, qint64, double, QString or QStringList; an untyped key as its
  // text. Invalid for an absent key.
  static QVariant typedValue(const QString& key);

  static void setBool(const QString& key, bool value);
  static void setInt(const QString& key, qint64 value);
  static void setDouble(const QString& key, double value);
  static void setString(const QString& key, const QString& value);
  static void setStringList(const QString& key, const QStringList& value);
  // Records the type the value carries (bool, a whole number, a real number, text, a text
  // list); any other kind of value is stored untyped.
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
