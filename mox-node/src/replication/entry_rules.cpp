#include "replication/entry_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"
#include "enrollment/enrollment_engine.h"
#include "gateway/signed_requests.h"
#include "ledger/holds.h"
#include "ledger/issuance_engine.h"
#include "ledger/ledger_events.h"
#include "ledger/ledger_store.h"
#include "ledger/transfer_engine.h"
#include "site_login/site_login_peer_checks.h"
#include "storage/governance_params.h"

namespace mox::node::replication {
namespace {

using json::Json;

constexpr std::string_view kNetworkSender = "MOX-NETWORK";
constexpr std::size_t kMaxMemoLength = 256;

// What one kind of event may do. Kinds ending in '_' name every kind with that prefix.
struct KindRule {
  std::string_view kind;
  std::array<std::string_view, 6> ops;  // the writes it may make ("" fills)
  std::string_view takePool;            // the pool it may take coins from, if any
  std::string_view givePool;            // the pool it may give coins to, if any
};

// The events engines make (ledger/ledger_events.h), and nothing else. Holds, releases and
// payouts of holds move coins the ledger already holds; only issuance takes from a pool, and
// only the platform fee debits a wallet, into the operator pool. An operator payout redoes
// its writes from its signed record (operators/operator_payouts.h), so it carries none.
constexpr std::array kKindRules{
    KindRule{"enrollment", {"wallet"}, {}, {}},
    KindRule{"operator_payout", {}, {}, {}},
    KindRule{"issuance", {"take", "credit", "tx"}, ledger::kIssuancePool, {}},
    KindRule{"platform_fee", {"debit", "give", "tx"}, {}, ledger::kOperatorPool},
    KindRule{"justice_bond", {"hold"}, {}, {}},
    // A verdict settles its own case's bond only (checked below); the trade's escrow goes in
    // an exchange event of its own.
    KindRule{"justice_verdict", {"release", "forfeit"}, {}, {}},
    KindRule{"academy_", {"hold", "release", "forfeit", "tx"}, {}, {}},
    KindRule{"exchange_", {"hold", "release", "pay_out", "forfeit", "tx", "wallet"}, {}, {}},
    KindRule{"vault_", {"hold", "release", "pay_out", "tx", "wallet"}, {}, {}},
    // Records only, each checked by its applier (replication/key_changes.h).
    KindRule{"guardian_add", {}, {}, {}},
    KindRule{"key_change", {}, {}, {}},
};

const KindRule* ruleOf(std::string_view kind) {
  for (const auto& rule : kKindRules) {
    const bool prefix = rule.kind.ends_with('_');
    if (prefix ? (kind.starts_with(rule.kind) && kind.size() > rule.kind.size())
               : kind == rule.kind) {
      return &rule;
    }
  }
  return nullptr;
}

// The citizen's signed requests an event carries, by citizen; a request that does not verify
// refuses the whole event.
EntryCheck requestsOf(sqlite::Database& db, const Json& records, const std::string& eventId,
                      std::map<std::string, bool>& signedBy) {
  for (const auto& item : records) {
    if (json::getString(item, "engine") != ledger::kRequestRecord) continue;
    const auto* record = json::find(item, "record");
    const auto* frame = record ? json::find(*record, "frame") : nullptr;
    if (!frame || !frame->is_object()) return EntryCheck::refuse("a malformed request");
    const auto citizenId = json::getString(*record, "quendal_id");
    const auto key = citizenPublicKey(db, citizenId);
    if (!key) return EntryCheck::wait("the key of " + citizenId + " is not here yet");
    const bool signedByCitizen =
        protocol::dispatchName(*frame).value_or("") == "PLATFORM_REGISTER"
            ? site_login::registrationSigned(*frame, citizenId, *key)
            : protocol::verifyFrameSignature(*frame, citizenId, *key);
    if (!signedByCitizen) {
      return EntryCheck::refuse("a request not signed by " + citizenId);
    }
    if (const auto usedBy = ledger::eventOfRequest(db, json::getString(*frame, "signature"));
        usedBy && *usedBy != eventId) {
      return EntryCheck::refuse("a request of " + citizenId + " already used by " + *usedBy);
    }
    signedBy[citizenId] = true;
  }
  return EntryCheck::pass();
}

// Issuance: the claims name the credited citizen, none above this node's rate, and add up to
// what the event takes from the pool and credits.
EntryCheck checkIssuance(sqlite::Database& db, const Json& records, std::int64_t credited,
                         const std::string& creditedTo) {
  const auto rate =
      std::max<std::int64_t>(0, storage::GovernanceParams(db).getInt("mox_issuance_rate", 0));
  std::int64_t claimed = 0;
  for (const auto& item : records) {
    if (json::getString(item, "engine") != kIssuanceRecords) continue;
    const auto* record = json::find(item, "record");
    if (!record || json::getString(*record, "quendal_id") != creditedTo) {
      return EntryCheck::refuse("issuance claims for another citizen");
    }
    const auto* claims = json::find(*record, "claims");
    if (!claims || !claims->is_array()) return EntryCheck::refuse("issuance without claims");
    for (const auto& claim : *claims) {
      const auto seeds = json::getInt(claim, "credited_seeds");
      if (seeds <= 0 || seeds > rate) return EntryCheck::refuse("a claim above the issuance rate");
      claimed += seeds;
    }
  }
  if (claimed != credited) return EntryCheck::refuse("issuance credits more than its claims");
  return EntryCheck::pass();
}

struct FeeRules {
  double rate = 0.0;
  double maxCoins = 0.0;
};

// Every transfer replicated here is checked against the fee rules: they are read again only once
// a parameter has been written in this process, the one way they change.
FeeRules feeRules(sqlite::Database& db) {
  struct Kept {
    const sqlite::Database* db = nullptr;
    std::uint64_t writes = 0;
    FeeRules rules;
  };
  thread_local Kept kept;
  const auto writes = storage::GovernanceParams::writes();
  if (kept.db != &db || kept.writes != writes) {
    storage::GovernanceParams governance(db);
    kept = {
        &db,
        writes,
        {governance.getDouble("tx_fee_rate", 0.0), governance.getDouble("tx_fee_max_mox", 0.0)}};
  }
  return kept.rules;
}

}  // namespace

EntryCheck checkTransfer(sqlite::Database& db, const Json& entry, const Json& signedFrame) {
  const auto rules = feeRules(db);
  const auto fee = transferFee(json::getInt(entry, "amount_seeds"), rules.rate, rules.maxCoins);
  if (json::getInt(entry, "fee_seeds") != fee) {
    return EntryCheck::refuse(fmt::format("fee {} where this node's rules give {}",
                                          json::getInt(entry, "fee_seeds"), fee));
  }
  const auto memo = json::getString(signedFrame, "memo").substr(0, kMaxMemoLength);
  if (json::getString(entry, "memo") != memo) return EntryCheck::refuse("a memo not as signed");
  const auto at = frameSignedAt(signedFrame);
  if (at && std::llabs(json::getInt(entry, "confirmed_at") - *at) > kSignedTimeWindowMs) {
    return EntryCheck::refuse("confirmed far from the time it was signed");
  }
  return EntryCheck::pass();
}

EntryCheck checkReward(sqlite::Database& db, const Json& entry) {
  const auto citizenId = json::getString(entry, "to_id");
  if (json::getString(entry, "from_id") != kNetworkSender ||
      json::getString(entry, "tx_id") != "ENROLL-" + citizenId ||
      json::getInt(entry, "fee_seeds") != 0) {
    return EntryCheck::refuse("not a reward the network pays");
  }
  // The reward the rule gives, or what the pool had left when it ran short.
  const double coins = storage::GovernanceParams(db).getDouble(
      "enrollment_mox", kDefaultEnrollmentRewardCoins);
  const auto wanted = std::max<std::int64_t>(0, std::llround(std::max(0.0, coins) * 1'000'000.0));
  const auto pool = db.queryOne("SELECT remaining_seeds FROM supply_pools WHERE pool_id = ?1",
                                ledger::kEnrollmentPool);
  const auto remaining = pool ? json::getInt(*pool, "remaining_seeds") : 0;
  const auto amount = json::getInt(entry, "amount_seeds");
  if (amount != wanted && !(amount < wanted && amount == remaining)) {
    return EntryCheck::refuse(fmt::format("a reward of {} where the rule gives {}", amount, wanted));
  }
  // The enrolment the citizen signed with the key the entry brings.
  const auto* citizen = json::find(entry, "citizen");
  const auto key = citizen ? crypto::fromHex(json::getString(*citizen, "public_key")) : std::nullopt;
  const auto frame = json::parse(json::getString(entry, "signed_frame"));
  if (!key || key->size() != crypto::kEd25519PublicKeySize || !frame || !frame->is_object()) {
    return EntryCheck::refuse("a reward without the citizen's signed enrolment");
  }
  const auto signer = json::getString(*frame, "node_id");
  if (json::getString(*frame, "quendal_id") != citizenId ||
      (!signer.empty() && signer != citizenId) ||
      protocol::dispatchName(*frame).value_or("") != "PALM_EMBEDDING_REGISTER" ||
      !protocol::verifyFrameSignature(*frame, signer, *key)) {
    return EntryCheck::refuse("a reward without the citizen's signed enrolment");
  }
  return EntryCheck::pass();
}

EntryCheck checkEvent(sqlite::Database& db, const Json& entry) {
  const auto kind = json::getString(entry, "kind");
  const auto* rule = ruleOf(kind);
  if (!rule) return EntryCheck::refuse("an event of an unknown kind '" + kind + "'");
  const auto& records = entry["records"];
  std::int64_t in = 0;   // coins the event brings into wallets and pools
  std::int64_t out = 0;  // coins it takes out of them
  std::int64_t credited = 0;
  std::string creditedTo;
  std::map<std::string, bool> mustSign;
  for (const auto& move : entry["moves"]) {
    const auto op = json::getString(move, "op");
    if (std::find(rule->ops.begin(), rule->ops.end(), op) == rule->ops.end() || op.empty()) {
      return EntryCheck::refuse("an event of kind " + kind + " cannot '" + op + "'");
    }
    const auto seeds = json::getInt(move, "seeds");
    const auto pool = json::getString(move, "pool");
    const auto citizen = json::getString(move, "citizen");
    if (op == "take") {
      if (pool != rule->takePool) return EntryCheck::refuse("takes from the pool " + pool);
      out += seeds;
    } else if (op == "give") {
      if (pool != rule->givePool) return EntryCheck::refuse("gives to the pool " + pool);
      in += seeds;
    } else if (op == "credit") {
      if (!creditedTo.empty() && creditedTo != citizen) {
        return EntryCheck::refuse("credits more than one citizen");
      }
      creditedTo = citizen;
      credited += seeds;
      in += seeds;
    } else if (op == "debit") {
      out += seeds;
      mustSign[citizen] = false;
    } else if (op == "hold") {
      mustSign[citizen] = false;
    }
  }
  if (in != out) {
    return EntryCheck::refuse(fmt::format("its writes do not balance ({} in, {} out)", in, out));
  }
  if (kind == "justice_verdict") {
    const auto id = json::getString(entry, "tx_id");
    const auto caseId = id.starts_with("VERDICT-") ? id.substr(8) : std::string();
    for (const auto& move : entry["moves"]) {
      if (json::getString(move, "engine") != "justice" || json::getString(move, "ref") != caseId) {
        return EntryCheck::refuse("a verdict that settles another hold");
      }
    }
  }
  if (kind == "issuance") {
    if (auto issuance = checkIssuance(db, records, credited, creditedTo); !issuance.ok()) {
      return issuance;
    }
  }
  if (mustSign.empty()) return EntryCheck::pass();
  std::map<std::string, bool> signedBy;
  if (auto requests = requestsOf(db, records, json::getString(entry, "tx_id"), signedBy);
      !requests.ok()) {
    return requests;
  }
  for (const auto& [citizen, unused] : mustSign) {
    if (!signedBy.contains(citizen)) {
      return EntryCheck::refuse("takes coins of " + citizen + " without their signed request");
    }
  }
  return EntryCheck::pass();
}

}  // namespace mox::node::replication
