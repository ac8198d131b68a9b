/*
 * Turns ledger entries from other nodes into wallet, pool, hold and citizen changes here, and
 * reads local entries back in the form they travel in. applyEntry is the way in: it drops what is
 * already held, checks and applies the rest in a transaction, and parks what depends on something
 * not here yet; applyParked retries those. Where two nodes decided apart, replaceEntry swaps
 * versions under one id and settleNonce settles two transfers under one nonce, both undoing ours
 * before doing theirs. Ids with content hashes, and a fingerprint over them, let two ledgers be
 * compared.
 */
#include "replication/ledger_entries.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"
#include "gateway/signed_requests.h"
#include "ledger/holds.h"
#include "ledger/ledger_events.h"
#include "ledger/ledger_store.h"
#include "replication/entry_rules.h"
#include "storage/governance_params.h"

namespace mox::node::replication {
namespace {

using json::Json;

constexpr std::string_view kTransfer = "transfer";
constexpr std::string_view kEnrollmentReward = "enrollment_reward";
// An inclusive limit for transfers, rewards and events alike: an id of 128 bytes passes, one of
// 129 is refused.
constexpr std::size_t kMaxTxIdLength = 128;

// The citizen fields an enrollment entry carries: what HELLO and the duplicate check need, never
// a secret (the node holds none).
constexpr std::string_view kCitizenColumns =
    "quendal_id, public_key, palm_name, enrolled_at, palm_embedding, face_embedding, hand_type, "
    "palm_registered_at, enrollment_reward_seeds";

// Separates a missing field from a zero. A fraction, a string or null also counts as missing, so
// 5.0 does not pass for the nonce 5.
std::optional<std::int64_t> optInt(const Json& entry, std::string_view key) {
  const auto* value = json::find(entry, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<std::int64_t>();
}

// The fields of a signed transfer frame, read as the transfer engine reads them.
std::string firstText(const Json& frame, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto text = json::optString(frame, key); text && !text->empty()) return *text;
  }
  return {};
}
std::optional<std::int64_t> frameNonce(const Json& frame) {
  // tx_nonce wins when a frame carries both names; the order decides which number is compared with
  // the entry's nonce.
  for (const char* key : {"tx_nonce", "nonce"}) {
    if (auto n = optInt(frame, key)) return n;
  }
  return std::nullopt;
}

// An entry after parse() has checked its form and hash. `amount` is what the recipient gets, and
// the sender pays `fee` on top of it. `record` is the row to be stored as it stands, and
// `signedFrame` is kept as text because the sender's signature is checked against that frame, not
// against the entry.
struct Parsed {
  std::string txId;
  std::string kind;
  std::string fromId;
  std::string toId;
  std::int64_t amount = 0;
  std::int64_t fee = 0;
  std::optional<std::int64_t> nonce;
  std::int64_t confirmedAt = 0;
  ledger::LedgerEntry record;
  std::string signedFrame;
};

// Nothing when the entry is malformed or its hash does not match its fields.
std::optional<Parsed> parse(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  Parsed p;
  p.txId = json::getString(entry, "tx_id");
  p.kind = json::getString(entry, "kind");
  p.fromId = json::getString(entry, "from_id");
  p.toId = json::getString(entry, "to_id");
  const auto amount = optInt(entry, "amount_seeds");
  const auto fee = optInt(entry, "fee_seeds");
  const auto confirmedAt = optInt(entry, "confirmed_at");
  p.nonce = optInt(entry, "nonce");
  // A fee of zero is allowed, an amount of zero is not. Sender and recipient must differ because
  // applyTransfer reads both wallets before it writes either: with one wallet in both roles, the
  // second write would start from a balance read before the first.
  if (p.txId.empty() || p.txId.size() > kMaxTxIdLength || !isReplicatedKind(p.kind) ||
      p.fromId.empty() || p.toId.empty() || p.fromId == p.toId || !amount || *amount <= 0 || !fee ||
      *fee < 0 || !confirmedAt) {
    return std::nullopt;
  }
  p.amount = *amount;
  p.fee = *fee;
  p.confirmedAt = *confirmedAt;
  // applyTransfer and redoTransfer dereference the nonce without asking, so a transfer without one
  // has to stop here.
  if (p.kind == kTransfer && !p.nonce) return std::nullopt;
  // The hash is computed again from the parsed fields and must equal the one the entry carries.
  // The nonce goes in for transfers only, both here and in the record below, so a nonce on an
  // enrollment reward changes neither.
  const auto hash =
      ledger::transactionHash(p.txId, p.fromId, p.toId, p.amount, p.fee,
                              p.kind == kTransfer ? p.nonce : std::nullopt, p.confirmedAt);
  if (json::getString(entry, "tx_hash") != hash) return std::nullopt;
  p.record = {p.txId,
              hash,
              p.kind,
              p.fromId,
              p.toId,
              p.amount,
              p.fee,
              json::getString(entry, "memo"),
              json::getString(entry, "payment_request_id"),
              p.kind == kTransfer ? p.nonce : std::nullopt,
              json::getString(entry, "signature"),
              p.confirmedAt,
              json::getString(entry, "source_node")};
  p.signedFrame = json::getString(entry, "signed_frame");
  return p;
}

// Whether the citizen really asked for this transfer: their signature over the frame the origin
// received, and the frame says what the entry says. A node cannot spend other nodes' citizens'
// coins by inventing entries.
bool signedByCitizen(sqlite::Database& db, const Parsed& p, const std::optional<Json>& frame,
                     crypto::ByteView goodFor = {}) {
  if (!frame || !frame->is_object()) return false;
  // The frame has to agree with the entry on id, recipient, amount and nonce before its signature
  // counts for anything. Otherwise a genuine signature over one transfer could be attached to an
  // entry that says something else.
  if (json::getString(*frame, "tx_id") != p.txId ||
      firstText(*frame, {"to_id", "to_quendal_id"}) != p.toId ||
      optInt(*frame, "amount_seeds") != p.amount || frameNonce(*frame) != p.nonce) {
    return false;
  }
  if (const auto key = citizenPublicKey(db, p.fromId)) {
    // `goodFor` is the key under which the caller has already verified this frame. It saves the
    // second verification only while it is still the sender's key here; if the key was replaced in
    // between, the signature is checked again with the present one.
    if (!goodFor.empty() && std::ranges::equal(*key, goodFor)) return true;
    if (protocol::verifyTransferSignature(*frame, p.fromId, *key)) return true;
  }
  // The network may run with signature enforcement off; its nodes then agree on that too.
  return storage::GovernanceParams(db).get("tx_signature_enforce") != "reject";
}

// Lets a caller refuse and give the reason in one statement; `why` may be null when nobody asks
// for the reason.
ApplyResult refused(std::string* why, std::string reason) {
  if (why) *why = std::move(reason);
  return ApplyResult::Refused;
}

ApplyResult applyTransfer(sqlite::Database& db, const Parsed& p, const Json& entry,
                          std::string* why, crypto::ByteView signatureGoodFor) {
  const auto from = ledger::readWallet(db, p.fromId);
  const auto to = ledger::readWallet(db, p.toId);
  // Either citizen's enrollment may still be on its way, so a missing wallet means waiting and not
  // refusal.
  if (!from || !to) return ApplyResult::Parked;
  // A sender's transfers apply strictly in nonce order. With a last nonce of 4, only 5 goes on; 7
  // waits until 5 and 6 are in. A nonce of 3 is already used, so that entry is parked as well, and
  // settleNonce can later decide between it and the transfer that used the number.
  if (from->lastNonce + 1 != *p.nonce) {
    if (from->lastNonce >= *p.nonce) {
      spdlog::warn("[REPLICATION] {} spends nonce {} of {}, already used here; kept aside", p.txId,
                   *p.nonce, p.fromId);
    }
    return ApplyResult::Parked;
  }
  // The sender needs the amount and the fee together: 100 seeds with a fee of 2 needs 102. A
  // shortfall parks the entry, since a credit to the sender may still arrive.
  if (from->balanceSeeds < p.amount + p.fee) return ApplyResult::Parked;
  const auto frame = json::parse(p.signedFrame);
  if (!signedByCitizen(db, p, frame, signatureGoodFor)) {
    return refused(why, "not signed by " + p.fromId);
  }
  if (auto check = checkTransfer(db, entry, frame ? *frame : Json::object()); !check.ok()) {
    return refused(why, check.reason);
  }
  const auto at = p.confirmedAt;
  // Both writes depend on the wallet versions read above, and only the sender's write moves the
  // last nonce on. If either fails, the exception leaves applyEntry before its commit, so a debit
  // without its credit cannot remain.
  if (!ledger::compareAndSet(db, p.fromId, from->version, from->balanceSeeds - p.amount - p.fee,
                             *p.nonce, at) ||
      !ledger::compareAndSet(db, p.toId, to->version, to->balanceSeeds + p.amount, std::nullopt,
                             at)) {
    throw std::runtime_error("a wallet changed while an entry was applied");
  }
  db.execute(
      "INSERT OR IGNORE INTO nonces (quendal_id, nonce, tx_id, used_at) VALUES (?1, ?2, ?3, ?4)",
      p.fromId, *p.nonce, p.txId, at);
  ledger::returnToPool(db, ledger::kOperatorPool, p.fee, "tx_fee", at);
  ledger::recordTransaction(db, p.record, p.signedFrame);
  return ApplyResult::Applied;
}

// Stores the record of a citizen enrolled on another node: what HELLO and the duplicate check
// need. A citizen enrolled here with another key stays as it is.
ApplyResult storeCitizen(sqlite::Database& db, const Json* citizen, const std::string& citizenId,
                         std::int64_t rewardSeeds) {
  if (!citizen || !citizen->is_object() || json::getString(*citizen, "quendal_id") != citizenId) {
    return ApplyResult::Refused;
  }
  const auto key = json::getString(*citizen, "public_key");
  // 64 hex digits are the 32 bytes of an Ed25519 public key.
  if (key.size() != 64) return ApplyResult::Refused;
  auto row = db.queryOne("SELECT public_key FROM citizens WHERE quendal_id = ?1", citizenId);
  // A row with an empty key may still be filled in; only a different key that is already set
  // blocks the record.
  if (row && !json::getString(*row, "public_key").empty() &&
      json::getString(*row, "public_key") != key) {
    spdlog::warn("[REPLICATION] {} is enrolled here with another key; not taken", citizenId);
    return ApplyResult::Refused;
  }
  db.execute(
      "INSERT OR IGNORE INTO citizens (quendal_id, public_key, enrolled_at) "
      "VALUES (?1, ?2, ?3)",
      citizenId, key, json::getInt(*citizen, "enrolled_at"));
  // Fills the palm fields only while the citizen has no palm registration here, so a second
  // arrival leaves a complete record as it is and still counts as Applied. A palm name already set
  // is kept. The slot is this node's own, one above the highest in use: with slots up to 7, the
  // citizen gets 8.
  db.execute(
      "UPDATE citizens SET public_key = ?2, palm_name = CASE WHEN palm_name = '' THEN ?3 ELSE "
      "palm_name END, palm_embedding = ?4, face_embedding = ?5, hand_type = ?6, "
      "palm_registered_at = ?7, enrollment_reward_seeds = ?8, "
      "slot_id = (SELECT COALESCE(MAX(slot_id), 0) + 1 FROM citizens) "
      "WHERE quendal_id = ?1 AND palm_registered_at = 0",
      citizenId, key, json::getString(*citizen, "palm_name"),
      json::getString(*citizen, "palm_embedding"), json::getString(*citizen, "face_embedding"),
      json::getString(*citizen, "hand_type"), json::getInt(*citizen, "palm_registered_at"),
      rewardSeeds);
  return ApplyResult::Applied;
}

ApplyResult applyEnrollment(sqlite::Database& db, const Parsed& p, const Json& entry,
                            std::string* why) {
  // The checks and storeCitizen come before the first ledger write, because applyEntry commits
  // even after a refusal; at this point a refusal has left nothing behind.
  if (auto check = checkReward(db, entry); !check.ok()) return refused(why, check.reason);
  if (const auto stored = storeCitizen(db, json::find(entry, "citizen"), p.toId, p.amount);
      stored != ApplyResult::Applied) {
    return stored;
  }
  ledger::createWallet(db, p.toId, p.confirmedAt);
  const auto taken = ledger::takeFromPool(db, ledger::kEnrollmentPool, p.amount, p.confirmedAt);
  // A pool that pays only part of the reward raises an exception instead of returning a result.
  // That undoes the citizen and wallet written just above, which an early return would let
  // applyEntry commit.
  if (taken != p.amount) throw std::runtime_error("the enrollment pool cannot pay this reward");
  if (!ledger::creditWallet(db, p.toId, taken, p.confirmedAt)) {
    throw std::runtime_error("the reward could not be credited");
  }
  ledger::recordTransaction(db, p.record, p.signedFrame);
  return ApplyResult::Applied;
}

// ---- ledger events

// Settling a hold needs the hold, still held: one not here yet is waited for; one settled
// already means two nodes settled it apart, which this event cannot undo.
ApplyResult heldHere(sqlite::Database& db, const std::string& engine, const std::string& ref) {
  const auto held = ledger::findHold(db, engine, ref);
  if (!held) return ApplyResult::Parked;
  if (held->status != ledger::HoldStatus::Held) {
    spdlog::warn("[REPLICATION] hold {} of {} was settled here already", ref, engine);
    return ApplyResult::Refused;
  }
  // Applied means only that the hold may be settled now; nothing has been written yet.
  return ApplyResult::Applied;
}

// Redoes one write of an event. Anything but Applied leaves the whole event undone.
ApplyResult applyMove(sqlite::Database& db, const Json& m, std::int64_t at) {
  if (!m.is_object()) return ApplyResult::Refused;
  const auto op = json::getString(m, "op");
  const auto engine = json::getString(m, "engine");
  const auto ref = json::getString(m, "ref");
  const auto citizen = json::getString(m, "citizen");
  const auto seeds = json::getInt(m, "seeds");
  if (op == "hold") {
    const auto kind = json::getString(m, "kind");
    if (engine.empty() || ref.empty() || seeds <= 0 || (kind != "lock" && kind != "bond")) {
      return ApplyResult::Refused;
    }
    // A hold already present under this engine and reference cannot be made twice, so the event is
    // refused. Every other outcome that is not Held is treated as a state that can still change,
    // and the event waits.
    switch (ledger::hold(db, engine, ref, citizen, seeds,
                         kind == "bond" ? ledger::HoldKind::Bond : ledger::HoldKind::Lock, at)) {
      case ledger::HoldOutcome::Held:
        return ApplyResult::Applied;
      case ledger::HoldOutcome::AlreadyHeld:
        return ApplyResult::Refused;
      default:
        return ApplyResult::Parked;
    }
  }
  if (op == "release" || op == "forfeit" || op == "pay_out") {
    if (const auto held = heldHere(db, engine, ref); held != ApplyResult::Applied) return held;
    if (op == "release") {
      ledger::release(db, engine, ref, at);
    } else if (op == "forfeit") {
      ledger::forfeit(db, engine, ref, at);
    } else {
      const auto to = json::getString(m, "to");
      // The payee's wallet may come with a later entry; checking it before payOut lets the event
      // wait without touching the hold.
      if (!ledger::readWallet(db, to)) return ApplyResult::Parked;
      const auto pool = json::getString(m, "fee_pool");
      const auto source = json::getString(m, "fee_source");
      ledger::payOut(db, engine, ref, to, at, {json::getInt(m, "fee_seeds"), pool, source});
    }
    return ApplyResult::Applied;
  }
  if (op == "take") {
    if (seeds <= 0) return ApplyResult::Refused;
    if (ledger::takeFromPool(db, json::getString(m, "pool"), seeds, at) != seeds) {
      // The exception type decides what becomes of the event: applyEvent turns a logic_error into
      // a refusal, while a runtime_error, as for a lost debit, parks it for another try.
      throw std::logic_error("the pool holds less here than the event took");
    }
    return ApplyResult::Applied;
  }
  if (op == "give") {
    if (seeds <= 0) return ApplyResult::Refused;
    ledger::returnToPool(db, json::getString(m, "pool"), seeds, json::getString(m, "source"), at);
    return ApplyResult::Applied;
  }
  if (op == "wallet") {
    if (citizen.empty()) return ApplyResult::Refused;
    ledger::createWallet(db, citizen, at);
    return ApplyResult::Applied;
  }
  if (op == "credit") {
    if (seeds <= 0) return ApplyResult::Refused;
    if (!ledger::readWallet(db, citizen)) return ApplyResult::Parked;
    if (!ledger::creditWallet(db, citizen, seeds, at)) throw std::runtime_error("credit lost");
    return ApplyResult::Applied;
  }
  if (op == "debit") {
    if (seeds <= 0) return ApplyResult::Refused;
    switch (ledger::debitWallet(db, citizen, seeds, at)) {
      case ledger::DebitOutcome::Debited:
        return ApplyResult::Applied;
      case ledger::DebitOutcome::Raced:
        throw std::runtime_error("debit lost");
      default:
        return ApplyResult::Parked;
    }
  }
  if (op == "tx") {
    const auto txId = json::getString(m, "tx_id");
    if (txId.empty()) return ApplyResult::Refused;
    // A row already recorded under this id is left alone and counts as done. This write only
    // records the transaction; coins move through the other writes of the event.
    if (db.queryOne("SELECT 1 AS k FROM transactions WHERE tx_id = ?1", txId)) {
      return ApplyResult::Applied;
    }
    ledger::recordTransaction(
        db, {txId, json::getString(m, "tx_hash"), json::getString(m, "kind"),
             json::getString(m, "from_id"), json::getString(m, "to_id"),
             json::getInt(m, "amount_seeds"), json::getInt(m, "fee_seeds"),
             json::getString(m, "memo"), "", std::nullopt, json::getString(m, "signature"),
             json::getInt(m, "confirmed_at"), json::getString(m, "source_node")});
    return ApplyResult::Applied;
  }
  spdlog::warn("[REPLICATION] an event holds an unknown write '{}'", op);
  return ApplyResult::Refused;
}

// Undoes one write of an event being replaced; throws std::logic_error when it cannot be.
void undoMove(sqlite::Database& db, const Json& m, std::int64_t at) {
  const auto op = json::getString(m, "op");
  const auto engine = json::getString(m, "engine");
  const auto ref = json::getString(m, "ref");
  const auto citizen = json::getString(m, "citizen");
  const auto seeds = json::getInt(m, "seeds");
  const auto cannot = [&op] { return std::logic_error("its '" + op + "' cannot be undone"); };
  if (op == "hold") {
    if (!ledger::unhold(db, engine, ref, at)) throw cannot();
  } else if (op == "release" || op == "forfeit" || op == "pay_out") {
    const auto pool = json::getString(m, "fee_pool");
    const auto source = json::getString(m, "fee_source");
    // The fee fields go back in as they stood in the write, so that unsettle has what payOut was
    // given. The same call serves release and forfeit, which pass no fee when they were applied.
    if (!ledger::unsettle(db, engine, ref, {json::getInt(m, "fee_seeds"), pool, source}, at)) {
      throw cannot();
    }
  } else if (op == "take") {
    ledger::addPoolSeeds(db, json::getString(m, "pool"), seeds, at);
  } else if (op == "give") {
    // Taking back less than was given would leave the ledger out of balance, so a partial take
    // stops the undoing.
    if (ledger::takeFromPool(db, json::getString(m, "pool"), seeds, at) != seeds) throw cannot();
  } else if (op == "credit") {
    if (ledger::debitWallet(db, citizen, seeds, at) != ledger::DebitOutcome::Debited) {
      throw cannot();
    }
  } else if (op == "debit") {
    if (!ledger::creditWallet(db, citizen, seeds, at)) throw cannot();
  } else if (op == "tx") {
    db.execute("DELETE FROM transactions WHERE tx_id = ?1", json::getString(m, "tx_id"));
  } else if (op != "wallet") {  // an empty wallet left behind changes no balance
    throw cannot();
  }
}

// An entry is an event when it has an array of moves. Transfers and enrollment rewards have none,
// and this test alone selects between the two paths in the functions below.
bool isEvent(const Json& entry) {
  const auto* moves = json::find(entry, "moves");
  return moves && moves->is_array();
}

ApplyResult applyEvent(sqlite::Database& db, const Json& entry, const RecordAppliers& appliers,
                       std::string* why) {
  const auto id = json::getString(entry, "tx_id");
  const auto at = optInt(entry, "confirmed_at");
  const auto* records = json::find(entry, "records");
  const auto source = json::getString(entry, "source_node");
  if (id.size() > kMaxTxIdLength || !at || source.empty() || !records || !records->is_array()) {
    return refused(why, "a malformed event");
  }
  // A check that asks to wait is passed on as it is; only a refusal gives its reason to the
  // caller.
  if (const auto check = checkEvent(db, entry); !check.ok()) {
    if (check.result == ApplyResult::Refused) return refused(why, check.reason);
    return check.result;
  }
  // This transaction lies inside applyEntry's. Returning before the commit at the end undoes every
  // move and record of this event, while applyEntry can still park the entry and commit that.
  sqlite::Transaction tx(db);
  try {
    // Moves run in the order the event lists them, and before the records, because a later write
    // can rest on an earlier one, such as the release of a hold made in the same event.
    for (const auto& move : entry["moves"]) {
      if (const auto r = applyMove(db, move, *at); r != ApplyResult::Applied) return r;
    }
    for (const auto& item : *records) {
      const auto engine = json::getString(item, "engine");
      const auto* record = json::find(item, "record");
      if (!record || !record->is_object()) return ApplyResult::Refused;
      ApplyResult r = ApplyResult::Refused;
      if (engine == ledger::kRequestRecord) {
        r = ApplyResult::Applied;  // checked above; kept with the event
      } else if (engine == "citizen") {
        const auto citizenId = json::getString(*record, "quendal_id");
        // The reward passed here is 0: coins for a citizen carried in an event come from the
        // event's own moves, not from this record.
        r = storeCitizen(db, json::find(*record, "citizen"), citizenId, 0);
        if (r == ApplyResult::Applied) ledger::createWallet(db, citizenId, *at);
      } else if (auto it = appliers.find(engine); it != appliers.end()) {
        r = it->second(db, *record);
      } else {
        spdlog::warn("[REPLICATION] event {} holds a record of an unknown engine '{}'", id, engine);
      }
      if (r != ApplyResult::Applied) return r;
    }
  } catch (const std::logic_error& e) {
    spdlog::warn("[REPLICATION] event {} does not fit this ledger: {}", id, e.what());
    return ApplyResult::Refused;
  } catch (const std::exception& e) {
    spdlog::warn("[REPLICATION] event {} kept for later: {}", id, e.what());
    return ApplyResult::Parked;
  }
  // Stored in the same transaction as its effects, so an event counts as known exactly when its
  // writes are in.
  ledger::insertEvent(db,
                      {id, json::getString(entry, "kind"), entry["moves"], *records, *at, source});
  tx.commit();
  return ApplyResult::Applied;
}

bool known(sqlite::Database& db, std::string_view txId, bool event) {
  // Events and transactions are looked up in their own tables. An event whose id belongs to a
  // transfer held here is therefore not known by this test; replaceEntry deals with that case.
  if (event)
    return db.queryOne("SELECT 1 AS k FROM ledger_events WHERE event_id = ?1", txId).has_value();
  return db.queryOne("SELECT 1 AS k FROM transactions WHERE tx_id = ?1", txId).has_value();
}

}  // namespace

