// The node's HTTP server on a real loopback socket: a body over the limit is answered, and at
// its cap on connections a newcomer takes the place of one that waits idle.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/json/json.h"
#include "http/http_server.h"
#include "support/http_client.h"

namespace mox::node::http {
namespace {

using namespace std::chrono_literals;

// A server on its own thread; the handler answers at once, or waits while `hold` is set.
class ServerOnThread {
 public:
  explicit ServerOnThread(ServerOptions options) {
    _server = std::make_unique<Server>(
        _io,
        [this](const Request& request) -> asio::awaitable<Response> {
          while (_hold) {
            asio::steady_timer pause(_io, 10ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          co_return Response::text(200, "seen " + std::to_string(request.body.size()));
        },
        options);
    _server->listen("127.0.0.1", 0);
    _thread = std::thread([this] { _io.run(); });
  }
  ~ServerOnThread() {
    _hold = false;
    asio::post(_io, [this] {
      _server->stop();
      _work.reset();
    });
    _thread.join();
  }
  std::uint16_t port() const { return _server->port(); }
  void hold(bool on) { _hold = on; }

 private:
  asio::io_context _io;
  asio::executor_work_guard<asio::io_context::executor_type> _work{_io.get_executor()};
  std::unique_ptr<Server> _server;
  std::atomic<bool> _hold = false;
  std::thread _thread;
};

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Whether the server has closed the connection within the wait.
bool closedWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(HttpServer, ABodyOverTheLimitIsAnsweredWithTheJsonRefusal) {
  ServerOptions options;
  options.bodyLimit = 64 * 1024;
  ServerOnThread server(options);
  for (const std::size_t size : {options.bodyLimit, options.bodyLimit + 1, 4 * options.bodyLimit}) {
    SCOPED_TRACE(size);
    const auto answer = test::httpRequest(server.port(), "POST", "/mox-login/check-app",
                                          {{"Content-Type", "application/json"}},
                                          std::string(size, 'x'));
    if (size <= options.bodyLimit) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "seen " + std::to_string(size));
      continue;
    }
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.header("content-type").value_or("").rfind("application/json", 0), 0u);
    const auto body = json::parse(answer.body);
    ASSERT_TRUE(body) << answer.body;
    EXPECT_EQ((*body)["success"], false);
    EXPECT_EQ((*body)["error"], "PAYLOAD_TOO_LARGE");
  }
}

TEST(HttpServer, AtItsCapANewcomerTakesThePlaceOfTheLongestIdle) {
  ServerOptions options;
  options.maxConnections = 3;
  ServerOnThread server(options);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connectTo(server.port()));
    std::this_thread::sleep_for(20ms);  // so that they wait in this order
  }
  // Answered, in the place of the first one.
  EXPECT_EQ(test::httpRequest(server.port(), "GET", "/").status, 200);
  EXPECT_TRUE(closedWithin(idle[0], 2s));
  EXPECT_FALSE(closedWithin(idle[1], 100ms));
  for (const int fd : idle) ::close(fd);
  std::this_thread::sleep_for(100ms);

  // Connections busy with a request are never cut off: the newcomer is.
  server.hold(true);
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] { EXPECT_EQ(test::httpRequest(server.port(), "GET", "/").status, 200); });
  }
  std::this_thread::sleep_for(300ms);
  const int newcomer = connectTo(server.port());
  EXPECT_TRUE(closedWithin(newcomer, 2s));
  ::close(newcomer);
  server.hold(false);
  for (auto& t : busy) t.join();
}

}  // namespace
}  // namespace mox::node::http
