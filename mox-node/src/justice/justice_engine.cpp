/*
 * Runs disputes between citizens: a plaintiff opens a case and puts up a bond, randomly drawn
 * jurors accept and vote, and the verdict settles the bond and any trade escrow. App requests,
 * peer records and a deadline timer all work on the same stored cases and seats. The node that
 * opened a case is its origin: it draws jurors, counts votes and settles, while other nodes keep a
 * checked copy and decide only when the origin stays silent past a grace period. Changes are
 * committed first, then sent to citizens and peers, and _arm sets the next deadline.
 */
#include "justice/justice_engine.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "gateway/signed_requests.h"
#include "justice/justice_peer_checks.h"
#include "ledger/holds.h"
#include "ledger/ledger_events.h"
#include "storage/governance_params.h"

namespace mox::node {
namespace {

using json::Json;
using namespace justice;

constexpr std::int64_t kSeedsPerCoin = 1'000'000;
// These stand in for governance parameters that are not set. The bond is in coins and becomes
// seeds in _record, so 10 coins are 10,000,000 seeds.
constexpr double kDefaultBondCoins = 10;
constexpr std::int64_t kDefaultMinJury = 3;
constexpr std::int64_t kDefaultMaxJury = 7;
constexpr double kDefaultResponseWindowHours = 48;

// Yields capitals, digits and a hyphen, all of which validCaseId accepts. Uniqueness is not
// checked here: a clash shows up in _record, when the insert fails.
std::string newCaseId() {
  auto hex = crypto::randomHex(8);
  // toupper is undefined for negative values, hence the unsigned char parameter.
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "CASE-" + hex;
}

// Guards ids picked by an app. The id becomes part of ledger event names such as "BOND-" plus the
// id, so its length and alphabet are limited before anything is stored.
bool validCaseId(const std::string& id) {
  return !id.empty() && id.size() <= kMaxCaseIdLength &&
         std::all_of(id.begin(), id.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// The vote in the node's words from either name the apps use.
std::optional<std::string_view> voteOf(const Json& frame) {
  // The second name is read only when the first gives nothing, so an unknown word under `vote`
  // ends in nullopt even if `verdict` holds a good one.
  auto word = json::optString(frame, "vote");
  if (!word) word = json::optString(frame, "verdict");
  if (!word) return std::nullopt;
  // Both vocabularies are folded into one here, because ballots are stored and sent to peers as
  // kConviction or kDismissal while verdicts use kUphold and kDismiss.
  if (*word == kConviction || *word == kUphold) return kConviction;
  if (*word == kDismissal || *word == kDismiss) return kDismissal;
  return std::nullopt;
}

// The way back from a stored ballot to the app's word; anything that is not a stored ballot word
// gives an empty view.
std::string_view appVote(std::string_view vote) {
  if (vote == kConviction) return kUphold;
  if (vote == kDismissal) return kDismiss;
  return {};
}

// The seats a peer's case record carries.
Json seatsOf(const Json& record) {
  const auto* seats = json::find(record, "jurors");
  return seats && seats->is_array() ? *seats : Json::array();
}

// Cuts UTF-8 text without splitting a character: continuation bytes (10xxxxxx) are not counted,
// and the cut falls where character number count + 1 begins. With "aéb", four bytes, and a count
// of 2, the loop stops at the "b" at index 3 and returns the three bytes of "aé". Text that is
// short enough comes back whole.
std::string cutToCharacters(const std::string& text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count) {
      return text.substr(0, i);
    }
  }
  return text;
}

}  // namespace

// Connects the engine to the gateway: one handler per route, and a hello listener that repeats
// unanswered invitations. The callbacks capture this, so none may run once the engine is gone.
JusticeEngine::JusticeEngine(CitizenGateway& gateway, DatabaseSource db)
    // Peers may hand over cases before this engine has started: the tables come first.
    : _gateway(gateway), _db(SchemaGuard(std::move(db), &JusticeStore::ensureSchema)) {
  using Member = void (JusticeEngine::*)(const GatewayCall&);
  struct Route {
    std::string_view operation;
    std::string_view reply;
    Member member;
  };
  static constexpr Route kRoutes[] = {
      {"JUSTICE_DISPUTE_OPEN", "JUSTICE_DISPUTE_OPENED", &JusticeEngine::_open},
      {"JUSTICE_DISPUTE_LIST", "JUSTICE_MY_CASES_RESULT", &JusticeEngine::_list},
      {"JUSTICE_JUROR_RESPOND", "JUSTICE_JUROR_RESPONSE_RESULT", &JusticeEngine::_respond},
      {"JUSTICE_VOTE", "JUSTICE_VOTE_RECORDED", &JusticeEngine::_vote},
      {"JUSTICE_EXPAND_PANEL", "JUSTICE_EXPAND_PANEL_RESULT", &JusticeEngine::_expand},
  };
  for (const auto& route : kRoutes) {
    // The route is copied into the handler; its views point at string literals and stay valid. Its
    // reply name serves only the failure answer below, since the member functions name their own
    // replies.
    _gateway.registerHandler(route.operation, [this, route](const GatewayCall& call) {
      try {
        (this->*route.member)(call);
      } catch (const std::exception& e) {
        // A failure is answered as one, never left to the app's time-out.
        spdlog::error("[JUSTICE] {} of {} failed: {}", route.operation, actingCitizen(call),
                      e.what());
        _replies.refuse(call, route.reply, {{"case_id", json::getString(call.frame, "case_id")}},
                        e.what());
      }
    });
  }
  // Invitations are pushed, not queued, so a juror who was away gets them here. A failure is
  // logged and does not travel on into the gateway.
  _gateway.addHelloListener([this](const SessionPtr& session) {
    try {
      _resendInvitations(session->citizenId());
    } catch (const std::exception& e) {
      spdlog::warn("[JUSTICE] invitations for {} not sent: {}", session->citizenId(), e.what());
    }
  });
}

JusticeEngine::~JusticeEngine() {
  stop();
}

asio::awaitable<void> JusticeEngine::start() {
  // The timer must exist before the sweep below, because the sweep ends in _arm, which does
  // nothing without a timer.
  _timer.emplace(
      _gateway.io(), [this] { return _gateway.nowMs(); }, kLongestSweepWait, [this] { sweep(); });
  // Deadlines that passed while the node was stopped are met now; the timer takes the rest.
  if (const auto done = sweep(); done > 0) {
    spdlog::info("[JUSTICE] {} deadlines met that fell while the node was down", done);
  }
  co_return;
}

// May be called more than once, as the destructor does after an explicit stop. Without the timer
// _arm returns at once, so a request or peer record handled after this schedules no further sweep.
void JusticeEngine::stop() noexcept {
  _timer.reset();
}

// ---- who may act

std::optional<std::string_view> JusticeEngine::_refusal(const GatewayCall& call,
                                                        std::string_view actorKey) {
  // Returns the first code that applies, or nullopt when the citizen may act. The frame may name
  // its actor under `quendal_id` or under the request's own key, such as `plaintiff_id`, and must
  // not name anybody but the session's citizen.
  if (!call.session->signedHello()) return "SIGNATURE_REQUIRED";
  if (namesAnotherActor(call, {"quendal_id", actorKey})) return "SENDER_MISMATCH";
  if (!_gateway.store().enrollment(actingCitizen(call))) return "NOT_ENROLLED";
  return std::nullopt;
}

// Sending is best effort: with no broadcast set nothing happens, and an exception is logged,
// because the local change has been made by then and has to stand. A peer that misses a message
// about an open case can still get it through syncBodies.
void JusticeEngine::_sendPeers(std::string_view type, const Json& body) {
  if (!_broadcast) return;
  try {
    _broadcast(type, body);
  } catch (const std::exception& e) {
    spdlog::warn("[JUSTICE] {} not sent to the peers: {}", type, e.what());
  }
}

// ---- opening

JusticeEngine::Opened JusticeEngine::_record(sqlite::Database& db, Case c) {
  // Fills in what the node decides itself, then stores the case, seats the jury and holds the bond
  // in one transaction. The refusals below return before the commit, so that no case is left
  // behind without a jury or without its bond. Invitations and peer messages are left to
  // announceOpened.
  storage::GovernanceParams params(db);
  JusticeStore store(db);
  // The parameter is in coins, the ledger counts seeds: 2.5 coins become 2,500,000. Rounding
  // instead of truncating keeps a floating-point residue from costing a seed.
  c.bondSeeds = std::llround(params.getDouble("dispute_bond_amount", kDefaultBondCoins) *
                             static_cast<double>(kSeedsPerCoin));
  c.originNode = _gateway.nodeId();
  c.expiresAt = c.createdAt + kCaseLengthMs;
  // The plaintiff's request travels with the case: the other nodes check it opened it.
  c.request = currentSignedRequest().value_or(Json());
  // The bond travels to every node as a ledger event; each node settles it with the verdict.
  ledger::EventCapture bond("BOND-" + c.caseId, "justice_bond");
  sqlite::Transaction tx(db);
  if (!store.insertCase(c)) return std::string_view("CASE_ID_EXISTS");
  // At least one seat is asked for; a parameter of zero or less would otherwise draw nobody and
  // have the case refused for lack of jurors.
  const auto minJury =
      std::max<std::int64_t>(1, params.getInt("justice_min_jury_size", kDefaultMinJury));
  // A short draw is accepted: with a minimum of 3 and two candidates the case opens with two
  // jurors. Only an empty draw refuses it.
  if (_seat(db, c, static_cast<int>(minJury), c.createdAt).empty()) {
    return std::string_view("NO_JURORS_AVAILABLE");
  }
  // A bond parameter of zero or less means no hold is made, and takeVerdict likewise skips its
  // bond check for such a case.
  if (c.bondSeeds > 0) {
    // Holds are keyed by engine and case id, so an existing hold means that the id is taken. Any
    // outcome other than these two is reported as a lack of balance.
    switch (ledger::hold(db, kHoldEngine, c.caseId, c.plaintiffId, c.bondSeeds,
                         ledger::HoldKind::Bond, c.createdAt)) {
      case ledger::HoldOutcome::Held:
        break;
      case ledger::HoldOutcome::AlreadyHeld:
        return std::string_view("CASE_ID_EXISTS");
      default:
        return std::string_view("INSUFFICIENT_BALANCE_FOR_BOND");
    }
  }
  // Saved before the commit, so that the ledger event and the hold it describes become durable
  // together.
  bond.save(db, c.createdAt, c.originNode);
  tx.commit();
  spdlog::info("[JUSTICE] case {} opened by {} against {}, bond {} seeds", c.caseId, c.plaintiffId,
               c.defendantId, c.bondSeeds);
  return c.caseId;
}

// Draws up to count jurors at random and stores them as invited; the result holds those really
// stored and may be shorter or empty. It opens no transaction, so a caller that changes another
// seat at the same time wraps both. Inviting the jurors and telling the peers is also the caller's
// part.
std::vector<Juror> JusticeEngine::_seat(sqlite::Database& db, const Case& c, int count,
                                        std::int64_t nowMs) {
  JusticeStore store(db);
  auto pool = store.candidates(c);
  // A negative window is treated as zero, and fractions of an hour count because the rounding
  // comes after the conversion to milliseconds.
  const auto windowMs = std::llround(
      std::max(0.0, storage::GovernanceParams(db).getDouble("justice_response_window_hours",
                                                            kDefaultResponseWindowHours)) *
      static_cast<double>(kHourMs));
  std::vector<Juror> seated;
  // Ends when enough draws were made or the pool is used up. The pool is tested before the draw,
  // so the random bound is never zero.
  while (count-- > 0 && !pool.empty()) {
    const auto pick = crypto::randomUniform(static_cast<std::uint32_t>(pool.size()));
    Juror juror{c.caseId, pool[pick], std::string(kInvited), nowMs, nowMs + windowMs, "", 0,
                Json(), Json()};
    // Drawn candidates leave the pool, so nobody is picked twice in one call. A candidate whose
    // seat cannot be stored still uses up one draw.
    pool.erase(pool.begin() + pick);
    if (store.putJuror(juror)) seated.push_back(std::move(juror));
  }
  return seated;
}

void JusticeEngine::_invite(const Case& c, const Juror& juror) {
  // Whole hours, rounded down: a window of 90 minutes is shown as 1. The exact limit is in
  // `expires_at`, which here is the juror's answer deadline and not the end of the case.
  const auto windowHours = (juror.respondBy - juror.invitedAt) / kHourMs;
  _gateway.push(juror.jurorId, _gateway.makeFrame("JUSTICE_JUROR_INVITE",
                                                  Json{{"case_id", c.caseId},
                                                       {"plaintiff_id", c.plaintiffId},
                                                       {"defendant_id", c.defendantId},
                                                       {"claim_amount", c.claimSeeds},
                                                       {"track", c.track},
                                                       {"memo", c.memo},
                                                       {"expires_at", juror.respondBy},
                                                       {"response_window_hours", windowHours},
                                                       {"ts", _gateway.nowMs()}}));
}

// Runs on each hello. A session without a citizen id has no seats to look up, and an invitation
// whose case is not found is skipped.
void JusticeEngine::_resendInvitations(const std::string& citizenId) {
  if (citizenId.empty()) return;
  JusticeStore store(_db());
  for (const auto& seat : store.invitationsOf(citizenId)) {
    if (auto c = store.findCase(seat.caseId)) _invite(*c, seat);
  }
}

// Has to run after the case is committed, since it reads the case and its seats back from the
// store. openTradeCase does not call it: whoever opens a case that way must do so, or the peers
// are not told, the jurors hear of it only at their next hello and no deadline is armed.
void JusticeEngine::announceOpened(const std::string& caseId) {
  JusticeStore store(_db());
  const auto c = store.findCase(caseId);
  if (!c) return;
  auto seats = Json::array();
  for (const auto& seat : store.jurors(caseId)) {
    seats.push_back(jurorJson(seat));
    if (seat.status == kInvited) _invite(*c, seat);
  }
  // The seats travel inside the case record, so a peer can take the case and its jury in one
  // transaction.
  auto record = caseJson(*c);
  record["jurors"] = std::move(seats);
  _sendPeers(kPeerCase, record);
  _arm();
}

// Opens a case for a disputed exchange order, with the whole escrow as the claim. The order id
// stored here is what later makes _close settle the escrow along with the bond. None of the checks
// in _refusal run, so the caller must already know that the plaintiff is who they claim to be;
// bond, origin and end are added by _record.
JusticeEngine::Opened JusticeEngine::openTradeCase(sqlite::Database& db,
                                                   const TradeDispute& dispute) {
  Case c;
  c.caseId = newCaseId();
  c.plaintiffId = dispute.plaintiffId;
  c.defendantId = dispute.defendantId;
  c.track = "exchange";
  c.orderId = dispute.orderId;
  c.claimSeeds = dispute.escrowSeeds;
  c.memo = "Exchange order " + dispute.orderId;
  c.createdAt = _gateway.nowMs();
  return _record(db, std::move(c));
}

void JusticeEngine::_open(const GatewayCall& call) {
  constexpr std::string_view kType = "JUSTICE_DISPUTE_OPENED";
  const auto& frame = call.frame;
  auto caseId = json::getString(frame, "case_id");
  if (auto refusal = _refusal(call, "plaintiff_id"))
    return _replies.refuse(call, kType, {{"case_id", caseId}}, *refusal);
  // Settled before the remaining checks, so that later refusals name the id the case would have
  // had.
  if (caseId.empty()) caseId = newCaseId();
  const Json echo{{"case_id", caseId}};
  if (!validCaseId(caseId)) return _replies.refuse(call, kType, echo, "INVALID_CASE_ID");
  const auto named = json::getString(frame, "defendant_id");
  if (named.empty()) return _replies.refuse(call, kType, echo, "MISSING_FIELDS");

  auto& db = _db();
  Case c;
  c.caseId = caseId;
  c.plaintiffId = actingCitizen(call);
  c.track = json::getString(frame, "track", "transaction");
  c.createdAt = _gateway.nowMs();
  // The other party: a citizen by id, or the other side of one of the plaintiff's transactions
  // (by id or hash).
  if (_gateway.store().enrollment(named)) {
    // An enrolled citizen's id takes precedence; only a name that is not one is looked up as a
    // transaction. The query requires the plaintiff to be one of its two sides, so a transaction
    // between other people finds nothing.
    c.defendantId = named;
  } else if (auto tx = db.queryOne(
                 "SELECT tx_id, from_id, to_id, amount_seeds FROM transactions WHERE "
                 "(tx_id = ?1 OR tx_hash = ?1) AND (from_id = ?2 OR to_id = ?2) LIMIT 1",
                 named, c.plaintiffId)) {
    // Takes the side that is not the plaintiff: if A paid B and B complains, A is the defendant. A
    // transfer to oneself yields the plaintiff again and is refused below.
    const auto from = json::getString(*tx, "from_id");
    c.defendantId = from == c.plaintiffId ? json::getString(*tx, "to_id") : from;
    c.txId = json::getString(*tx, "tx_id");
    c.claimSeeds = json::getInt(*tx, "amount_seeds");
  } else {
    return _replies.refuse(call, kType, echo, "DEFENDANT_NOT_FOUND");
  }
  if (c.defendantId == c.plaintiffId)
    return _replies.refuse(call, kType, echo, "CANNOT_DISPUTE_SELF");

  // The claim is what the citizen asks for, under either name; it is shown, never taken.
  for (const auto key : {"amount_seeds", "claim_amount"}) {
    // A positive claim replaces the transaction's amount, and the later name wins: a transaction
    // of 500 with `amount_seeds` 300 and `claim_amount` 200 gives a claim of 200. Zero or a
    // negative number changes nothing.
    if (auto claim = json::optInt(frame, key); claim && *claim > 0) c.claimSeeds = *claim;
  }
  // Overlong text is shortened and the case still opens, while too many or too large images below
  // refuse it.
  c.memo = cutToCharacters(json::getString(frame, "memo", json::getString(frame, "description")),
                           kMaxMemoCharacters);
  c.evidenceHash = cutToCharacters(json::getString(frame, "evidence_hash"), 128);
  if (const auto* images = json::find(frame, "evidence_images"); images && !images->is_null()) {
    if (!images->is_array() || images->size() > kMaxEvidenceImages) {
      return _replies.refuse(call, kType, echo, "TOO_MANY_EVIDENCE_IMAGES");
    }
    for (const auto& image : *images) {
      // Decoding serves to validate the image and to measure its real size, as base64 is about a
      // third longer. What is kept is the string as it was sent.
      const auto bytes =
          image.is_string() ? crypto::base64Decode(image.get<std::string>()) : std::nullopt;
      if (!bytes) return _replies.refuse(call, kType, echo, "INVALID_EVIDENCE_IMAGE");
      if (bytes->size() > kMaxEvidenceImageBytes) {
        return _replies.refuse(call, kType, echo, "EVIDENCE_IMAGE_TOO_LARGE");
      }
      c.evidenceImages.push_back(image);
    }
  }

  // _record works on its own copy, so c here still lacks the bond and the end of the case; that is
  // why the stored case is read back for the reply.
  const auto opened = _record(db, c);
  if (const auto* refusal = std::get_if<std::string_view>(&opened)) {
    return _replies.refuse(call, kType, echo, *refusal);
  }
  const auto stored = JusticeStore(db).findCase(caseId);
  const auto jurors = JusticeStore(db).jurors(caseId);
  _replies.reply(call, kType,
                 Json{{"success", true},
                      {"case_id", caseId},
                      {"plaintiff_id", c.plaintiffId},
                      {"defendant_id", c.defendantId},
                      {"juror_count", static_cast<std::int64_t>(jurors.size())},
                      {"bond_held", stored ? stored->bondSeeds : 0},
                      {"claim_amount", c.claimSeeds},
                      {"expires_at", stored ? stored->expiresAt : 0}});
  // Comes after the reply, so the plaintiff has the answer to the request before invitations and
  // peer messages go out.
  announceOpened(caseId);
}

// ---- the jury

void JusticeEngine::_respond(const GatewayCall& call) {
  constexpr std::string_view kType = "JUSTICE_JUROR_RESPONSE_RESULT";
  const auto caseId = json::getString(call.frame, "case_id");
  const Json echo{{"case_id", caseId}};
  if (auto refusal = _refusal(call, "juror_quendal_id")) {
    return _replies.refuse(call, kType, echo, *refusal);
  }
  auto decision = json::optString(call.frame, "decision");
  if (!decision) decision = json::optString(call.frame, "response");
  if (!decision || caseId.empty()) return _replies.refuse(call, kType, echo, "MISSING_FIELDS");
  // Any word other than "accept" counts as declining.
  const bool accepted = *decision == "accept";

  auto& db = _db();
  JusticeStore store(db);
  const auto c = store.findCase(caseId);
  auto seat = store.juror(caseId, actingCitizen(call));
  // One code covers an unknown case, a closed one, a citizen without a seat and a seat already
  // answered. A replaced juror who answers late ends up here too.
  if (!c || !c->open() || !seat || seat->status != kInvited) {
    return _replies.refuse(call, kType, echo, "NOT_INVITED_OR_ALREADY_RESPONDED");
  }
  seat->status = std::string(accepted ? kAccepted : kDeclined);
  // The signed frame is kept with the seat, because other nodes take an answer only after
  // checkAnswer has examined it.
  seat->answer = signedRequest(actingCitizen(call), call.frame);
  std::vector<Juror> added;
  {
    // The declined seat and its replacement are written together, so a failure between them cannot
    // lose a seat. If no candidate remains, added stays empty and the decline still stands.
    sqlite::Transaction tx(db);
    if (!store.putJuror(*seat)) {
      return _replies.refuse(call, kType, echo, "NOT_INVITED_OR_ALREADY_RESPONDED");
    }
    if (!accepted) added = _seat(db, *c, 1, _gateway.nowMs());
    tx.commit();
  }
  spdlog::info("[JUSTICE] {} {} the seat on case {}", actingCitizen(call),
               accepted ? "accepted" : "declined", caseId);
  _replies.reply(call, kType,
                 Json{{"success", true},
                      {"decision", accepted ? "accepted" : "declined"},
                      {"case_id", caseId}});
  _sendPeers(kPeerJuror, jurorJson(*seat));
  for (const auto& juror : added) {
    _invite(*c, juror);
    _sendPeers(kPeerJuror, jurorJson(juror));
  }
  // The parties are told of an acceptance only; a decline changes the jury without a notice to
  // them.
  if (accepted) _update(*c, "JUROR_ACCEPTED", Json{{"juror_id", actingCitizen(call)}});
  _arm();
}

void JusticeEngine::_vote(const GatewayCall& call) {
  constexpr std::string_view kType = "JUSTICE_VOTE_RECORDED";
  const auto caseId = json::getString(call.frame, "case_id");
  const Json echo{{"case_id", caseId}};
  if (auto refusal = _refusal(call, "juror_quendal_id")) {
    return _replies.refuse(call, kType, echo, *refusal);
  }
  const auto vote = voteOf(call.frame);
  if (!vote) return _replies.refuse(call, kType, echo, "INVALID_VOTE");
  auto& db = _db();
  JusticeStore store(db);
  const auto c = store.findCase(caseId);
  const auto seat = store.juror(caseId, actingCitizen(call));
  if (!c || !seat || seat->status != kAccepted) {
    return _replies.refuse(call, kType, echo, "NOT_AN_ACCEPTED_JUROR");
  }
  // Tested before the state of the case, so a juror whose own vote closed it is told that they
  // voted, not that the case is inactive.
  if (!seat->vote.empty()) return _replies.refuse(call, kType, echo, "ALREADY_VOTED");
  if (!c->open()) return _replies.refuse(call, kType, echo, "CASE_NOT_ACTIVE");
  const auto now = _gateway.nowMs();
  const auto ballot = signedRequest(actingCitizen(call), call.frame);
  // The store has the last word: if it does not take the vote, nothing is sent to the peers and
  // the tally is not consulted.
  if (!store.recordVote(caseId, actingCitizen(call), *vote, now, ballot)) {
    return _replies.refuse(call, kType, echo, "ALREADY_VOTED");
  }
  // The signed ballot goes along, since a peer checks it in _takeSeat before it counts the vote.
  _sendPeers(kPeerVote, Json{{"case_id", caseId},
                             {"juror_id", actingCitizen(call)},
                             {"vote", std::string(*vote)},
                             {"ts", now},
                             {"ballot", ballot}});
  std::optional<std::string_view> verdict;
  // Only the origin counts. On any other node the reply says that no verdict was reached, even if
  // this vote decides the case; the origin closes it when the ballot arrives there.
  if (_isSelf(c->originNode)) {
    verdict = verdictOf(store.tally(caseId), false);
    // If the case could not be closed, the verdict is dropped, so that the reply does not announce
    // one that was not stored.
    if (verdict && !_close(*c, *verdict, true, true)) verdict.reset();
  }
  _replies.reply(call, kType,
                 Json{{"success", true},
                      {"case_id", caseId},
                      {"vote_recorded", std::string(*vote)},
                      {"my_vote", std::string(appVote(*vote))},
                      {"verdict_reached", verdict.has_value()},
                      {"verdict", verdict ? std::string(*verdict) : std::string()}});
}

void JusticeEngine::_expand(const GatewayCall& call) {
  constexpr std::string_view kType = "JUSTICE_EXPAND_PANEL_RESULT";
  const auto caseId = json::getString(call.frame, "case_id");
  const Json echo{{"case_id", caseId}};
  if (caseId.empty()) return;  // nothing to answer about
  if (auto refusal = _refusal(call, "requester_quendal_id")) {
    return _replies.refuse(call, kType, echo, *refusal);
  }
  auto& db = _db();
  JusticeStore store(db);
  const auto c = store.findCase(caseId);
  if (!c || !c->open()) return _replies.refuse(call, kType, echo, "CASE_NOT_ACTIVE");
  const auto seat = store.juror(caseId, actingCitizen(call));
  if (!seat || seat->status != kAccepted) {
    return _replies.refuse(call, kType, echo, "NOT_AN_ACCEPTED_JUROR");
  }
  const auto maxJury = storage::GovernanceParams(db).getInt("justice_jury_size", kDefaultMaxJury);
  // The limit is compared with the current panel before one juror is drawn, so a request adds a
  // single seat: at 6 of 7 it succeeds, at 7 it is refused.
  if (store.tally(caseId).panel >= maxJury) {
    return _replies.refuse(call, kType, echo, "PANEL_AT_MAXIMUM");
  }
  const auto added = _seat(db, *c, 1, _gateway.nowMs());
  if (added.empty()) return _replies.refuse(call, kType, echo, "NO_JURORS_AVAILABLE");
  // Counted again after the draw, so the reply and the notice to the parties show the new size.
  const auto panel = store.tally(caseId).panel;
  _replies.reply(call, kType,
                 Json{{"success", true},
                      {"case_id", caseId},
                      {"added_jurors", static_cast<std::int64_t>(added.size())},
                      {"total_jurors", panel},
                      {"max_jurors", maxJury}});
  for (const auto& juror : added) {
    _invite(*c, juror);
    _sendPeers(kPeerJuror, jurorJson(juror));
  }
  _update(*c, "PANEL_EXPANDED", Json{{"total_jurors", panel}, {"max_jurors", maxJury}});
  _arm();
}

// ---- lists

Json JusticeEngine::_row(JusticeStore& store, const Case& c, const std::string& citizenId) {
  const auto tally = store.tally(c.caseId);
  const auto seat = store.juror(c.caseId, citizenId);
  // The default holds for anyone who is not a party; the two checks below replace it for the
  // plaintiff and the defendant.
  std::string role = "juror";
  if (c.plaintiffId == citizenId) role = "plaintiff";
  if (c.defendantId == citizenId) role = "defendant";
  // The parties and the claim appear under two names each with equal values, so a reader of either
  // name finds them; a change to one has to be made to its twin.
  auto row = Json{{"case_id", c.caseId},
                  {"role", role},
                  {"status", c.status},
                  {"track", c.track},
                  {"plaintiff_id", c.plaintiffId},
                  {"defendant_id", c.defendantId},
                  {"from_id", c.plaintiffId},
                  {"to_id", c.defendantId},
                  {"claim_amount", c.claimSeeds},
                  {"amount_seeds", c.claimSeeds},
                  {"tx_id", c.txId},
                  {"order_id", c.orderId},
                  {"memo", c.memo},
                  {"evidence_hash", c.evidenceHash},
                  {"evidence_image_count", static_cast<std::int64_t>(c.evidenceImages.size())},
                  {"bond_held", c.bondSeeds},
                  {"juror_status", seat ? seat->status : std::string()},
                  {"verdict", c.verdict},
                  {"votes_uphold", tally.conviction},
                  {"votes_dismiss", tally.dismissal},
                  {"total_jurors", tally.panel},
                  {"created_at", c.createdAt},
                  {"expires_at", c.expiresAt},
                  {"closed_at", c.closedAt}};
  // Only a cast vote is named: the app reads a `my_vote` that is there as voting being over.
  if (seat && !seat->vote.empty()) row["my_vote"] = std::string(appVote(seat->vote));
  return row;
}

void JusticeEngine::_list(const GatewayCall& call) {
  const bool asJuror = json::getString(call.frame, "role") == "juror";
  const std::string_view type = asJuror ? "JUSTICE_LIST_OPEN_RESULT" : "JUSTICE_MY_CASES_RESULT";
  if (namesAnotherActor(call, {"quendal_id"}))
    return _replies.refuse(call, type, {{"case_id", ""}}, "SENDER_MISMATCH");
  // A limit of 0 or less becomes 1 and one above the maximum becomes the maximum, so a request
  // cannot ask for an unbounded list.
  const auto limit = std::clamp<std::int64_t>(json::getInt(call.frame, "limit", kListDefaultLimit),
                                              1, kListMaxLimit);
  JusticeStore store(_db());
  // A juror's list holds the invitations to answer; the citizen's own list adds the cases they
  // sit on, where the vote is cast.
  const auto cases = asJuror ? store.casesOf(actingCitizen(call), false, {kInvited, kAccepted},
                                             json::getString(call.frame, "status"), limit)
                             : store.casesOf(actingCitizen(call), true, {kAccepted},
                                             json::getString(call.frame, "status"), limit);
  auto rows = Json::array();
  for (const auto& c : cases) rows.push_back(_row(store, c, actingCitizen(call)));
  _replies.reply(call, type, Json{{"success", true}, {"cases", rows}, {"disputes", rows}});
}

// ---- verdicts

bool JusticeEngine::_close(const Case& c, std::string_view verdict, bool announce, bool settle) {
  // Returns true only when this call closed the case and committed it. The origin both announces
  // and settles, a node that follows the origin's verdict does neither, and a node that stands in
  // for a silent origin settles without announcing.
  const auto now = _gateway.nowMs();
  try {
    auto& db = _db();
    // The node that decides settles the bond and the escrow, as one ledger event every node
    // redoes; the others only close their record, and the event moves the coins there.
    std::optional<ledger::EventCapture> event;
    if (settle) event.emplace(std::string(kVerdictEventPrefix) + c.caseId, "justice_verdict");
    sqlite::Transaction tx(db);
    // An already closed case stops here, before any coin moves, so two paths that reach a verdict
    // cannot settle the same bond twice.
    if (!JusticeStore(db).closeCase(c.caseId, verdict, now)) return false;
    if (settle) {
      // Only a dismissal costs the plaintiff the bond; an upheld case and one without a verdict
      // both give it back.
      if (verdict == kDismiss) {
        ledger::forfeit(db, kHoldEngine, c.caseId, now);
      } else {
        ledger::release(db, kHoldEngine, c.caseId, now);
      }
      if (!c.orderId.empty() && _settleEscrow) {
        // Upheld means the plaintiff wins the escrow, dismissed the defendant. Without a verdict
        // the winner is empty, and the exchange's callback must handle that.
        const auto winner = verdict == kUphold    ? c.plaintiffId
                            : verdict == kDismiss ? c.defendantId
                                                  : std::string();
        _settleEscrow(c.orderId, winner);
      }
      // c was read before the case closed, so status, verdict and closing time are set by hand.
      // The seats with their votes go in as well, because takeVerdict rebuilds the tally from
      // them.
      auto record = caseJson(c);
      record["status"] = std::string(kClosed);
      record["verdict"] = std::string(verdict);
      record["closed_at"] = now;
      auto seats = Json::array();
      for (const auto& seat : JusticeStore(db).jurors(c.caseId)) seats.push_back(jurorJson(seat));
      record["jurors"] = std::move(seats);
      // Filed under kHoldEngine, the name for which start-up registers takeVerdict, so this record
      // reaches it on the other nodes.
      event->addRecord(kHoldEngine, std::move(record));
      event->save(db, now, _gateway.nodeId());
    }
    tx.commit();
  } catch (const std::exception& e) {
    // An exception skips the commit, and the caller sees false as if the case had not been closed.
    spdlog::error("[JUSTICE] case {} could not close: {}", c.caseId, e.what());
    return false;
  }
  spdlog::info("[JUSTICE] case {} closed: {}", c.caseId, verdict);
  _closed(c, verdict, now);
  if (announce) {
    auto seats = Json::array();
    for (const auto& seat : JusticeStore(_db()).jurors(c.caseId)) seats.push_back(jurorJson(seat));
    // The seats are included so that a peer which missed a ballot can still check that the verdict
    // follows from the votes.
    _sendPeers(kPeerVerdict, Json{{"case_id", c.caseId},
                                  {"verdict", std::string(verdict)},
                                  {"closed_at", now},
                                  {"jurors", std::move(seats)}});
  }
  _arm();
  return true;
}

// Tells the parties and the accepted jurors of the result. It works on a copy brought up to date
// by hand, since callers pass the case as it was before closing.
void JusticeEngine::_closed(const Case& c, std::string_view verdict, std::int64_t closedAt) {
  auto closed = c;
  closed.status = std::string(kClosed);
  closed.verdict = std::string(verdict);
  closed.closedAt = closedAt;
  const auto tally = JusticeStore(_db()).tally(c.caseId);
  _update(closed, "VERDICT",
          Json{{"verdict", std::string(verdict)},
               {"votes_uphold", tally.conviction},
               {"votes_dismiss", tally.dismissal},
               {"bond_returned", verdict != kDismiss}});
}

// Applies a verdict that arrived in a ledger event. A record that contradicts what is known is
// refused, one that needs data not yet here waits, and pass means applied; start-up maps these to
// Refused, Parked and Applied. It opens no transaction and writes through the database it is
// given.
mesh::RecordCheck JusticeEngine::takeVerdict(sqlite::Database& db, const Json& record) {
  auto c = caseFromJson(record);
  const auto verdict = json::getString(record, "verdict");
  if (!c || c->open() || (verdict != kUphold && verdict != kDismiss && verdict != kNoVerdict)) {
    return mesh::RecordCheck::refuse("a malformed verdict");
  }
  // The coins moved as the verdict says: the bond back to the plaintiff, or to the treasury.
  if (c->bondSeeds > 0) {
    const auto hold = ledger::findHold(db, kHoldEngine, c->caseId);
    const auto wanted =
        verdict == kDismiss ? ledger::HoldStatus::Forfeited : ledger::HoldStatus::Released;
    // Amount and outcome must both match: a dismissal with a bond of 10,000,000 seeds needs a
    // forfeited hold of exactly that sum, and a released one is refused.
    if (!hold || hold->status != wanted || hold->seeds != c->bondSeeds) {
      return mesh::RecordCheck::refuse("a verdict that settles the bond otherwise");
    }
  }
  JusticeStore store(db);
  auto held = store.findCase(c->caseId);
  if (!held) {
    // Closed before this node heard of it: taken with the plaintiff's request that opened it.
    if (auto check = checkCase(db, *c); !check.ok()) return check;
    // Stored as open first, so that its seats, votes and verdict then pass through the same checks
    // as those of a case followed from the beginning.
    auto opened = *c;
    opened.status = std::string(kOpen);
    opened.verdict.clear();
    opened.closedAt = 0;
    store.insertCase(opened);
    held = store.findCase(c->caseId);
    if (!held) return mesh::RecordCheck::wait("the case could not be kept");
  }
  if (held->originNode != c->originNode) return mesh::RecordCheck::refuse("another node's case");
  for (const auto& item : seatsOf(record)) {
    const auto jurorId = json::getString(item, "juror_id");
    // Checked for the whole jury before any seat is taken. A juror whose key is not here yet makes
    // the verdict wait; going on without that vote could give a different tally.
    if (!db.queryOne("SELECT 1 AS k FROM citizens WHERE quendal_id = ?1 AND public_key != ''",
                     jurorId)) {
      return mesh::RecordCheck::wait(jurorId + " is not enrolled here yet");
    }
  }
  for (const auto& item : seatsOf(record)) {
    const auto seat = jurorFromJson(item);
    // The seats are treated as coming from the origin, whose event this is, so draws and
    // replacements pass. The result is not needed: what counts is the tally read next.
    if (seat && seat->caseId == c->caseId) _takeSeat(*held, *seat, held->originNode, true);
  }
  if (held->open()) {
    // The verdict is recomputed from the votes held here instead of being taken on the origin's
    // word.
    const auto check =
        checkVerdict(*held, verdict, store.tally(c->caseId), c->closedAt, _gateway.nowMs());
    if (!check.ok()) return check;
    store.closeCase(c->caseId, verdict, c->closedAt);
    spdlog::info("[JUSTICE] case {} closed: {}", c->caseId, verdict);
    _closed(*held, verdict, c->closedAt);
  } else if (held->verdict != verdict) {
    // Closed here alone, on another count: the deciding node's verdict is the one that holds.
    db.execute("UPDATE justice_cases SET verdict = ?2, closed_at = ?3 WHERE case_id = ?1",
               c->caseId, verdict, c->closedAt);
  }
  // Also reached when the case is already closed with the same verdict, so applying the event
  // again changes nothing.
  return mesh::RecordCheck::pass();
}

void JusticeEngine::_update(const Case& c, std::string_view event, Json extra) {
  auto fields = Json{{"event", std::string(event)},
                     {"case_id", c.caseId},
                     {"status", c.status},
                     {"plaintiff_id", c.plaintiffId},
                     {"defendant_id", c.defendantId}};
  // Fields in extra replace the common ones of the same name, except `ts`, which is written last.
  for (auto it = extra.begin(); it != extra.end(); ++it) fields[it.key()] = it.value();
  fields["ts"] = _gateway.nowMs();
  const auto frame = _gateway.makeFrame("JUSTICE_CASE_UPDATE", fields);
  // Jurors who are only invited, declined or were replaced get no updates about the case.
  std::vector<std::string> to{c.plaintiffId, c.defendantId};
  for (const auto& seat : JusticeStore(_db()).jurors(c.caseId)) {
    if (seat.status == kAccepted) to.push_back(seat.jurorId);
  }
  // A verdict waits for a party who is away; progress notes only reach those connected.
  for (const auto& citizen : to) {
    if (event == "VERDICT") {
      _gateway.deliverOrQueue(citizen, frame);
    } else {
      _gateway.push(citizen, frame);
    }
  }
}

// ---- deadlines

int JusticeEngine::sweep() {
  // Replaces silent jurors first and then closes cases that have ended, judging both by the same
  // moment. The result counts replacements and closures together. An exception ends the round but
  // not the schedule, as _arm still runs.
  const auto now = _gateway.nowMs();
  int done = 0;
  try {
    auto& db = _db();
    JusticeStore store(db);
    // Silent jurors give their seat to another; the origin draws, the peers hear of it.
    for (auto& seat : store.unansweredDue(now)) {
      const auto c = store.findCase(seat.caseId);
      // Other nodes leave the seat alone, since they would draw different jurors; they take the
      // origin's choice from its messages.
      if (!c || !_isSelf(c->originNode)) continue;
      std::vector<Juror> added;
      {
        sqlite::Transaction tx(db);
        // Giving up the old seat and drawing the new one share a transaction, as in _respond. If
        // the store does not take the change, the seat is passed over and nobody is drawn.
        seat.status = std::string(kReplaced);
        if (!store.putJuror(seat)) continue;
        added = _seat(db, *c, 1, now);
        tx.commit();
      }
      ++done;
      spdlog::info("[JUSTICE] {} did not answer for case {}: replaced", seat.jurorId, c->caseId);
      _sendPeers(kPeerJuror, jurorJson(seat));
      for (const auto& juror : added) {
        _invite(*c, juror);
        _sendPeers(kPeerJuror, jurorJson(juror));
      }
    }
    for (const auto& c : store.openCases()) {
      if (c.expiresAt > now) break;  // ordered by end
      const bool own = _isSelf(c.originNode);
      // A node that is not the origin gives it extra time: a case ending at time T is decided here
      // only from T plus the grace period, and only if it is still open.
      if (!own && c.expiresAt + kOriginSilenceGrace.count() > now) continue;
      // With true for a case that has ended, verdictOf must return a value, as it is dereferenced
      // unchecked. Only the origin announces, because peers refuse a verdict message from another
      // node.
      if (_close(c, *verdictOf(store.tally(c.caseId), true), own, true)) ++done;
    }
  } catch (const std::exception& e) {
    spdlog::error("[JUSTICE] the deadline sweep failed: {}", e.what());
  }
  _arm();
  return done;
}

// Finds the earliest moment at which sweep has work. It is called after changes to cases or seats
// and does nothing before start or after stop.
void JusticeEngine::_arm() {
  if (!_timer) return;
  std::optional<std::int64_t> next;
  const auto consider = [&](std::int64_t at) { next = next ? std::min(*next, at) : at; };
  try {
    JusticeStore store(_db());
    if (auto due = store.nextResponseDeadline()) consider(*due);
    for (const auto& c : store.openCases()) {
      // Must follow the same rule as sweep: an earlier time here would wake a sweep that finds the
      // case not yet due.
      consider(_isSelf(c.originNode) ? c.expiresAt : c.expiresAt + kOriginSilenceGrace.count());
    }
  } catch (const std::exception& e) {
    spdlog::error("[JUSTICE] reading the next deadline failed: {}", e.what());
  }
  _timer->arm(next);
}

// ---- peers

bool JusticeEngine::_refuse(const std::string& fromNode, std::string_view recordId,
                            const std::string& why) {
  // Records the refusal and returns false, so callers can report and leave in one statement.
  _refusals.refuse(fromNode, recordId, why);
  return false;
}

bool JusticeEngine::_takeSeat(const Case& c, const Juror& seat, const std::string& fromNode,
                              bool relayed) {
  // Takes a seat from a peer in two steps, first its status and then its vote, each after its own
  // check. The result says whether anything changed here. A relayed seat with a status only the
  // origin may set is dropped without a recorded refusal, because the relaying peer did not draw
  // it.
  auto& db = _db();
  JusticeStore store(db);
  const auto id = "the seat of " + seat.jurorId + " on " + c.caseId;
  bool changed = false;
  const auto here = store.juror(c.caseId, seat.jurorId);
  // A seat that is answered or replaced here is never overwritten; from then on only a missing
  // vote can be added.
  if (!here || here->status == kInvited) {
    if (seat.status == kInvited || seat.status == kReplaced) {
      // Only the origin draws and replaces jurors.
      if (fromNode != c.originNode) {
        return relayed ? false : _refuse(fromNode, id, "a seat not drawn by the case's origin");
      }
    } else {
      // An acceptance or a decline needs the juror's own signed answer, so it may come from any
      // peer.
      const auto check = checkAnswer(db, c, seat);
      if (check.refused()) return _refuse(fromNode, id, check.reason);
      // Neither refused nor ok means that it cannot be judged yet; the seat is left as it was,
      // without a refusal on record.
      if (!check.ok()) return false;
    }
    changed = store.putJuror(seat);
  }
  if (seat.vote.empty()) return changed;
  // Read again because the step above may just have accepted the seat. That way one record can
  // bring both the acceptance and the vote.
  const auto now = store.juror(c.caseId, seat.jurorId);
  if (!now || now->status != kAccepted || !now->vote.empty()) return changed;
  const auto check = checkBallot(db, c, seat, seat.vote);
  if (check.refused()) return _refuse(fromNode, "the vote of " + seat.jurorId + " on " + c.caseId,
                                      check.reason);
  if (!check.ok()) return changed;
  // The vote is recorded first and changed is consulted after it; the other order would skip the
  // vote whenever the status had changed.
  return store.recordVote(c.caseId, seat.jurorId, seat.vote, seat.votedAt, seat.ballot) || changed;
}

bool JusticeEngine::receive(std::string_view type, const Json& body, const std::string& fromNode) {
  try {
    auto& db = _db();
    JusticeStore store(db);
    if (type == kPeerCase) {
      auto c = caseFromJson(body);
      if (!c || !c->open()) return false;
      // A new case is taken only from its origin. Cases passed on by third nodes come through
      // kPeerSync instead.
      if (c->originNode != fromNode) {
        return _refuse(fromNode, c->caseId, "a case not from its origin");
      }
      return _receiveCase(std::move(*c), seatsOf(body), fromNode);
    }
    if (type == kPeerJuror) {
      auto j = jurorFromJson(body);
      if (!j) return false;
      const auto c = store.findCase(j->caseId);
      if (!c || !c->open()) return false;
      if (!_takeSeat(*c, *j, fromNode, false)) return false;
      // The juror may be connected to this node and not to the origin, so the invitation is pushed
      // here as well.
      if (j->status == kInvited) _invite(*c, *j);
      _arm();
      return true;
    }
    if (type == kPeerVote) {
      const auto caseId = json::getString(body, "case_id");
      const auto c = store.findCase(caseId);
      auto seat = store.juror(caseId, json::getString(body, "juror_id"));
      const auto vote = json::getString(body, "vote");
      if (!c || !c->open() || !seat || seat->status != kAccepted ||
          (vote != kConviction && vote != kDismissal)) {
        return false;
      }
      // The peer's vote is laid over the stored seat, and nothing is saved until _takeSeat has
      // checked the ballot.
      seat->vote = vote;
      seat->votedAt = json::getInt(body, "ts");
      seat->ballot = body.value("ballot", Json());
      if (!_takeSeat(*c, *seat, fromNode, false)) return false;
      // A juror can vote through any node, so the deciding vote often arrives at the origin this
      // way.
      if (_isSelf(c->originNode)) {
        if (auto verdict = verdictOf(store.tally(caseId), false)) _close(*c, *verdict, true, true);
      }
      return true;
    }
    if (type == kPeerSync) {
      const auto* cases = json::find(body, "cases");
      if (!cases || !cases->is_array()) return false;
      bool changed = false;
      for (const auto& record : *cases) {
        if (auto c = caseFromJson(record)) {
          // _receiveCase stands on the left so that it runs for every record; behind a true
          // changed it would be skipped.
          changed = _receiveCase(std::move(*c), seatsOf(record), fromNode) || changed;
        }
      }
      return changed;
    }
    if (type == kPeerVerdict) {
      const auto c = store.findCase(json::getString(body, "case_id"));
      if (!c || !c->open()) return false;
      if (c->originNode != fromNode) {
        return _refuse(fromNode, c->caseId, "a verdict not from the case's origin");
      }
      // Built from the case held here, so the message contributes only the verdict, its time and
      // the seats.
      auto closed = *c;
      closed.status = std::string(kClosed);
      closed.verdict = json::getString(body, "verdict");
      closed.closedAt = json::getInt(body, "closed_at", _gateway.nowMs());
      return _receiveCase(std::move(closed), seatsOf(body), fromNode);
    }
  } catch (const std::exception& e) {
    spdlog::warn("[JUSTICE] {} from {} not applied: {}", type, fromNode, e.what());
  }
  return false;
}

// Takes a case from a peer: the case, its seats and its votes in one transaction, then either its
// verdict or the invitations that follow. Returns whether anything changed here.
bool JusticeEngine::_receiveCase(Case c, const Json& seats, const std::string& fromNode) {
  const auto verdict = c.verdict;
  if (!c.open() && verdict != kUphold && verdict != kDismiss && verdict != kNoVerdict) {
    return false;
  }
  auto& db = _db();
  JusticeStore store(db);
  bool changed = false;
  {
    sqlite::Transaction tx(db);
    const auto local = store.findCase(c.caseId);
    // A case closed here is settled; one closed before this node heard of it has nothing here
    // to settle.
    if (local ? !local->open() : !c.open()) return false;
    if (!local) {
      const auto check = checkCase(db, c);
      if (check.refused()) return _refuse(fromNode, c.caseId, check.reason);
      if (!check.ok()) {
        // The case cannot be checked yet, so it is kept in memory with its seats and sender for
        // retryWaiting. When the queue is full the oldest entry gives way.
        auto record = caseJson(c);
        record["jurors"] = seats;
        if (_waiting.size() >= kMaxWaiting) _waiting.pop_front();
        _waiting.push_back({std::move(record), fromNode});
        return false;
      }
      if (store.insertCase(c)) {
        changed = true;
        spdlog::info("[JUSTICE] case {} taken from a peer", c.caseId);
      }
    }
    const auto held = store.findCase(c.caseId);
    for (const auto& record : seats) {
      const auto seat = jurorFromJson(record);
      if (!seat || seat->caseId != c.caseId || !held) continue;
      // A sender other than the origin makes the seat a relayed one. The call stands on the left
      // so that no seat is skipped after the first change.
      changed = _takeSeat(*held, *seat, fromNode, fromNode != held->originNode) || changed;
    }
    tx.commit();
  }
  const auto held = store.findCase(c.caseId);
  if (!held) return changed;
  if (!c.open()) {
    // The verdict must follow from the signed votes held here, those it brought included.
    const auto check = checkVerdict(*held, verdict, store.tally(c.caseId), c.closedAt,
                                    _gateway.nowMs());
    if (!check.ok()) return _refuse(fromNode, c.caseId, check.reason) || changed;
    // Closes the record without announcing or settling, because the coins move here when the
    // verdict's ledger event is applied.
    return _close(*held, verdict, false, false) || changed;
  }
  if (changed) {
    for (const auto& seat : store.jurors(c.caseId)) {
      // Goes to all seats still invited, so a juror can get the same invitation more than once.
      if (seat.status == kInvited) _invite(*held, seat);
    }
    // Votes the origin missed can come back in a peer's sync. If they complete the count, the case
    // is closed now instead of at its deadline.
    if (_isSelf(held->originNode)) {
      if (auto reached = verdictOf(store.tally(c.caseId), false)) {
        _close(*held, *reached, true, true);
      }
    }
    _arm();
  }
  return changed;
}

void JusticeEngine::retryWaiting() {
  if (_waiting.empty()) return;
  // The queue is emptied first, because _receiveCase puts a case that must still wait back into
  // _waiting, which must not change while it is being walked.
  auto waiting = std::exchange(_waiting, {});
  for (auto& w : waiting) {
    try {
      if (auto c = caseFromJson(w.record)) _receiveCase(std::move(*c), seatsOf(w.record), w.fromNode);
    } catch (const std::exception& e) {
      spdlog::warn("[JUSTICE] a waiting case not taken: {}", e.what());
    }
  }
}

// Packs the open and recently closed cases into bodies of about maxBytes for a peer that is
// catching up. With a limit of 1000 and records of 400 and 700 bytes, the first body reaches 12 +
// 401 = 413; adding 701 would exceed the limit, so the second record starts a new body of 713.
std::vector<Json> JusticeEngine::syncBodies(std::size_t maxBytes) {
  JusticeStore store(_db());
  // A case closed longer ago than this has been decided by every node that held it open.
  const auto since = _gateway.nowMs() - kCaseLengthMs - kOriginSilenceGrace.count();
  auto cases = store.openCases();
  for (auto& c : store.closedSince(since)) cases.push_back(std::move(c));

  const auto emptyBody = Json{{"cases", Json::array()}};
  const auto emptyBytes = json::compact(emptyBody).size();
  std::vector<Json> bodies;
  auto body = emptyBody;
  auto bodyBytes = emptyBytes;
  for (const auto& c : cases) {
    auto record = caseJson(c);
    auto jurors = Json::array();
    for (const auto& seat : store.jurors(c.caseId)) jurors.push_back(jurorJson(seat));
    record["jurors"] = std::move(jurors);
    const auto bytes = json::compact(record).size() + 1;  // and its comma
    // The second condition keeps an empty body from being sent: a record larger than the limit
    // goes out alone in a body that exceeds it.
    if (bodyBytes + bytes > maxBytes && bodyBytes > emptyBytes) {
      bodies.push_back(std::exchange(body, emptyBody));
      bodyBytes = emptyBytes;
    }
    body["cases"].push_back(std::move(record));
    bodyBytes += bytes;
  }
  // Adds the last, partly filled body; with no cases at all the result is empty.
  if (bodyBytes > emptyBytes) bodies.push_back(std::move(body));
  return bodies;
}

}  // namespace mox::node
