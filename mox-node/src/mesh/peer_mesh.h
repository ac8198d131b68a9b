#pragma once
// The peer mesh: this node's links to other nodes. It listens on SYNC_PORT and dials the
// bootstrap peers (MOX_PEERS), the nodes of its pool and the nodes its peers share, retrying
// each with back-off; runs the challenge handshake on every link (peer_messages.h); keeps the
// registry of verified peers, records them in the node pool (/relay-pool, the relay list) and
// shares that pool; checks every signed message (signature, sender, receiver, age, replay)
// before the handler of its type sees it; and pings quiet links and drops silent ones.
//
// Bytes, TLS and JSON parsing run on the transport's network threads; signatures are made on
// the signature threads and checked off the loop too, but for the few envelopes of a peer that
// batches; everything else, handlers included, on the event loop.
//
// The logic sees connections only as ws::Link and dials through a replaceable dialer, so tests
// connect meshes in memory; start() puts the TLS WebSocket server in front of it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/crypto/crypto.h"
#include "gateway/node_pool.h"
#include "gateway/ws_server.h"
#include "mesh/inbound_proof.h"
#include "mesh/peer_network.h"
#include "security/replay_guard.h"
#include "startup/component.h"
#include "startup/helper_pool.h"
#include "startup/lifeline.h"

