// Website sign-in: the checks made before anything is sent, the operation-specific signatures
// the node verifies, and the pairing-code check over the HTTP side channel, which walks the
// discovered nodes until one knows the code.

#include "common/crypto/crypto.h"
#include "fakenode/fake_http_node.h"
#include "fakenode/fake_node_fixture.h"
#include "discovery/node_discovery.h"
#include "requests/site_login_requests.h"
#include "platform/preferences.h"

namespace mox::fakenode {
namespace {

using platform::Preferences;
using sdk::NodeDiscovery;
using sdk::SiteLoginRequests;

// Checks an Ed25519 signature over the exact bytes of `text`. Hex that cannot be decoded gives
// false, and the decoded values are read only after both are known to exist. Since callers rebuild
// the signed text by hand, a changed separator, field order or letter case makes the check fail.
bool verifies(const QString& publicKeyHex, const std::string& text, const Json& signature) {
  auto key = crypto::fromHex(publicKeyHex.toStdString());
  auto sig = crypto::fromHex(signature.get<std::string>());
  return key && sig && crypto::ed25519Verify(*key, crypto::asBytes(text), *sig);
}

// The first case loses its scheme, then everything from the first slash, and is put in lower case.
// A bare path has nothing before its slash and becomes empty, and the ftp address keeps its
// scheme, so the cut at the first slash leaves "ftp:".
TEST(SiteLoginDomain, CleaningKeepsTheLowerCaseHost) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"HTTPS://Shop.Example.COM/login?x=1", "shop.example.com"},
      {"http://a.b", "a.b"},
      {"plain.example/", "plain.example"},
      {"  spaced.example  ", "spaced.example"},
      {"/only/a/path", ""},
      {"ftp://x.y/z", "ftp:"},  // only the two web schemes are cut
  };
  for (const auto& [given, cleaned] : cases) {
    EXPECT_EQ(SiteLoginRequests::cleanDomain(given), cleaned) << given.toStdString();
  }
}

// Connecting is left to each test, because some of them check what happens without an identity.
class SiteLogin : public FakeNodeFixture {
 protected:
  ScriptedNode node;
};

TEST_F(SiteLogin, RegistrationRefusesBadInputWithoutSending) {
  // Domain and return URL are both acceptable here, so only the missing identity can be the reason
  // for the refusal.
  EXPECT_EQ(run(SiteLoginRequests::registerPlatform("shop.example", "https://x/cb")),
            (Json{{"success", false}, {"error", "NO_QUENDAL_ID"}}));
  installIdentity();
  ASSERT_TRUE(connectTo(node));
  // "/login" is cleaned to an empty host, which is refused.
  EXPECT_EQ(run(SiteLoginRequests::registerPlatform("/login", "https://x/cb")).at("error"),
            "INVALID_DOMAIN");
  // The scheme is cut from the domain whatever its case, but a return URL must be exact.
  EXPECT_EQ(
      run(SiteLoginRequests::registerPlatform("HTTPS://shop.example", "HTTPS://x/cb")).at("error"),
      "INVALID_RETURN_URL");
  // A frame that was wrongly sent needs time to arrive before its absence means anything; this one
  // wait covers all three calls.
  pump(50ms);
  EXPECT_FALSE(node.lastOf("PLATFORM_REGISTER"));
}

TEST_F(SiteLogin, RegistrationSignsItsOwnTextAndTime) {
  const QString publicKey = installIdentity();
  ASSERT_TRUE(connectTo(node));
  // The node's verdict does not matter to this test; the refusal just ends the wait so the sent
  // frame can be examined.
  node.refuse("PLATFORM_REGISTER", "PLATFORM_REGISTER_RESULT", "STALE_TIMESTAMP");
  run(SiteLoginRequests::registerPlatform("Shop.Example/x", "https://shop.example/cb%3Aok"));
  const Json sent = *node.lastOf("PLATFORM_REGISTER");
  // The domain is signed in its cleaned form, "Shop.Example/x" as shop.example, while the return
  // URL is signed as given, with %3A left undecoded. Key and time are taken from the frame, so the
  // signed values must equal the sent ones.
  const std::string text = "mox-platform-register-v1|shop.example|https://shop.example/cb%3Aok|" +
                           kCitizenId.toStdString() + "|" +
                           sent.at("x25519_pubkey_hex").get<std::string>() + "|" +
                           std::to_string(sent.at("timestamp").get<qint64>());
  EXPECT_TRUE(verifies(publicKey, text, sent.at("signature")));
  // 64 hex digits are the 32 bytes of an X25519 public key.
  EXPECT_EQ(sent.at("x25519_pubkey_hex").get<std::string>().size(), 64u);
}

