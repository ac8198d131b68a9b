#pragma once
// The ledger's writes, shared by enrollment, transfers and issuance: wallet rows changed only by
// compare-and-set on their version, coins moved between the supply pools and the wallets, and
// the tables these engines add to the node database. Every function runs inside whatever
// transaction its caller holds; none opens its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::protocol {
class NodeFrameText;
}

namespace mox::node::ledger {

inline constexpr std::string_view kEnrollmentPool = "citizen_enrollment";
inline constexpr std::string_view kOperatorPool = "witness_operator";
inline constexpr std::string_view kIssuancePool = "issuance";
// Inflows are grouped in 30-day periods, as the economy snapshot reads them.
inline constexpr std::int64_t kInflowPeriodMs = 30LL * 24 * 3600 * 1000;

// Creates the tables and columns of enrollment, payment requests, issuance, the automation
// policy and the holds (ledger/holds.h) when missing.
void ensureLedgerSchema(sqlite::Database& db);

struct WalletRow {
  std::int64_t balanceSeeds = 0;  // spendable
  std::int64_t lockedSeeds = 0;
  std::int64_t lastNonce = 0;
  std::int64_t version = 0;
};

std::optional<WalletRow> readWallet(sqlite::Database& db, std::string_view citizenId);
// Creates an empty wallet row; false when the citizen already has one.
bool createWallet(sqlite::Database& db, std::string_view citizenId, std::int64_t nowMs);
// Sets balance (and the last nonce, when given) only if the row still has `expectedVersion`;
// false when another writer got there first.
bool compareAndSet(sqlite::Database& db, std::string_view citizenId, std::int64_t expectedVersion,
                   std::int64_t newBalance, std::optional<std::int64_t> newLastNonce,
                   std::int64_t nowMs);

// Adds `seeds` to a wallet in one write; its version moves on as with compare-and-set, so a
// writer holding an older read still loses. False when the citizen has no wallet.
bool addToBalance(sqlite::Database& db, std::string_view citizenId, std::int64_t seeds,
                  std::int64_t nowMs);

// Takes up to `seeds` out of a pool; returns what it took (less when the pool runs low).
std::int64_t takeFromPool(sqlite::Database& db, std::string_view poolId, std::int64_t seeds,
                          std::int64_t nowMs);
// Returns coins to a pool (fees) and records the inflow.
void returnToPool(sqlite::Database& db, std::string_view poolId, std::int64_t seeds,
                  std::string_view source, std::int64_t nowMs);
// The two halves of returnToPool, for a writer that records many inflows and adds their sum to
// the pool once, in the same transaction. Neither is a move of an event capture.
void addPoolSeeds(sqlite::Database& db, std::string_view poolId, std::int64_t seeds,
               std::int64_t nowMs);  // throws when there is no such pool
void recordPoolInflow(sqlite::Database& db, std::string_view poolId, std::int64_t seeds,
                      std::string_view source, std::int64_t nowMs);
bool poolExists(sqlite::Database& db, std::string_view poolId);

// Adds `seeds` to a wallet by compare-and-set, at most `attempts` tries; false when every try
// lost (or the wallet does not exist).
bool creditWallet(sqlite::Database& db, std::string_view citizenId, std::int64_t seeds,
                  std::int64_t nowMs, int attempts = 3);

enum class DebitOutcome { Debited, NoWallet, InsufficientBalance, Raced };
// Takes `seeds` out of a wallet's spendable balance by compare-and-set, at most `attempts`
// tries.
DebitOutcome debitWallet(sqlite::Database& db, std::string_view citizenId, std::int64_t seeds,
                         std::int64_t nowMs, int attempts = 3);

struct LedgerEntry {
  std::string txId;
  std::string txHash;
  std::string kind;
  std::string fromId;
  std::string toId;
  std::int64_t amountSeeds = 0;
  std::int64_t feeSeeds = 0;
  std::string memo;
  std::string paymentRequestId;
  std::optional<std::int64_t> nonce;
  std::string signature;
  std::int64_t confirmedAt = 0;
  std::string sourceNode;
};
// `signedFrame`: the citizen's signed request, compact, so that other nodes can check it.
void recordTransaction(sqlite::Database& db, const LedgerEntry& entry,
                       std::string_view signedFrame = {});

// The hash a confirmed transaction is known by: SHA-256 over its defining fields.
std::string transactionHash(std::string_view txId, std::string_view fromId, std::string_view toId,
                            std::int64_t amountSeeds, std::int64_t feeSeeds,
                            std::optional<std::int64_t> nonce, std::int64_t confirmedAt);

inline double seedsToCoins(std::int64_t seeds) {
  return static_cast<double>(seeds) / 1'000'000.0;
}

// The fields of MOX_TRANSFER_RECEIVED for a confirmed transfer.
json::Json transferReceivedFields(const LedgerEntry& entry);
// The same fields, written in the same order straight into a frame's text.
void writeTransferReceived(protocol::NodeFrameText& frame, const LedgerEntry& entry);

}  // namespace mox::node::ledger
