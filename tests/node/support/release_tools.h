#pragma once
// Test support for release nodes: the `mox-node release …` commands run against a data folder,
// and a pointer store on loopback (release/sigv4_receiver.py) that keeps uploads and checks
// their signatures with botocore's signer. Header-only; the app's update tests use it too. A
// test target that includes it defines MOX_STORE_RECEIVER, the receiver script's path.

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http_client.h"
#include "node_process.h"

namespace mox::test {

inline const std::string kStoreAccessKey = "MOXTESTACCESSKEY";
inline const std::string kStoreSecret = "mox-test-secret-access-key";

// One `mox-node release …` command against `dataDir`: its exit code and output.
inline std::pair<int, std::string> runRelease(const std::string& executable,
                                              const std::filesystem::path& dataDir,
                                              const std::vector<std::string>& args,
                                              const std::filesystem::path& work) {
  std::vector<std::string> words{"release"};
  words.insert(words.end(), args.begin(), args.end());
  NodeProcess run(executable, {{"MOX_DATA_DIR", dataDir.string()}}, work, words);
  const auto code = run.waitExit(std::chrono::seconds(30));
  return {code.value_or(-1), run.output()};
}

// Makes the data folder's release key, after a first start of the node there when the folder
// is new (the key is sealed with the node's database key); its public key as hex ("" on failure).
inline std::string releaseKeygen(const std::string& executable,
                                 const std::filesystem::path& dataDir,
                                 const std::filesystem::path& work) {
  if (!std::filesystem::exists(dataDir / "node.db")) {
    NodePorts ports;
    auto first = startNode(executable, dataDir, work, ports);
    EXPECT_TRUE(first->waitForLine("[STARTUP] Node running", std::chrono::milliseconds(0)))
        << first->output();
    first->signal(SIGTERM);
    EXPECT_TRUE(first->waitExit(std::chrono::seconds(30)).has_value());
  }
  const auto [code, output] = runRelease(executable, dataDir, {"keygen"}, work);
  EXPECT_EQ(code, 0) << output;
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("Release public key: ([0-9a-f]{64})"))) return "";
  return m[1].str();
}

// The store credentials a release node reads from its data folder (owner-only).
inline void writeStoreCredentials(const std::filesystem::path& dataDir,
                                  const std::string& secret = kStoreSecret) {
  std::filesystem::create_directories(dataDir);
  const auto file = dataDir / "release-credentials";
  std::ofstream(file) << "access_key_id=" << kStoreAccessKey << "\nsecret_access_key=" << secret
                      << "\n";
  ::chmod(file.c_str(), 0600);
}

// The pointer store, on a port chosen beforehand so that nodes can be told of it before it runs.
class PointerStore {
 public:
  PointerStore(std::uint16_t port, const std::filesystem::path& work) : _port(port) {
    const std::filesystem::path script = MOX_STORE_RECEIVER;
    // Debian's interpreter, with Debian's botocore.
    _process = std::make_unique<NodeProcess>(
        "/usr/bin/python3", NodeProcess::Env{}, work,
        std::vector<std::string>{script.string(), "--port", std::to_string(port), "--access-key",
                                 kStoreAccessKey, "--secret", kStoreSecret});
    EXPECT_TRUE(_process->waitForLine("LISTENING", std::chrono::seconds(20))) << _process->output();
  }
  std::uint16_t port() const { return _port; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
  }
  std::size_t stored(const std::string& path) const {
    return _process->countLines("STORED " + path + " ");
  }
  HttpAnswer get(const std::string& path) const { return httpRequest(_port, "GET", path); }
  std::string output() const { return _process->output(); }

 private:
  std::uint16_t _port;
  std::unique_ptr<NodeProcess> _process;
};

}  // namespace mox::test
