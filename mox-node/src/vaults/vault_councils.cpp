/*
 * Convenes randomly drawn councils of citizens that judge claims on locked allocations, counts
 * their votes and ends each council by payment, rejection or deadline. _claimStage2 checks a
 * claim, seats the members and arms the timer; _vote counts and decides; sweepExpired ends what
 * stays undecided. A council convened here has an empty home_node, and only such councils are
 * voted on or expired here, while those of other nodes come in through putCouncil. Each change of
 * a local council is stored with its ledger event in one transaction. Council times are in
 * seconds, the gateway's clock in milliseconds.
 */
#include "vaults/vault_councils.h"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "gateway/engine_kit.h"
#include "ledger/ledger_events.h"
#include "storage/governance_params.h"

namespace mox::node {
namespace {

// Applies to each of the two lists in _myCouncils, so one answer holds at most 200 councils.
constexpr std::int64_t kMaxCouncilRows = 100;
// A wall-clock deadline is checked at least this often, whatever the steady clock thinks.
constexpr std::chrono::milliseconds kLongestTimerWait{3'600'000};

// Stops before FROM so that callers can add columns of their own. They must name the table
// "councils c", since the columns and the subquery use that alias. council_size is counted from
// the seats, not stored.
constexpr std::string_view kCouncilColumns =
    "SELECT c.id, c.allocation_id, c.status, c.votes_approve, c.votes_reject, c.votes_abstain, "
    "(SELECT COUNT(*) FROM council_members n WHERE n.council_id = c.id) AS council_size, "
    "c.created_at, c.expires_at, c.claimant_quendal_id, c.claimant_statement";

// Takes the id as a JSON integer or as a string of digits, and returns nothing for other input.
std::optional<std::int64_t> councilIdOf(const Json& frame) {
  if (auto id = json::optInt(frame, "council_id")) return id;
  const auto text = json::getString(frame, "council_id");
  // Eighteen digits at most keep stoll in range: 999,999,999,999,999,999 is below the 64-bit limit
  // of about 9.22 * 10^18. Signs and spaces are refused too, so stoll has nothing to throw over.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(text);
}

// A council's number, the same on every node that holds it: drawn at random below 2^48, so it
// stays an exact integer wherever JSON carries it and two homes never pick the same one.
std::int64_t newCouncilId(sqlite::Database& db) {
  for (;;) {
    // Six random bytes are twelve hex digits, so the largest value is 281,474,976,710,655, well
    // under the 2^53 up to which a double holds every integer.
    const auto id = static_cast<std::int64_t>(std::stoull(crypto::randomHex(6), nullptr, 16));
    // Zero is drawn again because putCouncil refuses ids that are not positive, and so is a number
    // already taken in this database.
    if (id > 0 && !db.queryOne("SELECT 1 AS k FROM councils WHERE id = ?1", id)) return id;
  }
}

// What other nodes hold of a council made here: the council, its members and their votes.
Json councilRecord(sqlite::Database& db, std::int64_t councilId, const std::string& homeNode) {
  // These column names are also the field names putCouncil reads on the receiving node, so
  // renaming one here means changing it there as well.
  auto record = db.queryOne(
      "SELECT id, allocation_id, claimant_quendal_id, claimant_statement, status, created_at, "
      "expires_at, votes_approve, votes_reject, votes_abstain, decided_at FROM councils "
      "WHERE id = ?1",
      councilId);
  if (!record) return Json();
  // Sorted by member, so that the same state gives the same list each time it is built.
  Json members = Json::array();
  for (const auto& row : db.query(
           "SELECT member_id, vote FROM council_members WHERE council_id = ?1 ORDER BY member_id",
           councilId)) {
    members.push_back(row);
  }
  (*record)["members"] = std::move(members);
  (*record)["home_node"] = homeNode;
  return *record;
}

// Each change of a council made here (convened, a vote, its end) travels as a ledger event of
// its own, inside the caller's transaction, so that every node shows it and sends its members'
// votes here.
void saveCouncilState(sqlite::Database& db, std::int64_t councilId, std::int64_t nowMs,
                      const std::string& homeNode) {
  // Reads the state back from the database, so it has to run after the counters, the seats and the
  // status have been written.
  auto record = councilRecord(db, councilId, homeNode);
  const auto cast = json::getInt(record, "votes_approve") + json::getInt(record, "votes_reject") +
                    json::getInt(record, "votes_abstain");
  // The vote total and the status give each state its own event id. Council 42 starts as
  // VCOUNCIL-42-0-active; if its fifth vote approves the claim, that state is
  // VCOUNCIL-42-5-approved.
  ledger::EventCapture event("VCOUNCIL-" + std::to_string(councilId) + "-" + std::to_string(cast) +
                                 "-" + json::getString(record, "status"),
                             "vault_council");
  // The record is moved away only now, after the id has been built from it.
  event.addRecord(vaults::kCouncilRecords, std::move(record));
  event.save(db, nowMs, homeNode);
}

}  // namespace

namespace vaults {

// Takes in a council as another node describes it. False means the record is malformed or
// contradicts what is held here; true also covers an outdated record that was ignored. It makes
// several writes without opening a transaction, so the caller has to provide one if they are to
// stand or fall together.
bool putCouncil(sqlite::Database& db, const Json& record) {
  const auto id = json::getInt(record, "id");
  const auto allocationId = json::getString(record, "allocation_id");
  const auto claimant = json::getString(record, "claimant_quendal_id");
  const auto status = json::getString(record, "status");
  const auto home = json::getString(record, "home_node");
  const auto* members = json::find(record, "members");
  if (id <= 0 || allocationId.empty() || claimant.empty() || home.empty() || !members ||
      !members->is_array() ||
      (status != "active" && status != "approved" && status != "rejected" && status != "expired")) {
    return false;
  }
  // Only the vault's home convenes its councils.
  const auto vault = db.queryOne("SELECT source_node FROM ledger_events WHERE event_id = ?1",
                                 "VLOCK-" + allocationId);
  // A vault whose lock event is not held here is refused too, because its home cannot be told.
  if (!vault || json::getString(*vault, "source_node") != home) return false;
  // Votes are only ever added, so their total shows which of two states is the later one.
  const auto cast = [](const Json& row) {
    return json::getInt(row, "votes_approve") + json::getInt(row, "votes_reject") +
           json::getInt(row, "votes_abstain");
  };
  const auto held = db.queryOne("SELECT * FROM councils WHERE id = ?1", id);
  // A council convened here stores an empty home_node, which can never equal home, as an empty
  // home was refused above.
  if (held) {
    // Never over a council of this node's own, nor of another allocation or claimant.
    if (json::getString(*held, "home_node") != home ||
        json::getString(*held, "allocation_id") != allocationId ||
        json::getString(*held, "claimant_quendal_id") != claimant) {
      return false;
    }
    // An older state arriving late changes nothing.
    if (cast(record) < cast(*held) ||
        (json::getString(*held, "status") != "active" && status == "active")) {
      // With three votes held, a record with two is ignored. A record with three goes on, so an
      // expiry without a new vote still arrives, but a decided council is not made active again.
      // The answer is true because the record is valid, only late.
      return true;
    }
    // Only what changes during a council's life is updated; the statement, the dates and the home
    // stay as first received.
    db.execute(
        "UPDATE councils SET status = ?2, votes_approve = ?3, votes_reject = ?4, "
        "votes_abstain = ?5, decided_at = ?6 WHERE id = ?1",
        id, status, json::getInt(record, "votes_approve"), json::getInt(record, "votes_reject"),
        json::getInt(record, "votes_abstain"), json::optInt(record, "decided_at"));
  } else {
    db.execute(
        "INSERT INTO councils (id, allocation_id, claimant_quendal_id, claimant_statement, "
        "status, created_at, expires_at, votes_approve, votes_reject, votes_abstain, decided_at, "
        "home_node) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        id, allocationId, claimant, json::getString(record, "claimant_statement"), status,
        json::getInt(record, "created_at"), json::getInt(record, "expires_at"),
        json::getInt(record, "votes_approve"), json::getInt(record, "votes_reject"),
        json::getInt(record, "votes_abstain"), json::optInt(record, "decided_at"), home);
  }
  // Seats are added where absent and a vote is filled in only where none is held, so a repeated
  // record changes nothing and a recorded vote is not replaced by another.
  for (const auto& member : *members) {
    const auto memberId = json::getString(member, "member_id");
    if (memberId.empty()) continue;
    db.execute("INSERT OR IGNORE INTO council_members (council_id, member_id) VALUES (?1, ?2)", id,
               memberId);
    if (const auto vote = json::getString(member, "vote"); !vote.empty()) {
      db.execute(
          "UPDATE council_members SET vote = ?3 WHERE council_id = ?1 AND member_id = ?2 AND "
          "vote = ''",
          id, memberId, vote);
    }
  }
  // The vault shows what its council does; a claim pays it only by the home's own event.
  if (status == "active") {
    // The condition on 'locked' keeps a council from pulling back a vault that has been claimed or
    // cancelled.
    db.execute(
        "UPDATE allocations SET status = 'pending_council' WHERE id = ?1 AND "
        "status = 'locked'",
        allocationId);
  } else if (status != "approved") {
    // A rejected or expired council frees the vault for another claim. An approved one leaves it
    // pending until the payment arrives.
    db.execute(
        "UPDATE allocations SET status = 'locked' WHERE id = ?1 AND "
        "status = 'pending_council'",
        allocationId);
  }
  return true;
}

}  // namespace vaults

// Two thirds of the seats, rounded up: 5 members need (10 + 2) / 3 = 4, 7 need 16 / 3 = 5 and 9
// need 20 / 3 = 6. Members who abstain or do not vote still count as seats.
std::int64_t approvalsNeeded(std::int64_t members) {
  return (2 * members + 2) / 3;
}

VaultCouncils::VaultCouncils(CitizenGateway& gateway, vaults::DatabaseSource db,
                             VaultEngine& vaults, CouncilRules rules)
    : _gateway(gateway), _db(std::move(db)), _vaults(vaults), _rules(rules) {}

// The timer's handler holds a plain this, so the wait has to be cancelled before the object goes.
VaultCouncils::~VaultCouncils() {
  stop();
}

void VaultCouncils::registerHandlers() {
  _gateway.registerHandler("ALLOCATION_CLAIM_STAGE2",
                           [this](const GatewayCall& call) { _claimStage2(call); });
  _gateway.registerHandler("ALLOCATION_COUNCIL_VOTE",
                           [this](const GatewayCall& call) { _vote(call); });
  _gateway.registerHandler("ALLOCATION_MY_COUNCILS",
                           [this](const GatewayCall& call) { _myCouncils(call); });
}

// Ends the councils that ran out earlier, then sets the timer for the next deadline. The timer
// must be created first, because _arm does nothing without one.
void VaultCouncils::start() {
  _timer = std::make_unique<asio::steady_timer>(_gateway.io());
  if (const int swept = sweepExpired(); swept > 0) {
    spdlog::info("[COUNCIL] {} councils expired while the node was down", swept);
  }
  _arm();
}

// May be called repeatedly, or before start. Afterwards _arm finds no timer and returns, so
// nothing is scheduled again until the next start.
void VaultCouncils::stop() noexcept {
  if (_timer) _timer->cancel();
  _timer.reset();
}

// Ends this node's undecided councils whose deadline has come and returns how many there were.
// Besides the timer, _vote and _myCouncils call it, so that they need not wait for the timer to
// fire.
int VaultCouncils::sweepExpired() {
  auto& db = _db();
  const auto nowSeconds = _gateway.nowMs() / 1000;
  // Another node's council ends where it was convened, and its end arrives from there.
  const auto due = db.query(
      "SELECT id, allocation_id FROM councils WHERE status = 'active' AND expires_at <= ?1 AND "
      "home_node = ''",
      nowSeconds);
  for (const auto& council : due) {
    // One transaction for each council: if one fails, those before it stay ended and the rest are
    // found again by the next sweep.
    sqlite::Transaction tx(db);
    db.execute("UPDATE councils SET status = 'expired', decided_at = ?2 WHERE id = ?1",
               json::getInt(council, "id"), nowSeconds);
    db.execute(
        "UPDATE allocations SET status = 'locked' WHERE id = ?1 AND status = "
        "'pending_council'",
        json::getString(council, "allocation_id"));
    saveCouncilState(db, json::getInt(council, "id"), _gateway.nowMs(), _gateway.nodeId());
    tx.commit();
    spdlog::info("[COUNCIL] council {} expired undecided; {} is locked again",
                 json::getInt(council, "id"), json::getString(council, "allocation_id"));
  }
  return static_cast<int>(due.size());
}

// Sets the single timer to the earliest deadline of this node's active councils, and has to run
// whenever that set changes. A new expiry cancels the wait before it, whose handler then returns
// on its error code, so waits do not pile up.
void VaultCouncils::_arm() {
  if (!_timer) return;
  auto next = _db().queryOne(
      "SELECT MIN(expires_at) AS next FROM councils WHERE status = 'active' AND home_node = ''");
  // MIN over no rows gives one row holding null, so null is the sign that no council is waiting.
  if (!next || json::find(*next, "next")->is_null()) {
    _timer->cancel();
    return;
  }
  // A deadline already past gives 0 and fires at once. With two hours left the wait is cut to one
  // hour; the handler then finds nothing due and arms the timer for the rest.
  const auto waitMs =
      std::max<std::int64_t>(0, json::getInt(*next, "next") * 1000 - _gateway.nowMs());
  _timer->expires_after(
      std::min<std::chrono::milliseconds>(std::chrono::milliseconds(waitMs), kLongestTimerWait));
  _timer->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed or stopped
    // An error must not leave the handler, because _arm below keeps the chain going; without it no
    // later council would end by the timer.
    try {
      sweepExpired();
    } catch (const std::exception& e) {
      spdlog::error("[COUNCIL] sweeping expired councils failed: {}", e.what());
    }
    _arm();
  });
}

