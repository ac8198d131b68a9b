// The core schema on a real SQLite file: governance defaults, the genesis pools and the
// supply invariant, also as the economy snapshot shows and logs it.

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "http/public_http.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"
#include "support/node_process.h"

namespace {

using namespace mox::node::storage;
namespace sqlite = mox::sqlite;

// Checks the supply arithmetic first on plain pool vectors, then on a migrated database whose rows
// the tests change by hand. Tests on the database share a fixture that creates the tables but
// fills none, so each seeds what it needs before reading it. Coins are counted in seeds, a million
// to the coin, and pools plus wallets must equal the cap to the last seed. Governance parameters
// go through the same fixture, with defaults filling only the gaps.
constexpr std::int64_t kCoin = kSeedsPerCoin;

TEST(SupplyInvariant, Cases) {
  std::vector<PoolState> genesis;
  // At genesis a pool still holds its whole allocation and has distributed nothing.
  for (const auto& pool : genesisPools()) {
    genesis.push_back({std::string(pool.poolId), pool.seeds, pool.seeds, 0});
  }
  auto paid = genesis;  // 1,000 coins moved from the enrollment pool to a wallet
  paid[0].remainingSeeds -= 1000 * kCoin;
  paid[0].distributedSeeds += 1000 * kCoin;
  // One pool is missing and another is allocated one seed less, so the allocations no longer add
  // up to the cap.
  auto shortAllocation = genesis;
  shortAllocation.pop_back();
  shortAllocation[0].allocatedSeeds -= 1;
  auto negative = genesis;
  negative[1].remainingSeeds = -5;
  // Paired with INT64_MAX in wallets, this sum does not fit in 64 bits; it has to come out as
  // broken and not wrap round to some plausible total.
  auto huge = genesis;
  huge[0].remainingSeeds = INT64_MAX;

  struct Case {
    const char* name;
    // A reference, so the vectors above must outlive the table.
    const std::vector<PoolState>& pools;
    std::int64_t wallets;
    bool ok;
  } const cases[] = {
      {"genesis", genesis, 0, true},
      {"reward paid", paid, 1000 * kCoin, true},
      {"coins vanished", paid, 0, false},
      {"coins created", paid, 1000 * kCoin + 1, false},
      {"allocation short of the cap", shortAllocation, 0, false},
      {"negative pool", negative, 5, false},
      {"overflow", huge, INT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 1,000 coins paid out, wallets of exactly 1,000 coins pass, while none or a single seed
    // more fails: there is no tolerance.
    const auto inv = evaluateSupply(c.pools, c.wallets);
    EXPECT_EQ(inv.ok, c.ok);
    EXPECT_EQ(inv.note, c.ok ? kInvariantOkNote : kInvariantBrokenNote);
    // The expected total stays fixed even for broken pools; it is the yardstick and is not derived
    // from them.
    EXPECT_EQ(inv.expectedSeeds, 50'000'000 * kCoin);
  }
}

class CoreSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, coreSchema());
  }
  // Declared before db, so that the database object is destroyed first, while its directory object
  // still exists.
  mox::test::TempDir dir;
  sqlite::Database db;
  boost::asio::io_context io;
};

TEST_F(CoreSchema, GenesisPoolsAreWrittenOnceAndTheInvariantFollowsTheWallets) {
  SupplyPools supply(db);
  // The return value is the number of pools written, so a second call on the same database gives 0
  // and leaves the amounts alone.
  EXPECT_EQ(supply.seedGenesis(), static_cast<int>(genesisPools().size()));
  EXPECT_EQ(supply.seedGenesis(), 0);
  auto inv = supply.check();
  EXPECT_TRUE(inv.ok);
  EXPECT_EQ(inv.poolsSeeds, kSupplyCapSeeds);
  EXPECT_EQ(inv.walletsSeeds, 0);

  // A reward moves coins; the totals still match the cap.
  db.execute(
      "UPDATE supply_pools SET remaining_seeds = remaining_seeds - ?1, "
      "distributed_seeds = distributed_seeds + ?1 WHERE pool_id = 'citizen_enrollment'",
      1000 * kCoin);
  // Locked coins count as wallet coins too: 900 free and 100 locked make up the 1,000 that left
  // the pool.
  db.execute(
      "INSERT INTO balances (quendal_id, balance_seeds, locked_seeds, updated_at) "
      "VALUES ('MOX-0123456789ABCDEF', ?1, ?2, 0)",
      900 * kCoin, 100 * kCoin);
  inv = supply.check();
  EXPECT_TRUE(inv.ok);
  EXPECT_EQ(inv.walletsSeeds, 1000 * kCoin);
  EXPECT_EQ(inv.grandTotalSeeds, kSupplyCapSeeds);

  // A wallet credited from nowhere breaks it.
  db.execute(
      "INSERT INTO balances (quendal_id, balance_seeds, updated_at) "
      "VALUES ('MOX-FEDCBA9876543210', 1, 0)");
  EXPECT_FALSE(supply.check().ok);
}

