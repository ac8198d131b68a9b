#pragma once
// How engines talk to the other nodes. The peer mesh (peer_mesh.h) implements it; engines
// hold a PeerNetwork& and never see links, keys or the wire.
//
// Receiving: an engine registers one handler per message type it owns, at wiring time:
//
//     network.registerHandler("SPEND_LOCK_REQUEST", [this](const PeerMessage& m) { ... });
//
// Handlers run on the event loop, one message at a time and in the order each peer sent them;
// they see only messages that passed every check (a verified peer, its signature, a fresh
// timestamp, an id never seen, addressed to this node). `m.from` is the sending node's id;
// `m.body` the type's fields. A type nobody registered is ignored.
//
// Sending: broadcast() to every verified peer, sendTo() one node by id; both sign each copy and
// return at once (false / 0: no verified link to send on). reply() answers a message (its `re`
// names the message); request() sends and waits for that answer, up to a deadline. An answer
// no request() waits for (to a broadcast, or late) goes to the handler of its type, if any:
//
//     auto answer = co_await network.request(nodeId, "SPEND_LOCK_REQUEST", body, 2s);
//     if (answer && answer->type == "SPEND_LOCK_GRANTED") ...
//
// Peers come and go: addPeerListener() hears of each node verified and of each node lost, so an
// engine can bring a new peer up to date.
//
// Proving a key makes a node a peer, not one whose records count: its messages reach their
// handlers only once this node authorises it (the operator registry admitted it, or it is one
// of the network's first nodes). A type that a node must be able to send before that — to be
// vetted, to show it can be reached, to speak for its own citizens — is opened to every
// verified peer with openToAnyPeer(); its handler then checks what the message claims itself.
// Answers to this node's own requests are not held back: it chose whom to ask.
//
// Message type names are upper-case words; a body is a JSON object. Document each type an
// engine adds beside its handler, as peer_messages.h does for the mesh's own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "mesh/peer_messages.h"
#include "startup/asio.h"

namespace mox::node::mesh {

// A node verified on a live link.
struct PeerInfo {
  std::string nodeId;
  std::string publicKeyHex;
  std::string meshAddress;     // host:port of its mesh, where it was met
  std::string citizenAddress;  // host:port of its citizen gateway
  std::string version;
  bool dialledByUs = false;
  bool bootstrap = false;       // dialled at an address of MOX_PEERS
  std::int64_t verifiedAt = 0;  // ms
};

class PeerNetwork {
 public:
  using Handler = std::function<void(const PeerMessage&)>;
  using AsyncHandler = std::function<asio::awaitable<void>(const PeerMessage&)>;
  using PeerListener = std::function<void(const PeerInfo&)>;

  virtual ~PeerNetwork() = default;

  virtual const std::string& selfId() const = 0;

  // One handler per type; registering a type twice is a wiring mistake (std::logic_error).
  // An async handler is awaited before the same peer's next message is handled.
  virtual void registerHandler(std::string_view type, Handler handler) = 0;
  virtual void registerAsyncHandler(std::string_view type, AsyncHandler handler) = 0;
  // As registerHandler(), for a handler that keeps the message: it is handed over, not copied.
  using TakingHandler = std::function<void(PeerMessage&&)>;
  virtual void registerTakingHandler(std::string_view type, TakingHandler handler) {
    registerHandler(type, [handler = std::move(handler)](const PeerMessage& message) {
      handler(PeerMessage(message));
    });
  }
  // Lets a peer not (yet) authorised send messages of `type`.
  virtual void openToAnyPeer(std::string_view /*type*/) {}
  // Sends messages of `type` to authorised peers only (they carry what only those may hold,
  // such as the citizens' face and palm templates); to others sendTo() returns false.
  virtual void keepFromUnauthorised(std::string_view /*type*/) {}

  // Every verified peer; returns how many were sent a copy.
  virtual std::size_t broadcast(std::string_view type, const json::Json& body) = 0;
  // One node; false when it is not a verified peer now.
  virtual bool sendTo(std::string_view nodeId, std::string_view type, const json::Json& body) = 0;
  // Answers `message` (to its sender, `re` = its id).
  virtual bool reply(const PeerMessage& message, std::string_view type, const json::Json& body) = 0;
  // Sends and waits for the answer; nullopt when it could not be sent or none came in time.
  virtual asio::awaitable<std::optional<PeerMessage>> request(
      std::string_view nodeId, std::string_view type, json::Json body,
      std::chrono::milliseconds timeout) = 0;

  // Runs `then` once the message being handled, and those that came with it in one envelope,
  // have all been (or sooner, should another peer's handler be waiting for something): what
  // handlers gather is then done once for all of them. Outside a handler, at once.
  virtual void afterHandling(std::function<void()> then) { then(); }

  virtual std::vector<PeerInfo> verifiedPeers() const = 0;
  virtual std::optional<PeerInfo> peer(std::string_view nodeId) const = 0;
  virtual void addPeerListener(PeerListener joined, PeerListener left) = 0;
};

}  // namespace mox::node::mesh
