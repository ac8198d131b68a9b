/*
 * Works out how a frame from a node changes the known relay list, and keeps that list in the
 * preferences as compact JSON. The two `after...` functions only compute: they take the known list
 * and a frame and return a new list, or nothing when the frame is of no use. The handlers wrap
 * them, save a returned list and report true, the cue to reload through readRelayList. Entries
 * taken from a frame pass through normalise; entries carried over from the known list do not.
 */
#include "discovery/relay_lists.h"

#include <algorithm>
#include <set>

#include "platform/preferences.h"

namespace mox::sdk {

using json::Json;

namespace {

QString keyOf(const RelayEntry& e) {
  return e.relayId.isEmpty() ? e.ip : e.relayId;
}

}  // namespace

std::optional<RelayEntry> RelayLists::normalise(RelayEntry entry) {
  if (entry.ip.isEmpty()) return std::nullopt;
  if (entry.port < 1 || entry.port > 65535) return std::nullopt;
  // The listed port decides only whether the entry is kept: one listing 8080 stays and is dialled
  // on 443, one listing 0 or 70000 was dropped above.
  entry.port = kGatewayPort;
  entry.targetNodeId.clear();
  return entry;
}

std::optional<std::vector<RelayEntry>> RelayLists::afterRelayList(
    const std::vector<RelayEntry>& known, const Json& message, const QString& currentHost) {
  const Json* relays = json::find(message, "relays");
  if (relays == nullptr || !relays->is_array()) return std::nullopt;
  std::vector<RelayEntry> fresh;
  std::set<QString> seen;
  for (const Json& element : *relays) {
    if (!element.is_object()) continue;
    auto entry = normalise(RelayEntry::fromJson(element));
    // The first of several entries with the same key wins; insert reports false for the later
    // ones.
    if (!entry || !seen.insert(keyOf(*entry)).second) continue;
    for (const auto& k : known) {
      // Either match is enough, so a relay that changed its address or its id keeps its date.
      if (k.relayId == entry->relayId || k.ip == entry->ip) {
        entry->addedAt = k.addedAt;  // a relay keeps the time it was first added
        break;
      }
    }
    fresh.push_back(std::move(*entry));
  }
  // A reply without one usable entry counts as no change, so it cannot empty the known list.
  if (fresh.empty()) return std::nullopt;
  if (!currentHost.isEmpty()) {
    bool listed = std::any_of(fresh.begin(), fresh.end(),
                              [&](const RelayEntry& e) { return e.ip == currentHost; });
    // The node in use stays listed even if its own reply leaves it out; it goes last, exactly as
    // it was known.
    if (!listed) {
      for (const auto& k : known) {
        if (k.ip == currentHost) {
          fresh.push_back(k);
          break;
        }
      }
    }
  }
  return fresh;
}

std::optional<std::vector<RelayEntry>> RelayLists::afterAnnouncement(
    const std::vector<RelayEntry>& known, const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto entry = normalise(RelayEntry::fromJson(message));
  if (!entry) return std::nullopt;
  for (const auto& k : known) {
    // Only the id is compared: an announcement never alters an entry already known.
    if (k.relayId == entry->relayId) return std::nullopt;
  }
  std::vector<RelayEntry> out = known;
  out.push_back(std::move(*entry));
  return out;
}

bool RelayLists::handleRelayListResponse(const Json& message, const std::vector<RelayEntry>& known,
                                         const QString& currentHost) {
  try {
    if (auto list = afterRelayList(known, message, currentHost)) {
      _saveRelayList(*list);
      return true;
    }
  } catch (...) {
    // A malformed reply leaves the known list as it was.
  }
  return false;
}

bool RelayLists::handleRelayAnnounce(const Json& message, const std::vector<RelayEntry>& known) {
  try {
    if (auto list = afterAnnouncement(known, message)) {
      _saveRelayList(*list);
      return true;
    }
  } catch (...) {
  }
  return false;
}

void RelayLists::_saveRelayList(const std::vector<RelayEntry>& relays) {
  try {
    Json list = Json::array();
    for (const auto& r : relays) list.push_back(r.toJson());
    platform::Preferences::setString(QString::fromLatin1(kRelayListPreference),
                                     QString::fromStdString(json::compact(list)));
  } catch (...) {
  }
}

std::optional<std::vector<RelayEntry>> RelayLists::readRelayList() {
  const QString key = QString::fromLatin1(kRelayListPreference);
  // A missing key gives nothing, while a stored `[]` gives an empty list; callers can tell the two
  // apart.
  if (!platform::Preferences::contains(key)) return std::nullopt;
  auto parsed = json::parse(platform::Preferences::getString(key).toStdString());
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<RelayEntry> relays;
  for (const auto& element : *parsed) relays.push_back(RelayEntry::fromJson(element));
  return relays;
}

}  // namespace mox::sdk
