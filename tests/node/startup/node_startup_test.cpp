// The real node binary: identity lines across restarts, the operator ID block, a clean stop on
// SIGTERM, a fatal error for a dashboard port that is taken, a lost ledger refused, a data
// folder that only the node's user can read; a usage that starts nothing.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/node_process.h"

namespace {

using namespace std::chrono_literals;
using mox::test::NodePorts;
using mox::test::NodeProcess;
using mox::test::TempDir;

constexpr auto kStartTimeout = 30s;
const std::string kNodeIdLine = "      ✓ Node ID: ";
const std::string kGeneratedLine = "      Generated Node ID: ";
const std::string kBlockTitle = "CANNOT START — operator Quendal ID problem";

std::string idFrom(const std::string& line, const std::string& marker) {
  const auto at = line.find(marker);
  return at == std::string::npos ? std::string() : line.substr(at + marker.size());
}

std::string logFileOf(const TempDir& dir) {
  std::ifstream log(dir.path() / "data" / "logs" / "mox-node.log");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

struct RunResult {
  std::string nodeId;
  bool generated = false;
  std::string output;
};

// Starts a node, waits for it to run, stops it with SIGTERM and checks the clean exit.
RunResult runOnce(const TempDir& dir, const NodeProcess::Env& extra = {}) {
  NodePorts ports;
  auto env = NodeProcess::defaultEnv(dir.path() / "data", ports);
  for (const auto& [k, v] : extra) env[k] = v;
  NodeProcess node(MOX_NODE_EXECUTABLE, env, dir.path());
  RunResult result;
  const auto running = node.waitForLine("[STARTUP] Node running", kStartTimeout);
  EXPECT_TRUE(running) << node.output();
  if (!running) return result;
  result.nodeId = idFrom(*node.waitForLine(kNodeIdLine, 1s), kNodeIdLine);
  if (auto generated = node.waitForLine(kGeneratedLine, 0ms)) {
    result.generated = true;
    EXPECT_EQ(idFrom(*generated, kGeneratedLine), result.nodeId);
  }
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitExit(2s), 0) << "no clean exit within 2 s after SIGTERM\n" << node.output();
  result.output = node.output();
  return result;
}

TEST(NodeStartup, FirstRunGeneratesIdentityAndRestartKeepsIt) {
  TempDir dir;
  // A valid operator ID in lower case with blanks around it is trimmed and accepted.
  const auto first = runOnce(dir, {{"OPERATOR_QUENDAL_ID", "  mox-0123456789abcdef "}});
  EXPECT_TRUE(std::regex_match(first.nodeId, std::regex("[0-9a-f]{64}"))) << first.nodeId;
  EXPECT_TRUE(first.generated);
  EXPECT_EQ(first.output.find("[OPERATOR]"), std::string::npos) << first.output;
  EXPECT_NE(
      first.output.find("      ✓ Tray suppressed (embedded mode — desktop app owns the tray)"),
      std::string::npos);
  EXPECT_NE(first.output.find("[SUPPLY] Invariant OK"), std::string::npos) << first.output;

  const auto second = runOnce(dir);
  EXPECT_EQ(second.nodeId, first.nodeId);
  EXPECT_FALSE(second.generated);
  EXPECT_NE(second.output.find("[OPERATOR] OPERATOR_QUENDAL_ID is not set"), std::string::npos);

  // The same lines, in the log format, land in the log file.
  const auto log = logFileOf(dir);
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\] \\[INFO \\]       ✓ Node ID: " + first.nodeId)))
      << log;
  EXPECT_NE(log.find("[WARN ] [OPERATOR]"), std::string::npos);
}

