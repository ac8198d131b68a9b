// What a transfer's answer promises about the disk, on the real mox-node binary: a node killed
// at any moment keeps every transfer it answered as done, a node whose log sync fails answers
// nothing more and stops, and a node whose log lost what it answered refuses to start on what
// is left.

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "support/node_database.h"
#include "support/node_process.h"
#include "support/probe_citizen.h"
#include "support/probe_run.h"
#include "support/supply_check.h"

namespace mox::node {
namespace {

using json::Json;
using test::ofType;
using test::ProbeCitizen;
using test::ProbeRun;
using namespace std::chrono_literals;

constexpr std::int64_t kCoin = 1'000'000;

class LedgerDurabilityTest : public ::testing::Test {
 protected:
  void start(const test::NodeProcess::Env& env = {}) {
    node = test::startNode(MOX_NODE_EXECUTABLE, dataDir(), dir.path(), ports, env);
    ASSERT_TRUE(node->waitForLine("Node running", 0s)) << node->output();
  }
  std::filesystem::path dataDir() const { return dir.path() / "data"; }

  std::vector<Json> probe(const ProbeCitizen& c, const std::vector<std::string>& args) {
    return ProbeRun(test::probeCommand(MOX_NODE_EXECUTABLE, ports.moxPort, c, args)).join();
  }
  ProbeCitizen enrolled() {
    auto c = ProbeCitizen::make();
    const auto frames = test::enrolmentFrames(c);
    const auto lines = probe(c, {"--hello", "none", "--until", "PALM_EMBEDDING_RESULT", "--send",
                                 frames[0], "--send", frames[1]});
    const auto result = ofType(lines, "PALM_EMBEDDING_RESULT");
    EXPECT_TRUE(!result.empty() && result[0]["success"] == true) << json::compact(lines);
    return c;
  }

  static Json transfer(const ProbeCitizen& from, const ProbeCitizen& to, std::int64_t seeds,
                       std::int64_t nonce, const std::string& txId) {
    return Json{{"type", "MOX_TRANSFER"}, {"from_quendal_id", from.id},
                {"to_quendal_id", to.id}, {"amount_seeds", seeds},
                {"tx_id", txId},          {"nonce", nonce},
                {"tx_nonce", nonce}};
  }

  // Two citizens, `transfers` coins from one to the other, each answered; then the node is
  // killed. Returns the payee.
  ProbeCitizen confirmedThenKilled(int transfers) {
    start();
    const auto a = enrolled();
    const auto b = enrolled();
    std::vector<std::string> args{"--until", "MOX_TRANSFER_RESULT", "--until-count",
                                  std::to_string(transfers)};
    for (int i = 1; i <= transfers; ++i) {
      args.push_back("--send");
      args.push_back(json::compact(transfer(a, b, kCoin, i, crypto::randomHex(16))));
    }
    const auto results = ofType(probe(a, args), "MOX_TRANSFER_RESULT");
    EXPECT_EQ(results.size(), static_cast<std::size_t>(transfers));
    for (const auto& result : results) EXPECT_EQ(result["success"], true) << result;
    node->signal(SIGKILL);
    node->waitExit(10s);
    return b;
  }

