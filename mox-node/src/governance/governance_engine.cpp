/*
 * Runs the node's votes on its own settings: value proposals, polls on protocols and settings, and
 * petitions to switch a protocol off, each arriving from a citizen's app or from a peer. An app's
 * request is checked, written to the store, answered, and then sent to the peers with its signed
 * request; a peer's record enters through receive(), is checked again here and is not sent on.
 * Poll and petition outcomes pass through _close() and _end(), where parameters are written. The
 * node a record began on decides it, and others step in only after a grace period. One timer, set
 * again after each change of deadlines, drives sweep().
 */
#include "governance/governance_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/protocol/governance_table.h"
#include "gateway/signed_requests.h"
#include "governance/governance_peer_checks.h"
#include "storage/governance_params.h"

namespace mox::node {
namespace {

using json::Json;
using namespace governance;
namespace table = protocol::governance;

// Fallbacks handed to each read of the matching parameter. Durations are in minutes, so 1440 is
// one day and 10080 seven; the quorum and the two petition shares are written as fractions of one,
// though the petition keys end in _pct.
constexpr double kDefaultQuorumThreshold = 0.01;
constexpr double kDefaultMinPollMinutes = 1440;
constexpr double kDefaultMaxPollMinutes = 10080;
constexpr double kDefaultCooldownDays = 1;
constexpr double kDefaultPetitionThreshold = 0.33;
constexpr double kDefaultPetitionSupermajority = 0.67;
constexpr std::int64_t kDefaultRetentionDays = 30;
constexpr std::size_t kMaxDirectionCharacters = 32;

// Cuts spaces, tabs and line ends from both ends and leaves inner ones alone: "  Lower it \n"
// gives "Lower it". Text of nothing but such characters gives an empty string, which the handlers
// then refuse as a missing title.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Votes cast over all options, which is the figure compared with a quorum: {3, 0, 2} gives 5, and
// an empty tally 0.
std::int64_t sum(const std::vector<std::int64_t>& tally) {
  std::int64_t total = 0;
  for (const auto n : tally) total += n;
  return total;
}

// The four-iterator std::equal compares lengths as well as texts, so a list that is merely a
// prefix of the other fails. Order counts too: a vote is stored as a position in this list, and
// two nodes with the same options in another order would count different things.
bool sameOptions(const std::vector<std::string>& given, std::span<const std::string_view> wanted) {
  return std::equal(given.begin(), given.end(), wanted.begin(), wanted.end());
}

Json textArray(std::span<const std::string_view> texts) {
  Json out = Json::array();
  for (const auto t : texts) out.push_back(std::string(t));
  return out;
}

// One item that is not a string voids the whole list, since dropping it would shift the positions
// of those after it. An empty array is still a list and comes back as an empty vector, left to
// sameOptions() to judge.
std::optional<std::vector<std::string>> optionsOf(const Json& frame) {
  const auto* value = json::find(frame, "options");
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool isPetitionSwitch(std::string_view key) {
  const auto keys = table::petitionSwitches();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// What an app is shown of a petition: the record and how many have signed, counted at the time of
// the call, but not the signatures themselves.
Json petitionView(GovernanceStore& store, const Petition& petition) {
  auto view = petitionJson(petition);
  view["signature_count"] = store.signatureCount(petition.petitionId);
  return view;
}

// How long a poll asked to run `minutes` runs under the current bounds.
std::int64_t pollLengthMs(storage::GovernanceParams& params, double minutes) {
  // The bounds are read at each call, so a decision that changes them counts from the next poll
  // on; a poll already open keeps the closesAt it was given. Passing 0 minutes asks for the
  // shortest length allowed, as _validShape() does.
  return pollDurationMs(minutes, params.getDouble("min_poll_duration", kDefaultMinPollMinutes),
                        params.getDouble("max_poll_duration", kDefaultMaxPollMinutes));
}

// A poll as it travels to the peers: with its creator's signed request.
Json pollRecord(const Poll& poll) {
  auto record = pollJson(poll);
  // The request is kept as text and travels as JSON. It is added only where the text parses; a
  // poll that _weigh() opens is given none, and its peers check it through its petition instead.
  if (auto request = json::parse(poll.request)) record["request"] = std::move(*request);
  return record;
}

// A vote as it travels: with the citizen's signed request, which peers check it by.
Json voteJson(const Vote& v) {
  // A request that does not parse goes out as null, so that the field is there in either case. The
  // poll's id is not part of this form: a vote inside a poll's record takes it from there, and
  // _pollVote() adds it when the vote is sent alone.
  auto request = json::parse(v.request);
  return Json{{"quendal_id", v.citizenId},
              {"option_index", v.optionIndex},
              {"ts", v.ts},
              {"node_id", v.nodeId},
              {"request", request ? std::move(*request) : Json()}};
}

// Like voteJson(), this leaves out the id of what was signed: _petitionSign() adds petition_id
// when it sends one alone, and a receiver of a sync merges it in from the petition around it.
Json signatureJson(const Signature& s) {
  auto request = json::parse(s.request);
  return Json{{"quendal_id", s.citizenId},
              {"ts", s.ts},
              {"request", request ? std::move(*request) : Json()}};
}

// A close as the origin tells it, with the votes it counted so that each peer can count them
// again.
Json closeBody(const Poll& closed, const std::vector<Vote>& votes) {
  Json counted = Json::array();
  for (const auto& v : votes) counted.push_back(voteJson(v));
  return Json{{"poll_id", closed.pollId},
              {"closed_at", closed.closedAt},
              {"quorum_needed", closed.quorumNeeded},
              {"final_tally", closed.finalTally},
              {"result", closed.result},
              {"applied", closed.applied},
              {"votes", std::move(counted)}};
}

}  // namespace

// Registers one handler for each operation in the table below. The handlers keep `this`, so the
// gateway must not call them once the engine is gone. The timer is not made here but in start();
// until then _arm() does nothing, while records can already be stored.
GovernanceEngine::GovernanceEngine(CitizenGateway& gateway, DatabaseSource db)
    // Peers may hand over records before this engine has started: the tables come first.
    : _gateway(gateway), _db(SchemaGuard(std::move(db), &GovernanceStore::ensureSchema)) {
  using Member = void (GovernanceEngine::*)(const GatewayCall&);
  // An operation, the frame type of its answer and the method that serves it. The answer's type is
  // repeated here because the catch below must answer in the right type when a method throws; it
  // has to stay equal to the method's own kType.
  struct Route {
    std::string_view operation;
    std::string_view reply;
    Member member;
  };
  static constexpr Route kRoutes[] = {
      {"MOX_VALUE_STATUS", "MOX_VALUE_STATUS_RESULT", &GovernanceEngine::_valueStatus},
      {"MOX_VALUE_SUBMIT", "MOX_VALUE_SUBMITTED", &GovernanceEngine::_valueSubmit},
      {"GOV_PARAMS_ALL", "GOV_PARAMS_ALL", &GovernanceEngine::_paramsAll},
      {"POLL_CREATE", "POLL_CREATED", &GovernanceEngine::_pollCreate},
      {"POLL_VOTE", "POLL_VOTE_RECORDED", &GovernanceEngine::_pollVote},
      {"POLL_LIST", "POLL_LIST_RESULT", &GovernanceEngine::_pollList},
      {"PETITION_CREATE", "PETITION_RESULT", &GovernanceEngine::_petitionCreate},
      {"PETITION_SIGN", "PETITION_SIGN_RESULT", &GovernanceEngine::_petitionSign},
      {"PETITION_LIST", "PETITION_LIST_RESULT", &GovernanceEngine::_petitionList},
  };
  for (const auto& route : kRoutes) {
    // The route is captured by value, so the handler does not depend on the loop's variable. This
    // catch is the last one for a handler: it covers the store reads and writes that the methods
    // do outside any try of their own.
    _gateway.registerHandler(route.operation, [this, route](const GatewayCall& call) {
      try {
        (this->*route.member)(call);
      } catch (const std::exception& e) {
        // A failure is answered as one, never left to the app's time-out.
        spdlog::error("[GOVERNANCE] {} of {} failed: {}", route.operation, actingCitizen(call),
                      e.what());
        _replies.refuse(call, route.reply, Json::object(), e.what());
      }
    });
  }
}

GovernanceEngine::~GovernanceEngine() {
  stop();
}

asio::awaitable<void> GovernanceEngine::start() {
  // The timer has to exist before sweep(): that ends in _arm(), which returns at once without a
  // timer, and no later deadline would then be waited for.
  _timer = std::make_unique<asio::steady_timer>(_gateway.io());
  // Deadlines that passed while the node was stopped are met now; the timer takes the rest.
  const auto done = sweep();
  if (done > 0)
    spdlog::info("[GOVERNANCE] {} deadlines met that fell while the node was down", done);
  co_return;
}

// Cancelling completes a pending wait with an error, on which its handler does nothing. With the
// timer gone _arm() is a no-op, so records that still come in are stored without starting a new
// wait. A second call finds no timer and changes nothing.
void GovernanceEngine::stop() noexcept {
  if (_timer) _timer->cancel();
  _timer.reset();
}

// ---- who may act

std::optional<std::string> GovernanceEngine::_refusal(const GatewayCall& call, bool change) {
  // Lists pass change = false and are held only to the sender check; whatever writes also needs a
  // signed hello and an enrolled citizen. The order decides which reason an app sees when several
  // apply. No value means the handler may go on.
  if (change && !call.session->signedHello()) return "SIGNATURE_REQUIRED";
  if (namesAnotherActor(call, {"quendal_id"})) return "SENDER_MISMATCH";
  if (change && !_gateway.store().enrollment(actingCitizen(call))) return "NOT_ENROLLED";
  return std::nullopt;
}

// Callers send once their own change is committed, so a failure here is logged and swallowed: it
// must not turn a recorded vote into a refusal. Polls, votes, petitions and signatures have a
// second way to the peers through syncBodies(). Without a broadcast function nothing is sent.
void GovernanceEngine::_send(std::string_view type, const Json& body) {
  if (!_broadcast) return;
  try {
    _broadcast(type, body);
  } catch (const std::exception& e) {
    spdlog::warn("[GOVERNANCE] {} not sent to the peers: {}", type, e.what());
  }
}

bool GovernanceEngine::_isSelf(const std::string& nodeId) const {
  return nodeId == _gateway.nodeId();
}

bool GovernanceEngine::_ownOrOverdue(const std::string& origin, std::int64_t deadline,
                                     std::int64_t nowMs) const {
  // The node a record began on acts as soon as the deadline is reached, this node on another's
  // record only after the grace as well. With a deadline at 1000 and a grace of 500, the origin
  // acts from 1000 on and the others from 1500. _arm() must use the same rule, or the timer would
  // wake at times when nothing is due.
  if (deadline > nowMs) return false;
  return _isSelf(origin) || deadline + kOriginSilenceGrace.count() <= nowMs;
}

// One change may concern several linked keys, and the apps get one frame for each of them.
// `source` adds what caused it, the id of a poll or of a petition. Call it after the commit, since
// apps take the frame as the value now in force.
void GovernanceEngine::_announceChange(const ParamChange& change, const Json& source) {
  for (const auto key : storage::GovernanceParams::linkedKeys(change.key)) {
    spdlog::info("[GOVERNANCE] {} is now \"{}\"", key, change.value);
    _gateway.pushToAll(_gateway.makeFrame("GOVERNANCE_PARAM_ACTIVATED",
                                          merged(Json{{"param_key", std::string(key)},
                                                      {"new_value", change.value},
                                                      {"param_value", change.value},
                                                      {"ts", _gateway.nowMs()}},
                                                 source)));
  }
}

// ---- coin value

void GovernanceEngine::_valueStatus(const GatewayCall& call) {
  // Reading the status needs neither a signed hello nor enrolment, unlike _valueSubmit(); only a
  // frame that names another citizen is turned away.
  constexpr std::string_view kType = "MOX_VALUE_STATUS_RESULT";
  if (namesAnotherActor(call, {"quendal_id"}))
    return _replies.refuse(call, kType, Json::object(), "SENDER_MISMATCH");
  const auto now = _gateway.nowMs();
  const auto epoch = valueEpochOf(now);
  try {
    GovernanceStore store(_db());
    const auto mine = store.proposalOf(epoch, actingCitizen(call));
    // Each field is present even when there is nothing to tell: the rate is 0.0 before a first one
    // is recorded, and my_proposal is null when this citizen has made none in the epoch.
    _replies.reply(call, kType,
                   Json{{"success", true},
                        {"current_usd_rate", store.latestRate().value_or(0.0)},
                        {"current_epoch", epoch},
                        {"vote_count", static_cast<std::int64_t>(store.proposals(epoch).size())},
                        {"citizen_count", _gateway.store().enrolledCount()},
                        {"my_proposal", mine ? Json(*mine) : Json(nullptr)},
                        {"timestamp", now}});
  } catch (const std::exception& e) {
    _replies.refuse(call, kType, Json::object(), e.what());
  }
}

// Takes a citizen's proposal for the current epoch and records the median of the epoch's proposals
// as its rate. Checks come first, then one transaction, then the answer, then the peers, so
// nothing is told that was not stored.
void GovernanceEngine::_valueSubmit(const GatewayCall& call) {
  constexpr std::string_view kType = "MOX_VALUE_SUBMITTED";
  if (!call.session->signedHello()) {
    return _replies.refuse(call, kType, Json::object(), "SIGNATURE_REQUIRED");
  }
  if (namesAnotherActor(call, {"quendal_id"}))
    return _replies.refuse(call, kType, Json::object(), "SENDER_MISMATCH");
  const auto* proposed = json::find(call.frame, "proposed_usd");
  // The finiteness test is needed beside the comparison: NaN <= 0 is false, so NaN would pass
  // that, and infinity would be clamped to the upper bound as if it had been meant.
  if (actingCitizen(call).empty() || !proposed || !proposed->is_number() ||
      !std::isfinite(proposed->get<double>()) || proposed->get<double>() <= 0) {
    return _replies.refuse(call, kType, Json::object(), "Invalid fields");
  }
  if (!_gateway.store().enrollment(actingCitizen(call))) {
    return _replies.refuse(call, kType, Json::object(), "Not enrolled");
  }
  // A positive value outside the range is moved to its nearer end rather than refused, and the
  // answer shows the value used. Peers refuse a value outside the range in receive(), so it is the
  // clamped one that has to be sent.
  const double usd = std::clamp(proposed->get<double>(), kMinProposalUsd, kMaxProposalUsd);
  const auto now = _gateway.nowMs();
  const auto epoch = valueEpochOf(now);
  try {
    auto& db = _db();
    // The proposal and the rate belong together: the list is read back after the new proposal is
    // stored, so the median includes it. With 1, 2 and 9 in the epoch the rate recorded is 2, from
    // 3 proposals.
    sqlite::Transaction tx(db);
    GovernanceStore store(db);
    store.storeProposal(epoch, actingCitizen(call), usd, now);
    const auto all = store.proposals(epoch);
    store.recordRate(epoch, median(all), static_cast<std::int64_t>(all.size()), now);
    tx.commit();
  } catch (const std::exception& e) {
    return _replies.refuse(call, kType, Json::object(), e.what());
  }
  _replies.reply(
      call, kType,
      Json{{"success", true}, {"proposed_usd", usd}, {"epoch", epoch}, {"timestamp", now}});
  _send(kPeerValueProposal, Json{{"quendal_id", actingCitizen(call)},
                                 {"epoch", epoch},
                                 {"proposed_usd", usd},
                                 {"ts", now},
                                 {"request", signedRequest(actingCitizen(call), call.frame)}});
}

void GovernanceEngine::_paramsAll(const GatewayCall& call) {
  _replies.reply(call, "GOV_PARAMS_ALL",
                 Json{{"success", true}, {"params", storage::GovernanceParams(_db()).all()}});
}

// ---- polls

Json GovernanceEngine::_pollView(GovernanceStore& store, const Poll& poll,
                                 const std::string& citizenId, std::int64_t enrolled) {
  // An open poll is counted as it stands now, and its quorum follows the present threshold and
  // enrolment, so both may move between two views. A closed poll shows the tally and quorum stored
  // at its close, whatever has changed since.
  auto view = pollJson(poll);
  auto tally = poll.open() ? store.tally(poll.pollId, poll.options.size()) : poll.finalTally;
  // Makes the tally as long as the option list, so that an app can pair them by position: an empty
  // stored tally on a poll with three options becomes {0, 0, 0}.
  tally.resize(poll.options.size(), 0);
  const auto total = sum(tally);
  const auto quorum = poll.open() ? quorumNeeded(storage::GovernanceParams(_db()).getDouble(
                                                     "quorum_threshold", kDefaultQuorumThreshold),
                                                 enrolled)
                                  : poll.quorumNeeded;
  view["tally"] = tally;
  view["total_votes"] = total;
  view["quorum_needed"] = quorum;
  view["quorum_reached"] = total >= quorum;
  // The counts already stand under "tally" for open and closed polls alike, so the stored field is
  // dropped. "my_vote" is an option's position and is left out when the citizen has not voted.
  view.erase("final_tally");
  if (auto mine = store.voteOf(poll.pollId, citizenId)) view["my_vote"] = *mine;
  return view;
}

// Opens a poll on a protocol or a setting. Whatever can be judged from the frame is checked first,
// then what depends on the store: no open poll on the tag and no cooldown running. The insert
// comes after these, followed by the answer, the peers and the timer.
void GovernanceEngine::_pollCreate(const GatewayCall& call) {
  constexpr std::string_view kType = "POLL_CREATED";
  const auto& frame = call.frame;
  const auto givenId = json::getString(frame, "poll_id");
  const Json echo{{"poll_id", givenId}};
  if (auto refusal = _refusal(call, true)) return _replies.refuse(call, kType, echo, *refusal);

  const auto tag = json::getString(frame, "tag");
  const auto protocol = table::findProtocol(tag);
  const auto setting = table::findSetting(tag);
  if (!protocol && !setting) return _replies.refuse(call, kType, echo, "UNKNOWN_TAG");
  const auto wanted = table::pollOptions(tag);
  const auto options = optionsOf(frame);
  // The choices are fixed by the tag's table entry and an app cannot make up its own; a refusal
  // carries the right list. Changes are later derived from the option that won, so its text has to
  // be one the table knows.
  if (!options || !sameOptions(*options, wanted)) {
    return _replies.refuse(call, kType, echo, "INVALID_OPTIONS",
                           Json{{"options", textArray(wanted)}});
  }
  const auto title = cutToCharacters(trimmed(json::getString(frame, "title")), kMaxTitleCharacters);
  if (title.empty()) return _replies.refuse(call, kType, echo, "MISSING_FIELDS");

  const auto now = _gateway.nowMs();
  auto& db = _db();
  storage::GovernanceParams params(db);
  GovernanceStore store(db);
  if (auto open = store.openPollOn(tag)) {
    return _replies.refuse(call, kType, echo, "POLL_ALREADY_OPEN",
                           Json{{"open_poll_id", open->pollId}});
  }
  // The wait runs from the last close on this tag, whatever its outcome. Parts of a day count, so
  // 0.5 is twelve hours, and a negative setting counts as 0. A poll asked for exactly at `until`
  // is allowed.
  if (auto last = store.lastCloseOn(tag)) {
    const auto cooldownDays = params.getDouble("re_proposal_cooldown_days", kDefaultCooldownDays);
    const auto until = *last + std::llround(std::max(0.0, cooldownDays) * kDayMs);
    if (now < until)
      return _replies.refuse(call, kType, echo, "COOLDOWN", Json{{"cooldown_until", until}});
  }

  // A duration that is absent, zero or negative leaves the default in place. The value is not
  // bounded here; pollLengthMs() does that when closesAt is set.
  double requested = kDefaultPollMinutes;
  if (auto minutes = json::optDouble(frame, "duration_minutes"); minutes && *minutes > 0) {
    requested = *minutes;
  }
  Poll poll;
  poll.pollId = givenId;
  // The app's id is kept when it is valid and free. Otherwise one is made from time and tag, for
  // instance "poll_1700000000000_fees" for a tag "fees", and if that is taken too, a fresh record
  // id. The answer's poll_id may therefore differ from the one asked for, while refusals echo the
  // given one.
  if (!isValidRecordId(poll.pollId) || store.poll(poll.pollId)) {
    poll.pollId = "poll_" + std::to_string(now) + "_" + tag;
    if (store.poll(poll.pollId)) poll.pollId = makeRecordId("POLL");
  }
  poll.tag = tag;
  // For a protocol the poll acts on its switch, for a setting on the parameter that has the tag's
  // own name. _validShape() holds peers' polls to the same pairing, so the two have to change
  // together.
  poll.paramKey = protocol ? std::string(protocol->switchKey) : tag;
  poll.question = title;
  poll.description =
      cutToCharacters(trimmed(json::getString(frame, "description")), kMaxDescriptionCharacters);
  poll.options = *options;
  poll.direction =
      cutToCharacters(json::getString(frame, "direction", "activate"), kMaxDirectionCharacters);
  poll.createdBy = actingCitizen(call);
  poll.createdAt = now;
  poll.closesAt = now + pollLengthMs(params, requested);
  poll.originNode = _gateway.nodeId();
  // The creator's signed request is stored with the poll, because each peer that gets the poll,
  // now or in a later sync, checks its creation by it.
  poll.request = json::compact(signedRequest(actingCitizen(call), frame));
  if (!store.insertPoll(poll)) return _replies.refuse(call, kType, echo, "POLL_ID_EXISTS");

  spdlog::info("[GOVERNANCE] poll {} on {} opened by {}, closing at minute {}", poll.pollId, tag,
               poll.createdBy, poll.closeEpoch());
  _replies.reply(call, kType,
                 Json{{"success", true},
                      {"poll_id", poll.pollId},
                      {"close_epoch", poll.closeEpoch()},
                      {"poll", _pollView(store, poll, actingCitizen(call),
                                         _gateway.store().enrolledCount())}});
  _send(kPeerPoll, pollRecord(poll));
  _arm();
}

void GovernanceEngine::_pollVote(const GatewayCall& call) {
  constexpr std::string_view kType = "POLL_VOTE_RECORDED";
  const auto pollId = json::getString(call.frame, "poll_id");
  const Json echo{{"poll_id", pollId}};
  if (auto refusal = _refusal(call, true)) return _replies.refuse(call, kType, echo, *refusal);
  if (pollId.empty()) return _replies.refuse(call, kType, echo, "MISSING_FIELDS");
  const auto now = _gateway.nowMs();
  auto& db = _db();
  GovernanceStore store(db);
  const auto poll = store.poll(pollId);
  if (!poll) return _replies.refuse(call, kType, echo, "POLL_NOT_FOUND");
  // Both tests are needed: a poll stays open in the store until sweep() or a peer's close reaches
  // it, and a vote in between must not count. A vote at exactly closesAt is already too late.
  if (!poll->open() || now >= poll->closesAt)
    return _replies.refuse(call, kType, echo, "POLL_CLOSED");
  const auto option = json::getString(call.frame, "option");
  // The app names the option by its text and the store keeps its position: the third option of a
  // poll is stored as 2. A text that is not in this poll's list is refused.
  const auto found = std::find(poll->options.begin(), poll->options.end(), option);
  if (found == poll->options.end()) return _replies.refuse(call, kType, echo, "INVALID_OPTION");
  const Vote vote{pollId,
                  actingCitizen(call),
                  static_cast<int>(found - poll->options.begin()),
                  now,
                  _gateway.nodeId(),
                  json::compact(signedRequest(actingCitizen(call), call.frame))};
  // The first vote stands. A second one changes nothing and is answered with the position of the
  // vote already held, or -1 if the store gives none.
  if (!store.addVote(vote)) {
    return _replies.refuse(
        call, kType, echo, "ALREADY_VOTED",
        Json{{"my_vote", store.voteOf(pollId, actingCitizen(call)).value_or(-1)}});
  }
  const auto tally = store.tally(pollId, poll->options.size());
  _replies.reply(call, kType,
                 Json{{"success", true},
                      {"poll_id", pollId},
                      {"option", option},
                      {"tally", tally},
                      {"total_votes", sum(tally)}});
  _gateway.pushToAll(_gateway.makeFrame(
      "POLL_COUNT_UPDATE",
      Json{{"poll_id", pollId}, {"tally", tally}, {"total_votes", sum(tally)}, {"ts", now}}));
  // Peers read the option from option_index; the text beside it is not used by _receiveVote().
  auto told = voteJson(vote);
  told["poll_id"] = pollId;
  told["option"] = option;
  _send(kPeerPollVote, told);
}

void GovernanceEngine::_pollList(const GatewayCall& call) {
  constexpr std::string_view kType = "POLL_LIST_RESULT";
  const auto status = json::getString(call.frame, "status", kOpen);
  const Json echo{{"status", status}};
  if (auto refusal = _refusal(call, false)) {
    // Even a refusal carries an empty "polls" list, so the app finds the same field in either
    // answer.
    return _replies.refuse(call, kType, echo, *refusal, Json{{"polls", Json::array()}});
  }
  auto& db = _db();
  GovernanceStore store(db);
  const auto now = _gateway.nowMs();
  std::vector<Poll> polls;
  // Only the closed status selects past polls; any other word lists the open ones. Closed polls go
  // back as far as the retention, with 30 days as the fallback, and a negative setting counts as 0
  // days.
  if (status == kClosed) {
    const auto days =
        storage::GovernanceParams(db).getInt("poll_retention_days", kDefaultRetentionDays);
    polls = store.closedSince(now - std::max<std::int64_t>(0, days) * kDayMs);
  } else {
    polls = store.openPolls();
  }
  const auto enrolled = _gateway.store().enrolledCount();
  Json list = Json::array();
  const auto& citizenId = actingCitizen(call);
  for (const auto& poll : polls) list.push_back(_pollView(store, poll, citizenId, enrolled));
  _replies.succeed(call, kType, echo, Json{{"polls", std::move(list)}});
}

// Closes a poll whose time has come, from the votes and the enrolment as this node holds them.
// Called by sweep(), which has checked that this node may decide. It works on a copy and leaves
// the writing to _close().
bool GovernanceEngine::_decide(const Poll& poll, std::int64_t nowMs) {
  auto& db = _db();
  GovernanceStore store(db);
  const auto threshold =
      storage::GovernanceParams(db).getDouble("quorum_threshold", kDefaultQuorumThreshold);
  Poll closed = poll;
  closed.status = std::string(kClosed);
  closed.closedAt = nowMs;
  closed.finalTally = store.tally(poll.pollId, poll.options.size());
  // The quorum is fixed at the close, not when the poll opened: citizens enrolled in the meantime
  // count towards it.
  closed.quorumNeeded = quorumNeeded(threshold, _gateway.store().enrolledCount());
  const auto top = topOption(poll, closed.finalTally);
  closed.result = top.value_or("");
  // A result is recorded even where it has no effect. With a quorum of 5 and a tally of {3, 1}
  // only 4 have voted, so the first option may stand as the result while applied is false. An
  // option for which changeFor() gives no change is not applied either.
  closed.applied =
      sum(closed.finalTally) >= closed.quorumNeeded && top && changeFor(poll, *top).has_value();
  // Only the origin tells the peers, since they refuse a close from another node. One that steps
  // in for a silent origin closes the poll for itself.
  return _close(closed, _isSelf(poll.originNode));
}

// The one place where a poll is closed, whether decided here, reported by a peer or ended by its
// petition passing. Status, parameter and petition change in one transaction; log, frames to the
// apps and word to the peers follow the commit. Returns false, with nothing announced, when the
// store did not close the poll.
bool GovernanceEngine::_close(const Poll& closed, bool announce) {
  auto& db = _db();
  GovernanceStore store(db);
  auto change = closed.applied ? changeFor(closed, closed.result) : std::nullopt;
  {
    sqlite::Transaction tx(db);
    // A decision that reaches this node after a later one on the same topic is recorded but
    // writes nothing: the later decision stands.
    if (change) {
      // For example, a close from 500 that arrives when the tag's last one was at 700 is stored,
      // but its change is dropped. Two closes at the same moment do not count as later, so the one
      // that comes second writes.
      if (auto last = store.lastCloseOn(closed.tag); last && *last > closed.closedAt) {
        change.reset();
      }
    }
    if (!store.closePoll(closed)) return false;
    if (change) storage::GovernanceParams(db).set(change->key, change->value);
    // Closing a petition's poll ends the petition with it. The return value is ignored because the
    // petition may have ended first: _end() comes through here for the poll of a petition that
    // passed on signatures alone.
    if (!closed.petitionId.empty()) store.endPetition(closed.petitionId, kDecided, closed.closedAt);
    tx.commit();
  }
  const auto total = sum(closed.finalTally);
  spdlog::info("[GOVERNANCE] poll {} closed: {} of {} votes needed, result \"{}\"{}", closed.pollId,
               total, closed.quorumNeeded, closed.result, change ? "" : ", nothing changes");
  // "applied" tells the apps whether this node wrote a change, so it is false for a decision
  // overtaken by a later one. The peers instead get closed.applied in closeBody() and settle for
  // themselves whether a later decision stands.
  _gateway.pushToAll(
      _gateway.makeFrame("POLL_CLOSED", Json{{"poll_id", closed.pollId},
                                             {"constitution_tag", closed.tag},
                                             {"status", std::string(kClosed)},
                                             {"result", closed.result},
                                             {"tally", closed.finalTally},
                                             {"total_votes", total},
                                             {"quorum_needed", closed.quorumNeeded},
                                             {"quorum_reached", total >= closed.quorumNeeded},
                                             {"applied", change.has_value()},
                                             {"ts", _gateway.nowMs()}}));
  if (change) _announceChange(*change, Json{{"poll_id", closed.pollId}});
  if (announce) _send(kPeerPollClose, closeBody(closed, store.votes(closed.pollId)));
  _arm();
  return true;
}

// ---- petitions

void GovernanceEngine::_petitionCreate(const GatewayCall& call) {
  constexpr std::string_view kType = "PETITION_RESULT";
  const auto& frame = call.frame;
  const auto paramKey = json::getString(frame, "param_key");
  const Json echo{{"param_key", paramKey}};
  if (auto refusal = _refusal(call, true)) return _replies.refuse(call, kType, echo, *refusal);
  // A petition can only be raised against a listed switch, only to turn it off, and only while it
  // is on. At most one may be open on a switch at a time, so that signatures are not split between
  // two.
  if (!isPetitionSwitch(paramKey)) return _replies.refuse(call, kType, echo, "INVALID_PARAM_KEY");
  const auto direction = json::getString(frame, "direction", "deactivate");
  if (direction != "deactivate") return _replies.refuse(call, kType, echo, "INVALID_DIRECTION");
  const auto title = cutToCharacters(trimmed(json::getString(frame, "title")), kMaxTitleCharacters);
  if (title.empty()) return _replies.refuse(call, kType, echo, "MISSING_FIELDS");
  auto& db = _db();
  if (storage::GovernanceParams(db).get(paramKey) != table::kSwitchOn) {
    return _replies.refuse(call, kType, echo, "SWITCH_NOT_ACTIVE");
  }
  GovernanceStore store(db);
  if (auto open = store.openPetitionOn(paramKey)) {
    return _replies.refuse(call, kType, echo, "PETITION_ALREADY_OPEN",
                           Json{{"petition_id", open->petitionId}});
  }
  const auto now = _gateway.nowMs();
  Petition petition;
  petition.petitionId = makeRecordId("PET");
  petition.paramKey = paramKey;
  petition.direction = direction;
  petition.title = title;
  petition.description =
      cutToCharacters(trimmed(json::getString(frame, "description")), kMaxDescriptionCharacters);
  petition.createdBy = actingCitizen(call);
  petition.createdAt = now;
  petition.expiresAt = now + kPetitionLifetimeMs;
  petition.originNode = _gateway.nodeId();
  {
    // The petition and its first signature are stored together, so it is not kept without its
    // creator's signature. The signature takes the same `now` as createdAt: a peer rebuilds it
    // from the petition's creator and creation time, and the two nodes would otherwise hold
    // different records.
    sqlite::Transaction tx(db);
    if (!store.insertPetition(petition))
      return _replies.refuse(call, kType, echo, "PETITION_ID_EXISTS");
    // Asking for it is the creator's signature.
    store.addSignature({petition.petitionId, petition.createdBy, now,
                        json::compact(signedRequest(petition.createdBy, frame))});
    tx.commit();
  }
  spdlog::info("[GOVERNANCE] petition {} against {} started by {}", petition.petitionId, paramKey,
               petition.createdBy);
  _replies.reply(call, kType,
                 Json{{"success", true},
                      {"petition_id", petition.petitionId},
                      {"param_key", paramKey},
                      {"signature_count", 1},
                      {"enrolled", _gateway.store().enrolledCount()},
                      {"petition", petitionView(store, petition)}});
  auto told = petitionJson(petition);
  told["request"] = signedRequest(petition.createdBy, frame);
  _send(kPeerPetition, told);
  // The creator's signature alone may be enough: with 2 enrolled it is half of them, above the
  // fallback 0.33 for a poll. Weighing comes after the petition was sent, because peers refuse a
  // petition's poll as long as they do not have the petition.
  _weigh(petition.petitionId);
  _arm();
}

void GovernanceEngine::_petitionSign(const GatewayCall& call) {
  constexpr std::string_view kType = "PETITION_SIGN_RESULT";
  const auto petitionId = json::getString(call.frame, "petition_id");
  const Json echo{{"petition_id", petitionId}};
  if (auto refusal = _refusal(call, true)) return _replies.refuse(call, kType, echo, *refusal);
  if (petitionId.empty()) return _replies.refuse(call, kType, echo, "MISSING_FIELDS");
  auto& db = _db();
  GovernanceStore store(db);
  const auto petition = store.petition(petitionId);
  if (!petition) return _replies.refuse(call, kType, echo, "PETITION_NOT_FOUND");
  const auto now = _gateway.nowMs();
  if (!petition->open()) {
    return _replies.refuse(call, kType, echo, "PETITION_CLOSED",
                           Json{{"status", petition->status}});
  }
  // The expiry only matters until a poll is linked. From then on the petition lasts as long as its
  // poll, and further signatures are taken because they may still reach the share that passes it
  // without the poll.
  if (petition->pollId.empty() && now >= petition->expiresAt) {
    return _replies.refuse(call, kType, echo, "PETITION_EXPIRED");
  }
  const Signature signature{petitionId, actingCitizen(call), now,
                            json::compact(signedRequest(actingCitizen(call), call.frame))};
  if (!store.addSignature(signature)) {
    return _replies.refuse(call, kType, echo, "ALREADY_SIGNED",
                           Json{{"signature_count", store.signatureCount(petitionId)}});
  }
  _replies.reply(call, kType,
                 Json{{"success", true},
                      {"petition_id", petitionId},
                      {"signature_count", store.signatureCount(petitionId)},
                      {"enrolled", _gateway.store().enrolledCount()}});
  auto told = signatureJson(signature);
  told["petition_id"] = petitionId;
  _send(kPeerPetitionSign, told);
  // Only the petition's origin acts on a new signature. On another node the signature is stored
  // and sent, and the origin weighs it when it arrives in _receiveSignature().
  if (_isSelf(petition->originNode)) _weigh(petitionId);
}

void GovernanceEngine::_petitionList(const GatewayCall& call) {
  constexpr std::string_view kType = "PETITION_LIST_RESULT";
  if (auto refusal = _refusal(call, false)) {
    return _replies.refuse(call, kType, Json::object(), *refusal,
                           Json{{"petitions", Json::array()}});
  }
  // Lists open petitions only, including those whose poll is already running.
  GovernanceStore store(_db());
  Json list = Json::array();
  for (const auto& petition : store.openPetitions()) list.push_back(petitionView(store, petition));
  _replies.reply(call, kType,
                 Json{{"success", true},
                      {"petitions", std::move(list)},
                      {"enrolled", _gateway.store().enrolledCount()}});
}

// Acts on the number of signatures, and is called on the petition's origin only. With 100 enrolled
// and the fallback shares, 20 signatures do nothing, 40 open a poll and 70 switch the protocol off
// at once. It reads the petition anew and can be called at any time: a petition that has ended is
// left alone.
void GovernanceEngine::_weigh(const std::string& petitionId) {
  auto& db = _db();
  GovernanceStore store(db);
  const auto petition = store.petition(petitionId);
  if (!petition || !petition->open()) return;
  storage::GovernanceParams params(db);
  const auto count = store.signatureCount(petitionId);
  const auto enrolled = _gateway.store().enrolledCount();
  const auto now = _gateway.nowMs();
  // The higher share is tested first and also while a poll is running, so enough signatures end
  // the matter before the poll closes. Tested second, it would not be reached once a poll is
  // linked.
  if (reachesShare(count, enrolled,
                   params.getDouble("petition_supermajority_pct", kDefaultPetitionSupermajority))) {
    _end(*petition, kPassed, now, true);
    return;
  }
  // A petition gets one poll: once pollId is set, more signatures at the lower share change
  // nothing.
  if (!petition->pollId.empty() ||
      !reachesShare(count, enrolled,
                    params.getDouble("petition_threshold_pct", kDefaultPetitionThreshold))) {
    return;
  }
  const auto protocol = table::protocolOfSwitch(petition->paramKey);
  if (!protocol) return;
  // A poll already open on the protocol has to close first; the sweep tries again.
  if (store.openPollOn(protocol->tag)) return;
  Poll poll;
  // The id follows from the petition's, so a second attempt for the same petition meets the same
  // id in the store and insertPoll() can turn it down.
  poll.pollId = "poll_" + petition->petitionId;
  poll.tag = std::string(protocol->tag);
  poll.paramKey = petition->paramKey;
  poll.question = "Deactivate " + std::string(protocol->title) + "?";
  poll.description = petition->title;
  for (const auto option : table::petitionPollOptions()) poll.options.emplace_back(option);
  poll.direction = "deactivate";
  poll.createdBy = petition->createdBy;
  poll.createdAt = now;
  // Petitioners do not choose a length: the default applies, brought within the current bounds.
  poll.closesAt = now + pollLengthMs(params, kDefaultPollMinutes);
  poll.originNode = _gateway.nodeId();
  poll.petitionId = petition->petitionId;
  {
    // Poll and link go in together. A poll without the link would leave the petition to expire on
    // its own date and let _weigh() try again.
    sqlite::Transaction tx(db);
    if (!store.insertPoll(poll)) return;
    store.linkPoll(petition->petitionId, poll.pollId);
    tx.commit();
  }
  spdlog::info("[GOVERNANCE] petition {} reached {} of {} citizens: poll {} opened",
               petition->petitionId, count, enrolled, poll.pollId);
  _send(kPeerPoll, pollRecord(poll));
  _arm();
}

// Ends a petition as passed or expired, here or on a peer's word, and for a passed one writes the
// switch off in the same transaction. The decided status a peer may report also comes through here
// and writes nothing. Returns false, with nothing told, when the store did not end it.
bool GovernanceEngine::_end(const Petition& petition, std::string_view status, std::int64_t nowMs,
                            bool announce) {
  auto& db = _db();
  GovernanceStore store(db);
  const ParamChange off{petition.paramKey, std::string(table::kSwitchOff)};
  {
    sqlite::Transaction tx(db);
    if (!store.endPetition(petition.petitionId, status, nowMs)) return false;
    if (status == kPassed) storage::GovernanceParams(db).set(off.key, off.value);
    tx.commit();
  }
  spdlog::info("[GOVERNANCE] petition {} against {} {}", petition.petitionId, petition.paramKey,
               status);
  if (status == kPassed) _announceChange(off, Json{{"petition_id", petition.petitionId}});
  if (announce) {
    _send(kPeerPetitionEnd, Json{{"petition_id", petition.petitionId},
                                 {"status", std::string(status)},
                                 {"ended_at", nowMs}});
  }
  // Signatures alone decided it: its poll ends without effect.
  if (status == kPassed && !petition.pollId.empty()) {
    // The counts so far are kept for the record, but the result is emptied and applied is false,
    // so _close() derives no change from them: the switch was already written above. The peers are
    // told only if this end is announced and the poll began here.
    if (auto poll = store.poll(petition.pollId); poll && poll->open()) {
      Poll closed = *poll;
      closed.status = std::string(kClosed);
      closed.closedAt = nowMs;
      closed.finalTally = store.tally(poll->pollId, poll->options.size());
      closed.result.clear();
      closed.applied = false;
      _close(closed, announce && _isSelf(poll->originNode));
    }
  }
  _arm();
  return true;
}

// ---- deadlines

int GovernanceEngine::sweep() {
  // One reading of the clock serves the whole pass, so each record is held to the same moment. A
  // failure is caught here rather than passed on, so that _arm() still runs and the timer keeps
  // going; what was not done is due again at the next pass.
  const auto now = _gateway.nowMs();
  int done = 0;
  try {
    GovernanceStore store(_db());
    for (const auto& poll : store.openPolls()) {
      // The first test keeps _decide() from running on a poll that is not this node's to close
      // yet. A poll that _decide() could not close is not counted as done.
      if (_ownOrOverdue(poll.originNode, poll.closesAt, now) && _decide(poll, now)) ++done;
    }
    for (const auto& petition : store.openPetitions()) {
      if (!petition.pollId.empty()) continue;  // ends with its poll
      if (_ownOrOverdue(petition.originNode, petition.expiresAt, now)) {
        // When this node steps in for a silent origin, it lets the petition expire for itself
        // only; peers take an end from the origin alone.
        if (_end(petition, kExpired, now, _isSelf(petition.originNode))) ++done;
      } else if (_isSelf(petition.originNode)) {
        _weigh(petition.petitionId);  // a poll that could not open before may open now
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("[GOVERNANCE] the deadline sweep failed: {}", e.what());
  }
  _arm();
  return done;
}

// Sets the timer to the earliest deadline among open polls and petitions without a poll. It starts
// from the store each time rather than from the change at hand, so a caller only has to call it
// after adding or ending something.
void GovernanceEngine::_arm() {
  if (!_timer) return;
  auto next = std::numeric_limits<std::int64_t>::max();
  const auto deadline = [&](const std::string& origin, std::int64_t at) {
    // Another node's deadline is moved back by the grace, as _ownOrOverdue() does: waking at the
    // bare deadline would find nothing to do.
    next = std::min(next, _isSelf(origin) ? at : at + kOriginSilenceGrace.count());
  };
  try {
    GovernanceStore store(_db());
    for (const auto& poll : store.openPolls()) deadline(poll.originNode, poll.closesAt);
    for (const auto& petition : store.openPetitions()) {
      if (petition.pollId.empty()) deadline(petition.originNode, petition.expiresAt);
    }
  } catch (const std::exception& e) {
    spdlog::error("[GOVERNANCE] reading the next deadline failed: {}", e.what());
  }
  // The largest value stands for no deadline at all and is passed through untouched; the cap below
  // turns it into the longest wait. Otherwise one millisecond is added so that the sweep falls
  // after the deadline: at 4000 with a deadline at 5000 the wait is 1001 ms. A deadline already
  // past gives 0.
  const auto waitMs = next == std::numeric_limits<std::int64_t>::max()
                          ? std::numeric_limits<std::int64_t>::max()
                          : std::max<std::int64_t>(next - _gateway.nowMs() + 1, 0);
  // Setting a new expiry cancels the wait before it, whose handler then gets an error and does not
  // sweep, so however often this is called one wait remains. The cap also brings regular sweeps,
  // in which a petition held up by another poll on its protocol is weighed again.
  _timer->expires_after(
      std::min<std::chrono::milliseconds>(std::chrono::milliseconds(waitMs), kLongestSweepWait));
  _timer->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

// ---- the mesh

bool GovernanceEngine::_validShape(const Poll& poll) {
  if (!isValidRecordId(poll.pollId)) return false;
  // A poll runs at least the shortest length this node allows: a peer's poll that closes at
  // once would let a single vote decide.
  storage::GovernanceParams params(_db());
  if (poll.closesAt - poll.createdAt < pollLengthMs(params, 0)) return false;
  // A petition's poll must concern a switch open to petitions, carry the tag of that switch's
  // protocol and offer the petition options. It is kept apart from the ordinary polls below, whose
  // options come from their tag.
  if (!poll.petitionId.empty()) {
    const auto protocol = table::protocolOfSwitch(poll.paramKey);
    return isPetitionSwitch(poll.paramKey) && protocol && protocol->tag == poll.tag &&
           sameOptions(poll.options, table::petitionPollOptions());
  }
  // The tag decides which parameter a poll may touch, here by the protocol's switch and below by
  // the setting's own name. A peer cannot pair a harmless tag with another parameter, since
  // changes are derived from the poll later on.
  if (auto protocol = table::findProtocol(poll.tag)) {
    return poll.paramKey == protocol->switchKey &&
           sameOptions(poll.options, table::pollOptions(poll.tag));
  }
  return table::findSetting(poll.tag) && poll.paramKey == poll.tag &&
         sameOptions(poll.options, table::pollOptions(poll.tag));
}

// Notes which peer sent the record and why it was turned down, then returns false so that a caller
// can refuse and leave in one statement. Records that are merely already known or not yet usable
// do not come here.
bool GovernanceEngine::_refuse(const std::string& fromNode, std::string_view recordId,
                               const std::string& why) {
  _refusals.refuse(fromNode, recordId, why);
  return false;
}

// Stores a peer's vote if it passes checkVote(), and returns whether it was new. `announce` is
// false where votes come in bulk, within a close or a sync: the apps would otherwise get a count
// for each of them.
bool GovernanceEngine::_receiveVote(const Json& body, bool announce, const std::string& fromNode) {
  const auto* request = json::find(body, "request");
  // Fields that are absent get values that can be recognised: -1 for the option, empty text for
  // the request. A vote without poll or citizen is dropped at once; the rest is for checkVote() to
  // judge.
  Vote vote{json::getString(body, "poll_id"), json::getString(body, "quendal_id"),
            static_cast<int>(json::getInt(body, "option_index", -1)), json::getInt(body, "ts"),
            json::getString(body, "node_id"), request ? json::compact(*request) : std::string()};
  if (vote.pollId.empty() || vote.citizenId.empty()) return false;
  auto& db = _db();
  GovernanceStore store(db);
  const auto poll = store.poll(vote.pollId);
  // A vote is checked against its poll: one that comes first is carried again by the close.
  if (!poll || !poll->open()) return false;
  if (store.voteOf(vote.pollId, vote.citizenId)) return false;
  const auto check = checkVote(db, *poll, vote, request ? *request : Json());
  // Two kinds of failure are told apart: a refusal is recorded against the peer, while a check
  // that is neither passed nor refused only leaves the vote out for now.
  if (check.refused()) {
    return _refuse(fromNode, "the vote of " + vote.citizenId + " in " + vote.pollId, check.reason);
  }
  if (!check.ok() || !store.addVote(vote)) return false;
  if (!announce) return true;
  const auto tally = store.tally(poll->pollId, poll->options.size());
  _gateway.pushToAll(_gateway.makeFrame("POLL_COUNT_UPDATE", Json{{"poll_id", poll->pollId},
                                                                  {"tally", tally},
                                                                  {"total_votes", sum(tally)},
                                                                  {"ts", _gateway.nowMs()}}));
  return true;
}

// Closes a poll on its origin's word or from a sync, but only after counting again. The votes that
// came along are taken in first, while the poll is still open here, because _receiveVote() takes
// none for a closed one. Then the claim is compared with the recount, and _close() writes what
// follows.
bool GovernanceEngine::_receiveClose(Poll claimed, const Json& votes,
                                     const std::string& fromNode) {
  auto& db = _db();
  GovernanceStore store(db);
  const auto open = store.poll(claimed.pollId);
  if (!open || !open->open()) return false;
  if (votes.is_array()) {
    for (const auto& vote : votes) {
      // The returned value is ignored on purpose: a vote already held or turned down does not stop
      // the others, and the recount below includes just those this node has stored.
      _receiveVote(merged(vote, Json{{"poll_id", claimed.pollId}}), false, fromNode);
    }
  }
  const auto recount = store.tally(open->pollId, open->options.size());
  const auto quorumHere = quorumNeeded(
      storage::GovernanceParams(db).getDouble("quorum_threshold", kDefaultQuorumThreshold),
      _gateway.store().enrolledCount());
  if (const auto check = checkClose(*open, claimed, recount, quorumHere, _gateway.nowMs());
      !check.ok()) {
    return _refuse(fromNode, claimed.pollId, check.reason);
  }
  // What the close writes follows from the recount, whatever the peer said of it.
  Poll closed = *open;
  closed.status = std::string(kClosed);
  closed.closedAt = claimed.closedAt;
  closed.quorumNeeded = claimed.quorumNeeded;
  closed.result = claimed.result;
  // Where the close names a result or claims an effect, the tally stored is this node's own. With
  // neither, as for a poll ended by its petition, the peer's counts are kept for the record; the
  // result is then empty, so no parameter can follow from them.
  if (!claimed.result.empty() || claimed.applied) closed.finalTally = recount;
  else closed.finalTally = claimed.finalTally;
  // Worked out anew from the recount, the quorum and the table rather than copied from the peer.
  // With a quorum of 10 and 8 votes found here it is false, even if the peer said the change
  // applied.
  closed.applied = !closed.result.empty() && sum(recount) >= closed.quorumNeeded &&
                   changeFor(closed, closed.result).has_value();
  return _close(closed, false);
}

// Stores a peer's signature if the petition is open here and the check passes. The signature may
// be the one that tips the balance, so the petition's origin weighs it at once; other nodes only
// keep it and wait for the origin's word.
bool GovernanceEngine::_receiveSignature(const Json& body, const std::string& fromNode) {
  const auto* request = json::find(body, "request");
  Signature signature{json::getString(body, "petition_id"), json::getString(body, "quendal_id"),
                      json::getInt(body, "ts"),
                      request ? json::compact(*request) : std::string()};
  if (signature.petitionId.empty() || signature.citizenId.empty()) return false;
  auto& db = _db();
  GovernanceStore store(db);
  const auto petition = store.petition(signature.petitionId);
  if (!petition || !petition->open()) return false;
  const auto check = checkSignature(db, *petition, signature, request ? *request : Json());
  if (check.refused()) {
    return _refuse(fromNode, "the signature of " + signature.citizenId + " on " +
                                 signature.petitionId,
                   check.reason);
  }
  if (!check.ok() || !store.addSignature(signature)) return false;
  if (_isSelf(petition->originNode)) _weigh(petition->petitionId);
  return true;
}

// Takes a peer's word that a petition ended only where this node's own records bear it out. What
// counts as proof depends on the status, and an unknown status is refused. On success _end()
// applies it without telling the peers again.
bool GovernanceEngine::_receiveEnd(const Petition& petition, std::string_view status,
                                   std::int64_t endedAt, const std::string& fromNode) {
  auto& db = _db();
  GovernanceStore store(db);
  const auto now = _gateway.nowMs();
  // The allowance covers clocks that differ a little between nodes; an end beyond it is refused
  // whatever its status.
  if (endedAt > now + kSignedSkewMs) return _refuse(fromNode, petition.petitionId, "an end in the future");
  if (status == kPassed) {
    // Its signatures as this node verified them must reach the share that passes it.
    const auto count = store.signatureCount(petition.petitionId);
    const auto enrolled = _gateway.store().enrolledCount();
    // With the fallback share of 0.67 and 100 enrolled here, 50 verified signatures are refused.
    // Signatures therefore have to be taken in before the end, which is the order the sync below
    // keeps.
    if (!reachesShare(count, enrolled,
                      storage::GovernanceParams(db).getDouble("petition_supermajority_pct",
                                                              kDefaultPetitionSupermajority))) {
      return _refuse(fromNode, petition.petitionId,
                     fmt::format("passed with {} signed of {} citizens", count, enrolled));
    }
  } else if (status == kExpired) {
    if (endedAt < petition.expiresAt) {
      return _refuse(fromNode, petition.petitionId, "expired before its time");
    }
  } else if (status == kDecided) {
    // Its poll's close ends it; a word alone does not.
    const auto poll = petition.pollId.empty() ? std::nullopt : store.poll(petition.pollId);
    if (!poll || poll->open()) {
      return _refuse(fromNode, petition.petitionId, "decided without its poll's close");
    }
  } else {
    return _refuse(fromNode, petition.petitionId, "an end of no known kind");
  }
  return _end(petition, status, endedAt, false);
}

// Takes one record from a peer and returns true only if something here changed. Each type is
// checked against local state and its signed request, and what comes alone, other than proposals,
// votes and signatures, must come from the node the record began on. An unknown type or an
// exception gives false.
bool GovernanceEngine::receive(std::string_view type, const Json& body,
                               const std::string& fromNode) {
  try {
    auto& db = _db();
    GovernanceStore store(db);
    if (type == kPeerValueProposal) {
      const auto citizen = json::getString(body, "quendal_id");
      const auto epoch = json::getInt(body, "epoch", -1);
      const auto usd = json::getDouble(body, "proposed_usd", -1);
      // Written as a negated range so that NaN, for which both comparisons are false, is turned
      // down as well. The fallback of -1 does the same for an epoch or value that is absent.
      if (citizen.empty() || epoch < 0 || !(usd >= kMinProposalUsd && usd <= kMaxProposalUsd)) {
        return false;
      }
      const auto* request = json::find(body, "request");
      const auto check = checkProposal(db, citizen, epoch, usd, request ? *request : Json());
      const auto id = "the value proposal of " + citizen + " in epoch " + std::to_string(epoch);
      if (check.refused()) return _refuse(fromNode, id, check.reason);
      if (!check.ok()) return false;
      // As in _valueSubmit(), the proposal is stored before the list is read, and the rate goes in
      // with it, so the recorded median covers the new value.
      sqlite::Transaction tx(db);
      store.storeProposal(epoch, citizen, usd, json::getInt(body, "ts"));
      const auto all = store.proposals(epoch);
      store.recordRate(epoch, median(all), static_cast<std::int64_t>(all.size()), _gateway.nowMs());
      tx.commit();
      return true;
    }
    if (type == kPeerPoll) {
      auto poll = pollFromJson(body);
      if (!poll || !poll->open()) return false;
      if (poll->originNode != fromNode || !_validShape(*poll)) {
        return _refuse(fromNode, poll->pollId, "a poll this node would not open");
      }
      if (!poll->petitionId.empty()) {
        // A petition's poll has no signed request of its own. What vouches for it is the petition,
        // which must already be here and have begun on the same node.
        const auto petition = store.petition(poll->petitionId);
        if (!petition || petition->originNode != fromNode) {
          return _refuse(fromNode, poll->pollId, "a petition's poll not from the petition");
        }
      } else if (const auto check = checkPollCreation(db, *poll); !check.ok()) {
        return check.refused() ? _refuse(fromNode, poll->pollId, check.reason) : false;
      }
      if (!store.insertPoll(*poll)) return false;
      if (!poll->petitionId.empty()) store.linkPoll(poll->petitionId, poll->pollId);
      _arm();
      return true;
    }
    if (type == kPeerPollVote) return _receiveVote(body, true, fromNode);
    if (type == kPeerPollClose) {
      auto poll = store.poll(json::getString(body, "poll_id"));
      if (!poll || !poll->open()) return false;
      if (poll->originNode != fromNode) {
        return _refuse(fromNode, poll->pollId, "a close not from the poll's origin");
      }
      // The claim starts as a copy of the local poll, and only the fields a close decides are
      // taken from the message. Question, options, tag and origin stay as this node has them.
      Poll claimed = *poll;
      claimed.status = std::string(kClosed);
      claimed.closedAt = json::getInt(body, "closed_at");
      claimed.quorumNeeded = json::getInt(body, "quorum_needed");
      if (const auto* tally = json::find(body, "final_tally"); tally && tally->is_array()) {
        // An entry that is not a whole number counts as 0 instead of being skipped, because each
        // position stands for an option: {4, "x", 2} has to become {4, 0, 2}.
        for (const auto& n : *tally)
          claimed.finalTally.push_back(n.is_number_integer() ? n.get<std::int64_t>() : 0);
      }
      claimed.result = json::getString(body, "result");
      claimed.applied = json::getBool(body, "applied");
      return _receiveClose(std::move(claimed), body.value("votes", Json::array()), fromNode);
    }
    if (type == kPeerPetition) {
      auto petition = petitionFromJson(body);
      if (!petition || !petition->open()) return false;
      if (petition->originNode != fromNode || !isPetitionSwitch(petition->paramKey)) {
        return _refuse(fromNode, petition->petitionId, "a petition this node would not open");
      }
      const auto* request = json::find(body, "request");
      // Rebuilds the creator's signature from the petition itself, with createdAt as its time,
      // just as _petitionCreate() stored it. The petition is accepted only if that signature
      // passes.
      const Signature creator{petition->petitionId, petition->createdBy, petition->createdAt,
                              request ? json::compact(*request) : std::string()};
      const auto check = checkSignature(db, *petition, creator, request ? *request : Json());
      if (check.refused()) return _refuse(fromNode, petition->petitionId, check.reason);
      if (!check.ok()) return false;
      // A petition already known returns before the commit; a new one is kept only together with
      // its creator's signature.
      sqlite::Transaction tx(db);
      if (!store.insertPetition(*petition)) return false;
      store.addSignature(creator);
      tx.commit();
      _arm();
      return true;
    }
    if (type == kPeerPetitionSign) return _receiveSignature(body, fromNode);
    if (type == kPeerPetitionEnd) {
      const auto petition = store.petition(json::getString(body, "petition_id"));
      if (!petition || !petition->open()) return false;
      if (petition->originNode != fromNode) {
        return _refuse(fromNode, petition->petitionId, "an end not from the petition's origin");
      }
      return _receiveEnd(*petition, json::getString(body, "status"),
                         json::getInt(body, "ended_at", _gateway.nowMs()), fromNode);
    }
    if (type == kPeerSync) {
      // A sync is taken record by record, without one transaction around it: what went in before a
      // failure stays, and a bad record is skipped while the rest goes on. The sender need not be
      // the origin here, so each record rests on its signed requests and on the recount.
      bool changed = false;
      // Closed polls in the order they closed, so a later decision is written last.
      const auto listOf = [&](std::string_view key) {
        const auto* list = json::find(body, key);
        return list && list->is_array() ? *list : Json::array();
      };
      // Petitions first, so that a petition's poll finds its petition; their ends last, once
      // the polls that decide them are in.
      const auto petitionRecords = listOf("petitions");
      std::vector<Petition> ended;
      for (const auto& record : petitionRecords) {
        auto petition = petitionFromJson(record);
        if (!petition || !isPetitionSwitch(petition->paramKey)) continue;
        const auto signatures = record.value("signatures", Json::array());
        if (!store.petition(petition->petitionId)) {
          // Taken only on its creator's signed request, as when its origin announced it.
          Json request;
          // Finds the creator's request among the signatures, where syncBodies() puts it; if the
          // creator appears more than once, the last one counts. Without one, the check gets an
          // empty request.
          for (const auto& s : signatures) {
            if (json::getString(s, "quendal_id") == petition->createdBy) {
              request = s.value("request", Json());
            }
          }
          const Signature creator{petition->petitionId, petition->createdBy, petition->createdAt,
                                  json::compact(request)};
          const auto check = checkSignature(db, *petition, creator, request);
          if (check.refused()) _refuse(fromNode, petition->petitionId, check.reason);
          if (!check.ok()) continue;
        }
        // Even an ended petition goes in as open, because signatures are taken only by an open
        // one. Its end is applied further down, after it has been checked against them.
        Petition open = *petition;
        open.status = std::string(kOpen);
        open.endedAt = 0;
        // The call stands on the left of the || so that it runs each time. The other way round,
        // the first success would make the rest be skipped.
        changed = store.insertPetition(open) || changed;
        for (const auto& signature : signatures) {
          changed = _receiveSignature(merged(signature, Json{{"petition_id", petition->petitionId}}),
                                      fromNode) ||
                    changed;
        }
        if (!petition->open()) ended.push_back(*petition);
      }
      const auto pollRecords = listOf("polls");
      // The pointers lead into pollRecords, which therefore has to be a named copy that outlives
      // this list. They give access to each poll's votes, which the parsed Poll does not hold.
      std::vector<std::pair<Poll, const Json*>> polls;
      for (const auto& record : pollRecords) {
        auto poll = pollFromJson(record);
        if (poll && _validShape(*poll)) polls.emplace_back(std::move(*poll), &record);
      }
      std::stable_sort(polls.begin(), polls.end(), [](const auto& a, const auto& b) {
        return a.first.closedAt < b.first.closedAt;
      });
      for (const auto& [poll, record] : polls) {
        // Only a poll that is new here has its creation checked. For one already known the insert
        // changes nothing that matters, and its votes or its close are still taken in below.
        if (!store.poll(poll.pollId)) {
          const auto check = poll.petitionId.empty()
                                 ? checkPollCreation(db, poll)
                                 : (store.petition(poll.petitionId)
                                        ? mesh::RecordCheck::pass()
                                        : mesh::RecordCheck::refuse("a petition's poll without "
                                                                    "its petition"));
          if (check.refused()) _refuse(fromNode, poll.pollId, check.reason);
          if (!check.ok()) continue;
        }
        // A closed poll is first stored as open for the same reason as a petition: _receiveClose()
        // takes votes and closes only while it is open here, and so recounts it like any other
        // close.
        Poll open = poll;
        open.status = std::string(kOpen);
        changed = store.insertPoll(open) || changed;
        if (!poll.petitionId.empty()) store.linkPoll(poll.petitionId, poll.pollId);
        const auto votes = record->value("votes", Json::array());
        if (poll.open()) {
          for (const auto& vote : votes) {
            changed = _receiveVote(merged(vote, Json{{"poll_id", poll.pollId}}), false, fromNode) ||
                      changed;
          }
        } else {
          changed = _receiveClose(poll, votes, fromNode) || changed;
        }
      }
      // A poll closed in the loop above may have ended its petition already, so the local state is
      // read again. Only status and time come from the peer; the rest, such as the switch to turn
      // off, is this node's own record.
      for (const auto& petition : ended) {
        if (auto local = store.petition(petition.petitionId); local && local->open()) {
          changed = _receiveEnd(*local, petition.status, petition.endedAt, fromNode) || changed;
        }
      }
      _arm();
      return changed;
    }
  } catch (const std::exception& e) {
    spdlog::warn("[GOVERNANCE] {} from {} not applied: {}", type, fromNode.substr(0, 12), e.what());
  }
  return false;
}

// Gathers what a peer may lack, as bodies of about maxBytes each for the sync branch of receive():
// open polls and petitions, and those ended within the retention, with their votes and signatures.
// A record too large for one body is spread over several. With nothing to hand over the result is
// empty.
std::vector<Json> GovernanceEngine::syncBodies(std::size_t maxBytes) {
  auto& db = _db();
  GovernanceStore store(db);
  const auto days =
      storage::GovernanceParams(db).getInt("poll_retention_days", kDefaultRetentionDays);
  const auto since = _gateway.nowMs() - std::max<std::int64_t>(0, days) * kDayMs;

  // One record to hand over: `list` under the record's `listKey`; `reopened` is the record as
  // it stood while open, sent with every part of the list but the last.
  struct Record {
    std::string_view section;  // "polls" or "petitions"
    std::string_view listKey;  // "votes" or "signatures"
    Json record;
    Json reopened;
    Json list;
  };
  std::vector<Record> records;
  const auto addPoll = [&](const Poll& poll) {
    Json votes = Json::array();
    for (const auto& v : store.votes(poll.pollId)) votes.push_back(voteJson(v));
    // A receiver closes a poll on the votes it has by then, so a closed record beside half its
    // votes would fail the recount. With the votes in three parts, the first two go with the poll
    // as open and only the last with the close, when the others are already stored.
    Poll open = poll;
    open.status = std::string(kOpen);
    records.push_back({"polls", "votes", pollRecord(poll), pollRecord(open), std::move(votes)});
  };
  const auto addPetition = [&](const Petition& petition) {
    Json signatures = Json::array();
    for (const auto& s : store.signatures(petition.petitionId)) {
      signatures.push_back(signatureJson(s));
    }
    Petition open = petition;
    open.status = std::string(kOpen);
    open.endedAt = 0;
    records.push_back({"petitions", "signatures", petitionJson(petition), petitionJson(open),
                       std::move(signatures)});
  };
  // Petitions before polls: a petition's poll is taken only where its petition is.
  for (const auto& petition : store.openPetitions()) addPetition(petition);
  for (const auto& petition : store.endedSince(since)) addPetition(petition);
  for (const auto& poll : store.openPolls()) addPoll(poll);
  for (const auto& poll : store.closedSince(since)) addPoll(poll);

  const auto emptyBody = [] {
    return Json{{"polls", Json::array()}, {"petitions", Json::array()}};
  };
  const auto sizeOf = [](const Json& value) { return json::compact(value).size(); };
  std::vector<Json> bodies;
  auto body = emptyBody();
  auto bodyBytes = sizeOf(body);
  const auto add = [&](std::string_view section, Json piece) {
    const auto bytes = sizeOf(piece) + 1;  // and its comma
    // Starts a new body when the piece would pass the limit, but only if the current one holds
    // something. A piece that is too large by itself thus gets a body of its own, larger than
    // maxBytes, and no empty body is sent.
    if (bodyBytes + bytes > maxBytes && bodyBytes > sizeOf(emptyBody())) {
      bodies.push_back(std::exchange(body, emptyBody()));
      bodyBytes = sizeOf(body);
    }
    body[std::string(section)].push_back(std::move(piece));
    bodyBytes += bytes;
  };
  for (auto& r : records) {
    // The list in parts that each fit a body beside their record (at least one item a part).
    const auto frame = sizeOf(r.record) + 2 * r.listKey.size() + sizeOf(emptyBody()) + 8;
    const auto room = maxBytes > frame ? maxBytes - frame : 0;
    // Begins with one empty part, so that a record without votes or signatures is still sent once.
    std::vector<Json> parts{Json::array()};
    std::size_t partBytes = 0;
    for (auto& item : r.list) {
      const auto bytes = sizeOf(item) + 1;
      // With room for 600 bytes and items of 250, a part holds two, as a third would make 750;
      // five items give three parts. The test for an empty part lets an item larger than the room
      // go in alone instead of opening parts without end.
      if (!parts.back().empty() && partBytes + bytes > room) {
        parts.push_back(Json::array());
        partBytes = 0;
      }
      parts.back().push_back(std::move(item));
      partBytes += bytes;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Parts are added in order, so the one that carries the record's real state comes last. The
      // bodies have to reach the peer in the order returned for the same reason.
      auto piece = i + 1 < parts.size() ? r.reopened : r.record;
      piece[std::string(r.listKey)] = std::move(parts[i]);
      add(r.section, std::move(piece));
    }
  }
  if (bodyBytes > sizeOf(emptyBody())) bodies.push_back(std::move(body));
  return bodies;
}

}  // namespace mox::node