// The SQL text in kEntryVersionsQuery repeats these two kinds. A kind added in one place only
// would be applied but missing from the comparison of ledgers, or the reverse.
bool isReplicatedKind(std::string_view kind) {
  return kind == kTransfer || kind == kEnrollmentReward;
}

std::string_view applyResultText(ApplyResult result) {
  switch (result) {
    case ApplyResult::Applied:
      return "applied";
    case ApplyResult::Known:
      return "known";
    case ApplyResult::Parked:
      return "parked";
    case ApplyResult::Refused:
      return "refused";
  }
  return "";
}

void ensureReplicationSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS ledger_parked (
  tx_id      TEXT PRIMARY KEY,
  entry      TEXT NOT NULL,
  parked_at  INTEGER NOT NULL
);
)sql");
  // Transfers that gave way to another one under the same nonce of their sender.
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS ledger_voided (
  tx_id     TEXT PRIMARY KEY,
  by_tx_id  TEXT NOT NULL
);
)sql");
  // CREATE TABLE IF NOT EXISTS leaves an existing table unchanged, so these columns are added on
  // their own for databases that lack them. The index comes last because it names the new column.
  // An empty peer marks a parked entry not yet counted against anyone.
  sqlite::addColumnIfMissing(db, "ledger_parked", "peer", "TEXT NOT NULL DEFAULT ''");
  sqlite::addColumnIfMissing(db, "ledger_parked", "kept_at", "INTEGER NOT NULL DEFAULT 0");
  db.exec("CREATE INDEX IF NOT EXISTS ledger_parked_peer ON ledger_parked (peer)");
}

