/*
 * Carries citizen connections between nodes over the mesh, and plays either end. At the front, a
 * HELLO naming a node that asked to be fronted opens a circuit, and the session's later frames
 * follow it. At the fronted node, each circuit becomes a link handed to the gateway, whose replies
 * travel back the same way. Circuits are looked up by peer id and circuit id together, so equal
 * ids from two peers stay apart. When a peer ends a circuit, its table entries go before the
 * session or link is told, so the close is not echoed back.
 */
#include "mesh/circuit_relay.h"

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"

namespace mox::node::mesh {
namespace {

using json::Json;

// Far above the ids of the TLS server's links, so that both kinds share the gateway's table.
constexpr std::uint64_t kCircuitLinkIdBase = std::uint64_t{1} << 62;
constexpr std::size_t kCircuitIdBytes = 16;
// Applied at both ends: the front cuts the address before sending it, and the fronted node cuts
// what it receives again.
constexpr std::size_t kMaxAddressLength = 64;

}  // namespace

// A citizen connection that reached this node through a front: what the gateway sends on it
// travels back over the mesh.
class CircuitRelay::CircuitLink final : public ws::Link {
 public:
  CircuitLink(PeerNetwork& network, std::uint64_t id, std::string front, std::string circuitId,
              std::string address)
      : _network(network),
        _id(id),
        _front(std::move(front)),
        _circuitId(std::move(circuitId)),
        _address(std::move(address)) {}

  std::uint64_t id() const override { return _id; }
  const std::string& remoteAddress() const override { return _address; }
  bool isOpen() const override { return _open; }
  // Text sent after the circuit ended is dropped without a word to the caller.
  void sendText(std::string text) override {
    if (!_open) return;
    _network.sendTo(_front, kCircuitFrame, Json{{"circuit_id", _circuitId}, {"text", text}});
  }
  void ping() override {}
  // The flag falls before anything is sent, so a second or nested close returns at once and
  // onClosed runs at most once. This path is for a close from this side; ended() serves one from
  // the other side and skips both the message and onClosed.
  void close(std::uint16_t code, std::string reason) override {
    if (!_open) return;
    _open = false;
    _network.sendTo(_front, kCircuitClose,
                    Json{{"circuit_id", _circuitId}, {"code", code}, {"reason", reason}});
    if (onClosed) onClosed();
  }
  // The front ended it: nothing more goes back.
  void ended() { _open = false; }

  std::function<void()> onClosed;

