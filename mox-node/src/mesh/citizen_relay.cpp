/*
 * Places citizens at the nodes they greeted and carries frames between nodes for them. Gateway
 * events become PRESENCE messages to the peers, and a peer's PRESENCE updates the store that
 * decides where a later frame is sent. A frame that finds no connection here goes to the node of
 * last sight as CITIZEN_DELIVER, where _onDeliver checks it against its author's signed request
 * before pushing or queueing it, and the one-word answer becomes the sender's Outcome. Callbacks
 * and resumed coroutines ask the shared lifeline first, so work that outlasts stop() leaves the
 * gateway and the mesh alone.
 */
#include "mesh/citizen_relay.h"

#include <algorithm>
#include <array>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"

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
// Announced when the peer's mesh address yields no port.
constexpr std::uint16_t kPortWhenNone = 443;

// The citizen request being handled on this thread, as its author signed it; null when none.
Json signedRequest() {
  // The frame is copied, because a delivery may suspend and outlast the request it came from.
  const auto* request = currentRequest();
  return request ? request->frame : Json();
}

// The first of `keys` that `object` holds, or nothing.
const Json* firstOf(const Json& object, std::initializer_list<std::string_view> keys) {
  // The order of `keys` is the order of preference: a request holding both "message_id" and
  // "msg_id" is judged by "message_id" when that is listed first.
  for (const auto key : keys) {
    if (const auto* value = json::find(object, key)) return value;
  }
  return nullptr;
}

// A citizen id as a peer may name one: short printable text.
bool plausibleCitizenId(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // The range leaves out spaces, control characters and DEL. Bytes of 128 and up fail as well,
  // whether char is signed (they are negative, so below ' ') or unsigned (they are above 126).
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 127; });
}

// A missing or non-array field gives an empty list. Implausible entries are skipped and do not
// count towards the cap.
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
  // Reached only by a value outside the enumeration. With no default case above, a compiler that
  // warns about switches can point out an Outcome added without its text.
  return "";
}