// Charges a parked entry to the peer that brought it, after applyEntry has parked it with an empty
// peer. True means the entry was kept or is not parked at all; false means the peer had used up
// its share and the entry was removed.
bool keepParkedFrom(sqlite::Database& db, std::string_view txId, std::string_view peer,
                    std::int64_t nowMs, std::int64_t maxPerPeer) {
  const auto row = db.queryOne("SELECT peer FROM ledger_parked WHERE tx_id = ?1", txId);
  if (!row) return true;
  if (!json::getString(*row, "peer").empty()) return true;  // kept for the first to bring it
  const auto held = db.queryOne("SELECT COUNT(*) AS n FROM ledger_parked WHERE peer = ?1", peer);
  // The new row still has an empty peer, so the count leaves it out. With a limit of 100, an entry
  // that finds 99 becomes the hundredth, and one that finds 100 is deleted.
  if (held && json::getInt(*held, "n") >= maxPerPeer) {
    db.execute("DELETE FROM ledger_parked WHERE tx_id = ?1", txId);
    return false;
  }
  db.execute("UPDATE ledger_parked SET peer = ?2, kept_at = ?3 WHERE tx_id = ?1", txId, peer,
             nowMs);
  return true;
}

std::int64_t dropParkedBefore(sqlite::Database& db, std::int64_t keptBeforeMs) {
  // Rows with an empty peer carry the default time 0 and would all look old, so they are left out.
  // An entry kept exactly at the given time stays.
  return db.execute("DELETE FROM ledger_parked WHERE peer != '' AND kept_at < ?1", keptBeforeMs);
}

