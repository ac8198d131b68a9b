// Recent transactions: saving with duplicate hashes, the 200 cap, and merging the node's
// history (normalisation, dedupe by hash, id and stable key, bad records skipped).

#include <QStringList>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "wallet/transaction_store.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "wallet_fixture.h"

namespace mox::sdk {
namespace {

using mox::json::Json;
using mox::testing::runTask;
using testing::kNow;
using testing::kOwnId;

class TransactionStoreTest : public testing::WalletFixture {
 protected:
  std::vector<Json> stored() { return runTask(TransactionStore::load()); }
  // The own ID decides whether a record counts as sent or received. It defaults to the fixture's
  // wallet and can be replaced to test a merge without one.
  void merge(std::vector<Json> records, QString own = kOwnId) {
    runTask(TransactionStore::mergeAll(std::move(records), std::move(own)));
  }
};

TEST_F(TransactionStoreTest, SaveSkipsATrimmedDuplicateHashButKeepsEmptyHashes) {
  runTask(TransactionStore::save({{"tx_id", "a"}, {"tx_hash", "h1"}, {"timestamp", 1}}));
  // Surrounding blanks do not make a new hash, so this save is dropped and the record stored first
  // stays as it was.
  runTask(TransactionStore::save({{"tx_id", "b"}, {"tx_hash", "  h1 "}, {"timestamp", 2}}));
  // An empty or missing hash identifies nothing. Treating two such records as duplicates would
  // lose real entries, so both are kept.
  runTask(TransactionStore::save({{"tx_id", "c"}, {"tx_hash", ""}}));
  runTask(TransactionStore::save({{"tx_id", "d"}}));
  const auto list = stored();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["tx_id"], "d");  // newest first
  EXPECT_EQ(list[1]["tx_id"], "c");
  EXPECT_EQ(list[2]["tx_id"], "a");
}

TEST_F(TransactionStoreTest, TheListKeepsTheNewest200) {
  // These records carry no hash, so none is taken for a duplicate. 201 saves against a cap of 200
  // push out the very first one, r0.
  for (int i = 0; i < 201; ++i) {
    runTask(TransactionStore::save({{"tx_id", "r" + std::to_string(i)}}));
  }
  const auto list = stored();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front()["tx_id"], "r200");
  EXPECT_EQ(list.back()["tx_id"], "r1");
}

