// Sign-in sessions on a clock the test moves: a pairing code and its session lapse after five
// minutes, a site registration lapses at its end, whatever the request, and a pairing code
// lapses early once guessers have had a few tries at it.

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "http/http_routes.h"
#include "site_login/site_login_engine.h"
#include "site_login/site_login_store.h"
#include "support/node_process.h"

namespace mox::node {
namespace {

using json::Json;

// The tests drive the sign-in routes in-process. post() builds a request, spawns its dispatch on
// the fixture's io_context and runs that loop until no work is left, so a call returns with its
// answer in hand. Time passes when a test assigns to now, which the clock given to the gateway
// reads. The constructor saves one platform row, registered at kStart, and pairing codes are
// opened under it with requests signed by kSecret.
constexpr std::int64_t kStart = 1'800'000'000'000;
const std::string kSecret(64, 'a');

class SiteLoginExpiry : public ::testing::Test {
 protected:
  SiteLoginExpiry() : gateway(io) {
    db = sqlite::Database::open(dir.path() / "node.db");
    // The steady clock stands still at its zero point. The other lambda captures this, so it reads
    // now at each call and not a copy taken here.
    gateway.setClocks([] { return std::chrono::steady_clock::time_point{}; },
                      [this] { return now; });
    engine = std::make_unique<SiteLoginEngine>(
        gateway, [this]() -> sqlite::Database& { return db; }, helpers);
    site_login::ensureSchema(db);
    engine->addRoutes(routes);
    platformId = site_login::platformIdOf("shop.example");
    // The registration runs 365 days, or 31,536,000,000 ms, which does not fit in 32 bits; the LL
    // suffix makes the whole product 64-bit.
    site_login::savePlatform(db, Json{{"platform_id", platformId},
                                      {"domain", "shop.example"},
                                      {"return_url", "https://shop.example/cb"},
                                      {"owner_id", "MOX-AAAA000000000001"},
                                      {"x25519_pubkey_hex", std::string(64, 'b')},
                                      {"callback_secret", kSecret},
                                      {"registered_at", kStart},
                                      {"expires_at", kStart + 365LL * 24 * 3600 * 1000}});
  }

  // Returns the status and the parsed body; a body that is not JSON comes back as a default Json.
  std::pair<unsigned, Json> post(const std::string& path, const Json& body, bool signedBySite,
                                 const std::string& from = "203.0.113.9") {
    http::Request request;
    request.method = "POST";
    request.path = request.target = path;
    request.body = json::compact(body);
    request.remoteAddress = from;
    if (signedBySite) {
      // The HMAC is taken over the very text that is sent, so the body has to be set first.
      request.headers.emplace_back("x-mox-callback-hmac",
                                   site_login::callbackHmac(kSecret, request.body));
    }
    http::Response response;
    asio::co_spawn(io, routes.dispatch(request),
                   [&](std::exception_ptr, http::Response r) { response = std::move(r); });
    // A run() that ends for want of work leaves the context stopped. Without restart() the second
    // post() of a test would return before its request was handled.
    io.restart();
    io.run();
    return {response.status, json::parse(response.body).value_or(Json())};
  }