std::optional<Json> readEntry(sqlite::Database& db, std::string_view txId) {
  // Its reads in one read transaction: each statement on its own would open one, and take and
  // drop the log's locks, for every entry sent.
  std::optional<sqlite::Transaction> reading;
  // A caller that already has a transaction open supplies the consistent view itself, and none is
  // added here.
  if (!db.inTransaction()) reading.emplace(db, sqlite::TransactionMode::Deferred);
  if (auto event = ledger::readEvent(db, txId)) {
    // The citizen's columns are read from the citizens table at the time of sending and put into
    // the record, where applyEvent looks for them. Without a citizen row the event would be
    // refused elsewhere, so it is not sent at all.
    for (auto& item : event->records) {
      if (json::getString(item, "engine") != "citizen") continue;
      auto& record = item["record"];
      auto citizen = db.queryOne(
          "SELECT " + std::string(kCitizenColumns) + " FROM citizens WHERE quendal_id = ?1",
          json::getString(record, "quendal_id"));
      if (!citizen) return std::nullopt;
      record["citizen"] = std::move(*citizen);
    }
    return Json{{"tx_id", event->id},
                {"kind", event->kind},
                {"confirmed_at", event->madeAt},
                {"source_node", event->sourceNode},
                {"moves", std::move(event->moves)},
                {"records", std::move(event->records)}};
  }
  auto row = db.queryOne(
      "SELECT tx_id, tx_hash, kind, from_id, to_id, amount_seeds, fee_seeds, memo, "
      "payment_request_id, nonce, signature, confirmed_at, source_node, signed_frame "
      "FROM transactions WHERE tx_id = ?1 AND status = 'confirmed'",
      txId);
  if (!row || !isReplicatedKind(json::getString(*row, "kind"))) return std::nullopt;
  // A null nonce is removed so that an entry without one has the same shape here as in
  // entryOfRecorded.
  if ((*row)["nonce"].is_null()) row->erase("nonce");
  if (json::getString(*row, "kind") == kEnrollmentReward) {
    auto citizen = db.queryOne(
        "SELECT " + std::string(kCitizenColumns) + " FROM citizens WHERE quendal_id = ?1",
        json::getString(*row, "to_id"));
    // storeCitizen refuses a reward that comes without its citizen, so such an entry is treated as
    // not readable.
    if (!citizen) return std::nullopt;
    (*row)["citizen"] = std::move(*citizen);
  }
  return row;
}

