// The issuance notice that follows each handshake, through the real gateway with fake links
// over a real SQLite file: the engine keeps the governance settings it reads between
// handshakes, and a vote that changes them must still show in the next notice.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "ledger/issuance_engine.h"
#include "ledger/ledger_store.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "support/fake_link.h"
#include "support/node_process.h"

namespace mox::node {
namespace {

using json::Json;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kAlice = "MOX-AAAA000000000001";

TEST(IssuanceNotice, EachHandshakeHearsTheRateInForceThen) {
  test::TempDir dir;
  auto db = sqlite::Database::open(dir.path() / "node.db");
  sqlite::migrate(db, storage::coreSchema());
  ledger::ensureLedgerSchema(db);
  GatewayStore store{db};
  store.ensureSchema();
  storage::GovernanceParams governance(db);
  governance.seedDefaults();
  // Enrolled two days ago with a wallet: with a daily epoch, three epochs are open to claim.
  constexpr std::int64_t kDay = 24LL * 3600 * 1000;
  db.execute(
      "INSERT INTO citizens (quendal_id, palm_registered_at) VALUES (?1, ?2)", kAlice,
      kNow - 2 * kDay);
  ledger::createWallet(db, kAlice, kNow);

  asio::io_context io;
  CitizenGateway gateway(io);
  gateway.setStore(&store);
  gateway.setNodeId([] { return std::string(64, 'a'); });
  gateway.setClocks([] { return std::chrono::steady_clock::time_point{}; }, [] { return kNow; });
  IssuanceEngine issuance(gateway, [&db]() -> sqlite::Database& { return db; });
  issuance.registerHandlers();

  std::uint64_t links = 0;
  std::int64_t greetings = 0;
  const auto notice = [&] {
    auto link = std::make_shared<test::FakeLink>(++links);
    gateway.linkOpened(link);
    gateway.linkText(link, json::compact(test::signedHello(kAlice, kNow - ++greetings, std::string(64, 'a'))));
    io.poll();
    io.restart();
    EXPECT_EQ(link->ofType("HELLO_ACK").size(), 1u);
    return link->last("ISSUANCE_AVAILABLE");
  };

  EXPECT_TRUE(notice().is_null());  // issuance is off on a fresh network
  EXPECT_TRUE(notice().is_null());
  governance.set("mox_issuance_rate", "5000");
  const auto on = notice();
  ASSERT_FALSE(on.is_null());
  EXPECT_EQ(on["epoch_ids"].size(), 3u);
  EXPECT_EQ(on["amount_seeds"], 3 * 5000);
  governance.set("issuance_max_backlog_epochs", "2");
  EXPECT_EQ(notice()["amount_seeds"], 2 * 5000);
  governance.set("mox_issuance_rate", "0");
  EXPECT_TRUE(notice().is_null());
}

}  // namespace
}  // namespace mox::node
