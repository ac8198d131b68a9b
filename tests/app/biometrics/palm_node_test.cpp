// Generated palms scanned the way the app scans them (burst selection and template on the
// thread pool) and enrolled with the real mox-node through mox-probe: different palms both
// enrol; the same template again is refused and the duplicate check says so.

#ifdef MOX_NODE_EXECUTABLE

#include <gtest/gtest.h>

#include <fstream>
#include <numbers>

#include "../../node/support/node_process.h"
#include "../../node/support/probe_run.h"
#include "biometrics/palm_embedder.h"
#include "biometrics/palm_image_engine.h"
#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "palm_fixtures.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {
namespace {

using json::Json;
using mox::testing::runTask;
using test::ofType;
using namespace std::chrono_literals;

// The template of a scan, as the app sends it: JSON text of the values at four decimals.
std::string scannedTemplate(std::uint32_t seed, const tools::PhotoVariant& variant = {}) {
  const EngineCapture capture = runTask(
      PalmImageEngine::processBurst({tools::palmPhoto(seed, variant)}, -std::numbers::pi / 2));
  EXPECT_FALSE(PalmImageEngine::isTooBlurry(capture));
  const PalmResult result = runTask(PalmEmbedder::embedInIsolate(capture.jpegBytes));
  Json values = Json::array();
  for (double x : result.embedding) values.push_back(std::round(x * 10000) / 10000);
  return json::compact(values);
}

class PalmNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<test::TempDir>();
    node = std::make_unique<test::NodeProcess>(
        MOX_NODE_EXECUTABLE, test::NodeProcess::defaultEnv(dir->path() / "data", ports),
        dir->path());
    ASSERT_TRUE(node->waitForLine("Node running", 60s)) << node->output();
  }
  static void TearDownTestSuite() {
    node.reset();
    dir.reset();
  }

  static std::vector<Json> probe(const std::vector<std::string>& args) {
    const auto phrase = ids::Bip39::entropyToMnemonic(crypto::randomBytes(16));
    return test::ProbeRun(test::probeCommand(MOX_NODE_EXECUTABLE, ports.moxPort, phrase, args))
        .join();
  }
  // A new citizen enrolled with `palm` (the template's JSON text) by the probe's --enrol.
  static Json enrol(const std::string& palm) {
    const auto file = dir->path() / ("palm-" + crypto::randomHex(6) + ".json");
    std::ofstream(file) << palm;
    const auto results =
        ofType(probe({"--enrol", "--palm", file.string()}), "PALM_EMBEDDING_RESULT");
    EXPECT_EQ(results.size(), 1u) << node->output();
    return results.empty() ? Json() : results[0];
  }
  static Json duplicateCheck(const std::string& palm) {
    const Json check{{"type", "PALM_DUPLICATE_CHECK"}, {"embedding", palm}};
    const auto results = ofType(probe({"--hello", "none", "--send", json::compact(check), "--until",
                                       "PALM_DUPLICATE_RESULT"}),
                                "PALM_DUPLICATE_RESULT");
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? Json() : results[0];
  }

  static inline test::NodePorts ports;
  static inline std::unique_ptr<test::TempDir> dir;
  static inline std::unique_ptr<test::NodeProcess> node;
};

TEST_F(PalmNodeTest, DifferentPalmsEnrolAndTheSameTemplateIsRefused) {
  const std::string first = scannedTemplate(101);
  const std::string second = scannedTemplate(202);
  ASSERT_NE(first, second);

  EXPECT_EQ(duplicateCheck(first)["duplicate"], false);
  const Json a = enrol(first);
  EXPECT_EQ(a["success"], true) << a;
  const Json b = enrol(second);
  EXPECT_EQ(b["success"], true) << b;

  // The first palm's template again, from another citizen.
  const Json check = duplicateCheck(first);
  EXPECT_EQ(check["duplicate"], true) << check;
  EXPECT_GE(json::getDouble(check, "similarity"), 0.99);
  const Json again = enrol(first);
  EXPECT_EQ(again["success"], false);
  EXPECT_EQ(again["error"], "PALM_ALREADY_ENROLLED");

  // A palm the node has not seen is no duplicate of either.
  EXPECT_EQ(duplicateCheck(scannedTemplate(303))["duplicate"], false);
}

}  // namespace
}  // namespace mox::sdk

#endif