// Builds the travelling form of a transaction from the values just recorded, without reading the
// database. No citizen is attached, so an enrollment reward still has to go through readEntry.
Json entryOfRecorded(const ledger::LedgerEntry& recorded, std::string_view signedFrame) {
  // The columns readEntry selects, in its order.
  Json entry{{"tx_id", recorded.txId},
             {"tx_hash", recorded.txHash},
             {"kind", recorded.kind},
             {"from_id", recorded.fromId},
             {"to_id", recorded.toId},
             {"amount_seeds", recorded.amountSeeds},
             {"fee_seeds", recorded.feeSeeds},
             {"memo", recorded.memo},
             {"payment_request_id", recorded.paymentRequestId}};
  if (recorded.nonce) entry["nonce"] = *recorded.nonce;
  entry["signature"] = recorded.signature;
  entry["confirmed_at"] = recorded.confirmedAt;
  entry["source_node"] = recorded.sourceNode;
  entry["signed_frame"] = std::string(signedFrame);
  return entry;
}

// The version tells apart two entries under one id: the transaction hash for transfers and
// rewards, the content hash for events. It must be the same value versionHeld reads from the
// tables, or equal entries would look like a conflict.
std::string entryVersion(const Json& entry) {
  if (!entry.is_object()) return {};
  if (!isEvent(entry)) return json::getString(entry, "tx_hash");
  const auto* records = json::find(entry, "records");
  return ledger::eventContentHash({json::getString(entry, "tx_id"), json::getString(entry, "kind"),
                                   entry["moves"], records ? *records : Json::array(),
                                   json::getInt(entry, "confirmed_at"),
                                   json::getString(entry, "source_node")});
}

