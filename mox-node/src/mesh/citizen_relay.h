#pragma once
// Citizens across the mesh. Each node tells its peers who comes online at its gateway and who
// leaves (PRESENCE), so that watchers anywhere hear CITIZEN_ONLINE and a citizen who knocks at
// the wrong node is sent to the right one (4006). A node places a citizen at a peer only on the
// citizen's own signed HELLO to that peer, checked with the key its ledger holds (for a citizen
// enrolled nowhere, the key the HELLO carried, which then alone counts for that citizen there):
// a node cannot claim citizens who never greeted it. Frames for a citizen who is not connected
// here go to the node where they were last seen (CITIZEN_DELIVER), which pushes them, or keeps
// them in its offline queue when asked to. And every app connected here hears of each node
// that joins the mesh (RELAY_ANNOUNCE).
//
// Engines reach a citizen anywhere in two ways:
//  - gateway.deliverOrQueue(citizen, frame): unchanged for the caller; for a frame type listed
//    below, a citizen last seen on another node gets it there (pushed or queued there);
//  - co_await relay.deliver(citizen, frame, mode): the same, awaited, with the outcome — for a
//    caller that reports how delivery went, as MESSAGE_SEND does — and without a queue when
//    the mode says so; deliverInBackground() when nobody waits (the exchange chat).
//
// Only frame types allowed here travel, each with the field naming its author, and each with the
// author's own signed request (the citizen request being handled when the delivery starts): a
// peer may hand our citizens such a frame only when the request verifies under the author's key
// held here and says what the frame says, and the author was last seen on that peer. So a node
// cannot speak for citizens who are not its own, nor put words in its own citizens' mouths.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json/json.h"
#include "gateway/citizen_gateway.h"
#include "gateway/node_pool.h"
#include "mesh/peer_network.h"
#include "startup/component.h"
#include "startup/lifeline.h"

namespace mox::node::mesh {

// A component of its own, stopped after the gateway and before the mesh: once stopped, peer
// messages, gateway events and deliveries still on their way do nothing.
class CitizenRelay final : public Component {
 public:
  // How long a delivery through another node waits for that node's word.
  static constexpr std::chrono::milliseconds kDeliveryAckTimeout{5'000};
  static constexpr std::size_t kMaxPresenceIds = 10'000;

  enum class Mode {
    PushOnly,  // to connections only; nothing is kept for later (direct messages)
    OrQueue,   // kept in the offline queue of the citizen's node when they are not connected
  };
  enum class Outcome {
    DeliveredHere,   // pushed to the citizen's connections on this node
    DeliveredThere,  // the citizen's node pushed it and said so in time
    QueuedThere,     // the citizen's node keeps it for them
    Forwarded,       // handed to the citizen's node, which did not deliver it (in time)
    QueuedHere,      // no node to hand it to: kept in this node's offline queue
    Offline,         // no node to hand it to, and not to be kept
  };
  using ArrivalHook = std::function<void(const std::string& citizenId, const json::Json& frame,
                                         const std::string& fromNode)>;

  CitizenRelay(CitizenGateway& gateway, PeerNetwork& network);
  ~CitizenRelay() override;
  CitizenRelay(const CitizenRelay&) = delete;
  CitizenRelay& operator=(const CitizenRelay&) = delete;

  // Lets frames of `type` travel between nodes; `authorField` names the citizen who caused it.
  void allowFrameType(std::string_view type, std::string_view authorField);
  // Runs when a peer delivers a frame of `type`, before it reaches the citizen.
  void onArrival(std::string_view type, ArrivalHook hook);

  // Takes the citizen request being handled now (not a coroutine until it returns one).
  asio::awaitable<Outcome> deliver(std::string citizenId, json::Json frame, Mode mode);
  // The same for a caller that does not wait for the outcome.
  void deliverInBackground(std::string citizenId, json::Json frame, Mode mode);

  // Whether the citizen was last seen at that node (online there or not).
  bool placedAt(std::string_view citizenId, std::string_view nodeId);

  void setAckTimeout(std::chrono::milliseconds timeout) { _ackTimeout = timeout; }

  std::string_view name() const override { return "citizen relay"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

 private:
  asio::awaitable<Outcome> _deliver(std::string citizenId, json::Json frame, Mode mode,
                                    json::Json request);
  asio::awaitable<std::optional<Outcome>> _forward(std::string citizenId, json::Json frame,
                                                   json::Json request,
                                                   bool queue);
  asio::awaitable<void> _forwardOrQueue(std::string citizenId, json::Json frame,
                                        json::Json request);
  // Why a delivered frame is not backed by its author's signed request; "" when it is.
  std::string _unbacked(const json::Json& frame, const json::Json* request,
                        const std::string& authorId, const std::string& citizenId);
  bool _remoteDelivery(std::string_view citizenId, const json::Json& frame);
  std::optional<RemotePresence> _reachableElsewhere(std::string_view citizenId);
  void _onPresence(const PeerMessage& message);
  // The key (hex) under which `greeting` is the citizen's signed HELLO to `nodeId`: the
  // ledger's, or for a citizen enrolled nowhere the one it carries; nothing when it is not.
  std::optional<std::string> _greetedThere(const json::Json& greeting,
                                           const std::string& citizenId,
                                           const std::string& nodeId);
  void _onDeliver(const PeerMessage& message);
  void _peerJoined(const PeerInfo& peer);
  void _broadcastPresence(const std::string& citizenId, bool online);
  void _sendPresenceChanges();

  CitizenGateway& _gateway;
  PeerNetwork& _network;
  std::unordered_map<std::string, std::string> _authorFields;  // frame type → author field
  std::unordered_map<std::string, std::vector<ArrivalHook>> _arrivalHooks;
  std::chrono::milliseconds _ackTimeout = kDeliveryAckTimeout;
  // Citizens who came or went here since the last presence message, and their latest state.
  std::unordered_map<std::string, bool> _presenceChanges;
  // Peers whose unproven presence claims were logged (once each).
  std::unordered_set<std::string> _presenceRefusalsLogged;
  // Ended by stop() or destruction: deliveries that resume later find it so and do nothing.
  Lifeline _lifeline;
};

std::string_view outcomeText(CitizenRelay::Outcome outcome);

}  // namespace mox::node::mesh
