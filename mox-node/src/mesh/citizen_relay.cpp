#include "mesh/citizen_relay.h"

#include <algorithm>
#include <array>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

namespace mox::node::mesh {
namespace {

using json::Json;

// The citizen frames that may cross nodes, and the field naming each one's author.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTravellingFrames{{
    {"MESSAGE_INCOMING", "from_quendal_id"},
    {"MESSAGE_READ_RECEIPT", "reader_id"},
    {"GROUP_INVITE", "invited_by"},
    {"GROUP_MESSAGE_INCOMING", "sender_id"},
    {"EXCHANGE_CHAT_INCOMING", "from_id"},
}};

constexpr std::string_view kAnnouncedName = "MOX Node";
constexpr std::uint16_t kPortWhenNone = 443;

// A citizen id as a peer may name one: short printable text.
bool plausibleCitizenId(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 127; });
}

std::vector<std::string> citizenIds(const Json& body, std::string_view key) {
  std::vector<std::string> ids;
  const auto* list = json::find(body, key);
  if (!list || !list->is_array()) return ids;
  for (const auto& value : *list) {
    if (ids.size() >= CitizenRelay::kMaxPresenceIds) break;
    if (plausibleCitizenId(value)) ids.push_back(value.get<std::string>());
  }
  return ids;
}

}  // namespace

std::string_view outcomeText(CitizenRelay::Outcome outcome) {
  switch (outcome) {
    case CitizenRelay::Outcome::DeliveredHere:
      return "delivered here";
    case CitizenRelay::Outcome::DeliveredThere:
      return "delivered there";
    case CitizenRelay::Outcome::QueuedThere:
      return "queued there";
    case CitizenRelay::Outcome::Forwarded:
      return "forwarded";
    case CitizenRelay::Outcome::QueuedHere:
      return "queued here";
    case CitizenRelay::Outcome::Offline:
      return "offline";
  }
  return "";
}

CitizenRelay::CitizenRelay(CitizenGateway& gateway, PeerNetwork& network)
    : _gateway(gateway), _network(network) {
  for (const auto& [type, author] : kTravellingFrames) allowFrameType(type, author);
  // The mesh and the gateway outlive this relay's run: each of their calls asks whether it
  // still runs.
  _network.registerHandler(kPresence, [this](const PeerMessage& m) {
    if (_lifeline.alive()) _onPresence(m);
  });
  _network.registerHandler(kCitizenDeliver, [this](const PeerMessage& m) {
    if (_lifeline.alive()) _onDeliver(m);
  });
  _network.addPeerListener(
      [this](const PeerInfo& peer) {
        if (_lifeline.alive()) _peerJoined(peer);
      },
      [this](const PeerInfo& peer) {
        if (_lifeline.alive()) _gateway.store().markAllAbsentAt(peer.nodeId, _gateway.nowMs());
      });
  _gateway.addHelloListener([this](const SessionPtr& session) {
    if (_lifeline.alive()) _broadcastPresence(session->citizenId(), true);
  });
  _gateway.addAbsenceListener([this](const std::string& citizenId) {
    if (_lifeline.alive()) _broadcastPresence(citizenId, false);
  });
  _gateway.setRemoteDelivery([this](std::string_view citizenId, const Json& frame) {
    return _lifeline.alive() && _remoteDelivery(citizenId, frame);
  });
}

CitizenRelay::~CitizenRelay() = default;

asio::awaitable<void> CitizenRelay::start() {
  _lifeline.start();
  co_return;
}

void CitizenRelay::stop() noexcept {
  _lifeline.end();
  _presenceChanges.clear();  // their message will not go: a later start begins afresh
}

void CitizenRelay::allowFrameType(std::string_view type, std::string_view authorField) {
  _authorFields[std::string(type)] = std::string(authorField);
}

void CitizenRelay::onArrival(std::string_view type, ArrivalHook hook) {
  _arrivalHooks[std::string(type)].push_back(std::move(hook));
}

