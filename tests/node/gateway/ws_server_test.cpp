// The node's TLS WebSocket server against connections it dials itself, over loopback: frames
// of every size cross both ways whole and in order, and a close ends both sides; handshakes take
// turns; every handshake thread shows the one certificate and its tickets resume anywhere; at
// the cap a connection that never spoke makes room for a newcomer.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "common/json/json.h"
#include "gateway/tls_certificate.h"
#include "gateway/ws_server.h"
#include "startup/node_threads.h"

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
  serverEvents.json = [&](const ws::LinkPtr& link, Json&& frame, std::size_t) {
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
  clientEvents.json = [&](const ws::LinkPtr& link, Json&& frame, std::size_t) {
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

// A TLS connection to the server that sends a plain HTTP request, which the server refuses;
// reading the answer takes the session ticket that follows the handshake. Resumes `offered`
// when given.
struct TlsVisit {
  std::vector<unsigned char> certificate;  // DER, as the server showed it
  bool resumed = false;
  std::shared_ptr<SSL_SESSION> session;
  std::string error;
};

TlsVisit visit(std::uint16_t port, SSL_SESSION* offered) {
  TlsVisit result;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  boost::system::error_code ec;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec && offered) SSL_set_session(stream.native_handle(), offered);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    result.error = ec.message();
    return result;
  }
  asio::write(stream, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
  // The answer's head comes after the ticket. (Not to the end: the server ends without a TLS
  // close.)
  std::string answer;
  asio::read_until(stream, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
  SSL* ssl = stream.native_handle();
  result.resumed = SSL_session_reused(ssl) == 1;
  result.session.reset(SSL_get1_session(ssl), SSL_SESSION_free);
  // Ended as closed, or OpenSSL takes the session for a failed one and never offers it again.
  SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  if (X509* shown = SSL_get1_peer_certificate(ssl)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(shown, &der);
    if (length > 0) result.certificate.assign(der, der + length);
    OPENSSL_free(der);
    X509_free(shown);
  }
  return result;
}

TEST(WsServerTest, EveryHandshakeThreadShowsTheOneCertificateAndItsTicketsResumeOnAnyConnection) {
  asio::thread_pool network(2);
  asio::thread_pool handshakes(3);
  asio::io_context io;
  auto busy = asio::make_work_guard(io);
  const auto identity = makeTlsIdentity("ws-server-contexts");
  std::vector<unsigned char> certificate;
  {
    BIO* pem = BIO_new_mem_buf(identity.certificatePem.data(),
                               static_cast<int>(identity.certificatePem.size()));
    X509* parsed = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
    unsigned char* der = nullptr;
    const int length = parsed ? i2d_X509(parsed, &der) : 0;
    if (length > 0) certificate.assign(der, der + length);
    OPENSSL_free(der);
    X509_free(parsed);
    BIO_free(pem);
  }
  ASSERT_FALSE(certificate.empty());

  ws::ServerOptions serverOptions;
  serverOptions.handshakes = handshakes.get_executor();
  auto server = std::make_unique<ws::Server>(io, network.get_executor(), identity,
                                             ws::ServerEvents{}, serverOptions);
  server->listen("127.0.0.1", 0);
  const auto port = server->port();
  std::thread loop([&] { io.run(); });

  // Together, so that the handshake threads sign side by side; then each comes back.
  constexpr int kVisitors = 12;
  std::vector<TlsVisit> fresh(kVisitors);
  std::vector<TlsVisit> again(kVisitors);
  for (auto* round : {&fresh, &again}) {
    std::vector<std::thread> visitors;
    for (int i = 0; i < kVisitors; ++i) {
      visitors.emplace_back([&, round, i] {
        (*round)[i] = visit(port, round == &again ? fresh[i].session.get() : nullptr);
      });
    }
    for (auto& visitor : visitors) visitor.join();
  }
  for (int i = 0; i < kVisitors; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fresh[i].error, "");
    EXPECT_FALSE(fresh[i].resumed);
    EXPECT_EQ(fresh[i].certificate, certificate);
    EXPECT_EQ(again[i].error, "");
    EXPECT_TRUE(again[i].resumed);
    EXPECT_EQ(again[i].certificate, certificate);
  }

  // The server belongs to the loop's thread: it stops once the loop has.
  busy.reset();
  io.stop();
  loop.join();
  server->stop();
  server.reset();
  network.join();
  handshakes.join();
}

TEST(WsServerTest, OnLanesTheCapsHoldInAllAndTheLanesLeaveThePortTogether) {
  // Destroyed last: the servers and their connections end on its threads.
  NodeThreads threads(NodeThreads::Sizes{.network = 3, .handshakes = 1, .signatureCheckers = 1,
                                         .helpers = 1});
  auto& io = threads.loop();
  auto busy = asio::make_work_guard(io);
  const auto identity = makeTlsIdentity("ws-server-lanes");

  int opened = 0;
  ws::ServerEvents serverEvents;
  serverEvents.opened = [&](const ws::LinkPtr&) { ++opened; };
  ws::ServerOptions serverOptions;
  serverOptions.handshakes = threads.handshakes();
  serverOptions.maxPerAddress = 5;
  auto server = std::make_unique<ws::Server>(io, threads.network(), identity, serverEvents,
                                             serverOptions);
  server->listen("127.0.0.1", 0);
  const auto port = server->port();
  ASSERT_NE(port, 0);

  // Another server cannot take the port while this one holds it.
  ws::Server rival(io, threads.network(), identity, {});
  EXPECT_THROW(rival.listen("127.0.0.1", port), std::system_error);

  // One address, more than its share, taken by whichever lanes come to them first: the cap
  // holds over all of them together.
  ws::Server client(io, threads.network(), identity, {});
  constexpr int kDials = 8;
  int dialled = 0;
  int refused = 0;
  for (int i = 0; i < kDials; ++i) {
    client.dial("127.0.0.1", port, [&](const ws::LinkPtr& link, const std::string&) {
      if (!link) ++refused;
      if (++dialled == kDials) io.stop();
    });
  }
  io.run_for(60s);
  ASSERT_EQ(dialled, kDials);
  EXPECT_EQ(refused, kDials - 5);
  io.restart();
  io.run_for(200ms);  // the opened events that crossed behind the dials' answers
  EXPECT_EQ(opened, 5);

  // Stopped, every lane has let go of the port: another server takes it whole.
  server->stop();
  EXPECT_EQ(server->port(), 0);
  EXPECT_NO_THROW(rival.listen("127.0.0.1", port));
  EXPECT_EQ(rival.port(), port);
  client.stop();
  rival.stop();
  server.reset();
}

// Whether the far end has closed `socket` within the wait (end of stream or a reset).
bool closedByServer(asio::ip::tcp::socket& socket, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  socket.non_blocking(true);
  while (std::chrono::steady_clock::now() < deadline) {
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    if (ec && ec != asio::error::would_block) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(WsServerTest, AtTheCapTheConnectionSilentLongestMakesRoomAndOnlyOneThatNeverSpoke) {
  NodeThreads threads(NodeThreads::Sizes{.network = 2, .handshakes = 1, .signatureCheckers = 1,
                                         .helpers = 1});
  auto& io = threads.loop();
  auto busy = asio::make_work_guard(io);
  const auto identity = makeTlsIdentity("ws-server-silent");
  ws::ServerOptions serverOptions;
  serverOptions.handshakes = threads.handshakes();
  serverOptions.maxConnections = 3;
  auto server = std::make_unique<ws::Server>(io, threads.network(), identity,
                                             ws::ServerEvents{}, serverOptions);
  server->listen("127.0.0.1", 0);
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server->port());

  // The cap filled by connections that never send a byte, oldest first.
  asio::io_context raw;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.emplace_back(raw).connect(at);
    std::this_thread::sleep_for(50ms);
  }

  ws::Server client(io, threads.network(), identity, {});
  const auto dial = [&] {
    ws::LinkPtr got;
    bool done = false;
    client.dial("127.0.0.1", server->port(), [&](const ws::LinkPtr& link, const std::string&) {
      got = link;
      done = true;
      io.stop();
    });
    io.restart();
    io.run_for(30s);
    EXPECT_TRUE(done);
    return got;
  };
  // Each newcomer gets through in the place of the one silent longest.
  std::vector<ws::LinkPtr> spoken;
  for (std::size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(i);
    spoken.push_back(dial());
    EXPECT_NE(spoken.back(), nullptr);
    EXPECT_TRUE(closedByServer(silent[i], 2s));
    if (i + 1 < silent.size()) {
      EXPECT_FALSE(closedByServer(silent[i + 1], 100ms));
    }
  }
  // Every place held by a connection that spoke: the newcomer is the one turned away.
  EXPECT_EQ(dial(), nullptr);

  client.stop();
  server->stop();
  server.reset();
}

}  // namespace
}  // namespace mox::node
