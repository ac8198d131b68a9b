#pragma once
// Circuit relay: a node that cannot be reached from outside is fronted by the peers it reached
// itself. It asks them to front it (CIRCUIT_FRONT); their relay lists then offer it, and a
// citizen who greets one of them with `target_node_id` naming it has the whole connection
// piped over the mesh: the fronted node handles every frame as its own citizen frame (the
// HELLO's signature included) and its answers travel back the same way. A HELLO without
// `target_node_id`, or naming a node not fronted here, is handled here as usual.
//
// Peer message bodies:
//   CIRCUIT_FRONT  {}: the sender cannot be reached directly; the receiver fronts it while
//                  their link lasts.
//   CIRCUIT_OPEN   {circuit_id, address}: front → fronted node: a citizen connection begins
//                  (`address`: the citizen's, as the front sees it).
//   CIRCUIT_FRAME  {circuit_id, text}: one citizen frame, either way, in order.
//   CIRCUIT_CLOSE  {circuit_id, code, reason}: that end closed the connection.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/citizen_gateway.h"
#include "mesh/peer_network.h"
#include "startup/component.h"
#include "startup/lifeline.h"

namespace mox::node::mesh {

inline constexpr std::string_view kCircuitFront = "CIRCUIT_FRONT";
inline constexpr std::string_view kCircuitOpen = "CIRCUIT_OPEN";
inline constexpr std::string_view kCircuitFrame = "CIRCUIT_FRAME";
inline constexpr std::string_view kCircuitClose = "CIRCUIT_CLOSE";

// A component of its own, stopped after the gateway and before the mesh: once stopped it pipes
// nothing, fronts nobody, and what the gateway or a peer hands it later does nothing.
class CircuitRelay final : public Component {
 public:
  CircuitRelay(CitizenGateway& gateway, PeerNetwork& network);
  ~CircuitRelay() override;
  CircuitRelay(const CircuitRelay&) = delete;
  CircuitRelay& operator=(const CircuitRelay&) = delete;

  // Whether this node asks its peers to front it (its route goes through a relay).
  void setNeedsFront(bool needs) { _needsFront = needs; }
  // The nodes fronted here now (for the relay list).
  std::vector<std::string> frontedNodes() const;

  std::string_view name() const override { return "circuit relay"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

 private:
  class CircuitLink;
  using Key = std::pair<std::string, std::string>;  // (peer node id, circuit id)
  struct Outbound {
    std::string target;
    std::string circuitId;
  };

  bool _take(const SessionPtr& session, const json::Json& frame);
  void _sessionClosed(const SessionPtr& session);
  void _onFront(const PeerMessage& message);
  void _onOpen(const PeerMessage& message);
  void _onFrame(const PeerMessage& message);
  void _onClose(const PeerMessage& message);
  void _peerJoined(const PeerInfo& peer);
  void _peerLeft(const PeerInfo& peer);

  CitizenGateway& _gateway;
  PeerNetwork& _network;
  bool _needsFront = false;
  std::set<std::string> _fronted;
  // Front side: citizen sessions piped to a fronted node.
  std::map<std::uint64_t, Outbound> _outbound;           // by session id
  std::map<Key, std::weak_ptr<Session>> _outboundByKey;  // (target, circuit) → session
  // Fronted side: connections arriving through a front.
  std::map<Key, std::shared_ptr<CircuitLink>> _inbound;
  std::uint64_t _nextLinkId = 0;
  // Ended by stop() or destruction: closes posted for the gateway do nothing after it.
  Lifeline _lifeline;
};

}  // namespace mox::node::mesh