// Picks the members at random, leaving out the owner and the claimant. The result can be smaller
// than minMembers, which the caller has to check.
std::vector<std::string> VaultCouncils::_draw(const std::string& donorId,
                                              const std::string& claimantId) {
  const auto now = _gateway.nowMs();
  std::vector<std::string> qualified;
  std::vector<std::string> everyone;
  // A qualified citizen registered at least seniorityMs ago and gave a sign of life within
  // aliveWithinMs. liveness_ts is in seconds, hence the factor 1000, while the other two times are
  // compared in milliseconds. COALESCE turns a missing presence row into 0, which counts as not
  // seen.
  for (const auto& row : _db().query(
           "SELECT c.quendal_id, (c.palm_registered_at <= ?3 AND (c.liveness_ts * 1000 >= ?4 OR "
           "COALESCE(p.last_seen, 0) >= ?4)) AS qualified FROM citizens c LEFT JOIN presence p "
           "ON p.quendal_id = c.quendal_id WHERE c.palm_registered_at > 0 AND c.public_key != '' "
           "AND c.quendal_id NOT IN (?1, ?2)",
           donorId, claimantId, now - _rules.seniorityMs, now - _rules.aliveWithinMs)) {
    const auto id = json::getString(row, "quendal_id");
    if (json::getInt(row, "qualified") != 0) qualified.push_back(id);
    everyone.push_back(id);
  }
  // The choice is all or nothing: if minMembers is 5 and only four citizens qualify, the draw is
  // made from everyone, and those four get no preference.
  auto pool = qualified.size() >= _rules.minMembers ? std::move(qualified) : std::move(everyone);
  // Fisher–Yates with the secure random source: nobody can predict or steer who sits.
  for (std::size_t i = pool.size(); i > 1; --i) {
    // The last open position swaps with one from 0 to i - 1, itself included; leaving itself out
    // would make some orders impossible.
    std::swap(pool[i - 1], pool[crypto::randomUniform(static_cast<std::uint32_t>(i))]);
  }
  // Cutting after the shuffle keeps a random sample; cutting before it would let the order of the
  // query decide who sits.
  if (pool.size() > _rules.maxMembers) pool.resize(_rules.maxMembers);
  return pool;
}

