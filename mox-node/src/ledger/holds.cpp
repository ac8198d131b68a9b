/*
 * Moves held seeds between wallets and supply pools while keeping the matching holds row in step.
 * Wallet changes go through adjustWallet(), and settle() is the shared first half of release(),
 * payOut() and forfeit(): it marks the row and removes the seeds from where they wait, after which
 * the caller credits their destination. unhold() and unsettle() run those steps backwards for
 * holds that are replaced. Steps that fail midway throw, relying on the caller's transaction to
 * roll back what was already written.
 */
#include "ledger/holds.h"

#include <stdexcept>

#include "ledger/ledger_events.h"
#include "ledger/ledger_store.h"

namespace mox::node::ledger {
namespace {

constexpr int kAttempts = 3;

// These names are stored in the table, whose CHECK accepts just these two, so a new kind needs a
// change in both places.
std::string_view kindName(HoldKind kind) {
  return kind == HoldKind::Bond ? "bond" : "lock";
}

std::string_view statusName(HoldStatus status) {
  switch (status) {
    case HoldStatus::Held:
      return "held";
    case HoldStatus::Released:
      return "released";
    case HoldStatus::PaidOut:
      return "paid_out";
    case HoldStatus::Forfeited:
      return "forfeited";
  }
  return "held";
}

// An unknown name reads as Held, yet settle() can't settle such a row, because its UPDATE also
// requires the stored text to be 'held'.
HoldStatus statusOf(std::string_view name) {
  if (name == "released") return HoldStatus::Released;
  if (name == "paid_out") return HoldStatus::PaidOut;
  if (name == "forfeited") return HoldStatus::Forfeited;
  return HoldStatus::Held;
}

// Moves seeds inside one wallet row, or into or out of it, by compare-and-set on its version.
// False when the citizen has no wallet; throws when a side would go negative.
bool adjustWallet(sqlite::Database& db, std::string_view citizenId, std::int64_t spendableDelta,
                  std::int64_t lockedDelta, std::int64_t nowMs) {
  // Each attempt reads the wallet afresh, since the new balances are computed here and written as
  // absolute values. If the version has moved on, the UPDATE matches no row and the sums are
  // redone. Locking 30 of 100 spendable seeds passes -30 and +30 and leaves 70 spendable and 30
  // locked.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto wallet = readWallet(db, citizenId);
    if (!wallet) return false;
    const auto spendable = wallet->balanceSeeds + spendableDelta;
    const auto locked = wallet->lockedSeeds + lockedDelta;
    if (spendable < 0 || locked < 0) throw std::logic_error("a wallet may never go negative");
    if (db.execute("UPDATE balances SET balance_seeds = ?3, locked_seeds = ?4, "
                   "version = version + 1, updated_at = ?5 "
                   "WHERE quendal_id = ?1 AND version = ?2",
                   citizenId, wallet->version, spendable, locked, nowMs) == 1) {
      return true;
    }
  }
  throw std::runtime_error("the wallet of " + std::string(citizenId) + " kept changing");
}

void takeFromBonds(sqlite::Database& db, std::int64_t seeds, std::int64_t nowMs) {
  // The balance test sits inside the UPDATE, so checking and taking are one step. A missing pool
  // and one that is too small both change no row and end in the throw.
  if (db.execute("UPDATE supply_pools SET remaining_seeds = remaining_seeds - ?2, "
                 "distributed_seeds = distributed_seeds + ?2, updated_at = ?3 "
                 "WHERE pool_id = ?1 AND remaining_seeds >= ?2",
                 kBondsPool, seeds, nowMs) != 1) {
    throw std::runtime_error("the bonds pool does not hold the bond");
  }
}

Hold holdOf(const sqlite::Json& row) {
  Hold h;
  h.engine = json::getString(row, "engine");
  h.referenceId = json::getString(row, "reference_id");
  h.citizenId = json::getString(row, "citizen_id");
  h.seeds = json::getInt(row, "seeds");
  h.kind = json::getString(row, "kind") == "bond" ? HoldKind::Bond : HoldKind::Lock;
  h.createdAt = json::getInt(row, "created_at");
  h.status = statusOf(json::getString(row, "status"));
  h.settledAt = json::getInt(row, "settled_at");
  h.settledTo = json::getString(row, "settled_to");
  return h;
}

// Takes the held seeds out of where they wait (the citizen's locked seeds, or the bonds pool)
// and marks the hold settled. Nothing when there is no held hold.
std::optional<Hold> settle(sqlite::Database& db, std::string_view engine,
                           std::string_view referenceId, HoldStatus status,
                           std::string_view settledTo, std::int64_t nowMs) {
  auto held = findHold(db, engine, referenceId);
  if (!held || held->status != HoldStatus::Held) return std::nullopt;
  // The row is marked before any coins move, and the status condition lets just one settlement
  // through. Should the coins then fail to move, the throw leaves this mark to the caller's
  // rollback.
  if (db.execute("UPDATE holds SET status = ?3, settled_at = ?4, settled_to = ?5 "
                 "WHERE engine = ?1 AND reference_id = ?2 AND status = 'held'",
                 engine, referenceId, statusName(status), nowMs, settledTo) != 1) {
    return std::nullopt;
  }
  // This only takes the seeds away. Whoever calls settle() must credit the same amount elsewhere
  // in the same transaction, or the supply shrinks.
  if (held->kind == HoldKind::Lock) {
    if (!adjustWallet(db, held->citizenId, 0, -held->seeds, nowMs)) {
      throw std::runtime_error("the wallet holding " + held->referenceId + " is gone");
    }
  } else {
    takeFromBonds(db, held->seeds, nowMs);
  }
  // The copy read before the UPDATE is brought up to date, so the caller gets the settled hold
  // without a second query.
  held->status = status;
  held->settledAt = nowMs;
  held->settledTo = std::string(settledTo);
  return held;
}

}  // namespace

