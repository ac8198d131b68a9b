// `node on|off|status` of the real MoxNode --cli executable with the real mox-node: the node
// outlives the command that started it, runs with the app's data folder and environment, and
// `node off` stops that recorded process and no other, even one on the node's own port.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../node/support/node_process.h"
#include "cli/cli_process.h"
#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "common/json/json.h"

namespace {

using mox::json::Json;
using mox::test::ProcessResult;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool alive(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe");
}

bool waitGone(pid_t pid, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Another program, not ours: listens on a port and answers every HTTP request with a page.
class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      throw std::runtime_error("foreign listener cannot bind");
    }
    _pid = ::fork();
    if (_pid == 0) {
      for (;;) {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        char buffer[2048];
        [[maybe_unused]] auto n = ::read(client, buffer, sizeof buffer);
        const char reply[] =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        [[maybe_unused]] auto w = ::write(client, reply, sizeof reply - 1);
        ::close(client);
      }
    }
    ::close(fd);
  }
  ~ForeignListener() {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  pid_t pid() const { return _pid; }

 private:
  pid_t _pid = -1;
};

class CliNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_home.isValid() && _temp.isValid() && _install.isValid());
    _env = {{"MOX_APP_DATA_DIR", _home.path().toStdString()},
            {"TEMP", _temp.path().toStdString()},
            {"MOX_PORT", std::to_string(_ports.moxPort)},
            {"SYNC_PORT", std::to_string(_ports.syncPort)},
            {"MOX_HTTP_PORT", std::to_string(_ports.httpPort)},
            {"DASHBOARD_PORT", std::to_string(_ports.dashboardPort)}};
    // The app from an installation folder without a node of its own: development builds find
    // the node through MOX_DEV_NODE_DIR.
    _app = std::filesystem::path(_install.path().toStdString()) / "MoxNode";
    std::filesystem::copy_file(mox::test::binDir() / "MoxNode", _app);
  }
  void TearDown() override {
    // Never leave a node behind, whatever the test did.
    cli({"node", "off"});
  }

  ProcessResult cli(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> full{"--cli"};
    full.insert(full.end(), args.begin(), args.end());
    auto env = _env;
    env["MOX_DEV_NODE_DIR"] = mox::test::binDir().string();
    for (const auto& [k, v] : extra) env[k] = v;
    if (env["MOX_DEV_NODE_DIR"].empty()) env.erase("MOX_DEV_NODE_DIR");
    return mox::test::runProcess(_app.string(), full, env);
  }
  std::string pidFile() const { return _home.path().toStdString() + "/app-support/mox-node.pid"; }
  std::string dataDir() const { return _home.path().toStdString() + "/app-support/mox-node-data"; }

  QTemporaryDir _home;
  QTemporaryDir _temp;
  QTemporaryDir _install;
  mox::test::NodePorts _ports;
  std::map<std::string, std::string> _env;
  std::filesystem::path _app;
};