// Nothing is written until every check has passed and the members are drawn. Then the council, its
// seats, the vault's new status and the ledger event are stored together. A successful answer
// means the review has begun, not that the claim is paid.
void VaultCouncils::_claimStage2(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& claimantId = session.citizenId();
  const auto& frame = call.frame;
  const auto allocationId = vaults::trimmedText(frame, "allocation_id");
  const auto now = _gateway.nowMs();
  const auto nowSeconds = now / 1000;
  auto refuse = [&](std::string_view error) {
    _gateway.send(session, "ALLOCATION_CLAIM_STAGE2_RESULT",
                  vaults::refusal(error, allocationId, now));
  };
  if (vaults::namesAnotherClaimant(frame, claimantId)) {
    return refuse("SENDER_MISMATCH");
  }
  if (allocationId.empty()) return refuse("Missing fields");
  auto row = _vaults.allocation(allocationId);
  if (!row) return refuse("Allocation not found");
  const auto status = json::getString(*row, "status");
  // Only what the name search offers may be claimed this way, and one review at a time.
  if (status == "claimed") return refuse("Already claimed");
  if (status == "cancelled") return refuse("Allocation cancelled");
  if (status == "pending_council") return refuse("Allocation under council review");
  // Only a publishing time later than now is refused, so a claim passes from that exact second on.
  if (json::getInt(*row, "created_at") +
          json::getInt(*row, "publish_after_years") * kSecondsPerPublishYear >
      nowSeconds) {
    return refuse("Allocation not published");
  }
  const auto donorId = json::getString(*row, "donor_id");
  if (donorId == claimantId) return refuse("Cannot claim your own allocation");
  // A council that said no is not asked again at once: drawing councils until one says yes
  // would make the review a lottery.
  std::int64_t coolDownHours = kDefaultCouncilCoolDownHours;
  // If the parameter cannot be read the default stays in force, so a failed lookup does not lift
  // the waiting time.
  try {
    coolDownHours = storage::GovernanceParams(_db()).getInt("council_cooldown_hours",
                                                            kDefaultCouncilCoolDownHours);
  } catch (const std::exception&) {
  }
  // Only a rejection of this claimant on this vault counts; an expired council causes no wait. A
  // setting of 24 hours bars a new claim for 86,400 seconds after the decision, and 0 or less
  // turns the wait off.
  if (coolDownHours > 0 &&
      _db().queryOne("SELECT 1 AS k FROM councils WHERE allocation_id = ?1 AND "
                     "claimant_quendal_id = ?2 AND status = 'rejected' AND decided_at > ?3",
                     allocationId, claimantId, nowSeconds - coolDownHours * 3600)) {
    return refuse("Council rejected this claim recently; try again later");
  }

  std::vector<std::string> stored;
  for (const char* key : {"family_key_1_hash", "family_key_2_hash", "family_key_3_hash"}) {
    if (auto hash = json::getString(*row, key); !hash.empty()) stored.push_back(hash);
  }
  // A vault without stored key hashes goes straight to the council. Otherwise a single given hash
  // that matches any of the stored ones is enough.
  if (!stored.empty()) {
    bool matched = false;
    if (const auto* given = json::find(frame, "family_key_hashes"); given && given->is_array()) {
      for (const auto& hash : *given) {
        if (!hash.is_string()) continue;
        const auto text = vaults::lowerCase(hash.get<std::string>());
        matched = matched || std::any_of(stored.begin(), stored.end(), [&](const auto& held) {
                    return vaults::keyMatches(held, text);
                  });
      }
    }
    if (!matched) return refuse("Family key verification failed");
  }

  const auto members = _draw(donorId, claimantId);
  // Tested before anything is written, so the vault keeps its status when too few citizens can be
  // found.
  if (members.size() < _rules.minMembers) return refuse("Not enough citizens for a council");
  const auto expiresAt = nowSeconds + _rules.lifetimeSeconds;
  auto& db = _db();
  std::int64_t councilId = 0;
  try {
    sqlite::Transaction tx(db);
    councilId = newCouncilId(db);
    db.execute(
        "INSERT INTO councils (id, allocation_id, claimant_quendal_id, claimant_statement, "
        "status, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?6)",
        councilId, allocationId, claimantId, vaults::trimmedText(frame, "claimant_statement"),
        nowSeconds, expiresAt);
    for (const auto& member : members) {
      db.execute("INSERT INTO council_members (council_id, member_id) VALUES (?1, ?2)", councilId,
                 member);
    }
    db.execute("UPDATE allocations SET status = 'pending_council' WHERE id = ?1", allocationId);
    // Comes after the seats are stored, because the record for the other nodes lists them.
    saveCouncilState(db, councilId, now, _gateway.nodeId());
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::error("[COUNCIL] convening a council for {} failed: {}", allocationId, e.what());
    return refuse("Failed to convene a council");
  }
  spdlog::info("[COUNCIL] council {} of {} members reviews {} for {}", councilId, members.size(),
               allocationId, claimantId);
  // The new council may have the earliest deadline, or be the only one, in which case no wait is
  // running yet.
  _arm();
  _gateway.send(session, "ALLOCATION_CLAIM_STAGE2_RESULT",
                Json{{"success", true},
                     {"council_id", councilId},
                     {"council_size", static_cast<std::int64_t>(members.size())},
                     {"expires_at", expiresAt},
                     {"allocation_id", allocationId},
                     {"timestamp", now}});
}

