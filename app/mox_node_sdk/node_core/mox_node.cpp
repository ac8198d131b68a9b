/*
 * Brings the core up in a fixed order, then routes pushed messages. `boot` awaits keys, wallet,
 * relay connection, mesh and tap handler in turn, emitting statuses along the way, then subscribes
 * to mesh and relay messages and starts the repeating status timer. An incoming message is picked
 * by its `type` and handed to a detached coroutine, so the Qt slot returns without waiting for it.
 * Everything shares the `State` behind `state()`, whose readiness flags, together with the live
 * connection, decide the reported node state.
 */
#include "node_core/mox_node.h"

#include <QRegularExpression>

#include "keys/key_manager.h"
#include "node_core/node_core_state.h"
#include "platform/background.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "relay/relay_connector.h"
#include "requests/node_requests.h"
#include "wallet/dtn_store.h"
#include "wallet/wallet_engine.h"

// Pairs with the `extern template` in the header: files including it leave the instantiation to
// this one, where `State` is complete. Without this line they could fail to link.
template class mox::platform::Owned<mox::sdk::node_core_detail::State>;

namespace mox::sdk {

namespace node_core_detail {
State& state() {
  return MOXNode::Instance::current();
}
}  // namespace node_core_detail

namespace {

using node_core_detail::state;

const QString kTag = QStringLiteral("NODE CORE");

QString text(const json::Json& message, const char* key) {
  const auto value = json::optString(message, key);
  return value ? QString::fromStdString(*value) : QString();
}

// Recomputed on every status: the connection comes and goes after the start.
void refreshNodeState() {
  // `booting` and `error` are left alone, so a status emitted in mid-start can't replace them;
  // `boot` itself has to move on from them. Otherwise the connection decides first: with keys and
  // wallet ready, losing it gives `degraded`, and its return gives `ready` at the next status.
  auto& s = state();
  if (s.nodeState == NodeState::booting || s.nodeState == NodeState::error) return;
  if (RelayConnector::isConnected()) {
    s.nodeState = NodeState::ready;
  } else {
    s.nodeState = s.keysReady && s.walletReady ? NodeState::degraded : NodeState::offline;
  }
}

// Takes the message by value: the coroutine may outlive the slot whose reference it was started
// from.
QCoro::Task<void> storeTransfer(json::Json message, TransferSource source) {
  co_await WalletEngine::receiveMOX(IncomingTransfer::fromMessage(message, source));
}

QCoro::Task<void> carryPacket(json::Json message, bool forward) {
  // Awaited first, so the pass over pending packets starts only after this one has been received.
  co_await DTNStore::receiveCarriedPacket(std::move(message));
  if (forward) co_await DTNStore::forwardPending();
}

QCoro::Task<void> answerPing() {
  const QString ownId = (co_await KeyManager::getQuendalId()).value_or(QString());
  json::Json pong = json::Json::object();
  pong["type"] = "NODE_PONG";
  pong["quendal_id"] = ownId.toStdString();
  co_await RelayConnector::send(pong);
}

}  // namespace

QString nodeStateText(NodeState value) {
  switch (value) {
    case NodeState::booting:
      return QStringLiteral("NodeState.booting");
    case NodeState::ready:
      return QStringLiteral("NodeState.ready");
    case NodeState::degraded:
      return QStringLiteral("NodeState.degraded");
    case NodeState::offline:
      return QStringLiteral("NodeState.offline");
    case NodeState::error:
      break;
  }
  return QStringLiteral("NodeState.error");
}

NodeStatusStream* MOXNode::statusStream() {
  return state().statusStream.get();
}

NodeStatus MOXNode::getStatus() {
  return NodeStatus{RelayConnector::getConnectionLabel()};
}

NodeState MOXNode::nodeState() {
  return state().nodeState;
}

void MOXNode::_emitStatus() {
  // Refreshed before the signal, so a slot that asks for `nodeState()` sees the state belonging to
  // this status.
  refreshNodeState();
  const NodeStatus status = getStatus();
  if (auto* stream = statusStream()) Q_EMIT stream->status(status);
}

void MOXNode::_startStatusTimer() {
  auto& s = state();
  // Assigning a new timer destroys the one of an earlier start along with its connection, so
  // repeated starts don't pile up timers.
  s.statusTimer = std::make_unique<QTimer>();
  s.statusTimer->setInterval(kStatusInterval);
  QObject::connect(s.statusTimer.get(), &QTimer::timeout, [] { _emitStatus(); });
  s.statusTimer->start();
}

bool MOXNode::statusTimerActive() {
  return state().statusTimer && state().statusTimer->isActive();
}

QCoro::Task<void> MOXNode::boot() {
  auto& s = state();
  if (!s.statusStream) s.statusStream = std::make_unique<NodeStatusStream>();
  s.nodeState = NodeState::booting;
  _emitStatus();
  try {
    co_await KeyManager::initialise();
    // `state()` is asked again after a suspension instead of using `s`, whose reference would
    // dangle if the instance were replaced in the meantime.
    state().keysReady = true;
    _emitStatus();
    co_await WalletEngine::initialise();
    state().walletReady = true;
    _emitStatus();
    // A false result isn't a failed start: registration is skipped and the remaining steps still
    // run.
    if (co_await RelayConnector::connect()) co_await NodeRequests::registerNode();
    _emitStatus();
    co_await WifiAwareMesh::initialise();
    co_await WifiAwareMesh::startDiscovery();
    _emitStatus();
    co_await NFCTapHandler::initialise();
    _emitStatus();
    DTNStore::startAutoForward();
    _emitStatus();
    // Must follow `WifiAwareMesh::initialise`, which creates the stream; on a first start there
    // would be nothing to subscribe to before it.
    _listenForMeshMessages();
    _listenForRelayMessages();
    state().nodeState = NodeState::degraded;  // recomputed from the connection at once
    _emitStatus();
    _startStatusTimer();
  } catch (const std::exception& e) {
    platform::diag(kTag, QStringLiteral("start failed: ") + QString::fromUtf8(e.what()));
    // Set before emitting; `refreshNodeState` then keeps `error` until another `boot` sets
    // `booting`.
    state().nodeState = NodeState::error;
    _emitStatus();
  }
}

void MOXNode::_listenForRelayMessages() {
  auto& s = state();
  // A second start (after a wallet reset) replaces the first one's subscription.
  s.relaySubscription.reset();
  if (!RelayConnector::hasMessageStream()) return;
  // This bare QObject is the connection's context: destroying it disconnects the lambda, which is
  // how the reset above ends a subscription.
  s.relaySubscription = std::make_unique<QObject>();
  QObject::connect(&RelayConnector::streams(), &RelayStreams::inboundFrame,
                   s.relaySubscription.get(), [](const json::Json& frame, FrameOrigin origin) {
                     if (origin == FrameOrigin::mainSocket) _handleRelayMessage(frame);
                   });
}

void MOXNode::_listenForMeshMessages() {
  auto& s = state();
  s.meshSubscription.reset();
  MeshMessages* stream = WifiAwareMesh::messageStream();
  if (!stream) return;
  s.meshSubscription = std::make_unique<QObject>();
  QObject::connect(stream, &MeshMessages::message, s.meshSubscription.get(),
                   [](const json::Json& message) { _handleMeshMessage(message); });
}

void MOXNode::_handleRelayMessage(const json::Json& message) {
  // A missing or unknown type matches no branch and the message is dropped without an answer.
  const QString type = text(message, "type");
  if (type == QLatin1String("MOX_TRANSFER")) {
    platform::Background::detach(storeTransfer(message, TransferSource::NodeConnection),
                                 "NODE CORE");
  } else if (type == QLatin1String("DTN_PACKET")) {
    platform::Background::detach(carryPacket(message, true), "NODE CORE");
  } else if (type == QLatin1String("WITNESS_REQUEST")) {
    platform::Background::detach(_handleWitnessRequest(message), "NODE CORE");
  } else if (type == QLatin1String("NODE_PING")) {
    platform::Background::detach(answerPing(), "NODE CORE");
  }
}

void MOXNode::_handleMeshMessage(const json::Json& message) {
  const QString type = text(message, "type");
  if (type == QLatin1String("MOX_TRANSFER")) {
    platform::Background::detach(storeTransfer(message, TransferSource::NearbyMesh), "NODE CORE");
  } else if (type == QLatin1String("DTN_PACKET")) {
    // Unlike a packet from the relay, one from the mesh triggers no forwarding pass here.
    platform::Background::detach(carryPacket(message, false), "NODE CORE");
  }
}

QString MOXNode::witnessText(const QString& txHash) {
  static const QRegularExpression hash(QStringLiteral("^[0-9a-fA-F]{64}$"));
  if (!hash.match(txHash).hasMatch()) return {};
  // Lower-casing gives one signed text for both spellings of a hash. For 64 digits that is a
  // 15-character prefix plus 64, 79 characters in all.
  return QString::fromLatin1(kWitnessDomain) + txHash.toLower();
}

QCoro::Task<void> MOXNode::_handleWitnessRequest(json::Json message) {
  try {
    const QString txHash = text(message, "tx_hash");
    const QString fromId = text(message, "from_id");
    const QString signedPayload = text(message, "signed_payload");
    if (txHash.isEmpty() || fromId.isEmpty() || signedPayload.isEmpty()) co_return;
    const QString signedText = witnessText(txHash);
    if (signedText.isEmpty()) {
      platform::diag(kTag, QStringLiteral("witness request without a transfer hash ignored"));
      co_return;
    }
    const QString signature = co_await KeyManager::signChallenge(signedText);
    const QString ownId = (co_await KeyManager::getQuendalId()).value_or(QString());
    json::Json confirm = json::Json::object();
    confirm["type"] = "WITNESS_CONFIRM";
    // Sent back as received, while the signature covers the lower-cased form, so whoever checks it
    // has to lower-case the hash first.
    confirm["tx_hash"] = txHash.toStdString();
    confirm["from_id"] = fromId.toStdString();
    confirm["to_id"] = text(message, "to_id").toStdString();
    confirm["amount"] = json::getDouble(message, "amount");
    confirm["witness_id"] = ownId.toStdString();
    confirm["witness_signature"] = signature.toStdString();
    co_await RelayConnector::send(confirm);
  } catch (const std::exception&) {
    // A witness is a courtesy to the network: no key or no connection just means no answer.
  }
}

}  // namespace mox::sdk