TEST_F(CliNode, OnStatusOff) {
  const std::string phrase = mox::ids::Bip39::entropyToMnemonic(mox::crypto::randomBytes(16));
  std::istringstream words(phrase);
  std::vector<std::string> list;
  for (std::string w; words >> w;) list.push_back(w);
  const std::string id = mox::ids::Bip39::mnemonicToQuendalId(list);
  ASSERT_EQ(cli({"restore", "--seed", phrase}).code, 0);
  const std::string url = "wss://127.0.0.1:" + std::to_string(_ports.moxPort);

  // Nothing runs yet; `node` alone is `node status`, which says why the node is unreachable.
  const auto before = cli({"node"});
  EXPECT_EQ(before.code, 1);
  const auto beforeLines = lines(before.out);
  ASSERT_EQ(beforeLines.size(), 3u) << before.out;
  EXPECT_EQ(beforeLines[0], "local full node : not running");
  EXPECT_EQ(beforeLines[1], "queried         : " + url + "  (UNREACHABLE)");
  EXPECT_EQ(beforeLines[2].rfind("reason          : ", 0), 0u);
  EXPECT_GT(beforeLines[2].size(), std::string("reason          : ").size()) << before.out;
  const auto beforeJson = mox::json::parse(cli({"node", "status", "--json"}).out);
  ASSERT_TRUE(beforeJson);
  EXPECT_FALSE(mox::json::getString(*beforeJson, "error").empty());

  // Without a node beside the app nor a development folder: nothing to start.
  const auto missing = cli({"node", "on"}, {{"MOX_DEV_NODE_DIR", ""}});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: Bundled node runtime not found next to this executable.\n");

  const auto on = cli({"node", "start"});
  ASSERT_EQ(on.code, 0) << on.out << on.err;
  const auto started = mox::json::parse(
      std::string(std::istreambuf_iterator<char>(std::ifstream(pidFile()).rdbuf()), {}));
  ASSERT_TRUE(started);
  const auto pid = static_cast<pid_t>(mox::json::getInt(*started, "pid", 0));
  EXPECT_EQ(on.out, "Full node started (pid " + std::to_string(pid) + ") — serving on :" +
                        std::to_string(_ports.moxPort) + "/:" + std::to_string(_ports.syncPort) +
                        "/:" + std::to_string(_ports.dashboardPort) + ".\n");
  // The command has ended; its node serves on, from the app's data folder.
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(mox::json::getString(*started, "executable"),
            std::filesystem::canonical(mox::test::binDir() / "mox-node").string());
  EXPECT_TRUE(std::filesystem::exists(dataDir() + "/node.db"));

  const auto again = cli({"node", "on", "--json"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "{\"ok\":true,\"already_running\":true}\n");

  const auto status = cli({"node", "status"});
  ASSERT_EQ(status.code, 0) << status.out << status.err;
  const auto shown = lines(status.out);
  ASSERT_EQ(shown.size(), 11u) << status.out;
  EXPECT_EQ(shown[0], "local full node : RUNNING (dashboard :" +
                          std::to_string(_ports.dashboardPort) + " up)");
  EXPECT_EQ(shown[1], "queried         : " + url + "  (reachable)");
  EXPECT_EQ(shown[2].size(), std::string("node id         : ").size() + 16 + 3);  // "…"
  EXPECT_EQ(shown[3].rfind("version         : ", 0), 0u);
  EXPECT_EQ(shown[4], "connected clients: 1   <-- citizens served right now");
  EXPECT_EQ(shown[6], "enrolled citizens: 0");
  EXPECT_EQ(shown[7].rfind("uptime          : 0h 0m ", 0), 0u) << shown[7];
  EXPECT_EQ(shown[8], "MOX circulation : 0 MOX");
  // The node got the app's environment: the wallet's citizen is its operator.
  EXPECT_EQ(shown[10], "operator id     : " + id);
  const auto json = mox::json::parse(cli({"node", "status", "--json"}).out);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["local_node_running"], true);
  EXPECT_EQ((*json)["url"], url);
  EXPECT_EQ(mox::json::getInt((*json)["stats"], "uptime_sec", -1) >= 0, true);
  // An installation without a wallet sends no greeting, and still gets the figures.
  QTemporaryDir bare;
  const auto anonymous = cli({"node", "status"}, {{"MOX_APP_DATA_DIR", bare.path().toStdString()}});
  EXPECT_EQ(anonymous.code, 0);
  EXPECT_EQ(lines(anonymous.out).size(), 11u) << anonymous.out;

  const auto off = cli({"node", "stop"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "Full node stopped (pid " + std::to_string(pid) + ").\n");
  EXPECT_TRUE(waitGone(pid));
  EXPECT_FALSE(std::filesystem::exists(pidFile()));
  const auto offAgain = cli({"node", "off", "--json"});
  EXPECT_EQ(offAgain.code, 0);
  EXPECT_EQ(offAgain.out, "{\"ok\":false,\"detail\":\"\"}\n");
  EXPECT_EQ(cli({"node", "status"}).code, 1);
}

TEST_F(CliNode, ForeignProcessOnTheNodesPortIsNeitherTakenForTheNodeNorStopped) {
  ForeignListener foreign(_ports.dashboardPort);
  // Something answers on the dashboard port, but it is not our node.
  const auto status = cli({"node", "status", "--json"});
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(status.out.find("\"local_node_running\":false"), std::string::npos) << status.out;

  // So the node is started, cannot have its port, and ends: reported with its last lines.
  const auto on = cli({"node", "on"});
  EXPECT_EQ(on.code, 1);
  EXPECT_EQ(on.out, "");
  EXPECT_NE(on.err.find("error: The node exited during start-up (pid "), std::string::npos)
      << on.err;
  EXPECT_NE(on.err.find("Its last lines:\n"), std::string::npos) << on.err;
  EXPECT_NE(on.err.find("CANNOT START: the operator dashboard cannot listen on 127.0.0.1:" +
                        std::to_string(_ports.dashboardPort)),
            std::string::npos)
      << on.err;
  EXPECT_FALSE(std::filesystem::exists(pidFile()));

  // A record whose process id now belongs to another program: that program is left alone.
  std::ofstream(pidFile()) << mox::json::compact(
      Json{{"pid", foreign.pid()},
           {"executable", (mox::test::binDir() / "mox-node").string()},
           {"data_dir", dataDir()},
           {"started_at_ms", 0}});
  const auto off = cli({"node", "off"});
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.out, "No MOX node process was holding the ports.\n");
  EXPECT_TRUE(alive(foreign.pid()));
  EXPECT_FALSE(std::filesystem::exists(pidFile()));  // a stale record is dropped
}

// An ordinary user may not bind ports below 1024; the node then ends at once. Root here can, so
// a stand-in node ends the way the real one does for such a user.
TEST_F(CliNode, ANodeRefusedALowPortSaysWhatToDo) {
  QTemporaryDir standIn;
  const std::filesystem::path node = standIn.path().toStdString() + "/mox-node";
  std::filesystem::copy_file(MOX_STANDIN_NODE, node);
  const std::map<std::string, std::string> env{
      {"MOX_DEV_NODE_DIR", standIn.path().toStdString()},
      {"MOX_PORT", "443"},
      {"MOX_STANDIN_NODE_SAYS",
       "[12:00:00] [FATAL] [STARTUP] CANNOT START: citizen gateway cannot listen on port 443: "
       "Permission denied"}};
  const auto on = cli({"node", "on"}, env);
  EXPECT_EQ(on.code, 1);
  const auto shown = lines(on.err);
  ASSERT_FALSE(shown.empty()) << on.err;
  EXPECT_EQ(shown.back(),
            "Port 443 needs privileges this user does not have: set MOX_PORT to a port above 1024 "
            "(for example MOX_PORT=8443), or let the node bind low ports: sudo setcap "
            "cap_net_bind_service=+ep " +
                node.string());
  const auto json = mox::json::parse(cli({"node", "on", "--json"}, env).out);
  ASSERT_TRUE(json);
  EXPECT_EQ(mox::json::getString(*json, "advice"), shown.back());
}

}  // namespace
