#pragma once
// A plain-HTTP/1.1 server on the node's event loop. Each connection is a coroutine that reads
// requests (with a size limit and an idle time-out), hands them to the handler and writes the
// answer, keeping the connection open when the client asks for it, up to a cap on connections
// at once. The HTTP library stays inside http_server.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/http_types.h"
#include "startup/asio.h"

namespace mox::node::http {

// The handler may keep a reference to the request only until its awaitable completes.
using Handler = std::function<asio::awaitable<Response>(const Request&)>;

struct ServerOptions {
  // A body over it is answered 413 with {"success": false, "error": "PAYLOAD_TOO_LARGE"}.
  std::size_t bodyLimit = 64 * 1024;
  // Connections at once (0: no cap). At the cap a newcomer takes the place of the connection
  // that has waited longest for its next request; when every one is busy with a request, the
  // newcomer is closed.
  std::size_t maxConnections = 0;
  std::chrono::seconds idleTimeout{30};
  std::string serverName = "mox-node";
};

class Server {
 public:
  Server(asio::io_context& io, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting. Throws std::system_error when the address cannot be bound
  // (port taken, not permitted).
  void listen(const std::string& address, std::uint16_t port);
  // The bound port (the real one when listen() was given 0); 0 before listen().
  std::uint16_t port() const;
  // Stops accepting and closes every open connection.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace mox::node::http
