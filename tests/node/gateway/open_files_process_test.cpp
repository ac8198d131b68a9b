// The real node under a low open-file limit: silent connections beyond what it can hold cost it
// no CPU, one address cannot hold more than its share, a citizen is served as soon as the crowd
// leaves, and a crowd held on any port leaves citizens greeted and HTTP answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/node_process.h"
#include "support/probe_citizen.h"
#include "support/probe_run.h"

namespace {

using namespace std::chrono_literals;
using mox::test::NodePorts;
using mox::test::NodeProcess;
using mox::test::TempDir;

constexpr int kOpenFileLimit = 128;

// A TCP connection from 127.0.<a>.<b> to the port that says nothing; -1 when refused.
int silentConnection(const std::string& from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many of the connections the node has closed (end of stream) within the wait.
std::size_t closedByTheNode(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<bool> closed(fds.size(), false);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      pollfd p{fds[i], POLLIN, 0};
      char byte;
      if (!closed[i] && ::poll(&p, 1, 0) == 1 && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
        closed[i] = true;
      }
    }
  }
  return static_cast<std::size_t>(std::count(closed.begin(), closed.end(), true));
}

// CPU time (user + system) the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i <= 13; ++i) fields >> skip;  // state … cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// The node behind a shell that lowers its open-file limit, soft and hard.
std::filesystem::path limitedNode(const TempDir& dir, int limit) {
  const auto wrapper = dir.path() / "limited-node";
  std::ofstream(wrapper) << "#!/bin/sh\nulimit -n " << limit << "\nexec '" << MOX_NODE_EXECUTABLE
                         << "'\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  return wrapper;
}

bool citizenGreeted(std::uint16_t port) {
  const auto citizen = mox::test::ProbeCitizen::make();
  const auto lines = mox::test::ProbeRun(mox::test::probeCommand(MOX_NODE_EXECUTABLE, port,
                                                                 citizen, {"--wait", "500"}))
                         .join();
  return mox::test::ofType(lines, "HELLO_ACK").size() == 1;
}

TEST(OpenFiles, ACrowdOfSilentConnectionsCostsNothingAndLeavesRoomAfterwards) {
  TempDir dir;
  NodePorts ports;
  NodeProcess node(limitedNode(dir, kOpenFileLimit).string(),
                   NodeProcess::defaultEnv(dir.path() / "data", ports), dir.path());
  ASSERT_TRUE(node.waitForLine("[STARTUP] Node running", 30s)) << node.output();
  EXPECT_TRUE(node.waitForLine("[STARTUP] Open files: limit " + std::to_string(kOpenFileLimit), 0s))
      << node.output();

  // One address holds no more than its share, handshakes included.
  std::vector<int> crowd;
  for (int i = 0; i < 40; ++i) crowd.push_back(silentConnection("127.0.1.1", ports.moxPort));
  ASSERT_EQ(std::count(crowd.begin(), crowd.end(), -1), 0);
  EXPECT_EQ(closedByTheNode(crowd, 1s), 40u - 24u);

  // Many addresses, more connections than the node has descriptors: the ones beyond its cap are
  // closed, and the accept loop does not spin meanwhile.
  for (int i = 0; i < 2 * kOpenFileLimit; ++i) {
    const int fd = silentConnection("127.0.2." + std::to_string(1 + i / 8), ports.moxPort);
    if (fd >= 0) crowd.push_back(fd);
  }
  // A sanitizer build does the same idle work at several times the cost; a spinning accept loop
  // still takes all of the 2 s.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  const long budget = ::sysconf(_SC_CLK_TCK);
#else
  const long budget = ::sysconf(_SC_CLK_TCK) / 4;
#endif
  // On a busy machine taking in the crowd can outlast the first window: a spinning loop spins
  // through every window, so a later quiet one is enough.
  std::this_thread::sleep_for(500ms);
  long used = 0;
  for (int window = 0; window < 3; ++window) {
    const auto before = cpuTicks(node.pid());
    std::this_thread::sleep_for(2s);
    used = cpuTicks(node.pid()) - before;
    if (used < budget) break;
  }
  EXPECT_LT(used, budget) << "CPU ticks in 2 s: " << used;

  for (const int fd : crowd) {
    if (fd >= 0) ::close(fd);
  }
  // Served as soon as the crowd has gone.
  EXPECT_TRUE(citizenGreeted(ports.moxPort)) << node.output();
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitExit(5s), 0) << node.output();
}

// More connections held on one port than the node has descriptors: each port takes its share
// and no more (the citizen port makes room for a newcomer), so while the crowd stays citizens
// are still greeted and HTTP still answered.
TEST(OpenFiles, ACrowdHeldOnAnyPortLeavesCitizensGreetedAndHttpAnswered) {
  constexpr int kLimit = 1024;
  constexpr int kCrowd = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kCrowd + 256) GTEST_SKIP() << "this process may not hold the crowd";
  const auto before = own;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  TempDir dir;
  NodePorts ports;
  NodeProcess node(limitedNode(dir, kLimit).string(),
                   NodeProcess::defaultEnv(dir.path() / "data", ports), dir.path());
  ASSERT_TRUE(node.waitForLine("[STARTUP] Node running", 30s)) << node.output();
  EXPECT_TRUE(node.waitForLine("connections at once: 672 citizen, 112 peer, 56 public HTTP, 56 "
                               "dashboard",
                               0s))
      << node.output();
  for (const auto& [name, port] : {std::pair{"citizen", ports.moxPort},
                                   {"peer", ports.syncPort},
                                   {"HTTP", ports.httpPort},
                                   {"dashboard", ports.dashboardPort}}) {
    SCOPED_TRACE(name);
    std::vector<int> crowd;
    for (int i = 0; i < kCrowd; ++i) {
      const int fd = silentConnection("127.0.3." + std::to_string(1 + i / 8), port);
      if (fd >= 0) crowd.push_back(fd);
    }
    EXPECT_EQ(crowd.size(), static_cast<std::size_t>(kCrowd));
    std::this_thread::sleep_for(1s);  // the node takes in what it takes
    EXPECT_TRUE(citizenGreeted(ports.moxPort)) << node.output();
    const auto answer = mox::test::httpRequest(ports.httpPort, "GET", "/relay-pool", {}, "", 20s);
    EXPECT_EQ(answer.status, 200);
    for (const int fd : crowd) ::close(fd);
  }
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitExit(10s), 0) << node.output();
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
