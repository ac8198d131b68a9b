#pragma once
// Test support: one real mox-node in a data folder of the test's choosing (so that it can be
// stopped, its database edited, and started again), on free ports, that dials the meshes of
// `peers` at start and is spoken to through mox-probe. Header-only; the including test target
// defines MOX_NODE_EXECUTABLE.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "support/node_process.h"
#include "support/probe_citizen.h"
#include "support/probe_run.h"

namespace mox::test {

class ProbeNode {
 public:
  // `operatorId`: the citizen the node runs for; one the network's ledger holds, when `peers`
  // already serve citizens (their vetting refuses an operator they do not know).
  explicit ProbeNode(const std::filesystem::path& home, std::vector<const ProbeNode*> peers = {},
                     std::string operatorId = "MOX-0123456789ABCDEF")
      : _home(home), _peers(std::move(peers)), _operatorId(std::move(operatorId)) {
    start();
  }

  // Every start takes free ports afresh: nothing here dials a node that restarted.
  void start() {
    using namespace std::chrono_literals;
    _ports = NodePorts{};
    auto env = NodeProcess::defaultEnv(dataDir(), _ports);
    env["OPERATOR_QUENDAL_ID"] = _operatorId;  // joining a network needs one
    for (const auto* peer : _peers) {
      auto& list = env["MOX_PEERS"];
      list += (list.empty() ? "" : ",") + std::string("127.0.0.1:") +
              std::to_string(peer->_ports.syncPort);
    }
    _process = std::make_unique<NodeProcess>(MOX_NODE_EXECUTABLE, env, _home);
    ASSERT_TRUE(_process->waitForLine("Node running", 60s)) << _process->output();
    const auto line = _process->waitForLine("Node ID: ", 1s);
    ASSERT_TRUE(line);
    _nodeId = line->substr(line->find("Node ID: ") + 9, 64);
  }
  bool meets(const ProbeNode& other, std::chrono::seconds timeout) const {
    return _process
        ->waitForLine("[MESH] Peer " + other._nodeId.substr(0, 12) + " verified", timeout)
        .has_value();
  }
  void stop() {
    using namespace std::chrono_literals;
    _process->signal(SIGTERM);
    EXPECT_EQ(_process->waitExit(10s), 0) << _process->output();
  }
  std::filesystem::path dataDir() const { return _home / "data"; }
  const std::string& nodeId() const { return _nodeId; }
  NodeProcess& process() { return *_process; }
  const NodePorts& ports() const { return _ports; }

  std::string command(const ProbeCitizen& c, const std::vector<std::string>& args) const {
    return probeCommand(MOX_NODE_EXECUTABLE, _ports.moxPort, c, args);
  }
  // Every line up to the reply of type `reply` to `frame`.
  std::vector<json::Json> exchange(const ProbeCitizen& c, const json::Json& frame,
                                   const std::string& reply) const {
    return ProbeRun(
               command(c, {"--wait", "10000", "--until", reply, "--send", json::compact(frame)}))
        .join();
  }
  // The last reply of type `reply` to `frame`.
  json::Json one(const ProbeCitizen& c, const json::Json& frame, const std::string& reply) const {
    const auto found = ofType(exchange(c, frame, reply), reply);
    return found.empty() ? json::Json() : found.back();
  }
  // `c` enrolled here (a new citizen unless given one).
  ProbeCitizen enrolled(ProbeCitizen c = ProbeCitizen::make()) const {
    const auto result = ofType(ProbeRun(command(c, {"--enrol"})).join(), "PALM_EMBEDDING_RESULT");
    EXPECT_EQ(result.size(), 1u);
    return c;
  }

 private:
  std::filesystem::path _home;
  std::vector<const ProbeNode*> _peers;
  std::string _operatorId;
  NodePorts _ports;
  std::unique_ptr<NodeProcess> _process;
  std::string _nodeId;
};

}  // namespace mox::test
