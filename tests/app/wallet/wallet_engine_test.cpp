// The local balance: initialise, updates, receipts that credit once, and pushes that wait for
// the node's word before they move the balance.

#include <QFile>

#include <gtest/gtest.h>

#include "keys/key_manager.h"
#include "wallet/wallet_engine.h"
#include "wallet_fixture.h"

namespace mox::sdk {
namespace {

using mox::json::Json;
using mox::testing::runTask;
using testing::kNow;
using testing::kOwnId;

class WalletEngineTest : public testing::WalletFixture {
 protected:
  double balance() { return runTask(WalletEngine::getBalance()); }
  // Builds the transfer from a raw message, as an arriving push would be. The source matters as
  // much as the contents, since a push over the mesh does not credit by itself.
  void receive(const Json& message, TransferSource source = TransferSource::NodeConnection) {
    runTask(WalletEngine::receiveMOX(IncomingTransfer::fromMessage(message, source)));
  }
};

TEST_F(WalletEngineTest, BalanceUpdatesNeedTheRowThatInitialiseCreates) {
  runTask(WalletEngine::updateBalance(500));  // no row yet: nothing stored
  EXPECT_EQ(balance(), 0.0);
  runTask(WalletEngine::initialise());
  runTask(WalletEngine::updateBalance(2'500'000));
  EXPECT_EQ(balance(), 2'500'000.0);
  runTask(WalletEngine::initialise());  // a second initialise keeps the balance
  EXPECT_EQ(balance(), 2'500'000.0);
  // updateBalance() sets the balance and does not add to it, so 0 must wipe out the 2,500,000.
  runTask(WalletEngine::updateBalance(0));  // an answered zero is a real zero
  EXPECT_EQ(balance(), 0.0);
  EXPECT_TRUE(QFile::exists(WalletEngine::path()));
}

TEST_F(WalletEngineTest, WithoutAnOwnIdReadsAreZeroAndWritesFail) {
  // Takes away the own ID that the fixture set up, which leaves the engine without a wallet to
  // read or write.
  runTask(store().remove(KeyManager::kQuendalId));
  EXPECT_EQ(balance(), 0.0);
  runTask(WalletEngine::updateBalance(5));  // quietly nothing
  // Caught by hand because the text of the error is checked as well as its type.
  try {
    runTask(WalletEngine::initialise());
    FAIL() << "initialise without an ID succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "KeyManager not initialised");
  }
  // The message is complete, so the error can only come from the missing ID. A reading error would
  // be std::invalid_argument, which is not a runtime_error and would fail this check.
  EXPECT_THROW(receive({{"tx_hash", "h"}, {"from_id", "MOX-A"}, {"amount", 1}, {"tx_id", "t"}}),
               std::runtime_error);
}

TEST_F(WalletEngineTest, ANodeConfirmedReceiveCreditsSeedsOnce) {
  runTask(WalletEngine::initialise());
  runTask(WalletEngine::updateBalance(1'000'000));
  const Json transfer = {
      {"tx_hash", "h1"}, {"from_id", "MOX-SENDER"}, {"amount", 1.5}, {"tx_id", "node-tx-1"}};
  receive(transfer);
  receive(transfer);
  // 1,000,000 plus 1.5 coins at 1,000,000 seeds each. Crediting the repeat too would give
  // 4,000,000.
  EXPECT_EQ(balance(), 2'500'000.0);

  const auto rows = runTask(WalletEngine::getTransactions());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["from_id"], "MOX-SENDER");
  EXPECT_EQ(rows[0]["to_id"], kOwnId.toStdString());
  // Rows hold seeds, not the 1.5 coins of the message.
  EXPECT_EQ(rows[0]["amount"], 1'500'000.0);
  EXPECT_EQ(rows[0]["status"], "confirmed");
  EXPECT_EQ(rows[0]["witness_count"], 1);
  EXPECT_EQ(rows[0]["signed_payload"], "");  // the push carried none
  EXPECT_EQ(rows[0]["timestamp"], kNow);
}

TEST_F(WalletEngineTest, TwoDeliveriesInFlightTogetherCreditOnce) {
  runTask(WalletEngine::initialise());
  const Json transfer = {
      {"tx_hash", "h1"}, {"from_id", "MOX-S"}, {"amount_seeds", 700}, {"tx_id", "t1"}};
  // Both tasks are started before either is awaited, so the second runs while the first may still
  // be between its look-up and its write. The lambda is kept in a variable because its captures
  // live in the lambda object and not in the coroutine, so it must outlast the run.
  auto both = [&]() -> QCoro::Task<void> {
    auto a = WalletEngine::receiveMOX(
        IncomingTransfer::fromMessage(transfer, TransferSource::NodeConnection));
    auto b = WalletEngine::receiveMOX(
        IncomingTransfer::fromMessage(transfer, TransferSource::NodeConnection));
    co_await std::move(a);
    co_await std::move(b);
  };
  runTask(both());
  // One credit of 700; two deliveries that both found no row would have made 1,400.
  EXPECT_EQ(balance(), 700.0);
}

TEST_F(WalletEngineTest, UnvouchedPushesStayPendingUntilConfirmed) {
  runTask(WalletEngine::initialise());
  // Over the node connection but without the node's tx_id, and from the nearby mesh.
  receive({{"tx_hash", "h-push"},
           {"from_id", "MOX-A"},
           {"amount_seeds", 300},
           {"signed_payload", "sig"}});
  // "from" is accepted in place of "from_id". The message does carry a tx_id, but over the mesh
  // that proves nothing, so the row stays pending.
  receive({{"tx_hash", "h-mesh"}, {"from", "MOX-B"}, {"amount_seeds", 40}, {"tx_id", "t"}},
          TransferSource::NearbyMesh);
  EXPECT_EQ(balance(), 0.0);
  auto rows = runTask(WalletEngine::getTransactions());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["status"], "pending");
  EXPECT_EQ(rows[0]["witness_count"], 0);
  EXPECT_EQ(rows[0]["signed_payload"], "sig");
  EXPECT_EQ(rows[1]["from_id"], "MOX-B");