bool CitizenRelay::placedAt(std::string_view citizenId, std::string_view nodeId) {
  const auto where = _gateway.store().lastSeenElsewhere(citizenId, _network.selfId());
  return where && where->nodeId == nodeId;
}

// ---- presence

void CitizenRelay::_broadcastPresence(const std::string& citizenId, bool online) {
  // Changes wait for the end of the loop's current round and leave together: a town's apps
  // coming back at once would otherwise cost a signed message per citizen and peer.
  const bool first = _presenceChanges.empty();
  _presenceChanges.insert_or_assign(citizenId, online);
  if (!first) return;
  asio::post(_gateway.io(), _lifeline.guard([this] { _sendPresenceChanges(); }));
}

void CitizenRelay::_sendPresenceChanges() {
  // Kept well under a peer message's size limit.
  constexpr std::size_t kCitizensPerMessage = 1000;
  auto changes = std::move(_presenceChanges);
  _presenceChanges.clear();
  Json body;
  std::size_t count = 0;
  auto send = [&] {
    if (count > 0) _network.broadcast(kPresence, body);
    body = Json{{"online", Json::array()}, {"offline", Json::array()}, {"full", false}};
    count = 0;
  };
  send();
  for (const auto& [citizenId, online] : changes) {
    body[online ? "online" : "offline"].push_back(citizenId);
    if (++count == kCitizensPerMessage) send();
  }
  send();
}

void CitizenRelay::_peerJoined(const PeerInfo& peer) {
  Json online = Json::array();
  for (const auto& citizenId : _gateway.connectedCitizenIds()) online.push_back(citizenId);
  _network.sendTo(peer.nodeId, kPresence,
                  Json{{"online", std::move(online)}, {"offline", Json::array()}, {"full", true}});

  // Apps connected here learn of the new node as a relay they may use.
  const auto port = portOf(peer.meshAddress).value_or(kPortWhenNone);
  _gateway.pushToAll(
      _gateway.makeFrame("RELAY_ANNOUNCE", Json{{"relay_id", "node_" + peer.nodeId.substr(0, 12)},
                                                {"ip", hostOf(peer.meshAddress)},
                                                {"port", port},
                                                {"name", std::string(kAnnouncedName)},
                                                {"nickname", std::string(kAnnouncedName)},
                                                {"added_at", _gateway.nowMs()}}));
}

void CitizenRelay::_onPresence(const PeerMessage& message) {
  const auto peer = _network.peer(message.from);
  if (!peer) return;
  auto& store = _gateway.store();
  const auto now = _gateway.nowMs();
  if (json::getBool(message.body, "full")) store.markAllAbsentAt(message.from, now);
  for (const auto& citizenId : citizenIds(message.body, "online")) {
    _gateway.citizenOnlineElsewhere(citizenId, message.from, peer->citizenAddress);
  }
  for (const auto& citizenId : citizenIds(message.body, "offline")) {
    store.markAbsentHere(citizenId, message.from, now);
  }
}

// ---- delivery

std::optional<RemotePresence> CitizenRelay::_reachableElsewhere(std::string_view citizenId) {
  auto where = _gateway.store().lastSeenElsewhere(citizenId, _network.selfId());
  if (!where || !_network.peer(where->nodeId)) return std::nullopt;
  return where;
}

asio::awaitable<CitizenRelay::Outcome> CitizenRelay::deliver(std::string citizenId, Json frame,
                                                             Mode mode) {
  const auto alive = _lifeline.token();
  if (!alive) co_return Outcome::Offline;
  if (_gateway.push(citizenId, frame) > 0) co_return Outcome::DeliveredHere;
  auto forwarding = _forward(citizenId, frame, mode == Mode::OrQueue);
  const auto forwarded = co_await std::move(forwarding);
  if (!alive) co_return Outcome::Offline;
  if (forwarded) co_return *forwarded;
  if (mode == Mode::PushOnly) co_return Outcome::Offline;
  _gateway.queueForLater(citizenId, frame);
  co_return Outcome::QueuedHere;
}

