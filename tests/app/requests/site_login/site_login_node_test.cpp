// External-site sign-in end to end: the app's request wrappers against a real mox-node over TLS,
// and the demo site (tools/site-login-demo) as the website, taking the node's signed callbacks.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <fstream>

#include "../../../node/support/http_client.h"
#include "common/util/time.h"
#include "demo_site.h"
#include "discovery/node_discovery.h"
#include "requests/request_family_kit.h"
#include "requests/site_login_requests.h"
#include "site_login_fixture.h"

namespace mox::requeststest {
namespace {

using sdk::SiteLoginRequests;
using test::DemoSite;
using test::httpRequest;

// Runs site sign-in between three parties: a real node process, the app's request wrappers, and
// the demo website that opens sessions and collects callbacks. The owner, the registration answer
// and the site process are shared by the tests of a suite and created on first need. The site
// starts before the domain is registered, because its callback URL contains the port it got, and
// it learns its secret from a file written afterwards. A typical test opens a session at the site,
// answers it from the app, then asks the site what it was told. Two further suites change the node
// setup: one withholds leave for private callbacks, the other adds a second node.
constexpr const char* kDomain = "demo.example";

// The HMAC key is the secret's hex text taken as characters, not the bytes it encodes. Decoding it
// first, as sign() does with the seed, would give a different HMAC.
std::string hmacHex(const std::string& secretHex, const std::string& body) {
  return crypto::toHex(crypto::hmacSha256(crypto::asBytes(secretHex), crypto::asBytes(body)));
}

// The derived suites below use these same static members, not copies, so whatever one suite leaves
// set would be seen by the next.
class SiteLoginNode : public SiteLoginNodeFixture {
 protected:
  // The site goes first because it talks to the node, which the base teardown stops before it
  // deletes the directory holding registration.json. Clearing registration is also what makes
  // registerSite() register again on the next suite's new node.
  static void TearDownTestSuite() {
    site.reset();
    registration.reset();
    owner.reset();
    RequestsNodeFixture::TearDownTestSuite();
  }

  // Registers kDomain for the owner with the demo site's callback, once per suite, and signs
  // the app in as the owner.
  void registerSite() {
    // Enrolling happens once, but signing in happens on each call, since every test starts with
    // fresh app data and an empty secure store. That is why the early return comes after signIn.
    if (!owner) owner = std::make_unique<Citizen>(enrolled());
    signIn(*owner);
    if (registration) return;
    const auto regFile = dir->path() / "registration.json";
    site = std::make_unique<DemoSite>(ports->httpPort, regFile);
    ASSERT_TRUE(site->ready());
    auto reply = run(SiteLoginRequests::registerPlatform(
        "HTTPS://Demo.Example/login", QString::fromStdString(site->callbackUrl())));
    ASSERT_EQ(reply["success"], true) << reply;
    registration = std::make_unique<Json>(reply);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any test asks the site for something that needs the secret.
    std::ofstream(regFile) << json::compact(reply);
  }

  // A pairing opened by the site and confirmed by the app; the authorization's answer.
  Json pair(const QString& password) {
    // Each call opens a session of its own, so a session a test opened earlier stays untouched.
    // The domain and session ID passed to the authorization come from the node's check answer, as
    // in the app, after being compared with what the site and the suite expect.
    const Json opened = site->get("/pair");
    EXPECT_EQ(opened["success"], true) << opened;
    const auto check = run(SiteLoginRequests::checkAppPairing(
        QString::fromStdString(json::getString(opened, "pairing_code"))));
    EXPECT_TRUE(check && (*check)["success"] == true) << (check ? *check : Json());
    if (!check) return Json();
    EXPECT_EQ((*check)["session_id"], opened["session_id"]);
    EXPECT_EQ((*check)["platform_domain"], kDomain);
    return run(SiteLoginRequests::authorizeAppPairing(
        password, QString::fromStdString(json::getString(*check, "platform_domain")),
        QString::fromStdString(json::getString(*check, "session_id"))));
  }