  // A start on the data folder as it is: refused, with the block that says why.
  void expectRefused() {
    auto refused = test::startNode(MOX_NODE_EXECUTABLE, dataDir(), dir.path(), ports);
    const auto code = refused->waitExit(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_TRUE(refused->waitForLine("CANNOT START — the node database's log lost confirmed", 0s))
        << refused->output();
    EXPECT_TRUE(refused->waitForLine("MOX_ALLOW_FRESH_LEDGER=1", 0s));
    EXPECT_FALSE(refused->waitForLine("Genesis", 0s)) << refused->output();
  }
  std::int64_t transfersTo(const ProbeCitizen& payee) {
    test::NodeDatabase stored(dataDir());
    return json::getInt(
        *stored.db().queryOne(
            "SELECT COUNT(*) AS n FROM transactions WHERE kind = 'transfer' AND to_id = ?1",
            payee.id),
        "n");
  }

  test::TempDir dir;
  test::NodePorts ports;
  std::unique_ptr<test::NodeProcess> node;
};

std::string contentOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of the log up to the end of its last frame of the current generation (frames whose
// salts are its header's): frames of an earlier generation may follow, and cutting those would
// lose nothing.
std::uintmax_t liveLogBytes(const std::filesystem::path& wal) {
  constexpr std::size_t kHeader = 32;
  constexpr std::size_t kFrame = 24 + 4096;
  const auto bytes = contentOf(wal);
  if (bytes.size() < kHeader) return bytes.size();
  std::size_t end = kHeader;
  while (end + kFrame <= bytes.size() && bytes.compare(end + 8, 8, bytes, 16, 8) == 0) end += kFrame;
  return end;
}

void flipByte(const std::filesystem::path& file, std::uintmax_t at) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(at));
  const char byte = static_cast<char>(f.get() ^ 0x5a);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(byte);
}

TEST_F(LedgerDurabilityTest, ALogThatLostAnsweredTransfersIsRefusedAtStartAndLeftAsFound) {
  confirmedThenKilled(18);
  const auto kept = dir.path() / "kept";
  std::filesystem::copy(dataDir(), kept, std::filesystem::copy_options::recursive);
  const auto live = liveLogBytes(kept / "node.db-wal");
  ASSERT_GT(live, 32u + 10 * (24 + 4096)) << "the log holds the transfers";

  using Surgery = std::function<void(const std::filesystem::path& wal)>;
  const auto cutAt = [](double share) -> Surgery {
    return [share](const auto& wal) {
      std::filesystem::resize_file(wal, static_cast<std::uintmax_t>(liveLogBytes(wal) * share));
    };
  };
  const auto flipAt = [](double share) -> Surgery {
    return [share](const auto& wal) {
      flipByte(wal, static_cast<std::uintmax_t>(liveLogBytes(wal) * share));
    };
  };
  const std::vector<std::pair<std::string, Surgery>> surgeries{
      {"removed", [](const auto& wal) { std::filesystem::remove(wal); }},
      {"emptied", [](const auto& wal) { std::filesystem::resize_file(wal, 0); }},
      {"cut at 32 bytes", [](const auto& wal) { std::filesystem::resize_file(wal, 32); }},
      {"cut at a third", cutAt(1.0 / 3)},
      {"cut at a half", cutAt(0.5)},
      {"a byte flipped at a quarter", flipAt(0.25)},
      {"a byte flipped at a half", flipAt(0.5)}};
  for (const auto& [name, surgery] : surgeries) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dataDir());
    std::filesystem::copy(kept, dataDir(), std::filesystem::copy_options::recursive);
    const auto wal = dataDir() / "node.db-wal";
    surgery(wal);
    const auto database = contentOf(dataDir() / "node.db");
    const auto log = contentOf(wal);
    expectRefused();
    // Nothing written: the log can still be put back whole over the database as it was.
    EXPECT_TRUE(contentOf(dataDir() / "node.db") == database);
    EXPECT_TRUE(contentOf(wal) == log);
  }

  // On purpose, the node starts on what is left, and marks its log from there on.
  node = test::startNode(MOX_NODE_EXECUTABLE, dataDir(), dir.path(), ports,
                         {{"MOX_ALLOW_FRESH_LEDGER", "1"}});
  ASSERT_TRUE(node->waitForLine("Node running", 0s)) << node->output();
  EXPECT_TRUE(node->waitForLine("starting from what is left (MOX_ALLOW_FRESH_LEDGER=1)", 0s))
      << node->output();
  node->signal(SIGKILL);
  node->waitExit(10s);
  start();
}