  runTask(WalletEngine::confirmTransaction(QStringLiteral("h-push")));
  runTask(WalletEngine::confirmTransaction(QStringLiteral("h-push")));   // no second credit
  runTask(WalletEngine::confirmTransaction(QStringLiteral("unknown")));  // no change, no error
  // Only the step from pending to confirmed credits, so the repeated call adds nothing to the
  // first 300.
  EXPECT_EQ(balance(), 300.0);

  // The node vouching later for the mesh transfer confirms the stored row.
  receive({{"tx_hash", "h-mesh"}, {"from_id", "MOX-B"}, {"amount_seeds", 40}, {"tx_id", "t2"}});
  // 300 + 40. The balance moves although the hash was already known, because the known row was
  // still pending.
  EXPECT_EQ(balance(), 340.0);
  rows = runTask(WalletEngine::getTransactions());
  // Still two rows: the second delivery updated the mesh row instead of adding one.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["status"], "confirmed");
}

TEST_F(WalletEngineTest, TransferMessagesAreReadStrictly) {
  // Only reads the message and never reaches the engine, so these checks leave no rows behind.
  const auto seeds = [](const Json& message) {
    return IncomingTransfer::fromMessage(message, TransferSource::NodeConnection).amountSeeds;
  };
  const Json base = {{"tx_hash", "h"}, {"from_id", "MOX-A"}};
  auto with = [&](const char* key, Json value) {
    Json message = base;
    message[key] = std::move(value);
    return message;
  };
  // 0.0000015 * 1,000,000 is 1.5, which rounds to 2 rather than being cut to 1.
  EXPECT_EQ(seeds(with("amount", 0.0000015)), 2);  // 1.5 seeds, halves away from zero
  EXPECT_EQ(seeds(with("amount", 2)), 2'000'000);
  Json both = with("amount", 9);
  both["amount_seeds"] = 123;
  EXPECT_EQ(seeds(both), 123);  // seeds win over coins
  // Zero, negative and textual amounts, less than one whole seed, no amount at all, and a tx_id
  // that is not text are all refused before a transfer exists.
  for (const Json& bad : {with("amount", 0), with("amount", -1), with("amount", "5"),
                          with("amount_seeds", 0.4), Json(base), with("tx_id", 5)}) {
    EXPECT_THROW(seeds(bad), std::invalid_argument) << bad.dump();
  }
  Json noSender = with("amount", 1);
  // With neither from_id nor from there is no sender, and a valid amount does not make up for
  // that.
  noSender.erase("from_id");
  EXPECT_THROW(seeds(noSender), std::invalid_argument);
}

}  // namespace
}  // namespace mox::sdk
