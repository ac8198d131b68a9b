// What a node takes of a peer's sign-in records, over a real SQLite file: a registration, a
// verified session and a link are taken on the citizen's own signature, and refused when it is
// missing, someone else's, or for a domain another citizen holds.

#include <gtest/gtest.h>

#include <string>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "gateway/gateway_store.h"
#include "site_login/site_login_engine.h"
#include "site_login/site_login_peer_checks.h"
#include "site_login/site_login_store.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "support/node_process.h"

namespace mox::node::site_login {
namespace {

using json::Json;
using Outcome = mesh::RecordCheck::Outcome;

// Each test builds a record as Json, signs it with a citizen's Ed25519 key and passes it to a
// check, which returns an outcome. The fixture enrols ada and ben with their public keys, and
// savePlatform puts in place the registration that later checks are judged against. Refused
// records are good ones with a field changed after signing, or ones signed by a citizen while
// another holds the domain. The time is passed in as an argument where a check depends on it, so
// no clock is involved.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDay = 24LL * 3600 * 1000;

// Initialising with the id alone leaves keys to its default, so every citizen gets a newly
// generated key pair.
struct Citizen {
  std::string id;
  crypto::Ed25519KeyPair keys = crypto::ed25519Generate();
  std::string sign(const std::string& text) const {
    return crypto::toHex(*crypto::ed25519Sign(keys.seed, crypto::asBytes(text)));
  }
};

class SiteLoginPeerChecks : public ::testing::Test {
 protected:
  // The inserts come last because they need the citizens table. ada and ben are usable here
  // although declared last, since members are built before the constructor's body runs.
  SiteLoginPeerChecks() {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    storage::GovernanceParams(db).seedDefaults();
    GatewayStore(db).ensureSchema();
    ensureSchema(db);
    for (const auto* c : {&ada, &ben}) {
      db.execute("INSERT INTO citizens (quendal_id, public_key) VALUES (?1, ?2)", c->id,
                 crypto::toHex(c->keys.publicKey));
    }
  }
  // A registration of `domain` as `owner` signed it at `at`.
  Json platform(const Citizen& owner, const std::string& domain, std::int64_t at) {
    const auto pub = std::string(64, 'b');
    const std::string url = "https://" + domain + "/back";
    // The signed text is made from the domain, return address, owner, public key and time. The end
    // and the callback secret are not passed to it, so changing them leaves the signature
    // matching.
    return Json{{"platform_id", platformIdOf(domain)},
                {"domain", domain},
                {"return_url", url},
                {"owner_id", owner.id},
                {"x25519_pubkey_hex", pub},
                {"callback_secret", std::string(64, 'c')},
                {"registered_at", at},
                {"expires_at", at + 365 * kDay},
                {"signature", owner.sign(registrationText(domain, url, owner.id, pub, at))},
                {"signed_at", at}};
  }

  test::TempDir dir;
  sqlite::Database db;
  Citizen ada{"MOX-AAAA000000000001"}, ben{"MOX-BBBB000000000002"};
};

TEST_F(SiteLoginPeerChecks, ARegistrationIsTakenOnItsOwnersSignatureOnly) {
  const auto mine = platform(ada, "ada.example", kNow);
  EXPECT_TRUE(checkPlatform(db, mine, kNow).ok());
  savePlatform(db, mine);
  // The owner may register again a day later, while her earlier registration still runs.
  EXPECT_TRUE(checkPlatform(db, platform(ada, "ada.example", kNow + kDay), kNow + kDay).ok());

  auto moved = platform(ada, "ada.example", kNow + kDay);
  moved["return_url"] = "https://elsewhere.example/";  // not what she signed
  // Ten times the 365 days, under a signature that still matches because the end is not part of
  // the signed text. The length itself has to be what refuses it.
  auto longer = mine;
  longer["expires_at"] = kNow + 3650 * kDay;
  // No citizens row has this id, so there is no key to verify with. The outcome is Wait, as the
  // owner may yet be enrolled.
  auto unknown = platform(ada, "ada.example", kNow + kDay);
  unknown["owner_id"] = "MOX-FFFF00000000000F";
  const struct {
    const char* name;
    Json record;
    Outcome outcome;
  } cases[] = {
      {"another return address", moved, Outcome::Refuse},
      {"longer than the fee period", longer, Outcome::Refuse},
      {"another citizen, while hers", platform(ben, "ada.example", kNow + kDay), Outcome::Refuse},
      {"an owner not enrolled here yet", unknown, Outcome::Wait},
  };
  // All cases are judged one day in, when ada's saved registration has 364 days left.
  for (const auto& c : cases) {
    EXPECT_EQ(checkPlatform(db, c.record, kNow + kDay).outcome, c.outcome) << c.name;
  }
  // Once hers has lapsed, the domain is free for another.
  EXPECT_TRUE(checkPlatform(db, platform(ben, "ada.example", kNow + 366 * kDay), kNow + 366 * kDay)
                  .ok());
}

TEST_F(SiteLoginPeerChecks, ASignInOrLinkIsTakenOnTheCitizensApprovalOnly) {
  savePlatform(db, platform(ada, "ada.example", kNow));
  Json signIn{{"session_id", "s1"},      {"platform_id", platformIdOf("ada.example")},
              {"kind", "signin"},        {"challenge", std::string(64, 'd')},
              {"status", "verified"},    {"quendal_id", ben.id},
              {"verified_at", kNow}};
  // The approval covers the session id and the challenge but not the citizen. In the claimed copy
  // below, it fails because ada's key does not verify ben's signature.
  signIn["approval"] = ben.sign(signInText("s1", std::string(64, 'd')));
  EXPECT_TRUE(checkVerifiedSession(db, signIn).ok());
  auto claimed = signIn;
  claimed["quendal_id"] = ada.id;  // his approval, claimed as hers
  EXPECT_TRUE(checkVerifiedSession(db, claimed).refused());

  // Here the signed text includes the citizen, the domain and the approval time. The record
  // carries only a platform_id, not the domain.
  const Json pairing{{"session_id", "s2"},   {"platform_id", platformIdOf("ada.example")},
                     {"kind", "pairing"},    {"status", "verified"},
                     {"quendal_id", ben.id}, {"approved_at", kNow},
                     {"approval", ben.sign(pairingText("s2", ben.id, "ada.example", kNow))}};
  EXPECT_TRUE(checkVerifiedSession(db, pairing).ok());
  // The link carries the same approval as the pairing session, so its session id, citizen and time
  // must match what was signed there.
  Json link{{"quendal_id", ben.id},     {"platform_id", platformIdOf("ada.example")},
            {"session_id", "s2"},       {"approval", pairing["approval"]},
            {"approved_at", kNow},      {"password_verifier", ""}};
  EXPECT_TRUE(checkLink(db, link).ok());
  // One millisecond is enough: the time is part of the signed text, so the signature no longer
  // fits.
  link["approved_at"] = kNow + 1;
  EXPECT_TRUE(checkLink(db, link).refused());
}

}  // namespace
}  // namespace mox::node::site_login