namespace mox::node::mesh {

struct MeshTimings {
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::chrono::milliseconds pingInterval{30'000};
  std::chrono::milliseconds silenceLimit{90'000};  // nothing heard for this long: dropped
  std::chrono::milliseconds redialFirst{1'000};    // back-off doubles from here per failure
  std::chrono::milliseconds redialMax{120'000};
  std::chrono::milliseconds poolRefresh{60'000};  // verified peers marked seen in the pool
  std::chrono::milliseconds poolShare{300'000};   // the pool sent to every peer again
};

struct MeshSettings {
  std::string listenAddress = "0.0.0.0";
  std::uint16_t port = 7771;
  std::uint16_t citizenPort = 443;
  std::string network = "mox-network-mainnet-v1";
  std::string version = "1.0.0";
  std::vector<std::string> bootstrap;  // host:port of other nodes' meshes
  std::filesystem::path dataDir;       // where the TLS certificate is kept
  // Whether addresses peers share (POOL_SHARE) may be loopback or private ones. Off, a peer
  // cannot turn this node against its own machine or network; tests and several nodes on one
  // machine turn it on.
  bool dialSharedPrivate = false;
};

// This node's identity; read at start, once it has been loaded.
struct MeshIdentity {
  std::function<std::string()> nodeId;
  std::function<crypto::Bytes()> publicKey;
  std::function<crypto::Bytes(crypto::ByteView)> sign;
};

class PeerMesh final : public Component, public PeerNetwork {
 public:
  // Non-seed addresses are given up after this many failures in a row.
  static constexpr int kMaxFailuresBeforeForgetting = 10;
  static constexpr std::size_t kMaxDialTargets = 256;
  static constexpr std::size_t kMaxPoolShareNodes = kPoolFeedMaxNodes;
  static constexpr std::chrono::milliseconds kTickInterval{1'000};

  using Dialer =
      std::function<void(const std::string& host, std::uint16_t port, ws::Server::DialDone)>;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClockMs = std::function<std::int64_t()>;

  PeerMesh(asio::io_context& io, MeshIdentity identity, MeshSettings settings,
           MeshTimings timings = {});
  ~PeerMesh() override;

  // ---- wiring (before start)
  void setNodePool(NodePool* pool) { _pool = pool; }
  void setHelperPool(HelperPool* helpers) { _helpers = helpers; }
  // Links taken on the mesh port at once, handshakes included (0: no cap). Near the cap a new
  // link takes the place of the one that has been in its handshake longest; with none, it is
  // closed with 4109. Before start().
  void setConnectionCap(std::size_t cap) { _connectionCap = cap; }
  // Where the peer connections' bytes are handled (NodeThreads' network threads); the loop
  // itself when not set.
  // `handshakes`: where TLS handshakes do their costly work (the network threads if empty).
  void setNetworkThreads(NetworkLanes network, asio::any_io_executor handshakes = {}) {
    _network = std::move(network);
    _handshakes = std::move(handshakes);
  }
  // Where outgoing messages are signed (NodeThreads' signature checkers), and sent on from
  // when the link takes frames from any thread: each peer's copy of a transfer's replication,
  // its acknowledgement and the spend-lock exchange are signed, which took more of the loop than
  // settling the transfer. Messages still leave each link in the order they were sent; to a peer
  // that takes batches, those sent while the loop works through its queue leave as one
  // PEER_BATCH. On the loop when not set.
  void setSigners(asio::any_io_executor signers) { _signers = std::move(signers); }
  void setClocks(SteadyClock steady, WallClockMs wallMs);
  // Replaces the TLS transport's dialer (tests).
  void setDialer(Dialer dialer) { _dialer = std::move(dialer); }
  // Who may have its messages handled (other than the types opened to any peer): without one,
  // every verified peer.
  using Authoriser = std::function<bool(const std::string& nodeId)>;
  void setAuthoriser(Authoriser authoriser) { _authoriser = std::move(authoriser); }
  InboundProof& reachability() { return _proof; }

  // ---- Component
  std::string_view name() const override { return "peer mesh"; }
  // Listens, then begin().
  asio::awaitable<void> start() override;
  void stop() noexcept override;
  std::uint16_t port() const;

  // Reads the identity and starts dialling the bootstrap peers and the pool (start() calls it;
  // tests without a listener call it themselves).
  void begin();

  // ---- transport events (the TLS transport calls these; tests call them with fake links)
  void linkOpened(const ws::LinkPtr& link, bool dialledByUs, const std::string& dialedAddress);
  void linkFrame(const ws::LinkPtr& link, json::Json&& frame);
  void linkAlive(const ws::LinkPtr& link);
  void linkClosed(const ws::LinkPtr& link);
  // Handshake deadlines, pings, silent links, due dials, pool upkeep; every kTickInterval.
  void tick();

  // ---- PeerNetwork
  const std::string& selfId() const override { return _selfId; }
  void registerHandler(std::string_view type, Handler handler) override;
  void registerAsyncHandler(std::string_view type, AsyncHandler handler) override;
  void registerTakingHandler(std::string_view type, TakingHandler handler) override;
  void openToAnyPeer(std::string_view type) override;
  void keepFromUnauthorised(std::string_view type) override;
  std::size_t broadcast(std::string_view type, const json::Json& body) override;
  bool sendTo(std::string_view nodeId, std::string_view type, const json::Json& body) override;
  bool reply(const PeerMessage& message, std::string_view type, const json::Json& body) override;
  asio::awaitable<std::optional<PeerMessage>> request(std::string_view nodeId,
                                                      std::string_view type, json::Json body,
                                                      std::chrono::milliseconds timeout) override;
  std::vector<PeerInfo> verifiedPeers() const override;
  std::optional<PeerInfo> peer(std::string_view nodeId) const override;
  void addPeerListener(PeerListener joined, PeerListener left) override;
  void afterHandling(std::function<void()> then) override;

  // ---- dial-back: a link opened only to show another node that it can be reached
  // Dials `address`, runs the handshake and closes; the id of the node verified there, nothing
  // when none was within `timeout`.
  asio::awaitable<std::optional<std::string>> dialBack(std::string address,
                                                       std::chrono::milliseconds timeout);
  // Told of every dial-back link a peer opened to us, once verified: its id, where it came
  // from and the address it dialled.
  using DialBackListener = std::function<void(
      const std::string& nodeId, const std::string& remoteAddress, const std::string& dialed)>;
  void setDialBackListener(DialBackListener listener) { _dialBackListener = std::move(listener); }

  // Messages refused so far (bad signature, stale, replayed, ...).
  std::size_t refusedCount() const { return _refused; }

 private:
  struct LinkState;
  struct Outgoing;
  struct DialTarget;
  struct Pending;
  using LinkPtr = std::shared_ptr<LinkState>;

  void _addTarget(const std::string& address, const std::string& nodeId, bool seed);
  void _dialDue();
  void _dial(DialTarget& target);
  void _dialFailed(const std::string& address);
  void _onHandshakeFrame(const LinkPtr& state, const json::Json& frame);
  void _onVerified(const LinkPtr& state);
  using DialBackDone = std::function<void(const std::string& nodeId)>;
  void _opened(const ws::LinkPtr& link, bool dialledByUs, const std::string& dialedAddress,
               DialBackDone dialBackDone);
  void _onDialBackVerified(const LinkPtr& state);
  bool _preferred(const LinkState& candidate, const LinkState& current) const;
  // For a link that came in: false when it was closed for want of room.
  bool _makeRoom(const ws::LinkPtr& newcomer);
  asio::awaitable<void> _drain(LinkPtr state);
  // Whether each envelope's signature holds, checked in shares on the signers.
  asio::awaitable<std::vector<char>> _checkInParallel(
      std::shared_ptr<std::vector<json::Json>> envelopes, crypto::Bytes key);
  static constexpr std::size_t kCheckShares = 4;
  static constexpr std::size_t kPerShare = 4;    // no share smaller: handing it over costs too
  static constexpr std::size_t kChecksHere = 2;  // from a peer that batches, checked on the loop
  // A checked envelope: its message, or each message of a batch, to what waits for it.
  asio::awaitable<void> _process(const LinkPtr& state, json::Json envelope, bool valid);
  // To what waits for the message, which may take it.
  asio::awaitable<void> _dispatch(const LinkPtr& state, PeerMessage& message);
  void _addHandler(std::string_view type,
                   std::variant<Handler, TakingHandler, AsyncHandler> handler);
  // Runs what handlers of the envelope just handled left for afterHandling().
  void _runAfterHandling();
  void _refuse(const LinkState& state, std::string_view type, std::string_view reason);
  // A message of a peer not authorised here: counted, and logged once per peer and type.
  void _unauthorised(const LinkState& state, std::string_view type);
  void _close(LinkState& state, PeerClose code);
  // Hands a unit of the link's outbox to its signer, which sends it on once sealed.
  void _handToSigner(const LinkPtr& link, const std::shared_ptr<Outgoing>& unit);
  // Sends from the loop, in order, the link's units that are sealed; under its `sending`.
  void _sendSealed(LinkState& state);
  // Seals here what the signers have not and sends everything waiting: the link closes next.
  void _sealNow(LinkState& state);
  bool _send(std::string_view nodeId, std::string_view type, const json::Json& body,
             const std::string& id, const std::string& re);
  const LinkPtr* _verifiedLink(std::string_view nodeId) const;
  void _sharePool(std::string_view nodeId);
  void _onPoolShare(const PeerMessage& message);
  void _recordInPool(const LinkState& state);
  asio::awaitable<void> _tickLoop();

  asio::io_context& _io;
  MeshIdentity _identity;
  MeshSettings _settings;
  MeshTimings _timings;
  NodePool* _pool = nullptr;
  HelperPool* _helpers = nullptr;
  NetworkLanes _network;
  asio::any_io_executor _handshakes;
  std::size_t _connectionCap = 0;
  SteadyClock _steady;
  WallClockMs _wallMs;
  Dialer _dialer;

  bool _running = false;  // between begin() and stop()
  std::string _selfId;
  crypto::Bytes _publicKey;
  InboundProof _proof;
  ReplayGuard _replay{kMaxClockSkewMs, kSeenIdsLifetimeMs};
  std::size_t _refused = 0;

  std::unordered_map<std::string, std::variant<Handler, TakingHandler, AsyncHandler>> _handlers;
  Authoriser _authoriser;
  std::unordered_set<std::string> _openTypes;
  int _handling = 0;  // envelopes being handled (an async handler may let others in meanwhile)
  std::vector<std::function<void()>> _afterHandling;
  std::unordered_set<std::string> _authorisedOnlyTypes;
  std::unordered_set<std::string> _unauthorisedLogged;  // node id + type
  std::vector<std::pair<PeerListener, PeerListener>> _peerListeners;
  DialBackListener _dialBackListener;
  std::unordered_map<std::uint64_t, LinkPtr> _links;            // every open link, by link id
  std::unordered_map<std::string, std::uint64_t> _byNode;       // the kept link of each peer
  std::map<std::string, std::unique_ptr<DialTarget>> _targets;  // by host:port
  std::unordered_map<std::string, std::shared_ptr<Pending>> _pending;  // by request id
  std::chrono::steady_clock::time_point _lastPoolRefresh;
  std::chrono::steady_clock::time_point _lastPoolShare;

  std::unique_ptr<ws::Server> _server;
  std::unique_ptr<asio::steady_timer> _ticker;
  // Ended by stop(): work that resumes later (ticks, signature checks, answers) does nothing.
  Lifeline _lifeline;
  // Where outgoing messages are signed, when not on the loop; the signings under way, waited
  // for before the identity they sign with may go.
  std::optional<asio::any_io_executor> _signers;
  Jobs _signing;
};

}  // namespace mox::node::mesh
