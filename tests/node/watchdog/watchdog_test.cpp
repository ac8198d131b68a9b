// The node under a service manager: a notify socket owned by the test hears READY=1 once the
// node runs, WATCHDOG=1 at half the watchdog period, and STOPPING=1 at SIGTERM. The heartbeats
// come from the event loop, so a loop that is held up sends none, and none follow a stop.

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "support/node_process.h"
#include "watchdog/watchdog.h"

namespace {

using namespace std::chrono_literals;
using mox::test::NodePorts;
using mox::test::TempDir;

// The service manager's end: a unix datagram socket bound to a path.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : _path(path.string()) {
    _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, _path.c_str(), sizeof addr.sun_path - 1);
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind the notify socket");
    }
  }
  ~NotifySocket() { ::close(_fd); }
  const std::string& path() const { return _path; }

  // The next datagram, nothing when none came within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit) {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[1024];
    const auto n = ::recv(_fd, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // Reads until `wanted` arrives; every other datagram on the way is added to `skipped`.
  bool waitFor(const std::string& wanted, std::chrono::milliseconds limit,
               std::vector<std::string>& skipped) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto message = receive(std::max(left, 1ms));
      if (!message) continue;
      if (*message == wanted) return true;
      skipped.push_back(*message);
    }
    return false;
  }

 private:
  std::string _path;
  int _fd = -1;
};

TEST(Watchdog, ServiceManagerHearsReadyHeartbeatsAndStopping) {
  TempDir dir;
  NotifySocket manager(dir.path() / "notify");
  NodePorts ports;
  auto node = mox::test::startNode(MOX_NODE_EXECUTABLE, dir.path() / "data", dir.path(), ports,
                                   {{"NOTIFY_SOCKET", manager.path()},
                                    {"WATCHDOG_USEC", "400000"}});
  ASSERT_TRUE(node->waitForLine("[STARTUP] Node running", 1ms)) << node->output();
  EXPECT_TRUE(node->waitForLine("Watchdog: systemd heartbeat every 200 ms", 1ms))
      << node->output();

  // A start that lost its port to another test said STOPPING=1 before its retry; the node that
  // runs says READY=1 before any heartbeat.
  std::vector<std::string> before;
  ASSERT_TRUE(manager.waitFor("READY=1", 10s, before));
  for (const auto& message : before) EXPECT_EQ(message, "STOPPING=1");

  for (int beat = 0; beat < 3; ++beat) {
    std::vector<std::string> other;
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", 10s, other)) << "heartbeat " << beat;
    EXPECT_TRUE(other.empty()) << other.front();
  }

  node->signal(SIGTERM);
  std::vector<std::string> beforeStop;
  EXPECT_TRUE(manager.waitFor("STOPPING=1", 10s, beforeStop));
  for (const auto& message : beforeStop) EXPECT_EQ(message, "WATCHDOG=1");
  EXPECT_EQ(node->waitExit(10s), 0) << node->output();
  EXPECT_FALSE(manager.receive(0ms));
}

// Counts what the component asks of the platform.
class CountingWatchdog final : public mox::node::PlatformWatchdog {
 public:
  explicit CountingWatchdog(std::atomic<int>& beats, std::atomic<int>& stops)
      : _beats(beats), _stops(stops) {}
  void arm() override {}
  void heartbeat() override { ++_beats; }
  void disarm() override { ++_stops; }
  std::optional<std::chrono::microseconds> heartbeatInterval() const override { return 10ms; }

 private:
  std::atomic<int>& _beats;
  std::atomic<int>& _stops;
};

TEST(Watchdog, HeartbeatsStopWhileTheLoopIsHeldAndAfterStop) {
  boost::asio::io_context io;
  std::atomic<int> beats = 0, stops = 0;
  mox::node::WatchdogComponent watchdog(io,
                                        std::make_unique<CountingWatchdog>(beats, stops));
  boost::asio::co_spawn(io, watchdog.start(), boost::asio::detached);
  io.poll();
  io.restart();
  watchdog.running();
  for (int i = 0; i < 500 && beats < 2; ++i) io.run_for(10ms);
  ASSERT_GE(beats, 2);

  // A handler that keeps the loop for many periods: no heartbeat gets out meanwhile.
  int duringHold = -1;
  boost::asio::post(io, [&] {
    const int atStart = beats;
    std::this_thread::sleep_for(200ms);
    duringHold = beats - atStart;
  });
  for (int i = 0; i < 100 && duringHold < 0; ++i) io.run_for(10ms);
  EXPECT_EQ(duringHold, 0);
  const int afterHold = beats;
  for (int i = 0; i < 500 && beats == afterHold; ++i) io.run_for(10ms);
  EXPECT_GT(beats, afterHold) << "heartbeats resume with the loop";

  watchdog.stop();
  EXPECT_EQ(stops, 1);
  const int atStop = beats;
  io.restart();
  io.run_for(100ms);
  EXPECT_EQ(beats, atStop);
}

}  // namespace
