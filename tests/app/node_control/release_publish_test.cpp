// The update check meets a real release node: the node adopts a manifest signed with its
// release key and publishes it to a pointer store; the app's update service, trusting that key,
// finds the release there with its download address, size and digest.

#ifdef MOX_NODE_EXECUTABLE

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../../node/support/release_tools.h"
#include "common/crypto/crypto.h"
#include "node_control/update_service.h"
#include "platform/preferences.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {
namespace {

using mox::testing::runTask;
using platform::Preferences;
using namespace std::chrono_literals;

// Adds nothing to the base fixture; it only gives the test its own suite name.
class ReleasePublishTest : public mox::testing::AppDataFixture {};

TEST_F(ReleasePublishTest, TheUpdateCheckFindsWhatAReleaseNodePublished) {
  test::TempDir work;
  const auto data = work.path() / "data";
  // The release key pair is made in the node's data folder before the node starts. The returned
  // key is handed both to the node and, further down, to the app as its trust anchor.
  const std::string key = test::releaseKeygen(MOX_NODE_EXECUTABLE, data, work.path());
  ASSERT_FALSE(key.empty());
  test::writeStoreCredentials(data);
  test::PointerStore store(test::freePort(), work.path());

  test::NodePorts ports;
  // With a threshold of 1, a single signature from this key is enough for the node to take a
  // manifest.
  auto node = test::startNode(MOX_NODE_EXECUTABLE, data, work.path(), ports,
                              {{"MOX_RELEASE_NODE", "1"},
                               {"MOX_RELEASE_TRUSTED_KEYS", key},
                               {"MOX_RELEASE_THRESHOLD", "1"},
                               {"MOX_RELEASE_STORES", store.url("/pointer")}});
  ASSERT_TRUE(node->waitForLine("Release node", 1s)) << node->output();

  const auto artifact = work.path() / "MoxNode.tar.gz";
  // The temporary stream closes at the end of this statement, so all 5000 bytes are on disk before
  // the build step measures and hashes the file.
  std::ofstream(artifact) << std::string(5000, 'r');
  const auto file = (work.path() / "m.json").string();
  const std::string url = "https://mirror.example/MoxNode-7.1.0.tar.gz";
  // The order matters: build writes m.json, sign adds the signature to it, and adopt hands it to
  // the node's data folder. Both platforms name the same artifact, so the check below holds on
  // either.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"build", "--version", "7.1.0", "--artifact", "linux", url, artifact.string(),
            "--artifact", "windows", url, artifact.string(), "--threshold", "1", "--out", file},
           {"sign", file},
           {"adopt", file}}) {
    const auto [code, output] = test::runRelease(MOX_NODE_EXECUTABLE, data, args, work.path());
    ASSERT_EQ(code, 0) << output;
  }
  // The running node publishes on its own after the adopt command has returned, so the store is
  // polled for up to 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (store.stored("/pointer/mox-manifest.json") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(store.stored("/pointer/mox-manifest.json"), 0u) << store.output() << node->output();

  Preferences::setStringList(QStringLiteral("update_trusted_keys"), {QString::fromStdString(key)});
  Preferences::setStringList(QStringLiteral("update_manifest_urls"),
                             {QString::fromStdString(store.url("/pointer/mox-manifest.json"))});
  const auto manifest = runTask(UpdateService::fetchVerifiedManifest());
  ASSERT_TRUE(manifest);
  // 7.1.0 is newer than 7.0.9, so an artifact is offered.
  const auto result = UpdateService::checkForUpdate(*manifest, QStringLiteral("7.0.9"));
  EXPECT_EQ(result.reason, "verified newer release");
  ASSERT_TRUE(result.artifact);
  EXPECT_EQ(result.artifact->mirrors, QStringList{QString::fromStdString(url)});
  EXPECT_EQ(result.artifact->sizeBytes, 5000);
  // The digest is computed afresh from the same 5000 characters, independently of the manifest.
  EXPECT_EQ(result.artifact->sha256.toStdString(), crypto::sha256Hex(std::string(5000, 'r')));
  // A missing version part counts as zero: 7.1 equals 7.1.0, so there is nothing to update.
  EXPECT_EQ(UpdateService::checkForUpdate(*manifest, QStringLiteral("7.1")).reason,
            "already current");

  // Another key as the trust anchor: the published manifest is not taken.
  Preferences::setStringList(
      QStringLiteral("update_trusted_keys"),
      {QString::fromStdString(crypto::toHex(crypto::ed25519Generate().publicKey))});
  EXPECT_FALSE(runTask(UpdateService::fetchVerifiedManifest()));
}

}  // namespace
}  // namespace mox::sdk

#endif