CitizenRelay::CitizenRelay(CitizenGateway& gateway, PeerNetwork& network)
    : _gateway(gateway), _network(network) {
  // The built-in types go through the same table as those added later, so _forward,
  // _remoteDelivery and _onDeliver have one place to ask.
  for (const auto& [type, author] : kTravellingFrames) allowFrameType(type, author);
  // The mesh and the gateway outlive this relay's run: each of their calls asks whether it
  // still runs.
  _network.registerHandler(kPresence, [this](const PeerMessage& m) {
    if (_lifeline.alive()) _onPresence(m);
  });
  _network.registerHandler(kCitizenDeliver, [this](const PeerMessage& m) {
    if (_lifeline.alive()) _onDeliver(m);
  });
  // Every claim in them is checked here (a citizen's signed greeting, the author's signed
  // request), so a node not yet admitted may speak for the citizens it serves.
  _network.openToAnyPeer(kPresence);
  _network.openToAnyPeer(kCitizenDeliver);
  _network.addPeerListener(
      [this](const PeerInfo& peer) {
        if (_lifeline.alive()) _peerJoined(peer);
      },
      [this](const PeerInfo& peer) {
        // Once the link is gone this peer can no longer report who leaves it, so its citizens are
        // all marked absent now.
        if (_lifeline.alive()) _gateway.store().markAllAbsentAt(peer.nodeId, _gateway.nowMs());
      });
  _gateway.addHelloListener([this](const SessionPtr& session) {
    if (_lifeline.alive()) _broadcastPresence(session->citizenId(), true);
  });
  _gateway.addAbsenceListener([this](const std::string& citizenId) {
    if (_lifeline.alive()) _broadcastPresence(citizenId, false);
  });
  _gateway.setRemoteDelivery([this](std::string_view citizenId, const Json& frame) {
    // True means the relay has taken charge of the frame; a stopped relay answers false and leaves
    // it to the gateway.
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
  // A second call for the same type replaces the author field.
  _authorFields[std::string(type)] = std::string(authorField);
}

void CitizenRelay::onArrival(std::string_view type, ArrivalHook hook) {
  // Hooks for one type add up and run in the order they were registered.
  _arrivalHooks[std::string(type)].push_back(std::move(hook));
}

bool CitizenRelay::placedAt(std::string_view citizenId, std::string_view nodeId) {
  // False as well when the citizen has no record at another node.
  const auto where = _gateway.store().lastSeenElsewhere(citizenId, _network.selfId());
  return where && where->nodeId == nodeId;
}

// ---- presence

void CitizenRelay::_broadcastPresence(const std::string& citizenId, bool online) {
  // Changes wait for the end of the loop's current round and leave together: a town's apps
  // coming back at once would otherwise cost a signed message per citizen and peer.
  const bool first = _presenceChanges.empty();
  // The latest state wins: a citizen who comes and goes within one round is sent as offline only.
  _presenceChanges.insert_or_assign(citizenId, online);
  // A non-empty map means a send is already posted, so later changes just join it. Whoever empties
  // the map must keep this true, or changes would wait with nothing to send them.
  if (!first) return;
  asio::post(_gateway.io(), _lifeline.guard([this] { _sendPresenceChanges(); }));
}

void CitizenRelay::_sendPresenceChanges() {
  // Kept well under a peer message's size limit.
  constexpr std::size_t kCitizensPerMessage = 1000;
  // The map is emptied before anything is sent, so a change from here on posts a round of its own.
  // The clear() is needed because a moved-from map has no guaranteed content, and
  // _broadcastPresence relies on its being empty.
  auto changes = std::move(_presenceChanges);
  _presenceChanges.clear();
  Json body;
  std::size_t count = 0;
  auto send = [&] {
    if (count > 0) _network.broadcast(kPresence, body);
    body = Json{{"online", Json::array()},
                {"offline", Json::array()},
                {"full", false},
                {"greetings", Json::array()}};
    count = 0;
  };
  // With the count at zero this sends nothing and only sets up the first body.
  send();
  for (const auto& [citizenId, online] : changes) {
    if (online) {
      const auto greeting = _gateway.greetingOf(citizenId);
      if (!greeting) continue;  // gone again before the message left
      body["online"].push_back(citizenId);
      // The receiver places citizens by these greetings, not by the "online" list, so an id
      // without its greeting would have no effect in _onPresence.
      body["greetings"].push_back(*greeting);
    } else {
      body["offline"].push_back(citizenId);
    }
    // 2,500 changes leave as 1,000, 1,000 and 500. With exactly 1,000 the last send() finds a
    // count of zero and stays silent.
    if (++count == kCitizensPerMessage) send();
  }
  send();
}

void CitizenRelay::_peerJoined(const PeerInfo& peer) {
  Json online = Json::array();
  Json greetings = Json::array();
  for (const auto& citizenId : _gateway.connectedCitizenIds()) {
    // The receiver looks at no more greetings than this, so further ones would be wasted.
    if (online.size() >= kMaxPresenceIds) break;
    if (auto greeting = _gateway.greetingOf(citizenId)) {
      online.push_back(citizenId);
      greetings.push_back(std::move(*greeting));
    }
  }
  // A new peer gets the whole picture rather than changes: "full" makes it forget whom it had
  // placed here before it reads the greetings.
  _network.sendTo(peer.nodeId, kPresence,
                  Json{{"online", std::move(online)},
                       {"offline", Json::array()},
                       {"full", true},
                       {"greetings", std::move(greetings)}});

  // Apps connected here learn of the new node as a relay they may use.
  const auto port = portOf(peer.meshAddress).value_or(kPortWhenNone);
  // The relay id takes at most the first 12 characters of the node id, so "node_" plus 12 is its
  // longest form.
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
  // The peer's citizen address is needed to place anyone there, so a message from a node no longer
  // known as a peer is dropped whole.
  if (!peer) return;
  auto& store = _gateway.store();
  const auto now = _gateway.nowMs();
  // This must come before the greetings are read, or it would wipe out the placements the same
  // message brings.
  if (json::getBool(message.body, "full")) store.markAllAbsentAt(message.from, now);
  // A node's word that a citizen is there is not enough: the citizen's HELLO to that node,
  // signed with the key this ledger holds for them, is.
  std::size_t refused = 0;
  std::string firstRefused;
  if (const auto* greetings = json::find(message.body, "greetings");
      greetings && greetings->is_array()) {
    std::size_t looked = 0;
    for (const auto& greeting : *greetings) {
      // Every entry counts, refused ones too, so the limit bounds the signature checks one message
      // can cause.
      if (looked++ >= kMaxPresenceIds) break;
      const auto citizenId = json::getString(greeting, "quendal_id");
      if (!plausibleCitizenId(Json(citizenId))) continue;
      const auto key = _greetedThere(greeting, citizenId, message.from);
      if (!key) {
        if (refused++ == 0) firstRefused = citizenId;
        continue;
      }
      _gateway.citizenOnlineElsewhere(citizenId, message.from, peer->citizenAddress, *key);
    }
  }
  // The count is tested first, so a peer enters the set only once it has had a claim refused, and
  // insert() reports true only that first time.
  if (refused > 0 && _presenceRefusalsLogged.insert(message.from).second) {
    spdlog::warn("[MESH] Refused {} presence claim{} from peer {} ({} first): no HELLO of theirs "
                 "to that node",
                 refused, refused == 1 ? "" : "s", message.from, firstRefused);
  }
  // Read after the greetings, so a citizen named in both ends up absent.
  for (const auto& citizenId : citizenIds(message.body, "offline")) {
    store.markAbsentHere(citizenId, message.from, now);
  }
}

std::optional<std::string> CitizenRelay::_greetedThere(const Json& greeting,
                                                       const std::string& citizenId,
                                                       const std::string& nodeId) {
  const auto timestamp = json::getString(greeting, "timestamp");
  const auto signature = crypto::fromHex(json::getString(greeting, "signature"));
  // Malformed hex and a wrong length are turned away here, before any key is looked up.
  if (timestamp.empty() || !signature || signature->size() != crypto::kEd25519SignatureSize) {
    return std::nullopt;
  }
  // An enrolled citizen's key is the ledger's; one not enrolled anywhere has only the key it
  // greets with, as this node's own gateway takes it.
  const auto enrolled = _gateway.store().enrollment(citizenId);
  // For an enrolled citizen with a key, the greeting's own "public_key" is ignored; otherwise
  // anyone could greet under that id with a key of their own.
  const auto keyHex = enrolled && !enrolled->publicKey.empty()
                          ? enrolled->publicKey
                          : json::getString(greeting, "public_key");
  const auto key = crypto::fromHex(keyHex);
  // The signed text includes the node id, so a HELLO made to one node does not verify when another
  // node presents it.
  if (!key || key->size() != crypto::kEd25519PublicKeySize ||
      !crypto::ed25519Verify(
          *key, crypto::asBytes(protocol::helloSignedText(citizenId, timestamp, nodeId)),
          *signature)) {
    return std::nullopt;
  }
  // Kept with the placement, this key is what _unbacked falls back on for an author without a
  // ledger key.
  return keyHex;
}

// ---- delivery

std::string CitizenRelay::_unbacked(const Json& frame, const Json* request,
                                    const std::string& authorId, const std::string& citizenId) {
  // The checks go from cheap to specific: a request exists, the author's key is known, the
  // signature holds, and the content agrees. The first failure gives the reason that is logged.
  if (!request || !request->is_object()) return "no signed request of its author";
  // The ledger's key of the author; for one enrolled nowhere, the key of its greeting there.
  const auto enrolled = _gateway.store().enrollment(authorId);
  auto keyHex = enrolled ? enrolled->publicKey : std::string();
  // Empty both for an author who is not enrolled and for one enrolled without a key.
  if (keyHex.empty()) {
    if (const auto where = _gateway.store().lastSeenElsewhere(authorId, _network.selfId())) {
      keyHex = where->publicKey;
    }
  }
  const auto key = crypto::fromHex(keyHex);
  if (!key || key->size() != crypto::kEd25519PublicKeySize) {
    return "the key of its author " + authorId + " is not held here";
  }
  if (!protocol::verifyFrameSignature(*request, authorId, *key)) {
    return "its request is not signed by its author " + authorId;
  }
  // The request must say what the frame says: same ids, same sealed content, same recipient.
  auto same = [&](std::string_view field, std::initializer_list<std::string_view> asked) {
    const auto* value = json::find(frame, field);
    const auto* signedValue = firstOf(*request, asked);
    // A field missing on either side counts as a mismatch.
    return value && signedValue && *value == *signedValue;
  };
  auto addressed = [&](std::initializer_list<std::string_view> asked) {
    const auto* to = firstOf(*request, asked);
    return to && to->is_string() && to->get_ref<const std::string&>() == citizenId;
  };
  const auto type = json::getString(frame, "type");
  bool backed = true;
  if (type == "MESSAGE_INCOMING") {
    // The two sides may name a field differently: the frame's "message_id" is compared with the
    // request's "message_id" or, failing that, its "msg_id".
    backed = same("message_id", {"message_id", "msg_id"}) &&
             same("encrypted_payload", {"encrypted_payload", "content"}) &&
             addressed({"to_quendal_id", "to_id"});
  } else if (type == "MESSAGE_READ_RECEIPT") {
    backed = same("message_id", {"message_id", "msg_id"});
  } else if (type == "GROUP_INVITE") {
    backed = same("group_id", {"group_id"});
  } else if (type == "GROUP_MESSAGE_INCOMING") {
    // Each member's sealed copy, or the one for all.
    const auto* envelopes = json::find(*request, "envelopes");
    // A copy sealed for this member goes before the common one: with envelopes {"a": X, "*": Y},
    // citizen "a" must be given X and everybody else Y.
    const auto* own = envelopes ? firstOf(*envelopes, {citizenId, "*"}) : nullptr;
    backed = same("msg_id", {"msg_id"}) && same("group_id", {"group_id"}) && own &&
             *own == json::getString(frame, "content");
  } else if (type == "EXCHANGE_CHAT_INCOMING") {
    backed = same("order_id", {"order_id"}) && same("content", {"content"});
  }
  return backed ? "" : "its author's signed request says otherwise";
}

std::optional<RemotePresence> CitizenRelay::_reachableElsewhere(std::string_view citizenId) {
  auto where = _gateway.store().lastSeenElsewhere(citizenId, _network.selfId());
  // The node must be a peer right now. Whether the citizen is online there is not asked, since
  // that node can also queue.
  if (!where || !_network.peer(where->nodeId)) return std::nullopt;
  return where;
}

asio::awaitable<CitizenRelay::Outcome> CitizenRelay::deliver(std::string citizenId, Json frame,
                                                             Mode mode) {
  // signedRequest() runs during the call itself. Were this a coroutine, its body would start only
  // when awaited or spawned, when another request, or none, might be current.
  return _deliver(std::move(citizenId), std::move(frame), mode, signedRequest());
}

asio::awaitable<CitizenRelay::Outcome> CitizenRelay::_deliver(std::string citizenId, Json frame,
                                                              Mode mode, Json request) {
  // Taken before the first suspension, because after it the relay may have been stopped or
  // destroyed, and the token can still be asked when members cannot.
  const auto alive = _lifeline.token();
  if (!alive) co_return Outcome::Offline;
  if (_gateway.push(citizenId, frame) > 0) co_return Outcome::DeliveredHere;
  // The frame is passed as a copy, since it is still needed for the queue below if no node takes
  // it.
  auto forwarding = _forward(citizenId, frame, std::move(request), mode == Mode::OrQueue);
  const auto forwarded = co_await std::move(forwarding);
  if (!alive) co_return Outcome::Offline;
  // Any outcome ends the matter, Forwarded included: the other node may have the frame, and
  // queueing it here too could deliver it twice.
  if (forwarded) co_return *forwarded;
  if (mode == Mode::PushOnly) co_return Outcome::Offline;
  _gateway.queueForLater(citizenId, frame);
  co_return Outcome::QueuedHere;
}

void CitizenRelay::deliverInBackground(std::string citizenId, Json frame, Mode mode) {
  // deliver() is called here and now as an argument, so the current request is captured before the
  // work moves to the background.
  asio::co_spawn(_gateway.io(), deliver(std::move(citizenId), std::move(frame), mode),
                 asio::detached);
}

asio::awaitable<std::optional<CitizenRelay::Outcome>> CitizenRelay::_forward(std::string citizenId,
                                                                             Json frame,
                                                                             Json request,
                                                                             bool queue) {
  const auto type = json::getString(frame, "type");
  // An empty result means no node took the frame, and the caller must queue it or report the
  // citizen offline.
  if (!_authorFields.contains(type)) co_return std::nullopt;
  const auto where = _reachableElsewhere(citizenId);
  if (!where) co_return std::nullopt;
  const auto alive = _lifeline.token();
  Json body{{"quendal_id", citizenId}, {"frame", std::move(frame)}, {"queue", queue}};
  // A delivery started outside a citizen request has none to send, and a receiver running
  // _onDeliver refuses such a frame.
  if (request.is_object()) body["request"] = std::move(request);
  auto asking = _network.request(where->nodeId, kCitizenDeliver, std::move(body), _ackTimeout);
  const auto answer = co_await std::move(asking);
  if (!alive) co_return std::nullopt;
  // Silence within the timeout does not show that the frame was lost, so it is not reported as
  // undelivered.
  if (!answer) co_return Outcome::Forwarded;
  const auto outcome = json::getString(answer->body, "outcome");
  if (outcome == "delivered") co_return Outcome::DeliveredThere;
  if (outcome == "queued") co_return Outcome::QueuedThere;
  if (outcome == "refused") {
    spdlog::warn("[MESH] {} refused to deliver {} to {}", where->nodeId.substr(0, 12), type,
                 citizenId);
    // A refusal counts as if there had been no node to ask, so the frame can still be kept here.
    co_return std::nullopt;
  }
  // The answer "absent" ends here: the node had the frame but neither pushed nor queued it.
  co_return Outcome::Forwarded;
}

asio::awaitable<void> CitizenRelay::_forwardOrQueue(std::string citizenId, Json frame,
                                                    Json request) {
  const auto alive = _lifeline.token();
  if (!alive) co_return;
  auto forwarding = _forward(citizenId, frame, std::move(request), true);
  const auto forwarded = co_await std::move(forwarding);
  // `alive` is tested first, as the gateway must not be used once the relay has ended.
  if (alive && !forwarded) _gateway.queueForLater(citizenId, frame);
}

bool CitizenRelay::_remoteDelivery(std::string_view citizenId, const Json& frame) {
  if (!_authorFields.contains(json::getString(frame, "type"))) return false;
  // The gateway needs its answer at once, so the checks are made here and again in _forward. If
  // the peer leaves in between, _forwardOrQueue queues the frame here.
  if (!_reachableElsewhere(citizenId)) return false;
  asio::co_spawn(_gateway.io(), _forwardOrQueue(std::string(citizenId), frame, signedRequest()),
                 asio::detached);
  return true;
}

void CitizenRelay::_onDeliver(const PeerMessage& message) {
  const auto citizenId = json::getString(message.body, "quendal_id");
  const auto* frame = json::find(message.body, "frame");
  const auto queue = json::getBool(message.body, "queue");
  auto answer = [&](std::string_view outcome) {
    _network.reply(message, kCitizenDeliverResult, Json{{"outcome", std::string(outcome)}});
  };
  // Each way out of this method answers once, so the sender need not wait for its timeout.
  if (citizenId.empty() || !frame || !frame->is_object()) return answer("refused");
  const auto type = json::getString(*frame, "type");
  const auto author = _authorFields.find(type);
  if (author == _authorFields.end()) {
    spdlog::warn("[MESH] Refused to hand {} from {} to a citizen: not a frame peers deliver",
                 type.empty() ? "a frame" : type, message.from.substr(0, 12));
    return answer("refused");
  }
  const auto authorId = json::getString(*frame, author->second);
  // The author must be placed at the sending node, so a peer that relays a validly signed request
  // of another node's citizen is still refused.
  if (authorId.empty() || !placedAt(authorId, message.from)) {
    spdlog::warn("[MESH] Refused {} from {}: its author {} is not a citizen of that node", type,
                 message.from.substr(0, 12), authorId);
    return answer("refused");
  }
  if (const auto why = _unbacked(*frame, json::find(message.body, "request"), authorId, citizenId);
      !why.empty()) {
    spdlog::warn("[MESH] Refused {} from peer {}: {}", type, message.from, why);
    return answer("refused");
  }
  // Hooks run only for frames that passed every check above, and they run even if the citizen
  // turns out to be absent.
  if (auto hooks = _arrivalHooks.find(type); hooks != _arrivalHooks.end()) {
    for (const auto& hook : hooks->second) hook(citizenId, *frame, message.from);
  }
  if (_gateway.push(citizenId, *frame) > 0) return answer("delivered");
  if (queue) {
    _gateway.queueForLater(citizenId, *frame);
    return answer("queued");
  }
  // Not connected, and the sender asked for no queue, as Mode::PushOnly does.
  answer("absent");
}

}  // namespace mox::node::mesh