TEST(NodeStartup, MalformedOperatorIdExitsWithTheBlock) {
  for (const std::string id :
       {"MOX-123", "MOX-0123456789ABCDEG", "0123456789ABCDEF0123", "MOX-0123456789ABCDEF0"}) {
    SCOPED_TRACE(id);
    TempDir dir;
    auto env = NodeProcess::defaultEnv(dir.path() / "data", NodePorts{});
    env["OPERATOR_QUENDAL_ID"] = id;
    NodeProcess node(MOX_NODE_EXECUTABLE, env, dir.path());
    EXPECT_EQ(node.waitExit(10s), 1) << node.output();
    EXPECT_NE(node.output().find(kBlockTitle), std::string::npos) << node.output();
    // The block reaches the log file too; nothing else was created before the check.
    EXPECT_NE(logFileOf(dir).find("[ERROR]   " + kBlockTitle), std::string::npos) << logFileOf(dir);
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "data")) {
      made.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(made, std::vector<std::string>{"logs"});
  }
}

TEST(NodeStartup, AFirstRunJoiningANetworkNeedsAnOperatorId) {
  TempDir dir;
  auto env = NodeProcess::defaultEnv(dir.path() / "data", NodePorts{});
  env["MOX_PEERS"] = "127.0.0.1:" + std::to_string(mox::test::freePort());
  NodeProcess node(MOX_NODE_EXECUTABLE, env, dir.path());
  EXPECT_EQ(node.waitExit(kStartTimeout), 1) << node.output();
  EXPECT_NE(node.output().find(kBlockTitle), std::string::npos) << node.output();
}

TEST(NodeStartup, SettingsRefusalReachesTheLogFile) {
  TempDir dir;
  auto env = NodeProcess::defaultEnv(dir.path() / "data", NodePorts{});
  env["MOX_PORT"] = "port";
  NodeProcess node(MOX_NODE_EXECUTABLE, env, dir.path());
  EXPECT_EQ(node.waitExit(kStartTimeout), 1) << node.output();
  const std::string refusal = "[FATAL] [STARTUP] CANNOT START: MOX_PORT must be a port number";
  EXPECT_NE(node.output().find(refusal), std::string::npos) << node.output();
  EXPECT_NE(logFileOf(dir).find(refusal), std::string::npos) << logFileOf(dir);
}

TEST(NodeStartup, ReadsDotEnvInItsWorkingFolder) {
  TempDir dir;
  NodePorts ports;
  const auto filePort = mox::test::freePort();
  std::ofstream(dir.path() / ".env")
      << "# test settings\nDASHBOARD_PORT=" << filePort << "\nMOX_NO_TRAY=0\n";
  auto env = NodeProcess::defaultEnv(dir.path() / "data", ports);
  env["DASHBOARD_PORT"] = "";  // only the file names it
  NodeProcess node(MOX_NODE_EXECUTABLE, env, dir.path());
  EXPECT_TRUE(
      node.waitForLine("✓ Dashboard: http://127.0.0.1:" + std::to_string(filePort), kStartTimeout))
      << node.output();
  // The environment wins over the file: MOX_NO_TRAY=1 still suppresses the tray.
  EXPECT_EQ(node.countLines("Tray suppressed"), 1u);
  node.signal(SIGTERM);
  EXPECT_EQ(node.waitExit(2s), 0);
}

TEST(NodeStartup, DashboardPortTakenIsAFatalError) {
  TempDir dir;
  NodePorts ports;
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(ports.dashboardPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  NodeProcess node(MOX_NODE_EXECUTABLE, NodeProcess::defaultEnv(dir.path() / "data", ports),
                   dir.path());
  EXPECT_EQ(node.waitExit(kStartTimeout), 1) << node.output();
  EXPECT_NE(node.output().find("DASHBOARD_PORT"), std::string::npos) << node.output();
  ::close(holder);
}

// Paths under the folder (relative) whose mode lets group or others in.
std::vector<std::string> openToOthers(const std::filesystem::path& folder) {
  std::vector<std::string> open;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      open.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
  }
  return open;
}

