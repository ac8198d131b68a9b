// Release nodes end to end: release keys made, manifests built, signed and handed over with the
// `mox-node release` commands; two real nodes on loopback with a threshold of 2 adopt only what
// both keys signed and publish it to a pointer store that checks each upload's signature with
// botocore's signer.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/crypto/crypto.h"
#include "common/release/release_manifest.h"
#include "http/http_client.h"
#include "release/sigv4.h"
#include "support/http_client.h"
#include "support/mesh_node.h"
#include "support/release_tools.h"

namespace mox::test {
namespace {

using json::Json;

// The store with an upload signed by this test's own signer, with `secret`.
HttpAnswer signedPut(const PointerStore& store, const std::string& path, const std::string& body,
                     const std::string& secret) {
  const auto url = node::http::parseUrl(store.url(path));
  auto headers = node::release::sigV4Headers(
      "PUT", *url, body, {kStoreAccessKey, secret, "us-east-1"}, node::release::amzDateNow());
  std::erase_if(headers, [](const auto& h) { return h.first == "Host"; });  // sent already
  return httpRequest(store.port(), "PUT", path, headers, body);
}

std::pair<int, std::string> runRelease(const std::filesystem::path& dataDir,
                                       const std::vector<std::string>& args,
                                       const std::filesystem::path& work) {
  return ::mox::test::runRelease(MOX_NODE_EXECUTABLE, dataDir, args, work);
}

std::string keygen(const std::filesystem::path& dataDir, const std::filesystem::path& work) {
  return releaseKeygen(MOX_NODE_EXECUTABLE, dataDir, work);
}

Json readJson(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).value_or(Json());
}

class ReleaseNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    keyA = keygen(a.dataDir(), work.path());
    keyB = keygen(b.dataDir(), work.path());
    ASSERT_FALSE(keyA.empty() || keyB.empty());
    storePort = freePort();
    for (auto* node : {&a, &b}) {
      writeStoreCredentials(node->dataDir());
      node->settings = {
          {"MOX_RELEASE_NODE", "1"},
          {"MOX_RELEASE_TRUSTED_KEYS", keyA + "," + keyB},
          {"MOX_RELEASE_THRESHOLD", "2"},
          {"MOX_RELEASE_STORES", "http://127.0.0.1:" + std::to_string(storePort) + "/releases"}};
    }
    artifact = work.path() / "MoxNode-linux.tar.gz";
    std::ofstream(artifact) << std::string(3000, 'x');
  }

  // A manifest of `version`, signed by the keys of `signers` (data folders).
  std::filesystem::path manifest(const std::string& version,
                                 const std::vector<std::filesystem::path>& signers) {
    const auto file = work.path() / ("manifest-" + version + ".json");
    const auto [code, output] =
        runRelease(a.dataDir(),
                   {"build", "--version", version, "--artifact", "linux",
                    "https://mirror.example/MoxNode-" + version + ".tar.gz", artifact.string(),
                    "--gov-version", "3", "--out", file.string()},
                   work.path());
    EXPECT_EQ(code, 0) << output;
    for (const auto& signer : signers) {
      const auto [signCode, signOutput] = runRelease(signer, {"sign", file.string()}, work.path());
      EXPECT_EQ(signCode, 0) << signOutput;
    }
    return file;
  }
  void adopt(const MeshNode& node, const std::filesystem::path& file) {
    const auto [code, output] = runRelease(node.dataDir(), {"adopt", file.string()}, work.path());
    EXPECT_EQ(code, 0) << output;
  }
  bool logs(const MeshNode& node, const std::string& text, std::size_t times = 1) {
    return eventually([&] { return node.linesWith(text) >= times; }, 30s);
  }

  TempDir work;
  MeshNode b;
  MeshNode a{{&b}};
  std::string keyA, keyB;
  std::uint16_t storePort = 0;
  std::filesystem::path artifact;
};

