/*
 * Turns relay entries into JSON and back, and derives the address to dial and the name to show.
 * Reading is lenient: missing fields get defaults instead of failing the entry. The displayed name
 * normally comes from relayNickname, which hashes the relay id into two list words, so the same id
 * gives the same name without any shared storage.
 */
#include "discovery/relay_entry.h"

#include <array>
#include <string>
#include <string_view>

#include "common/crypto/crypto.h"
#include "platform/clock.h"
#include "platform/qt_text.h"

namespace mox::sdk {

using json::Json;

namespace {

constexpr int kDefaultPort = 443;

// Word positions are part of the nickname: every app names a node alike. (The first list holds
// "Bold" twice; changing that would rename nodes.)
constexpr std::array<std::string_view, 65> kFirstWords = {
    "Silent", "Deep", "Swift", "Bright", "Dark", "Clear", "Still", "Strong", "Wide", "High", "Cold",
    "Warm",   "Free", "Pure",  "Bold",   "Calm", "Sharp", "Soft",  "Wild",   "True", "Old",  "New",
    "Far",    "Near", "Open",  "Firm",   "Long", "Fast",  "Safe",  "Cool",   "Hard", "Fair", "Rich",
    "Full",   "Fine", "Rare",  "Last",   "Dawn", "Dusk",  "Tide",  "Peak",   "Vale", "Glen", "Mist",
    "Reef",   "Cove", "Isle",  "Cape",   "Bay",  "Sea",   "Sky",   "Sun",    "Moon", "Star", "Wind",
    "Rain",   "Snow", "Ice",   "Fire",   "Sand", "Rock",  "Iron",  "Gold",   "Bold", "Flow"};
constexpr std::array<std::string_view, 65> kSecondWords = {
    "Falcon", "River", "Stone", "Cedar", "Ember", "Crane", "Birch", "Haven", "Ridge", "Brook",
    "Spire",  "Marsh", "Cliff", "Grove", "Fjord", "Delta", "Bluff", "Crest", "Dune",  "Fern",
    "Gale",   "Helm",  "Inlet", "Junco", "Kite",  "Lark",  "Moor",  "Nave",  "Orbit", "Prism",
    "Quay",   "Reef",  "Shore", "Thorn", "Umbra", "Veil",  "Wick",  "Ash",   "Bark",  "Cove",
    "Drift",  "Edge",  "Flint", "Gate",  "Horn",  "Isle",  "Jade",  "Kelp",  "Loch",  "Mesa",
    "Node",   "Opal",  "Pine",  "Quill", "Rush",  "Salt",  "Terra", "Vale",  "Wren",  "Blaze",
    "Creek",  "Frost", "Glyph", "Haze",  "Iris"};

using platform::jsonText;
using platform::toStd;

// A missing or non-numeric value gives the fallback, so a port sent as the text "8443" reads as
// 443. Fractions are cut off.
qint64 jsonInt(const Json& object, const char* key, qint64 fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  if (it->is_number_float()) return static_cast<qint64>(it->get<double>());
  return it->get<qint64>();
}

QString word(std::string_view text) {
  // The length is passed along because a string_view does not promise a terminating zero.
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

RelayEntry RelayEntry::fromJson(const Json& json) {
  RelayEntry entry;
  if (!json.is_object()) return entry;
  const QString relayId = jsonText(json, "relay_id");
  // Checks the kind itself, so that "unknown" stands in for an absent or non-text id.
  entry.relayId = json.contains("relay_id") && json["relay_id"].is_string()
                      ? relayId
                      : QStringLiteral("unknown");
  entry.ip = jsonText(json, "ip");
  entry.port = static_cast<int>(jsonInt(json, "port", kDefaultPort));
  entry.fingerprint = jsonText(json, "fingerprint");
  const QString name = jsonText(json, "name");
  if (!name.isEmpty()) {
    entry.name = name;
  } else if (json.contains("relay_id") && json["relay_id"].is_string()) {
    // Uses the id from the document rather than entry.relayId, so the "unknown" placeholder never
    // becomes a name.
    entry.name = relayId;
  } else {
    entry.name = QStringLiteral("Relay Node");
  }
  entry.nickname = jsonText(json, "nickname");
  entry.addedAt = jsonInt(json, "added_at", platform::Clock::nowMs());
  entry.targetNodeId = jsonText(json, "target_node_id");
  return entry;
}

Json RelayEntry::toJson() const {
  Json json = Json::object();
  json["relay_id"] = toStd(relayId);
  json["ip"] = toStd(ip);
  json["port"] = port;
  json["fingerprint"] = toStd(fingerprint);
  json["name"] = toStd(name);
  json["nickname"] = toStd(nickname);
  json["added_at"] = addedAt;
  return json;
}

QString RelayEntry::wsUrl() const {
  // An IPv6 literal needs its brackets, or its colons read as the port's.
  const bool ipv6 = ip.contains(QLatin1Char(':')) && !ip.startsWith(QLatin1Char('['));
  return ipv6 ? QStringLiteral("wss://[%1]:%2").arg(ip).arg(port)
              : QStringLiteral("wss://%1:%2").arg(ip).arg(port);
}

QString RelayEntry::displayName() const {
  // The derived nickname takes precedence over a stored one. The nickname and name fields matter
  // only when the id is empty.
  if (!relayId.isEmpty()) return relayNickname(relayId);
  if (!nickname.isEmpty()) return nickname;
  // A name that merely repeats the address is passed over.
  if (!name.isEmpty() && name != ip) return name;
  return QStringLiteral("Relay Node");
}

QString relayNickname(const QString& relayId) {
  if (relayId.isEmpty()) return QStringLiteral("MOX Relay");
  const std::string digest = crypto::sha256Hex(toStd(relayId));
  // Eight hex digits are 32 bits, which fit unsigned long on all platforms. Two separate parts of
  // the digest choose the two words.
  const auto a = std::stoul(digest.substr(0, 8), nullptr, 16);
  const auto b = std::stoul(digest.substr(8, 8), nullptr, 16);
  // If the digest starts with 00000042 and then 00000002, a is 66 and 66 % 65 = 1 picks "Deep",
  // while 2 picks "Stone", giving "Deep-Stone". There are only 65 * 65 = 4225 index pairs, so
  // different relays can share a nickname and it must not serve as an identifier.
  return word(kFirstWords[a % kFirstWords.size()]) + QLatin1Char('-') +
         word(kSecondWords[b % kSecondWords.size()]);
}

}  // namespace mox::sdk
