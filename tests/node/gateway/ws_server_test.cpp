// The node's TLS WebSocket server against a connection it dials itself, over loopback: frames
// of every size cross both ways whole and in order, and a close ends both sides.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "common/json/json.h"
#include "gateway/tls_certificate.h"
#include "gateway/ws_server.h"

namespace mox::node {
namespace {

using json::Json;
using namespace std::chrono_literals;

TEST(WsServerTest, FramesOfEverySizeCrossBothWaysInOrderAndACloseEndsBothSides) {
  // The pools outlive the loop, as in the node: the loop's queue still holds the accept loop,
  // whose waiting socket is bound to a strand of the network pool.
  asio::thread_pool network(2);
  asio::thread_pool handshakes(1);
  asio::io_context io;
  const auto identity = makeTlsIdentity("ws-server-test");

  // Around one TLS record (16 KiB), several records, more than one read from the socket takes
  // (64 KiB), and close to the frame limit.
  const std::vector<std::size_t> sizes{0,         1,          300, 16 * 1024 - 40, 16 * 1024 + 7,
                                       70 * 1024, 900 * 1024, 5};
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string payload(sizes[i], static_cast<char>('a' + i));
    sent.push_back(json::compact(Json{{"n", i}, {"payload", payload}}));
  }

  std::vector<std::string> atServer;
  std::vector<std::string> atClient;
  bool serverClosed = false;
  bool clientClosed = false;
  ws::LinkPtr dialled;
  std::string dialError;
  auto finished = [&] {
    if (serverClosed && clientClosed) io.stop();
  };

  ws::ServerEvents serverEvents;
  serverEvents.json = [&](const ws::LinkPtr& link, Json&& frame) {
    atServer.push_back(json::compact(frame));
    link->sendText(atServer.back());  // echoed
  };
  serverEvents.closed = [&](const ws::LinkPtr&) {
    serverClosed = true;
    finished();
  };
  ws::ServerOptions serverOptions;
  serverOptions.handshakes = handshakes.get_executor();
  ws::Server server(io, network.get_executor(), identity, serverEvents, serverOptions);
  server.listen("127.0.0.1", 0);

  ws::ServerEvents clientEvents;
  clientEvents.json = [&](const ws::LinkPtr& link, Json&& frame) {
    atClient.push_back(json::compact(frame));
    if (atClient.size() == sent.size()) link->close(1000, "done");
  };
  clientEvents.closed = [&](const ws::LinkPtr&) {
    clientClosed = true;
    finished();
  };
  ws::Server client(io, network.get_executor(), identity, clientEvents);
  client.dial("127.0.0.1", server.port(), [&](const ws::LinkPtr& link, const std::string& error) {
    dialled = link;
    dialError = error;
    if (!link) return io.stop();
    for (const auto& frame : sent) link->sendText(frame);
  });

  io.run_for(60s);
  ASSERT_TRUE(dialled) << dialError;
  EXPECT_EQ(atServer, sent);
  EXPECT_EQ(atClient, sent);
  EXPECT_TRUE(serverClosed);
  EXPECT_TRUE(clientClosed);
}

}  // namespace
}  // namespace mox::node