std::string versionHeld(sqlite::Database& db, std::string_view txId) {
  // An event's hash comes first in the union. An empty result means that nothing is held under the
  // id.
  const auto row = db.queryOne(
      "SELECT content_hash AS v FROM ledger_events WHERE event_id = ?1 UNION ALL "
      "SELECT tx_hash AS v FROM transactions WHERE tx_id = ?1 AND status = 'confirmed'",
      txId);
  return row ? json::getString(*row, "v") : std::string();
}

namespace {

// A transfer's coins back from its recipient and the fee's pool to its sender, and its row
// gone; throws std::logic_error when the coins are no longer there.
void undoTransfer(sqlite::Database& db, const Parsed& t, std::int64_t at) {
  // The recipient is debited first, as this is the step most open to later spending. For 100 seeds
  // and a fee of 2, the recipient gives back 100, the pool 2, and the sender receives 102. The
  // nonce row stays, for redoTransfer to point at the new transfer.
  if (ledger::debitWallet(db, t.toId, t.amount, at) != ledger::DebitOutcome::Debited) {
    throw std::logic_error("the recipient has spent the coins since");
  }
  if (t.fee > 0 && ledger::takeFromPool(db, ledger::kOperatorPool, t.fee, at) != t.fee) {
    throw std::logic_error("the fee's pool no longer holds the fee");
  }
  if (!ledger::creditWallet(db, t.fromId, t.amount + t.fee, at)) {
    throw std::logic_error("the sender's wallet is gone");
  }
  db.execute("DELETE FROM transactions WHERE tx_id = ?1", t.txId);
}

// A transfer's coins moved under a nonce of its sender already counted here (the one it
// replaces used it), and its row recorded.
void redoTransfer(sqlite::Database& db, const Parsed& t) {
  const auto at = t.confirmedAt;
  // Uses debitWallet and not the nonce-checking path of applyTransfer: the sender's last nonce
  // already includes this one, so that path would park the entry. It has to follow undoTransfer in
  // the same transaction, since the sender may need the returned coins to cover this version.
  if (ledger::debitWallet(db, t.fromId, t.amount + t.fee, at) != ledger::DebitOutcome::Debited) {
    throw std::logic_error("the sender cannot cover the other version");
  }
  if (!ledger::creditWallet(db, t.toId, t.amount, at)) {
    throw std::logic_error("the other version's recipient has no wallet here");
  }
  ledger::returnToPool(db, ledger::kOperatorPool, t.fee, "tx_fee", at);
  ledger::recordTransaction(db, t.record, t.signedFrame);
  db.execute("UPDATE nonces SET tx_id = ?3, used_at = ?4 WHERE quendal_id = ?1 AND nonce = ?2",
             t.fromId, *t.nonce, t.txId, at);
}

// `theirs` as a transfer that may take the place of `ours`: the same sender and nonce, signed
// by the sender, by this node's rules.
std::optional<Parsed> replacing(sqlite::Database& db, const Json& theirs, const Parsed& ours,
                                std::string* why, ApplyResult& result) {
  auto p = parse(theirs);
  // Set to Refused before the checks and left so on success; callers read `result` only when no
  // transfer is returned.
  result = ApplyResult::Refused;
  if (!p || p->kind != kTransfer) {
    if (why) *why = "a malformed transfer";
    return std::nullopt;
  }
  if (p->fromId != ours.fromId || p->nonce != ours.nonce) {
    if (why) *why = "another sender or nonce than the transfer it would replace";
    return std::nullopt;
  }
  const auto frame = json::parse(p->signedFrame);
  // No key is passed as already checked, so the signature is verified here every time when the
  // sender's key is held.
  if (!signedByCitizen(db, *p, frame)) {
    if (why) *why = "not signed by " + p->fromId;
    return std::nullopt;
  }
  if (auto check = checkTransfer(db, theirs, frame ? *frame : Json::object()); !check.ok()) {
    if (why) *why = check.reason;
    return std::nullopt;
  }
  return p;
}

// Two versions of one transfer: the same signed request confirmed by two nodes apart, or two
// requests the citizen signed under one id and nonce (spent through two nodes cut off from each
// other). Ours is undone — the coins back to the sender, out of the recipient's wallet and the
// fee's pool — and theirs done in its place, under the same nonce.
ApplyResult replaceTransfer(sqlite::Database& db, const Json& theirs, std::string* why) {
  // If nothing is held, parse gets a null value and returns nothing, which leads to the same
  // answer as an entry of the wrong kind.
  const auto ours = parse(readEntry(db, json::getString(theirs, "tx_id")).value_or(Json()));
  if (!ours || ours->kind != kTransfer || json::getString(theirs, "kind") != kTransfer) {
    if (why) *why = "only events and transfers are replaced";
    return ApplyResult::Known;
  }
  ApplyResult result;
  const auto p = replacing(db, theirs, *ours, why, result);
  if (!p) return result;
  sqlite::Transaction tx(db);
  try {
    // Undoing and redoing share one transaction. If the recipient has spent the coins, or the
    // sender cannot cover the new version, neither half remains.
    undoTransfer(db, *ours, p->confirmedAt);
    redoTransfer(db, *p);
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return ApplyResult::Known;  // rolled back: our version stays whole
  }
  tx.commit();
  return ApplyResult::Applied;
}

}  // namespace

