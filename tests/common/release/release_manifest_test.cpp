/*
 * Checks how release manifests are signed and verified, and how version texts are compared. The
 * signing tests build a small JSON manifest, let addSignature fill its "sigs" list and count the
 * valid entries against a set of trusted public keys in hex. A signature covers the compact text
 * without the top-level "sigs", so further signers can be added later, while a changed value or
 * key order invalidates the existing entries. Keys are generated for each test, so results depend
 * on no fixed key.
 */
#include "common/release/release_manifest.h"

#include <gtest/gtest.h>

namespace mox::release {
namespace {

using json::Json;

struct Key {
  crypto::Ed25519KeyPair pair = crypto::ed25519Generate();
  std::string hex() const { return crypto::toHex(pair.publicKey); }
};

Json manifest(const std::string& version = "1.4.0") {
  return json::parse(
             R"({"kind":"mox-distribution-manifest","version":")" + version +
             R"(","built_at":1765000000000,"platforms":{"linux":{"url":"https://m/a.tar.gz",)"
             R"("sha256":"ab","size":3}},"signing":{"model":"witness-signer-threshold",)"
             R"("alg":"ed25519","threshold":2}})")
      .value();
}

TEST(ReleaseManifest, CanonicalBytesDropOnlyTopLevelSigsAndKeepReceivedOrder) {
  const auto parsed =
      json::parse(R"({ "z": 1, "sigs": [], "a": {"y": "é", "b": [1, 2]}, "m": {"sigs": 1} })");
  // The "sigs" nested in "m" stays, the spaces go, and "z" stays ahead of "a": sorting the keys
  // would give other bytes than the ones signed.
  EXPECT_EQ(canonicalBytes(*parsed), R"({"z":1,"a":{"y":"é","b":[1,2]},"m":{"sigs":1}})");
}

TEST(ReleaseManifest, CountsDistinctTrustedSignersOnly) {
  Key a, b, stranger;
  Json m = manifest();
  addSignature(m, a.pair.seed);
  addSignature(m, stranger.pair.seed);
  const std::set<std::string> trusted{a.hex(), b.hex()};
  // The stranger's signature matches its own key, but that key is not in the set, so one of the
  // two entries counts.
  EXPECT_EQ(countValidSignatures(m, trusted), 1);
  EXPECT_TRUE(meetsThreshold(m, trusted, 1));
  EXPECT_FALSE(meetsThreshold(m, trusted, 2));

  // The same signer twice (once in upper case) still counts once.
  Json dup = m["sigs"][0];
  for (auto& c : dup["signer"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
  m["sigs"].push_back(dup);
  EXPECT_EQ(countValidSignatures(m, trusted), 1);

  addSignature(m, b.pair.seed);
  EXPECT_EQ(countValidSignatures(m, trusted), 2);
  EXPECT_TRUE(meetsThreshold(m, trusted, 2));
  // A threshold below one never lets an unsigned manifest through.
  EXPECT_FALSE(meetsThreshold(manifest(), trusted, 0));
}

TEST(ReleaseManifest, TamperingBreaksEverySignature) {
  Key a;
  const std::set<std::string> trusted{a.hex()};
  Json signed_ = manifest();
  addSignature(signed_, a.pair.seed);
  ASSERT_EQ(countValidSignatures(signed_, trusted), 1);

  // Through text, as a mirror would serve it.
  const std::string text = json::compact(signed_);
  EXPECT_EQ(countValidSignatures(*json::parse(text), trusted), 1);

  Json changed = signed_;
  changed["platforms"]["linux"]["sha256"] = "cd";
  EXPECT_EQ(countValidSignatures(changed, trusted), 0);

  Json reordered = Json::object();
  reordered["version"] = signed_["version"];
  // Assigning to the existing "version" key keeps it in first place, so the values are all equal
  // and only the key order differs from the signed text.
  for (auto it = signed_.begin(); it != signed_.end(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(countValidSignatures(reordered, trusted), 0);

  Json badEntries = signed_;
  // A bare string, another algorithm with no signature, and a signature that is not hex: each must
  // count as zero instead of throwing.
  badEntries["sigs"] =
      Json::array({"text", Json{{"alg", "rsa"}, {"signer", a.hex()}},
                   Json{{"alg", "ED25519"}, {"signer", a.hex()}, {"signature", "zz"}}});
  EXPECT_EQ(countValidSignatures(badEntries, trusted), 0);
  Json notList = signed_;
  notList["sigs"] = "nope";
  EXPECT_EQ(countValidSignatures(notList, trusted), 0);
}

TEST(ReleaseManifest, SigningAgainReplacesTheSignersEntry) {
  Key a, b;
  Json m = manifest();
  addSignature(m, a.pair.seed);
  addSignature(m, b.pair.seed);
  m["version"] = "1.5.0";  // re-signed after an edit
  EXPECT_EQ(addSignature(m, a.pair.seed), a.hex());
  ASSERT_EQ(m["sigs"].size(), 2u);
  // Still in slot 0: the new entry took the old one's place and was not appended behind b's.
  EXPECT_EQ(m["sigs"][0]["signer"], a.hex());
  EXPECT_EQ(countValidSignatures(m, {a.hex(), b.hex()}), 1);  // b signed the old text
  // An Ed25519 seed has 32 bytes, so five are refused.
  EXPECT_THROW(addSignature(m, crypto::Bytes(5, 1)), std::invalid_argument);
}

TEST(ReleaseManifest, TrustedKeySetKeepsWellFormedKeysInLowerCase) {
  Key a;
  std::string upper = a.hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // "abc" is too short and the 64 g's have the right length but are not hex; both are dropped
  // without an error.
  EXPECT_EQ(trustedKeySet({upper, "abc", std::string(64, 'g')}), std::set<std::string>{a.hex()});
}

TEST(ReleaseVersion, ParsesAndCompares) {
  EXPECT_EQ(parseVersion("1.2.10+7"), (std::vector<std::int64_t>{1, 2, 10}));
  EXPECT_EQ(parseVersion("v1.2.10+7"), (std::vector<std::int64_t>{1, 2, 10}));
  EXPECT_EQ(parseVersion("1.3.0-beta2"), (std::vector<std::int64_t>{1, 3, 0}));
  // A part with no leading digits reads as 0, and "7b" stops at 7.
  EXPECT_EQ(parseVersion("x.7b"), (std::vector<std::int64_t>{0, 7}));
  const struct {
    const char* remote;
    const char* current;
    bool newer;
  } cases[] = {{"1.2.10+7", "1.2.9", true}, {"v1.2.10", "1.2.9", true},     {"1.2", "1.2.0", false},
               {"1.2.0", "1.2", false},     {"1.2.9", "1.2.10", false},     {"2", "1.99.99", true},
               {"0", "0.0.1", false},       {"1.3.0-beta2", "1.3.0", false}};
  // Missing parts count as zero, so 1.2 equals 1.2.0. Parts compare as numbers, so 1.2.10 is above
  // 1.2.9, and a suffix is ignored, so 1.3.0-beta2 is not newer than 1.3.0.
  for (const auto& c : cases) {
    EXPECT_EQ(isNewer(c.remote, c.current), c.newer) << c.remote << " vs " << c.current;
  }
}

TEST(ReleaseVersion, SafeVersionTexts) {
  for (const char* ok : {"1.4.0", "v2.0.0-rc1+build.7", "A"}) EXPECT_TRUE(isSafeVersion(ok)) << ok;
  for (const char* bad : {"", "1.0 & calc", "../1", "1/2", "1;rm", "1\\0", "é"}) {
    EXPECT_FALSE(isSafeVersion(bad)) << bad;
  }
}

}  // namespace
}  // namespace mox::release
