/*
 * Keeps the list of nearby peers and the mesh status from the events of a platform channel, and
 * reports tap-to-pay as unavailable. The channel has to be set before `initialise`, which derives
 * idle or unavailable from it; `startDiscovery` then advertises this node and subscribes to the
 * channel's JSON events. Peer events change the shared list and status, received messages go out
 * through `MeshMessages`, and a timer drops peers that have not been seen for too long.
 */
#include "node_core/nearby_mesh.h"

#include <algorithm>

#include "keys/key_manager.h"
#include "node_core/node_core_state.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "wallet/wallet_engine.h"

namespace mox::sdk {
namespace {

using node_core_detail::state;
using platform::Clock;

QString text(const json::Json& object, const char* key) {
  const auto value = json::optString(object, key);
  return value ? QString::fromStdString(*value) : QString();
}

}  // namespace

// ---- WifiAwarePeer

std::optional<WifiAwarePeer> WifiAwarePeer::fromJson(const json::Json& object, qint64 nowMs) {
  // Id, key and balance are required, or there is no peer; a missing signal strength just leaves
  // the struct's default.
  const auto id = json::optString(object, "quendal_id");
  const auto key = json::optString(object, "public_key");
  const auto balance = json::optDouble(object, "balance");
  if (!id || !key || !balance) return std::nullopt;
  WifiAwarePeer peer;
  peer.quendalId = QString::fromStdString(*id);
  peer.publicKey = QString::fromStdString(*key);
  peer.balance = *balance;
  if (const auto signal = json::optDouble(object, "signal_strength")) {
    // The cast cuts toward zero: -67.8 becomes -67.
    peer.signalStrength = static_cast<int>(*signal);
  }
  // Taken from the caller's clock, not from the peer's data, so `_refresh` compares readings of
  // one clock.
  peer.lastSeenMs = nowMs;
  return peer;
}

json::Json WifiAwarePeer::toJson() const {
  json::Json out = json::Json::object();
  out["quendal_id"] = quendalId.toStdString();
  out["public_key"] = publicKey.toStdString();
  out["balance"] = balance;
  out["signal_strength"] = signalStrength;
  return out;
}

// ---- WifiAwareMesh

void WifiAwareMesh::setChannel(std::shared_ptr<MeshChannel> channel) {
  state().channel = std::move(channel);
}

QCoro::Task<void> WifiAwareMesh::initialise() {
  auto& s = state();
  // An existing stream is kept on a second start, so pointers and connections to it stay valid.
  if (!s.meshMessages) s.meshMessages = std::make_unique<MeshMessages>();
  s.meshStatus = s.channel ? MeshStatus::idle : MeshStatus::unavailable;
  co_return;
}

QCoro::Task<void> WifiAwareMesh::startDiscovery() {
  if (state().meshStatus == MeshStatus::unavailable || !state().channel) co_return;
  const QString ownId = (co_await KeyManager::getQuendalId()).value_or(QString());
  const QString publicKey = (co_await KeyManager::getPublicKey()).value_or(QString());
  const double balance = co_await WalletEngine::getBalance();
  json::Json advertisement = json::Json::object();
  advertisement["quendal_id"] = ownId.toStdString();
  advertisement["public_key"] = publicKey.toStdString();
  advertisement["balance"] = balance;
  advertisement["timestamp"] = Clock::nowMs();
  // This shared copy keeps the channel alive through the await below, even if `setChannel`
  // replaces it meanwhile.
  const auto channel = state().channel;
  try {
    const QString service = QString::fromLatin1(kServiceName);
    co_await channel->startDiscovery(service,
                                     QString::fromStdString(json::compact(advertisement)));
  } catch (const MeshPlatformError& e) {
    platform::diag(QStringLiteral("MESH"),
                   QStringLiteral("discovery refused: ") + QString::fromUtf8(e.what()));
    state().meshStatus = MeshStatus::unavailable;
    co_return;
  }
  auto& s = state();
  s.meshStatus = MeshStatus::discovering;
  // Replacing the context object disconnects an earlier subscription; otherwise a second discovery
  // on the same channel would handle its events twice.
  s.eventSubscription = std::make_unique<QObject>();
  QObject::connect(channel.get(), &MeshChannel::event, s.eventSubscription.get(),
                   [](const QString& event) { _handleEvent(event); });
  s.refreshTimer = std::make_unique<QTimer>();
  s.refreshTimer->setInterval(kRefreshInterval);
  QObject::connect(s.refreshTimer.get(), &QTimer::timeout, [] { _refresh(); });
  s.refreshTimer->start();
}

void WifiAwareMesh::_handleEvent(const QString& eventText) {
  const auto event = json::parse(eventText.toStdString());
  if (!event || !event->is_object()) return;
  const auto name = json::optString(*event, "event");
  if (!name) return;
  auto& s = state();
  if (*name == "PEER_DISCOVERED") {
    const json::Json* peerJson = json::find(*event, "peer");
    const auto peer = peerJson ? WifiAwarePeer::fromJson(*peerJson, Clock::nowMs()) : std::nullopt;
    if (!peer) return;
    // Peers are unique by id: a repeated discovery overwrites the entry, which also renews its
    // last-seen time and so postpones its timeout.
    auto known = std::find_if(s.peers.begin(), s.peers.end(), [&](const WifiAwarePeer& p) {
      return p.quendalId == peer->quendalId;
    });
    if (known != s.peers.end()) {
      *known = *peer;
    } else {
      s.peers.push_back(*peer);
    }
    s.meshStatus = MeshStatus::connected;
  } else if (*name == "PEER_LOST") {
    // Tested apart from `text`, which turns a missing id into an empty string that could match a
    // peer with an empty id.
    if (!json::optString(*event, "quendal_id")) return;
    const QString id = text(*event, "quendal_id");
    std::erase_if(s.peers, [&](const WifiAwarePeer& p) { return p.quendalId == id; });
    if (s.peers.empty()) s.meshStatus = MeshStatus::discovering;
  } else if (*name == "MESSAGE_RECEIVED") {
    // The whole event is passed on, so `MOXNode` looks for `type` beside `event` in the same
    // object.
    if (s.meshMessages) Q_EMIT s.meshMessages->message(*event);
  }
}

void WifiAwareMesh::_refresh() {
  const qint64 now = Clock::nowMs();
  // The comparison is strict: a peer aged exactly `kPeerTimeoutMs` stays, one millisecond more
  // removes it.
  std::erase_if(state().peers,
                [now](const WifiAwarePeer& p) { return now - p.lastSeenMs > kPeerTimeoutMs; });
}

std::vector<WifiAwarePeer> WifiAwareMesh::nearbyPeers() {
  // Returns a copy, so a caller can iterate over it while later events change the list.
  return state().peers;
}

MeshMessages* WifiAwareMesh::messageStream() {
  return state().meshMessages.get();
}

bool WifiAwareMesh::isAvailable() {
  return state().meshStatus != MeshStatus::unavailable;
}

MeshStatus WifiAwareMesh::status() {
  return state().meshStatus;
}

// ---- NFCTapHandler

QCoro::Task<void> NFCTapHandler::initialise() {
  // No desktop platform offers a tap-to-pay reader to this app.
  state().nfcStatus = NFCStatus::unavailable;
  // Makes this function a coroutine although it awaits nothing; without it no task would be
  // returned.
  co_return;
}

bool NFCTapHandler::isAvailable() {
  return state().nfcStatus != NFCStatus::unavailable;
}

NFCStatus NFCTapHandler::status() {
  return state().nfcStatus;
}

}  // namespace mox::sdk
