#pragma once
// The nodes keep the app's list of known relays current: a relay-list reply replaces it, a
// relay announcement may add one entry, and the node pool screen lists it. The list itself
// belongs to the connection (RelayConnector::knownRelays); changes made here are stored under
// the relay-list preference and the connection reloads them from there.

#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "relay/relay_connector.h"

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

  // Handlers for the connection's dispatcher (RELAY_LIST_RESPONSE / RELAY_LIST_RESULT and
  // RELAY_ANNOUNCE).
  static void _handleRelayListResponse(const json::Json& message);
  static void _handleRelayAnnounce(const json::Json& message);
  // Stores `relays` and makes them the connection's known list.
  static void _saveRelayList(const std::vector<RelayEntry>& relays);

  // The node pool screen's listing: asks the node first when connected.
  static QCoro::Task<std::vector<RelayEntry>> getRelayPool();
};

}  // namespace mox::sdk
