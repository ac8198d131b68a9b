#pragma once
// Money that an engine holds for a while: the escrow of an exchange order, a vault's lock, the
// bond of a dispute, an article or an upvote. Every hold is one row of the holds table, written
// in the same transaction that moves its coins, and is settled once, by the engine that made
// it, under the reference id it chose: released back to its citizen, paid out to another
// citizen, or forfeited to the treasury.
//
// Two kinds:
//  - a lock stays in the citizen's own wallet row as locked_seeds: counted in the wallet, not
//    spendable;
//  - a bond leaves the wallet for the bonds_held pool, which the economy snapshot shows, and
//    comes back from there (or goes on to the treasury when forfeited).
// Either way no coin leaves the supply, so wallets plus pools stay at the cap.
//
// Every function runs inside the caller's transaction and opens none of its own: an engine's
// own record and the coins it holds land together or not at all. A function that throws has
// left its writes to the caller's rollback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite/sqlite.h"

namespace mox::node::ledger {

inline constexpr std::string_view kBondsPool = "bonds_held";
inline constexpr std::string_view kTreasuryPool = "foundation_treasury";

enum class HoldKind { Lock, Bond };

enum class HoldStatus { Held, Released, PaidOut, Forfeited };

struct Hold {
  std::string engine;
  std::string referenceId;
  std::string citizenId;
  std::int64_t seeds = 0;
  HoldKind kind = HoldKind::Lock;
  std::int64_t createdAt = 0;
  HoldStatus status = HoldStatus::Held;
  std::int64_t settledAt = 0;
  std::string settledTo;  // who got the seeds (a citizen or a pool); empty while held
};

// Creates the holds table when missing.
void ensureHoldsSchema(sqlite::Database& db);

enum class HoldOutcome {
  Held,
  NoWallet,             // the citizen has no wallet on this node
  InsufficientBalance,  // spendable balance below the seeds
  AlreadyHeld,          // this engine has used the reference id before (held or settled)
};

// Takes `seeds` (at least 1) out of the citizen's spendable balance under (engine, reference
// id). Checks in this order, writing nothing on a refusal: wallet, balance, reference id.
HoldOutcome hold(sqlite::Database& db, std::string_view engine, std::string_view referenceId,
                 std::string_view citizenId, std::int64_t seeds, HoldKind kind, std::int64_t nowMs);

// What a payout gives to a pool on the way (a fee); nothing when `seeds` is 0.
struct PayoutFee {
  std::int64_t seeds = 0;
  std::string_view poolId;
  std::string_view source;  // the inflow's source, as the economy snapshot groups it
};

// Each settles the engine's hold once and returns it as settled; nothing when the engine holds
// nothing under that id (never held, or settled already), and then nothing is written.
//
// The seeds go back to the citizen who gave them.
std::optional<Hold> release(sqlite::Database& db, std::string_view engine,
                            std::string_view referenceId, std::int64_t nowMs);
// The seeds go to `recipientId`, less the fee, which goes to its pool. Throws when the
// recipient has no wallet here or the fee exceeds the seeds.
std::optional<Hold> payOut(sqlite::Database& db, std::string_view engine,
                           std::string_view referenceId, std::string_view recipientId,
                           std::int64_t nowMs, PayoutFee fee = {});
// The seeds go to the treasury pool; nothing is burned.
std::optional<Hold> forfeit(sqlite::Database& db, std::string_view engine,
                            std::string_view referenceId, std::int64_t nowMs);

// Undoing, for an event that another node's version of it replaces (two nodes decided the same
// thing apart). Neither records a move. Both throw std::logic_error when the coins are no longer
// where they went (a wallet would go negative), and then the caller's rollback keeps all as it
// was.
//
// What hold() did: the seeds go back to the citizen's spendable balance and the hold row goes,
// so its reference id can be held again. False when nothing is held under the id.
bool unhold(sqlite::Database& db, std::string_view engine, std::string_view referenceId,
            std::int64_t nowMs);
// What release(), payOut() (with its `fee`) or forfeit() did: the seeds come back from the
// citizen, the recipient and the fee's pool, or the treasury, and are held again. False when the
// hold is not settled.
bool unsettle(sqlite::Database& db, std::string_view engine, std::string_view referenceId,
              PayoutFee fee, std::int64_t nowMs);

// The engine's hold under the reference id, in whatever status.
std::optional<Hold> findHold(sqlite::Database& db, std::string_view engine,
                             std::string_view referenceId);
// Seeds the citizen has held at the moment, over every engine.
std::int64_t heldSeeds(sqlite::Database& db, std::string_view citizenId);

}  // namespace mox::node::ledger
