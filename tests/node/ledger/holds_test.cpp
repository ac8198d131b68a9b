// The ledger's holds over a real SQLite file: where the coins of each kind wait, that each
// hold settles once, that a refusal writes nothing, and that the supply stays whole.

#include <gtest/gtest.h>

#include "common/sqlite/sqlite.h"
#include "ledger/holds.h"
#include "ledger/ledger_store.h"
#include "storage/core_schema.h"
#include "storage/supply_pools.h"
#include "support/node_process.h"
#include "support/supply_check.h"

namespace mox::node::ledger {
namespace {

// Each test starts from its own database file with two wallets of 100 coins, drawn from the
// enrollment pool. It places holds with hold, settles them through release, payOut or forfeit,
// then reads back the wallets, pools and hold rows. A hold is addressed by engine name plus
// reference id, so both must match for it to settle. Amounts are whole seeds, and the supply check
// after the moves catches coins created or lost on the way.
constexpr std::int64_t kNow = 1'700'000'000'000;
// One coin is 1,000,000 seeds, so the fee of kCoin / 10 used below is exactly 100,000 seeds, with
// no rounding.
constexpr std::int64_t kCoin = 1'000'000;
constexpr const char* kAlice = "MOX-AAAA000000000001";
constexpr const char* kBob = "MOX-BBBB000000000002";

class HoldsTest : public ::testing::Test {
 protected:
  // The order matters: the core schema precedes the pools, and the pools are seeded before
  // takeFromPool draws on them. Crediting what was taken, rather than a bare number, keeps the
  // supply whole before a test begins.
  HoldsTest() {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    storage::SupplyPools(db).seedGenesis();
    ensureLedgerSchema(db);
    for (const char* citizen : {kAlice, kBob}) {
      createWallet(db, citizen, kNow);
      creditWallet(db, citizen, takeFromPool(db, kEnrollmentPool, 100 * kCoin, kNow), kNow);
    }
  }

  // Dereferences the row unchecked, so pass only a citizen who has a wallet, as both constants do
  // after the constructor.
  WalletRow wallet(const char* citizen) { return *readWallet(db, citizen); }
  std::int64_t pool(std::string_view id) { return test::poolSeeds(db, id); }
  void expectWholeSupply() { test::expectWholeSupply(db); }

  // Declared before db because members are destroyed in reverse order: the database goes first,
  // while its folder object still exists.
  test::TempDir dir;
  sqlite::Database db;
};

TEST_F(HoldsTest, ALockWaitsInTheWalletAndSettlesOnce) {
  ASSERT_EQ(hold(db, "exchange", "ORD-1", kAlice, 10 * kCoin, HoldKind::Lock, kNow),
            HoldOutcome::Held);
  EXPECT_EQ(wallet(kAlice).balanceSeeds, 90 * kCoin);
  EXPECT_EQ(wallet(kAlice).lockedSeeds, 10 * kCoin);
  EXPECT_EQ(heldSeeds(db, kAlice), 10 * kCoin);
  expectWholeSupply();

  // Another engine's reference ids are its own: the exchange's hold stays where it is.
  EXPECT_FALSE(release(db, "vaults", "ORD-1", kNow));
  auto released = release(db, "exchange", "ORD-1", kNow + 1);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, HoldStatus::Released);
  EXPECT_EQ(released->settledTo, kAlice);
  EXPECT_EQ(wallet(kAlice).balanceSeeds, 100 * kCoin);
  EXPECT_EQ(wallet(kAlice).lockedSeeds, 0);
  // Settled once: no second release, payout or forfeit, and the id stays used.
  EXPECT_FALSE(release(db, "exchange", "ORD-1", kNow));
  EXPECT_FALSE(payOut(db, "exchange", "ORD-1", kBob, kNow));
  EXPECT_FALSE(forfeit(db, "exchange", "ORD-1", kNow));
  EXPECT_EQ(hold(db, "exchange", "ORD-1", kAlice, kCoin, HoldKind::Lock, kNow),
            HoldOutcome::AlreadyHeld);
  EXPECT_EQ(wallet(kAlice).balanceSeeds, 100 * kCoin);
  expectWholeSupply();
}

TEST_F(HoldsTest, APayoutGoesToTheRecipientLessTheFeeToItsPool) {
  // Read before the hold, so the check below measures only what this payout adds to the pool.
  const auto operators = pool(kOperatorPool);
  ASSERT_EQ(hold(db, "exchange", "ORD-2", kAlice, 10 * kCoin, HoldKind::Lock, kNow),
            HoldOutcome::Held);
  // The fee comes out of the held amount, not on top: of 10 coins, Bob gets 9.9 and the pool 0.1,
  // while Alice is down exactly 10.
  auto paid = payOut(db, "exchange", "ORD-2", kBob, kNow, {kCoin / 10, kOperatorPool, "fee"});
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->status, HoldStatus::PaidOut);
  EXPECT_EQ(wallet(kAlice).balanceSeeds, 90 * kCoin);
  EXPECT_EQ(wallet(kAlice).lockedSeeds, 0);
  EXPECT_EQ(wallet(kBob).balanceSeeds, 110 * kCoin - kCoin / 10);
  EXPECT_EQ(pool(kOperatorPool), operators + kCoin / 10);
  EXPECT_EQ(findHold(db, "exchange", "ORD-2")->settledTo, kBob);
  expectWholeSupply();
}

