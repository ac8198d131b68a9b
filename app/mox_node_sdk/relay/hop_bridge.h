#pragma once
// Hop bridges: relays that offer to forward the app's connection to another node. While
// connected the app asks every five minutes (the node answers with a relay list, which keeps
// the known relays fresh), registers itself as a bridge when asked to, and keeps the last
// hop-bridge list it was sent for the connection's hop attempt.

#include <chrono>
#include <vector>

#include "common/json/json.h"
#include "relay/relay_connector.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace hop_bridges_detail {
struct State;
}  // namespace hop_bridges_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::hop_bridges_detail::State>;

namespace mox::sdk {

class HopBridges {
 public:
  // The state behind these functions (the discovery timer); the start-up owns one.
  using Instance = platform::Owned<hop_bridges_detail::State>;

  static constexpr std::chrono::milliseconds kDiscoveryInterval{300'000};
  static constexpr qint64 kMissingLatencyMs = 999;

  // The hop list a HOP_BRIDGE_LIST message describes; nothing when `nodes` is no array.
  static std::optional<std::vector<HopNode>> readHopList(const json::Json& message, qint64 nowMs);
  // Handler for HOP_BRIDGE_LIST: replaces the connection's hop list.
  static void handleHopNodeList(const json::Json& message);

  // (Re)starts the periodic discovery; the first request goes out one interval from now.
  static void startHopDiscovery();
  static void stopHopDiscovery();
  static bool hopDiscoveryRunning();
  static void discoverHopNodes();
  static void registerAsHopBridge();

};

}  // namespace mox::sdk
