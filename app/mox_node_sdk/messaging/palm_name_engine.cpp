/*
 * Hashes a citizen ID and uses bits of the digest to pick one word from each of two tables, and
 * checks texts against the same tables. There are 32 × 32 = 1,024 names, so different IDs can
 * share one and a name cannot serve as a key.
 */
#include "messaging/palm_name_engine.h"

#include "common/crypto/crypto.h"

namespace mox::sdk {

const std::array<std::string_view, PalmNameEngine::kWordCount> PalmNameEngine::adjectives = {
    "Bold",   "Deep",   "Swift",  "Dark",  "Wild", "Iron",  "Still", "Bright",
    "Cold",   "Sharp",  "Fierce", "Calm",  "Lone", "True",  "Stark", "Free",
    "Stone",  "Ember",  "Storm",  "Frost", "Dusk", "Dawn",  "Ash",   "Tide",
    "Hollow", "Silent", "Bare",   "Keen",  "Grim", "Clear", "Dry",   "Whole"};

const std::array<std::string_view, PalmNameEngine::kWordCount> PalmNameEngine::nouns = {
    "Hawk",  "Wolf",  "Tide", "Flame", "Ridge", "Storm", "Thorn", "River", "Blade", "Crow", "Shore",
    "Ember", "Peak",  "Rift", "Gale",  "Reed",  "Flint", "Veil",  "Crest", "Heron", "Coil", "Fern",
    "Mist",  "Drake", "Dune", "Kite",  "Ash",   "Prism", "Vale",  "Spire", "Birch", "Forge"};

QString PalmNameEngine::fallbackName(const QString& citizenId) {
  if (citizenId.isEmpty()) return QStringLiteral("IronHawk");
  const QByteArray utf8 = citizenId.toUtf8();
  // The hash runs over the UTF-8 bytes, not Qt's UTF-16 text, which any other implementation must
  // do too.
  const crypto::Bytes digest =
      crypto::sha256(crypto::asBytes(std::string_view(utf8.constData(), utf8.size())));
  // The first two hex groups of four digits, modulo 32, are the low five bits of bytes 1 and 3.
  const std::size_t adjective = digest[1] & 0x1f;
  // The mask gives 0 to 31, exactly the table range. Bytes 0x25 and 0xe0 give 5 and 0, hence
  // "Iron" and "Hawk".
  const std::size_t noun = digest[3] & 0x1f;
  std::string name(adjectives[adjective]);
  name += nouns[noun];
  return QString::fromStdString(name);
}

bool PalmNameEngine::isValidPalmName(const QString& text) {
  if (text.isEmpty()) return false;
  const std::string utf8 = text.toStdString();
  const std::string_view view(utf8);
  for (const auto adjective : adjectives) {
    if (!view.starts_with(adjective)) continue;
    const std::string_view rest = view.substr(adjective.size());
    for (const auto noun : nouns) {
      // Compares the whole remainder, so "IronHawks" and a bare "Iron" both fail.
      if (rest == noun) return true;
    }
  }
  return false;
}

}  // namespace mox::sdk