  // Signs the characters of the text as they stand. The seed is decoded from hex first, so the
  // citizen must carry a valid hex seed, as Citizen::make() produces.
  static std::string sign(const Citizen& c, const std::string& text) {
    return crypto::toHex(
        *crypto::ed25519Sign(*crypto::fromHex(c.seedHex.toStdString()), crypto::asBytes(text)));
  }

  // PLATFORM_REGISTER signed by `c` and sent by the probe to the gateway on `moxPort`; the
  // answer, or null.
  static Json registerByProbe(const Citizen& c, const std::string& domain, const std::string& url,
                              std::uint16_t moxPort) {
    // The time, the key, the domain, the URL and the ID appear both in the frame and in the signed
    // text, so each is computed once and reused. The signed fields are joined by "|" in a fixed
    // order. Only the public half of the fresh key pair is kept, so nothing sealed to it can be
    // opened here.
    const auto now = util::nowMs();
    const std::string pub = crypto::toHex(crypto::x25519Generate().publicKey);
    const Json frame{{"type", "PLATFORM_REGISTER"},
                     {"domain", domain},
                     {"return_url", url},
                     {"registering_quendal_id", c.sid()},
                     {"x25519_pubkey_hex", pub},
                     {"timestamp", now},
                     {"signature", sign(c, "mox-platform-register-v1|" + domain + "|" + url + "|" +
                                               c.sid() + "|" + pub + "|" + std::to_string(now))}};
    const auto lines = ProbeRun(probeAt(c, moxPort,
                                        {"--wait", "5000", "--until", "PLATFORM_REGISTER_RESULT",
                                         "--send", json::compact(frame)}))
                           .join();
    // No result within the wait gives a null answer instead of a failure here, which leaves the
    // judgement to the caller's expectations.
    const auto results = test::ofType(lines, "PLATFORM_REGISTER_RESULT");
    return results.empty() ? Json() : results[0];
  }

  // A site request with a valid signature (or the given one).
  static test::HttpAnswer siteCall(const std::string& path, Json fields,
                                   std::optional<std::string> signature = std::nullopt) {
    // The timestamp is filled in only when the caller left it out, which lets a test send an old
    // one under a valid HMAC. The body is serialized once, after the last field is set, because
    // the HMAC covers the exact bytes that are sent.
    fields["platform_id"] = (*registration)["platform_id"];
    if (!fields.contains("timestamp")) fields["timestamp"] = util::nowMs();
    const auto body = json::compact(fields);
    const auto hmac =
        signature.value_or(hmacHex(json::getString(*registration, "callback_secret"), body));
    return httpRequest(ports->httpPort, "POST", path,
                       {{"Content-Type", "application/json"}, {"X-Mox-Callback-Hmac", hmac}}, body);
  }
  // Sends no HMAC header. It serves the routes that the app calls, and the case where a site
  // request names a platform the node does not know.
  static test::HttpAnswer post(const std::string& path, const Json& body) {
    return httpRequest(ports->httpPort, "POST", path, {{"Content-Type", "application/json"}},
                       json::compact(body));
  }