// Records one vote and, once the result is certain, decides the council in the same transaction.
// If the payment fails the vote is undone with it, so the seat stays open and the member can vote
// again.
void VaultCouncils::_vote(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& memberId = session.citizenId();
  const auto councilId = councilIdOf(call.frame);
  const auto vote = json::getString(call.frame, "vote");
  const auto now = _gateway.nowMs();
  auto reply = [&](std::string_view error, Json extra = Json::object()) {
    Json fields{{"success", error.empty()},
                {"council_id", councilId ? Json(*councilId) : Json(nullptr)},
                {"vote", vote}};
    if (!error.empty()) fields["error"] = std::string(error);
    for (auto it = extra.begin(); it != extra.end(); ++it) fields[it.key()] = it.value();
    fields["timestamp"] = now;
    _gateway.send(session, "ALLOCATION_COUNCIL_VOTE_RESULT", fields);
  };
  if (namesAnotherActor(call.frame, memberId, {"quendal_id"})) {
    return reply("SENDER_MISMATCH");
  }
  if (!councilId || (vote != "approve" && vote != "reject" && vote != "abstain")) {
    return reply("Missing/invalid fields");
  }
  auto& db = _db();
  auto council = db.queryOne("SELECT * FROM councils WHERE id = ?1", *councilId);
  if (!council) return reply("Council not found");
  if (json::getString(*council, "status") != "active") return reply("Council not active");
  // Another node's council counts its votes there (they are sent on to it).
  if (!json::getString(*council, "home_node").empty()) return reply("Council not reachable");
  // The timer may not have fired yet, so an overdue council is ended here. A vote in the very
  // second of expires_at is already too late, which matches the condition in sweepExpired.
  if (json::getInt(*council, "expires_at") <= now / 1000) {
    sweepExpired();
    return reply("Council expired");
  }
  auto seat =
      db.queryOne("SELECT vote FROM council_members WHERE council_id = ?1 AND member_id = ?2",
                  *councilId, memberId);
  if (!seat) return reply("Not a council member");
  // An empty vote marks an open seat. "abstain" is stored like the other two, so it cannot be
  // changed later either.
  if (!json::getString(*seat, "vote").empty()) return reply("Already voted");

  const auto allocationId = json::getString(*council, "allocation_id");
  const auto claimantId = json::getString(*council, "claimant_quendal_id");
  std::string outcome = "active";
  std::optional<VaultEngine::Paid> paid;
  try {
    sqlite::Transaction tx(db);
    db.execute(
        "UPDATE council_members SET vote = ?3, voted_at = ?4 WHERE council_id = ?1 AND "
        "member_id = ?2",
        *councilId, memberId, vote, now / 1000);
    // A comparison is 1 or 0 in SQLite, and the vote was checked against the three words above, so
    // exactly one counter rises by one.
    db.execute(
        "UPDATE councils SET votes_approve = votes_approve + (?2 = 'approve'), "
        "votes_reject = votes_reject + (?2 = 'reject'), "
        "votes_abstain = votes_abstain + (?2 = 'abstain') WHERE id = ?1",
        *councilId, vote);
    // Read back inside the transaction, so the counts include the vote just recorded.
    auto tally =
        db.queryOne(std::string(kCouncilColumns) + " FROM councils c WHERE c.id = ?1", *councilId);
    const auto members = json::getInt(*tally, "council_size");
    const auto approvals = json::getInt(*tally, "votes_approve");
    const auto cast =
        approvals + json::getInt(*tally, "votes_reject") + json::getInt(*tally, "votes_abstain");
    const auto needed = approvalsNeeded(members);
    // Approval needs minVotes votes in all and two thirds of the seats in favour. Votes still to
    // come could not undo that, so it does not wait for them.
    if (cast >= _rules.minVotes && approvals >= needed) {
      auto allocation = _vaults.allocation(allocationId);
      if (!allocation) throw std::runtime_error("the council's vault is gone");
      auto payment = _vaults.payClaim(db, *allocation, claimantId, now);
      // Turning the error text into an exception skips the commit, so the vote, the decision and
      // the payment stand or fall together.
      if (auto* error = std::get_if<std::string>(&payment)) throw std::runtime_error(*error);
      paid = std::get<VaultEngine::Paid>(std::move(payment));
      outcome = "approved";
    } else if (approvals + (members - cast) < needed) {
      // The threshold is out of reach even if everyone left approves. With 7 seats and 5 needed, 2
      // approvals among 5 votes can reach only 2 + 2 = 4, so the claim is rejected now; among 4
      // votes they could still reach 2 + 3 = 5. An abstention thus weighs as much as a rejection.
      db.execute(
          "UPDATE allocations SET status = 'locked' WHERE id = ?1 AND status = "
          "'pending_council'",
          allocationId);
      outcome = "rejected";
    }
    if (outcome != "active") {
      // In seconds; the waiting time in _claimStage2 is counted from this value after a rejection.
      db.execute("UPDATE councils SET status = ?2, decided_at = ?3 WHERE id = ?1", *councilId,
                 outcome, now / 1000);
    }
    // Runs for an undecided vote as well, and after the status is written, so the event shows the
    // outcome this vote led to.
    saveCouncilState(db, *councilId, now, _gateway.nodeId());
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::error("[COUNCIL] vote of {} on council {} failed: {}", memberId, *councilId, e.what());
    return reply("Failed to record the vote");
  }
  if (outcome != "active") {
    vaults::checkSupply(db);
    spdlog::info("[COUNCIL] council {} decided: {} ({} for {})", *councilId, outcome, allocationId,
                 claimantId);
    // The decided council no longer sets the earliest deadline, so the timer moves on to the next
    // one or is cancelled.
    _arm();
  }
  reply({}, Json{{"status", outcome}});
  // Comes after the commit, so no payment is announced that was rolled back.
  if (paid) _vaults.announceClaim(claimantId, *paid);
}

