#pragma once
// The citizen gateway: admits citizen apps on the TLS WebSocket port, runs the signed
// handshake, keeps one session per connection and routes each frame by its operation to the
// handler an engine registered for it. Engines reach citizens only through its push
// primitives (push, deliver-or-queue, push-to-all).
//
// The logic sees connections only as ws::Link, so it runs without sockets in tests; start()
// puts the real TLS server in front of it.
//
// One connection's frames are handled strictly in arrival order, each one finished before the
// next begins. A request that needs a citizen and comes before the HELLO has succeeded (PING
// and enrollment do not) waits for it and is then handled as the citizen's, ahead of what
// followed the HELLO.
//
// Each operation has one handler: registering a name no client sends, one the gateway answers
// itself, or one registered already throws StartupError.

#include <chrono>
#include <cstdint>
#include <list>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "gateway/gateway_store.h"
#include "gateway/ws_server.h"
#include "security/replay_guard.h"
#include "startup/component.h"
#include "startup/helper_pool.h"
#include "startup/lifeline.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace mox::node {

struct GatewayLimits {
  std::chrono::milliseconds helloTimeout{30'000};  // no HELLO nor enrollment request: 4001
  std::chrono::milliseconds pingInterval{30'000};  // WebSocket pings to greeted citizens
  std::chrono::milliseconds silenceLimit{60'000};  // nothing heard for this long: dropped
  std::chrono::milliseconds rateWindow{1'000};
  std::size_t rateLimit = 20;              // frames per window; more are refused
  std::size_t connectionsPerAddress = 8;   // the next one gets 4029
  std::int64_t helloClockSkewMs = 60'000;  // signed HELLO timestamp tolerance
  // Connections at once (0: no cap). At the cap a newcomer takes the place of the connection
  // of a citizen who is not enrolled here, the one silent longest of those that never greeted,
  // else of the others; with none, it is refused.
  std::size_t maxConnections = 0;
  // Connections of one address still in their TLS or WebSocket handshake, before the cap per
  // address above can count them.
  std::size_t handshakesPerAddress = 16;
  // Connections the server takes beyond maxConnections while they are in their handshake, so
  // that a newcomer can reach the point where it takes a place.
  std::size_t handshakeRoom = 0;
  // Until its HELLO arrives a connection may send this many frames and bytes in all (those
  // handled at once, as enrollment's, included: a new citizen's enrollment takes a few frames
  // of a few kilobytes), no frame larger than preHelloFrameBytes, and the connections of one
  // address this many bytes a minute between them; past that: 4009. A connection whose HELLO
  // has not arrived after preHelloLifetime closes with 4001, even one that enrolled meanwhile.
  std::size_t preHelloFrames = 32;
  std::size_t preHelloBytes = 256 * 1024;
  std::size_t preHelloFrameBytes = 64 * 1024;
  std::size_t preHelloBytesPerAddress = 1024 * 1024;
  std::chrono::milliseconds preHelloLifetime{120'000};
};

// Close codes of the admission, with their reason texts.
enum class CloseCode : std::uint16_t {
  HelloTimeout = 4001,
  AuthRequired = 4002,
  HelloMissingFields = 4003,
  HelloStaleTimestamp = 4004,
  HelloInvalidSignature = 4005,
  WrongNode = 4006,
  HelloKeyMismatch = 4007,
  PreHelloLimit = 4009,  // too much sent before a HELLO
  TooManyConnections = 4029,
  NodeFull = 1013,  // the connection cap is reached ("try again later")
  OperatorNotAuthorized = 4090,
};
std::string_view closeReason(CloseCode code);

inline constexpr std::uint16_t kIdleCloseCode = 1001;  // silent too long ("going away")
inline constexpr std::uint16_t kInternalErrorCloseCode = 1011;  // the node failed the request

// A HELLO's signature check, started on the signature checkers as the HELLO arrives.
struct HelloCheck;

class Session {
 public:
  Session(ws::LinkPtr link, std::chrono::steady_clock::time_point now)
      : _link(std::move(link)), _openedAt(now), _lastHeard(now), _lastPing(now) {}

  std::uint64_t id() const { return _link->id(); }
  const std::string& remoteAddress() const { return _link->remoteAddress(); }
  bool isOpen() const { return _link->isOpen(); }
  // The citizen of the last successful HELLO; empty before one.
  const std::string& citizenId() const { return _citizenId; }
  // The Ed25519 key presented in that HELLO (32 bytes).
  const crypto::Bytes& publicKey() const { return _publicKey; }
  bool authenticated() const { return !_citizenId.empty(); }
  // True when the HELLO carried a valid signature (every accepted HELLO does today).
  bool signedHello() const { return _signed; }
  // True when the citizen of its HELLO is enrolled here.
  bool enrolled() const { return _enrolled; }
  // Ends the connection with this close code (a piped connection ended by the far node).
  void close(std::uint16_t code, std::string reason) { _link->close(code, std::move(reason)); }

 private:
  friend class CitizenGateway;
  struct Inbound {
    json::Json frame;  // of a refused frame: only what its refusal repeats (refusalEcho)
    bool rateLimited = false;
    std::shared_ptr<HelloCheck> check;  // for a HELLO whose check started on arrival
  };

  ws::LinkPtr _link;
  std::string _citizenId;
  crypto::Bytes _publicKey;
  std::string _helloTimestamp;  // as the HELLO carried it
  std::string _helloSignature;  // hex
  bool _enrolled = false;
  bool _signed = false;
  bool _introduced = false;  // a HELLO or an enrollment request has arrived
  bool _helloArrived = false;
  std::size_t _preHelloFrames = 0;  // sent before the HELLO arrived
  std::size_t _preHelloBytes = 0;
  bool _greeting = false;    // a HELLO is being handled and has not been answered yet
  std::chrono::steady_clock::time_point _openedAt;
  std::chrono::steady_clock::time_point _lastHeard;
  std::chrono::steady_clock::time_point _lastPing;
  // Containers that hold no memory while empty: a node keeps thousands of idle sessions, and a
  // deque keeps a block of half a kilobyte even when it holds nothing.
  std::vector<std::chrono::steady_clock::time_point> _recent;  // arrivals inside the window
  std::list<Inbound> _inbox;
  std::vector<json::Json> _awaitingHello;  // requests that came before a successful HELLO
  bool _draining = false;
};

using SessionPtr = std::shared_ptr<Session>;

// What a handler receives: the asking session, the frame as received, and the operation it was
// routed as (the first app name of its code, or its full name).
struct GatewayCall {
  SessionPtr session;
  const json::Json& frame;
  const std::string& operation;
};

// The citizen request a handler is working on, on this thread, while its handler runs without
// waiting: a ledger event it makes carries the signed frame, so that other nodes can check for
// themselves that the citizen asked for what the event does with their coins.
struct CurrentRequest {
  const std::string& citizenId;
  const json::Json& frame;
};
const CurrentRequest* currentRequest();

class RequestScope {
 public:
  RequestScope(const std::string& citizenId, const json::Json& frame);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  CurrentRequest _request;
  const CurrentRequest* _outer;
};

class CitizenGateway final : public Component {
 public:
  using AsyncHandler = std::function<asio::awaitable<void>(const GatewayCall&)>;
  using Handler = std::function<void(const GatewayCall&)>;
  using SessionListener = std::function<void(const SessionPtr&)>;
  using CitizenListener = std::function<void(const std::string& citizenId)>;
  // Takes a frame for a citizen who is not connected here to where they are (true), or leaves
  // it to the offline queue (false).
  using RemoteDelivery = std::function<bool(std::string_view citizenId, const json::Json& frame)>;
  using OperationListener = std::function<void(const std::string& operation)>;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClockMs = std::function<std::int64_t()>;

  static constexpr std::chrono::milliseconds kTickInterval{1'000};

  CitizenGateway(asio::io_context& io, GatewayLimits limits = {});
  ~CitizenGateway() override;

  // ---- wiring (before start)
  void setStore(GatewayStore* store) { _store = store; }
  void setNodeId(std::function<std::string()> nodeId) { _nodeIdSource = std::move(nodeId); }
  void setListen(std::filesystem::path dataDir, std::uint16_t port,
                 std::string address = "0.0.0.0");
  void setHelperPool(HelperPool* helpers) { _helpers = helpers; }
  // Where HELLO signatures are checked (NodeThreads' signature checkers), so that a town's apps
  // greeting at once do not hold up the loop; on the loop itself when not set.
  void setSignatureCheckers(asio::any_io_executor checkers) { _checkers = std::move(checkers); }
  // Where the connections' bytes are handled (NodeThreads' network threads); the loop itself
  // when not set.
  // `handshakes`: where TLS handshakes do their costly work (the network threads if empty).
  void setNetworkThreads(NetworkLanes network, asio::any_io_executor handshakes = {}) {
    _network = std::move(network);
    _handshakes = std::move(handshakes);
  }
  // False closes every new connection with 4090. Authorised unless told otherwise.
  void setOperatorAuthorised(std::function<bool()> check) { _authorised = std::move(check); }
  // Hears of a request that failed on the database's storage (a damaged page); the citizen is
  // answered with a STORAGE_FAULT error either way.
  using StorageFaultListener =
      std::function<void(const std::string& operation, const sqlite::Error& error)>;
  void setStorageFaultListener(StorageFaultListener listener) {
    _storageFault = std::move(listener);
  }
  void setClocks(SteadyClock steady, WallClockMs wallMs);
  // The cap on connections at once and the room for handshakes beyond it (GatewayLimits);
  // before start().
  void setConnectionCap(std::size_t cap, std::size_t handshakeRoom) {
    _limits.maxConnections = cap;
    _limits.handshakeRoom = handshakeRoom;
  }

  // Engines: one handler per operation (any name of it: alias, node name, full name). Throws
  // StartupError for a name no client sends and for an operation that has a handler already.
  void registerHandler(std::string_view operation, Handler handler);
  void registerAsyncHandler(std::string_view operation, AsyncHandler handler);
  // Runs after each successful HELLO, once HELLO_ACK and the offline queue are out.
  void addHelloListener(SessionListener listener) {
    _helloListeners.push_back(std::move(listener));
  }
  // Runs when a citizen's last connection here has closed.
  void addAbsenceListener(CitizenListener listener) {
    _absenceListeners.push_back(std::move(listener));
  }
  // Consulted by deliverOrQueue before queueing (the peer mesh installs it).
  void setRemoteDelivery(RemoteDelivery remote) { _remoteDelivery = std::move(remote); }
  // A connection piped to another node (the circuit relay): `take` may claim any frame of a
  // session before the gateway looks at it; `closed` hears when a session ends.
  struct Bridge {
    std::function<bool(const SessionPtr&, const json::Json&)> take;
    std::function<void(const SessionPtr&)> closed;
  };
  void setBridge(Bridge bridge) { _bridge = std::move(bridge); }
  // Consulted for each request of a greeted citizen once its handler is known: true when it
  // took the request (to the node that decides it) and the handler here is not to run.
  using Forwarder = std::function<bool(const SessionPtr&, const std::string& operation,
                                       const json::Json& frame)>;
  void setForwarder(Forwarder forwarder) { _forwarder = std::move(forwarder); }
  // Runs a request that another node took in from `citizenId` and forwarded here, as if the
  // citizen's own connection here had sent it; each frame its handler answers goes to
  // `answered` as text instead of to a connection. The caller has checked that the citizen
  // signed it. Returns once the handler has.
  asio::awaitable<void> handleForwarded(std::string citizenId, crypto::Bytes publicKey,
                                        json::Json frame,
                                        std::function<void(std::string text)> answered);
  // Runs before each frame is handled, whatever its operation (HELLO and PING too): an engine
  // that defers part of its work finishes it here, so every frame sees the effects of the
  // frames that came before it.
  void addBeforeHandling(OperationListener listener) {
    _beforeHandling.push_back(std::move(listener));
  }
  // Consulted before each frame is handled, after those listeners: when `holds` says so, the
  // frame, and everything behind it on its connection, waits until the `open` given to `hold`
  // is called (later, from the loop; never from inside `hold`). An engine that answers late
  // keeps later answers on the same connection from overtaking its own this way. `holds` runs
  // for every frame, so it only looks.
  struct Gate {
    std::function<bool(const Session& session, const std::string& operation)> holds;
    std::function<void(const Session& session, std::function<void()> open)> hold;
  };
  void addHandlingGate(Gate gate) { _gates.push_back(std::move(gate)); }

  // ---- Component
  std::string_view name() const override { return "citizen gateway"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;
  std::uint16_t port() const;  // the bound port once started

  // ---- transport events (the TLS server calls these; tests call them with fake links)
  void linkOpened(const ws::LinkPtr& link);
  void linkText(const ws::LinkPtr& link, std::string&& text);
  // Parsed already from `bytes` bytes of text.
  void linkFrame(const ws::LinkPtr& link, json::Json&& frame, std::size_t bytes = 0);
  void linkAlive(const ws::LinkPtr& link);
  void linkClosed(const ws::LinkPtr& link);
  // Hello deadlines, keep-alive pings and silent connections; every kTickInterval.
  void tick();

  // ---- sending
  // The gateway's frame: `op`, `type` (the full name), the fields, `_n`. `codeOf` names the
  // message whose code goes into `op` when `type` itself has none.
  json::Json makeFrame(std::string_view type, const json::Json& fields = json::Json::object(),
                       std::string_view codeOf = {}) const;
  json::Json makeFrame(std::string_view type, json::Json&& fields,
                       std::string_view codeOf = {}) const;
  // What the gateway marks its frames with (`_n`), for frames written as text elsewhere.
  std::string frameMark() const;
  void send(Session& session, std::string_view type,
            const json::Json& fields = json::Json::object(), std::string_view codeOf = {});
  void sendFrame(Session& session, const json::Json& frame);
  // A frame's compact text, serialised once by the caller.
  void sendText(Session& session, std::string text);
  void sendError(Session& session, const json::Json& fields);
  // To every greeted connection of the citizen; returns how many got it.
  std::size_t push(std::string_view citizenId, const json::Json& frame);
  std::size_t pushText(std::string_view citizenId, const std::string& text);
  // Sends when the citizen is connected, else keeps it in the offline queue until the next
  // HELLO. A notice naming a transfer (`tx_id`, else `tx_hash`) stays queued, and is sent
  // again after each HELLO, until the citizen confirms it with TX_HISTORY_CONFIRMED.
  // Returns true when it was delivered now. A citizen who is elsewhere on the network gets it
  // through the remote delivery, when one is installed and takes it.
  bool deliverOrQueue(std::string_view citizenId, const json::Json& frame);
  // Keeps the frame in the offline queue as deliverOrQueue does, without trying to send it.
  void queueForLater(std::string_view citizenId, const json::Json& frame);
  std::size_t pushToAll(const json::Json& frame);
  // The citizen's enrolled key was replaced: every connection greeted with another key than
  // `currentKey` hears HELLO_KEY_MISMATCH and closes with 4007. Returns how many closed.
  std::size_t closeStaleKey(std::string_view citizenId, const crypto::Bytes& currentKey);

  // ---- presence
  bool isOnline(std::string_view citizenId) const;
  std::size_t connectedCitizens() const { return _byCitizen.size(); }
  std::vector<std::string> connectedCitizenIds() const;
  // The signed HELLO that opened one of the citizen's sessions here, as peers check it:
  // {quendal_id, public_key, timestamp, signature} (protocol::helloSignedText with this node's
  // id); nothing when the citizen is not connected.
  std::optional<json::Json> greetingOf(std::string_view citizenId) const;
  std::size_t connectionCount() const { return _sessions.size(); }
  // A peer node reports the citizen online there, on a greeting signed by `publicKey`: their
  // watchers here hear of it.
  void citizenOnlineElsewhere(std::string_view citizenId, std::string_view nodeId,
                              std::string_view address, std::string_view publicKey = {});
  // CITIZEN_ONLINE to each connected watcher of the citizen; never queued.
  void notifyWatchers(std::string_view citizenId);

  GatewayStore& store() { return *_store; }
  asio::io_context& io() { return _io; }
  std::string nodeId() const { return _nodeIdSource ? _nodeIdSource() : std::string(); }
  std::int64_t nowMs() const { return _wallMs(); }

  // The operation a name stands for, as frames are routed (aliases folded).
  static std::string operationName(std::string_view name);

 private:
  asio::awaitable<void> _drain(SessionPtr session);
  // At the connection cap: closes the connection that a newcomer may take the place of;
  // false when every connection is of an enrolled citizen.
  bool _makeRoom();
  // Counts a frame that came before the connection's HELLO; false when that took it past what
  // it may send (it is then closed).
  bool _withinPreHelloBudget(Session& session, std::size_t bytes,
                             std::chrono::steady_clock::time_point now);
  // Drops the greetings taken that no restart could see played again.
  void _forgetStaleHellos();
  asio::awaitable<void> _handle(const SessionPtr& session, const json::Json& frame,
                                std::shared_ptr<HelloCheck> check = nullptr);
  asio::awaitable<void> _handleHello(const SessionPtr& session, const json::Json& frame,
                                     std::shared_ptr<HelloCheck> check);
  // Starts checking a HELLO's signature on the signature checkers as it arrives, so that the
  // check runs while the HELLO waits for its turn on the loop; nullptr without checkers, or
  // for a HELLO that its handling refuses before any check.
  std::shared_ptr<HelloCheck> _checkEarly(const json::Json& frame);
  // Writes the presence noted since the last flush, soon, in one go.
  void _flushPresenceSoon();
  void _deliverQueued(Session& session);
  void _close(Session& session, CloseCode code);
  void _bind(const SessionPtr& session, const std::string& citizenId);
  void _unbind(Session& session);
  SessionPtr _find(const ws::LinkPtr& link) const;
  asio::awaitable<void> _tickLoop();

  asio::io_context& _io;
  GatewayLimits _limits;
  GatewayStore* _store = nullptr;
  std::function<std::string()> _nodeIdSource;
  std::function<bool()> _authorised;
  SteadyClock _steady;
  WallClockMs _wallMs;
  HelperPool* _helpers = nullptr;
  asio::any_io_executor _checkers;
  NetworkLanes _network;
  asio::any_io_executor _handshakes;
  std::filesystem::path _dataDir;
  std::uint16_t _port = 0;
  std::string _address = "0.0.0.0";

  std::unordered_map<std::string, AsyncHandler> _handlers;
  std::vector<SessionListener> _helloListeners;
  std::vector<CitizenListener> _absenceListeners;
  RemoteDelivery _remoteDelivery;
  Bridge _bridge;
  Forwarder _forwarder;
  std::uint64_t _forwardedCalls = 0;
  std::vector<OperationListener> _beforeHandling;
  std::vector<Gate> _gates;
  std::unordered_map<std::uint64_t, SessionPtr> _sessions;
  std::unordered_map<std::string, std::set<std::uint64_t>> _byCitizen;
  std::unordered_map<std::string, std::size_t> _perAddress;
  // What the connections of each address sent before their HELLOs in the current minute.
  struct PreHelloSpent {
    std::chrono::steady_clock::time_point since;
    std::size_t bytes = 0;
    bool reported = false;  // its closing was logged this minute
  };
  std::unordered_map<std::string, PreHelloSpent> _preHelloSpent;
  std::chrono::steady_clock::time_point _preHelloPruned{};
  ReplayGuard _helloReplay;  // signed HELLOs already taken, while their timestamp is fresh
  std::int64_t _startedAtMs = 0;
  bool _earlierHellos = true;  // greetings taken by earlier runs were left at start
  StorageFaultListener _storageFault;

  std::unique_ptr<ws::Server> _server;
  std::shared_ptr<asio::steady_timer> _ticker;  // shared with the tick loop while it waits
  // Server events, frame handling and the tick loop do nothing once the gateway has stopped.
  Lifeline _lifeline;
};

}  // namespace mox::node