  // Null until a test fills them. The two-node test sets owner and site itself and leaves
  // registration null, so siteCall(), which reads the registration, cannot be used there.
  static inline std::unique_ptr<Citizen> owner;
  static inline std::unique_ptr<Json> registration;
  static inline std::unique_ptr<DemoSite> site;
};

TEST_F(SiteLoginNode, RegistrationPaysTheFeeSealsTheSecretAndShipsAKit) {
  registerSite();
  const Json& r = *registration;
  // The platform ID is the first 32 hex characters, that is 16 bytes, of the SHA-256 of the bare
  // domain, so it can be computed without asking the node.
  EXPECT_EQ(r["platform_id"], crypto::sha256Hex(std::string_view(kDomain)).substr(0, 32));
  EXPECT_EQ(json::getString(r, "callback_secret").size(), 64u);
  EXPECT_EQ(r["unsealed_callback_secret"], r["callback_secret"]);  // opened by the app's own key
  EXPECT_EQ(r["network_pubkey_hex"].get<std::string>().size(), 64u);
  EXPECT_EQ(r["hmac_header_name"], "X-Mox-Callback-Hmac");
  // In seeds the fee is 10 * 1,000,000 = 10,000,000, which leaves 1,000,000,000 - 10,000,000 =
  // 990,000,000 of the reward. The exact balance holds because the owner is newly enrolled and has
  // spent nothing before registering.
  const std::int64_t fee = 10 * kCoin;
  EXPECT_EQ(r["fee_seeds_routed_to_operator_pool"], fee);
  EXPECT_EQ(r["balance_after_fee_seeds"], kReward - fee);

  // The fee sits in the operator pool and the coins still add up.
  const auto economy = json::parse(httpRequest(ports->httpPort, "GET", "/economy/snapshot").body);
  ASSERT_TRUE(economy);
  EXPECT_EQ((*economy)["invariant"]["ok"], true) << *economy;
  bool inPool = false;
  for (const auto& row : (*economy)["inflows"]["by_pool"]) {
    // Compared with >= because the row is a total for the pool, which may include more than this
    // fee.
    inPool |= row["pool_id"] == "witness_operator" && row["total_seeds"].get<std::int64_t>() >= fee;
  }
  EXPECT_TRUE(inPool) << *economy;
  // ... and in the citizen's history.
  const auto history =
      run(sdk::RequestKit::ask(Json{{"type", "TX_HISTORY_REQUEST"}, {"quendal_id", owner->sid()}},
                               "TX_HISTORY_RESULT", 10s));
  ASSERT_TRUE(history);
  bool listed = false;
  for (const auto& tx : (*history)["transactions"]) {
    listed |= tx["from_id"] == owner->sid() && tx["amount_seeds"] == fee;
  }
  EXPECT_TRUE(listed) << *history;

  // The kit unpacks to a PHP file that PHP accepts, holding this site's values.
  EXPECT_EQ(r["sdk_filename"], "mox-login-sdk-demo.example.zip");
  const auto zip = crypto::base64Decode(json::getString(r, "sdk_zip_base64"));
  ASSERT_TRUE(zip);
  const auto kitDir = dir->path() / "kit";
  std::filesystem::create_directories(kitDir);
  std::ofstream(kitDir / "kit.zip", std::ios::binary)
      .write(reinterpret_cast<const char*>(zip->data()), static_cast<std::streamsize>(zip->size()));
  // Unpacking is left to Python's zipfile, so the archive is read by an implementation independent
  // of the node's. The paths go through shellQuote because std::system hands the line to a shell.
  const std::string unzip =
      "/usr/bin/python3 -c 'import sys, zipfile; "
      "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
      test::shellQuote((kitDir / "kit.zip").string()) + " " + test::shellQuote(kitDir.string());
  ASSERT_EQ(std::system(unzip.c_str()), 0);
  const auto php = kitDir / "mox-login.php";
  std::ifstream in(php);
  const std::string source((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(source.find(json::getString(r, "platform_id")), std::string::npos);
  EXPECT_NE(source.find("function handleCallback"), std::string::npos);
  // With -l PHP only checks the syntax and runs nothing. It needs php on the PATH of the test run.
  EXPECT_EQ(std::system(("php -l " + test::shellQuote(php.string()) + " >/dev/null").c_str()), 0);

  // Another citizen cannot take the domain; a domain that is no host name is refused.
  const auto other = enrolled();
  // The claim is signed correctly by the other citizen's own key, so the refusal comes from the
  // domain's ownership and not from the signature.
  const auto claim = [&](const std::string& domain) {
    return registerByProbe(other, domain, "https://elsewhere.example/cb", ports->moxPort);
  };
  const auto claimed = claim(kDomain);
  EXPECT_EQ(claimed["error"], "DOMAIN_ALREADY_CLAIMED") << claimed;
  EXPECT_EQ(claimed["message"], "This domain was registered by a different citizen.");
  EXPECT_EQ(claim("shop!.example")["error"], "INVALID_DOMAIN");
}

TEST_F(SiteLoginNode, PairingLinksTheCitizenOnceAndTellsTheSite) {
  registerSite();
  // This has to be the owner's first link, since success is expected and not ALREADY_LINKED. The
  // sign-in test below accepts both, so it can follow this one on the same node.
  const auto linked = pair(QStringLiteral("correct horse"));
  EXPECT_EQ(linked["success"], true) << linked;
  EXPECT_EQ(linked["status"], "authorized");
  EXPECT_EQ(linked["quendal_id"], owner->sid());
  EXPECT_EQ(linked["platform_domain"], kDomain);
  const auto told = site->events("link.authorized");
  ASSERT_EQ(told.size(), 1u) << output();
  EXPECT_EQ(told[0]["quendal_id"], owner->sid());
  EXPECT_EQ(told[0]["palm_name"], linked["palm_name"]);

  // A used code, a second link with a password, a password over plain HTTP.
  const Json opened = site->get("/pair");
  // This session stays pending while pair() opens and uses another one. The refused requests and
  // the final confirmation below all address it.
  const auto sessionId = json::getString(opened, "session_id");
  const auto again = pair(QStringLiteral("another password"));
  EXPECT_EQ(again["error"], "ALREADY_LINKED") << again;

  const auto now = util::nowMs();
  const std::string me = owner->sid();
  // The timestamp is a parameter so that the stale case can sign its own old time. Its signature
  // is then valid, and only the age of 120 seconds is wrong.
  const auto text = [&](std::int64_t ts) {
    return "mox-link-v1-app:" + sessionId + ":" + me + ":" + kDomain + ":" + std::to_string(ts);
  };
  struct Case {
    const char* what;
    Json body;
    int status;
    const char* error;
  };
  // The first three requests each spoil one thing about an otherwise good confirmation, and none
  // of them may use up the session, or the passwordless confirmation after the loop would fail.
  // The unknown session carries a nonsense signature and still gets 404, so the session lookup is
  // answered before the signature.
  const std::vector<Case> cases{
      {"password in plain HTTP",
       {{"session_id", sessionId},
        {"quendal_id", me},
        {"signature", sign(*owner, text(now))},
        {"timestamp", now},
        {"password", "correct horse"}},
       400,
       "USE_CITIZEN_CONNECTION"},
      {"stale",
       {{"session_id", sessionId},
        {"quendal_id", me},
        {"signature", sign(*owner, text(now - 120'000))},
        {"timestamp", now - 120'000}},
       400,
       "STALE_TIMESTAMP"},
      {"badly signed",
       {{"session_id", sessionId},
        {"quendal_id", me},
        {"signature", sign(*owner, text(now) + "x")},
        {"timestamp", now}},
       403,
       "INVALID_SIGNATURE"},
      {"unknown session",
       {{"session_id", "nope"}, {"quendal_id", me}, {"signature", "00"}, {"timestamp", now}},
       404,
       "SESSION_NOT_FOUND_OR_NOT_PENDING"},
  };
  for (const auto& c : cases) {
    const auto answer = post("/mox-login/authorize-app", c.body);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(json::parse(answer.body).value_or(Json())["error"], c.error) << c.what;
  }
  // The HTTP route confirms a pairing without a password.
  const auto plain = post("/mox-login/authorize-app", {{"session_id", sessionId},
                                                       {"quendal_id", me},
                                                       {"signature", sign(*owner, text(now))},
                                                       {"timestamp", now}});
  EXPECT_EQ(plain.status, 200) << plain.body;
  const auto used = run(SiteLoginRequests::checkAppPairing(
      QString::fromStdString(json::getString(opened, "pairing_code"))));
  ASSERT_TRUE(used);
  EXPECT_EQ((*used)["error"], "PAIRING_CODE_ALREADY_USED") << *used;
}

TEST_F(SiteLoginNode, SignInIsApprovedInTheAppAndThePasswordChecked) {
  registerSite();
  const auto linked = pair(QStringLiteral("correct horse"));  // linked already when run together
  ASSERT_TRUE(linked["success"] == true || linked["error"] == "ALREADY_LINKED") << linked;

  const Json opened = site->get("/signin");
  ASSERT_EQ(opened["success"], true) << opened;
  const auto sessionId = QString::fromStdString(json::getString(opened, "session_id"));
  const auto challenge = QString::fromStdString(json::getString(opened, "challenge"));
  EXPECT_EQ(
      json::getString(opened, "link"),
      "moxlogin://demo.example?s=" + sessionId.toStdString() + "&c=" + challenge.toStdString());
  // The approval shows the site the node holds for the session, whatever the link says.
  const auto info = run(SiteLoginRequests::sessionInfo(sessionId));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["platform_domain"], kDomain);
  EXPECT_EQ((*info)["status"], "pending");

  const auto approved = run(SiteLoginRequests::respondMoxLogin(challenge, sessionId));
  ASSERT_TRUE(approved);
  EXPECT_EQ((*approved)["success"], true) << *approved;
  const auto told = site->events("login.verified");
  ASSERT_EQ(told.size(), 1u) << output();
  EXPECT_EQ(told[0]["quendal_id"], owner->sid());
  const auto status = site->get("/status?s=" + sessionId.toStdString());
  EXPECT_EQ(status["status"], "verified");
  EXPECT_EQ(status["quendal_id"], owner->sid());
  // The same challenge and session again: a session that has been approved cannot be approved a
  // second time.
  const auto twice = run(SiteLoginRequests::respondMoxLogin(challenge, sessionId));
  ASSERT_TRUE(twice);
  EXPECT_EQ((*twice)["error"], "SESSION_NOT_FOUND_OR_EXPIRED");

  // The site password: right, wrong, and locked after five misses.
  const auto check = [&](const char* password) {
    return site->post("/password", {{"quendal_id", owner->sid()}, {"password", password}});
  };
  EXPECT_EQ(check("correct horse")["valid"], true);
  // The first miss leaves 4 of 5 attempts. The loop below adds four more misses, which brings the
  // count to zero, and then even the right password is refused. Nothing here lifts the lock, so
  // later tests of this suite cannot count on the owner's password check.
  EXPECT_EQ(check("wrong horse")["attempts_left"], 4);
  for (int i = 0; i < 4; ++i) check("wrong horse");
  const auto locked = check("correct horse");
  EXPECT_EQ(locked["error"], "LINK_LOCKED") << locked;
}

TEST_F(SiteLoginNode, SiteRoutesRefuseBadRequestsInJsonAndCodeWalkingIsSlowed) {
  registerSite();
  struct Case {
    const char* what;
    test::HttpAnswer answer;
    int status;
    const char* error;
  };
  // The requests are sent while this table is being built, in the order listed; the loop only
  // compares the answers. The unknown platform is reported as 404 although no HMAC was sent, so
  // the platform is looked up before the HMAC is checked.
  const std::vector<Case> cases{
      {"bad HMAC", siteCall("/mox-login/initiate-app", Json::object(), std::string(64, '0')), 401,
       "INVALID_HMAC"},
      {"stale", siteCall("/mox-login/challenge-create", {{"timestamp", util::nowMs() - 61'000}}),
       400, "STALE_TIMESTAMP"},
      {"another site's session", siteCall("/mox-login/session-status", {{"session_id", "x"}}), 404,
       "SESSION_NOT_FOUND"},
      {"not linked",
       siteCall("/mox-login/password-check",
                {{"quendal_id", "MOX-0000000000000000"}, {"sealed_password", "00"}}),
       404, "NOT_LINKED"},
      {"unknown platform",
       post("/mox-login/initiate-app", {{"platform_id", "00"}, {"timestamp", util::nowMs()}}), 404,
       "PLATFORM_NOT_REGISTERED"},
      {"not JSON", httpRequest(ports->httpPort, "POST", "/mox-login/initiate-app", {}, "{"), 400,
       "INVALID_JSON"},
      {"code format", post("/mox-login/check-app", {{"pairing_code", "12a456"}}), 400,
       "INVALID_PAIRING_CODE_FORMAT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.what << ": " << c.answer.body;
    EXPECT_EQ(c.answer.header("content-type"), "application/json") << c.what;
    EXPECT_EQ(json::parse(c.answer.body).value_or(Json())["error"], c.error) << c.what;
  }
  // Walking the code space from one address is cut off at twenty checks a minute.
  int tried = 1;
  test::HttpAnswer last;
  for (; tried <= 25; ++tried) {
    last = post("/mox-login/check-app", {{"pairing_code", "000000"}});
    if (last.status == 429) break;
  }
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(json::parse(last.body).value_or(Json())["error"], "RATE_LIMITED");
  EXPECT_LE(tried, 20);
}

// Without the operator's leave, a return URL on a loopback or private address gets no call.
class SiteLoginPublicOnly : public SiteLoginNode {
 protected:
  // Goes past SiteLoginNodeFixture to the plain node setup, so the node starts without
  // MOX_LOGIN_ALLOW_PRIVATE_CALLBACKS. The per-test SetUp is still inherited, so the pairing check
  // reaches the node as before.
  static void SetUpTestSuite() { RequestsNodeFixture::SetUpTestSuite(); }
};

TEST_F(SiteLoginPublicOnly, CallbackToAPrivateAddressIsNotMade) {
  registerSite();
  EXPECT_EQ(pair(QStringLiteral("correct horse"))["success"], true);
  // Waiting for the node's log line comes first, because an empty event list means something only
  // once the callback has been attempted and refused. The pairing itself succeeds regardless.
  EXPECT_TRUE(node->waitForLine("failed: no allowed address for 127.0.0.1", 10s)) << output();
  EXPECT_TRUE(site->get("/events").empty());
}

// A pairing code the site made on node A, checked and confirmed through node B.
class SiteLoginTwoNodes : public SiteLoginNode {
 protected:
  static void SetUpTestSuite() {
    // Node A must be running first, since B is given A's sync port as its peer. The wait for
    // "verified" holds the tests back until B has logged that its peer link is up.
    SiteLoginNode::SetUpTestSuite();
    secondDir = std::make_unique<TempDir>();
    secondPorts = std::make_unique<NodePorts>();
    auto env = NodeProcess::defaultEnv(secondDir->path() / "data", *secondPorts);
    env["MOX_LOGIN_ALLOW_PRIVATE_CALLBACKS"] = "1";
    env["OPERATOR_QUENDAL_ID"] = "MOX-0123456789ABCDEF";  // joining a network needs one
    env["MOX_PEERS"] = "127.0.0.1:" + std::to_string(ports->syncPort);
    second = std::make_unique<NodeProcess>(MOX_NODE_EXECUTABLE, env, secondDir->path());
    ASSERT_TRUE(second->waitForLine("Node running", 60s)) << second->output();
    ASSERT_TRUE(second->waitForLine("verified", 30s)) << second->output();
  }
  static void TearDownTestSuite() {
    second.reset();
    secondPorts.reset();
    secondDir.reset();
    SiteLoginNode::TearDownTestSuite();
  }
  static inline std::unique_ptr<TempDir> secondDir;
  static inline std::unique_ptr<NodePorts> secondPorts;
  static inline std::unique_ptr<NodeProcess> second;
};

TEST_F(SiteLoginTwoNodes, CodeMadeOnOneNodeIsConfirmedThroughAnother) {
  // registerSite() is not used here because it would sign the app in at A, and the app is meant to
  // know only B.
  owner = std::make_unique<Citizen>(enrolled());  // on A
  // ... and on B, with the same key.
  const auto key = *crypto::ed25519FromSeed(*crypto::fromHex(owner->seedHex.toStdString()));
  Json palm = Json::array();
  // A fixed pattern between -1.00 and 0.99 in place of random numbers: i = 0 gives -1.00, and i =
  // 1 gives (119 - 100) / 100 = 0.19.
  for (int i = 0; i < 128; ++i) palm.push_back(((i * 7919) % 200 - 100) / 100.0);
  const Json reg{{"type", "ENROLLMENT_REGISTER"},
                 {"quendal_id", owner->sid()},
                 {"public_key", crypto::toHex(key.publicKey)}};
  const Json emb{{"type", "PALM_EMBEDDING_REGISTER"},
                 {"quendal_id", owner->sid()},
                 {"embedding", json::compact(palm)},
                 {"hand_type", "LEFT"},
                 {"palm_name", "Palm"}};
  const auto onB =
      ProbeRun(probeAt(*owner, secondPorts->moxPort,
                       {"--hello", "none", "--wait", "5000", "--until", "PALM_EMBEDDING_RESULT",
                        "--send", json::compact(reg), "--send", json::compact(emb)}))
          .join();
  ASSERT_FALSE(test::ofType(onB, "PALM_EMBEDDING_RESULT").empty()) << second->output();

  const auto regFile = dir->path() / "registration.json";
  site = std::make_unique<DemoSite>(ports->httpPort, regFile);  // the site talks to A
  ASSERT_TRUE(site->ready());
  const auto registered = registerByProbe(*owner, kDomain, site->callbackUrl(), ports->moxPort);
  ASSERT_EQ(registered["success"], true) << registered;
  std::ofstream(regFile) << json::compact(registered);

  // The app knows only B: its HTTP for the check, its gateway for the confirmation.
  usePool(secondPorts->moxPort, secondPorts->httpPort);
  signInAt(*owner, QStringLiteral("127.0.0.1:%1").arg(secondPorts->moxPort));

  const Json opened = site->get("/pair");
  ASSERT_EQ(opened["success"], true) << opened;
  const auto code = QString::fromStdString(json::getString(opened, "pairing_code"));
  std::optional<Json> check;
  // The code was made on A, and B can answer for it only after hearing of it from A, so the check
  // is repeated until it succeeds or the limit runs out.
  ASSERT_TRUE(pumpUntil([&] {
    check = run(SiteLoginRequests::checkAppPairing(code));
    return check && (*check)["success"] == true;
  })) << (check ? *check : Json())
      << second->output();
  EXPECT_EQ((*check)["platform_domain"], kDomain);
  const auto linked = run(SiteLoginRequests::authorizeAppPairing(
      QStringLiteral("correct horse"), kDomain,
      QString::fromStdString(json::getString(*check, "session_id"))));
  EXPECT_EQ(linked["success"], true) << linked << second->output();
  // The site's secret stayed with A, which took the registration: A tells the site.
  ASSERT_EQ(site->events("link.authorized").size(), 1u) << output() << second->output();
  // A hears of it too: the site asking A sees the session verified.
  const auto sessionId = json::getString(opened, "session_id");
  EXPECT_TRUE(pumpUntil([&] {
    return site->get("/status?s=" + sessionId)["status"] == "verified";
  })) << output();
  // B never held the secret: a request signed with it checks out at A only.
  const auto body = json::compact(Json{{"platform_id", registered["platform_id"]},
                                       {"session_id", sessionId},
                                       {"timestamp", util::nowMs()}});
  // Both nodes get the same bytes and the same HMAC. A's 200 shows that the request is well signed
  // and fresh, so B's 401 can only come from B itself.
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "application/json"},
      {"X-Mox-Callback-Hmac", hmacHex(json::getString(registered, "callback_secret"), body)}};
  EXPECT_EQ(httpRequest(ports->httpPort, "POST", "/mox-login/session-status", headers, body).status,
            200);
  EXPECT_EQ(
      httpRequest(secondPorts->httpPort, "POST", "/mox-login/session-status", headers, body).status,
      401);
}

}  // namespace
}  // namespace mox::requeststest
