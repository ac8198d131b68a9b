/*
 * Handles the five vault operations a citizen can call: create, list, cancel, claim by key, and
 * search by hash. Each handler takes the acting citizen from the session, checks the frame, and
 * answers with one reply frame whether it succeeds or refuses. A vault lives in two places, its
 * row in `allocations` and a hold in the ledger, so every change moves both and saves a ledger
 * event inside one transaction. Payment is split from its notice: payClaim works inside the
 * caller's transaction, and announceClaim runs once that has been committed.
 */
#include "vaults/vault_engine.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "gateway/engine_kit.h"
#include "ledger/holds.h"
#include "ledger/ledger_store.h"
#include "storage/supply_pools.h"

namespace mox::node {
namespace {

// Caps one search reply; `count` there is the number of rows returned, so it stops at 50 even when
// more vaults match.
constexpr std::size_t kMaxSearchResults = 50;

// What the owner's list shows of each vault; never the claim key hash nor the masked texts.
constexpr std::string_view kListColumns =
    "SELECT id, amount_seeds, status, release_date, public_statement, publish_after_years, "
    "family_key_1_hint, family_key_2_hint, family_key_3_hint, created_at, cancelled_at, "
    "claimed_by, claimed_at FROM allocations ";

// The gateway clock and the ledger calls work in milliseconds, while the vault columns created_at,
// cancelled_at, claimed_at and release_date are in seconds. Division drops the remainder:
// 1,700,000,000,999 ms becomes 1,700,000,000.
std::int64_t nowSeconds(std::int64_t nowMs) {
  return nowMs / 1000;
}

}  // namespace

// The database source is kept as a callable, and each operation asks it for the database when it
// runs.
VaultEngine::VaultEngine(CitizenGateway& gateway, vaults::DatabaseSource db)
    : _gateway(gateway), _db(std::move(db)) {}

// The handlers capture `this`, so the engine has to stay alive for as long as the gateway may call
// them.
void VaultEngine::registerHandlers() {
  _gateway.registerHandler("ALLOCATION_CREATE", [this](const GatewayCall& call) { _create(call); });
  _gateway.registerHandler("ALLOCATION_LIST", [this](const GatewayCall& call) { _list(call); });
  _gateway.registerHandler("ALLOCATION_CANCEL", [this](const GatewayCall& call) { _cancel(call); });
  _gateway.registerHandler("ALLOCATION_CLAIM_STAGE1",
                           [this](const GatewayCall& call) { _claimStage1(call); });
  _gateway.registerHandler("UNCLAIMED_BROADCAST_SEARCH",
                           [this](const GatewayCall& call) { _search(call); });
}

// The row comes back whole, key hashes and encrypted texts included, so callers pick fields from
// it instead of sending it out as it is.
std::optional<Json> VaultEngine::allocation(std::string_view allocationId) {
  return _db().queryOne("SELECT * FROM allocations WHERE id = ?1", allocationId);
}

// Works in three steps: check the frame, move the seeds into a hold while inserting the row, then
// reply. Nothing is written until every field check has passed.
void VaultEngine::_create(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& citizenId = session.citizenId();
  const auto& frame = call.frame;
  const auto now = _gateway.nowMs();
  auto refuse = [&](std::string_view error) {
    _gateway.send(session, "ALLOCATION_CREATED", vaults::refusal(error, {}, now));
  };
  // The owner is the session's citizen; a frame naming someone else is refused rather than carried
  // out in the session's name.
  if (namesAnotherActor(frame, citizenId, {"quendal_id"})) {
    return refuse("SENDER_MISMATCH");
  }
  const auto nameHash = vaults::lowerCase(vaults::trimmedText(frame, "beneficiary_name_hash"));
  const auto nameEncrypted = vaults::trimmedText(frame, "beneficiary_name_encrypted");
  const auto claimKeyHash = vaults::lowerCase(vaults::trimmedText(frame, "claim_key_hash"));
  const auto* amountField = json::find(frame, "amount_seeds");
  const auto releaseDate = json::optInt(frame, "release_date");
  // An absent or null amount counts as missing here, while one that is present but not a usable
  // integer gets "Invalid amount" below.
  if (nameHash.empty() || nameEncrypted.empty() || claimKeyHash.empty() || !amountField ||
      amountField->is_null() || !releaseDate) {
    return refuse("Missing required fields");
  }
  const auto amount = json::optInt(frame, "amount_seeds");
  // The range is 1 up to and including the supply cap, so a zero or negative amount never reaches
  // the hold.
  if (!amount || *amount <= 0 || *amount > storage::kSupplyCapSeeds) {
    return refuse("Invalid amount");
  }
  auto& db = _db();
  auto wallet = ledger::readWallet(db, citizenId);
  if (!wallet) return refuse("Citizen not found");
  // Built once because the same refusal is given from two places: this early check and the hold
  // itself.
  const auto insufficient =
      "Insufficient available balance. Available: " + std::to_string(wallet->balanceSeeds) +
      " seeds";
  if (*amount > wallet->balanceSeeds) return refuse(insufficient);

  // An out-of-range wait is pulled to the nearest limit instead of refused: -5 becomes 0
  // (published at once), 5000 becomes 1000, and a missing value becomes 10.
  const auto publishAfter = std::clamp<std::int64_t>(
      json::optInt(frame, "publish_after_years").value_or(kDefaultPublishAfterYears), 0,
      kMaxPublishAfterYears);
  const auto publicStatement = json::optString(frame, "public_statement");
  const auto id = "ALLOC-" + vaults::randomUpperHex(8);
  try {
    // Opened before the hold moves any seeds, so that saveVaultEvent can store the event in the
    // same transaction as the hold and the row. They are kept together or not at all.
    ledger::EventCapture event("VLOCK-" + id, "vault_lock");
    sqlite::Transaction tx(db);
    // The hold has the last word on the balance, whatever the earlier wallet read said. Returning
    // from a case leaves the transaction uncommitted, so a refusal writes nothing.
    switch (ledger::hold(db, vaults::kHoldEngine, id, citizenId, *amount, ledger::HoldKind::Lock,
                         now)) {
      case ledger::HoldOutcome::Held:
        break;
      case ledger::HoldOutcome::InsufficientBalance:
        return refuse(insufficient);
      case ledger::HoldOutcome::NoWallet:
        return refuse("Citizen not found");
      case ledger::HoldOutcome::AlreadyHeld:
        // A repeated random id must not attach a second vault to an existing hold. The throw ends
        // in the catch below, and the citizen gets the general failure text.
        throw std::runtime_error("vault id " + id + " drawn twice");
    }
    auto insert = db.cached(
        "INSERT INTO allocations (id, donor_id, beneficiary_name_hash, "
        "beneficiary_name_encrypted, amount_seeds, release_date, claim_key_hash, "
        "family_key_1_hash, family_key_1_hint, family_key_2_hash, family_key_2_hint, "
        "family_key_3_hash, family_key_3_hint, public_statement, publish_after_years, "
        "personal_note_encrypted, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 'locked', ?17)");
    // Hashes are stored in lower case because claims and searches lower theirs before comparing.
    // Hints and encrypted texts are only trimmed, since their letter case carries meaning.
    insert.bindAll(id, citizenId, nameHash, nameEncrypted, *amount, *releaseDate, claimKeyHash,
                   vaults::lowerCase(vaults::trimmedText(frame, "family_key_1_hash")),
                   vaults::trimmedText(frame, "family_key_1_hint"),
                   vaults::lowerCase(vaults::trimmedText(frame, "family_key_2_hash")),
                   vaults::trimmedText(frame, "family_key_2_hint"),
                   vaults::lowerCase(vaults::trimmedText(frame, "family_key_3_hash")),
                   vaults::trimmedText(frame, "family_key_3_hint"), publicStatement, publishAfter,
                   vaults::trimmedText(frame, "personal_note_encrypted"), nowSeconds(now));
    insert.step();
    vaults::saveVaultEvent(event, db, id, now, _gateway.nodeId());
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::error("[VAULT] creating a vault for {} failed: {}", citizenId, e.what());
    return refuse("Failed to create vault");
  }
  // Reached only after a commit; refused and failed creations have returned by now.
  vaults::checkSupply(db);
  spdlog::info("[VAULT] {} locked {} seeds in {}", citizenId, *amount, id);
  _gateway.send(session, "ALLOCATION_CREATED",
                Json{{"success", true},
                     {"allocation_id", id},
                     {"amount_seeds", *amount},
                     {"status", "locked"},
                     {"timestamp", now}});
}

// Returns the citizen's own vaults in every status, newest first, with rowid settling the order of
// vaults created in the same second.
void VaultEngine::_list(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& citizenId = session.citizenId();
  const auto now = _gateway.nowMs();
  if (namesAnotherActor(call.frame, citizenId, {"quendal_id"})) {
    _gateway.send(session, "ALLOCATION_LIST_RESULT", vaults::refusal("SENDER_MISMATCH", {}, now));
    return;
  }
  auto& db = _db();
  Json rows = Json::array();
  for (auto& row : db.query(
           std::string(kListColumns) + "WHERE donor_id = ?1 ORDER BY created_at DESC, rowid DESC",
           citizenId)) {
    rows.push_back(std::move(row));
  }
  // Locked and under council review alike: both are still the owner's.
  auto locked = db.queryOne(
      "SELECT COALESCE(SUM(amount_seeds), 0) AS seeds FROM allocations WHERE donor_id = ?1 AND "
      "status IN ('locked', 'pending_council')",
      citizenId);
  // The row can be read without a check: an aggregate query without GROUP BY yields exactly one
  // row, and COALESCE turns the sum over no vaults into 0.
  const auto lockedTotal = json::getInt(*locked, "seeds");
  _gateway.send(session, "ALLOCATION_LIST_RESULT",
                Json{{"success", true},
                     {"quendal_id", citizenId},
                     {"allocations", std::move(rows)},
                     {"total_locked_seeds", lockedTotal},
                     {"timestamp", now}});
}

// Only the owner may cancel, and only while the status is "locked". A vault under council review
// is refused until it returns to that status.
void VaultEngine::_cancel(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& citizenId = session.citizenId();
  const auto allocationId = vaults::trimmedText(call.frame, "allocation_id");
  const auto now = _gateway.nowMs();
  auto refuse = [&](std::string_view error) {
    _gateway.send(session, "ALLOCATION_CANCELLED", vaults::refusal(error, allocationId, now));
  };
  if (namesAnotherActor(call.frame, citizenId, {"quendal_id"})) {
    return refuse("SENDER_MISMATCH");
  }
  if (allocationId.empty()) return refuse("Missing fields");
  auto row = allocation(allocationId);
  if (!row) return refuse("Allocation not found");
  if (json::getString(*row, "donor_id") != citizenId) return refuse("Not your allocation");
  const auto status = json::getString(*row, "status");
  if (status != "locked") return refuse("Cannot cancel allocation with status: " + status);
  auto& db = _db();
  std::int64_t returned = 0;
  try {
    ledger::EventCapture event("VCANCEL-" + allocationId, "vault_cancel");
    sqlite::Transaction tx(db);
    auto released = ledger::release(db, vaults::kHoldEngine, allocationId, now);
    // Without a released hold the row must not turn to "cancelled", or the seeds would stay locked
    // with no vault to show for them. Throwing abandons the whole transaction.
    if (!released) throw std::runtime_error("the vault's lock could not be released");
    // The reply reports what the hold really gave back, not the amount written in the vault's row.
    returned = released->seeds;
    // The status is tested again in the statement itself, so a row in any other state is left as
    // it is.
    db.execute(
        "UPDATE allocations SET status = 'cancelled', cancelled_at = ?2 WHERE id = ?1 "
        "AND status = 'locked'",
        allocationId, nowSeconds(now));
    vaults::saveVaultEvent(event, db, allocationId, now, _gateway.nodeId());
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::error("[VAULT] cancelling {} failed: {}", allocationId, e.what());
    return refuse("Failed to cancel vault");
  }
  vaults::checkSupply(db);
  spdlog::info("[VAULT] {} cancelled {}, {} seeds unlocked", citizenId, allocationId, returned);
  _gateway.send(session, "ALLOCATION_CANCELLED",
                Json{{"success", true},
                     {"allocation_id", allocationId},
                     {"returned_seeds", returned},
                     {"timestamp", now}});
}

// The caller must already have checked the vault's status, release date and proof of claim,
// because nothing here looks at them. Refusals come back as text, while unexpected failures pass
// through as exceptions for the caller to handle. Either way the caller must not commit its own
// transaction.
std::variant<VaultEngine::Paid, std::string> VaultEngine::payClaim(sqlite::Database& db,
                                                                   const Json& allocation,
                                                                   const std::string& claimantId,
                                                                   std::int64_t nowMs) {
  const auto allocationId = json::getString(allocation, "id");
  const auto donorId = json::getString(allocation, "donor_id");
  if (!ledger::readWallet(db, donorId)) return std::string("Donor account not found");
  if (!ledger::readWallet(db, claimantId)) return std::string("Citizen not found");
  ledger::EventCapture event("VCLAIM-" + allocationId, "vault_claim");
  sqlite::Transaction tx(db);  // a savepoint: a refusal below leaves no trace
  std::optional<ledger::Hold> paid;
  try {
    paid = ledger::payOut(db, vaults::kHoldEngine, allocationId, claimantId, nowMs);
  } catch (const std::logic_error&) {
    return std::string("Insufficient donor balance");  // fewer locked seeds than the vault
  }
  if (!paid) return std::string("Insufficient donor balance");
  // From here on the paid amount is the hold's, used alike in the transaction record, its hash and
  // the notice.
  const auto seeds = paid->seeds;
  db.execute(
      "UPDATE allocations SET status = 'claimed', claimed_by = ?2, claimed_at = ?3 WHERE id = ?1",
      allocationId, claimantId, nowSeconds(nowMs));
  // The id is derived from the vault, so a vault has one possible payment id: ALLOC-X is always
  // paid as VAULT-ALLOC-X.
  const auto txId = "VAULT-" + allocationId;
  const auto txHash =
      ledger::transactionHash(txId, donorId, claimantId, seeds, 0, std::nullopt, nowMs);
  const std::string memo = "Inheritance vault " + allocationId;
  ledger::recordTransaction(db, {txId, txHash, "vault_claim", donorId, claimantId, seeds, 0, memo,
                                 "", std::nullopt, "", nowMs, _gateway.nodeId()});
  vaults::saveVaultEvent(event, db, allocationId, nowMs, _gateway.nodeId());
  // Ends only the inner savepoint; the payment becomes lasting when the caller commits the outer
  // transaction.
  tx.commit();
  return Paid{Json{{"tx_id", txId},
                   {"tx_hash", txHash},
                   {"from_id", donorId},
                   {"amount", ledger::seedsToCoins(seeds)},
                   {"amount_seeds", seeds},
                   {"memo", memo},
                   {"allocation_id", allocationId},
                   {"confirmed_at", nowMs},
                   {"source", "vault_claim"},
                   {"timestamp", nowMs}}};
}

// Call it only after the commit, or the claimant could be told of a payment that is then rolled
// back. Exceptions stop here because the caller has already reported success.
void VaultEngine::announceClaim(const std::string& claimantId, const Paid& paid) {
  try {
    _gateway.deliverOrQueue(claimantId, _gateway.makeFrame("MOX_TRANSFER_RECEIVED", paid.notice));
  } catch (const std::exception& e) {
    // The claim stands and shows in the claimant's history; only the notice is lost.
    spdlog::error("[VAULT] notice of {} to {} lost: {}", json::getString(paid.notice, "tx_id"),
                  claimantId, e.what());
  }
}

// Finds the vault by id or by key alone, rules out closed, reviewed and unreleased vaults,
// compares the key, then pays through payClaim. The reply is sent before the transfer notice.
void VaultEngine::_claimStage1(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& claimantId = session.citizenId();
  const auto& frame = call.frame;
  const auto now = _gateway.nowMs();
  // Not const: when the frame gives no id, the one found by key is filled in below. `refuse` holds
  // it by reference, so later refusals name that vault.
  auto allocationId = vaults::trimmedText(frame, "allocation_id");
  auto refuse = [&](std::string_view error) {
    _gateway.send(session, "ALLOCATION_CLAIMED", vaults::refusal(error, allocationId, now));
  };
  if (vaults::namesAnotherClaimant(frame, claimantId)) {
    return refuse("SENDER_MISMATCH");
  }
  const auto keyHash = vaults::lowerCase(vaults::trimmedText(frame, "claim_key_hash"));
  if (keyHash.empty()) return refuse("Missing fields");
  auto& db = _db();
  std::optional<Json> row;
  if (!allocationId.empty()) {
    row = allocation(allocationId);
  } else {
    // The open vault with this key; else the last one it opened, to say what became of it.
    // Made here it holds the hash; made on another node, the verifier of it.
    row = db.queryOne(
        "SELECT * FROM allocations WHERE claim_key_hash IN (?1, ?2) "
        "ORDER BY status IN ('claimed', 'cancelled'), created_at DESC LIMIT 1",
        keyHash, vaults::keyVerifier(keyHash));
  }
  if (!row) return refuse("Allocation not found");
  allocationId = json::getString(*row, "id");
  const auto status = json::getString(*row, "status");
  if (status == "claimed") return refuse("Already claimed");
  if (status == "cancelled") return refuse("Allocation cancelled");
  if (status == "pending_council") return refuse("Allocation under council review");
  const auto releaseDate = json::getInt(*row, "release_date");
  // The release second itself is allowed. For a release date of 1,700,000,000, a claim at
  // 1,699,999,999,999 ms is refused and one a millisecond later goes on.
  if (releaseDate > nowSeconds(now)) {
    return refuse("Release date not reached. Unlocks: " + vaults::isoDate(releaseDate));
  }
  // Needed for a vault found by its id, where the key has not been compared with anything yet.
  if (!vaults::keyMatches(json::getString(*row, "claim_key_hash"), keyHash)) {
    return refuse("Invalid claim key");
  }
  std::optional<Paid> paid;
  try {
    // Encloses payClaim's savepoint. A refusal returns before the commit, so whatever was done
    // inside is undone with it.
    sqlite::Transaction tx(db);
    auto outcome = payClaim(db, *row, claimantId, now);
    if (auto* error = std::get_if<std::string>(&outcome)) return refuse(*error);
    paid = std::get<Paid>(std::move(outcome));
    tx.commit();
  } catch (const std::exception& e) {
    spdlog::error("[VAULT] claim of {} by {} failed: {}", allocationId, claimantId, e.what());
    return refuse("Failed to deduct donor balance");
  }
  vaults::checkSupply(db);
  const auto seeds = json::getInt(paid->notice, "amount_seeds");
  spdlog::info("[VAULT] {} claimed {} with its key: {} seeds", claimantId, allocationId, seeds);
  _gateway.send(session, "ALLOCATION_CLAIMED",
                Json{{"success", true},
                     {"allocation_id", allocationId},
                     {"claimed_by", claimantId},
                     {"amount_seeds", seeds},
                     {"timestamp", now}});
  announceClaim(claimantId, *paid);
}

// Matches one hash against the beneficiary's name and the three family keys, so a relative can
// find a vault with any of the four. Only published vaults that are still open are shown, oldest
// first.
void VaultEngine::_search(const GatewayCall& call) {
  const auto nameHash = vaults::lowerCase(vaults::trimmedText(call.frame, "name_hash"));
  // Family hashes are not required at creation and may be stored empty, so an empty search could
  // match unrelated vaults. The refusal keeps the arrays and count of a normal reply.
  if (nameHash.empty()) {
    _gateway.send(*call.session, "UNCLAIMED_BROADCAST_RESULT",
                  Json{{"success", false},
                       {"error", "Missing name_hash"},
                       {"results", Json::array()},
                       {"allocations", Json::array()},
                       {"count", 0}});
    return;
  }
  Json results = Json::array();
  // Publication is worked out at query time: a vault created at 1,000,000,000 with a wait of 10
  // years appears from 1,315,576,000, and one with a wait of 0 appears at once.
  for (auto& row : _db().query(
           "SELECT id AS allocation_id, amount_seeds, release_date, created_at, "
           "publish_after_years, public_statement, family_key_1_hint, family_key_2_hint, "
           "family_key_3_hint, status FROM allocations "
           "WHERE status IN ('locked', 'pending_council') AND ?1 IN (beneficiary_name_hash, "
           "family_key_1_hash, family_key_2_hash, family_key_3_hash) "
           "AND created_at + publish_after_years * ?2 <= ?3 "
           "ORDER BY created_at, rowid LIMIT ?4",
           nameHash, kSecondsPerPublishYear, nowSeconds(_gateway.nowMs()),
           static_cast<std::int64_t>(kMaxSearchResults))) {
    results.push_back(std::move(row));
  }
  const auto count = static_cast<std::int64_t>(results.size());
  // The same rows go out under both `results` and `allocations`, so a change to one must be made
  // to the other.
  _gateway.send(
      *call.session, "UNCLAIMED_BROADCAST_RESULT",
      Json{{"success", true}, {"results", results}, {"allocations", results}, {"count", count}});
}

}  // namespace mox::node
