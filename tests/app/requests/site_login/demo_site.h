#pragma once
// The demo site (tools/site-login-demo) as the website of the site sign-in tests: run by Debian's
// python3 on a free loopback port for as long as the object lives, talking to a node's public
// HTTP port and reading the registration answer from a file once it exists.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../../../node/support/http_client.h"
#include "../../../node/support/node_process.h"
#include "common/json/json.h"

namespace mox::test {

class DemoSite {
 public:
  DemoSite(std::uint16_t nodeHttpPort, const std::filesystem::path& registration) {
    for (int attempt = 0; attempt < 5 && !_ready; ++attempt) {
      _port = test::freePort();
      const std::string node = "http://127.0.0.1:" + std::to_string(nodeHttpPort);
      const std::string port = std::to_string(_port);
      const std::string reg = registration.string();
      _pid = ::fork();
      if (_pid == 0) {
        const char* argv[] = {"/usr/bin/python3", MOX_DEMO_SITE,    "--node",
                              node.c_str(),       "--registration", reg.c_str(),
                              "--port",           port.c_str(),     nullptr};
        ::execv(argv[0], const_cast<char**>(argv));
        ::_exit(127);
      }
      for (int i = 0; i < 100 && !_ready; ++i) {
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
          _pid = -1;  // the port was taken, or python failed: try again
          break;
        }
        try {
          _ready = httpRequest(_port, "GET", "/").status == 200;
        } catch (const std::exception&) {
          ::usleep(100'000);
        }
      }
    }
  }
  ~DemoSite() {
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  bool ready() const { return _ready; }
  std::string callbackUrl() const {
    return "http://127.0.0.1:" + std::to_string(_port) + "/callback";
  }
  mox::json::Json get(const std::string& target) const {
    return mox::json::parse(httpRequest(_port, "GET", target).body).value_or(mox::json::Json());
  }
  mox::json::Json post(const std::string& target, const mox::json::Json& body) const {
    return mox::json::parse(httpRequest(_port, "POST", target,
                                        {{"Content-Type", "application/json"}},
                                        mox::json::compact(body))
                                .body)
        .value_or(mox::json::Json());
  }
  // The verified callbacks of one event, waiting up to 10 s for the first.
  std::vector<mox::json::Json> events(const std::string& event) const {
    std::vector<mox::json::Json> out;
    for (int i = 0; i < 100 && out.empty(); ++i) {
      for (const auto& e : get("/events")) {
        if (mox::json::getString(e, "event") == event) out.push_back(e);
      }
      if (out.empty()) ::usleep(100'000);
    }
    return out;
  }

 private:
  std::uint16_t _port = 0;
  pid_t _pid = -1;
  bool _ready = false;
};

}  // namespace mox::test
