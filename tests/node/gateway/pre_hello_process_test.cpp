// What a stranger may make the real node hold before a HELLO: floods of large frames from
// connections that never greet are closed with 4009 and leave the node's memory within a bound.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "support/node_process.h"
#include "support/probe_run.h"

namespace mox::node {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The most resident memory the process has had so far, in bytes.
std::size_t peakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

class PreHelloFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    node = test::startNode(MOX_NODE_EXECUTABLE, dir.path() / "data", dir.path(), ports);
    ASSERT_TRUE(node->waitForLine("Node running", 0s)) << node->output();
  }

  // `connections` probes at once, each sending `frame` padded to `pad` bytes `repeat` times
  // without a HELLO; the last line of each.
  std::vector<Json> flood(int connections, const std::string& frame, std::size_t pad,
                          int repeat) {
    const auto exe = std::filesystem::path(MOX_NODE_EXECUTABLE).parent_path() / "mox-probe";
    std::vector<std::unique_ptr<test::ProbeRun>> runs;
    for (int i = 0; i < connections; ++i) {
      runs.push_back(std::make_unique<test::ProbeRun>(
          "timeout 60 " + test::shellQuote(exe.string()) + " --url wss://127.0.0.1:" +
          std::to_string(ports.moxPort) + " --hello none --send " + test::shellQuote(frame) +
          " --pad " + std::to_string(pad) + " --repeat " + std::to_string(repeat) +
          " --wait 10000"));
    }
    std::vector<Json> last;
    for (auto& run : runs) {
      const auto lines = run->join();
      last.push_back(lines.empty() ? Json() : lines.back());
    }
    return last;
  }

  test::TempDir dir;
  test::NodePorts ports;
  std::unique_ptr<test::NodeProcess> node;
};

TEST_F(PreHelloFlood, LargeFramesWithoutAHelloAreClosedWithTheirCodeAndLeaveMemoryBounded) {
#if defined(__SANITIZE_THREAD__)
  // The thread checker shadows every byte the node touches several times over.
  constexpr std::size_t kBound = 600u << 20;
#else
  constexpr std::size_t kBound = 150u << 20;
#endif
  std::this_thread::sleep_for(1s);
  const auto before = peakResidentBytes(node->pid());
  const auto expectClosed = [](const std::vector<Json>& last) {
    for (const auto& line : last) {
      EXPECT_EQ(line["_probe"], "closed") << line;
      EXPECT_EQ(line["code"], 4009) << line;
      EXPECT_EQ(line["reason"], "PRE_HELLO_LIMIT") << line;
    }
  };

  // Handled before a HELLO, so once escaping the HELLO's time-out: now the bytes run out.
  const std::string palmCheck = R"({"type":"PALM_DUPLICATE_CHECK","embedding":"[0.5]"})";
  expectClosed(flood(2, palmCheck, 60'000, 30));
  // Frames near the largest the port reads, from connections that never greet.
  for (int round = 0; round < 3; ++round) {
    expectClosed(flood(8, R"({"type":"BALANCE_QUERY"})", 900'000, 8));
    std::this_thread::sleep_for(300ms);  // the node has counted the round's connections out
  }
  const auto after = peakResidentBytes(node->pid());
  std::printf("node memory at its peak: %zu MiB before the floods, %zu MiB through them\n",
              before >> 20, after >> 20);
  EXPECT_LT(after, before + kBound);
  EXPECT_TRUE(node->waitForLine("before a HELLO: closed with 4009", 0s)) << node->output();
}

}  // namespace
}  // namespace mox::node