TEST_F(SiteLogin, PairingConfirmationGoesSignedOverTheCitizenConnection) {
  const QString publicKey = installIdentity();
  ASSERT_TRUE(connectTo(node));
  node.reply(SiteLoginRequests::kAuthorizeType, SiteLoginRequests::kAuthorizeResultType,
             [](const Json& r) {
               return echo(r, {"session_id"}, {{"success", true}});
             });
  run(SiteLoginRequests::authorizeAppPairing(QString(), "shop.example", "S-1"));
  const Json sent = *node.lastOf(SiteLoginRequests::kAuthorizeType);
  EXPECT_FALSE(sent.contains("password"));  // no password chosen: none sent
  // The leading label differs from the one used for registration, so a signature made for one
  // operation does not verify for the other.
  const std::string text = "mox-link-v1-app:S-1:" + kCitizenId.toStdString() +
                           ":shop.example:" + std::to_string(sent.at("timestamp").get<qint64>());
  EXPECT_TRUE(verifies(publicKey, text, sent.at("signature")));
}

TEST_F(SiteLogin, PairingConfirmationNeedsAnEnrolledIdentity) {
  ASSERT_TRUE(connectTo(node, /*handshake=*/false));  // no identity, so no handshake
  // A password is given this time, so the refusal comes from the missing identity alone.
  EXPECT_EQ(run(SiteLoginRequests::authorizeAppPairing("password1", "shop.example", "S-1")),
            (Json{{"success", false}, {"error", "NOT_ENROLLED"}}));
  pump(50ms);
  EXPECT_FALSE(node.lastOf(SiteLoginRequests::kAuthorizeType));
}

TEST_F(SiteLogin, SignInAnswerSignsSessionAndChallenge) {
  const QString publicKey = installIdentity();
  ASSERT_TRUE(connectTo(node));
  node.reply("MOX_LOGIN_RESPOND", "MOX_LOGIN_RESPOND_RESULT", [](const Json& r) {
    return echo(r, {"session_id"}, {{"success", true}});
  });
  ASSERT_TRUE(run(SiteLoginRequests::respondMoxLogin("chal-1", "S-9")));
  // The signed text puts the session before the challenge, the reverse of the argument order in
  // the call above.
  EXPECT_TRUE(verifies(publicKey, "S-9:chal-1", node.lastOf("MOX_LOGIN_RESPOND")->at("signature")));

  node.forget();
  // Emptying the stored id while the connection stays open shows that the wrapper checks the
  // identity itself and does not rely on being connected.
  Preferences::setString(QStringLiteral("quendal_id"), QString());
  EXPECT_FALSE(run(SiteLoginRequests::respondMoxLogin("chal-1", "S-9")));
  pump(50ms);
  EXPECT_FALSE(node.lastOf("MOX_LOGIN_RESPOND"));
}

class PairingCheck : public FakeNodeFixture {
 protected:
  // The discovered pool, in order, all on one HTTP port as in the field.
  void usePool(const std::vector<QString>& ips, quint16 port) {
    // Pool entries have the form discovery keeps in the preferences, and their order is the order
    // in which the pairing check tries the nodes.
    Json pool = Json::array();
    for (const auto& ip : ips) {
      pool.push_back({{"node_id", "n-" + ip.toStdString()},
                      {"address", "wss://" + ip.toStdString() + ":443"},
                      {"ip", ip.toStdString()},
                      {"port", 443}});
    }
    Preferences::setString(NodeDiscovery::kPoolPreference,
                           QString::fromStdString(json::compact(pool)));
    // A fetch time of now makes the stored pool count as fresh.
    Preferences::setInt(NodeDiscovery::kLastFetchPreference, QDateTime::currentMSecsSinceEpoch());
    NodeDiscovery::Settings settings;  // no mirrors: nothing leaves the machine
    settings.nodeHttpPort = port;
    NodeDiscovery::setSettings(settings);
    // The return value is the number of nodes loaded, so an entry that discovery dropped shows up
    // here.
    ASSERT_EQ(run(NodeDiscovery::init()), static_cast<int>(ips.size()));
  }
};