void CitizenRelay::deliverInBackground(std::string citizenId, Json frame, Mode mode) {
  asio::co_spawn(_gateway.io(), deliver(std::move(citizenId), std::move(frame), mode),
                 asio::detached);
}

asio::awaitable<std::optional<CitizenRelay::Outcome>> CitizenRelay::_forward(std::string citizenId,
                                                                             Json frame,
                                                                             bool queue) {
  const auto type = json::getString(frame, "type");
  if (!_authorFields.contains(type)) co_return std::nullopt;
  const auto where = _reachableElsewhere(citizenId);
  if (!where) co_return std::nullopt;
  const auto alive = _lifeline.token();
  auto asking = _network.request(
      where->nodeId, kCitizenDeliver,
      Json{{"quendal_id", citizenId}, {"frame", std::move(frame)}, {"queue", queue}}, _ackTimeout);
  const auto answer = co_await std::move(asking);
  if (!alive) co_return std::nullopt;
  if (!answer) co_return Outcome::Forwarded;
  const auto outcome = json::getString(answer->body, "outcome");
  if (outcome == "delivered") co_return Outcome::DeliveredThere;
  if (outcome == "queued") co_return Outcome::QueuedThere;
  if (outcome == "refused") {
    spdlog::warn("[MESH] {} refused to deliver {} to {}", where->nodeId.substr(0, 12), type,
                 citizenId);
    co_return std::nullopt;
  }
  co_return Outcome::Forwarded;
}

asio::awaitable<void> CitizenRelay::_forwardOrQueue(std::string citizenId, Json frame) {
  const auto alive = _lifeline.token();
  if (!alive) co_return;
  auto forwarding = _forward(citizenId, frame, true);
  const auto forwarded = co_await std::move(forwarding);
  if (alive && !forwarded) _gateway.queueForLater(citizenId, frame);
}

bool CitizenRelay::_remoteDelivery(std::string_view citizenId, const Json& frame) {
  if (!_authorFields.contains(json::getString(frame, "type"))) return false;
  if (!_reachableElsewhere(citizenId)) return false;
  asio::co_spawn(_gateway.io(), _forwardOrQueue(std::string(citizenId), frame), asio::detached);
  return true;
}

void CitizenRelay::_onDeliver(const PeerMessage& message) {
  const auto citizenId = json::getString(message.body, "quendal_id");
  const auto* frame = json::find(message.body, "frame");
  const auto queue = json::getBool(message.body, "queue");
  auto answer = [&](std::string_view outcome) {
    _network.reply(message, kCitizenDeliverResult, Json{{"outcome", std::string(outcome)}});
  };
  if (citizenId.empty() || !frame || !frame->is_object()) return answer("refused");
  const auto type = json::getString(*frame, "type");
  const auto author = _authorFields.find(type);
  if (author == _authorFields.end()) {
    spdlog::warn("[MESH] Refused to hand {} from {} to a citizen: not a frame peers deliver",
                 type.empty() ? "a frame" : type, message.from.substr(0, 12));
    return answer("refused");
  }
  const auto authorId = json::getString(*frame, author->second);
  if (authorId.empty() || !placedAt(authorId, message.from)) {
    spdlog::warn("[MESH] Refused {} from {}: its author {} is not a citizen of that node", type,
                 message.from.substr(0, 12), authorId);
    return answer("refused");
  }
  if (auto hooks = _arrivalHooks.find(type); hooks != _arrivalHooks.end()) {
    for (const auto& hook : hooks->second) hook(citizenId, *frame, message.from);
  }
  if (_gateway.push(citizenId, *frame) > 0) return answer("delivered");
  if (queue) {
    _gateway.queueForLater(citizenId, *frame);
    return answer("queued");
  }
  answer("absent");
}

}  // namespace mox::node::mesh