  // Members are destroyed in reverse order, so the engine goes before the gateway, database and
  // helpers it was built on, and the folder goes last.
  test::TempDir dir;
  asio::io_context io;
  HelperPool helpers{1};
  sqlite::Database db;
  CitizenGateway gateway;
  std::unique_ptr<SiteLoginEngine> engine;
  http::Routes routes;
  std::int64_t now = kStart;
  std::string platformId;
};

TEST_F(SiteLoginExpiry, PairingLapsesAfterFiveMinutesAndTheSiteAtItsEnd) {
  const auto [status, opened] =
      post("/mox-login/initiate-app", {{"platform_id", platformId}, {"timestamp", now}}, true);
  ASSERT_EQ(status, 200u) << opened;
  const auto code = json::getString(opened, "pairing_code");
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(opened["expires_at"], kStart + site_login::kPairingLifetimeMs);
  EXPECT_EQ(post("/mox-login/check-app", {{"pairing_code", code}}, false).first, 200u);

  // This lands on the exact millisecond of expires_at, so the end itself already counts as lapsed.
  now += site_login::kPairingLifetimeMs;
  const auto [lapsed, lapsedBody] = post("/mox-login/check-app", {{"pairing_code", code}}, false);
  EXPECT_EQ(lapsed, 410u);
  EXPECT_EQ(lapsedBody["error"], "PAIRING_CODE_EXPIRED");
  // The signature is a mere placeholder, yet the answer expected is the lapse of the session.
  const auto [late, lateBody] = post("/mox-login/authorize-app",
                                     {{"session_id", opened["session_id"]},
                                      {"quendal_id", "MOX-AAAA000000000001"},
                                      {"signature", "00"},
                                      {"timestamp", now}},
                                     false);
  EXPECT_EQ(late, 410u);
  EXPECT_EQ(lateBody["error"], "SESSION_EXPIRED");

  // One day past the registration's end. The request is properly signed and carries the current
  // time, which leaves the end as the reason for the 403.
  now = kStart + 366LL * 24 * 3600 * 1000;
  const auto [ended, endedBody] =
      post("/mox-login/challenge-create", {{"platform_id", platformId}, {"timestamp", now}}, true);
  EXPECT_EQ(ended, 403u);
  EXPECT_EQ(endedBody["error"], "PLATFORM_EXPIRED");
}

// Every guess comes from an address of its own, as from a crowd of machines.
TEST_F(SiteLoginExpiry, APairingCodeDiesAfterAFewWrongTriesFromAnywhere) {
  // EXPECT is used because a fatal gtest assertion returns void, and this lambda returns the code.
  const auto open = [&] {
    const auto [status, opened] =
        post("/mox-login/initiate-app", {{"platform_id", platformId}, {"timestamp", now}}, true);
    EXPECT_EQ(status, 200u) << opened;
    return json::getString(opened, "pairing_code");
  };
  const auto code = open();
  // Gives a six-digit code that differs from the real one. For "999999" and i = 0 the sum wraps to
  // 0, which is padded to "000000".
  const auto otherThan = [](const std::string& code, int i) {
    auto guess = std::to_string((std::stoi(code) + 1 + i) % 1'000'000);
    return std::string(6 - guess.size(), '0') + guess;
  };
  int address = 0;
  const auto guess = [&](const std::string& tried) {
    return post("/mox-login/check-app", {{"pairing_code", tried}}, false,
                "198.51.100." + std::to_string(++address));
  };
  // Stops one short of the limit: with a limit of 5, i would run from 0 to 3, making four wrong
  // tries.
  for (std::uint64_t i = 0; i + 1 < site_login::kWrongTriesPerCode; ++i) {
    EXPECT_EQ(guess(otherThan(code, static_cast<int>(i))).first, 404u);
  }
  // A typo or two on the way does not cost the visitor the code.
  EXPECT_EQ(guess(code).first, 200u);

  // This wrong try reaches the limit. The correct check before it did not reset the count, so the
  // right code is now answered with 410.
  EXPECT_EQ(guess(otherThan(code, 100)).first, 404u);
  const auto [dead, deadBody] = guess(code);
  EXPECT_EQ(dead, 410u);
  EXPECT_EQ(deadBody["error"], "PAIRING_CODE_EXPIRED");
  EXPECT_EQ(guess(code).first, 410u);
  // The clock has not moved since the code was opened, so it is dead through the tries and not
  // through age.
  EXPECT_FALSE(site_login::codeIsLive(db, code, now));

  // A code made after those tries counts its own.
  const auto next = open();
  EXPECT_EQ(guess(otherThan(next, 0)).first, 404u);
  EXPECT_EQ(guess(next).first, 200u);
}

TEST_F(SiteLoginExpiry, CodeChecksAreBoundedInAllAsWellAsPerAddress) {
  std::size_t answered = 0;
  std::size_t limited = 0;
  for (std::size_t i = 0; i < site_login::kCodeChecksPerMinuteInAll + 10; ++i) {
    const auto status = post("/mox-login/check-app", {{"pairing_code", "000000"}}, false,
                             "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250))
                            .first;
    (status == 429 ? limited : answered) += 1;
  }
  EXPECT_EQ(answered, site_login::kCodeChecksPerMinuteInAll);
  EXPECT_EQ(limited, 10u);
}

}  // namespace
}  // namespace mox::node