 private:
  PeerNetwork& _network;
  std::uint64_t _id;
  std::string _front;
  std::string _circuitId;
  std::string _address;
  bool _open = true;
};

CircuitRelay::CircuitRelay(CitizenGateway& gateway, PeerNetwork& network)
    : _gateway(gateway), _network(network) {
  // The mesh and the gateway outlive this relay's run: each of their calls asks whether it
  // still runs.
  const auto handle = [this](void (CircuitRelay::*handler)(const PeerMessage&)) {
    return [this, handler](const PeerMessage& m) {
      if (_lifeline.alive()) (this->*handler)(m);
    };
  };
  // The first callback answers true when the frame went to another node, and false leaves it to
  // this one. Once the lifeline has ended, nothing is piped any more.
  _gateway.setBridge({[this](const SessionPtr& session, const Json& frame) {
                        return _lifeline.alive() && _take(session, frame);
                      },
                      [this](const SessionPtr& session) {
                        if (_lifeline.alive()) _sessionClosed(session);
                      }});
  _network.registerHandler(kCircuitFront, handle(&CircuitRelay::_onFront));
  _network.registerHandler(kCircuitOpen, handle(&CircuitRelay::_onOpen));
  _network.registerHandler(kCircuitFrame, handle(&CircuitRelay::_onFrame));
  _network.registerHandler(kCircuitClose, handle(&CircuitRelay::_onClose));
  // A node serves its citizens unless the registry revoked it, pending ones included; whatever
  // crosses a circuit is checked by the node that handles the citizen's frames.
  for (const auto type : {kCircuitFront, kCircuitOpen, kCircuitFrame, kCircuitClose}) {
    _network.openToAnyPeer(type);
  }
  _network.addPeerListener(
      [this](const PeerInfo& peer) {
        if (_lifeline.alive()) _peerJoined(peer);
      },
      [this](const PeerInfo& peer) {
        if (_lifeline.alive()) _peerLeft(peer);
      });
}

CircuitRelay::~CircuitRelay() = default;

asio::awaitable<void> CircuitRelay::start() {
  _lifeline.start();
  co_return;
}

void CircuitRelay::stop() noexcept {
  _lifeline.end();
  // The gateway has stopped before: its sessions, piped ones included, are gone. Links through
  // a front send nothing more; the fronts end their side when the mesh link goes.
  for (auto& [key, link] : _inbound) link->ended();
  _inbound.clear();
  _outbound.clear();
  _outboundByKey.clear();
  _fronted.clear();
}

std::vector<std::string> CircuitRelay::frontedNodes() const {
  return {_fronted.begin(), _fronted.end()};
}

// ---- the front

bool CircuitRelay::_take(const SessionPtr& session, const Json& frame) {
  // Checked before the frame's type: once piped, a session stays on its circuit, and even a second
  // HELLO naming another node goes to the first target.
  if (auto piped = _outbound.find(session->id()); piped != _outbound.end()) {
    _network.sendTo(piped->second.target, kCircuitFrame,
                    Json{{"circuit_id", piped->second.circuitId}, {"text", json::compact(frame)}});
    return true;
  }
  if (protocol::dispatchName(frame).value_or("") != "HELLO") return false;
  const auto target = json::getString(frame, "target_node_id");
  // A HELLO without a target, for this node, or for a node that is not fronted here is handled
  // locally.
  if (target.empty() || target == _network.selfId() || !_fronted.contains(target)) return false;
  const auto circuitId = crypto::randomHex(kCircuitIdBytes);
  // The two tables mirror each other, one for frames from the citizen and one for messages from
  // the peer, and must change together.
  _outbound[session->id()] = {target, circuitId};
  _outboundByKey[{target, circuitId}] = session;
  // The open must go ahead of the HELLO: the other node drops frames of a circuit it has no entry
  // for.
  _network.sendTo(target, kCircuitOpen,
                  Json{{"circuit_id", circuitId},
                       {"address", session->remoteAddress().substr(0, kMaxAddressLength)}});
  _network.sendTo(target, kCircuitFrame,
                  Json{{"circuit_id", circuitId}, {"text", json::compact(frame)}});
  spdlog::info("[RELAY] A citizen connection piped to {}", target.substr(0, 12));
  return true;
}

// Finds nothing when the circuit was ended by the peer or by its leaving, so a close goes out only
// if the citizen's side ended first.
void CircuitRelay::_sessionClosed(const SessionPtr& session) {
  auto piped = _outbound.find(session->id());
  if (piped == _outbound.end()) return;
  _network.sendTo(piped->second.target, kCircuitClose,
                  Json{{"circuit_id", piped->second.circuitId}, {"code", 1000}, {"reason", ""}});
  _outboundByKey.erase({piped->second.target, piped->second.circuitId});
  _outbound.erase(piped);
}

void CircuitRelay::_onFront(const PeerMessage& message) {
  // _peerLeft is what removes a fronted node, so an entry added after the peer has gone would
  // linger until stop().
  if (!_network.peer(message.from)) return;
  if (_fronted.insert(message.from).second) {
    spdlog::info("[RELAY] Fronting {} for citizens", message.from.substr(0, 12));
  }
}

// ---- both ends

void CircuitRelay::_onFrame(const PeerMessage& message) {
  // Either end can receive this message: a match among the inbound links is citizen text for this
  // gateway, one among the outbound circuits is a reply for a citizen connected here.
  const Key key{message.from, json::getString(message.body, "circuit_id")};
  auto text = json::getString(message.body, "text");
  if (auto in = _inbound.find(key); in != _inbound.end()) {
    _gateway.linkText(in->second, std::move(text));
    return;
  }
  auto out = _outboundByKey.find(key);
  if (out == _outboundByKey.end()) return;
  auto session = out->second.lock();
  auto frame = json::parse(text);
  // A reply that does not parse, or whose session has gone, is dropped and the circuit stays as it
  // is.
  if (session && session->isOpen() && frame) _gateway.sendFrame(*session, *frame);
}

void CircuitRelay::_onClose(const PeerMessage& message) {
  const Key key{message.from, json::getString(message.body, "circuit_id")};
  if (auto in = _inbound.find(key); in != _inbound.end()) {
    // The copy keeps the link alive past the erase. It is marked ended before the gateway hears,
    // so nothing the gateway does in response is sent back.
    auto link = in->second;
    _inbound.erase(in);
    link->ended();
    _gateway.linkClosed(link);
    return;
  }
  auto out = _outboundByKey.find(key);
  if (out == _outboundByKey.end()) return;
  auto session = out->second.lock();
  _outboundByKey.erase(out);
  if (!session) return;
  // Erased before the session closes, so that _sessionClosed finds no circuit and sends no close
  // to the peer that just sent one.
  _outbound.erase(session->id());
  const auto code = json::getInt(message.body, "code", 1000);
  // The range is tested before the cast: 4001 passes, while 70000 becomes 1000 instead of wrapping
  // to 4464.
  session->close(static_cast<std::uint16_t>(code >= 1000 && code < 5000 ? code : 1000),
                 json::getString(message.body, "reason").substr(0, 120));
}

// ---- the fronted node

void CircuitRelay::_onOpen(const PeerMessage& message) {
  const auto circuitId = json::getString(message.body, "circuit_id");
  // A repeated open for a circuit already held is ignored, and the first link stays.
  if (circuitId.empty() || _inbound.contains({message.from, circuitId})) return;
  // The front's id keeps citizens behind different fronts apart in the per-address limit.
  auto address = "relay:" + message.from.substr(0, 12) + ":" +
                 json::getString(message.body, "address").substr(0, kMaxAddressLength);
  auto link = std::make_shared<CircuitLink>(_network, kCircuitLinkIdBase + ++_nextLinkId,
                                            message.from, circuitId, std::move(address));
  // Captures the key rather than the link: a link owning a callback that owns the link would never
  // be freed.
  link->onClosed = [this, alive = _lifeline.token(), key = Key{message.from, circuitId}] {
    if (!alive) return;
    auto in = _inbound.find(key);
    if (in == _inbound.end()) return;
    // close() is still running on this link, and the erase drops the table's hold on it; this copy
    // keeps it alive until the posted call is done.
    auto closing = in->second;
    _inbound.erase(in);
    // The gateway asked for the close; it hears of the end once its call has returned.
    asio::post(_gateway.io(), _lifeline.guard([this, closing] { _gateway.linkClosed(closing); }));
  };
  // Stored before the gateway learns of it: if the gateway closes the link inside linkOpened,
  // onClosed must find the entry, or linkClosed would never follow.
  _inbound[{message.from, circuitId}] = link;
  _gateway.linkOpened(link);
}

// ---- peers

void CircuitRelay::_peerJoined(const PeerInfo& peer) {
  if (_needsFront) _network.sendTo(peer.nodeId, kCircuitFront, Json::object());
}

// Ends what this peer took part in, in both roles. It leaves the fronted set first, so no new
// HELLO is piped to it.
void CircuitRelay::_peerLeft(const PeerInfo& peer) {
  _fronted.erase(peer.nodeId);
  for (auto it = _inbound.begin(); it != _inbound.end();) {
    if (it->first.first != peer.nodeId) {
      ++it;
      continue;
    }
    auto link = it->second;
    it = _inbound.erase(it);
    // With the link ended, a close() from the gateway cannot reach onClosed, which would erase
    // from the table this loop is walking.
    link->ended();
    _gateway.linkClosed(link);
  }
  for (auto it = _outboundByKey.begin(); it != _outboundByKey.end();) {
    if (it->first.first != peer.nodeId) {
      ++it;
      continue;
    }
    if (auto session = it->second.lock()) {
      // Without this entry _sessionClosed returns early, so a close that calls it at once neither
      // messages the departed peer nor erases the element the iterator stands on.
      _outbound.erase(session->id());
      session->close(kIdleCloseCode, "RELAY_GONE");
    }
    it = _outboundByKey.erase(it);
  }
}

}  // namespace mox::node::mesh
