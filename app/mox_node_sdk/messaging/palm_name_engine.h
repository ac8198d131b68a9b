#pragma once
// The palm name: a citizen's public two-word nickname ("IronHawk"), derived from the citizen ID
// alone so that every app names a citizen alike without asking anyone. The word positions are
// part of the format: changing a word or the order renames every citizen.

#include <QString>

#include <array>
#include <string_view>

namespace mox::sdk {

class PalmNameEngine {
 public:
  static constexpr std::size_t kWordCount = 32;
  static const std::array<std::string_view, kWordCount> adjectives;
  static const std::array<std::string_view, kWordCount> nouns;

  // The palm name of a citizen ID; the empty ID gives "IronHawk". Pure, never fails.
  static QString fallbackName(const QString& citizenId);
  // True for exactly one adjective followed by exactly one noun, case-sensitive.
  static bool isValidPalmName(const QString& text);
};

}  // namespace mox::sdk
