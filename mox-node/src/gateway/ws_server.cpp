#include "gateway/ws_server.h"
#include "gateway/handshake_gate.h"
#include "gateway/library_pool.h"
#include "gateway/ticket_keys.h"
#include "gateway/tls_stream.h"
#include "startup/allocator.h"
#include "startup/tcp_listen.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/crypto/buffered_random.h"

namespace mox::node::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<TlsStream>;

std::string plainAddress(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// A read buffer larger than this after a frame is given back: most connections sit idle
// between small frames, and one large frame should not cost its size for the rest of the
// connection.
constexpr std::size_t kIdleReadBuffer = 4096;
// How often the server looks whether memory that connections gave back should go back to the
// system. The allocator keeps freed blocks between live ones resident; after a wave of
// handshakes (a town's apps reconnecting at once) that is most of the wave's buffers. It goes
// back only once a whole interval passed without a connection coming or going and with none in
// its handshake: the trim holds the allocator's locks for as long as it works (seconds on a
// large heap, each page given back a flush of every core's address cache), and every thread
// that allocates waits for it. A wave is accepted within a second and then handshakes for
// several: without the second condition the trim would land in the middle of it.
constexpr auto kTrimInterval = std::chrono::seconds(2);
// Connections taken from the backlog at once before the acceptor lets other work run.
constexpr std::size_t kAcceptBatch = 256;
// Less than this held free is not worth a trim: it costs the whole process a pause.
constexpr std::size_t kTrimAbove = 8 * 1024 * 1024;

void configureServerContext(ssl::context& tls, const TlsIdentity& identity,
                            class ServerContexts* shared);

// What the TLS contexts of one server share: its identity and ticket keys, and a context per
// thread, in the thread's own library context (threadLibrary). The network threads make their
// connections in theirs. The threads that make full handshakes' signatures each sign with a
// context and a key of their own, loaded from the same identity: with one key for all, every
// signature took the key's locks (its blinding above all) that the other threads were taking
// too, and they spent more time waiting on each other than signing.
class ServerContexts {
 public:
  explicit ServerContexts(TlsIdentity identity) : _identity(std::move(identity)) {}

  const TlsIdentity& identity() const { return _identity; }
  TicketKeys tickets;

  // This thread's own context, made on its first use. Any thread; the context lives as long as
  // this and as the connections that use it. A network thread asks for each connection it
  // accepts: it keeps the last answer, under this server's number (never reused, unlike its
  // address), rather than take the lock that every thread shares.
  ssl::context& forThisThread() {
    thread_local std::uint64_t lastServer = 0;
    thread_local ssl::context* last = nullptr;
    if (lastServer == _number) return *last;
    std::lock_guard lock(_mutex);
    auto& own = _threads[std::this_thread::get_id()];
    if (!own) {
      SSL_CTX* native = SSL_CTX_new_ex(threadLibrary(), nullptr, TLS_server_method());
      if (!native) throw std::runtime_error("TLS: cannot make a server context");
      own = std::make_unique<ssl::context>(native);  // which frees it
      configureServerContext(*own, _identity, this);
    }
    lastServer = _number;
    last = own.get();
    return *own;
  }

 private:
  static inline std::atomic<std::uint64_t> _numbers = 0;
  const std::uint64_t _number = ++_numbers;
  const TlsIdentity _identity;
  std::mutex _mutex;
  std::unordered_map<std::thread::id, std::unique_ptr<ssl::context>> _threads;
};

int serverContextsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

ServerContexts* serverContextsOf(SSL* ssl) {
  return static_cast<ServerContexts*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), serverContextsIndex()));
}

