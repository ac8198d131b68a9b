/*
 * Runs a WebSocket server over TLS and passes its connections and text messages to the owner
 * through callbacks. listen() starts the accept loop, which creates one ServerLink per socket and
 * spawns serve() to do the handshakes, read messages and tear the link down. In the other
 * direction sendText(), ping() and close() only queue work, which a single write coroutine per
 * link drains in order. The coroutines share the links and the server state without locks, so
 * calls from outside must not run at the same time as the io_context's handlers.
 */
#include "network/ws_server.h"
#include "network/tcp_listen.h"

#include <deque>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace mox::node::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string plainAddress(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// Stands for a ping in the outbox, so that pings keep their place among the texts.
struct PingOrder {};
using Outgoing = std::variant<std::string, PingOrder>;

// One connection. The server's map, serve() and a running write loop each share ownership, so the
// link outlives its removal from the map for as long as a coroutine still uses it.
class ServerLink final : public Link, public std::enable_shared_from_this<ServerLink> {
 public:
  ServerLink(tcp::socket socket, ssl::context& tls, std::uint64_t id, std::string remote)
      : stream(std::move(socket), tls), _id(id), _remote(std::move(remote)) {}

  std::uint64_t id() const override { return _id; }
  const std::string& remoteAddress() const override { return _remote; }
  // Turns false as soon as close() is called, although the read loop goes on until the close
  // handshake ends.
  bool isOpen() const override { return open && !closing; }

  void sendText(std::string text) override {
    if (!isOpen()) return;
    _outbox.emplace_back(std::move(text));
    _kick();
  }
  void ping() override {
    if (!isOpen()) return;
    _outbox.emplace_back(PingOrder{});
    _kick();
  }
  void close(std::uint16_t code, std::string reason) override {
    if (!open || closing) return;
    closing = true;
    // Only stored here; the write loop sends it after the texts already queued.
    _closeReason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    _kick();
  }

