#pragma once
// The in-app node core's state: the core's status stream, timer and subscriptions, and the
// nearby mesh and tap-to-pay. Private to the node core's files.

#include <QObject>
#include <QTimer>

#include <memory>
#include <vector>

#include "node_core/mox_node.h"
#include "node_core/nearby_mesh.h"

namespace mox::sdk::node_core_detail {

struct State {
  // The core.
  std::unique_ptr<NodeStatusStream> statusStream;
  std::unique_ptr<QTimer> statusTimer;
  std::unique_ptr<QObject> relaySubscription;
  std::unique_ptr<QObject> meshSubscription;
  NodeState nodeState = NodeState::booting;
  bool keysReady = false;
  bool walletReady = false;

  // The nearby mesh.
  MeshStatus meshStatus = MeshStatus::idle;
  std::vector<WifiAwarePeer> peers;  // insertion order, one per citizen ID
  std::unique_ptr<MeshMessages> meshMessages;
  std::shared_ptr<MeshChannel> channel;
  std::unique_ptr<QObject> eventSubscription;
  std::unique_ptr<QTimer> refreshTimer;

  NFCStatus nfcStatus = NFCStatus::idle;
};

State& state();

}  // namespace mox::sdk::node_core_detail