void ensureHoldsSchema(sqlite::Database& db) {
  // The primary key gives each engine its own space of reference ids. The index serves
  // heldSeeds(), which filters by citizen and status.
  db.exec(R"sql(
CREATE TABLE IF NOT EXISTS holds (
  engine        TEXT NOT NULL,
  reference_id  TEXT NOT NULL,
  citizen_id    TEXT NOT NULL,
  seeds         INTEGER NOT NULL CHECK (seeds > 0),
  kind          TEXT NOT NULL CHECK (kind IN ('lock', 'bond')),
  created_at    INTEGER NOT NULL,
  status        TEXT NOT NULL DEFAULT 'held',
  settled_at    INTEGER NOT NULL DEFAULT 0,
  settled_to    TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (engine, reference_id)
);
CREATE INDEX IF NOT EXISTS holds_by_citizen ON holds (citizen_id, status);
)sql");
}

HoldOutcome hold(sqlite::Database& db, std::string_view engine, std::string_view referenceId,
                 std::string_view citizenId, std::int64_t seeds, HoldKind kind,
                 std::int64_t nowMs) {
  if (seeds <= 0) throw std::invalid_argument("a hold needs at least one seed");
  auto wallet = readWallet(db, citizenId);
  if (!wallet) return HoldOutcome::NoWallet;
  if (wallet->balanceSeeds < seeds) return HoldOutcome::InsufficientBalance;
  // Settled rows stay in the table, so this also catches an id whose hold ended long ago. Without
  // the test the INSERT would fail on the primary key instead of returning an outcome.
  if (findHold(db, engine, referenceId)) return HoldOutcome::AlreadyHeld;
  db.execute(
      "INSERT INTO holds (engine, reference_id, citizen_id, seeds, kind, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      engine, referenceId, citizenId, seeds, kindName(kind), nowMs);
  // A lock shifts seeds between two columns of one wallet row. A bond lowers the spendable balance
  // and raises the pool by the same amount, so both writes are needed to keep the total.
  if (kind == HoldKind::Lock) {
    adjustWallet(db, citizenId, -seeds, seeds, nowMs);
  } else {
    adjustWallet(db, citizenId, -seeds, 0, nowMs);
    addPoolSeeds(db, kBondsPool, seeds, nowMs);
  }
  EventCapture::note(json::Json{{"op", "hold"},
                                {"engine", std::string(engine)},
                                {"ref", std::string(referenceId)},
                                {"citizen", std::string(citizenId)},
                                {"seeds", seeds},
                                {"kind", std::string(kindName(kind))}});
  return HoldOutcome::Held;
}

std::optional<Hold> release(sqlite::Database& db, std::string_view engine,
                            std::string_view referenceId, std::int64_t nowMs) {
  // The hold is looked up first because settle() needs the citizen's id to record as the receiver.
  auto held = findHold(db, engine, referenceId);
  if (!held) return std::nullopt;
  auto settled = settle(db, engine, referenceId, HoldStatus::Released, held->citizenId, nowMs);
  // For a lock of 30, settle() has already lowered the locked seeds by 30, and this adds 30 to the
  // spendable ones. For a bond the 30 came out of the pool.
  if (settled && !adjustWallet(db, settled->citizenId, settled->seeds, 0, nowMs)) {
    throw std::runtime_error("the wallet of " + settled->citizenId + " is gone");
  }
  if (settled) {
    EventCapture::note(json::Json{
        {"op", "release"}, {"engine", std::string(engine)}, {"ref", std::string(referenceId)}});
  }
  return settled;
}

std::optional<Hold> payOut(sqlite::Database& db, std::string_view engine,
                           std::string_view referenceId, std::string_view recipientId,
                           std::int64_t nowMs, PayoutFee fee) {
  auto settled = settle(db, engine, referenceId, HoldStatus::PaidOut, recipientId, nowMs);
  if (!settled) return std::nullopt;
  // The fee can be checked only once the held amount is known from the row. By then the hold is
  // marked settled, so a caller that catches this throw must still roll back.
  if (fee.seeds < 0 || fee.seeds > settled->seeds) {
    throw std::invalid_argument("a payout fee must lie between 0 and the held seeds");
  }
  // With 100 seeds held and a fee of 3, the recipient gets 97 and the pool 3, which together equal
  // what settle() took out.
  if (!adjustWallet(db, recipientId, settled->seeds - fee.seeds, 0, nowMs)) {
    throw std::runtime_error(std::string(recipientId) + " has no wallet here");
  }
  {
    // The inner block ends `quiet` before the pay_out note below, so the guard spans the pool
    // credit alone. The note must stay outside it.
    QuietCapture quiet;
    returnToPool(db, fee.poolId, fee.seeds, fee.source, nowMs);
  }
  EventCapture::note(json::Json{{"op", "pay_out"},
                                {"engine", std::string(engine)},
                                {"ref", std::string(referenceId)},
                                {"to", std::string(recipientId)},
                                {"fee_seeds", fee.seeds},
                                {"fee_pool", std::string(fee.poolId)},
                                {"fee_source", std::string(fee.source)}});
  return settled;
}

std::optional<Hold> forfeit(sqlite::Database& db, std::string_view engine,
                            std::string_view referenceId, std::int64_t nowMs) {
  auto settled = settle(db, engine, referenceId, HoldStatus::Forfeited, kTreasuryPool, nowMs);
  if (!settled) return std::nullopt;
  {
    QuietCapture quiet;
    // The inflow's source is built from the engine's name, so forfeits of different engines carry
    // different sources.
    returnToPool(db, kTreasuryPool, settled->seeds, std::string(engine) + "_forfeit", nowMs);
  }
  EventCapture::note(json::Json{
      {"op", "forfeit"}, {"engine", std::string(engine)}, {"ref", std::string(referenceId)}});
  return settled;
}

bool unhold(sqlite::Database& db, std::string_view engine, std::string_view referenceId,
            std::int64_t nowMs) {
  const auto held = findHold(db, engine, referenceId);
  if (!held || held->status != HoldStatus::Held) return false;
  // The branches mirror hold(): a lock goes back within the wallet row, while a bond is drawn from
  // the pool before it is credited to the wallet.
  if (held->kind == HoldKind::Lock) {
    adjustWallet(db, held->citizenId, held->seeds, -held->seeds, nowMs);
  } else {
    takeFromBonds(db, held->seeds, nowMs);
    adjustWallet(db, held->citizenId, held->seeds, 0, nowMs);
  }
  db.execute("DELETE FROM holds WHERE engine = ?1 AND reference_id = ?2", engine, referenceId);
  return true;
}

bool unsettle(sqlite::Database& db, std::string_view engine, std::string_view referenceId,
              PayoutFee fee, std::int64_t nowMs) {
  // The work runs in reverse: first the seeds are taken back from where the settlement sent them,
  // then returned to the place where they waited, and last the row is reset to held.
  const auto settled = findHold(db, engine, referenceId);
  if (!settled || settled->status == HoldStatus::Held) return false;
  // This builds the exception and leaves the throwing to the call site. Its type matches what
  // adjustWallet() throws when a wallet would go negative, so callers can catch both alike.
  const auto gone = [](std::string_view what) {
    return std::logic_error(std::string(what) + " no longer holds what the hold gave it");
  };
  switch (settled->status) {
    case HoldStatus::Released:
      if (!adjustWallet(db, settled->citizenId, -settled->seeds, 0, nowMs)) throw gone("a wallet");
      break;
    case HoldStatus::PaidOut:
      // The row doesn't record the fee, so the caller must pass the same one that payOut() was
      // given. A different fee within range would take the wrong shares from the recipient and the
      // pool.
      if (fee.seeds < 0 || fee.seeds > settled->seeds) throw gone("a payout fee");
      // The delta is negative: for 100 seeds and a fee of 3 it is 3 - 100 = -97, exactly what the
      // recipient was credited.
      if (!adjustWallet(db, settled->settledTo, fee.seeds - settled->seeds, 0, nowMs)) {
        throw gone("a wallet");
      }
      if (fee.seeds > 0 && takeFromPool(db, fee.poolId, fee.seeds, nowMs) != fee.seeds) {
        throw gone("the fee's pool");
      }
      break;
    case HoldStatus::Forfeited:
      // Getting back less than the full amount counts as failure, because the hold must be
      // restored whole.
      if (takeFromPool(db, kTreasuryPool, settled->seeds, nowMs) != settled->seeds) {
        throw gone("the treasury");
      }
      break;
    // The early return above has already dealt with this status; the case just completes the
    // switch.
    case HoldStatus::Held:
      break;
  }
  // The kind, which settling leaves unchanged, decides where the seeds wait again: in the
  // citizen's locked seeds or in the bonds pool.
  if (settled->kind == HoldKind::Lock) {
    if (!adjustWallet(db, settled->citizenId, 0, settled->seeds, nowMs)) throw gone("a wallet");
  } else {
    addPoolSeeds(db, kBondsPool, settled->seeds, nowMs);
  }
  db.execute(
      "UPDATE holds SET status = 'held', settled_at = 0, settled_to = '' "
      "WHERE engine = ?1 AND reference_id = ?2",
      engine, referenceId);
  return true;
}

std::optional<Hold> findHold(sqlite::Database& db, std::string_view engine,
                             std::string_view referenceId) {
  auto row = db.queryOne(
      "SELECT engine, reference_id, citizen_id, seeds, kind, created_at, status, settled_at, "
      "settled_to FROM holds WHERE engine = ?1 AND reference_id = ?2",
      engine, referenceId);
  if (!row) return std::nullopt;
  return holdOf(*row);
}

std::int64_t heldSeeds(sqlite::Database& db, std::string_view citizenId) {
  // Locks and bonds are both summed, so the result can exceed the wallet's locked seeds. SUM over
  // no rows gives NULL, which COALESCE turns into 0.
  auto row = db.queryOne(
      "SELECT COALESCE(SUM(seeds), 0) AS seeds FROM holds "
      "WHERE citizen_id = ?1 AND status = 'held'",
      citizenId);
  return row ? json::getInt(*row, "seeds") : 0;
}

}  // namespace mox::node::ledger