// Returns two lists in one array: first the active councils on the caller's own claims, then the
// councils the caller sits on, whatever their status. Both include councils of other nodes. The
// second list joins allocations, so a council whose vault has no row here is left out of it.
void VaultCouncils::_myCouncils(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& citizenId = session.citizenId();
  const auto now = _gateway.nowMs();
  if (namesAnotherActor(call.frame, citizenId, {"quendal_id"})) {
    _gateway.send(session, "ALLOCATION_MY_COUNCILS_RESULT",
                  vaults::refusal("SENDER_MISMATCH", {}, now));
    return;
  }
  // Ends overdue councils first, so that none convened here is still shown as active after its
  // deadline.
  sweepExpired();
  auto& db = _db();
  Json councils = Json::array();
  for (auto& row : db.query(std::string(kCouncilColumns) +
                                " FROM councils c WHERE c.claimant_quendal_id = ?1 AND "
                                "c.status = 'active' ORDER BY c.created_at DESC, c.id DESC "
                                "LIMIT ?2",
                            citizenId, kMaxCouncilRows)) {
    // For councils convened here _draw leaves the claimant out, so the caller does not meet the
    // same one again in the list below.
    row["role"] = "claimant";
    row["is_member"] = false;
    row["has_voted"] = false;
    councils.push_back(std::move(row));
  }
  // Members judge with what the owner left for them: the amount, the statement, the hints.
  for (auto& row : db.query(std::string(kCouncilColumns) +
                                ", m.vote AS my_vote, a.amount_seeds, a.public_statement, "
                                "a.family_key_1_hint, a.family_key_2_hint, a.family_key_3_hint "
                                "FROM council_members m JOIN councils c ON c.id = m.council_id "
                                "JOIN allocations a ON a.id = c.allocation_id "
                                "WHERE m.member_id = ?1 ORDER BY c.created_at DESC, c.id DESC "
                                "LIMIT ?2",
                            citizenId, kMaxCouncilRows)) {
    const bool voted = !json::getString(row, "my_vote").empty();
    row["role"] = "member";
    row["is_member"] = true;
    row["has_voted"] = voted;
    councils.push_back(std::move(row));
  }
  _gateway.send(session, "ALLOCATION_MY_COUNCILS_RESULT",
                Json{{"success", true},
                     {"quendal_id", citizenId},
                     {"councils", std::move(councils)},
                     {"timestamp", now}});
}

}  // namespace mox::node