TEST(NodeStartup, EverythingInTheDataFolderIsOwnerOnly) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto previous = ::umask(022);  // a usual login's mask, which the node must not inherit
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    NodePorts ports;
    NodeProcess node(MOX_NODE_EXECUTABLE, NodeProcess::defaultEnv(data, ports), dir.path());
    ASSERT_TRUE(node.waitForLine("[STARTUP] Node running", kStartTimeout)) << node.output();
    // While it runs: the database with its log and shared memory, logs, keys, certificate.
    EXPECT_TRUE(std::filesystem::exists(data / "node.db-wal"));
    EXPECT_EQ(openToOthers(data), std::vector<std::string>{});
    node.signal(SIGTERM);
    EXPECT_EQ(node.waitExit(2s), 0) << node.output();
    EXPECT_EQ(openToOthers(data), std::vector<std::string>{});
  };
  check("first start");
  // What an older node left readable is narrowed.
  std::filesystem::permissions(data / "node.db", std::filesystem::perms(0644));
  std::filesystem::permissions(data / "logs" / "mox-node.log", std::filesystem::perms(0644));
  check("restart");
  ::umask(previous);
}

TEST(NodeStartup, ALostLedgerIsRefusedUnlessANewOneIsAsked) {
  struct Case {
    const char* name;
    bool empty;  // truncated rather than removed
    const char* title;
  };
  for (const auto& c : {Case{"removed", false, "CANNOT START — the node database is missing"},
                        Case{"emptied", true, "CANNOT START — the node database is empty"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto data = dir.path() / "data";
    const auto first = runOnce(dir);
    ASSERT_FALSE(first.nodeId.empty());
    for (const char* side : {"node.db", "node.db-wal", "node.db-shm"}) {
      std::filesystem::remove(data / side);
    }
    if (c.empty) std::ofstream(data / "node.db").flush();

    NodePorts ports;
    {
      NodeProcess node(MOX_NODE_EXECUTABLE, NodeProcess::defaultEnv(data, ports), dir.path());
      EXPECT_EQ(node.waitExit(kStartTimeout), 1) << node.output();
      EXPECT_NE(node.output().find(c.title), std::string::npos) << node.output();
      EXPECT_NE(node.output().find((data / "node.db").string()), std::string::npos);
      EXPECT_EQ(node.countLines("Genesis"), 0u) << node.output();
    }
    // Asked for on purpose: a new ledger under the same identity.
    const auto fresh = runOnce(dir, {{"MOX_ALLOW_FRESH_LEDGER", "1"}});
    EXPECT_EQ(fresh.nodeId, first.nodeId);
    EXPECT_NE(fresh.output.find("[SUPPLY] Genesis"), std::string::npos) << fresh.output;
  }
}

}  // namespace

// Asking for the usage, or a mistyped argument, must never start a node on the default ports
// and data folder: it answers at once and touches nothing.
TEST(NodeStartup, HelpAndUnknownArgumentsStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* shown;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: mox-node"},
      {{"-h"}, 0, "usage: mox-node"},
      {{"--port=9443"}, 2, "mox-node: unknown argument \"--port=9443\""},
      {{"start"}, 2, "usage: mox-node"},
      {{"release", "--help"}, 0, "usage: mox-node release keygen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    TempDir dir;
    NodePorts ports;
    const auto data = dir.path() / "data";
    NodeProcess node(MOX_NODE_EXECUTABLE, NodeProcess::defaultEnv(data, ports), dir.path(),
                     c.args);
    EXPECT_EQ(node.waitExit(10s), c.code) << node.output();
    const auto output = node.output();
    EXPECT_NE(output.find(c.shown), std::string::npos) << output;
    if (c.args.front() != "release") {
      // The settings it reads, where it reads them, and the folder it would use.
      for (const char* part : {"MOX_PORT", "SYNC_PORT", "MOX_DATA_DIR", ".env",
                               "release keygen|build|sign|adopt"}) {
        EXPECT_NE(output.find(part), std::string::npos) << part << "\n" << output;
      }
      EXPECT_NE(output.find("Data folder: " + data.string()), std::string::npos) << output;
    }
    EXPECT_FALSE(std::filesystem::exists(data));
    for (const auto port : {ports.moxPort, ports.syncPort, ports.httpPort, ports.dashboardPort}) {
      EXPECT_TRUE(mox::test::portIsFree(port)) << port;
    }
  }
}
