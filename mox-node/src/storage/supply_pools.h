#pragma once
// The network's fixed supply: 50,000,000 coins split at genesis into pools. Coins leave a pool
// only into wallets (enrollment rewards, issuance, payouts) and come back only as fees, so at
// every moment the wallets plus what the pools still hold are exactly the cap.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite/sqlite.h"

namespace mox::node::storage {

inline constexpr std::int64_t kSeedsPerCoin = 1'000'000;
inline constexpr std::int64_t kSupplyCapSeeds = 50'000'000 * kSeedsPerCoin;

struct GenesisPool {
  std::string_view poolId;
  std::int64_t seeds;
};
// Pool id → seeds at genesis; the seeds add up to the cap exactly.
const std::vector<GenesisPool>& genesisPools();

struct PoolState {
  std::string poolId;
  std::int64_t allocatedSeeds = 0;
  std::int64_t remainingSeeds = 0;
  std::int64_t distributedSeeds = 0;
};

struct SupplyInvariant {
  std::int64_t allocatedSeeds = 0;   // what the pools were given
  std::int64_t poolsSeeds = 0;       // what the pools still hold
  std::int64_t walletsSeeds = 0;     // spendable plus locked, over every wallet
  std::int64_t grandTotalSeeds = 0;  // pools + wallets
  std::int64_t expectedSeeds = kSupplyCapSeeds;
  bool ok = false;
  std::string note;
};

inline constexpr std::string_view kInvariantOkNote = "Total network supply within 50M cap";
inline constexpr std::string_view kInvariantBrokenNote =
    "SUPPLY INVARIANT BROKEN — alert governance";

// Holds when the pools were given exactly the cap, no pool holds a negative amount and the
// wallets plus the pools are the cap: coins made from nothing break it, and so do coins that
// vanished. Sums that would overflow count as broken.
SupplyInvariant evaluateSupply(const std::vector<PoolState>& pools, std::int64_t walletsSeeds);

class SupplyPools {
 public:
  explicit SupplyPools(sqlite::Database& db) : _db(db) {}

  // Writes the genesis rows that are missing; returns how many it wrote.
  int seedGenesis();
  std::vector<PoolState> pools();
  std::int64_t walletsTotal();
  SupplyInvariant check() { return evaluateSupply(pools(), walletsTotal()); }

 private:
  sqlite::Database& _db;
};

// Writes the "[SUPPLY]" lines for a check: one info line when it holds, error lines when not.
void logSupplyInvariant(const SupplyInvariant& invariant);

}  // namespace mox::node::storage
