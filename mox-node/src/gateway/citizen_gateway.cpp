#include "gateway/citizen_gateway.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <unordered_set>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "common/protocol/codebook.h"
#include "common/protocol/envelope.h"
#include "common/util/time.h"
#include "gateway/tls_certificate.h"
#include "storage/node_db.h"

namespace mox::node {
namespace {

using json::Json;

using NameSet = std::unordered_set<std::string>;

// What the refusal of a frame over the rate limit repeats of it, so that the app can end the
// wait of the very request refused rather than let it run out: the operation's name and the
// keys a reply would repeat, when short. The rest of the frame is not kept.
Json refusalEcho(const Json& frame) {
  Json echo = Json::object();
  if (!frame.is_object()) return echo;
  if (auto operation = protocol::dispatchName(frame)) echo["request"] = std::string(*operation);
  for (const char* key :
       {"tx_id", "order_id", "message_id", "request_id", "case_id", "session_id"}) {
    auto it = frame.find(key);
    if (it == frame.end()) continue;
    if ((it->is_string() && it->get_ref<const std::string&>().size() <= 128) ||
        it->is_number_integer()) {
      echo[key] = *it;
    }
  }
  return echo;
}

// The names as frames are routed, folded once rather than for every frame.
NameSet routedNames(std::initializer_list<std::string_view> names) {
  NameSet set;
  for (auto name : names) set.insert(CitizenGateway::operationName(name));
  return set;
}

// Handled before a HELLO has succeeded: the enrollment of a new citizen, the guardian
// recovery of a device that has no key the node knows yet, and the node's public statistics
// (what its economy snapshot shows anyone), which an installation without a wallet asks for
// too. Any other request waits for the HELLO.
const NameSet& beforeHello() {
  static const NameSet names = routedNames(
      {"ENROLL_REQUEST", "ENROLLMENT_REGISTER", "PALM_EMBEDDING_REGISTER", "PALM_DUPLICATE_CHECK",
       "PIONEER_VERIFY", "GUARDIAN_RECOVERY_REQUEST", "GUARDIAN_RECOVERY_STATUS", "NODE_STATS"});
  return names;
}

// Operations that move money: refused on a connection whose HELLO was not signed.
const NameSet& moneyOperations() {
  static const NameSet names =
      routedNames({"EXCHANGE_LIST_ORDER", "EXCHANGE_FILL_ORDER", "EXCHANGE_CONFIRM",
                   "EXCHANGE_REFUND", "EXCHANGE_EDIT_ORDER", "EXCHANGE_CANCEL_ORDER", "VAULT_LOCK",
                   "VAULT_CLAIM_INIT", "ALLOCATION_CREATE", "ALLOCATION_CANCEL",
                   "ALLOCATION_CLAIM_STAGE1", "ALLOCATION_CLAIM_STAGE2"});
  return names;
}

// Answered by the gateway itself, whatever the engines register.
const NameSet& gatewayOwn() {
  static const NameSet names = routedNames({"HELLO", "PING", "NODE_REGISTER"});
  return names;
}

constexpr std::string_view kSignatureRequiredMessage =
    "This operation requires a signed connection — please update your MOX app.";

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The timestamp as it was signed: the digits of an integer, or a text as it stands.
std::optional<std::pair<std::int64_t, std::string>> helloTimestamp(const Json& frame) {
  if (auto value = json::optInt(frame, "timestamp")) {
    return std::pair{*value, std::to_string(*value)};
  }
  if (auto text = json::optString(frame, "timestamp")) {
    if (text->empty() || text->size() > 19 ||
        !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::pair{std::stoll(*text), *text};
  }
  return std::nullopt;
}

// What a HELLO's signature covers, and the key and signature to check it with; nullopt when a
// field is missing or malformed (its handling then refuses the HELLO before any check).
struct HelloSignature {
  crypto::Bytes key;
  std::string signedText;
  crypto::Bytes signature;
};

std::optional<HelloSignature> helloSignature(const Json& frame, std::string_view nodeId) {
  const auto citizenId = json::getString(frame, "quendal_id");
  auto keyHex = json::getString(frame, "public_key");
  if (keyHex.empty()) keyHex = json::getString(frame, "public_key_hex");
  const auto timestamp = helloTimestamp(frame);
  auto key = crypto::fromHex(keyHex);
  auto signature = crypto::fromHex(json::getString(frame, "signature"));
  if (citizenId.empty() || !timestamp || !key || key->size() != crypto::kEd25519PublicKeySize ||
      !signature || signature->empty()) {
    return std::nullopt;
  }
  return HelloSignature{std::move(*key),
                        protocol::helloSignedText(citizenId, timestamp->second, nodeId),
                        std::move(*signature)};
}

}  // namespace

struct HelloCheck {
  explicit HelloCheck(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
  std::optional<bool> valid;  // set on the loop once the check is done
  asio::steady_timer done;    // cancelled then, for whoever waits
};

std::string_view closeReason(CloseCode code) {
  switch (code) {
    case CloseCode::HelloTimeout:
      return "HELLO_TIMEOUT";
    case CloseCode::AuthRequired:
      return "AUTH_REQUIRED";
    case CloseCode::HelloMissingFields:
      return "HELLO_MISSING_FIELDS";
    case CloseCode::HelloStaleTimestamp:
      return "HELLO_STALE_TIMESTAMP";
    case CloseCode::HelloInvalidSignature:
      return "HELLO_INVALID_SIGNATURE";
    case CloseCode::WrongNode:
      return "WRONG_NODE";
    case CloseCode::HelloKeyMismatch:
      return "HELLO_KEY_MISMATCH";
    case CloseCode::PreHelloLimit:
      return "PRE_HELLO_LIMIT";
    case CloseCode::TooManyConnections:
      return "TOO_MANY_CONNECTIONS";
    case CloseCode::NodeFull:
      return "NODE_FULL";
    case CloseCode::OperatorNotAuthorized:
      return "OPERATOR_NOT_AUTHORIZED";
  }
  return "";
}

std::string CitizenGateway::operationName(std::string_view name) {
  Json probe = Json::object();
  probe["type"] = std::string(name);
  return protocol::dispatchName(probe).value_or(std::string(name));
}

CitizenGateway::CitizenGateway(asio::io_context& io, GatewayLimits limits)
    : _io(io),
      _limits(limits),
      _authorised([] { return true; }),
      _steady([] { return std::chrono::steady_clock::now(); }),
      _wallMs(&util::nowMs),
      _helloReplay(limits.helloClockSkewMs, 2 * limits.helloClockSkewMs) {}

CitizenGateway::~CitizenGateway() {
  stop();
}

void CitizenGateway::setListen(std::filesystem::path dataDir, std::uint16_t port,
                               std::string address) {
  _dataDir = std::move(dataDir);
  _port = port;
  _address = std::move(address);
}

void CitizenGateway::setClocks(SteadyClock steady, WallClockMs wallMs) {
  _steady = std::move(steady);
  _wallMs = std::move(wallMs);
}

namespace {
thread_local const CurrentRequest* tCurrentRequest = nullptr;
}  // namespace

const CurrentRequest* currentRequest() {
  return tCurrentRequest;
}

RequestScope::RequestScope(const std::string& citizenId, const json::Json& frame)
    : _request{citizenId, frame}, _outer(tCurrentRequest) {
  tCurrentRequest = &_request;
}

RequestScope::~RequestScope() {
  tCurrentRequest = _outer;
}

void CitizenGateway::registerHandler(std::string_view operation, Handler handler) {
  registerAsyncHandler(
      operation, [handler = std::move(handler)](const GatewayCall& call) -> asio::awaitable<void> {
        {
          const RequestScope request(call.session->citizenId(), call.frame);
          handler(call);
        }
        co_return;
      });
}

void CitizenGateway::registerAsyncHandler(std::string_view operation, AsyncHandler handler) {
  // A name no client sends would never be called, and a second handler would silently replace
  // the first: both are wiring faults that must stop the node before it serves anyone.
  if (!protocol::isRequestName(operation)) {
    throw StartupError("citizen gateway: no request is named " + std::string(operation));
  }
  auto name = operationName(operation);
  if (gatewayOwn().contains(name) || _handlers.contains(name)) {
    throw StartupError("citizen gateway: " + std::string(operation) + " has a handler already");
  }
  _handlers.emplace(std::move(name), std::move(handler));
}

// ---- Component

asio::awaitable<void> CitizenGateway::start() {
  if (!_store) throw StartupError("citizen gateway: no database");
  _store->ensureSchema();
  _store->purgeExpired(_wallMs());
  _startedAtMs = _wallMs();
  _store->forgetHellosBefore(_startedAtMs - 2 * _limits.helloClockSkewMs);
  // With none left from earlier runs, a greeting is looked up in memory only: the lookup in the
  // table cost every greeting of the run's first minute a database read on the loop.
  _earlierHellos = _store->anyHelloSeen();

  auto loading = loadOrMakeTlsIdentity(_dataDir, _helpers);
  ws::TlsIdentity identity = co_await std::move(loading);

  _lifeline.start();
  ws::ServerEvents events;
  events.opened = _lifeline.guard([this](const ws::LinkPtr& link) { linkOpened(link); });
  events.json = _lifeline.guard([this](const ws::LinkPtr& link, Json&& frame, std::size_t bytes) {
    linkFrame(link, std::move(frame), bytes);
  });
  events.alive = _lifeline.guard([this](const ws::LinkPtr& link) { linkAlive(link); });
  events.closed = _lifeline.guard([this](const ws::LinkPtr& link) { linkClosed(link); });
  ws::ServerOptions options;
  options.maxPerAddress = _limits.connectionsPerAddress + _limits.handshakesPerAddress;
  options.handshakes = _handshakes;
  if (_limits.maxConnections > 0) {
    options.maxConnections = _limits.maxConnections + _limits.handshakeRoom;
  }
  _server = std::make_unique<ws::Server>(_io, _network ? _network : NetworkLanes(_io.get_executor()),
                                         std::move(identity), std::move(events), options);
  try {
    _server->listen(_address, _port);
  } catch (const std::exception& e) {
    _server.reset();
    throw StartupError("citizen gateway cannot listen on port " + std::to_string(_port) + ": " +
                       e.what());
  }
  _ticker = std::make_shared<asio::steady_timer>(_io);
  asio::co_spawn(_io, _tickLoop(), asio::detached);
  spdlog::info("      ✓ Citizen gateway: wss on port {}", port());
}

void CitizenGateway::stop() noexcept {
  _lifeline.end();
  if (_ticker) _ticker->cancel();
  _ticker.reset();
  if (_server) _server->stop();
  _server.reset();
  try {
    if (_store) {
      const auto self = nodeId();
      const auto now = _wallMs();
      for (const auto& [citizenId, ids] : _byCitizen) _store->noteAbsentHere(citizenId, self, now);
      _store->flushPresence();
    }
  } catch (const std::exception& e) {
    spdlog::warn("[GATEWAY] recording absences at stop failed: {}", e.what());
  }
  _sessions.clear();
  _byCitizen.clear();
  _perAddress.clear();
  _preHelloSpent.clear();
}

std::uint16_t CitizenGateway::port() const {
  return _server ? _server->port() : 0;
}

asio::awaitable<void> CitizenGateway::_tickLoop() {
  const auto alive = _lifeline.token();
  const auto ticker = _ticker;
  for (;;) {
    ticker->expires_after(kTickInterval);
    boost::system::error_code ec;
    co_await ticker->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !alive) co_return;
    tick();
  }
}

// ---- transport events

void CitizenGateway::linkOpened(const ws::LinkPtr& link) {
  if (!_authorised()) {
    link->close(static_cast<std::uint16_t>(CloseCode::OperatorNotAuthorized),
                std::string(closeReason(CloseCode::OperatorNotAuthorized)));
    return;
  }
  if (_limits.maxConnections > 0 && _sessions.size() >= _limits.maxConnections && !_makeRoom()) {
    link->close(static_cast<std::uint16_t>(CloseCode::NodeFull),
                std::string(closeReason(CloseCode::NodeFull)));
    return;
  }
  auto& count = _perAddress[link->remoteAddress()];
  if (count >= _limits.connectionsPerAddress) {
    if (count == 0) _perAddress.erase(link->remoteAddress());
    link->close(static_cast<std::uint16_t>(CloseCode::TooManyConnections),
                std::string(closeReason(CloseCode::TooManyConnections)));
    return;
  }
  ++count;
  auto session = std::make_shared<Session>(link, _steady());
  _sessions.emplace(link->id(), session);
  Json greeting = Json::object();
  greeting["ts"] = _wallMs();
  greeting["node_id"] = nodeId();  // what the citizen's HELLO must name
  send(*session, "RELAY_HELLO", greeting);
}

bool CitizenGateway::_makeRoom() {
  // Connections already closing leave on their own: they count as room made.
  // Connections that never greeted go first, then those of citizens enrolled elsewhere; each
  // the one silent longest.
  std::size_t open = 0;
  Session* quietest = nullptr;
  const auto before = [](const Session& a, const Session& b) {
    if (a.authenticated() != b.authenticated()) return !a.authenticated();
    return a._lastHeard < b._lastHeard;
  };
  for (const auto& [id, session] : _sessions) {
    if (!session->isOpen()) continue;
    ++open;
    if (session->enrolled()) continue;
    if (!quietest || before(*session, *quietest)) quietest = session.get();
  }
  if (open < _limits.maxConnections) return true;
  if (!quietest) return false;
  spdlog::warn("[GATEWAY] {} connections, the cap: {} ({}) makes room", open,
               quietest->remoteAddress(),
               quietest->authenticated() ? quietest->citizenId() : std::string("no HELLO"));
  _close(*quietest, CloseCode::NodeFull);
  return true;
}

void CitizenGateway::linkText(const ws::LinkPtr& link, std::string&& text) {
  auto frame = json::parse(text);
  linkFrame(link, frame ? std::move(*frame) : Json(Json::value_t::discarded), text.size());
}

void CitizenGateway::linkFrame(const ws::LinkPtr& link, Json&& frame, std::size_t bytes) {
  auto session = _find(link);
  if (!session || !session->isOpen()) return;
  const auto now = _steady();
  session->_lastHeard = now;
  if (!session->_helloArrived) {
    // Whatever a stranger sends before greeting is held or handled at the node's cost: it is
    // bounded, as is how long the stranger may stay without greeting (tick()).
    if (!_withinPreHelloBudget(*session, bytes, now)) return;
    session->_helloArrived = frame.is_object() && protocol::dispatchName(frame) == "HELLO";
  }
  if (!frame.is_object()) return;  // not one JSON object: dropped, no answer

  auto& recent = session->_recent;
  recent.erase(recent.begin(),
               std::find_if(recent.begin(), recent.end(),
                            [&](auto at) { return now - at < _limits.rateWindow; }));
  Session::Inbound inbound{std::move(frame), false, nullptr};
  if (session->_recent.size() >= _limits.rateLimit) {
    inbound.rateLimited = true;
    inbound.frame = refusalEcho(inbound.frame);
  } else {
    session->_recent.push_back(now);
    if (!session->_introduced) {
      const auto operation = protocol::dispatchName(inbound.frame).value_or("");
      session->_introduced = operation == "HELLO" || beforeHello().contains(operation);
    }
    inbound.check = _checkEarly(inbound.frame);
  }
  session->_inbox.push_back(std::move(inbound));
  if (!session->_draining) {
    session->_draining = true;
    asio::co_spawn(_io, _drain(session), asio::detached);
  }
}

bool CitizenGateway::_withinPreHelloBudget(Session& session, std::size_t bytes,
                                           std::chrono::steady_clock::time_point now) {
  ++session._preHelloFrames;
  session._preHelloBytes += bytes;
  auto& spent = _preHelloSpent[session.remoteAddress()];
  if (now - spent.since >= std::chrono::minutes(1)) spent = {now, 0, false};
  spent.bytes += bytes;
  const char* over = nullptr;
  if (bytes > _limits.preHelloFrameBytes) {
    over = "a frame too large";
  } else if (session._preHelloFrames > _limits.preHelloFrames) {
    over = "too many frames";
  } else if (session._preHelloBytes > _limits.preHelloBytes) {
    over = "too many bytes";
  } else if (spent.bytes > _limits.preHelloBytesPerAddress) {
    over = "too many bytes from its address this minute";
  } else {
    return true;
  }
  if (!std::exchange(spent.reported, true)) {
    spdlog::warn("[GATEWAY] {} sent {} before a HELLO: closed with {} (further ones this minute "
                 "unreported)",
                 session.remoteAddress(), over, static_cast<int>(CloseCode::PreHelloLimit));
  }
  _close(session, CloseCode::PreHelloLimit);
  return false;
}

void CitizenGateway::linkAlive(const ws::LinkPtr& link) {
  if (auto session = _find(link)) session->_lastHeard = _steady();
}

void CitizenGateway::linkClosed(const ws::LinkPtr& link) {
  auto it = _sessions.find(link->id());
  if (it == _sessions.end()) return;
  auto session = it->second;
  _sessions.erase(it);
  session->_inbox.clear();
  session->_awaitingHello.clear();
  auto count = _perAddress.find(session->remoteAddress());
  if (count != _perAddress.end() && --count->second == 0) _perAddress.erase(count);
  _unbind(*session);
  if (_bridge.closed) _bridge.closed(session);
}

void CitizenGateway::tick() {
  // Every second over every connection: no copy of the session list (ten thousand of them made
  // a fresh large allocation, mapped and unmapped each time). Closing and pinging only post to
  // the connections' threads, and a session leaves the list only when its closing comes back
  // to the loop, so the list does not change while it is walked.
  const auto now = _steady();
  for (const auto& [id, session] : _sessions) {
    if (!session->isOpen()) continue;
    if (!session->_helloArrived &&
        now - session->_openedAt >= (session->_introduced ? _limits.preHelloLifetime
                                                           : _limits.helloTimeout)) {
      _close(*session, CloseCode::HelloTimeout);
      continue;
    }
    if (now - session->_lastHeard >= _limits.silenceLimit) {
      session->_link->close(kIdleCloseCode, "IDLE_TIMEOUT");
      continue;
    }
    if (session->authenticated() && now - session->_lastPing >= _limits.pingInterval) {
      session->_lastPing = now;
      session->_link->ping();
    }
  }
  if (now - _preHelloPruned >= std::chrono::minutes(1)) {
    _preHelloPruned = now;
    std::erase_if(_preHelloSpent, [&](const auto& entry) {
      return now - entry.second.since >= std::chrono::minutes(1);
    });
    _forgetStaleHellos();
  }
}

void CitizenGateway::_forgetStaleHellos() {
  // A greeting is kept only while a restart could let it be played again (its timestamp still
  // within the skew): every greeting adds a row, and a node up for weeks would otherwise carry
  // all of them, each insert on the loop a little dearer than the last.
  if (!_store) return;
  try {
    _store->forgetHellosBefore(_wallMs() - 2 * _limits.helloClockSkewMs);
  } catch (const std::exception& e) {
    spdlog::warn("[GATEWAY] forgetting old greetings failed: {}", e.what());
  }
}

// ---- frame handling

asio::awaitable<void> CitizenGateway::_drain(SessionPtr session) {
  const auto alive = _lifeline.token();
  while (alive && !session->_inbox.empty() && session->isOpen()) {
    auto inbound = std::move(session->_inbox.front());
    session->_inbox.pop_front();
    if (inbound.rateLimited) {
      Json refusal{{"code", "RATE_LIMITED"}, {"msg", "Slow down"}};
      refusal.update(inbound.frame);
      sendError(*session, std::move(refusal));
      continue;
    }
    try {
      co_await _handle(session, inbound.frame, std::move(inbound.check));
      if (!alive) co_return;  // stopped while a handler waited
    } catch (const std::exception& e) {
      const auto* fault = dynamic_cast<const sqlite::Error*>(&e);
      if (fault && storage::isStorageFault(*fault)) {
        // The citizen hears that the node cannot serve the request rather than nothing at all.
        const auto operation = protocol::dispatchName(inbound.frame).value_or("");
        sendError(*session, Json{{"code", "STORAGE_FAULT"},
                                 {"message", "The node's storage is damaged; try another node."},
                                 {"request", operation}});
        if (_storageFault) _storageFault(operation, *fault);
      } else {
        spdlog::error("[GATEWAY] {} from {} failed: {}", json::getString(inbound.frame, "type"),
                      session->citizenId().empty() ? session->remoteAddress()
                                                   : session->citizenId(),
                      e.what());
      }
      // A greeting that failed before its HELLO_ACK ends the connection: the app would wait
      // for an answer that never comes, on a session that may be half made. It greets again
      // on a new one.
      if (std::exchange(session->_greeting, false)) {
        session->_link->close(kInternalErrorCloseCode, "INTERNAL_ERROR");
      }
    }
  }
  session->_draining = false;
}

asio::awaitable<void> CitizenGateway::_handle(const SessionPtr& session, const Json& frame,
                                              std::shared_ptr<HelloCheck> check) {
  if (_bridge.take && _bridge.take(session, frame)) co_return;
  const auto routed = protocol::dispatchName(frame);
  if (!routed) co_return;  // an op code nobody knows: not answered
  const std::string& operation = *routed;
  for (const auto& listener : _beforeHandling) listener(operation);
  for (const auto& gate : _gates) {
    if (!gate.holds(*session, operation)) continue;
    auto opened = std::make_shared<asio::steady_timer>(_io, asio::steady_timer::time_point::max());
    gate.hold(*session, [opened] { opened->cancel(); });
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await opened->async_wait(token);
    if (!session->isOpen()) co_return;
  }
  if (operation == "HELLO") {
    co_await _handleHello(session, frame, std::move(check));
    co_return;
  }
  if (operation == "PING") {
    send(*session, "PONG", Json{{"ts", _wallMs()}});
    co_return;
  }
  if (operation == "NODE_REGISTER") co_return;  // the app's boot sends it; nothing to do

  if (!session->authenticated() && !beforeHello().contains(operation)) {
    // Sent ahead of the HELLO (or right behind a HELLO still on its way): handled as the
    // citizen's once the HELLO succeeds; a connection that never greets closes on time-out.
    session->_awaitingHello.push_back(frame);
    co_return;
  }
  if (session->authenticated() && !session->signedHello() &&
      moneyOperations().contains(operation)) {
    sendError(*session, Json{{"code", "SIGNATURE_REQUIRED"},
                             {"message", std::string(kSignatureRequiredMessage)}});
    co_return;
  }
  auto handler = _handlers.find(operation);
  if (handler == _handlers.end()) co_return;  // no engine for it: dropped without an answer
  if (_forwarder && session->signedHello() && _forwarder(session, operation, frame)) co_return;
  // Engines may read presence straight from the table.
  _store->flushPresence();
  const GatewayCall call{session, frame, operation};
  co_await handler->second(call);
}

namespace {

// The connection a forwarded request answers on: its frames go back to the node that took the
// request in.
class ForwardedLink final : public ws::Link {
 public:
  ForwardedLink(std::uint64_t id, std::function<void(std::string)> answered)
      : _id(id), _answered(std::move(answered)) {}
  std::uint64_t id() const override { return _id; }
  const std::string& remoteAddress() const override { return _address; }
  void sendText(std::string text) override {
    if (_open && _answered) _answered(std::move(text));
  }
  void close(std::uint16_t, std::string) override { _open = false; }
  void ping() override {}
  bool isOpen() const override { return _open; }