TEST_F(PairingCheck, RefusesABadCodeWithoutAnyRequest) {
  ScriptedHttpNode http;
  usePool({"127.0.0.1"}, http.port());
  // Too short, too long, a space, a letter, and six Arabic-Indic digits: the last are digits in
  // Unicode, but only 0 to 9 are accepted.
  for (const QString code : {"12345", "1234567", "123 56", "12345a", "١٢٣٤٥٦"}) {
    EXPECT_EQ(run(SiteLoginRequests::checkAppPairing(code)),
              (Json{{"success", false}, {"error", "INVALID_PAIRING_CODE_FORMAT"}}))
        << code.toStdString();
  }
  // The server is running and in the pool, so a request would have been recorded.
  EXPECT_TRUE(http.received().empty());
}

TEST_F(PairingCheck, NoDiscoveredNodeGivesNothing) {
  // No pool was set up, and the empty result keeps "nobody to ask" distinct from a node's refusal.
  EXPECT_FALSE(run(SiteLoginRequests::checkAppPairing("123456")));
}

TEST_F(PairingCheck, WalksTheNodesUntilOneKnowsTheCode) {
  ScriptedHttpNode first(QStringLiteral("127.0.0.1"));
  ASSERT_TRUE(first.listening());
  ScriptedHttpNode second(QStringLiteral("127.0.0.2"), first.port());
  ScriptedHttpNode third(QStringLiteral("127.0.0.3"), first.port());
  if (!second.listening() || !third.listening()) GTEST_SKIP() << "no 127.0.0.2/3 here";
  first.answer = [](const auto&) {
    return ScriptedHttpNode::json(404, {{"success", false}, {"error", "PAIRING_CODE_NOT_FOUND"}});
  };
  const Json found = {{"success", true},
                      {"session_id", "S-1"},
                      {"platform_id", "p1"},
                      {"platform_domain", "shop.example"},
                      {"return_url", "https://shop.example/cb"},
                      {"issued_at", 1},
                      {"expires_at", 2}};
  second.answer = [found](const auto&) { return ScriptedHttpNode::json(200, found); };
  usePool({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, first.port());

  // The leading zero shows that the code travels as text; as a number it would arrive as 42917.
  EXPECT_EQ(run(SiteLoginRequests::checkAppPairing("042917")), found);
  ASSERT_EQ(first.received().size(), 1u);
  EXPECT_EQ(first.received()[0].path, "/mox-login/check-app");
  EXPECT_EQ(first.received()[0].contentType, "application/json");
  EXPECT_EQ(first.received()[0].body, (Json{{"pairing_code", "042917"}}));
  EXPECT_EQ(second.received().size(), 1u);
  EXPECT_TRUE(third.received().empty());  // the walk stopped at the first success
}

TEST_F(PairingCheck, LastNodesFailureIsTheAnswer) {
  ScriptedHttpNode first(QStringLiteral("127.0.0.1"));
  ScriptedHttpNode second(QStringLiteral("127.0.0.2"), first.port());
  if (!second.listening()) GTEST_SKIP() << "no 127.0.0.2 here";
  // This node gives a proper refusal, yet the walk goes on, and the unreadable answer of the
  // second node replaces it.
  first.answer = [](const auto&) {
    return ScriptedHttpNode::json(410, {{"success", false}, {"error", "PAIRING_CODE_EXPIRED"}});
  };
  second.answer = [](const auto&) {
    return ScriptedHttpNode::Answer{502, "<html>bad gateway", false};
  };
  usePool({"127.0.0.1", "127.0.0.2"}, first.port());
  const auto answer = run(SiteLoginRequests::checkAppPairing("123456"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("error"), "NETWORK_ERROR");
  EXPECT_TRUE(answer->contains("detail"));

  // JSON that is not an object is no answer either.
  usePool({"127.0.0.1"}, first.port());
  // Status 200 is not enough: the body parses, but an array has no `success` field to read.
  first.answer = [](const auto&) { return ScriptedHttpNode::Answer{200, "[1,2]", false}; };
  EXPECT_EQ(run(SiteLoginRequests::checkAppPairing("123456"))->at("error"), "NETWORK_ERROR");
}

}  // namespace
}  // namespace mox::fakenode
