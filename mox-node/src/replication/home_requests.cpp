/*
 * Sends a citizen's request about a contested object (an order, a justice case, a vault, a
 * recovery) to the one node that decides on it, so that two nodes do not decide it differently.
 * The object's own record or the event that made it names its maker, and the maker is its home
 * unless it has been away too long. On the asking side _forward picks the home and _ask relays its
 * answer to the session; on the home side _onRequest checks the citizen's signature, runs the
 * request through the gateway and returns the frames it produced. Coroutines hold a lifeline token
 * and check it after waiting, as this object may have ended meanwhile.
 */
#include "replication/home_requests.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"
#include "common/util/time.h"
#include "gateway/engine_kit.h"
#include "storage/governance_params.h"

namespace mox::node::replication {
namespace {

using json::Json;

// The node where a justice case was opened; empty when the case is not known here.
std::string caseOrigin(sqlite::Database& db, const std::string& caseId) {
  if (caseId.empty()) return {};
  try {
    const auto row =
        db.queryOne("SELECT origin_node FROM justice_cases WHERE case_id = ?1", caseId);
    return row ? json::getString(*row, "origin_node") : std::string();
  } catch (const sqlite::Error&) {
    return {};  // no case has been held here yet
  }
}

// A request that changes a contested object: the answer it gets, and the event that made the
// object, by what the request names.
struct Contested {
  // The result type and echo serve only a refusal sent from here; a decision from the home brings
  // its own frames.
  std::string resultType;
  Json echo;
  std::string madeBy;  // the id of the event that made the object; empty: not known here
  std::string maker;   // the node that made it, when its record here says so
};

// Gives nullopt for an operation that is not contested, which then runs on the node that received
// it. Otherwise either `maker` names the node directly or `madeBy` names an event to look it up
// by; when both are empty, no home is found and the request also stays here.
std::optional<Contested> contested(sqlite::Database& db, const std::string& operation,
                                   const Json& frame) {
  static const std::map<std::string, std::string, std::less<>> kOrderChanges{
      {"EXCHANGE_FILL_ORDER", "EXCHANGE_ORDER_FILLED"},
      {"EXCHANGE_CANCEL_ORDER", "EXCHANGE_ORDER_CANCELLED"},
      {"EXCHANGE_EDIT_ORDER", "EXCHANGE_ORDER_EDITED"},
      {"EXCHANGE_CONFIRM_DELIVERY", "EXCHANGE_DELIVERY_CONFIRMED"}};
  if (const auto change = kOrderChanges.find(operation); change != kOrderChanges.end()) {
    const auto orderId = json::getString(frame, "order_id");
    // The order's own record names its node: an order can be seen here before its listing's
    // event has applied.
    const auto row =
        db.queryOne("SELECT source_node FROM exchange_orders WHERE order_id = ?1", orderId);
    // Both are filled: the callers use the order's own node first and fall back on the listing
    // event only when that is empty.
    return Contested{change->second, Json{{"order_id", orderId}},
                     orderId.empty() ? std::string() : "XLIST-" + orderId,
                     row ? json::getString(*row, "source_node") : std::string()};
  }
  static const std::map<std::string, std::string, std::less<>> kCaseChanges{
      {"JUSTICE_JUROR_RESPOND", "JUSTICE_JUROR_RESPONSE_RESULT"},
      {"JUSTICE_VOTE", "JUSTICE_VOTE_RECORDED"},
      {"JUSTICE_EXPAND_PANEL", "JUSTICE_EXPAND_PANEL_RESULT"}};
  if (const auto change = kCaseChanges.find(operation); change != kCaseChanges.end()) {
    // A case is decided where it was opened: its record names that node.
    const auto caseId = json::getString(frame, "case_id");
    return Contested{change->second, Json{{"case_id", caseId}}, {}, caseOrigin(db, caseId)};
  }
  if (operation == "GUARDIAN_APPROVE") {
    // A recovery is decided where the citizen enrolled: the guardians' approvals meet there.
    const auto citizenId = json::getString(frame, "citizen_id");
    return Contested{"GUARDIAN_APPROVE_RESULT",
                     Json{{"recovery_session_id", json::getString(frame, "recovery_session_id")},
                          {"citizen_id", citizenId}},
                     citizenId.empty() ? std::string() : "ENROLL-" + citizenId, {}};
  }
  if (operation == "ALLOCATION_CLAIM_STAGE2") {
    // A council sits where its vault was locked.
    const auto allocationId = json::getString(frame, "allocation_id");
    return Contested{"ALLOCATION_CLAIM_STAGE2_RESULT",
                     Json{{"allocation_id", allocationId}},
                     allocationId.empty() ? std::string() : "VLOCK-" + allocationId,
                     {}};
  }
  if (operation == "ALLOCATION_COUNCIL_VOTE") {
    // Its record names the node that convened it ('' when this one did).
    const auto* id = json::find(frame, "council_id");
    std::string home;
    // The id may come as a number or as text. Text that is no number makes stoll throw, which is
    // caught below and leaves `home` empty, so the request is handled here.
    if (id && (id->is_number_integer() || id->is_string())) {
      try {
        const auto row = db.queryOne(
            "SELECT home_node FROM councils WHERE id = ?1",
            id->is_string() ? std::stoll(id->get<std::string>()) : id->get<std::int64_t>());
        if (row) home = json::getString(*row, "home_node");
      } catch (const std::exception&) {
      }
    }
    return Contested{
        "ALLOCATION_COUNCIL_VOTE_RESULT",
        Json{{"council_id", id ? *id : Json(nullptr)}, {"vote", json::getString(frame, "vote")}},
        {},
        home};
  }
  if (operation == "ALLOCATION_CLAIM_STAGE1") {
    auto allocationId = json::getString(frame, "allocation_id");
    // A claim may name its vault by key hash alone. The hash is lower-cased first, so "AB12" and
    // "ab12" find the same vault.
    if (allocationId.empty()) {
      const auto keyHash = json::getString(frame, "claim_key_hash");
      std::string lower(keyHash);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (!lower.empty()) {
        // The vault the node would claim: the open one with this key, else the last one.
        if (const auto row = db.queryOne(
                "SELECT id FROM allocations WHERE claim_key_hash = ?1 "
                "ORDER BY status IN ('claimed', 'cancelled'), created_at DESC LIMIT 1",
                lower)) {
          allocationId = json::getString(*row, "id");
        }
      }
    }
    return Contested{"ALLOCATION_CLAIMED", Json{{"allocation_id", allocationId}},
                     allocationId.empty() ? std::string() : "VLOCK-" + allocationId, {}};
  }
  return std::nullopt;
}

}  // namespace

// Hooks into the gateway for requests from this node's own sessions and into the network for
// requests carried by peers. The start time is kept because a maker not seen leaving since then
// has its absence counted from it.
HomeRequests::HomeRequests(CitizenGateway& gateway, mesh::PeerNetwork& network, DatabaseSource db)
    : _gateway(gateway), _network(network), _db(std::move(db)), _nowMs([] { return util::nowMs(); }) {
  _startedAt = _nowMs();
  _gateway.setForwarder(
      [this](const SessionPtr& session, const std::string& operation, const Json& frame) {
        return _lifeline.alive() && _forward(session, operation, frame);
      });
  _network.registerAsyncHandler(kHomeRequest,
                                [this](const mesh::PeerMessage& m) -> asio::awaitable<void> {
                                  if (!_lifeline.alive()) co_return;
                                  auto answering = _onRequest(m);
                                  co_await std::move(answering);
                                });
  // A peer that comes back loses its away mark, so a later absence is counted afresh.
  _network.addPeerListener(
      [this](const mesh::PeerInfo& peer) { _awaySince.erase(peer.nodeId); },
      [this](const mesh::PeerInfo& peer) { _awaySince[peer.nodeId] = _nowMs(); });
}

// Ending the lifeline first lets a suspended _ask or _onRequest see on waking that this object is
// gone and leave without touching it.
HomeRequests::~HomeRequests() {
  _lifeline.end();
  _gateway.setForwarder(nullptr);
}

std::string HomeRequests::_deciding(const std::string& maker) {
  const auto& self = _network.selfId();
  if (maker.empty() || maker == self || _network.peer(maker)) return maker;
  // Away: its objects wait for it, unless it has been away past the governed time.
  std::int64_t hours = kDefaultHandoverHours;
  try {
    hours = storage::GovernanceParams(_db()).getInt("home_handover_hours", kDefaultHandoverHours);
  } catch (const std::exception&) {
  }
  const auto since = _awaySince.contains(maker) ? _awaySince[maker] : _startedAt;
  // With 2 hours governed, the limit is 7,200,000 ms: a maker away 7,199,999 ms still decides, and
  // one millisecond later it is handed over. Zero or fewer hours turn handover off, so its objects
  // wait for as long as it is away.
  if (hours <= 0 || _nowMs() - since < hours * 3'600'000) return maker;
  // The lowest id among this node and its verified peers takes over: nodes that see the same peers
  // reach the same choice without a vote. It is this node itself when no peer's id is lower.
  std::string lowest = self;
  for (const auto& peer : _network.verifiedPeers()) lowest = std::min(lowest, peer.nodeId);
  return lowest;
}

// Finds the node that recorded an event and passes it through _deciding. Enrolment rewards are
// kept as transactions, so "ENROLL-" ids are looked for there as well; an event unknown here gives
// an empty home.
std::string HomeRequests::_homeOfEvent(const std::string& eventId) {
  if (eventId.empty()) return {};
  const auto row = _db().queryOne(
      "SELECT source_node FROM ledger_events WHERE event_id = ?1 UNION ALL "
      "SELECT source_node FROM transactions WHERE tx_id = ?1 AND kind = 'enrollment_reward'",
      eventId);
  return row ? _deciding(json::getString(*row, "source_node")) : std::string();
}

// Gives the same home as _forward would use, but sends nothing.
std::string HomeRequests::homeOfRequest(const std::string& operation, const Json& frame) {
  const auto request = contested(_db(), operation, frame);
  if (!request) return {};
  return request->maker.empty() ? _homeOfEvent(request->madeBy) : _deciding(request->maker);
}

// Finds the home of a ledger entry. For an entry that is not a transfer, the first record naming
// an order, a vault or a justice case settles it, and later records are not looked at; with none,
// the result is empty.
std::string HomeRequests::homeOfEntry(const Json& entry) {
  // A transfer is the sender's: decided where the sender enrolled, as their spend locks are.
  if (json::getString(entry, "kind") == "transfer") {
    return _homeOfEvent("ENROLL-" + json::getString(entry, "from_id"));
  }
  const auto* records = json::find(entry, "records");
  if (!records || !records->is_array()) return {};
  for (const auto& item : *records) {
    const auto* record = json::find(item, "record");
    if (!record) continue;
    const auto engine = json::getString(item, "engine");
    if (engine == "exchange" && !json::getString(*record, "order_id").empty()) {
      return _homeOfEvent("XLIST-" + json::getString(*record, "order_id"));
    }
    if (engine == "vaults" && !json::getString(*record, "id").empty()) {
      return _homeOfEvent("VLOCK-" + json::getString(*record, "id"));
    }
    if (engine == "justice") {
      const auto origin = caseOrigin(_db(), json::getString(*record, "case_id"));
      // The case's record held here wins over the origin the entry itself claims, which counts
      // only while the case is unknown here.
      return _deciding(origin.empty() ? json::getString(*record, "origin_node") : origin);
    }
  }
  return {};
}

// Returns false when this node should run the request itself, and true when it was sent on or
// refused, so that it is not also run here.
bool HomeRequests::_forward(const SessionPtr& session, const std::string& operation,
                            const Json& frame) {
  const auto request = contested(_db(), operation, frame);
  if (!request) return false;
  const auto home =
      request->maker.empty() ? _homeOfEvent(request->madeBy) : _deciding(request->maker);
  if (home.empty() || home == _network.selfId()) return false;
  // The home can be away here only while its handover time still runs; deciding in its place now
  // could contradict what it decided.
  if (!_network.peer(home)) {
    spdlog::info("[HOME] {} of {} refused: its home {} is away", operation,
                 session->citizenId(), home.substr(0, 12));
    _refuse(*session, request->resultType, request->echo, "its home node is not reachable");
    return true;
  }
  asio::co_spawn(_gateway.io(), _ask(session, home, request->resultType, frame, request->echo),
                 asio::detached);
  return true;
}

// The arguments are taken by value because the coroutine is detached and outlives the _forward
// call whose references it was started from. The frame travels unchanged, since the home checks
// the citizen's signature on it.
asio::awaitable<void> HomeRequests::_ask(SessionPtr session, std::string home,
                                         std::string resultType, Json frame, Json echo) {
  const auto alive = _lifeline.token();
  auto asking = _network.request(
      home, kHomeRequest, Json{{"quendal_id", session->citizenId()}, {"frame", frame}}, kHomeWait);
  const auto answer = co_await std::move(asking);
  // The citizen may have disconnected during the wait; the answer is then dropped.
  if (!alive || !session->isOpen()) co_return;
  const auto* frames = answer ? json::find(answer->body, "frames") : nullptr;
  // A refusal from _onRequest carries "error" and no "frames", so it ends here too, and the app
  // gets the same answer as after a timeout.
  if (!answer || answer->type != kHomeDecision || !frames || !frames->is_array()) {
    spdlog::warn("[HOME] {} gave no decision on a request of {}", home.substr(0, 12),
                 session->citizenId());
    co_return _refuse(*session, resultType, echo, "its home node did not answer");
  }
  for (const auto& text : *frames) {
    if (text.is_string()) _gateway.sendText(*session, text.get<std::string>());
  }
}

// Runs a request for a citizen connected to another node. The key comes from this node's own
// citizens table, not from the message, so the peer cannot supply one of its choosing.
asio::awaitable<void> HomeRequests::_onRequest(mesh::PeerMessage message) {
  const auto citizenId = json::getString(message.body, "quendal_id");
  const auto* frame = json::find(message.body, "frame");
  const auto refuse = [&](std::string_view error) {
    _network.reply(message, kHomeDecision, Json{{"error", std::string(error)}});
  };
  if (!frame || !frame->is_object() || citizenId.empty()) co_return refuse("MALFORMED");
  const auto row = _db().queryOne("SELECT public_key FROM citizens WHERE quendal_id = ?1",
                                  citizenId);
  const auto key = row ? crypto::fromHex(json::getString(*row, "public_key")) : std::nullopt;
  if (!key) co_return refuse("UNKNOWN_CITIZEN");
  // The peer only carries the request: the citizen must have signed it, lately, and a peer
  // cannot have it run twice.
  if (!protocol::verifyFrameSignature(*frame, citizenId, *key)) {
    spdlog::warn("[HOME] A request of {} forwarded by {} is not signed by the citizen",
                 citizenId, message.from.substr(0, 12));
    co_return refuse("NOT_SIGNED_BY_CITIZEN");
  }
  const auto now = _nowMs();
  auto signedAt = json::getInt(*frame, "timestamp");
  if (const auto text = json::optString(*frame, "timestamp")) {
    signedAt = std::strtoll(text->c_str(), nullptr, 10);  // some apps sign it as text
  }
  std::erase_if(_forwardedSeen, [&](const auto& seen) { return seen.second < now - kForwardAgeMs; });
  // The signature is noted before the request runs, so a second copy arriving while the first is
  // suspended is refused. emplace fails on a signature already noted, and a request outside the
  // time window is turned down before it is noted at all.
  if (std::llabs(now - signedAt) > kForwardAgeMs ||
      !_forwardedSeen.emplace(json::getString(*frame, "signature"), now).second) {
    spdlog::warn("[HOME] A request of {} forwarded by {} is stale or was run before", citizenId,
                 message.from.substr(0, 12));
    co_return refuse("STALE_REQUEST");
  }
  // Shared with the callback, which collects the frames the gateway would otherwise send to a
  // session; they go back to the asking node together, in order.
  auto texts = std::make_shared<std::vector<std::string>>();
  const auto alive = _lifeline.token();
  // Made first, then awaited: a call with temporaries inside co_await is not safe here.
  auto handling = _gateway.handleForwarded(citizenId, *key, *frame, [texts](std::string text) {
    texts->push_back(std::move(text));
  });
  co_await std::move(handling);
  if (!alive) co_return;
  if (_decided) _decided();
  Json frames = Json::array();
  for (auto& text : *texts) frames.push_back(std::move(text));
  _network.reply(message, kHomeDecision, Json{{"frames", std::move(frames)}});
}

// Builds the refusal from the echo, so the app can match it to the object it asked about, and
// sends it under the result type the operation normally answers with.
void HomeRequests::_refuse(Session& session, const std::string& resultType, const Json& echo,
                           std::string_view reason) {
  auto fields = refusal(kHomeUnavailable, echo);
  fields["reason"] = std::string(reason);
  fields["timestamp"] = _nowMs();
  _gateway.send(session, resultType, fields);
}

}  // namespace mox::node::replication