TEST_F(LedgerDurabilityTest, ALogThatLostNothingAnsweredStarts) {
  const auto payee = confirmedThenKilled(6);
  // A frame torn by the kill, after the last commit: nothing answered was in it.
  std::ofstream(dataDir() / "node.db-wal", std::ios::binary | std::ios::app)
      << std::string(3000, '\x7f');
  start({{"LOG_LEVEL", "debug"}});

  // At rest the node copies its log into the database: the log alone then holds nothing that
  // is not there too, and a node that lost it starts as before.
  ASSERT_TRUE(node->waitForLine("[DB] log copied into the database", 30s)) << node->output();
  node->signal(SIGKILL);
  node->waitExit(10s);
  std::filesystem::remove(dataDir() / "node.db-wal");
  start();
  node->signal(SIGTERM);
  ASSERT_EQ(node->waitExit(20s), 0) << node->output();
  node.reset();
  EXPECT_EQ(transfersTo(payee), 6);
}

// A log damaged short of what node.db already holds of it would have its frames read over newer
// pages: refused too, and on purpose set aside rather than read.
TEST_F(LedgerDurabilityTest, ALogShortOfWhatTheDatabaseHoldsIsSetAsideOnlyOnPurpose) {
  const auto payee = confirmedThenKilled(6);
  start({{"LOG_LEVEL", "debug"}});
  ASSERT_TRUE(node->waitForLine("[DB] log copied into the database", 30s)) << node->output();
  node->signal(SIGKILL);
  node->waitExit(10s);
  flipByte(dataDir() / "node.db-wal", liveLogBytes(dataDir() / "node.db-wal") / 4);
  expectRefused();

  start({{"MOX_ALLOW_FRESH_LEDGER", "1"}});
  EXPECT_TRUE(node->waitForLine("set aside as", 0s)) << node->output();
  EXPECT_TRUE(std::filesystem::exists(dataDir() / "node.db-wal.short"));
  node->signal(SIGTERM);
  ASSERT_EQ(node->waitExit(20s), 0) << node->output();
  node.reset();
  EXPECT_EQ(transfersTo(payee), 6);
}

