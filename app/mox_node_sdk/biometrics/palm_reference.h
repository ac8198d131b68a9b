#pragma once
// The enrolled palm template that palm unlock compares with. Registration keeps it twice: the
// `palm_embedding` setting (a JSON array of numbers, which other screens read) and a copy in
// the secure store. Unlock takes the secure copy and only while the setting is there too, so a
// settings file edited by hand plants no template of its own.

#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

namespace mox::sdk {

class PalmReference {
 public:
  static constexpr const char* kSetting = "palm_embedding";
  static constexpr const char* kSecureKey = "palm_unlock_template";

  PalmReference() = delete;

  // Writes both copies.
  static QCoro::Task<void> save(std::vector<double> palmTemplate);
  // The secure copy while the setting is present; nothing when either is missing, or the
  // secure copy is not a JSON array of numbers. A failing secure store throws.
  static QCoro::Task<std::optional<std::vector<double>>> load();
  // Removes both copies.
  static QCoro::Task<void> clear();

  static QString encode(const std::vector<double>& palmTemplate);
  static std::optional<std::vector<double>> decode(const QString& text);
};

}  // namespace mox::sdk