std::optional<std::string> nonceTakenBy(sqlite::Database& db, const Json& entry) {
  if (json::getString(entry, "kind") != kTransfer) return std::nullopt;
  // The join leaves out a nonce whose transaction row is gone, so the id returned always has a row
  // behind it. The entry's own id is excluded too: two versions under the same id are a matter for
  // replaceEntry.
  const auto row = db.queryOne(
      "SELECT n.tx_id FROM nonces n JOIN transactions t ON t.tx_id = n.tx_id "
      "WHERE n.quendal_id = ?1 AND n.nonce = ?2 AND n.tx_id != ?3",
      json::getString(entry, "from_id"), json::getInt(entry, "nonce", -1),
      json::getString(entry, "tx_id"));
  if (!row) return std::nullopt;
  return json::getString(*row, "tx_id");
}

// Decides between a transfer held here and another of the same sender and nonce; the caller says
// which prevails. Suppose A holds nonce 5 and B arrives. If A prevails, B is noted as voided by A
// and the result is Known; if B prevails, A is undone, B takes nonce 5 and the result is Applied.
ApplyResult settleNonce(sqlite::Database& db, const Json& theirs, bool theirsPrevails,
                        std::string* why) {
  const auto theirId = json::getString(theirs, "tx_id");
  const auto oursId = nonceTakenBy(db, theirs);
  const auto ours = oursId ? parse(readEntry(db, *oursId).value_or(Json())) : std::nullopt;
  // Without a readable transfer of ours there is nothing to decide between, and theirs keeps
  // waiting.
  if (!ours) return ApplyResult::Parked;
  ApplyResult result;
  const auto p = replacing(db, theirs, *ours, why, result);
  if (!p) return result;
  sqlite::Transaction tx(db);
  if (!theirsPrevails) {
    db.execute("INSERT OR IGNORE INTO ledger_voided (tx_id, by_tx_id) VALUES (?1, ?2)", theirId,
               ours->txId);
  } else {
    try {
      undoTransfer(db, *ours, p->confirmedAt);
      redoTransfer(db, *p);
    } catch (const std::exception& e) {
      if (why) *why = e.what();
      return ApplyResult::Known;  // rolled back: ours stays, theirs waits
    }
    // Undoing removed our row from transactions, so the known-id check no longer stops our
    // transfer when a peer sends it again. This row does, through the ledger_voided test in
    // applyEntry.
    db.execute("INSERT OR IGNORE INTO ledger_voided (tx_id, by_tx_id) VALUES (?1, ?2)", ours->txId,
               theirId);
  }
  // Either way the matter is closed, so the parked copy goes; otherwise applyParked would pick it
  // up again.
  db.execute("DELETE FROM ledger_parked WHERE tx_id = ?1", theirId);
  tx.commit();
  return theirsPrevails ? ApplyResult::Applied : ApplyResult::Known;
}

// Replaces the version held under an id with theirs. Deciding that theirs should win is up to the
// caller; this function only finds out whether the exchange can be made. Known with a reason in
// `why` means that ours could not be undone and stays.
ApplyResult replaceEntry(sqlite::Database& db, const Json& theirs, const RecordAppliers& records,
                         std::string* why) {
  const auto id = json::getString(theirs, "tx_id");
  if (!isEvent(theirs)) return replaceTransfer(db, theirs, why);
  const auto ours = ledger::readEvent(db, id);
  if (!ours) {
    if (why) *why = "an event under the id of a transfer held here";
    return ApplyResult::Known;
  }
  sqlite::Transaction tx(db);
  try {
    const auto& moves = ours->moves;
    // Undone from the last move to the first, because later moves build on earlier ones: for a
    // hold and then its release, the release must be reversed before the hold can be removed.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) undoMove(db, *it, ours->madeAt);
    // Needed before applyEntry below, which would otherwise find the id and answer Known without
    // applying anything.
    ledger::deleteEvent(db, id);
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return ApplyResult::Known;  // rolled back: our version stays whole
  }
  const auto result = applyEntry(db, theirs, records, why);
  // The outer commit happens only for Applied. Whatever applyEntry wrote for another result, a
  // parked copy included, is given up along with the undoing.
  if (result == ApplyResult::Applied) tx.commit();
  return result;  // anything else rolls back: ours stays
}