TEST_F(TransactionStoreTest, UnreadableStoredTextReadsAsEmpty) {
  // Four ways to be unreadable: no JSON at all, an object instead of a list, a list without
  // objects, and a list where a single bad element spoils the good one beside it.
  for (const char* text : {"not json", "{\"a\":1}", "[1, 2]", "[{\"tx_id\":\"a\"}, 3]"}) {
    platform::Preferences::setString(TransactionStore::kPreferenceKey, QString::fromUtf8(text));
    EXPECT_TRUE(stored().empty()) << text;
  }
  // Saving on top of unreadable text starts a new list from empty instead of failing, so the store
  // recovers by itself.
  runTask(TransactionStore::save({{"tx_id", "fresh"}}));
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(TransactionStoreTest, MergeNormalisesNodeRecords) {
  // The records use the different field names and units a node may send. A missing tx_id is filled
  // from the hash, and a missing hash from the tx_id.
  merge({
      {{"tx_hash", "h-sent"},
       {"from_quendal_id", kOwnId.toStdString()},
       {"to_quendal_id", "MOX-PEER"},
       {"amount", 1.5},
       {"confirmed_at", 1'600'000'000},  // seconds
       {"memo", "  rent  "},
       {"relay_id", "relay-7"}},
      {{"tx_id", "node-9"},
       {"from_id", "MOX-PEER"},
       {"to_id", kOwnId.toStdString()},
       {"amount_seeds", 42.9},
       {"timestamp", 1'650'000'000'000},  // milliseconds
       {"type", "bogus"},
       {"status", "pending"}},
      {{"tx_hash", "h-reward"}, {"type", "enrollment_reward"}, {"amount", 10}, {"timestamp", 0}},
  });
  const auto list = stored();
  ASSERT_EQ(list.size(), 3u);

  // Newest first: the reward took the merge's time, then the two dated records.
  EXPECT_EQ(list[0]["tx_id"], "h-reward");
  EXPECT_EQ(list[0]["type"], "enrollment_reward");
  // A timestamp of 0 counts as no timestamp, so the record is dated with the current clock and not
  // placed in 1970.
  EXPECT_EQ(list[0]["timestamp"], kNow);

  // The unknown type "bogus" gives way to "received", since the own ID is the receiver. 42.9 seeds
  // are cut to 42. An absent memo leaves no field, while an absent relay_id or answered_by is
  // stored as empty text.
  const Json expectedReceived = {{"tx_id", "node-9"},   {"type", "received"},
                                 {"amount_seeds", 42},  {"counterparty_id", "MOX-PEER"},
                                 {"tx_hash", "node-9"}, {"timestamp", 1'650'000'000'000},
                                 {"status", "pending"}, {"relay_id", ""},
                                 {"answered_by", ""}};
  EXPECT_EQ(list[1].dump(), expectedReceived.dump());  // field order included

  EXPECT_EQ(list[2]["type"], "sent");
  EXPECT_EQ(list[2]["counterparty_id"], "MOX-PEER");
  // amount is in coins and one coin is 1,000,000 seeds, so 1.5 becomes 1,500,000. The other record
  // gave amount_seeds and was not scaled.
  EXPECT_EQ(list[2]["amount_seeds"], 1'500'000);
  // 1,600,000,000 is taken as seconds and multiplied by 1000, while the other record's value was
  // already in milliseconds and stayed the same.
  EXPECT_EQ(list[2]["timestamp"], 1'600'000'000'000);
  EXPECT_EQ(list[2]["memo"], "rent");
  // The record came without a status, and history from the node then counts as confirmed.
  EXPECT_EQ(list[2]["status"], "confirmed");
  EXPECT_EQ(list[2]["relay_id"], "relay-7");
}

TEST_F(TransactionStoreTest, MergeDedupesByHashIdAndStableKey) {
  // This one record is used for two checks: its hash and its tx_id must each stop an incoming
  // record.
  runTask(TransactionStore::save({{"tx_id", "local-1"}, {"tx_hash", "h-known"}, {"timestamp", 5}}));
  // Has neither a hash nor an id, so only its contents can show that two copies are the same
  // transfer.
  const Json anonymous = {{"from_id", "MOX-A"},
                          {"to_id", kOwnId.toStdString()},
                          {"amount", 2},
                          {"timestamp", 1'690'000'000'000}};
  std::vector<Json> batch = {
      {{"tx_hash", "h-known"}, {"amount", 1}},  // stored hash
      {{"tx_hash", "local-1"}, {"amount", 1}},  // equals a stored tx_id
      {{"tx_hash", "h-new"}, {"amount", 1}},
      {{"tx_hash", "h-new"}, {"amount", 1}},  // repeat within the batch
      anonymous,
      anonymous,
  };
  merge(batch);
  auto list = stored();
  // The record saved first, h-new once and the anonymous transfer once make three of the seven
  // candidates.
  ASSERT_EQ(list.size(), 3u);
  const auto keyed = std::find_if(list.begin(), list.end(), [](const Json& r) {
    // rfind() with position 0 looks at the very start of the text, so this tests for the prefix.
    return r["tx_id"].get<std::string>().rfind("relay-", 0) == 0;
  });
  ASSERT_NE(keyed, list.end());
  // The made-up id is not copied into the hash, unlike a tx_id that the node supplied.
  EXPECT_EQ((*keyed)["tx_hash"], "");
  EXPECT_EQ((*keyed)["tx_id"].get<std::string>().size(), 6u + 64u);

  // The next sync brings the same history: nothing is imported twice.
  advanceClock(60'000);
  merge(batch);
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(TransactionStoreTest, ABadlyTypedRecordIsSkippedAndTheRestLands) {
  QStringList lines;
  // The sink writes into lines by reference, so lines is declared first and outlives it.
  platform::ScopedDiagSink sink([&lines](const QString& line) { lines << line; });
  merge({
      {{"tx_hash", "ok-1"}, {"amount", 1}},
      {{"tx_hash", 12345}, {"amount", 1}},           // id not text
      {{"tx_hash", "bad-amount"}, {"amount", "1"}},  // amount not a number
      {{"tx_hash", "bad-memo"}, {"amount", 1}, {"memo", 7}},
      "not an object",
      {{"tx_hash", "zero"}, {"amount_seeds", 0}},
      {{"tx_hash", "negative"}, {"amount", -3}},
      {{"tx_hash", "ok-2"}, {"amount", 2}},
  });
  const auto list = stored();
  ASSERT_EQ(list.size(), 2u);
  // Six of the eight records are dropped, but just three leave this message; the others go without
  // it.
  EXPECT_EQ(lines.filter(QStringLiteral("[TX_STORE] mergeAll: record skipped")).size(), 3);
  EXPECT_TRUE(lines.contains(QStringLiteral("[TX_STORE] mergeAll: +2 relay txs imported")));
}

TEST_F(TransactionStoreTest, MergeKeepsTheNewest200ByTime) {
  std::vector<Json> batch;
  // Times rise with i, so the newest 200 of 250 are h249 down to h50. The batch arrives oldest
  // first, which means the merge must sort before it cuts.
  for (int i = 0; i < 250; ++i) {
    batch.push_back({{"tx_hash", "h" + std::to_string(i)},
                     {"amount", 1},
                     {"timestamp", 1'600'000'000'000 + i}});
  }
  merge(batch);
  const auto list = stored();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front()["tx_hash"], "h249");
  EXPECT_EQ(list.back()["tx_hash"], "h50");
}

TEST_F(TransactionStoreTest, NothingToMergeWritesNothing) {
  QStringList lines;
  platform::ScopedDiagSink sink([&lines](const QString& line) { lines << line; });
  merge({});
  // The record itself would be accepted, but without an own ID there is no telling sent from
  // received, so the whole merge is skipped.
  merge({{{"tx_hash", "h"}, {"amount", 1}}}, QString());
  // Tests that the key is absent: writing an empty list would already be a failure here.
  EXPECT_FALSE(platform::Preferences::contains(TransactionStore::kPreferenceKey));
  EXPECT_TRUE(lines.isEmpty());
}

}  // namespace
}  // namespace mox::sdk
