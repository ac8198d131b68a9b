#pragma once
// Monthly operator payouts. After each service period, every node that challenged a registered
// peer through the period and found it qualifying (service_proofs.h) pays that peer's operator
// from the operator pool: `operator_base_reward` coins for the operator's first node by
// registration, a quarter of it for the second and third, nothing for later ones. The payout is
// a ledger event (ledger/ledger_events.h) whose id is the hash of the period and the node, so
// that the payout made by several probers, or carried by several peers, is applied once on
// every node.
//
// A payout record {tx_id, period_id, node_id, operator_id, seeds, issuer, issuer_key,
// issued_at, measure, sig} is signed by the node that issued it and carries its measure of the
// payee. Every node applies it only when the signature holds, the issuer is not the payee, the
// measure qualifies, the period is over by this node's clock, the payee is registered for that
// operator, the amount is within the rule and the operator pool can cover it; a node's period
// is paid once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "operators/operator_registry.h"
#include "operators/service_proofs.h"
#include "replication/ledger_entries.h"

namespace mox::node::operators {

// The engine name under which payout records travel with their ledger events.
inline constexpr std::string_view kPayoutRecords = "operator_payout";
inline constexpr std::string_view kPayoutSender = "MOX-POOL-WITNESS-OPERATOR";
inline constexpr std::string_view kPayoutKind = "operator_payout";

void ensurePayoutSchema(sqlite::Database& db);

std::string payoutTxId(std::int64_t periodId, std::string_view nodeId);

struct PayoutRule {
  std::string operatorId;
  std::size_t position = 0;  // 1 for the operator's first registered node
  std::int64_t seeds = 0;
};
// What `nodeId` may be paid for a period; nothing when it is not registered.
std::optional<PayoutRule> payoutRule(sqlite::Database& db, std::string_view nodeId);
// The share of the base reward for the operator's node at `position`, in seeds.
std::int64_t payoutSeeds(std::int64_t baseSeeds, std::size_t position);

json::Json signPayout(const ServiceMeasure& measure, const PayoutRule& rule,
                      std::string_view issuer, std::string_view issuerKey, std::int64_t nowMs,
                      const Signer& sign);

// Checks and applies a payout record inside the caller's transaction: coins out of the operator
// pool into the operator's wallet, the history row and the `operator_payouts` row.
// The MOX_TRANSFER_RECEIVED fields that tell the operator of a payout.
json::Json payoutReceivedFields(const json::Json& record);

// `nowMs`: this node's clock; a payout for a period not over by it is refused, whatever time
// the record claims.
replication::ApplyResult applyPayout(sqlite::Database& db, const json::Json& record,
                                     const ServiceTimings& timings, std::int64_t nowMs);

}  // namespace mox::node::operators