TEST_F(LedgerDurabilityTest, AFailedLogSyncAnswersNothingAndStopsTheNode) {
  start();
  const auto a = enrolled();
  const auto b = enrolled();
  // A clean stop copies the log into the database; the restarted node opens a fresh one, which
  // is then taken away under it: its next sync cannot reach the disk.
  node->signal(SIGTERM);
  ASSERT_EQ(node->waitExit(20s), 0) << node->output();
  start();
  const auto wal = dataDir() / "node.db-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  std::filesystem::remove(wal);

  const auto sent = transfer(a, b, 5 * kCoin, 1, crypto::randomHex(16));
  const auto lines = probe(a, {"--wait", "4000", "--send", json::compact(sent), "--send",
                               R"({"type":"BALANCE_QUERY"})"});
  EXPECT_TRUE(ofType(lines, "MOX_TRANSFER_RESULT").empty()) << json::compact(lines);
  EXPECT_TRUE(ofType(lines, "MOX_BALANCE_RESULT").empty()) << json::compact(lines);
  const auto code = node->waitExit(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_TRUE(node->waitForLine("[DB] syncing", 0s)) << node->output();
  EXPECT_TRUE(node->waitForLine("could not be synced", 0s)) << node->output();

  // Restarted on what the disk holds, the node settles the same transfer sent again.
  start();
  const auto again = probe(a, {"--until", "MOX_TRANSFER_RESULT", "--send", json::compact(sent)});
  const auto result = ofType(again, "MOX_TRANSFER_RESULT");
  ASSERT_EQ(result.size(), 1u) << json::compact(again);
  EXPECT_EQ(result[0]["success"], true) << result[0];
}

// Citizens pay each other from several connections at once while the node is killed five
// times at random moments and started again on the same folder.
TEST_F(LedgerDurabilityTest, EveryAnsweredTransferSurvivesSigkill) {
  constexpr int kCitizens = 4;
  constexpr int kKills = 5;
  constexpr int kPerRun = 15;  // with the HELLO, inside one connection's rate limit
  start();
  std::vector<ProbeCitizen> citizens;
  for (int i = 0; i < kCitizens; ++i) citizens.push_back(enrolled());

  std::mutex mutex;
  std::set<std::string> answered;  // tx_ids answered success
  std::vector<std::int64_t> highestAnswered(kCitizens, 0);
  std::atomic<bool> running = true;
  std::atomic<std::uint16_t> port = ports.moxPort;
  std::atomic<int> answeredDuringRun = 0;

  auto pay = [&](int self) {
    std::mt19937 pick(std::random_device{}());
    std::int64_t next = 1;
    while (running) {
      std::vector<std::string> args{"--wait", "3000", "--until", "MOX_TRANSFER_RESULT",
                                    "--until-count", std::to_string(kPerRun)};
      for (int i = 0; i < kPerRun; ++i) {
        const auto& to = citizens[(self + 1 + pick() % (kCitizens - 1)) % kCitizens];
        args.push_back("--send");
        args.push_back(json::compact(
            transfer(citizens[self], to, 1 + pick() % kCoin, next + i, crypto::randomHex(16))));
      }
      const auto lines =
          ProbeRun(test::probeCommand(MOX_NODE_EXECUTABLE, port, citizens[self], args)).join();
      std::map<std::string, std::int64_t> nonceOf;
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--send") continue;
        const auto sent = *json::parse(args[i + 1]);
        nonceOf[json::getString(sent, "tx_id")] = json::getInt(sent, "tx_nonce");
      }
      // The chain goes on after the last nonce the node took, as its results tell in order.
      std::lock_guard lock(mutex);
      for (const auto& result : ofType(lines, "MOX_TRANSFER_RESULT")) {
        const auto nonce = nonceOf[json::getString(result, "tx_id")];
        if (result["success"] == true) {
          answered.insert(json::getString(result, "tx_id"));
          ++answeredDuringRun;
          highestAnswered[self] = std::max(highestAnswered[self], nonce);
          next = nonce + 1;
        } else if (json::getInt(result, "expected_nonce") > 0) {
          next = json::getInt(result, "expected_nonce");
        }
      }
      if (lines.size() <= 1) std::this_thread::sleep_for(50ms);  // the node is down
    }
  };
  std::vector<std::thread> payers;
  for (int i = 0; i < kCitizens; ++i) payers.emplace_back(pay, i);

  std::mt19937 pick(std::random_device{}());
  for (int kill = 0; kill < kKills; ++kill) {
    const int before = answeredDuringRun;
    // Until transfers flow again, then a little longer.
    for (int waited = 0; answeredDuringRun < before + 5 && waited < 300; ++waited) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + pick() % 900));
    node->signal(SIGKILL);
    node->waitExit(10s);
    start();
    port = ports.moxPort;
  }
  const int beforeLast = answeredDuringRun;
  for (int waited = 0; answeredDuringRun < beforeLast + 2 * kCitizens && waited < 300; ++waited) {
    std::this_thread::sleep_for(50ms);
  }
  running = false;
  for (auto& payer : payers) payer.join();
  EXPECT_GT(answeredDuringRun, beforeLast) << "no transfer went through after the last restart";
  node->signal(SIGTERM);
  ASSERT_EQ(node->waitExit(20s), 0) << node->output();
  node.reset();

  test::NodeDatabase stored(dataDir());
  auto& db = stored.db();
  std::size_t missing = 0;
  for (const auto& txId : answered) {
    missing += !db.queryOne("SELECT 1 AS x FROM transactions WHERE tx_id = ?1", txId);
  }
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered transfers";
  EXPECT_FALSE(db.queryOne("SELECT 1 AS x FROM balances WHERE balance_seeds < 0"));
  for (int i = 0; i < kCitizens; ++i) {
    const auto wallet =
        db.queryOne("SELECT last_nonce FROM balances WHERE quendal_id = ?1", citizens[i].id);
    ASSERT_TRUE(wallet);
    // The chain has no gap: every nonce up to the last one is a settled transfer.
    const auto used = db.queryOne("SELECT COUNT(*) AS n FROM nonces WHERE quendal_id = ?1",
                                  citizens[i].id);
    EXPECT_EQ(json::getInt(*used, "n"), json::getInt(*wallet, "last_nonce"));
    EXPECT_GE(json::getInt(*wallet, "last_nonce"), highestAnswered[i]);
  }
  test::expectWholeSupply(db);
}

}  // namespace
}  // namespace mox::node
