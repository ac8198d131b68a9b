#include "storage/supply_pools.h"

#include <spdlog/spdlog.h>

#include "common/util/time.h"

namespace mox::node::storage {
namespace {

bool addChecked(std::int64_t& total, std::int64_t value) {
  return !__builtin_add_overflow(total, value, &total);
}

}  // namespace

const std::vector<GenesisPool>& genesisPools() {
  // The enrollment pool pays every new citizen's reward; the operator pool (which also took the
  // former founder stream) pays node operators and receives every fee; the issuance pool backs
  // per-epoch issuance. community_contributors starts empty and grows only by vote;
  // bonds_held starts empty and holds the bonds citizens put up until they are settled.
  static const std::vector<GenesisPool> table{
      {"citizen_enrollment", 25'000'000 * kSeedsPerCoin},
      {"witness_operator", 10'000'000 * kSeedsPerCoin},
      {"issuance", 7'500'000 * kSeedsPerCoin},
      {"foundation_treasury", 5'000'000 * kSeedsPerCoin},
      {"pioneer", 2'500'000 * kSeedsPerCoin},
      {"community_contributors", 0},
      {"bonds_held", 0},
  };
  return table;
}

SupplyInvariant evaluateSupply(const std::vector<PoolState>& pools, std::int64_t walletsSeeds) {
  SupplyInvariant result;
  result.walletsSeeds = walletsSeeds;
  bool sound = walletsSeeds >= 0;
  for (const auto& pool : pools) {
    sound = sound && pool.remainingSeeds >= 0 && pool.allocatedSeeds >= 0;
    sound = addChecked(result.allocatedSeeds, pool.allocatedSeeds) && sound;
    sound = addChecked(result.poolsSeeds, pool.remainingSeeds) && sound;
  }
  result.grandTotalSeeds = result.poolsSeeds;
  sound = addChecked(result.grandTotalSeeds, walletsSeeds) && sound;
  result.ok = sound && result.allocatedSeeds == kSupplyCapSeeds &&
              result.grandTotalSeeds == result.expectedSeeds;
  result.note = std::string(result.ok ? kInvariantOkNote : kInvariantBrokenNote);
  return result;
}

int SupplyPools::seedGenesis() {
  sqlite::Transaction tx(_db);
  auto insert = _db.prepare(
      "INSERT OR IGNORE INTO supply_pools "
      "(pool_id, allocated_seeds, remaining_seeds, distributed_seeds, updated_at) "
      "VALUES (?1, ?2, ?2, 0, ?3)");
  const auto now = util::nowMs();
  int added = 0;
  for (const auto& pool : genesisPools()) {
    insert.reset();
    insert.bindAll(pool.poolId, pool.seeds, now);
    insert.step();
    added += static_cast<int>(_db.changes());
  }
  tx.commit();
  return added;
}

std::vector<PoolState> SupplyPools::pools() {
  std::vector<PoolState> out;
  auto st = _db.prepare(
      "SELECT pool_id, allocated_seeds, remaining_seeds, distributed_seeds FROM supply_pools "
      "ORDER BY pool_id");
  while (st.step()) {
    out.push_back({st.columnText(0), st.columnInt64(1), st.columnInt64(2), st.columnInt64(3)});
  }
  return out;
}

std::int64_t SupplyPools::walletsTotal() {
  // Summed per row in SQL: SQLite reports an integer overflow as an error, never a wrap.
  auto st = _db.prepare("SELECT COALESCE(SUM(balance_seeds + locked_seeds), 0) FROM balances");
  st.step();
  return st.columnInt64(0);
}

void logSupplyInvariant(const SupplyInvariant& inv) {
  if (inv.ok) {
    spdlog::info("[SUPPLY] Invariant OK: wallets {} + pools {} = {} of {} seeds ({})",
                 inv.walletsSeeds, inv.poolsSeeds, inv.grandTotalSeeds, inv.expectedSeeds,
                 inv.note);
    return;
  }
  spdlog::error("[SUPPLY] {}", inv.note);
  // A total that overflowed is left as summed; the difference is taken only within range.
  std::string difference = "difference out of range";
  if (inv.grandTotalSeeds >= 0 && inv.grandTotalSeeds <= 2 * inv.expectedSeeds) {
    const auto off = inv.grandTotalSeeds - inv.expectedSeeds;
    difference = off < 0   ? std::to_string(-off) + " seeds missing"
                 : off > 0 ? std::to_string(off) + " seeds too many"
                           : "the total is the cap";
  }
  spdlog::error("[SUPPLY] wallets {} + pools {} = {} seeds; cap {}: {}; pools allocated {}",
                inv.walletsSeeds, inv.poolsSeeds, inv.grandTotalSeeds, inv.expectedSeeds,
                difference, inv.allocatedSeeds);
}

}  // namespace mox::node::storage
