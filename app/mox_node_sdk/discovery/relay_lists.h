#pragma once
// The nodes keep the app's list of known relays current: a relay-list reply replaces it, a
// relay announcement may add one entry. The list is stored under the relay-list preference;
// the connection keeps the copy it dials (RelayConnector::knownRelays) and reloads it from
// there after every change made here.

#include <QString>

#include <chrono>
#include <optional>
#include <vector>

#include "common/json/json.h"
#include "discovery/relay_entry.h"

namespace mox::sdk {

class RelayLists {
 public:
  static constexpr const char* kRelayListPreference = "mox_relay_list_v1";
  static constexpr std::chrono::milliseconds kReplyWait{2'000};
  // Citizens always reach a node's gateway on this port, whatever port a list names.
  static constexpr int kGatewayPort = 443;

  // Drops an entry without an ip or with a port outside 1..65535; otherwise the entry as the
  // app dials it: gateway port, no circuit target.
  static std::optional<RelayEntry> normalise(RelayEntry entry);

  // The known list after a relay-list reply, or nothing when the reply changes nothing.
  // `currentHost` is the host of the node the app is connected to (empty when none).
  static std::optional<std::vector<RelayEntry>> afterRelayList(const std::vector<RelayEntry>& known,
                                                               const json::Json& message,
                                                               const QString& currentHost);
  // The known list after a relay announcement, or nothing when it changes nothing.
  static std::optional<std::vector<RelayEntry>> afterAnnouncement(
      const std::vector<RelayEntry>& known, const json::Json& message);

  // Handlers of RELAY_LIST_RESPONSE / RELAY_LIST_RESULT and RELAY_ANNOUNCE: store the list
  // that the frame leaves; true when it changed anything.
  static bool handleRelayListResponse(const json::Json& message,
                                      const std::vector<RelayEntry>& known,
                                      const QString& currentHost);
  static bool handleRelayAnnounce(const json::Json& message, const std::vector<RelayEntry>& known);
  // The stored list; nothing when none is stored or it is no JSON array.
  static std::optional<std::vector<RelayEntry>> readRelayList();

 private:
  static void _saveRelayList(const std::vector<RelayEntry>& relays);
};

}  // namespace mox::sdk
