// Enrollment behind the real citizen gateway, driven through fake links over a real SQLite
// file: requests signed as the app signs them, and what counts as an enrolled citizen.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "common/sqlite/sqlite.h"
#include "enrollment/enrollment_engine.h"
#include "gateway/citizen_gateway.h"
#include "gateway/gateway_builtins.h"
#include "gateway/node_pool.h"
#include "http/public_http.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"
#include "support/fake_link.h"
#include "support/node_process.h"

namespace mox::node {
namespace {

using json::Json;
using test::FakeLink;

// The gateway is told this ID and signedHello gets the same one, so the hello sent in counts() is
// made for the node that receives it.
constexpr const char* kNodeId = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
constexpr const char* kCitizenId = "MOX-AAAA000000000001";

// Each test gets its own database, gateway and key pair. A request goes in as text through
// gateway.linkText, the handlers do their work while io runs, and the answer is read back from
// what the FakeLink recorded. Nothing runs between calls, so a step has finished once io.run()
// returns.
class EnrollmentEngineTest : public ::testing::Test {
 protected:
  // Schema, governance defaults and genesis pools are written before the enrollment engine starts
  // on the same database. The gateway gets its store, node ID and clocks here too, before a frame
  // can reach it.
  EnrollmentEngineTest() {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    storage::GovernanceParams(db).seedDefaults();
    storage::SupplyPools(db).seedGenesis();
    store.ensureSchema();
    pool.ensureSchema();
    gateway.setStore(&store);
    gateway.setNodeId([] { return std::string(kNodeId); });
    // The steady clock stands still, and the wall clock reads wallMs at each call. Frames are
    // signed with the same wallMs, so signing time and node time agree.
    gateway.setClocks([] { return std::chrono::steady_clock::time_point{}; },
                      [this] { return wallMs; });
    registerGatewayBuiltins(gateway, pool, NodeFacts{});
    // start() is a coroutine and does nothing until io runs. Rethrowing in the completion handler
    // makes a failed start come out of io.run() and fail the test, where it would otherwise pass
    // unnoticed.
    asio::co_spawn(io, enrollment.start(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    // A context that has run out of work stays stopped, and a later run() would return at once
    // without handling a frame. Every run() here is therefore followed by restart().
    io.restart();
  }

  // A frame enveloped as the app does it, under `ownId` (a citizen or a provisional ID).
  Json enveloped(Json frame, const std::string& ownId) {
    // The callback signs with whatever `keys` holds at that moment, so a test changes the signer
    // by replacing `keys`. The nonce goes up before each signature, so no two frames share one.
    protocol::completeEnvelope(frame, ownId, wallMs, [&](const Json& state) {
      return protocol::signFrame(state, ownId, ++nonce, keys.seed, wallMs);
    });
    return frame;
  }
  // Each request travels on a new link that has sent no hello, which leaves the signed envelope as
  // the only proof of who is asking.
  Json ask(const Json& frame, const std::string& replyType) {
    auto link = std::make_shared<FakeLink>(++nextId);
    gateway.linkOpened(link);
    gateway.linkText(link, json::compact(frame));
    io.run();
    io.restart();
    return link->last(replyType);
  }
  Json registerKey(const std::string& ownId) {
    return ask(enveloped(Json{{"type", "ENROLLMENT_REGISTER"},
                              {"quendal_id", kCitizenId},
                              {"public_key", crypto::toHex(keys.publicKey)}},
                         ownId),
               "ENROLLMENT_ACK");
  }
  // NODE_STATS's count and the economy snapshot's, which must agree.
  std::pair<std::int64_t, std::int64_t> counts() {
    // NODE_STATS is asked after a signed hello on the same link. The fallback of -1 keeps a
    // missing field from passing as a count of zero.
    auto link = std::make_shared<FakeLink>(++nextId);
    gateway.linkOpened(link);
    gateway.linkText(link, json::compact(test::signedHello("MOX-OBSERVER00000001", wallMs, kNodeId)));
    gateway.linkText(link, json::compact(Json{{"type", "NODE_STATS"}}));
    io.run();
    io.restart();
    return {json::getInt(link->last("NODE_STATS_RESULT"), "enrolled_citizens", -1),
            json::getInt(buildEconomySnapshot(db, wallMs)["wallets"], "citizen_count", -1)};
  }

  test::TempDir dir;
  sqlite::Database db;
  GatewayStore store{db};
  NodePool pool{db};
  asio::io_context io;
  CitizenGateway gateway{io};
  EnrollmentEngine enrollment{gateway, [this]() -> sqlite::Database& { return db; }};
  crypto::Ed25519KeyPair keys = crypto::ed25519Generate();
  std::int64_t wallMs = 1'700'000'000'000;
  std::int64_t nonce = 0;
  std::uint64_t nextId = 0;
};

TEST_F(EnrollmentEngineTest, KeyRegistrationVerifiesAsTheAppSignsIt) {
  // A device still on its provisional identity, and one that already uses the citizen ID.
  for (const std::string ownId : {"PV-2026-3FA91C", kCitizenId}) {
    // The second pass registers the same key for the same citizen again and must also succeed, so
    // repeating a registration is no error; only a different key is refused below.
    SCOPED_TRACE(ownId);
    const auto ack = registerKey(ownId);
    EXPECT_EQ(ack["success"], true) << ack;
  }
  // Someone else's key: refused whatever ID the device signs as.
  keys = crypto::ed25519Generate();
  EXPECT_EQ(registerKey("PV-2026-3FA91C")["error"], "ALREADY_ENROLLED");
  // The frame offers one fresh public key but is signed with the seed in `keys`, which belongs to
  // another pair. It names a citizen with no key yet, so ALREADY_ENROLLED cannot hide the
  // signature check.
  auto forged = enveloped(Json{{"type", "ENROLLMENT_REGISTER"},
                               {"quendal_id", "MOX-BBBB000000000002"},
                               {"public_key", crypto::toHex(crypto::ed25519Generate().publicKey)}},
                          "PV-2026-3FA91C");
  EXPECT_EQ(ask(forged, "ENROLLMENT_ACK")["error"], "INVALID_SIGNATURE");
}

TEST_F(EnrollmentEngineTest, OnlyACompletedEnrolmentCounts) {
  EXPECT_EQ(counts(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  ASSERT_EQ(registerKey(kCitizenId)["success"], true);
  EXPECT_EQ(counts(), std::make_pair(std::int64_t{0}, std::int64_t{0}));  // key only

  // The 64 values repeat from -3 to 3: i = 0 gives -3, i = 6 gives 3, and i = 7 is -3 again. The
  // array is sent as JSON text inside a string field, not as a nested array.
  Json palm = Json::array();
  for (int i = 0; i < 64; ++i) palm.push_back(i % 7 - 3);
  const auto result = ask(enveloped(Json{{"type", "PALM_EMBEDDING_REGISTER"},
                                         {"quendal_id", kCitizenId},
                                         {"embedding", json::compact(palm)}},
                                    kCitizenId),
                          "PALM_EMBEDDING_RESULT");
  ASSERT_EQ(result["success"], true) << result;
  EXPECT_EQ(counts(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
}

}  // namespace
}  // namespace mox::node
