/*
 * Accepts TCP connections and runs one coroutine for each, turning Beast messages into the plain
 * request and response values and back. The accept loop registers a connection in a map under a
 * fresh id, first evicting a waiting one when the cap is reached, and the serving coroutine
 * removes it at its end. Both coroutines hold a shared pointer to the state, so it outlives the
 * server object until they finish. The map and flags have no lock, so calls belong on the thread
 * that runs the event loop.
 */
#include "http/http_server.h"
#include "startup/tcp_listen.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <unordered_map>

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/beast_request.h"

namespace mox::node::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Request toRequest(const bhttp::request<bhttp::string_body>& in, const tcp::endpoint& peer) {
  Request out = fromBeast(in);
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  out.remoteAddress = address.to_string();
  out.remoteIsLoopback = address.is_loopback();
  return out;
}

bhttp::response<bhttp::string_body> toBeast(Response&& in, unsigned version, bool keepAlive,
                                            const std::string& serverName) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(in.status), version};
  out.set(bhttp::field::server, serverName);
  out.set(bhttp::field::content_type, in.contentType);
  // insert keeps repeated names, so two Set-Cookie headers both go out, where set would leave only
  // the last.
  for (auto& [name, value] : in.headers) out.insert(name, value);
  out.body() = std::move(in.body);
  out.keep_alive(keepAlive);
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  out.prepare_payload();
  return out;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& loop, Handler onRequest, ServerOptions serverOptions)
      : io(loop),
        acceptor(loop),
        handler(std::move(onRequest)),
        options(std::move(serverOptions)) {}

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    AcceptStarvation starvation("[HTTP]");
    while (acceptor.is_open()) {
      tcp::socket socket(io);
      boost::system::error_code failure;
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, failure));
      if (failure) {
        // A closed acceptor ends the loop; after other failures it goes on accepting.
        if (!acceptor.is_open()) break;
        if (AcceptStarvation::starved(failure)) {
          co_await starvation.pause(io.get_executor(), failure);
        } else {
          spdlog::debug("[HTTP] accept failed: {}", failure.message());
        }
        continue;
      }
      boost::system::error_code ec;
      if (!makeRoom()) {
        socket.close(ec);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      const auto id = nextId++;
      auto connection = std::make_shared<Connection>(std::move(socket));
      connections.emplace(id, connection);
      asio::co_spawn(io, serve(id, connection), asio::detached);
    }
  }

  struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    // Waiting for a request (its bytes may have begun to come), since when.
    bool waiting = true;
    std::chrono::steady_clock::time_point waitingSince = std::chrono::steady_clock::now();
  };

  // Whether a newcomer may come in: below the cap, or once the connection that waited longest
  // for a request is closed to make room for it.
  bool makeRoom() {
    if (options.maxConnections == 0 || connections.size() < options.maxConnections) return true;
    // A linear search for the oldest waitingSince among waiting connections. With a cap of 2 and
    // both waiting, since second 5 and second 9, the one from second 5 is closed.
    auto longest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (it->second->waiting &&
          (longest == connections.end() ||
           it->second->waitingSince < longest->second->waitingSince)) {
        longest = it;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCapReport >= std::chrono::minutes(1)) {
      lastCapReport = now;
      spdlog::warn("[HTTP] {} connections on port {}, the cap: {}", connections.size(),
                   listeningPort(acceptor),
                   longest == connections.end() ? "newcomers are closed while all are busy"
                                                : "the longest idle make room for newcomers");
    }
    if (longest == connections.end()) return false;
    // Closing makes the pending read fail. The entry goes now, so the count drops before the
    // newcomer is added, and the later erase by id in serve finds nothing.
    boost::system::error_code ec;
    longest->second->stream.socket().close(ec);  // its coroutine ends on its own
    connections.erase(longest);
    return true;
  }

  asio::awaitable<void> serve(std::uint64_t id, std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    auto* stream = &connection->stream;
    // Outlives each parser, because a read may already take in the start of the next pipelined
    // request.
    beast::flat_buffer buffer;
    try {
      const auto peer = stream->socket().remote_endpoint();
      for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(options.bodyLimit);
        // One deadline covers the whole request, headers and body, so a client that sends slowly
        // cannot extend it by trickling bytes.
        stream->expires_after(options.idleTimeout);
        boost::system::error_code failure;
        connection->waiting = true;
        connection->waitingSince = std::chrono::steady_clock::now();
        co_await bhttp::async_read(*stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, failure));
        connection->waiting = false;
        if (failure == bhttp::error::body_limit) {
          co_await refuseOversized(*stream, parser.get().version());
          break;
        }
        if (failure) throw boost::system::system_error(failure);
        auto request = parser.release();
        const Request plain = toRequest(request, peer);
        Response answer;
        try {
          answer = co_await handler(plain);
        } catch (const std::exception& e) {
          spdlog::error("[HTTP] {} {} failed: {}", plain.method, plain.path, e.what());
          answer = Response::text(500, "Internal error");
        }
        // Checked after the handler has finished, so a stop() in the meantime ends the loop
        // instead of waiting for another request.
        const bool keepAlive = request.keep_alive() && !stopped;
        auto response =
            toBeast(std::move(answer), request.version(), keepAlive, options.serverName);
        // The write gets its own deadline, so the time the handler took is not charged to it.
        stream->expires_after(options.idleTimeout);
        co_await bhttp::async_write(*stream, response, asio::use_awaitable);
        if (!keepAlive) break;
      }
    } catch (const boost::system::system_error& e) {
      // End of stream, time-out, a request over the limits or a closed socket: drop the
      // connection; a malformed request gets no answer worth sending.
      spdlog::trace("[HTTP] connection ended: {}", e.what());
    }
    // Errors are ignored here, as the socket may already have been closed by makeRoom or stop.
    boost::system::error_code ec;
    stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    stream->socket().close(ec);
    connections.erase(id);
  }

  // A body over the limit is answered, in the JSON shape of the routes' own refusals, rather
  // than cut off: the client learns why. The rest of the body is read and dropped for a moment
  // before the close, as a close with unread bytes resets the connection, and the reset can
  // reach the client before it has read the answer.
  asio::awaitable<void> refuseOversized(beast::tcp_stream& stream, unsigned version) {
    auto response = toBeast(Response::json(413, R"({"success":false,"error":"PAYLOAD_TOO_LARGE"})"),
                            version, false, options.serverName);
    boost::system::error_code ec;
    stream.expires_after(options.idleTimeout);
    co_await bhttp::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Sends the end of stream after the answer while leaving the receiving side open for the loop
    // below.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kLingerTime);
    std::array<char, 16 * 1024> sink;
    // The deadline is set once, so two seconds bound all the reads together. The byte limit is
    // checked between reads, so the total can pass 1 MiB by less than one 16 KiB buffer.
    for (std::size_t dropped = 0; !ec && dropped < kLingerBytes;) {
      dropped += co_await stream.async_read_some(asio::buffer(sink),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static constexpr std::chrono::seconds kLingerTime{2};
  static constexpr std::size_t kLingerBytes = 1024 * 1024;

  asio::io_context& io;
  tcp::acceptor acceptor;
  Handler handler;
  ServerOptions options;
  // Its size is what the cap is compared with. Ids only count up, so a late erase cannot hit a
  // newer connection.
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t nextId = 0;
  bool stopped = false;
  std::chrono::steady_clock::time_point lastCapReport{};
};

Server::Server(asio::io_context& io, Handler handler, ServerOptions options)
    : _impl(std::make_shared<Impl>(io, std::move(handler), std::move(options))) {}

Server::~Server() {
  stop();
}

void Server::listen(const std::string& address, std::uint16_t port) {
  // Throws before anything else changes, so a failed bind starts no accept loop.
  listenOn(_impl->acceptor, address, port);
  _impl->stopped = false;
  asio::co_spawn(_impl->io, _impl->acceptLoop(), asio::detached);
}

std::uint16_t Server::port() const {
  return listeningPort(_impl->acceptor);
}

void Server::stop() {
  _impl->stopped = true;
  boost::system::error_code ec;
  _impl->acceptor.close(ec);
  // Entries stay in the map during this loop: closing only queues the failure of pending
  // operations, and each coroutine erases its own entry later.
  for (auto& [id, connection] : _impl->connections) connection->stream.socket().close(ec);
}

}  // namespace mox::node::http
