#pragma once
// Test support: real mox-node processes on loopback that join one mesh, each driven with the
// protocol probe as a citizen. Header-only; used by every test folder whose tests need nodes
// that meet.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "support/http_client.h"
#include "support/node_process.h"
#include "support/probe_citizen.h"
#include "support/probe_run.h"

namespace mox::test {

using namespace std::chrono_literals;

inline constexpr const char* kOperator = "MOX-0123456789ABCDEF";  // joining a network needs one

// Polls `done` every 50 ms until it holds or `timeout` passes.
template <typename F>
bool eventually(F done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class MeshNode {
 public:
  explicit MeshNode(std::vector<const MeshNode*> bootstrap = {})
      : _bootstrap(std::move(bootstrap)) {}

  // Starts the node; on its first start, ports another process took meanwhile are chosen
  // afresh, and on a restart (same ports, as a node keeps its address) tried again.
  void start() {
    for (int attempt = 1;; ++attempt) {
      auto env = NodeProcess::defaultEnv(_dir.path() / "data", ports);
      env["OPERATOR_QUENDAL_ID"] = kOperator;
      for (const auto& [key, value] : settings) env[key] = value;
      for (const auto* peer : _bootstrap) {
        auto& peers = env["MOX_PEERS"];
        peers += (peers.empty() ? "" : ",") + std::string("127.0.0.1:") +
                 std::to_string(peer->ports.syncPort);
      }
      _process = std::make_unique<NodeProcess>(MOX_NODE_EXECUTABLE, env, _dir.path());
      const bool running = _process->waitForLine("Node running", 60s).has_value();
      // A taken public HTTP port does not stop the node (it falls back), but this test would
      // then ask another process for the pool.
      const bool httpMoved = _process->output().find("[HTTP] public port") != std::string::npos;
      if (running && !httpMoved) break;
      if (running) kill();
      const bool portTaken =
          httpMoved || _process->output().find("Address already in use") != std::string::npos;
      ASSERT_TRUE(portTaken && attempt < 4) << _process->output();
      if (nodeId.empty()) {
        ports = NodePorts{};
      } else {
        std::this_thread::sleep_for(500ms);
      }
    }
    const auto line = _process->waitForLine("Node ID: ", 1s);
    ASSERT_TRUE(line);
    nodeId = line->substr(line->find("Node ID: ") + 9, 64);
  }
  void kill() {
    _process->signal(SIGKILL);
    _process->waitExit(10s);
  }

  // The 12-hex prefixes of the peers this run has verified.
  std::set<std::string> verified() const {
    static const std::regex pattern(R"(\[MESH\] Peer ([0-9a-f]{12}) verified)");
    std::set<std::string> ids;
    for (const auto& line : _process->lines()) {
      std::smatch m;
      if (std::regex_search(line, m, pattern)) ids.insert(m[1]);
    }
    return ids;
  }
  bool meets(const std::vector<const MeshNode*>& others, std::chrono::milliseconds timeout) const {
    return eventually(
        [&] {
          const auto ids = verified();
          for (const auto* other : others) {
            if (!ids.contains(other->nodeId.substr(0, 12))) return false;
          }
          return true;
        },
        timeout);
  }
  std::size_t linesWith(const std::string& text) const { return _process->countLines(text); }
  // Where the node keeps its data (a test may prepare the database before the first start).
  std::filesystem::path dataDir() const { return _dir.path() / "data"; }
  std::string output() const { return _process->output(); }

  std::string probeCommand(const ProbeCitizen& c, const std::vector<std::string>& args) const {
    return ::mox::test::probeCommand(MOX_NODE_EXECUTABLE, ports.moxPort, c, args);
  }
  std::vector<json::Json> probe(const ProbeCitizen& c, const std::vector<std::string>& args) const {
    return ProbeRun(probeCommand(c, args)).join();
  }
  // A session that stays until a frame of `until` arrives or `waitMs` pass in silence.
  std::unique_ptr<ProbeRun> session(const ProbeCitizen& c, const std::string& until,
                                    int waitMs = 30'000) const {
    std::vector<std::string> args{"--wait", std::to_string(waitMs)};
    if (!until.empty()) args.insert(args.end(), {"--until", until});
    auto run = std::make_unique<ProbeRun>(probeCommand(c, args));
    EXPECT_TRUE(run->waitFor("HELLO_ACK", 20s));
    return run;
  }
  json::Json send(const ProbeCitizen& from, const json::Json& frame,
                  const std::string& resultType) const {
    const auto found = ofType(
        probe(from, {"--wait", "8000", "--until", resultType, "--send", json::compact(frame)}),
        resultType);
    return found.empty() ? json::Json() : found.front();
  }

  std::vector<std::string> poolNodeIds() const {
    const auto answer = httpRequest(ports.httpPort, "GET", "/relay-pool");
    std::vector<std::string> ids;
    if (auto feed = json::parse(answer.body)) {
      for (const auto& node : (*feed)["payload"]["nodes"]) ids.push_back(node["node_id"]);
    }
    return ids;
  }

  NodePorts ports;
  std::map<std::string, std::string> settings;  // more environment for the node
  std::string nodeId;

 private:
  std::vector<const MeshNode*> _bootstrap;
  TempDir _dir;
  std::unique_ptr<NodeProcess> _process;
};

// Three nodes: b first, a and c knowing only b.
class ThreeNodes {
 public:
  ThreeNodes() : a({&b}), c({&b}) {
    b.start();
    a.start();
    c.start();
    EXPECT_TRUE(a.meets({&b, &c}, 30s)) << a.output();
    EXPECT_TRUE(b.meets({&a, &c}, 30s)) << b.output();
    EXPECT_TRUE(c.meets({&a, &b}, 30s)) << c.output();
  }
  MeshNode b;
  MeshNode a;
  MeshNode c;
};

}  // namespace mox::test
