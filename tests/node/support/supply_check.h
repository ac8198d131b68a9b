#pragma once
// Test support: what a supply pool holds, and the check that wallets plus pools are the whole
// supply, whatever engines hold where. Header-only.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "common/sqlite/sqlite.h"
#include "storage/supply_pools.h"

namespace mox::test {

inline std::int64_t poolSeeds(sqlite::Database& db, std::string_view poolId) {
  const auto row =
      db.queryOne("SELECT remaining_seeds FROM supply_pools WHERE pool_id = ?1", poolId);
  return row ? json::getInt(*row, "remaining_seeds") : -1;
}

inline void expectWholeSupply(sqlite::Database& db) {
  const auto supply = node::storage::SupplyPools(db).check();
  EXPECT_TRUE(supply.ok) << supply.note;
  EXPECT_EQ(supply.grandTotalSeeds, node::storage::kSupplyCapSeeds);
}

}  // namespace mox::test