ApplyResult applyEntry(sqlite::Database& db, const Json& entry, const RecordAppliers& records,
                       std::string* why, crypto::ByteView signatureGoodFor) {
  const auto txId = json::getString(entry, "tx_id");
  const bool event = entry.is_object() && isEvent(entry);
  // Checked first, so an entry brought by several peers has its effect once and costs one lookup
  // afterwards.
  if (!txId.empty() && known(db, txId, event)) return ApplyResult::Known;
  // A transfer that gave way to another under its sender's nonce is never applied again.
  if (!event && db.queryOne("SELECT 1 AS k FROM ledger_voided WHERE tx_id = ?1", txId)) {
    return ApplyResult::Known;
  }
  const auto parsed = event ? std::nullopt : parse(entry);
  if (txId.empty() || (!event && !parsed)) return refused(why, "a malformed entry");
  // Appliers that run directly in this transaction must do their own writing only once they can no
  // longer return Parked or Refused, or else throw, because the commit below follows every result.
  // applyEvent writes as it goes and therefore has an inner transaction.
  sqlite::Transaction tx(db);
  const auto result = event                       ? applyEvent(db, entry, records, why)
                      : parsed->kind == kTransfer
                          ? applyTransfer(db, *parsed, entry, why, signatureGoodFor)
                                                  : applyEnrollment(db, *parsed, entry, why);
  if (result == ApplyResult::Parked) {
    // parked_at is the time the entry was confirmed, not when it came, so applyParked tries
    // entries in the order they were made. The first copy parked under an id stays.
    db.execute("INSERT OR IGNORE INTO ledger_parked (tx_id, entry, parked_at) VALUES (?1, ?2, ?3)",
               txId, json::compact(entry),
               event ? json::getInt(entry, "confirmed_at") : parsed->confirmedAt);
  } else {
    db.execute("DELETE FROM ledger_parked WHERE tx_id = ?1", txId);
  }
  tx.commit();
  return result;
}

// Works on its own fields alone and never touches the database, so this costly step can run away
// from the database work. It proves only that the frame is signed; signedByCitizen compares the
// frame with the entry.
bool SignatureCheck::valid() const {
  const auto frame = json::parse(signedFrame);
  return frame && frame->is_object() &&
         protocol::verifyTransferSignature(*frame, fromId, publicKey);
}

// Collects what a signature check needs before the entry is applied. Nothing returned is no
// verdict: it means that the entry is not a transfer, lacks a frame or sender, or that the
// sender's key is not held here. After a valid check, the key is what applyEntry takes as
// `signatureGoodFor`.
std::optional<SignatureCheck> signatureToCheck(sqlite::Database& db, const Json& entry) {
  if (!entry.is_object() || isEvent(entry) || json::getString(entry, "kind") != kTransfer) {
    return std::nullopt;
  }
  SignatureCheck check{json::getString(entry, "signed_frame"), json::getString(entry, "from_id"),
                       {}};
  if (check.signedFrame.empty() || check.fromId.empty()) return std::nullopt;
  auto key = citizenPublicKey(db, check.fromId);
  if (!key) return std::nullopt;
  check.publicKey = std::move(*key);
  return check;
}

std::vector<Json> applyParked(sqlite::Database& db, const RecordAppliers& records) {
  std::vector<Json> applied;
  // Goes round again as long as a pass applied something, because one entry can free another that
  // was tried before it. If nonces 6 and 5 lie in that order after a last nonce of 4, the first
  // pass applies 5 and the second applies 6. A pass without success ends the loop.
  for (bool progress = true; progress;) {
    progress = false;
    for (const auto& row :
         db.query("SELECT tx_id, entry FROM ledger_parked ORDER BY parked_at, tx_id")) {
      auto entry = json::parse(json::getString(row, "entry"));
      if (!entry) {
        db.execute("DELETE FROM ledger_parked WHERE tx_id = ?1", json::getString(row, "tx_id"));
        continue;
      }
      const auto result = applyEntry(db, *entry, records);
      if (result == ApplyResult::Parked) continue;
      if (result == ApplyResult::Known || result == ApplyResult::Refused) {
        // applyEntry returns early for known and malformed entries without removing the parked
        // row, so it is removed here. After Applied, the row is already gone.
        db.execute("DELETE FROM ledger_parked WHERE tx_id = ?1", json::getString(row, "tx_id"));
        continue;
      }
      applied.push_back(std::move(*entry));
      progress = true;
    }
  }
  return applied;
}

std::int64_t parkedCount(sqlite::Database& db) {
  // COUNT(*) gives one row even for an empty table, so the result can be dereferenced without a
  // check.
  return json::getInt(*db.queryOne("SELECT COUNT(*) AS n FROM ledger_parked"), "n");
}

namespace {

// The versions here are the columns versionHeld compares, so a difference found in this list is
// also one for a single entry.
constexpr std::string_view kEntryVersionsQuery =
    "SELECT tx_id AS id, tx_hash AS v FROM transactions WHERE kind IN ('transfer', "
    "'enrollment_reward') AND status = 'confirmed' UNION SELECT event_id AS id, content_hash AS v "
    "FROM ledger_events";

}  // namespace

EntryVersions entryVersions(sqlite::Database& db) {
  return entryVersionsBetween(db, "", "");
}

EntryVersions entryVersionsBetween(sqlite::Database& db, std::string_view after,
                                   std::string_view through) {
  EntryVersions out;
  // The range leaves out `after` and includes `through`: over a, b, c and d, from a through c
  // gives b and c, so adjoining ranges share no id. An empty `through` means no upper end, and an
  // empty `after` starts at the first id. The sorting is needed by fingerprint.
  auto st = db.prepare("SELECT id, v FROM (" + std::string(kEntryVersionsQuery) +
                       ") WHERE id > ?1 AND (?2 = '' OR id <= ?2) ORDER BY id");
  st.bindAll(after, through);
  while (st.step()) out.emplace_back(st.columnText(0), st.columnText(1));
  return out;
}

std::vector<std::string> entryIds(sqlite::Database& db) {
  std::vector<std::string> ids;
  for (auto& [id, version] : entryVersions(db)) ids.push_back(std::move(id));
  return ids;
}

// Two nodes get the same value only for the same ids and versions in the same order, which is why
// the list must be sorted. The separators keep neighbouring values apart: a with version 1 and b
// with version 2 are hashed as the lines "a 1" and "b 2", each ending in a newline.
std::string fingerprint(const EntryVersions& sorted) {
  std::string text;
  for (const auto& [id, version] : sorted) text.append(id).append(" ").append(version).push_back('\n');
  return crypto::sha256Hex(std::string_view(text));
}

}  // namespace mox::node::replication
