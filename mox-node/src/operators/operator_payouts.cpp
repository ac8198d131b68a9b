/*
 * Builds, signs, checks and applies the records that move coins from the operator pool to an
 * operator's wallet. The issuing side takes its rule from payoutRule and turns it into a record
 * with signPayout; applyPayout then recomputes the id, the signature and the rule from its own
 * database instead of relying on the record's word. Both sides share signedText, payoutTxId and
 * payoutRule, so a change to one of these must reach issuers and appliers together. applyPayout
 * runs its checks before its first write, and ensurePayoutSchema must have run before it.
 */
#include "operators/operator_payouts.h"

#include <spdlog/spdlog.h>

#include "ledger/ledger_store.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"

namespace mox::node::operators {
namespace {

using json::Json;
using replication::ApplyResult;

// Prefixed to the signed text so that a signature made for another kind of message does not hold
// for a payout. Changing it voids the signatures of records already issued.
constexpr std::string_view kPayoutTag = "mox-operator-payout-v1\n";
// In coins, not seeds; payoutRule converts it.
constexpr std::int64_t kDefaultBaseRewardCoins = 100;

// The signature covers every field but itself, so a field added to the record is signed without a
// change here. Signer and verifier must get the same bytes from the same record.
std::string signedText(const Json& record) {
  Json withoutSig = record;
  withoutSig.erase("sig");
  return std::string(kPayoutTag) + json::compact(withoutSig);
}

// The issuer id must be the SHA-256 of the key the record carries, which ties the key to the node
// named: a valid signature by some other key fails. The sizes are checked before the key and
// signature reach the verifier.
bool signatureHolds(const Json& record) {
  const auto issuer = json::getString(record, "issuer");
  const auto key = crypto::fromHex(json::getString(record, "issuer_key"));
  const auto sig = crypto::fromHex(json::getString(record, "sig"));
  return key && key->size() == crypto::kEd25519PublicKeySize && sig &&
         sig->size() == crypto::kEd25519SignatureSize &&
         crypto::sha256Hex(crypto::asBytes(*key)) == issuer &&
         crypto::ed25519Verify(*key, crypto::asBytes(signedText(record)), *sig);
}

ApplyResult refuse(const Json& record, std::string_view why) {
  spdlog::warn("[OPERATOR] Payout {} refused: {}", json::getString(record, "tx_id"), why);
  return ApplyResult::Refused;
}

}  // namespace

void ensurePayoutSchema(sqlite::Database& db) {
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS operator_payouts (
  id           TEXT PRIMARY KEY,
  operator_id  TEXT NOT NULL,
  node_id      TEXT NOT NULL,
  period_id    INTEGER NOT NULL,
  seeds        INTEGER NOT NULL,
  paid_at      INTEGER NOT NULL,
  issuer       TEXT NOT NULL,
  UNIQUE (period_id, node_id)
);
)sql");
}

// Period 7 and node "ab" hash "operator-payout|7|ab". Issuer, amount and time stay out of it, so
// records from different issuers for one node's period share an id.
std::string payoutTxId(std::int64_t periodId, std::string_view nodeId) {
  return crypto::sha256Hex(
      std::string_view("operator-payout|" + std::to_string(periodId) + "|" + std::string(nodeId)));
}

// With a base of 1001 seeds, positions 1 to 4 give 1001, 250, 250 and 0; the division drops the
// remainder. Position 0, a node not found in the list, also gives 0.
std::int64_t payoutSeeds(std::int64_t baseSeeds, std::size_t position) {
  if (position == 1) return baseSeeds;
  if (position == 2 || position == 3) return baseSeeds / 4;
  return 0;
}

std::optional<PayoutRule> payoutRule(sqlite::Database& db, std::string_view nodeId) {
  const auto entry = findEntry(db, nodeId);
  if (!entry || entry->status != kRegistered) return std::nullopt;
  // The position follows the order of this list, so the order decides who gets the full base.
  const auto nodes = registeredNodesOf(db, entry->operatorId);
  std::size_t position = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i] == nodeId) position = i + 1;
  }
  const auto base = storage::GovernanceParams(db).getInt("operator_base_reward",
                                                         kDefaultBaseRewardCoins) *
                    storage::kSeedsPerCoin;
  return PayoutRule{entry->operatorId, position, payoutSeeds(base, position)};
}

Json signPayout(const ServiceMeasure& measure, const PayoutRule& rule, std::string_view issuer,
                std::string_view issuerKey, std::int64_t nowMs, const Signer& sign) {
  Json record{{"tx_id", payoutTxId(measure.periodId, measure.nodeId)},
              {"period_id", measure.periodId},
              {"node_id", measure.nodeId},
              {"operator_id", rule.operatorId},
              {"seeds", rule.seeds},
              {"issuer", std::string(issuer)},
              {"issuer_key", std::string(issuerKey)},
              {"issued_at", nowMs},
              {"measure", measure.toJson()}};
  // Signed last, since a field set afterwards would break the signature.
  record["sig"] = crypto::toHex(sign(crypto::asBytes(signedText(record))));
  return record;
}