TEST_F(CoreSchema, ASnapshotOfVanishedCoinsIsBrokenAndTheNodeLogsTheDifferenceOnce) {
  SupplyPools(db).seedGenesis();
  // A reward left its pool, but the wallet it went to is gone.
  db.execute(
      "UPDATE supply_pools SET remaining_seeds = remaining_seeds - ?1 "
      "WHERE pool_id = 'citizen_enrollment'",
      1000 * kCoin);
  std::ostringstream log;
  // The default logger belongs to the whole process, so it is kept here and put back after the
  // polls.
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  mox::node::PublicHttp http(io, 0);
  mox::node::PublicHttpSources sources;
  sources.database = [this] { return &db; };
  http.setSources(sources);
  std::vector<mox::json::Json> invariants;
  // Both polls go through the same http object and see the same shortfall. The answer must report
  // it both times, the log once.
  for (int poll = 0; poll < 2; ++poll) {
    const auto answer = http.economySnapshot();
    invariants.push_back((*mox::json::parse(answer.body))["invariant"]);
  }
  spdlog::set_default_logger(previous);
  for (const auto& invariant : invariants) {
    EXPECT_EQ(invariant["ok"], false);
    // Only the pool's remaining amount fell, so the total is short by 1,000 coins, which the log
    // gives as 1,000,000,000 seeds.
    EXPECT_EQ(invariant["grand_total_seeds"], kSupplyCapSeeds - 1000 * kCoin);
    EXPECT_EQ(invariant["note"], kInvariantBrokenNote);
  }
  const auto text = log.str();
  EXPECT_NE(text.find("1000000000 seeds missing"), std::string::npos) << text;
  // First and last occurrence coincide when the text appears once. The check before it rules out
  // that both are merely absent.
  EXPECT_EQ(text.find("seeds missing"), text.rfind("seeds missing")) << "logged at every poll";
}

TEST_F(CoreSchema, BalancesRefuseNegativeAmounts) {
  // The refusal comes from the table itself, so it holds for any code that writes balances.
  EXPECT_THROW(db.execute("INSERT INTO balances (quendal_id, balance_seeds, updated_at) "
                          "VALUES ('MOX-0123456789ABCDEF', -1, 0)"),
               sqlite::Error);
}

TEST_F(CoreSchema, GovernanceDefaultsAndOverrides) {
  GovernanceParams params(db);
  EXPECT_EQ(params.seedDefaults(), static_cast<int>(GovernanceParams::defaults().size()));
  params.set("guardian_max_count", "7");
  EXPECT_EQ(params.seedDefaults(), 0);  // a voted value is never reset to its default
  EXPECT_EQ(params.getInt("guardian_max_count", 0), 7);
  EXPECT_EQ(params.get("tx_signature_enforce"), "reject");
  EXPECT_DOUBLE_EQ(params.getDouble("exchange_network_fee", 0), 0.01);
  EXPECT_EQ(params.getInt("exchange_max_order_mox", 0), 10000);
  EXPECT_EQ(params.find("no_such_parameter"), std::nullopt);
  EXPECT_EQ(params.getInt("tx_signature_enforce", -1), -1);  // not a number: the fallback
  // Setting a known parameter replaced its value and added no row.
  EXPECT_EQ(params.all().size(), GovernanceParams::defaults().size());
}

TEST_F(CoreSchema, ForumSwitchIsOneSwitchUnderTwoNames) {
  GovernanceParams params(db);
  // A node that only ever knew the older name keeps its forum closed.
  db.execute(
      "INSERT INTO governance_params (param_key, param_value, updated_at) "
      "VALUES ('citizen_forum', '0', 1)");
  // Before any defaults are written, reading the newer name already falls back to the row of the
  // older one.
  EXPECT_EQ(params.get("mox_enclave"), "0");
  // Seeding must carry the closed state over; writing the newer name's own default here could
  // reopen the forum.
  params.seedDefaults();
  EXPECT_EQ(params.all()["mox_enclave"], "0");

  // A write under either name has to show under the other, so it is tried in both directions.
  params.set("mox_enclave", "1");
  EXPECT_EQ(params.all()["citizen_forum"], "1");
  params.set("citizen_forum", "0");
  EXPECT_EQ(params.get("mox_enclave"), "0");
}

}  // namespace
