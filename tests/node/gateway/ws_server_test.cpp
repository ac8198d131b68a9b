// The node's TLS WebSocket server against connections it dials itself, over loopback: frames
// of every size cross both ways whole and in order, and a close ends both sides; handshakes take
// turns.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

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

TEST(WsServerTest, HandshakesTakeTurnsSilentOnesHoldNoneAStallLosesItsTurnAStopEndsTheWaiting) {
  asio::thread_pool network(2);
  asio::thread_pool handshakes(1);
  asio::io_context io;
  const auto identity = makeTlsIdentity("ws-server-turns");
  // The answers come from the pools: the loop waits for them even when it has nothing queued.
  auto busy = asio::make_work_guard(io);

  int opened = 0;
  ws::ServerEvents serverEvents;
  serverEvents.opened = [&](const ws::LinkPtr&) { ++opened; };
  ws::ServerOptions serverOptions;
  serverOptions.handshakes = handshakes.get_executor();
  serverOptions.handshakesAtOnce = 1;
  serverOptions.longestHandshakeTurn = 1s;
  // Longer than the test may run: a turn held until a time-out would show as a hang.
  serverOptions.handshakeTimeout = std::chrono::seconds(300);
  auto server =
      std::make_unique<ws::Server>(io, network.get_executor(), identity, serverEvents, serverOptions);
  server->listen("127.0.0.1", 0);
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server->port());

  // Connected, but never a byte: it takes no turn from the others.
  asio::ip::tcp::socket silent(io);
  silent.connect(at);

  ws::Server client(io, network.get_executor(), identity, {});
  constexpr int kClients = 6;
  int dialled = 0;
  std::vector<std::string> errors;
  for (int i = 0; i < kClients; ++i) {
    client.dial("127.0.0.1", server->port(), [&](const ws::LinkPtr& link, const std::string& error) {
      if (!link) errors.push_back(error);
      if (++dialled == kClients) io.stop();
    });
  }
  io.run_for(60s);
  ASSERT_EQ(dialled, kClients);
  EXPECT_TRUE(errors.empty()) << errors.front();
  io.restart();
  io.run_for(200ms);  // the opened events that crossed behind the dials' answers
  EXPECT_EQ(opened, kClients);

  // A ClientHello that stops after its first byte holds the one turn; a newcomer waits for it,
  // and the server's stop ends both rather than leaving the newcomer waiting.
  std::string waitingError;
  bool waitingDone = false;
  // A stalled ClientHello, then a newcomer behind it; the stalled socket stays open while held.
  const auto stallThenDial = [&] {
    auto stalled = std::make_unique<asio::ip::tcp::socket>(io);
    stalled->connect(at);
    asio::write(*stalled, asio::buffer(std::string(1, '\x16')));
    // The server's threads take the stalled byte to the turn before the newcomer's ClientHello
    // comes: sent at once, on busy threads the newcomer's could take the turn first.
    std::this_thread::sleep_for(100ms);
    waitingDone = false;
    client.dial("127.0.0.1", server->port(),
                [&](const ws::LinkPtr& link, const std::string& error) {
                  waitingDone = true;
                  waitingError = link ? "opened" : error;
                  io.stop();
                });
    return stalled;
  };
  auto stalled = stallThenDial();
  io.restart();
  io.run_for(500ms);
  EXPECT_FALSE(waitingDone) << "the newcomer should wait for the stalled handshake's turn";
  // The stalled one's turn runs out and the newcomer has it.
  io.restart();
  io.run_for(30s);
  EXPECT_TRUE(waitingDone);
  EXPECT_EQ(waitingError, "opened");

  // Another stall holds the turn again; the server's stop ends the next newcomer's wait.
  auto stalledAgain = stallThenDial();
  io.restart();
  io.run_for(300ms);
  EXPECT_FALSE(waitingDone);
  server->stop();
  io.restart();
  io.run_for(60s);
  EXPECT_TRUE(waitingDone);
  EXPECT_NE(waitingError, "opened");
  client.stop();
  server.reset();
  // As the node does: the connections end on the pools' threads, and what they post to the
  // loop must find it still there.
  network.join();
  handshakes.join();
}

}  // namespace
}  // namespace mox::node