// OpenSSL's ticket callback: seals (encrypt) or opens a ticket with our keys. 1: done, 2: done
// but issue a fresh ticket, 0: unknown key (full handshake), -1: failure.
int ticketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                      EVP_MAC_CTX* mac, int encrypt) {
  auto* shared = serverContextsOf(ssl);
  if (!shared) return -1;
  auto* keys = &shared->tickets;
  // Fetched once per thread, in its library context: by name, the look-up took shared locks on
  // every ticket, and one cipher for all threads had its count of references bumped by each.
  struct Cipher {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(threadLibrary(), "AES-256-CBC", nullptr);
    ~Cipher() { EVP_CIPHER_free(cipher); }
  };
  thread_local const Cipher own;
  EVP_CIPHER* const aes = own.cipher;
  if (!aes) return -1;
  TicketKeys::Key key;
  int answer = 1;
  if (encrypt) {
    key = keys->sealing();
    std::memcpy(name, key.name.data(), key.name.size());
    crypto::randomFillBuffered(iv, static_cast<std::size_t>(EVP_CIPHER_get_iv_length(aes)));
    if (EVP_EncryptInit_ex2(cipher, aes, key.cipher.data(), iv, nullptr) != 1) return -1;
  } else {
    auto found = keys->opening(name);
    if (!found) return 0;
    key = found->first;
    answer = found->second ? 1 : 2;
    if (EVP_DecryptInit_ex2(cipher, aes, key.cipher.data(), iv, nullptr) != 1) return -1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.mac.data(), key.mac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1 ? answer : -1;
}

// Where the first step of a server handshake runs. An app coming back offers a ticket sealed
// under one of our keys: no signature by the certificate's key is needed, and the step runs
// on the connection's own thread. Anything else is a full handshake, whose RSA signature is
// what a flood of newcomers costs: that step goes to the handshake threads.
int clientHelloCallback(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  auto* shared = serverContextsOf(ssl);
  if (!TlsStream::mayDeferCostlySteps()) {
    // On a handshake thread: the rest of the handshake, its signature included, with the
    // thread's own context and key.
    if (shared && TlsStream::runsDeferredStep() &&
        !SSL_set_SSL_CTX(ssl, shared->forThisThread().native_handle())) {
      return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  auto* keys = shared ? &shared->tickets : nullptr;
  const unsigned char* psk = nullptr;
  std::size_t length = 0;
  // pre_shared_key: the identities' length (2 bytes), then the first identity's length (2)
  // and the identity, our ticket, which begins with the name of the key that sealed it.
  constexpr std::size_t kNameAt = 4;
  if (keys && SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &psk, &length) == 1 &&
      length >= kNameAt + 16) {
    const std::size_t identity = (std::size_t{psk[2]} << 8) | psk[3];
    if (identity >= 16 && length >= kNameAt + identity && keys->opening(psk + kNameAt)) {
      return SSL_CLIENT_HELLO_SUCCESS;
    }
  }
  return SSL_CLIENT_HELLO_RETRY;
}

// TLS record buffers are given back while a connection is idle: thousands of them sit idle all
// day.
void economise(ssl::context& tls) {
  SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

// The TLS 1.3 cipher suites, ours first. AES-128-GCM with SHA-256 is as strong as the X25519
// key exchange that precedes it, and SHA-256, which the processor computes itself, makes the
// handshake's many key derivations and its transcript hash cheaper than SHA-384 does: apps
// offer AES-256 first, and taking their order cost each resumed handshake about a tenth more
// time on the node. A client that puts ChaCha20 first (no AES instructions) still gets it.
constexpr const char* kCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// A server context: the identity, tickets under the shared keys, no session cache.
void configureServerContext(ssl::context& tls, const TlsIdentity& identity,
                            ServerContexts* shared) {
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (SSL_CTX_set_ciphersuites(tls.native_handle(), kCipherSuites) != 1) {
    throw std::runtime_error("TLS: cipher suites refused");
  }
  SSL_CTX_set_options(tls.native_handle(),
                      SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  boost::system::error_code ec;
  tls.use_certificate_chain(asio::buffer(identity.certificatePem), ec);
  if (!ec) tls.use_private_key(asio::buffer(identity.privateKeyPem), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("TLS certificate or key refused: " + ec.message());
  economise(tls);
  SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_timeout(
      tls.native_handle(),
      std::chrono::duration_cast<std::chrono::seconds>(2 * kTicketKeyLifetime).count());
  SSL_CTX_set_ex_data(tls.native_handle(), serverContextsIndex(), shared);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(tls.native_handle(), &ticketKeyCallback);
  SSL_CTX_set_client_hello_cb(tls.native_handle(), &clientHelloCallback, nullptr);
  // An app holds one connection and comes back with the one ticket it was given last: a second
  // ticket per handshake would only cost a sealing on each side.
  SSL_CTX_set_num_tickets(tls.native_handle(), 1);
}

// Connections of every server in the process, for the decision to trim the allocator.
struct Traffic {
  std::atomic<std::uint64_t> comings = 0;     // connections accepted or ended so far
  std::atomic<std::int64_t> handshaking = 0;  // accepted connections not yet upgraded or ended
};

Traffic& processTraffic() {
  static Traffic traffic;
  return traffic;
}

struct PingOrder {};
using Outgoing = std::variant<std::string, PingOrder>;

// One accepted or dialled connection. The owner's calls arrive on the event loop; the stream
// lives on the link's executor (a network thread of its own). Each side keeps its own state,
// and they talk by posting to each other.
class StreamLink final : public Link, public std::enable_shared_from_this<StreamLink> {
 public:
  StreamLink(tcp::socket socket, ssl::context& tls, std::uint64_t id, std::string remote,
             asio::io_context& loop)
      : stream(std::move(socket), tls), _id(id), _remote(std::move(remote)), _loop(loop) {}

  // ---- the event loop's side
  std::uint64_t id() const override { return _id; }
  const std::string& remoteAddress() const override { return _remote; }
  bool isOpen() const override { return loopOpen && !_loopClosing; }

  void sendText(std::string text) override {
    if (!isOpen()) return;
    // The frames of one turn of the loop cross to the network thread together, once the
    // turn's work is done: each crossing may have to wake that thread.
    _loopOutbox.push_back(std::move(text));
    if (_loopOutbox.size() == 1) {
      asio::post(_loop, [self = shared_from_this()] { self->_handOver(); });
    }
  }
  void flush() override {
    if (isOpen()) _handOver();
  }
  bool takesFramesFromAnyThread() const override { return true; }
  void sendFromAnyThread(std::vector<std::string> texts) override {
    asio::post(stream.get_executor(),
               [self = shared_from_this(), texts = std::move(texts)]() mutable {
                 for (auto& text : texts) self->_queue(std::move(text));
               });
  }
  void ping() override {
    if (!isOpen()) return;
    _handOver();
    asio::post(stream.get_executor(), [self = shared_from_this()] { self->_queue(PingOrder{}); });
  }
  void close(std::uint16_t code, std::string reason) override {
    if (!loopOpen || _loopClosing) return;
    _handOver();  // what was sent before goes out before the close
    _loopClosing = true;
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    asio::post(stream.get_executor(), [self = shared_from_this(), why] { self->_close(why); });
  }
  void abortFromLoop() {
    loopOpen = false;
    _loopOutbox.clear();
    asio::post(stream.get_executor(), [self = shared_from_this()] { self->abort(); });
  }

  bool loopOpen = false;  // the loop's: between the opened and the closed event
  // Counted against the server's caps until it ends or makes room for a newcomer; under the
  // server's linksMutex once among its links.
  bool accepted = false;
  // An accepted link's first bytes (its ClientHello) have come; before that it is a silent
  // connection, the first to make room at the cap.
  std::atomic<bool> spoke = false;

  // ---- the network side (the link's executor)
  // A dialled link learns its peer's address once connected, before the loop hears of it.
  void setRemoteAddress(std::string remote) { _remote = std::move(remote); }
  // Ends the TCP connection without a close handshake (server stop, failures).
  void abort() {
    open = false;
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).close(ec);
  }

  // The link's executor only, from here on.
  Stream stream;
  bool open = false;  // true between the upgrade and the end of the read loop
  bool closing = false;

 private:
  // The loop's: the frames sent since the last crossing go to the link's executor, in order.
  void _handOver() {
    if (_loopOutbox.empty()) return;
    auto texts = std::move(_loopOutbox);
    _loopOutbox.clear();
    asio::post(stream.get_executor(),
               [self = shared_from_this(), texts = std::move(texts)]() mutable {
                 for (auto& text : texts) self->_queue(std::move(text));
               });
  }
  void _queue(Outgoing next) {
    if (!open || closing) return;
    _outbox.push_back(std::move(next));
    _kick();
  }
  void _close(const websocket::close_reason& why) {
    if (!open || closing) return;
    closing = true;
    _closeReason = why;
    _kick();
  }
  void _kick() {
    if (_writing || !open) return;
    _writing = true;
    asio::co_spawn(stream.get_executor(), _writeLoop(shared_from_this()), asio::detached);
  }

  asio::awaitable<void> _writeLoop(std::shared_ptr<StreamLink> /*keepAlive*/) {
    try {
      while (open && !_outbox.empty()) {
        auto next = std::move(_outbox.front());
        _outbox.pop_front();
        if (auto* text = std::get_if<std::string>(&next)) {
          stream.text(true);
          co_await stream.async_write(asio::buffer(*text), asio::use_awaitable);
        } else {
          co_await stream.async_ping({}, asio::use_awaitable);
        }
      }
      if (open && closing && _closeReason) {
        auto reason = *_closeReason;
        _closeReason.reset();
        co_await stream.async_close(reason, asio::use_awaitable);
      }
    } catch (const boost::system::system_error& e) {
      spdlog::trace("[WS] write to {} ended: {}", _remote, e.what());
      abort();
    }
    _writing = false;
  }

  std::uint64_t _id;    // constant
  std::string _remote;  // set before the loop hears of the link, then constant
  asio::io_context& _loop;
  bool _loopClosing = false;             // the loop's: it asked for a close
  std::vector<std::string> _loopOutbox;  // the loop's: sent, not handed over yet
  // The link's executor's:
  std::list<Outgoing> _outbox;  // holds no memory while empty, unlike a deque
  std::optional<websocket::close_reason> _closeReason;
  bool _writing = false;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& loop, NetworkLanes networkThreads, ServerEvents serverEvents,
       ServerOptions serverOptions)
      : io(loop),
        clientTls(ssl::context::tls_client),
        trimTimer(loop),
        events(std::move(serverEvents)),
        options(serverOptions),
        network(std::move(networkThreads)) {}

  // Runs `report` on the event loop, unless the server has stopped by then.
  template <typename F>
  void onLoop(F report) {
    asio::post(io, [self = shared_from_this(), report = std::move(report)]() mutable {
      if (!self->stopped) report();
    });
  }

  asio::awaitable<void> trimLoop() {
    auto self = shared_from_this();
    std::uint64_t seen = comings;
    while (!stopped) {
      trimTimer.expires_after(kTrimInterval);
      boost::system::error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      co_await trimTimer.async_wait(token);
      if (stopped) break;
      const std::uint64_t now = comings;
      if (std::exchange(seen, now) != now) continue;  // not quiet yet
      if (handshaking > 0) continue;
      // On the handshake threads: the trim gives pages back one by one, each a flush of every
      // core's address cache, and established connections should not wait behind it. One at a
      // time in the process (both servers trim the same allocator).
      asio::post(options.handshakes ? options.handshakes : network.any(), [] {
        static std::atomic<bool> trimming = false;
        if (trimming.exchange(true)) return;
        allocator::giveBackFree(kTrimAbove);
        trimming = false;
      });
    }
  }

  // Accepting runs on the network threads, not on the loop: under a wave of new connections
  // the loop has the sessions to look after. With lanes, each lane holds a descriptor of the one
  // listening socket and keeps what it accepts: a connection never crosses threads to reach its
  // lane, which on this kind of machine cost a wake-up of another thread each, and the lanes do
  // not queue behind one acceptor. A lane accepts when its thread comes round to the socket's
  // readiness, so the connections go where there is time for them: sockets of their own on a
  // shared port would have the kernel deal them out evenly, and the lanes whose cores are
  // slowed by other work would finish a wave long after the rest. Otherwise one acceptor hands
  // each connection a strand. An acceptor is touched only under its mutex (here, and when the
  // loop closes it); its completions come to its executor.
  struct Listener {
    Listener(asio::any_io_executor executor, bool lane)
        : acceptor(std::move(executor)), ownLane(lane) {}
    std::mutex mutex;
    tcp::acceptor acceptor;
    const bool ownLane;  // its connections stay on its executor; else each gets a strand
    tcp::endpoint peer;  // the executor's: the accepted connection's far end
    AcceptStarvation starvation{"[WS]"};  // the executor's
  };

  // Where a connection accepted by `listener` lives.
  asio::any_io_executor homeOf(Listener& listener) {
    return listener.ownLane ? listener.acceptor.get_executor() : network.next();
  }

  // `drained`: the backlog was just found empty. A lane then waits for readiness rather than
  // accepting: an accept would try the empty backlog once more before it waited. (A listener
  // whose completions may run on another thread than the one that polls keeps to accepting:
  // a readiness that comes between the empty backlog and the wait could be missed.)
  void acceptNext(std::shared_ptr<Listener> listener, bool drained = false) {
    auto& self = *listener;
    std::lock_guard lock(self.mutex);
    if (!self.acceptor.is_open()) return;
    if (drained && self.ownLane) {
      self.acceptor.async_wait(
          tcp::acceptor::wait_read,
          [impl = shared_from_this(), listener](boost::system::error_code failure) mutable {
            impl->ready(std::move(listener), failure);
          });
      return;
    }
    self.acceptor.async_accept(homeOf(self), self.peer,
                               [impl = shared_from_this(), listener = std::move(listener)](
                                   boost::system::error_code failure, tcp::socket socket) mutable {
                                 impl->accepted(std::move(listener), std::move(socket), failure);
                               });
  }

  // On the listener's executor: the backlog has a connection again.
  void ready(std::shared_ptr<Listener> listener, boost::system::error_code failure) {
    tcp::socket socket(homeOf(*listener));
    if (!failure && !acceptNow(*listener, socket, failure)) return;
    accepted(std::move(listener), std::move(socket), failure);
  }

  // On the listener's executor: one connection came, and likely many more wait behind it (a
  // town's apps coming back at once). Each wait for the next completion is a turn through the
  // thread's whole queue, so whatever the backlog holds is taken now, up to a batch.
  void accepted(std::shared_ptr<Listener> listener, tcp::socket socket,
                boost::system::error_code failure) {
    for (std::size_t taken = 0;; ++taken) {
      if (failure) {
        if (failure == asio::error::operation_aborted || stopped) return;  // closed
        if (failure == asio::error::would_block || failure == asio::error::try_again) {
          return acceptNext(std::move(listener), true);
        }
        if (AcceptStarvation::starved(failure)) {
          auto executor = listener->acceptor.get_executor();
          asio::co_spawn(executor, pauseThenAccept(std::move(listener), failure), asio::detached);
          return;
        }
        spdlog::debug("[WS] accept failed: {}", failure.message());
      } else {
        take(*listener, std::move(socket));
      }
      if (taken + 1 >= kAcceptBatch) break;
      if (!acceptNow(*listener, socket, failure)) return;
    }
    acceptNext(std::move(listener));
  }

  // On the listener's executor: takes the backlog's next connection into `socket`, or why not.
  // The listening socket never blocks (listen() made it so): an empty backlog answers
  // would_block at once. False once the listener is closed.
  bool acceptNow(Listener& listener, tcp::socket& socket, boost::system::error_code& failure) {
    std::lock_guard lock(listener.mutex);
    if (!listener.acceptor.is_open()) return false;
    socket = tcp::socket(homeOf(listener));
    acceptNonBlocking(listener.acceptor, socket, listener.peer, failure);
    return true;
  }

  // On the listener's executor: counts a new connection in and starts it on its own executor.
  // It came with TCP_NODELAY from the listening socket.
  void take(const Listener& listener, tcp::socket socket) {
    ++comings;
    auto address = plainAddress(listener.peer.address());
    // Counted from the accept, before any handshake: silent connections that never finish
    // one cannot crowd out the rest, and the descriptor is given back at once.
    if (!admit(address)) {
      boost::system::error_code ec;
      socket.close(ec);
      return;
    }
    ++handshaking;
    if (listener.ownLane) return start(std::move(socket), std::move(address));
    // The connection's own state (TLS above all) is made on its own executor.
    auto home = socket.get_executor();
    asio::post(home, [self = shared_from_this(), socket = std::move(socket),
                      address = std::move(address)]() mutable {
      self->start(std::move(socket), std::move(address));
    });
  }

  asio::awaitable<void> pauseThenAccept(std::shared_ptr<Listener> listener,
                                        boost::system::error_code failure) {
    auto self = shared_from_this();
    co_await listener->starvation.pause(listener->acceptor.get_executor(), failure);
    acceptNext(std::move(listener));
  }

  // On the new connection's executor: its link, then its handshakes and frames.
  void start(tcp::socket socket, std::string address) {
    auto link = std::make_shared<StreamLink>(std::move(socket), contexts->forThisThread(), nextId++,
                                             address, io);
    link->accepted = true;
    {
      std::lock_guard lock(linksMutex);
      if (stopped) {
        // stop() has gone through the links already: this one would outlive it.
        link->accepted = false;
        forget(address);
        --handshaking;
        link->abort();
        return;
      }
      links.emplace(link->id(), link);
    }
    asio::co_spawn(link->stream.get_executor(), serve(link), asio::detached);
  }

  // On the link's executor: the settings of an upgraded stream, for either direction.
  void configure(const std::shared_ptr<StreamLink>& link) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options.handshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();  // the owner judges silence
    timeouts.keep_alive_pings = false;
    link->stream.set_option(timeouts);
    link->stream.read_message_max(options.maxMessageBytes);
    link->stream.auto_fragment(false);
    std::weak_ptr<StreamLink> weak = link;
    link->stream.control_callback([this, weak](websocket::frame_type kind, beast::string_view) {
      auto strong = weak.lock();
      if (!strong || kind == websocket::frame_type::close || !events.alive) return;
      onLoop([this, strong] { events.alive(strong); });
    });
  }

  // On the link's executor: every frame until the connection ends (by throwing).
  asio::awaitable<void> readLoop(std::shared_ptr<StreamLink> link) {
    beast::flat_buffer buffer;
    while (link->open) {
      co_await link->stream.async_read(buffer, asio::use_awaitable);
      const bool text = link->stream.got_text();
      std::string message = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (buffer.capacity() > kIdleReadBuffer) buffer.shrink_to_fit();
      if (!text || !link->open || !events.json) continue;
      auto parsed = json::parse(message);
      onLoop([this, link, bytes = message.size(),
              frame = parsed ? std::move(*parsed)
                             : json::Json(json::Json::value_t::discarded)]() mutable {
        events.json(link, std::move(frame), bytes);
      });
    }
  }

  // Whether an accepted connection from `address` fits the caps; counts it if so. At the cap
  // in all, the connection that has been silent longest (not even a ClientHello since its
  // accept) makes room: a crowd of connections that never speak would otherwise lock out
  // every newcomer until their handshake time ran out, and then again.
  bool admit(const std::string& address) {
    std::lock_guard lock(linksMutex);
    const auto from = acceptedFrom.find(address);
    if (options.maxPerAddress > 0 && from != acceptedFrom.end() &&
        from->second >= options.maxPerAddress) {
      return false;
    }
    if (options.maxConnections > 0 && acceptedTotal >= options.maxConnections && !evictSilent()) {
      return false;
    }
    ++acceptedFrom[address];
    ++acceptedTotal;
    return true;
  }

  // Under linksMutex: ends the oldest accepted link that has sent nothing yet, and counts it out
  // at once; false when every accepted link has spoken.
  bool evictSilent() {
    StreamLink* oldest = nullptr;
    for (const auto& [id, link] : links) {
      if (!link->accepted || link->spoke) continue;
      if (!oldest || id < oldest->id()) oldest = link.get();
    }
    if (!oldest) return false;
    oldest->accepted = false;
    forget(oldest->remoteAddress());
    asio::post(oldest->stream.get_executor(),
               [link = oldest->shared_from_this()] { link->abort(); });
    return true;
  }

  // Under linksMutex: an accepted connection from `address` no longer counts.
  void forget(const std::string& address) {
    --acceptedTotal;
    auto from = acceptedFrom.find(address);
    if (from != acceptedFrom.end() && --from->second == 0) acceptedFrom.erase(from);
  }

  // On the loop: the link is gone; `opened` tells whether its owner ever had it.
  void ended(const std::shared_ptr<StreamLink>& link, bool opened) {
    uncount(*link);
    link->loopOpen = false;
    if (opened && !stopped && events.closed) events.closed(link);
  }

  // The link no longer counts among the open ones nor against the caps. On the loop, or on the
  // link's executor for an accepted link that its owner never had (the loop never touches it).
  void uncount(StreamLink& link) {
    ++comings;
    std::lock_guard lock(linksMutex);
    links.erase(link.id());
    if (link.accepted) {
      link.accepted = false;
      forget(link.remoteAddress());
    }
  }

  // On the link's executor: a timer that ends the connection unless cancelled within the
  // handshake time.
  std::shared_ptr<asio::steady_timer> expiring(const std::shared_ptr<StreamLink>& link) {
    return expiring(link, options.handshakeTimeout);
  }
  std::shared_ptr<asio::steady_timer> expiring(const std::shared_ptr<StreamLink>& link,
                                               std::chrono::steady_clock::duration after) {
    auto timer = std::make_shared<asio::steady_timer>(link->stream.get_executor());
    timer->expires_after(after);
    timer->async_wait([weak = std::weak_ptr<StreamLink>(link)](boost::system::error_code ec) {
      if (ec) return;
      if (auto strong = weak.lock()) strong->abort();
    });
    return timer;
  }

  // On the link's executor: the TLS handshake within the handshake time; throws when it fails.
  // Its costly steps run on the handshake threads, away from established connections.
  asio::awaitable<void> tlsHandshake(std::shared_ptr<StreamLink> link,
                                     ssl::stream_base::handshake_type type) {
    auto deadline = expiring(link);
    const auto failed = co_await link->stream.next_layer().handshake(type, options.handshakes);
    deadline->cancel();
    if (failed) throw boost::system::system_error(failed);
  }

  // On the link's executor: an accepted connection's TLS handshake, in its turn. It queues for a
  // slot only once its ClientHello is there, so that silent connections hold none; the
  // handshake time counts from the accept. The ClientHello is read as it comes, not merely
  // waited for: under a wave it is there at the accept already and costs one read, where a
  // wait for readability also changed the socket's registration with the kernel.
  asio::awaitable<void> acceptedTlsHandshake(std::shared_ptr<StreamLink> link) {
    auto deadline = expiring(link);
    const auto noHello = co_await link->stream.next_layer().awaitInput();
    if (noHello) {
      deadline->cancel();
      throw boost::system::system_error(noHello);
    }
    link->spoke = true;
    co_await gate.enter();
    auto turn = expiring(link, std::min<std::chrono::steady_clock::duration>(
                                   options.longestHandshakeTurn, options.handshakeTimeout));
    boost::system::error_code failed;
    if (stopped) {
      failed = asio::error::operation_aborted;
    } else {
      auto handshake =
          link->stream.next_layer().handshake(ssl::stream_base::server, options.handshakes);
      failed = co_await std::move(handshake);
    }
    gate.leave();
    turn->cancel();
    deadline->cancel();
    if (failed) throw boost::system::system_error(failed);
  }

  // On the link's executor.
  asio::awaitable<void> serve(std::shared_ptr<StreamLink> link) {
    auto self = shared_from_this();
    bool opened = false;
    bool handshaken = false;  // counted out of `handshaking`
    try {
      co_await acceptedTlsHandshake(link);
      configure(link);
      co_await link->stream.async_accept(asio::use_awaitable);
      --handshaking;
      handshaken = true;
      if (stopped) co_return;
      link->open = true;
      opened = true;
      onLoop([this, link] {
        link->loopOpen = true;
        if (events.opened) events.opened(link);
      });
      co_await readLoop(link);
    } catch (const boost::system::system_error& e) {
      // The peer left, the close handshake finished, a frame over the limit, a failed TLS
      // handshake: the connection is over either way.
      spdlog::trace("[WS] connection {} ended: {}", link->remoteAddress(), e.what());
    }
    if (!handshaken) --handshaking;
    link->abort();
    link->stream.next_layer().release();
    // One its owner never had (a failed or abandoned handshake, a peer gone before the upgrade)
    // ends here: under a wave of them, a trip to the loop for each woke the loop for each.
    if (!opened) {
      uncount(*link);
      co_return;
    }
    asio::post(io, [self, link] { self->ended(link, true); });
  }

  // On the link's executor.
  asio::awaitable<void> dialAndServe(std::shared_ptr<StreamLink> link, std::string host,
                                     std::uint16_t port, Server::DialDone done) {
    auto self = shared_from_this();
    bool opened = false;
    std::string failure;
    try {
      auto deadline = expiring(link);
      tcp::resolver resolver(link->stream.get_executor());
      const auto endpoints =
          co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
      auto& socket = beast::get_lowest_layer(link->stream);
      const auto endpoint = co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
      boost::system::error_code ec;
      socket.set_option(tcp::no_delay(true), ec);
      link->setRemoteAddress(plainAddress(endpoint.address()));
      co_await tlsHandshake(link, ssl::stream_base::client);
      deadline->cancel();  // the WebSocket layer times its own handshake
      configure(link);
      const auto hostHeader = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + std::to_string(port);
      co_await link->stream.async_handshake(hostHeader, "/", asio::use_awaitable);
      if (stopped) co_return;
      link->open = true;
      opened = true;
      onLoop([link, done] {
        link->loopOpen = true;
        done(link, {});
      });
      co_await readLoop(link);
    } catch (const boost::system::system_error& e) {
      if (!opened) failure = e.code().message();
      spdlog::trace("[WS] dialled connection {}:{} ended: {}", host, port, e.what());
    }
    link->abort();
    link->stream.next_layer().release();
    asio::post(io, [self, link, opened, failure, done] {
      self->ended(link, opened);
      if (!opened && !self->stopped) done(nullptr, failure.empty() ? "closed" : failure);
    });
  }

  asio::io_context& io;
  ssl::context clientTls;  // for dialling out: set up before listen(), then only read
  // Set by listen() and emptied by stop(), under listenersMutex: one per lane, or one.
  std::mutex listenersMutex;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::uint16_t boundPort = 0;   // set by listen()
  asio::steady_timer trimTimer;  // the loop's
  ServerEvents events;           // called on the loop only
  ServerOptions options;
  // Accepted connections' TLS handshakes; made after the options it reads.
  HandshakeGate gate{std::max<std::size_t>(options.handshakesAtOnce, 1)};
  NetworkLanes network;
  // The server contexts'; read by the network and handshake threads. Made by the constructor.
  std::unique_ptr<ServerContexts> contexts;
  // Under linksMutex: every open connection, until its closing reaches the loop; accepted
  // connections, in all and by address, until they end.
  std::mutex linksMutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<StreamLink>> links;
  std::size_t acceptedTotal = 0;
  std::unordered_map<std::string, std::size_t> acceptedFrom;
  std::atomic<std::uint64_t> nextId = 1;
  // The whole process's, not this server's: every server trims the one allocator they share,
  // and a quiet server must not trim in the middle of another's wave.
  std::atomic<std::uint64_t>& comings = processTraffic().comings;
  std::atomic<std::int64_t>& handshaking = processTraffic().handshaking;
  // Set by the loop, read by the network threads.
  std::atomic<bool> stopped = false;
};

Server::Server(asio::io_context& io, NetworkLanes network, TlsIdentity identity,
               ServerEvents events, ServerOptions options) {
  _impl = std::make_shared<Impl>(io, std::move(network), std::move(events), options);
  _impl->contexts = std::make_unique<ServerContexts>(std::move(identity));
  // An identity that TLS refuses fails here rather than at the first connection.
  _impl->contexts->forThisThread();
  auto& client = _impl->clientTls;
  client.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  client.set_verify_mode(ssl::verify_none);
  economise(client);
}

Server::~Server() {
  // The connections end on their threads; what they still queue for the loop finds the
  // server stopped.
  stop();
}

void Server::listen(const std::string& address, std::uint16_t port) {
  auto& impl = *_impl;
  const auto& lanes = impl.network.lanes();
  std::vector<std::shared_ptr<Impl::Listener>> made;
  auto closeAll = [&made] {
    boost::system::error_code ignored;
    for (auto& listener : made) listener->acceptor.close(ignored);
  };
  try {
    if (lanes.size() > 1) {
      // One listening socket, a descriptor of it for each lane: a lane accepts when it turns to
      // its readiness, so one whose core runs slower (shared with other work) takes fewer
      // connections instead of being handed as many as the others and finishing last.
      made.push_back(std::make_shared<Impl::Listener>(lanes.front(), true));
      auto& first = made.front()->acceptor;
      listenOn(first, address, port);
      boost::system::error_code ec;
      const auto protocol = first.local_endpoint(ec).protocol();
      for (std::size_t lane = 1; lane < lanes.size() && !ec; ++lane) {
        made.push_back(std::make_shared<Impl::Listener>(lanes[lane], true));
        const int copy = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) ec.assign(errno, boost::system::system_category());
        if (copy >= 0) made.back()->acceptor.assign(protocol, copy, ec);
        if (copy >= 0 && ec) ::close(copy);
      }
      if (ec) throw std::system_error(ec.value(), std::generic_category(), "listen on " + address);
    } else {
      made.push_back(std::make_shared<Impl::Listener>(impl.network.any(), false));
      listenOn(made.back()->acceptor, address, port);
    }
    // The accept loops take the backlog with non-blocking accepts between waits.
    for (auto& listener : made) {
      boost::system::error_code ec;
      listener->acceptor.non_blocking(true, ec);
      if (ec) throw std::system_error(ec.value(), std::generic_category(), "listen on " + address);
    }
  } catch (...) {
    closeAll();
    throw;
  }
  {
    std::lock_guard lock(impl.listenersMutex);
    impl.listeners = made;
    impl.boundPort = listeningPort(made.front()->acceptor);
  }
  impl.stopped = false;
  for (auto& listener : made) {
    asio::post(listener->acceptor.get_executor(),
               [impl = _impl, listener] { impl->acceptNext(listener); });
  }
  asio::co_spawn(impl.io, impl.trimLoop(), asio::detached);
}

void Server::dial(const std::string& host, std::uint16_t port, DialDone done) {
  auto& impl = *_impl;
  if (impl.stopped) return;
  auto link = std::make_shared<StreamLink>(tcp::socket(impl.network.next()), impl.clientTls,
                                           impl.nextId++, host, impl.io);
  {
    std::lock_guard lock(impl.linksMutex);
    impl.links.emplace(link->id(), link);
  }
  asio::co_spawn(link->stream.get_executor(), impl.dialAndServe(link, host, port, std::move(done)),
                 asio::detached);
}

std::uint16_t Server::port() const {
  std::lock_guard lock(_impl->listenersMutex);
  return _impl->listeners.empty() ? 0 : _impl->boundPort;
}

void Server::stop() {
  std::vector<std::shared_ptr<Impl::Listener>> listeners;
  {
    std::lock_guard lock(_impl->listenersMutex);
    listeners.swap(_impl->listeners);
  }
  for (auto& listener : listeners) {
    std::lock_guard lock(listener->mutex);
    boost::system::error_code ec;
    listener->acceptor.close(ec);
  }
  _impl->trimTimer.cancel();
  std::unordered_map<std::uint64_t, std::shared_ptr<StreamLink>> links;
  {
    // Set under the lock: a connection accepted from here on is not added to the links.
    std::lock_guard lock(_impl->linksMutex);
    _impl->stopped = true;
    links = _impl->links;  // each read loop ends on its own thread and erases itself
  }
  _impl->gate.open();
  for (auto& [id, link] : links) link->abortFromLoop();
}

}  // namespace mox::node::ws
