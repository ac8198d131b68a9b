#include "http/http_server.h"
#include "startup/tcp_listen.h"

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
  for (auto& [name, value] : in.headers) out.insert(name, value);
  out.body() = std::move(in.body);
  out.keep_alive(keepAlive);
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
        if (!acceptor.is_open()) break;
        if (AcceptStarvation::starved(failure)) {
          co_await starvation.pause(io.get_executor(), failure);
        } else {
          spdlog::debug("[HTTP] accept failed: {}", failure.message());
        }
        continue;
      }
      boost::system::error_code ec;
      socket.set_option(tcp::no_delay(true), ec);
      const auto id = nextId++;
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      connections.emplace(id, stream);
      asio::co_spawn(io, serve(id, stream), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::uint64_t id, std::shared_ptr<beast::tcp_stream> stream) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    try {
      const auto peer = stream->socket().remote_endpoint();
      for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(options.bodyLimit);
        stream->expires_after(options.idleTimeout);
        co_await bhttp::async_read(*stream, buffer, parser, asio::use_awaitable);
        auto request = parser.release();
        const Request plain = toRequest(request, peer);
        Response answer;
        try {
          answer = co_await handler(plain);
        } catch (const std::exception& e) {
          spdlog::error("[HTTP] {} {} failed: {}", plain.method, plain.path, e.what());
          answer = Response::text(500, "Internal error");
        }
        const bool keepAlive = request.keep_alive() && !stopped;
        auto response =
            toBeast(std::move(answer), request.version(), keepAlive, options.serverName);
        stream->expires_after(options.idleTimeout);
        co_await bhttp::async_write(*stream, response, asio::use_awaitable);
        if (!keepAlive) break;
      }
    } catch (const boost::system::system_error& e) {
      // End of stream, time-out, a request over the limits or a closed socket: drop the
      // connection; a malformed request gets no answer worth sending.
      spdlog::trace("[HTTP] connection ended: {}", e.what());
    }
    boost::system::error_code ec;
    stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    stream->socket().close(ec);
    connections.erase(id);
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  Handler handler;
  ServerOptions options;
  std::unordered_map<std::uint64_t, std::weak_ptr<beast::tcp_stream>> connections;
  std::uint64_t nextId = 0;
  bool stopped = false;
};

Server::Server(asio::io_context& io, Handler handler, ServerOptions options)
    : _impl(std::make_shared<Impl>(io, std::move(handler), std::move(options))) {}

Server::~Server() {
  stop();
}

void Server::listen(const std::string& address, std::uint16_t port) {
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
  for (auto& [id, weak] : _impl->connections) {
    if (auto stream = weak.lock()) stream->socket().close(ec);
  }
}

}  // namespace mox::node::http