 private:
  std::uint64_t _id;
  std::string _address = "forwarded";
  std::function<void(std::string)> _answered;
  bool _open = true;
};

// Above the ids of real and piped connections.
constexpr std::uint64_t kForwardedLinkIdBase = std::uint64_t{3} << 62;

}  // namespace

asio::awaitable<void> CitizenGateway::handleForwarded(std::string citizenId,
                                                      crypto::Bytes publicKey, Json frame,
                                                      std::function<void(std::string)> answered) {
  const auto routed = protocol::dispatchName(frame);
  if (!routed) co_return;
  const std::string operation = *routed;
  auto handler = _handlers.find(operation);
  if (handler == _handlers.end()) co_return;
  auto link =
      std::make_shared<ForwardedLink>(kForwardedLinkIdBase + ++_forwardedCalls, std::move(answered));
  auto session = std::make_shared<Session>(link, _steady());
  // Not bound to the citizen: what is pushed to the citizen goes to their real connections.
  session->_citizenId = citizenId;
  session->_publicKey = std::move(publicKey);
  session->_enrolled = true;
  session->_signed = true;
  session->_introduced = session->_helloArrived = true;
  for (const auto& listener : _beforeHandling) listener(operation);
  _store->flushPresence();
  const GatewayCall call{session, frame, operation};
  co_await handler->second(call);
  link->close(1000, "DONE");
}

asio::awaitable<void> CitizenGateway::_handleHello(const SessionPtr& session, const Json& frame,
                                                   std::shared_ptr<HelloCheck> check) {
  session->_greeting = true;  // until answered, or closed
  const auto citizenId = json::getString(frame, "quendal_id");
  auto keyHex = json::getString(frame, "public_key");
  if (keyHex.empty()) keyHex = json::getString(frame, "public_key_hex");
  const auto signature = json::getString(frame, "signature");
  // Only a signed HELLO opens a session: an unsigned one could claim anybody's ID.
  if (citizenId.empty() || keyHex.empty() || signature.empty()) {
    _close(*session, CloseCode::HelloMissingFields);
    co_return;
  }
  const auto now = _wallMs();
  const auto timestamp = helloTimestamp(frame);
  if (!timestamp || std::llabs(now - timestamp->first) > _limits.helloClockSkewMs) {
    sendError(*session, Json{{"code", "HELLO_STALE_TIMESTAMP"}, {"node_time", now}});
    _close(*session, CloseCode::HelloStaleTimestamp);
    co_return;
  }
  const auto key = crypto::fromHex(keyHex);
  const auto signatureBytes = crypto::fromHex(signature);
  if (!key || key->size() != crypto::kEd25519PublicKeySize || !signatureBytes) {
    _close(*session, CloseCode::HelloInvalidSignature);
    co_return;
  }
  const auto alive = _lifeline.token();
  // Started as the HELLO arrived, from these same fields; else now. Without signature
  // checkers it runs here.
  if (!check) check = _checkEarly(frame);
  bool valid = false;
  if (check) {
    if (!check->valid) {
      boost::system::error_code ec;
      co_await check->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    valid = check->valid.value_or(false);
  } else {
    valid = crypto::ed25519Verify(
        *key, crypto::asBytes(protocol::helloSignedText(citizenId, timestamp->second, nodeId())),
        *signatureBytes);
  }
  if (!alive || !session->isOpen()) co_return;  // stopped, or the connection left meanwhile
  if (!valid) {
    _close(*session, CloseCode::HelloInvalidSignature);
    co_return;
  }
  // A signed HELLO opens one session: the same greeting again is a captured copy, which must not
  // read the citizen's balance or take their queued notices. Refused like a stale one, so that
  // the citizen's own app, should it ever send one twice, simply greets anew.
  _helloReplay.prune(now);
  const auto signatureHex = crypto::toHex(*signatureBytes);
  // A greeting signed before this run began may have been taken by the run before.
  const bool seenBefore = _earlierHellos &&
                          timestamp->first <= _startedAtMs + _limits.helloClockSkewMs &&
                          _store->helloSeen(citizenId, signatureHex);
  if (seenBefore || _helloReplay.admit(citizenId, signatureHex, timestamp->first, now) !=
                        ReplayGuard::Verdict::Fresh) {
    spdlog::warn("[GATEWAY] HELLO of {} from {} was accepted before: refused as a replay",
                 citizenId, session->remoteAddress());
    sendError(*session, Json{{"code", "HELLO_STALE_TIMESTAMP"}, {"node_time", now}});
    _close(*session, CloseCode::HelloStaleTimestamp);
    co_return;
  }
  // The greeting's lookups (enrolment, presence elsewhere; then queued notices and what the
  // listeners read) share a read of the database each: on its own every statement begins and
  // ends a read of the log, with its file locks, and when a town's apps greet at once that was
  // most of the loop's time. Nothing below waits, so no other work runs inside them. The
  // citizen's own presence notes are written first, without waiting for the disk as presence
  // always is.
  _store->flushPresenceFor(citizenId);
  sqlite::Transaction reading(_store->database(), sqlite::TransactionMode::Deferred);
  const auto presentedKey = lower(keyHex);
  auto enrolled = _store->enrollment(citizenId);
  if (enrolled && !enrolled->publicKey.empty() && lower(enrolled->publicKey) != presentedKey) {
    sendError(*session, Json{{"code", "HELLO_KEY_MISMATCH"}});
    _close(*session, CloseCode::HelloKeyMismatch);
    co_return;
  }
  const auto self = nodeId();
  if (!enrolled) {
    // Sent on only when it is the same key that greeted there: a peer's claim made with a key
    // of its own turns nobody away.
    if (auto elsewhere = _store->presentElsewhere(citizenId, self);
        elsewhere && (elsewhere->publicKey.empty() || lower(elsewhere->publicKey) == presentedKey)) {
      sendError(*session, Json{{"code", "CITIZEN_ON_OTHER_NODE"},
                               {"node_id", elsewhere->nodeId},
                               {"address", elsewhere->address}});
      _close(*session, CloseCode::WrongNode);
      co_return;
    }
  }

  _bind(session, citizenId);
  session->_enrolled = enrolled.has_value();
  session->_publicKey = *key;
  session->_signed = true;
  session->_helloTimestamp = timestamp->second;
  session->_helloSignature = signatureHex;
  const auto messagingKey = json::getString(frame, "messaging_public_key");
  _store->rememberHello(citizenId, signatureHex, timestamp->first);
  if (_store->notePresentHere(citizenId, self, presentedKey, messagingKey, now)) {
    _flushPresenceSoon();
  }
  // A citizen with no row here has nothing to update.
  if (enrolled) {
    _store->storeHelloKeys(*enrolled, citizenId, messagingKey, json::getString(frame, "palm_name"));
  }
  reading.commit();  // a changed key is on disk before the greeting is answered
  session->_greeting = false;
  send(*session, "HELLO_ACK",
       Json{{"node_id", self}, {"quendal_id", citizenId}, {"connected_at", now}});
  // What waited for the handshake goes first, in its order, ahead of what came behind it.
  auto& waiting = session->_awaitingHello;
  for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
    session->_inbox.push_front(Session::Inbound{std::move(*it), false, nullptr});
  }
  waiting.clear();
  sqlite::Transaction catchingUp(_store->database(), sqlite::TransactionMode::Deferred);
  _deliverQueued(*session);
  for (const auto& listener : _helloListeners) listener(session);
  notifyWatchers(citizenId);
  catchingUp.commit();
}

std::shared_ptr<HelloCheck> CitizenGateway::_checkEarly(const Json& frame) {
  if (!_checkers || !frame.contains("signature") ||
      protocol::dispatchName(frame).value_or("") != "HELLO") {
    return nullptr;
  }
  auto signature = helloSignature(frame, nodeId());
  if (!signature) return nullptr;
  auto check = std::make_shared<HelloCheck>(_io);
  // The answer needs nothing of the gateway: it may come back after the gateway has stopped.
  asio::post(_checkers, [check, signature = std::move(*signature),
                         home = asio::make_work_guard(_io)]() mutable {
    const bool valid = crypto::ed25519Verify(signature.key, crypto::asBytes(signature.signedText),
                                             signature.signature);
    asio::post(home.get_executor(), [check, valid] {
      check->valid = valid;
      check->done.cancel();
    });
  });
  return check;
}

void CitizenGateway::_flushPresenceSoon() {
  // Behind what the loop already holds: under a wave of greetings, many notes share the write.
  asio::post(_io, _lifeline.guard([this] {
    try {
      _store->flushPresence();
    } catch (const std::exception& e) {
      spdlog::warn("[GATEWAY] recording presence failed: {}", e.what());
    }
  }));
}

void CitizenGateway::_deliverQueued(Session& session) {
  for (const auto& notice : _store->queuedFor(session.citizenId(), _wallMs())) {
    sendFrame(session, notice.frame);
    if (notice.txId.empty()) _store->removeQueued(notice.id);
  }
}

void CitizenGateway::_close(Session& session, CloseCode code) {
  session._inbox.clear();
  session._awaitingHello.clear();
  session._link->close(static_cast<std::uint16_t>(code), std::string(closeReason(code)));
}

void CitizenGateway::_bind(const SessionPtr& session, const std::string& citizenId) {
  if (session->_citizenId == citizenId) return;
  _unbind(*session);
  session->_citizenId = citizenId;
  _byCitizen[citizenId].insert(session->id());
}

void CitizenGateway::_unbind(Session& session) {
  if (session._citizenId.empty()) return;
  auto it = _byCitizen.find(session._citizenId);
  if (it != _byCitizen.end()) {
    it->second.erase(session.id());
    if (it->second.empty()) {
      _byCitizen.erase(it);
      if (_store && _store->noteAbsentHere(session._citizenId, nodeId(), _wallMs())) {
        _flushPresenceSoon();
      }
      for (const auto& listener : _absenceListeners) listener(session._citizenId);
    }
  }
  session._citizenId.clear();
}

SessionPtr CitizenGateway::_find(const ws::LinkPtr& link) const {
  auto it = _sessions.find(link->id());
  return it == _sessions.end() ? nullptr : it->second;
}

// ---- sending

Json CitizenGateway::makeFrame(std::string_view type, const Json& fields,
                               std::string_view codeOf) const {
  return makeFrame(type, Json(fields), codeOf);
}

std::string CitizenGateway::frameMark() const {
  return nodeId().substr(0, 8);
}

Json CitizenGateway::makeFrame(std::string_view type, Json&& fields,
                               std::string_view codeOf) const {
  Json frame = protocol::nodeFrame(type, std::move(fields));
  if (!codeOf.empty()) {
    if (auto code = protocol::codeForReply(codeOf)) frame["op"] = std::string(*code);
  }
  frame["_n"] = frameMark();
  return frame;
}

void CitizenGateway::send(Session& session, std::string_view type, const Json& fields,
                          std::string_view codeOf) {
  sendFrame(session, makeFrame(type, fields, codeOf));
}

void CitizenGateway::sendFrame(Session& session, const Json& frame) {
  session._link->sendText(json::compact(frame));
}

void CitizenGateway::sendText(Session& session, std::string text) {
  session._link->sendText(std::move(text));
}

void CitizenGateway::sendError(Session& session, const Json& fields) {
  send(session, "ERROR", fields);
}

std::size_t CitizenGateway::push(std::string_view citizenId, const Json& frame) {
  if (!isOnline(citizenId)) return 0;
  return pushText(citizenId, json::compact(frame));
}

std::size_t CitizenGateway::pushText(std::string_view citizenId, const std::string& text) {
  auto it = _byCitizen.find(std::string(citizenId));
  if (it == _byCitizen.end()) return 0;
  std::size_t sent = 0;
  for (const auto id : it->second) {
    auto session = _sessions.find(id);
    if (session == _sessions.end() || !session->second->isOpen()) continue;
    session->second->_link->sendText(text);
    ++sent;
  }
  return sent;
}

std::size_t CitizenGateway::closeStaleKey(std::string_view citizenId,
                                          const crypto::Bytes& currentKey) {
  auto it = _byCitizen.find(std::string(citizenId));
  if (it == _byCitizen.end()) return 0;
  std::vector<SessionPtr> stale;
  for (const auto id : it->second) {
    auto session = _sessions.find(id);
    if (session != _sessions.end() && session->second->_publicKey != currentKey) {
      stale.push_back(session->second);
    }
  }
  for (const auto& session : stale) {
    sendError(*session, Json{{"code", "HELLO_KEY_MISMATCH"}});
    _close(*session, CloseCode::HelloKeyMismatch);
  }
  return stale.size();
}

bool CitizenGateway::deliverOrQueue(std::string_view citizenId, const Json& frame) {
  if (push(citizenId, frame) > 0) return true;
  if (_remoteDelivery && _remoteDelivery(citizenId, frame)) return false;
  queueForLater(citizenId, frame);
  return false;
}

void CitizenGateway::queueForLater(std::string_view citizenId, const Json& frame) {
  auto txId = json::getString(frame, "tx_id");
  if (txId.empty()) txId = json::getString(frame, "tx_hash");
  _store->enqueue(citizenId, frame, txId, _wallMs());
}

std::size_t CitizenGateway::pushToAll(const Json& frame) {
  const auto text = json::compact(frame);
  std::size_t sent = 0;
  for (const auto& [id, session] : _sessions) {
    if (!session->authenticated() || !session->isOpen()) continue;
    session->_link->sendText(text);
    ++sent;
  }
  return sent;
}

// ---- presence

std::vector<std::string> CitizenGateway::connectedCitizenIds() const {
  std::vector<std::string> ids;
  ids.reserve(_byCitizen.size());
  for (const auto& [citizenId, sessions] : _byCitizen) ids.push_back(citizenId);
  return ids;
}

std::optional<Json> CitizenGateway::greetingOf(std::string_view citizenId) const {
  const auto sessions = _byCitizen.find(std::string(citizenId));
  if (sessions == _byCitizen.end()) return std::nullopt;
  for (const auto id : sessions->second) {
    const auto session = _sessions.find(id);
    if (session == _sessions.end() || session->second->_helloSignature.empty()) continue;
    return Json{{"quendal_id", std::string(citizenId)},
                {"public_key", crypto::toHex(session->second->_publicKey)},
                {"timestamp", session->second->_helloTimestamp},
                {"signature", session->second->_helloSignature}};
  }
  return std::nullopt;
}

bool CitizenGateway::isOnline(std::string_view citizenId) const {
  return _byCitizen.contains(std::string(citizenId));
}

void CitizenGateway::citizenOnlineElsewhere(std::string_view citizenId, std::string_view nodeId,
                                            std::string_view address, std::string_view publicKey) {
  if (!isOnline(citizenId)) {
    _store->markPresentElsewhere(citizenId, nodeId, address, _wallMs(), publicKey);
  }
  notifyWatchers(citizenId);
}

void CitizenGateway::notifyWatchers(std::string_view citizenId) {
  const auto watchers = _store->watchersOf(citizenId);
  if (watchers.empty()) return;
  const auto frame =
      makeFrame("CITIZEN_ONLINE", Json{{"quendal_id", std::string(citizenId)}, {"ts", _wallMs()}});
  for (const auto& watcher : watchers) push(watcher, frame);
}

}  // namespace mox::node
