#pragma once
// A TLS WebSocket server for the node's event loop, which can also dial out. It knows nothing of
// what the frames mean: each accepted or dialled connection is a `Link` that the owner sends
// text frames, pings and a close through, and the owner hears of openings, text frames, signs
// of life and closings. The WebSocket and TLS libraries stay inside ws_server.cpp, which is
// slow to compile.
//
// The bytes of each connection (TLS, WebSocket framing, the socket calls) are handled on one of
// the network threads it is given (NodeThreads), one step at a time; the owner's side of
// every Link, and every event, stays on the event loop's thread, in each connection's order.
// The network threads must outlive the server and every Link it made.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/json/json.h"
#include "startup/asio.h"
#include "startup/network_lanes.h"

namespace mox::node::ws {

struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
};

// One open WebSocket. Every call but sendFromAnyThread() belongs on the event loop's thread.
class Link {
 public:
  virtual ~Link() = default;
  virtual std::uint64_t id() const = 0;
  // The peer's address without port (IPv4-mapped IPv6 addresses shown as IPv4).
  virtual const std::string& remoteAddress() const = 0;
  // Queues one text frame; frames leave in the order queued. Ignored once a close was asked.
  virtual void sendText(std::string text) = 0;
  // Sends what is queued, then a close frame with this code and reason, then ends the
  // connection. Later calls change nothing.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  // Hands the frames queued so far to the network at once, rather than once the loop's turn
  // ends: for a caller whose frames have gathered already.
  virtual void flush() {}
  // Whether sendFromAnyThread() may be called from any thread.
  virtual bool takesFramesFromAnyThread() const { return false; }
  // Queues frames behind those handed to the network so far (see flush()), from any thread,
  // when takesFramesFromAnyThread(); dropped once the connection is closing.
  virtual void sendFromAnyThread(std::vector<std::string> /*texts*/) {}
  // Queues a WebSocket ping behind the frames already queued.
  virtual void ping() = 0;
  // False once a close was asked or the connection ended.
  virtual bool isOpen() const = 0;
};

using LinkPtr = std::shared_ptr<Link>;

struct ServerEvents {
  std::function<void(const LinkPtr&)> opened;
  // Each text frame, parsed on the network thread (a frame that is not JSON comes as a
  // discarded value), with its size in bytes; binary frames are dropped.
  std::function<void(const LinkPtr&, json::Json&&, std::size_t bytes)> json;
  std::function<void(const LinkPtr&)> alive;   // a pong or a ping from the peer
  std::function<void(const LinkPtr&)> closed;  // once per opened link
};

struct ServerOptions {
  std::size_t maxMessageBytes = 1024 * 1024;  // a larger frame ends the connection
  std::chrono::seconds handshakeTimeout{20};  // connect, TLS and WebSocket upgrade, and the close
  // Accepted connections at once, from the accept on (handshakes included), in all and from
  // one address; one more is closed at once, unless at the cap in all a connection that has
  // sent nothing since its accept is there: the one silent longest is closed instead. 0: no cap.
  std::size_t maxConnections = 0;
  std::size_t maxPerAddress = 0;
  // Accepted connections' TLS handshakes under way at once (at least 1); the others wait their
  // turn in order. A connection takes its turn only once its ClientHello has come, so silent
  // ones hold none.
  std::size_t handshakesAtOnce = 2048;
  // The longest a connection may hold one of those: an app's handshake needs a round trip or
  // two once its turn has come, and a client that sends its ClientHello and then stalls would
  // otherwise keep its turn, so that a few hundred of them held up every new handshake.
  std::chrono::milliseconds longestHandshakeTurn{5000};
  // Where the costly step of a full TLS handshake runs (the certificate key's signature), so
  // that a flood of new connections does not hold up established ones; a resumed handshake
  // stays on its connection's network thread. Empty: everything on that thread.
  asio::any_io_executor handshakes;
};

class Server {
 public:
  // `network` runs the connections' bytes: the network threads' lanes, a pool, or the loop
  // itself.
  Server(asio::io_context& io, NetworkLanes network, TlsIdentity identity, ServerEvents events,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting. Throws std::system_error (port taken, not permitted) or
  // std::runtime_error (a certificate or key the TLS library refuses).
  void listen(const std::string& address, std::uint16_t port);
  // Opens wss://host:port/ and reports once, on the event loop: the open link (no `opened`
  // event for it; its frames, signs of life and closing then come through the events like an
  // accepted link's), or nullptr and why it failed. The far end's certificate is not checked:
  // whoever answers proves who it is above TLS. Nothing is reported once the server stopped.
  using DialDone = std::function<void(const LinkPtr& link, const std::string& error)>;
  void dial(const std::string& host, std::uint16_t port, DialDone done);
  std::uint16_t port() const;  // the bound port; 0 before listen()
  // Stops accepting and ends every open connection; no event is reported afterwards.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace mox::node::ws