TEST_F(HoldsTest, ABondWaitsInItsPoolAndAForfeitGoesToTheTreasury) {
  const auto treasury = pool(kTreasuryPool);
  ASSERT_EQ(hold(db, "justice", "CASE-1", kAlice, 5 * kCoin, HoldKind::Bond, kNow),
            HoldOutcome::Held);
  ASSERT_EQ(hold(db, "justice", "CASE-2", kBob, 3 * kCoin, HoldKind::Bond, kNow),
            HoldOutcome::Held);
  EXPECT_EQ(wallet(kAlice).balanceSeeds, 95 * kCoin);
  // Unlike a lock, a bond leaves the wallet altogether, so nothing shows as locked.
  EXPECT_EQ(wallet(kAlice).lockedSeeds, 0);
  EXPECT_EQ(pool(kBondsPool), 8 * kCoin);
  expectWholeSupply();

  ASSERT_TRUE(forfeit(db, "justice", "CASE-1", kNow));
  EXPECT_EQ(pool(kTreasuryPool), treasury + 5 * kCoin);
  ASSERT_TRUE(release(db, "justice", "CASE-2", kNow));
  EXPECT_EQ(wallet(kBob).balanceSeeds, 100 * kCoin);
  EXPECT_EQ(pool(kBondsPool), 0);
  EXPECT_EQ(wallet(kAlice).balanceSeeds, 95 * kCoin);
  expectWholeSupply();
}

TEST_F(HoldsTest, RefusalsWriteNothingAndAFailedPayoutRollsBackWithItsCaller) {
  struct Case {
    const char* name;
    const char* citizen;
    const char* reference;
    std::int64_t seeds;
    HoldOutcome outcome;
  };
  // Leaves Alice 99 spendable coins, so the 100-coin cases below fall one coin short.
  ASSERT_EQ(hold(db, "exchange", "ORD-3", kAlice, kCoin, HoldKind::Lock, kNow), HoldOutcome::Held);
  for (const Case& c :
       {Case{"no wallet", "MOX-CCCC000000000003", "ORD-4", kCoin, HoldOutcome::NoWallet},
        Case{"more than spendable", kAlice, "ORD-4", 100 * kCoin, HoldOutcome::InsufficientBalance},
        // Balance first: a known id with too little money says so.
        Case{"balance before id", kAlice, "ORD-3", 100 * kCoin, HoldOutcome::InsufficientBalance},
        Case{"known id", kBob, "ORD-3", kCoin, HoldOutcome::AlreadyHeld}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hold(db, "exchange", c.reference, c.citizen, c.seeds, HoldKind::Lock, kNow),
              c.outcome);
  }
  EXPECT_FALSE(findHold(db, "exchange", "ORD-4"));
  EXPECT_EQ(wallet(kAlice).balanceSeeds, 99 * kCoin);
  EXPECT_EQ(wallet(kBob).balanceSeeds, 100 * kCoin);

  {
    // The block ends without a commit, so anything payOut wrote before throwing over the payee
    // without a wallet is undone, and ORD-3 is still held afterwards.
    sqlite::Transaction tx(db);
    EXPECT_THROW(payOut(db, "exchange", "ORD-3", "MOX-CCCC000000000003", kNow), std::exception);
  }
  EXPECT_EQ(findHold(db, "exchange", "ORD-3")->status, HoldStatus::Held);
  EXPECT_EQ(wallet(kAlice).lockedSeeds, kCoin);
  expectWholeSupply();
}

}  // namespace
}  // namespace mox::node::ledger
