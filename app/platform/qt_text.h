#pragma once
// Text between Qt and the rest of the code (JSON frames and rows, common/): UTF-8 both ways.

#include <QString>

#include <string>
#include <string_view>

#include "common/json/json.h"

namespace mox::platform {

inline QString toQ(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string toStd(const QString& text) {
  return text.toStdString();
}

// The text under `key`; empty when it is absent or not text.
inline QString jsonText(const json::Json& object, std::string_view key) {
  const json::Json* value = json::find(object, key);
  return value && value->is_string() ? toQ(value->get_ref<const std::string&>()) : QString();
}

}  // namespace mox::platform