static std::string payoutMemo(std::int64_t periodId) {
  return "Operator payout — period " + std::to_string(periodId);
}

Json payoutReceivedFields(const Json& record) {
  const auto txId = json::getString(record, "tx_id");
  const auto seeds = json::getInt(record, "seeds");
  const auto at = json::getInt(record, "issued_at");
  const std::string sender(kPayoutSender);
  // The hash takes the same arguments as the one applyPayout writes to the history; keep the two
  // calls alike or the operator is told a hash that matches no transaction.
  return Json{{"tx_id", txId},
              {"tx_hash", ledger::transactionHash(txId, sender,
                                                  json::getString(record, "operator_id"), seeds,
                                                  0, std::nullopt, at)},
              {"from_id", sender},
              {"amount", ledger::seedsToCoins(seeds)},
              {"amount_seeds", seeds},
              {"memo", payoutMemo(json::getInt(record, "period_id"))},
              {"confirmed_at", at},
              {"source", "operator_payout"},
              {"timestamp", at}};
}

ApplyResult applyPayout(sqlite::Database& db, const Json& record, const ServiceTimings& timings,
                        std::int64_t nowMs) {
  if (!record.is_object()) return ApplyResult::Refused;
  const auto txId = json::getString(record, "tx_id");
  const auto nodeId = json::getString(record, "node_id");
  const auto issuer = json::getString(record, "issuer");
  const auto operatorId = json::getString(record, "operator_id");
  const auto periodId = json::getInt(record, "period_id");
  const auto seeds = json::getInt(record, "seeds");
  const auto issuedAt = json::getInt(record, "issued_at");
  if (txId != payoutTxId(periodId, nodeId) || !signatureHolds(record)) {
    return refuse(record, "not signed by its issuer");
  }
  if (issuer == nodeId) return refuse(record, "issued by its payee");
  const auto* measureJson = json::find(record, "measure");
  const auto measure =
      measureJson ? ServiceMeasure::fromJson(*measureJson, issuer) : std::nullopt;
  // The signed measure must be about the same node and period as the payout, or a good measure of
  // one node could pay another.
  if (!measure || measure->nodeId != nodeId || measure->periodId != periodId ||
      !measure->qualifies(timings) || issuedAt < timings.periodEnd(periodId)) {
    return refuse(record, "the node did not serve the whole period");
  }
  // Clocks differ by a little: a period is over once its last challenge could have come in.
  const auto slack = timings.challengeMs;
  // With a 60,000 ms challenge interval and a period ending at 1,000,000, the record is accepted
  // once this clock reads 940,000, provided issued_at is no more than 60,000 ahead of it.
  if (timings.periodEnd(periodId) > nowMs + slack || issuedAt > nowMs + slack) {
    return refuse(record, "a period not over yet");
  }
  const auto rule = payoutRule(db, nodeId);
  if (!rule || rule->operatorId != operatorId) return refuse(record, "node not registered");
  // The rule is an upper bound. Where it gives 0, as for a fourth node, no amount passes.
  if (seeds <= 0 || seeds > rule->seeds) return refuse(record, "more than the rule gives");
  // Looked up before the pool, so a repeat of a paid record is Known even when the pool has since
  // run low.
  if (db.queryOne("SELECT 1 AS k FROM operator_payouts WHERE id = ?1", txId)) {
    return ApplyResult::Known;
  }
  const auto pool = db.queryOne("SELECT remaining_seeds FROM supply_pools WHERE pool_id = ?1",
                                ledger::kOperatorPool);
  if (!pool || json::getInt(*pool, "remaining_seeds") < seeds) {
    return refuse(record, "the operator pool cannot cover it");
  }
  // Still ahead of any write, so a parked record leaves the database untouched.
  if (!ledger::readWallet(db, operatorId)) return ApplyResult::Parked;
  if (ledger::takeFromPool(db, ledger::kOperatorPool, seeds, issuedAt) != seeds ||
      !ledger::creditWallet(db, operatorId, seeds, issuedAt)) {
    // The pool may already be reduced here, so this throws instead of returning a result: the
    // caller's transaction must roll back.
    throw std::runtime_error("the payout could not be moved");
  }
  const std::string sender(kPayoutSender);
  ledger::recordTransaction(
      db, {txId, ledger::transactionHash(txId, sender, operatorId, seeds, 0, std::nullopt, issuedAt),
           std::string(kPayoutKind), sender, operatorId, seeds, 0,
           payoutMemo(periodId), "", std::nullopt, "", issuedAt,
           issuer});
  // The row that the duplicate check above finds; it has to commit together with the coin
  // movement.
  db.execute(
      "INSERT INTO operator_payouts (id, operator_id, node_id, period_id, seeds, paid_at, issuer) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      txId, operatorId, nodeId, periodId, seeds, issuedAt, issuer);
  return ApplyResult::Applied;
}

}  // namespace mox::node::operators
