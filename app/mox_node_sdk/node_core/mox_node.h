#pragma once
// The app as a light node of the network: `MOXNode::boot` brings up the citizen's keys and
// wallet, connects to a node and registers with it, starts the nearby mesh, tap-to-pay and the
// forwarding of carried packets, and answers what nodes and nearby devices push to the app
// (transfers, carried packets, witness requests, pings). Each step reports the connection's
// label on a status stream, which the splash shows while it waits; a timer repeats it every
// 30 s afterwards.
//
// Only frames of the main connection are answered: pool sockets carry copies of the node's
// notices for the transfer fallback, not requests to this app.

#include <QObject>
#include <QString>

#include <chrono>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace node_core_detail {
struct State;
}  // namespace node_core_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::node_core_detail::State>;

namespace mox::sdk {

struct NodeStatus {
  QString label;  // the connection's label, as "Offline — Storing Transactions"
};

// booting until the core has started; then ready with a session, degraded without one but with
// keys and wallet, offline without them; error when the start failed.
enum class NodeState { booting, ready, degraded, offline, error };
// "NodeState.ready" and so on.
QString nodeStateText(NodeState state);

class NodeStatusStream : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 Q_SIGNALS:
  void status(const mox::sdk::NodeStatus& status);
};

class MOXNode {
 public:
  using Instance = platform::Owned<node_core_detail::State>;

  static constexpr std::chrono::milliseconds kStatusInterval{30'000};
  // Witness signatures sign this prefix and the transfer hash, never a bare text a node chose:
  // the same key signs handshakes and site sign-ins.
  static constexpr const char* kWitnessDomain = "mox-witness-v1|";

  MOXNode() = delete;

  // Brings the core up; a failing step ends the start with one more status. Never throws.
  static QCoro::Task<void> boot();
  // Nullptr before the first boot.
  static NodeStatusStream* statusStream();
  static NodeStatus getStatus();
  static NodeState nodeState();
  static bool statusTimerActive();
  // The text a witness signs for `txHash`; empty when the hash is not 64 hex digits.
  static QString witnessText(const QString& txHash);

 private:
  static void _emitStatus();
  static void _startStatusTimer();
  static void _listenForRelayMessages();
  static void _listenForMeshMessages();
  static void _handleRelayMessage(const json::Json& message);
  static QCoro::Task<void> _handleWitnessRequest(json::Json message);
  friend struct MOXNodeTestAccess;
  static void _handleMeshMessage(const json::Json& message);
};

}  // namespace mox::sdk