TEST_F(ReleaseNodes, AdoptAtTheThresholdPublishAndRefuseTheRest) {
  PointerStore store(storePort, work.path());
  b.start();
  a.start();
  ASSERT_TRUE(a.meets({&b}, 30s)) << a.output();

  // One of two signatures: kept out, nothing published.
  const auto once = manifest("1.4.0", {a.dataDir()});
  adopt(a, once);
  ASSERT_TRUE(logs(a, "has 1 of the 2 trusted signatures")) << a.output();
  EXPECT_EQ(store.stored("/releases/mox-manifest.json"), 0u);

  // Both: each node adopts it (b from its peer) and publishes it.
  const auto twice = manifest("1.4.0", {a.dataDir(), b.dataDir()});
  adopt(a, twice);
  ASSERT_TRUE(logs(a, "[RELEASE] Adopted manifest 1.4.0")) << a.output();
  ASSERT_TRUE(logs(b, "[RELEASE] Adopted manifest 1.4.0")) << b.output();
  ASSERT_TRUE(eventually([&] { return store.stored("/releases/mox-manifest.json") >= 2; }, 30s))
      << store.output() << a.output();
  const auto published = json::parse(store.get("/releases/mox-manifest.json").body);
  ASSERT_TRUE(published);
  EXPECT_EQ(json::compact(*published), json::compact(readJson(twice)));
  EXPECT_EQ(release::countValidSignatures(*published, {keyA, keyB}), 2);
  const auto& entry = (*published)["platforms"]["linux"];
  EXPECT_EQ(entry["size"], 3000);
  EXPECT_EQ(entry["size_bytes"], 3000);
  EXPECT_EQ(entry["mirrors"][0], entry["url"]);
  EXPECT_EQ(entry["sha256"], crypto::sha256Hex(std::string(3000, 'x')));

  // Refused by the same rule: members reordered after signing, an older release, and a key
  // neither node trusts standing in for one that is.
  Json reordered = Json::object();
  reordered["version"] = "1.6.0";
  Json signedLater = readJson(manifest("1.6.0", {a.dataDir(), b.dataDir()}));
  for (auto it = signedLater.begin(); it != signedLater.end(); ++it)
    reordered[it.key()] = it.value();
  const auto reorderedFile = work.path() / "reordered.json";
  std::ofstream(reorderedFile) << json::compact(reordered);
  adopt(a, reorderedFile);
  ASSERT_TRUE(logs(a, "1.6.0 has 0 of the 2 trusted signatures")) << a.output();

  adopt(a, manifest("1.3.0", {a.dataDir(), b.dataDir()}));
  ASSERT_TRUE(logs(a, "1.3.0 is not newer than the adopted 1.4.0")) << a.output();

  TempDir stranger;
  keygen(stranger.path(), work.path());
  adopt(a, manifest("1.7.0", {a.dataDir(), stranger.path()}));
  ASSERT_TRUE(logs(a, "1.7.0 has 1 of the 2 trusted signatures")) << a.output();
  EXPECT_EQ(store.stored("/releases/mox-manifest.json"), 2u);

  // The store refuses an upload signed with another secret, and takes a correct one.
  EXPECT_EQ(signedPut(store, "/releases/probe.json", "{}", "not-the-secret").status, 403);
  EXPECT_EQ(signedPut(store, "/releases/probe.json", "{}", kStoreSecret).status, 200);
}

TEST_F(ReleaseNodes, AStoreDownAtAdoptionGetsTheManifestOnceItIsBack) {
  b.start();
  a.start();
  ASSERT_TRUE(a.meets({&b}, 30s)) << a.output();
  adopt(b, manifest("2.0.0", {a.dataDir(), b.dataDir()}));
  ASSERT_TRUE(logs(b, "[RELEASE] Adopted manifest 2.0.0")) << b.output();
  ASSERT_TRUE(logs(b, "did not take manifest 2.0.0")) << b.output();

  PointerStore store(storePort, work.path());
  ASSERT_TRUE(eventually([&] { return store.stored("/releases/mox-manifest.json") >= 2; }, 60s))
      << store.output() << b.output();
  const auto published = json::parse(store.get("/releases/mox-manifest.json").body);
  ASSERT_TRUE(published);
  EXPECT_EQ(json::getString(*published, "version"), "2.0.0");
}

TEST(ReleaseCommands, RefuseWhatTheyCannotUse) {
  TempDir work;
  const auto data = work.path() / "data";
  // Not in a folder no node has started from: the node would then refuse that folder.
  const auto [freshCode, freshOutput] = runRelease(work.path() / "fresh", {"keygen"}, work.path());
  EXPECT_EQ(freshCode, 1);
  EXPECT_NE(freshOutput.find("start the node once"), std::string::npos) << freshOutput;
  EXPECT_FALSE(std::filesystem::exists(work.path() / "fresh" / "node.db.key"));
  EXPECT_FALSE(keygen(data, work.path()).empty());
  // A second key would leave the trusted one behind: refused.
  EXPECT_EQ(runRelease(data, {"keygen"}, work.path()).first, 1);
  const auto out = (work.path() / "m.json").string();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"build", "--version", "1.0 & calc", "--out", out},
           {"build", "--version", "1.0", "--artifact", "beos", "https://m/x", "/etc/hostname"},
           {"build", "--version", "1.0", "--artifact", "linux", "file:///x", "/etc/hostname"},
           {"build", "--version", "1.0", "--threshold", "0"},
           {"sign", (work.path() / "missing.json").string()},
           {"frobnicate"}}) {
    const auto [code, output] = runRelease(data, args, work.path());
    EXPECT_EQ(code, 1) << args[0] << " " << output;
    EXPECT_NE(output.find("mox-node release:"), std::string::npos) << output;
  }
  // Signing without a key of one's own.
  ASSERT_EQ(runRelease(data, {"build", "--version", "1.0", "--out", out}, work.path()).first, 0);
  const auto [code, output] = runRelease(work.path() / "other", {"sign", out}, work.path());
  EXPECT_EQ(code, 1);
  EXPECT_NE(output.find("no release key"), std::string::npos) << output;
}

}  // namespace
}  // namespace mox::test