  // Ends the TCP connection without a close handshake (server stop, failures).
  void abort() {
    // Cleared first, so that both loops stop at their next check; closing the socket then makes
    // their pending operations fail. Calling it again does no harm, as the error is discarded.
    open = false;
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).socket().close(ec);
  }

  Stream stream;
  bool open = false;  // true between the upgrade and the end of the read loop
  bool closing = false;

 private:
  void _kick() {
    // The stream allows one write at a time, so a loop that is already running picks up the new
    // entry itself.
    if (_writing || !open) return;
    _writing = true;
    asio::co_spawn(stream.get_executor(), _writeLoop(shared_from_this()), asio::detached);
  }

  // The unused parameter holds the link alive in the coroutine frame, since the spawned loop is
  // detached and works on members.
  asio::awaitable<void> _writeLoop(std::shared_ptr<ServerLink> /*keepAlive*/) {
    try {
      while (open && !_outbox.empty()) {
        // Moved out of the queue because the text must stay in place until the write completes,
        // while new entries may be added during the wait.
        auto next = std::move(_outbox.front());
        _outbox.pop_front();
        if (auto* text = std::get_if<std::string>(&next)) {
          stream.text(true);
          co_await stream.async_write(asio::buffer(*text), asio::use_awaitable);
        } else {
          co_await stream.async_ping({}, asio::use_awaitable);
        }
      }
      // Reached once the outbox is empty, so whatever was queued before close() still goes out.
      // The reset keeps the close frame from being sent twice.
      if (open && closing && _closeReason) {
        auto reason = *_closeReason;
        _closeReason.reset();
        co_await stream.async_close(reason, asio::use_awaitable);
      }
    } catch (const boost::system::system_error& e) {
      spdlog::trace("[WS] write to {} ended: {}", _remote, e.what());
      abort();
    }
    // There is no suspension between finding the outbox empty and this line except during a close,
    // when nothing more is accepted, so no entry is left without a loop to send it.
    _writing = false;
  }

  std::uint64_t _id;
  std::string _remote;
  std::deque<Outgoing> _outbox;
  std::optional<websocket::close_reason> _closeReason;
  bool _writing = false;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, ServerEvents events, ServerOptions options)
      : io(io),
        tls(ssl::context::tls_server),
        acceptor(io),
        events(std::move(events)),
        options(options) {}

  asio::awaitable<void> acceptLoop() {
    // Keeps the Impl alive while this coroutine is suspended, even after the Server itself is
    // gone.
    auto self = shared_from_this();
    while (acceptor.is_open()) {
      tcp::socket socket(io);
      try {
        co_await acceptor.async_accept(socket, asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        // A closed acceptor means that stop() ran; other errors concern one connection and the
        // loop goes on.
        if (!acceptor.is_open()) break;
        spdlog::debug("[WS] accept failed: {}", e.what());
        continue;
      }
      boost::system::error_code ec;
      // Without it small frames wait for the peer's delayed acknowledgement.
      socket.set_option(tcp::no_delay(true), ec);
      const auto peer = socket.remote_endpoint(ec);
      // Fails when the peer has already left; the socket closes as it goes out of scope.
      if (ec) continue;
      auto link = std::make_shared<ServerLink>(std::move(socket), tls, nextId++,
                                               plainAddress(peer.address()));
      // Registered before the handshakes, so that stop() can also abort a link that is still in
      // the middle of them.
      links.emplace(link->id(), link);
      asio::co_spawn(io, serve(link), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<ServerLink> link) {
    auto self = shared_from_this();
    bool opened = false;
    try {
      auto& lowest = beast::get_lowest_layer(link->stream);
      // Bounds the TLS handshake. It is switched off again afterwards because the WebSocket layer
      // has its own timeouts, and the two must not run together.
      lowest.expires_after(options.handshakeTimeout);
      co_await link->stream.next_layer().async_handshake(ssl::stream_base::server,
                                                         asio::use_awaitable);
      lowest.expires_never();
      websocket::stream_base::timeout timeouts{};
      timeouts.handshake_timeout = options.handshakeTimeout;
      timeouts.idle_timeout = websocket::stream_base::none();  // the owner judges silence
      timeouts.keep_alive_pings = false;
      link->stream.set_option(timeouts);
      link->stream.read_message_max(options.maxMessageBytes);
      link->stream.auto_fragment(false);
      // The callback is stored in the stream, which belongs to the link. A shared pointer here
      // would make the link own itself and never be destroyed.
      std::weak_ptr<ServerLink> weak = link;
      link->stream.control_callback([this, weak](websocket::frame_type kind, beast::string_view) {
        auto strong = weak.lock();
        // Pings and pongs from the peer count as signs of life, a close frame does not.
        if (strong && kind != websocket::frame_type::close && events.alive) events.alive(strong);
      });
      co_await link->stream.async_accept(asio::use_awaitable);
      if (stopped) co_return;
      link->open = true;
      // Pairs the events: `closed` is reported only for a link that got as far as `opened`, not
      // for one that failed in a handshake.
      opened = true;
      if (events.opened) events.opened(link);
      beast::flat_buffer buffer;
      while (link->open) {
        co_await link->stream.async_read(buffer, asio::use_awaitable);
        const bool text = link->stream.got_text();
        std::string message = beast::buffers_to_string(buffer.data());
        // The next read appends to the buffer, so without this each message would start with the
        // previous ones.
        buffer.consume(buffer.size());
        // Binary messages are read and dropped. `open` is tested again because the link may have
        // been aborted while the read was pending.
        if (text && link->open && events.text) events.text(link, std::move(message));
      }
    } catch (const boost::system::system_error& e) {
      // The peer left, the close handshake finished, a frame over the limit, a failed TLS
      // handshake: the connection is over either way.
      spdlog::trace("[WS] connection {} ended: {}", link->remoteAddress(), e.what());
    }
    // Comes before the `closed` event, so that its handler sees a link that is no longer open and
    // no longer in the map.
    link->abort();
    links.erase(link->id());
    if (opened && events.closed) events.closed(link);
  }

  asio::io_context& io;
  ssl::context tls;
  tcp::acceptor acceptor;
  ServerEvents events;
  ServerOptions options;
  std::unordered_map<std::uint64_t, std::shared_ptr<ServerLink>> links;
  std::uint64_t nextId = 1;
  bool stopped = false;
};

// Throws when OpenSSL takes neither the certificate chain nor the key as valid, so a constructed
// server has both loaded. The key is tried only after the chain, which keeps the first error for
// the message.
Server::Server(asio::io_context& io, TlsIdentity identity, ServerEvents events,
               ServerOptions options)
    : _impl(std::make_shared<Impl>(io, std::move(events), options)) {
  auto& tls = _impl->tls;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  tls.use_certificate_chain(asio::buffer(identity.certificatePem), ec);
  if (!ec) tls.use_private_key(asio::buffer(identity.privateKeyPem), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("TLS certificate or key refused: " + ec.message());
}

Server::~Server() {
  stop();
}

// Clears `stopped`, which stop() sets, because serve() drops new connections while it is set.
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
  // A copy, so that the loop does not depend on the map staying unchanged. The links' coroutines
  // finish only when the io_context runs their failed operations.
  auto links = _impl->links;  // abort() lets the read loops end and erase themselves
  for (auto& [id, link] : links) link->abort();
}

}  // namespace mox::node::ws
