#include "discovery/relay_lists.h"

#include <QUrl>

#include <qcoro/qcorotimer.h>

#include <set>

#include "platform/preferences.h"

namespace mox::sdk {

using json::Json;

namespace {

QString keyOf(const RelayEntry& e) {
  return e.relayId.isEmpty() ? e.ip : e.relayId;
}

// Only the first entry of each key.
std::vector<RelayEntry> firstOfEachKey(const std::vector<RelayEntry>& entries) {
  std::vector<RelayEntry> out;
  std::set<QString> seen;
  for (const auto& e : entries) {
    if (seen.insert(keyOf(e)).second) out.push_back(e);
  }
  return out;
}

}  // namespace

std::optional<RelayEntry> RelayLists::normalise(RelayEntry entry) {
  if (entry.ip.isEmpty()) return std::nullopt;
  if (entry.port < 1 || entry.port > 65535) return std::nullopt;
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
    if (!entry || !seen.insert(keyOf(*entry)).second) continue;
    for (const auto& k : known) {
      if (k.relayId == entry->relayId || k.ip == entry->ip) {
        entry->addedAt = k.addedAt;  // a relay keeps the time it was first added
        break;
      }
    }
    fresh.push_back(std::move(*entry));
  }
  if (fresh.empty()) return std::nullopt;
  if (!currentHost.isEmpty()) {
    bool listed = std::any_of(fresh.begin(), fresh.end(),
                              [&](const RelayEntry& e) { return e.ip == currentHost; });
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
    if (k.relayId == entry->relayId) return std::nullopt;
  }
  std::vector<RelayEntry> out = known;
  out.push_back(std::move(*entry));
  return out;
}

void RelayLists::_handleRelayListResponse(const Json& message) {
  try {
    const QString host = QUrl(RelayConnector::currentUrl()).host();
    if (auto list = afterRelayList(RelayConnector::knownRelays(), message, host)) {
      _saveRelayList(*list);
    }
  } catch (...) {
    // A malformed reply leaves the known list as it was.
  }
}

void RelayLists::_handleRelayAnnounce(const Json& message) {
  try {
    if (auto list = afterAnnouncement(RelayConnector::knownRelays(), message))
      _saveRelayList(*list);
  } catch (...) {
  }
}

void RelayLists::_saveRelayList(const std::vector<RelayEntry>& relays) {
  try {
    Json list = Json::array();
    for (const auto& r : relays) list.push_back(r.toJson());
    platform::Preferences::setString(QString::fromLatin1(kRelayListPreference),
                                     QString::fromStdString(json::compact(list)));
  } catch (...) {
  }
  // The connection reloads its list from the stored copy, so memory and store stay one.
  RelayConnector::_loadRelayList();
}

QCoro::Task<std::vector<RelayEntry>> RelayLists::getRelayPool() {
  if (RelayConnector::isConnected()) {
    Json request = {{"type", "RELAY_LIST_REQUEST"}};
    co_await RelayConnector::send(request);
    co_await QCoro::sleepFor(kReplyWait);
  }
  std::vector<RelayEntry> collected;
  for (RelayEntry e : RelayConnector::knownRelays()) {
    const QString canonical = RelayConnector::canonicalRelayIdForIp(e.ip);
    if (!canonical.isEmpty() && canonical != e.relayId) {
      e.relayId = canonical;
      e.name = canonical;
    }
    e.targetNodeId.clear();
    collected.push_back(std::move(e));
  }
  collected = firstOfEachKey(collected);
  if (collected.empty()) collected = firstOfEachKey(co_await RelayConnector::_loadRelayEntries());
  co_return collected;
}

}  // namespace mox::sdk
