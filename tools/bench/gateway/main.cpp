// mox_bench_gateway: N concurrent signed connections to a node's citizen gateway over loopback.
//
//   mox_bench_gateway [--connections N] [--pings P] [--node PATH] [--url wss://HOST:PORT]
//                     [--pid PID] [--client-threads T] [--flood-threads T]
//                     [--flood-connections C]
//
// Without --url it starts a node process of its own (in a temporary data folder, on free
// ports) and stops it at the end; with --url it uses a running node, whose memory and CPU time
// are read only when --pid names its process. The node admits only a few connections per
// address, so connections are spread over source addresses 127.0.0.2, 127.0.0.3, … (all
// loopback); each phase below has a range of its own.
//
// The connections are shared among --client-threads threads (4 by default), each with an
// event loop and a TLS client context of its own, in an OpenSSL library context of its own:
// threads sharing one wait on each other's locks in OpenSSL. Each thread starts its own
// connections. The TLS-only connections run on a plain epoll loop per thread, OpenSSL working on
// memory buffers whose bytes each connection moves itself, one send per flight; a thread takes
// the next connection not yet started as it comes round to it, and uses its TLS states again
// from one connection to the next. Each connection binds its source address with the port left
// to connect. The node's certificate is self-signed, so no chain is verified; TLS 1.3 still
// checks the node's handshake signature, one RSA-2048 verify per full handshake, its key decoded
// by OpenSSL's RSA code directly. This process allocates with tcmalloc (see CMakeLists.txt): the
// CPU time the client spares is the node's, on the cores they share.
//
// What each figure counts, in the order printed:
// - "handshakes/s" (full greeting): all N connections at once, each connect → TLS → WebSocket
//   upgrade → the node's RELAY_HELLO → a signed HELLO → HELLO_ACK; N ÷ the time until the last
//   HELLO_ACK. Then where each connection's time went (medians of its steps).
// - "round trips/s": every greeted connection at once does P PING/PONG round trips, one at a
//   time.
// - "RSS per connection": the node's resident memory with the N open, less the idle node's,
//   over N.
// - "ratio": full-greeting handshakes/s ÷ this machine's single-core Ed25519 verifies/s,
//   measured in the same run.
// - "resumed handshakes/s" (full greeting): every connection closes and comes back at once
//   with the TLS session it was given (a returning app), greeted again.
// - "fresh ÷ rsa sign", "resumed ÷ rsa sign" (full greeting): both rates beside this machine's
//   single-core RSA-2048 signatures/s, which bound a fresh handshake (the node's certificate
//   key signs each).
// - "bench client CPU", "node CPU", "node loop CPU": the CPU time of this process, of the node
//   (all its threads) and of the node's event loop in each full-greeting wave, also per
//   connection. Unlike the rates these hardly depend on what else the machine runs; the
//   client's time is time the node's threads did not have on the shared cores.
// - "ping, wave", "ping after wave", "ping, quiet node", "ping under flood": a few
//   established connections of their own thread and addresses stay open throughout and PING
//   every 100 ms: while the others close and come back (a town's apps after an outage) and in
//   the seconds after that wave; on the quiet node; and while T threads open new TLS
//   connections on C connections each, one handshake after another: the round trip's p50 and
//   p99 in each.
// - "TLS handshakes/s, fresh": after every connection above has closed, N connections at once
//   that each connect and make a full TLS handshake (no session offered) and nothing more; one
//   counts once the client has read the node's session ticket, which the node sends only once
//   its side of the handshake is over. N ÷ the time until the last ticket.
// - "TLS handshakes/s, resumed": those close, then N at once that each offer the session its
//   own TLS-only connection got: a returning app skips the RSA signature. The node issues no
//   new ticket when it resumes a session, so each closes TLS right after its Finished and counts
//   once the node has closed in turn (the node reads that close only after the Finished).
// - "TLS handshakes/s, resumed, lean client": those close, then the same sessions are resumed
//   once more by a TLS 1.3 client of this bench's own (lean_resumption.h): the same ClientHello
//   as OpenSSL's, a fresh X25519 key share, the node's Finished checked, our Finished and
//   close_notify sent; but no OpenSSL connection state and no look-up of algorithms by name, so
//   about 0.2 ms of client CPU per connection where OpenSSL's client takes about 0.3. The node
//   makes the same handshake as for an app; the cores the client leaves are the node's, as
//   they would be with the apps on other machines.
// - "rsa-2048 sign/s, again": the single-core RSA-2048 signatures/s measured once more, just
//   before those waves. "TLS fresh ÷ rsa sign", "TLS resumed ÷ rsa sign": their rates ÷ the
//   higher of the two measures (a core slowed by something else at one moment does not lower
//   the yardstick); the resumed ratio for each of the two clients.
// - "TLS alone, in memory": what OpenSSL alone takes per fresh and per resumed handshake on each
//   side, set up as the node and this bench are, both ends on one thread with their bytes handed
//   over in memory (no sockets), measured before the node is reached; and the rates that would
//   allow if node and client shared every core here and did nothing else: a ceiling for the two
//   rates above.
// - Then the node's and this process's CPU time per TLS-only connection, each wave's closes
//   included.
//
// The exit code is non-zero when any connection of any phase fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "common/util/help.h"
#include "common/util/time.h"
#include "lean_resumption.h"
#include "tools/bench/verify_rate.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using mox::json::Json;
using Clock = std::chrono::steady_clock;

// The gateway's cap on connections from one address.
constexpr int kConnectionsPerAddress = 8;
// The gateway allows 20 frames per second on a connection; HELLO plus the pings stay below it.
constexpr int kMaxPings = 18;

struct Options {
  int connections = 1000;
  int pings = 10;
  std::string node;
  std::string host;
  std::string port;
  pid_t pid = 0;
  int clientThreads = 4;
  int floodThreads = 2;
  int floodConnections = 64;
};

constexpr const char* kUsage =
    "usage: mox_bench_gateway [--connections N] [--pings P] [--node PATH] [--url wss://HOST:PORT]\n"
    "                         [--pid PID] [--client-threads T] [--flood-threads T]\n"
    "                         [--flood-connections C]\n"
    "N signed connections (1000) at once to a node's citizen gateway over loopback: handshakes/s\n"
    "fresh and resumed, P round trips each (10), memory per connection, pings under a flood of\n"
    "handshakes, beside this machine's Ed25519 verify and RSA sign rates. Without --url it starts\n"
    "the node of this build on free ports and stops it at the end.\n";

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "mox_bench_gateway: " << problem << "\n" << kUsage;
  std::exit(64);
}

Options parseOptions(int argc, char** argv) {
  Options o;
#ifdef MOX_NODE_EXECUTABLE
  o.node = MOX_NODE_EXECUTABLE;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--connections") {
      o.connections = std::max(1, std::stoi(value));
    } else if (flag == "--pings") {
      o.pings = std::clamp(std::stoi(value), 0, kMaxPings);
    } else if (flag == "--node") {
      o.node = value;
    } else if (flag == "--client-threads") {
      o.clientThreads = std::max(1, std::stoi(value));
    } else if (flag == "--flood-threads") {
      o.floodThreads = std::max(1, std::stoi(value));
    } else if (flag == "--flood-connections") {
      o.floodConnections = std::max(1, std::stoi(value));
    } else if (flag == "--pid") {
      o.pid = static_cast<pid_t>(std::stoi(value));
    } else if (flag == "--url") {
      auto url = value.starts_with("wss://") ? value.substr(6) : value;
      url = url.substr(0, url.find('/'));
      const auto colon = url.rfind(':');
      if (colon == std::string::npos) usage("--url needs a port");
      o.host = url.substr(0, colon);
      o.port = url.substr(colon + 1);
    } else {
      usage("unknown option " + flag);
    }
  }
  if (o.host.empty() && o.node.empty()) usage("no node executable: give --node or --url");
  return o;
}

// Resident memory of a process in KiB (VmRSS), or -1 when it cannot be read.
long residentKiB(pid_t pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Ports that no socket holds on any address, not even a connection in TIME-WAIT: a port
// bound on the wildcard address without SO_REUSEADDR conflicts with every socket on it. This
// process's own connections come and go in their thousands, and a node started on a port one
// of them still holds would fail with "Address already in use". The ports stay held, and
// distinct, until release().
class FreePorts {
 public:
  explicit FreePorts(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      socklen_t length = sizeof addr;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port");
      }
      _fds.push_back(fd);
      ports.push_back(ntohs(addr.sin_port));
    }
  }
  ~FreePorts() { release(); }
  FreePorts(const FreePorts&) = delete;
  FreePorts& operator=(const FreePorts&) = delete;

  // Lets them go, for the node to take.
  void release() {
    for (const int fd : _fds) ::close(fd);
    _fds.clear();
  }

  std::vector<std::uint16_t> ports;

 private:
  std::vector<int> _fds;
};

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A node process in its own temporary data folder, stopped and cleaned away on destruction.
class NodeProcess {
 public:
  // ports: MOX_PORT, SYNC_PORT, MOX_HTTP_PORT, DASHBOARD_PORT.
  NodeProcess(const std::string& executable, const std::vector<std::uint16_t>& ports) {
    _dir = std::filesystem::temp_directory_path() /
           ("mox-bench-gateway-" + std::to_string(::getpid()));
    std::filesystem::create_directories(_dir);
    std::vector<std::string> env{"MOX_DATA_DIR=" + (_dir / "data").string(),
                                 "MOX_PORT=" + std::to_string(ports.at(0)),
                                 "SYNC_PORT=" + std::to_string(ports.at(1)),
                                 "MOX_HTTP_PORT=" + std::to_string(ports.at(2)),
                                 "DASHBOARD_PORT=" + std::to_string(ports.at(3)),
                                 "MOX_NO_TRAY=1",
                                 "LOG_LEVEL=warn"};
    for (const char* keep : {"PATH", "HOME"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    const auto log = (_dir / "node.log").string();
    _pid = ::fork();
    if (_pid == 0) {
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      if (std::freopen(log.c_str(), "w", stdout) && std::freopen(log.c_str(), "a", stderr)) {
        char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
        ::chdir(_dir.c_str());
        ::execve(executable.c_str(), argv, envp.data());
      }
      std::_Exit(127);
    }
    if (_pid < 0) throw std::runtime_error("fork failed");
  }
  ~NodeProcess() {
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (::waitpid(_pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(_pid, SIGKILL);
          ::waitpid(_pid, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(_dir, ec);
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t pid() const { return _pid; }
  bool running() const { return ::waitpid(_pid, nullptr, WNOHANG) == 0; }
  std::filesystem::path log() const { return _dir / "node.log"; }

 private:
  std::filesystem::path _dir;
  pid_t _pid = -1;
};

// A HELLO is signed for the node that greets: made when its RELAY_HELLO names it.
using HelloMaker = std::function<std::string(const std::string& nodeId)>;

HelloMaker signedHello(int index) {
  const auto seed = mox::crypto::randomBytes(32);
  const auto keyHex = mox::crypto::toHex(mox::crypto::ed25519FromSeed(seed)->publicKey);
  char id[32];
  std::snprintf(id, sizeof id, "MOX-GWBENCH%09d", index);
  const std::string citizenId = id;
  return [seed, keyHex, citizenId](const std::string& nodeId) {
    const auto ts = mox::util::nowMs();
    const auto text = mox::protocol::helloSignedText(citizenId, std::to_string(ts), nodeId);
    Json hello{{"type", "HELLO"},
               {"quendal_id", citizenId},
               {"public_key", keyHex},
               {"version", "1.0.0"},
               {"timestamp", ts},
               {"signature",
                mox::crypto::toHex(*mox::crypto::ed25519Sign(seed, mox::crypto::asBytes(text)))}};
    mox::protocol::addOpCode(hello);
    return mox::json::compact(hello);
  };
}

// RSA-2048 PKCS#1 v1.5 SHA-256 signatures one core makes per second.
double rsa2048SignsPerSecond() {
  // The median of several short runs: one run slowed by whatever else the machine did then
  // does not set the yardstick (one run alone varied by a quarter from one bench to the next).
  constexpr int kRuns = 7;
  constexpr int kCount = 150;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return 0;
  const std::string message(64, 'x');
  unsigned char signature[512];
  std::vector<double> rates;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < kCount; ++i) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      std::size_t length = sizeof signature;
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
      EVP_DigestSign(ctx, signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size());
      EVP_MD_CTX_free(ctx);
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    rates.push_back(kCount / took.count());
  }
  EVP_PKEY_free(key);
  std::sort(rates.begin(), rates.end());
  return rates[kRuns / 2];
}

// The index of a TlsOnly connection's pointer in its SSL's extra data.
int tlsOnlyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int sessionTicketArrived(SSL* ssl, SSL_SESSION* session);

// RSA public keys, as in the node's certificate, decoded by OpenSSL's RSA key code directly.
// By default this OpenSSL builds a decoder chain for every certificate it reads, searching all
// its decoders and key managers under locks: a tenth of a millisecond or more per fresh
// handshake, more than the RSA verify. A key whose algorithm an engine claims is decoded the
// older, direct way; this engine claims RSA and hands back OpenSSL's own RSA methods, so the
// handshake signature is checked just as before. Keys made by the providers (the yardstick's
// signing key) do not go through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
int builtInRsaMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
  static const int kNids[] = {EVP_PKEY_RSA};
  if (!method) {
    *nids = kNids;
    return 1;
  }
  *method = nid == EVP_PKEY_RSA ? const_cast<EVP_PKEY_METHOD*>(EVP_PKEY_meth_find(nid)) : nullptr;
  return *method != nullptr;
}

void decodeRsaKeysDirectly() {
  ENGINE* engine = ENGINE_new();  // kept for the life of the process
  if (!engine || !ENGINE_set_id(engine, "mox-bench-rsa") ||
      !ENGINE_set_name(engine, "built-in RSA, decoded directly") ||
      !ENGINE_set_pkey_meths(engine, builtInRsaMethods) || !ENGINE_register_pkey_meths(engine)) {
    throw std::runtime_error("cannot register the RSA key decoding");
  }
}
#pragma GCC diagnostic pop

// A TLS client context for the connections of one thread, in an OpenSSL library context of its
// own: threads sharing one wait on each other's locks in it (its algorithm and decoder stores are
// read under a lock on every handshake). It offers what the bench's connections always offered:
// TLS 1.0 and up, no compression, no verification of the node's self-signed certificate.
class ClientTls {
 public:
  ClientTls() : context(native(_library.get())) {
    context.set_options(ssl::context::no_compression);
    context.set_verify_mode(ssl::verify_none);
  }

 private:
  // Outlives the context made in it (members go in reverse order).
  struct Library {
    Library()
        : library(OSSL_LIB_CTX_new()),
          provider(library ? OSSL_PROVIDER_load(library, "default") : nullptr) {}
    ~Library() {
      if (provider) OSSL_PROVIDER_unload(provider);
      OSSL_LIB_CTX_free(library);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    OSSL_LIB_CTX* get() const { return provider ? library : nullptr; }
    OSSL_LIB_CTX* library;
    OSSL_PROVIDER* provider;
  };

  static SSL_CTX* native(OSSL_LIB_CTX* library) {
    SSL_CTX* tls = library ? SSL_CTX_new_ex(library, nullptr, TLS_client_method()) : nullptr;
    if (!tls) throw std::runtime_error("no TLS client context");
    SSL_CTX_set_min_proto_version(tls, TLS1_VERSION);
    // Each session ticket the node sends is handed to sessionTicketArrived; the context keeps
    // no cache of its own.
    SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(tls, sessionTicketArrived);
    return tls;
  }

  Library _library;

 public:
  ssl::context context;
};

std::unique_ptr<ClientTls> clientTls() { return std::make_unique<ClientTls>(); }

std::string pingFrame() {
  Json ping{{"type", "PING"}};
  mox::protocol::addOpCode(ping);
  return mox::json::compact(ping);
}

// Binds an opened socket to the IPv4 address `source`, its port left to connect: a port chosen
// at bind time is searched for among every port any socket holds (each wave leaves thousands in
// TIME-WAIT), one chosen at connect only has to make the address pair unique. 0, or the errno.
int bindSource(int socket, std::uint32_t source) {
  const int on = 1;
  ::setsockopt(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 ? 0 : errno;
}

void bindSource(tcp::socket& socket, const net::ip::address& source, beast::error_code& ec) {
  if (const int error = bindSource(socket.native_handle(), source.to_v4().to_uint())) {
    ec.assign(error, boost::system::system_category());
  }
}

// One PING round trip of a watched connection: when it left, and how long the PONG took.
struct RoundTrip {
  Clock::time_point sent;
  double ms = 0;
};

// One connection, driven asynchronously: connect from its own source address, greet, then the
// pings when told to.
class Client {
 public:
  Client(net::io_context& io, ssl::context& tls, HelloMaker hello)
      : _ws(io, tls), _deadline(io), _makeHello(std::move(hello)) {}
  ~Client() { SSL_SESSION_free(_session); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The TLS session of the last handshake, to offer on the next connection (nullptr: none).
  SSL_SESSION* takeSession() { return std::exchange(_session, nullptr); }
  // Offers `session` (taken over) in the handshake.
  void resume(SSL_SESSION* session) {
    SSL_set_session(_ws.next_layer().native_handle(), session);
    SSL_SESSION_free(session);
  }
  bool resumed() { return SSL_session_reused(_ws.next_layer().native_handle()) == 1; }

  std::function<void(Client&)> onGreeted;  // HELLO_ACK arrived
  std::function<void(Client&)> onPinged;   // the last PONG arrived
  std::function<void(Client&)> onFailed;
  std::string failure;
  Clock::time_point tlsDone;  // when the TLS handshake ended
  Clock::time_point upgraded;  // when the WebSocket upgrade was answered
  Clock::time_point welcomed;  // when RELAY_HELLO arrived (the node's loop has the connection)
  Clock::time_point greetedAt;  // when HELLO_ACK arrived

  void start(const net::ip::address& source, const tcp::endpoint& node, const std::string& host) {
    auto& socket = beast::get_lowest_layer(_ws);
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) bindSource(socket, source, ec);
    if (ec) return _fail("bind " + source.to_string(), ec);
    _host = host;
    // One deadline for connect, TLS and upgrade together, not a timer for each read and write.
    _deadline.expires_after(std::chrono::seconds(60));
    _deadline.async_wait([this](beast::error_code ec) {
      if (ec) return;  // upgraded in time
      _timedOut = true;
      beast::get_lowest_layer(_ws).close(ec);
    });
    socket.async_connect(node, [this](beast::error_code ec) {
      if (ec) return _fail("connect", ec);
      beast::get_lowest_layer(_ws).set_option(tcp::no_delay(true), ec);
      _ws.next_layer().async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec) return _fail("tls", ec);
        tlsDone = Clock::now();
        _ws.async_handshake(_host, "/", [this](beast::error_code ec) {
          if (ec) return _fail("websocket", ec);
          upgraded = Clock::now();
          _deadline.cancel();
          _ws.control_callback([](websocket::frame_type, beast::string_view) {});
          _ws.text(true);
          _read();
        });
      });
    });
  }

  void ping(int count) {
    _pingsLeft = count;
    if (_pingsLeft == 0) {
      if (onPinged) onPinged(*this);
      return;
    }
    _send(pingFrame());
  }

  // A PING every `interval` until `until` (or stopPinging()), each round trip into `rtts`;
  // then onPinged.
  void pingEvery(std::chrono::milliseconds interval, Clock::time_point until,
                 std::vector<RoundTrip>* rtts) {
    _interval = interval;
    _until = until;
    _rtts = rtts;
    _timer = std::make_unique<net::steady_timer>(_ws.get_executor());
    _timedPing();
  }

  void stopPinging() { _until = Clock::now(); }

  void close() {
    if (_timer) _timer->cancel();
    _deadline.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(_ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(_ws).close(ec);
  }

 private:
  void _read() {
    _ws.async_read(_buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) return _fail("read", ec);
      auto frame = mox::json::parse(beast::buffers_to_string(_buffer.data()));
      _buffer.consume(_buffer.size());
      const auto type = frame ? mox::json::getString(*frame, "type") : std::string();
      if (type == "RELAY_HELLO" && !_helloSent) {
        welcomed = Clock::now();
        _helloSent = true;
        _hello = _makeHello(mox::json::getString(*frame, "node_id"));
        _send(_hello);
      } else if (type == "HELLO_ACK") {
        // The tickets came right behind the handshake; they are read by now. A copy: the
        // connection ends without a TLS close, and TLS then marks its own session as not to be
        // resumed.
        if (!_session) {
          SSL_SESSION* own = SSL_get1_session(_ws.next_layer().native_handle());
          if (own) _session = SSL_SESSION_dup(own);
          SSL_SESSION_free(own);
        }
        greetedAt = Clock::now();
        if (onGreeted) onGreeted(*this);
      } else if (type == "PONG" && _rtts) {
        const std::chrono::duration<double, std::milli> took = Clock::now() - _pingSent;
        _rtts->push_back({_pingSent, took.count()});
        if (Clock::now() + _interval >= _until) {
          _rtts = nullptr;
          if (onPinged) onPinged(*this);
        } else {
          _timer->expires_after(_interval);
          _timer->async_wait([this](beast::error_code ec) {
            if (!ec) _timedPing();
          });
        }
      } else if (type == "PONG" && _pingsLeft > 0) {
        if (--_pingsLeft == 0) {
          if (onPinged) onPinged(*this);
        } else {
          _send(pingFrame());
        }
      } else if (type == "ERROR") {
        failure = "ERROR frame: " + mox::json::compact(*frame);
      }
      _read();
    });
  }

  void _timedPing() {
    _pingSent = Clock::now();
    _send(pingFrame());
  }

  void _send(std::string text) {
    _out = std::move(text);
    _ws.async_write(net::buffer(_out), [this](beast::error_code ec, std::size_t) {
      if (ec) _fail("write", ec);
    });
  }

  void _fail(const std::string& step, const beast::error_code& ec) {
    if (_failed) return;
    _failed = true;
    if (failure.empty()) {
      failure = step + ": " + (_timedOut ? beast::error_code(beast::error::timeout) : ec).message();
      if (ec == websocket::error::closed) {
        failure += " (" + std::to_string(_ws.reason().code) + " " +
                   std::string(_ws.reason().reason.c_str()) + ")";
      }
    }
    if (onFailed) onFailed(*this);
  }

  websocket::stream<beast::ssl_stream<tcp::socket>> _ws;
  net::steady_timer _deadline;
  bool _timedOut = false;
  beast::flat_buffer _buffer;
  HelloMaker _makeHello;
  std::string _hello;
  std::string _host;
  std::string _out;  // one write at a time: each frame waits for its answer
  bool _helloSent = false;
  bool _failed = false;
  int _pingsLeft = 0;
  SSL_SESSION* _session = nullptr;
  std::chrono::milliseconds _interval{0};
  Clock::time_point _until;
  Clock::time_point _pingSent;
  std::vector<RoundTrip>* _rtts = nullptr;
  std::unique_ptr<net::steady_timer> _timer;
};

// New TLS handshakes, one after another on each of its connections until `until`: connect
// from the next source address, a full TLS handshake (no session offered), close.
class Flood {
 public:
  Flood(net::io_context& io, ssl::context& tls, tcp::endpoint node, std::uint32_t firstSource,
        std::uint32_t sources, Clock::time_point until)
      : _io(io), _tls(tls), _node(node), _first(firstSource), _sources(sources), _until(until) {}

  void start(int connections) {
    for (int i = 0; i < connections; ++i) _next();
  }
  int handshakes = 0;
  int failures = 0;

 private:
  using TlsSocket = beast::ssl_stream<beast::tcp_stream>;

  void _next() {
    if (Clock::now() >= _until) return;
    auto stream = std::make_shared<TlsSocket>(_io, _tls);
    auto& lowest = beast::get_lowest_layer(*stream);
    beast::error_code ec;
    lowest.socket().open(tcp::v4(), ec);
    const auto source = net::ip::make_address_v4(_first + (_turn++ % _sources));
    if (!ec) bindSource(lowest.socket(), source, ec);
    if (ec) {
      ++failures;
      return;
    }
    lowest.expires_after(std::chrono::seconds(30));
    lowest.async_connect(_node, [this, stream](beast::error_code ec) {
      if (ec) return _done(stream, false);
      stream->async_handshake(ssl::stream_base::client, [this, stream](beast::error_code ec) {
        _done(stream, !ec);
      });
    });
  }

  void _done(const std::shared_ptr<TlsSocket>& stream, bool ok) {
    ok ? ++handshakes : ++failures;
    beast::get_lowest_layer(*stream).close();
    _next();
  }

  net::io_context& _io;
  ssl::context& _tls;
  tcp::endpoint _node;
  std::uint32_t _first;
  std::uint32_t _sources;
  std::uint32_t _turn = 0;
  Clock::time_point _until;
};

class TlsOnly;

// The readiness loop of one client thread's TLS-only connections: an epoll instance of its own,
// each socket registered once, edge-triggered, for both directions. A connection runs OpenSSL on
// its socket until OpenSSL would block and is woken by the socket's next change: no operation
// objects, timers or buffer copies between the socket and OpenSSL.
class Poller {
 public:
  Poller() : _fd(::epoll_create1(EPOLL_CLOEXEC)) {
    if (_fd < 0) throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
  }
  ~Poller() { ::close(_fd); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool add(int socket, TlsOnly* connection) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = connection;
    return ::epoll_ctl(_fd, EPOLL_CTL_ADD, socket, &event) == 0;
  }

  // Hands each readiness to its connection until `finished()` or `deadline`; before each wait,
  // starts a few more connections through `startNext()` (false: none left), without waiting
  // while some are left.
  template <typename Finished, typename StartNext>
  void run(Finished finished, Clock::time_point deadline, StartNext startNext);

 private:
  int _fd;
};

// A TLS connection state of `tls` that reads and writes two memory buffers of its own, whose
// bytes its user moves; nullptr when OpenSSL cannot make one. Nothing read yet asks OpenSSL to
// retry, as a socket with nothing to read does.
SSL* memoryTls(SSL_CTX* tls) {
  SSL* ssl = SSL_new(tls);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || !in || !out) {
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  return ssl;
}

// A client thread's TLS connection states, each with the two memory buffers it reads and writes,
// cleared and used again from one connection to the next: making and freeing one for each
// connection took the bench's threads a tenth of their time in the allocator, time that the
// node's threads then lacked on the cores they share.
class TlsStates {
 public:
  explicit TlsStates(SSL_CTX* tls) : _tls(tls) {}
  ~TlsStates() {
    for (SSL* ssl : _spare) SSL_free(ssl);
  }
  TlsStates(const TlsStates&) = delete;
  TlsStates& operator=(const TlsStates&) = delete;

  // A state as new: no session, empty buffers, a close that sends its close_notify.
  SSL* take() {
    SSL* ssl = nullptr;
    if (!_spare.empty()) {
      ssl = _spare.back();
      _spare.pop_back();
      BIO_reset(SSL_get_rbio(ssl));
      BIO_reset(SSL_get_wbio(ssl));
      SSL_set_session(ssl, nullptr);
      SSL_set_quiet_shutdown(ssl, 0);
      BIO_set_mem_eof_return(SSL_get_rbio(ssl), -1);
    } else {
      ssl = memoryTls(_tls);
      if (!ssl) throw std::runtime_error("no TLS connection");
    }
    return ssl;
  }
  // Takes back a state whose connection is over.
  void give(SSL* ssl) {
    if (SSL_clear(ssl) == 1) {
      _spare.push_back(ssl);
    } else {
      SSL_free(ssl);
    }
  }

 private:
  SSL_CTX* _tls;
  std::vector<SSL*> _spare;
};

// A connection that makes a TLS handshake and nothing more. It is done once the node shows that
// its side of the handshake is over too. A full handshake: once the node's session ticket is in
// (kept, for the next connection to offer). The node issues no new ticket when it resumes a
// session, and answers nothing before a request, so a resuming connection closes TLS right
// after its Finished and is done once the node has closed in turn: the node reads our
// close_notify only after our Finished, and a Finished it refused would have brought an alert
// instead.
//
// OpenSSL reads and writes two memory buffers; the connection moves the bytes itself. What one
// step of OpenSSL wrote leaves in one send (a resuming client's Finished and close_notify go
// together), and the socket is read only once epoll has said that something came, so that no
// read comes back empty: fewer calls into the kernel per connection, on both sides.
class TlsOnly {
 public:
  enum class Until { ticket, nodeClosed };

  TlsOnly(TlsStates& states, Until until)
      : _states(states), _ssl(states.take()), _until(until) {
    SSL_set_ex_data(_ssl, tlsOnlyIndex(), this);
    // The node closes the socket without a close_notify of its own: that is its answer.
    if (_until == Until::nodeClosed) {
      SSL_set_options(_ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    } else {
      SSL_clear_options(_ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
  }
  // Resumes `session` with the lean client (no OpenSSL connection state), done once the node
  // has closed in turn after our close_notify.
  TlsOnly(TlsStates& states, const mox::bench::ResumableSession& session,
          const mox::bench::ClientOffer& offer)
      : _states(states), _ssl(nullptr), _until(Until::nodeClosed) {
    _lean.emplace(session, offer);
  }
  ~TlsOnly() {
    close();
    _release();
    SSL_SESSION_free(_ticket);
  }
  TlsOnly(const TlsOnly&) = delete;
  TlsOnly& operator=(const TlsOnly&) = delete;

  // Offers `session` (taken over) in the handshake.
  void resume(SSL_SESSION* session) {
    SSL_set_session(_ssl, session);
    SSL_SESSION_free(session);
  }
  bool resumed() const { return _resumed; }
  // The node's last session ticket (nullptr: none came), taken over by the caller.
  SSL_SESSION* takeTicket() { return std::exchange(_ticket, nullptr); }

  std::function<void(TlsOnly&)> onDone;  // the node has ended its side of the handshake
  std::function<void(TlsOnly&)> onFailed;
  std::string failure;
  bool done = false;

  // Connects from `source` (its port left to connect), without waiting: `poller` says when the
  // connection is up. No TCP_NODELAY: each flight leaves in one send once the node's flight
  // has acknowledged the one before, so there is nothing for Nagle to hold back.
  void start(std::uint32_t source, const tcp::endpoint& node, Poller& poller) {
    _socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (_socket < 0) return _fail(std::string("socket: ") + std::strerror(errno));
    if (const int error = bindSource(_socket, source)) {
      return _fail("bind " + net::ip::address_v4(source).to_string() + ": " +
                   std::strerror(error));
    }
    if (::connect(_socket, node.data(), static_cast<socklen_t>(node.size())) != 0 &&
        errno != EINPROGRESS) {
      return _fail(std::string("connect: ") + std::strerror(errno));
    }
    if (!poller.add(_socket, this)) return _fail(std::string("epoll: ") + std::strerror(errno));
  }

  // The socket changed: `events` as epoll gave them.
  void ready(std::uint32_t events) {
    if (done || !failure.empty()) return;
    if (!_connected) {
      if (events & EPOLLERR) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(_socket, SOL_SOCKET, SO_ERROR, &error, &length);
        return _fail(std::string("connect: ") + std::strerror(error));
      }
      if (!(events & EPOLLOUT)) return;
      _connected = true;
    }
    if (_lean) return _leanReady(events);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      bool ended = false;
      auto toOpenSsl = [this](const unsigned char* data, std::size_t size) {
        BIO_write(SSL_get_rbio(_ssl), data, static_cast<int>(size));
      };
      if (!_receive((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0, toOpenSsl, &ended)) return;
      // OpenSSL finds the node's end after what came.
      if (ended) BIO_set_mem_eof_return(SSL_get_rbio(_ssl), 0);
    }
    _step();
    if (!done && failure.empty()) _send();
  }

  // Ends the connection as an app that goes away does: no TLS close, the socket closed. The
  // session stays resumable (see _release).
  void close() {
    if (_socket < 0) return;
    ::close(_socket);  // out of its poller too
    _socket = -1;
  }

  // From the context's new-session callback: a ticket is in (taken over).
  void ticket(SSL_SESSION* session) {
    SSL_SESSION_free(_ticket);
    _ticket = session;
  }

 private:
  // Hands what the socket holds to `take` (bytes, count); `*ended` once the node's end came. A
  // short read took all there was: what comes later wakes the poller again, so the socket is
  // not read once more to find it empty. Only when the peer's end came with the same wake-up is
  // it read to the end, since that end brings no later wake-up of its own. False when the
  // connection failed.
  template <typename Take>
  bool _receive(bool toTheEnd, Take take, bool* ended) {
    static thread_local std::array<unsigned char, 16 * 1024> buffer;
    for (;;) {
      const ssize_t got = ::recv(_socket, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        take(buffer.data(), static_cast<std::size_t>(got));
        if (!toTheEnd && static_cast<std::size_t>(got) < buffer.size()) return true;
        continue;
      }
      if (got == 0) {
        *ended = true;
        return true;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      _fail(std::string("read: ") + std::strerror(errno));
      return false;
    }
  }

  // Sends `size` bytes in one call: how many the socket took (the rest leaves when epoll says
  // it can), or -1 once the connection failed.
  ssize_t _sendSome(const void* data, std::size_t size) {
    const ssize_t sent = ::send(_socket, data, size, MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    _fail(std::string("write: ") + std::strerror(errno));
    return -1;
  }

  // Sends what OpenSSL wrote, in one call; what the socket does not take now leaves when epoll
  // says it can.
  void _send() {
    BIO* out = SSL_get_wbio(_ssl);
    char* data = nullptr;
    const long pending = BIO_get_mem_data(out, &data);
    if (pending <= 0) return;
    const ssize_t sent = _sendSome(data, static_cast<std::size_t>(pending));
    if (sent <= 0) return;
    if (sent == pending) {
      BIO_reset(out);
    } else {
      std::vector<char> gone(static_cast<std::size_t>(sent));
      BIO_read(out, gone.data(), static_cast<int>(sent));
    }
  }

  // The lean client's turn: the ClientHello once connected; the node's flight read as it comes;
  // our last flight once that flight checks out; done when the node has closed after it.
  void _leanReady(std::uint32_t events) {
    if (!_leanStarted) {
      _leanStarted = true;
      _pending = _lean->clientHello();
    }
    bool nodeClosed = false;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      auto toLean = [this](const unsigned char* data, std::size_t size) {
        _lean->receive(data, size);
      };
      if (!_receive((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0, toLean, &nodeClosed)) {
        return;
      }
    }
    using State = mox::bench::LeanResumption::State;
    if (_lean->state() == State::failed) return _fail("tls: " + _lean->failure());
    if (_lean->state() == State::finished && !_handshaken) {
      _handshaken = true;
      _pending.insert(_pending.end(), _lean->output().begin(), _lean->output().end());
    }
    if (!_pending.empty()) {
      const ssize_t sent = _sendSome(_pending.data(), _pending.size());
      if (sent < 0) return;
      _pending.erase(_pending.begin(), _pending.begin() + sent);
    }
    if (!nodeClosed) return;
    if (!_handshaken || !_pending.empty()) return _fail("tls: the node closed the connection");
    done = true;
    _resumed = true;  // the node took the ticket, or the lean client would have failed
    if (onDone) onDone(*this);
  }

  // Drives the handshake, then reads until the node has ended its side.
  void _step() {
    ERR_clear_error();
    if (!_handshaken) {
      const int result = SSL_connect(_ssl);
      if (result != 1) return _await(result, "tls");
      _handshaken = true;
    }
    if (_until == Until::nodeClosed && !_closeSent) {
      const int result = SSL_shutdown(_ssl);  // 0: our close_notify is written
      if (result < 0) return _await(result, "close");
      _closeSent = true;
    }
    char byte = 0;
    const int result = SSL_read(_ssl, &byte, 1);
    const bool over = _until == Until::ticket
                          ? _ticket != nullptr
                          : result <= 0 && SSL_get_error(_ssl, result) == SSL_ERROR_ZERO_RETURN;
    if (over) {
      done = true;
      // Its TLS state goes back at once, for the thread's next connection: thousands kept to
      // the wave's end would each have taken fresh pages.
      _release();
      if (onDone) onDone(*this);
      return;
    }
    if (result > 0) return _fail("data from the node before it ended its handshake");
    _await(result, _until == Until::ticket ? "ticket" : "the node's close");
  }

  // Waits for the socket's next change when OpenSSL wants more; fails on anything else.
  void _await(int result, const char* step) {
    const int error = SSL_get_error(_ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    std::string why = std::string(step) + ": ";
    if (const auto code = ERR_get_error()) {
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      why += text;
    } else if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL) {
      why += "the node closed the connection";
    } else {
      why += "TLS error " + std::to_string(error);
    }
    _fail(why);
  }

  // Gives the TLS state back, keeping the session resumable: a quiet shutdown sends nothing,
  // and a connection cleared without one would mark its session spent.
  void _release() {
    if (!_ssl) return;
    SSL_set_ex_data(_ssl, tlsOnlyIndex(), nullptr);
    _resumed = SSL_session_reused(_ssl) == 1;
    if (_handshaken) {
      SSL_set_quiet_shutdown(_ssl, 1);
      SSL_shutdown(_ssl);
    }
    _states.give(std::exchange(_ssl, nullptr));
  }

  void _fail(std::string why) {
    if (!failure.empty()) return;
    failure = std::move(why);
    if (onFailed) onFailed(*this);
  }

  int _socket = -1;
  TlsStates& _states;
  SSL* _ssl;
  Until _until;
  SSL_SESSION* _ticket = nullptr;
  std::optional<mox::bench::LeanResumption> _lean;
  std::vector<unsigned char> _pending;  // the lean client's bytes not yet sent
  bool _leanStarted = false;
  bool _connected = false;
  bool _handshaken = false;
  bool _closeSent = false;
  bool _resumed = false;
};

template <typename Finished, typename StartNext>
void Poller::run(Finished finished, Clock::time_point deadline, StartNext startNext) {
  constexpr int kEvents = 256;
  constexpr int kStartsPerTurn = 32;
  epoll_event events[kEvents];
  bool starting = true;
  while (!finished() && Clock::now() < deadline) {
    for (int i = 0; starting && i < kStartsPerTurn; ++i) starting = startNext();
    const int count = ::epoll_wait(_fd, events, kEvents, starting ? 0 : 100);
    for (int i = 0; i < count; ++i) {
      static_cast<TlsOnly*>(events[i].data.ptr)->ready(events[i].events);
    }
  }
}

int sessionTicketArrived(SSL* ssl, SSL_SESSION* session) {
  auto* connection = static_cast<TlsOnly*>(SSL_get_ex_data(ssl, tlsOnlyIndex()));
  if (!connection) return 0;  // a full greeting's: it takes its session once greeted
  connection->ticket(session);
  return 1;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

// This process's CPU time so far (user and system), in seconds.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time (user and system) of the process or thread whose stat file this is, in seconds; -1
// when unknown.
double statCpuSeconds(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A process's CPU time so far (all threads), in seconds; -1 when unknown.
double processCpuSeconds(pid_t pid) {
  if (pid <= 0) return -1;
  return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

// The CPU time of the node's event loop so far: it runs on the process's main thread, whose
// thread id is the process id. -1 when unknown.
double loopCpuSeconds(pid_t pid) {
  if (pid <= 0) return -1;
  const auto id = std::to_string(pid);
  return statCpuSeconds("/proc/" + id + "/task/" + id + "/stat");
}

std::vector<double> millis(const std::vector<RoundTrip>& rtts, Clock::time_point from,
                           Clock::time_point to) {
  std::vector<double> out;
  for (const auto& rtt : rtts) {
    if (rtt.sent >= from && rtt.sent < to) out.push_back(rtt.ms);
  }
  return out;
}

// Established connections that stay through every phase, on a thread of their own: they PING
// while the others come and go.
class Watchers {
 public:
  static constexpr int kCount = 16;
  static constexpr auto kPingInterval = std::chrono::milliseconds(100);

  Watchers() : _thread([this] { _io.run(); }) {}
  ~Watchers() {
    _work.reset();
    net::post(_io, [this] {
      for (auto& client : _clients) client->close();
      _io.stop();
    });
    _thread.join();
    _clients.clear();
  }
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  // Connects and greets them; false (and why) when one fails.
  bool connect(ssl::context& tls, const tcp::endpoint& node, const std::string& host,
               int firstIndex, std::string* why) {
    auto greeted = std::make_shared<std::promise<void>>();
    auto future = greeted->get_future();
    net::post(_io, [=, this, &tls] {
      auto left = std::make_shared<int>(kCount);
      for (int i = 0; i < kCount; ++i) {
        _clients.push_back(std::make_unique<Client>(_io, tls, signedHello(firstIndex + i)));
        auto one = [greeted, left](Client&) {
          if (--*left == 0) greeted->set_value();
        };
        _clients.back()->onGreeted = one;
        _clients.back()->onFailed = one;
        // 127.2.0.2 and up: apart from every other connection's address.
        const auto source = net::ip::make_address_v4(0x7f020002u + static_cast<unsigned>(i / 8));
        _clients.back()->start(source, node, host);
      }
    });
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      *why = "watched connections not greeted in time";
      return false;
    }
    for (auto& client : _clients) {
      if (!client->failure.empty()) {
        *why = client->failure;
        return false;
      }
    }
    return true;
  }

  // Every live one PINGs each kPingInterval until `until` or stop(); finish() waits for them.
  void start(Clock::time_point until) {
    _rtts = std::make_shared<std::vector<RoundTrip>>();
    auto finished = std::make_shared<std::promise<void>>();
    _finished = finished->get_future();
    net::post(_io, [this, until, finished, rtts = _rtts] {
      std::vector<Client*> live;
      for (auto& client : _clients) {
        if (client->failure.empty()) live.push_back(client.get());
      }
      if (live.empty()) return finished->set_value();
      auto left = std::make_shared<int>(static_cast<int>(live.size()));
      auto one = [finished, left](Client&) {
        if (--*left == 0) finished->set_value();
      };
      for (auto* client : live) {
        client->onPinged = one;
        client->onFailed = one;
        client->pingEvery(kPingInterval, until, rtts.get());
      }
    });
  }
  void stop() {
    net::post(_io, [this] {
      for (auto& client : _clients) client->stopPinging();
    });
  }
  std::vector<RoundTrip> finish() {
    _finished.wait_for(std::chrono::seconds(60));
    std::promise<std::vector<RoundTrip>> copy;
    auto future = copy.get_future();
    net::post(_io, [&] { copy.set_value(*_rtts); });
    return future.get();
  }
  int live() const {
    int n = 0;
    for (auto& client : _clients) n += client->failure.empty();
    return n;
  }

 private:
  net::io_context _io{1};
  net::executor_work_guard<net::io_context::executor_type> _work = net::make_work_guard(_io);
  std::vector<std::unique_ptr<Client>> _clients;  // the thread's
  std::shared_ptr<std::vector<RoundTrip>> _rtts;
  std::future<void> _finished;
  std::thread _thread;  // last: runs once the rest is made
};

// Lets this process, and the node it starts, hold a socket per connection.
void raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// What OpenSSL alone takes per handshake here, set up as the node and this bench set it up: both
// ends on this thread, their bytes handed over in memory (no sockets, no other threads). A fresh
// handshake's server side makes the RSA signature; a resumed one offers the ticket of a fresh
// one, which the server opens with keys like the node's and answers with no new ticket.
struct TlsAlone {
  double freshServer = 0;  // seconds per handshake, each side
  double freshClient = 0;
  double resumedServer = 0;
  double resumedClient = 0;
};

std::array<unsigned char, 80> aloneTicketKey;  // the name, the cipher's key, the MAC's key

int aloneTicketKeys(SSL*, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                    EVP_MAC_CTX* mac, int encrypt) {
  static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (encrypt) {
    std::memcpy(name, aloneTicketKey.data(), 16);
    std::memset(iv, 0, 16);
    if (EVP_EncryptInit_ex2(cipher, aes, aloneTicketKey.data() + 16, iv, nullptr) != 1) return -1;
  } else {
    if (std::memcmp(name, aloneTicketKey.data(), 16) != 0) return 0;
    if (EVP_DecryptInit_ex2(cipher, aes, aloneTicketKey.data() + 16, iv, nullptr) != 1) return -1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, aloneTicketKey.data() + 48, 32),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1 ? 1 : -1;
}

TlsAlone tlsAlone(int count) {
  TlsAlone alone;
  // The node's kind of certificate: self-signed, RSA-2048.
  const auto identity = mox::crypto::makeSelfSignedCertificate("mox-node");
  ssl::context serverContext(ssl::context::tls_server);
  beast::error_code ec;
  serverContext.use_certificate_chain(net::buffer(identity.certificatePem), ec);
  if (!ec) serverContext.use_private_key(net::buffer(identity.privateKeyPem), ssl::context::pem, ec);
  if (ec) return alone;
  SSL_CTX* server = serverContext.native_handle();
  SSL_CTX_set_mode(server, SSL_MODE_RELEASE_BUFFERS);
  // The node's choice of cipher suite: AES-128-GCM with SHA-256 before the client's order.
  SSL_CTX_set_ciphersuites(server, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                   "TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_options(server, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  SSL_CTX_set_session_cache_mode(server, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(server, aloneTicketKeys);
  SSL_CTX_set_num_tickets(server, 1);
  RAND_bytes(aloneTicketKey.data(), static_cast<int>(aloneTicketKey.size()));
  ClientTls client;

  // One handshake offering `offer` (nullptr: none): each side's time added to its total, the
  // session to offer next (a fresh handshake's), and whether the offer was taken.
  auto handshake = [&](SSL_SESSION* offer, double& serverTime, double& clientTime,
                       SSL_SESSION** next) {
    SSL* s = memoryTls(server);
    SSL* c = memoryTls(client.context.native_handle());
    if (!s || !c) {
      SSL_free(s);
      SSL_free(c);
      return false;
    }
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    if (offer) SSL_set_session(c, offer);
    auto timed = [](double& total, auto call) {
      const auto from = Clock::now();
      call();
      total += std::chrono::duration<double>(Clock::now() - from).count();
    };
    auto pass = [](BIO* from, BIO* to) {
      char* data = nullptr;
      const long length = BIO_get_mem_data(from, &data);
      if (length > 0) BIO_write(to, data, static_cast<int>(length));
      BIO_reset(from);
    };
    char byte = 0;
    for (int turn = 0; turn < 4 && !(SSL_is_init_finished(s) && SSL_is_init_finished(c));
         ++turn) {
      timed(clientTime, [&] { SSL_do_handshake(c); });
      pass(SSL_get_wbio(c), SSL_get_rbio(s));
      timed(serverTime, [&] { SSL_do_handshake(s); });
      pass(SSL_get_wbio(s), SSL_get_rbio(c));
    }
    timed(clientTime, [&] { SSL_read(c, &byte, 1); });  // the ticket, after a fresh handshake
    const bool resumed = SSL_session_reused(c) == 1;
    if (next) *next = SSL_get1_session(c);
    // Both ends closed cleanly as far as OpenSSL knows: the session stays resumable.
    SSL_set_shutdown(c, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_set_shutdown(s, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(s);
    SSL_free(c);
    return resumed;
  };

  std::vector<SSL_SESSION*> sessions(static_cast<std::size_t>(count), nullptr);
  for (auto& session : sessions) {
    handshake(nullptr, alone.freshServer, alone.freshClient, &session);
  }
  int resumed = 0;
  for (auto* session : sessions) {
    double serverTime = 0;
    double clientTime = 0;
    if (session && handshake(session, serverTime, clientTime, nullptr)) {
      ++resumed;
      alone.resumedServer += serverTime;
      alone.resumedClient += clientTime;
    }
    SSL_SESSION_free(session);
  }
  alone.freshServer /= count;
  alone.freshClient /= count;
  alone.resumedServer /= std::max(resumed, 1);  // 0 when none was taken
  alone.resumedClient /= std::max(resumed, 1);
  return alone;
}

}  // namespace

int main(int argc, char** argv) {
  if (mox::util::answerHelp(argc, argv, kUsage)) return 0;
  const auto options = parseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();

  const double verifiesPerSecond = mox::bench::ed25519VerifiesPerSecond();
  const double rsaSignsPerSecond = rsa2048SignsPerSecond();
  decodeRsaKeysDirectly();
  const TlsAlone alone = tlsAlone(300);

  std::unique_ptr<NodeProcess> node;
  std::string host = options.host;
  std::string port = options.port;
  pid_t nodePid = options.pid;
  if (host.empty()) {
    // A port can still be taken between its release here and the node's bind: then the node
    // stops at once, and starts again on other ports.
    constexpr int kStartAttempts = 3;
    for (int attempt = 1;; ++attempt) {
      FreePorts ports(4);
      ports.release();
      node = std::make_unique<NodeProcess>(options.node, ports.ports);
      const auto moxPort = ports.ports[0];
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (!accepts(moxPort) && node->running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (accepts(moxPort)) {
        host = "127.0.0.1";
        port = std::to_string(moxPort);
        nodePid = node->pid();
        break;
      }
      if (attempt == kStartAttempts || node->running()) {
        std::cerr << "the node did not start; its log: " << node->log() << "\n";
        std::ifstream in(node->log());
        std::cerr << in.rdbuf();
        return 1;
      }
      node.reset();
    }
  }

  int exitCode = 0;
  try {
    // The connections are shared among client threads, each with an io_context of its own:
    // one thread cannot make TLS handshakes as fast as the node takes them.
    struct Group {
      std::unique_ptr<ClientTls> tls = clientTls();
      TlsStates tlsStates{tls->context.native_handle()};  // the TLS-only connections'
      net::io_context io{1};
      Poller poller;  // the TLS-only connections'
      int members = 0;  // taking part in the current phase
      std::atomic<int> done = 0;
    };
    std::vector<std::unique_ptr<Group>> groups;
    for (int t = 0; t < options.clientThreads; ++t) groups.push_back(std::make_unique<Group>());
    // Runs every group's io_context on a thread of its own until each group's members are done.
    auto runGroups = [&](std::chrono::seconds limit) {
      std::vector<std::thread> threads;
      for (auto& group : groups) {
        if (group->members == 0) continue;
        threads.emplace_back([&group, limit] {
          group->io.restart();
          group->io.run_for(limit);
        });
      }
      for (auto& thread : threads) thread.join();
    };
    // Runs what closed connections still have queued (each operation they had under way ends),
    // before they are destroyed: a handler left queued would run later on a connection gone, as
    // it did under load, when a fixed fifth of a second was not always enough. Each loop returns
    // as soon as nothing is left.
    auto drainClosed = [&] {
      for (auto& group : groups) {
        group->members = 0;  // no phase: an operation that ends now does not stop the loop
        group->done = 0;
        group->io.restart();
        group->io.run_for(std::chrono::seconds(60));
      }
    };
    tcp::resolver resolver(groups[0]->io);
    const tcp::endpoint endpoint = *resolver.resolve(host, port).begin();

    // Signed before the clock starts: the signing is the app's cost, not the node's.
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Group*> groupOf;
    clients.reserve(options.connections);
    for (int i = 0; i < options.connections; ++i) {
      groupOf.push_back(groups[static_cast<std::size_t>(i) % groups.size()].get());
      clients.push_back(
          std::make_unique<Client>(groupOf.back()->io, groupOf.back()->tls->context, signedHello(i)));
    }

    // Settle after start-up so the "before" figure holds the idle node.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rssBefore = residentKiB(nodePid);

    std::atomic<int> greeted = 0;
    std::atomic<int> pinged = 0;
    std::atomic<int> failed = 0;
    std::mutex failureMutex;
    std::string firstFailure;
    auto finishOne = [](Group* group) {
      if (++group->done == group->members) group->io.stop();
    };
    // When each connection of the current phase was greeted, in seconds from its start: a rate
    // over all of them says little when a few stragglers make the time.
    Clock::time_point phaseStart;
    std::vector<double> greetedAt;
    std::mutex greetedMutex;
    auto spread = [&] {
      std::lock_guard lock(greetedMutex);
      // Where each connection's time went: its steps one after another, medians over the phase.
      std::vector<double> tls, upgradeStep, welcomeStep, helloStep;
      auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
      for (const auto& client : clients) {
        if (client->tlsDone < phaseStart) continue;
        tls.push_back(seconds(client->tlsDone - phaseStart));
        if (client->greetedAt < phaseStart) continue;
        upgradeStep.push_back(seconds(client->upgraded - client->tlsDone));
        welcomeStep.push_back(seconds(client->welcomed - client->upgraded));
        helloStep.push_back(seconds(client->greetedAt - client->welcomed));
      }
      char text[400];
      std::snprintf(text, sizeof text,
                    "half greeted at %.2f s, 90 %% at %.2f s, 99 %% at %.2f s (TLS done: half at "
                    "%.2f s, 90 %% at %.2f s)\n                    each connection's steps, p50 "
                    "(p90): TLS done → upgraded %.0f ms (%.0f), → RELAY_HELLO %.0f ms (%.0f), "
                    "→ HELLO_ACK %.0f ms (%.0f)",
                    percentile(greetedAt, 0.5), percentile(greetedAt, 0.9),
                    percentile(greetedAt, 0.99), percentile(tls, 0.5), percentile(tls, 0.9),
                    1e3 * percentile(upgradeStep, 0.5), 1e3 * percentile(upgradeStep, 0.9),
                    1e3 * percentile(welcomeStep, 0.5), 1e3 * percentile(welcomeStep, 0.9),
                    1e3 * percentile(helloStep, 0.5), 1e3 * percentile(helloStep, 0.9));
      greetedAt.clear();
      return std::string(text);
    };
    auto wire = [&](Client* client, Group* group) {
      client->onGreeted = [&, group](Client&) {
        ++greeted;
        {
          const std::chrono::duration<double> at = Clock::now() - phaseStart;
          std::lock_guard lock(greetedMutex);
          greetedAt.push_back(at.count());
        }
        finishOne(group);
      };
      client->onPinged = [&, group](Client&) {
        ++pinged;
        finishOne(group);
      };
      client->onFailed = [&, group](Client& c) {
        {
          std::lock_guard lock(failureMutex);
          if (firstFailure.empty()) firstFailure = c.failure;
        }
        ++failed;
        finishOne(group);
      };
    };
    // Starts a phase for the clients that `takesPart` picks.
    auto beginPhase = [&](const std::function<bool(const Client&)>& takesPart) {
      for (auto& group : groups) {
        group->members = 0;
        group->done = 0;
      }
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (takesPart(*clients[i])) ++groupOf[i]->members;
      }
    };
    auto sourceOf = [](int i) {
      return net::ip::make_address_v4(0x7f000002u +
                                      static_cast<unsigned>(i / kConnectionsPerAddress));
    };
    for (std::size_t i = 0; i < clients.size(); ++i) wire(clients[i].get(), groupOf[i]);
    // Each client thread starts its own connections, as each app connects on its own: one
    // thread starting them all while the others waited made the first tenths of a second of
    // a wave a queue behind it.
    const std::string hostAndPort = host + ":" + port;
    auto startAll = [&] {
      for (int i = 0; i < options.connections; ++i) {
        net::post(groupOf[i]->io, [&, i] { clients[i]->start(sourceOf(i), endpoint, hostAndPort); });
      }
    };

    const auto watcherTls = clientTls();
    auto watchers = std::make_unique<Watchers>();
    std::string watchFailure;
    if (!watchers->connect(watcherTls->context, endpoint, host + ":" + port, options.connections,
                           &watchFailure)) {
      throw std::runtime_error("watched connections: " + watchFailure);
    }

    beginPhase([](const Client&) { return true; });
    const double cpuBeforeFresh = cpuSeconds();
    const double nodeCpuBeforeFresh = processCpuSeconds(nodePid);
    const double loopCpuBeforeFresh = loopCpuSeconds(nodePid);
    const auto handshakeStart = Clock::now();
    phaseStart = handshakeStart;
    startAll();
    runGroups(std::chrono::seconds(120));
    const std::chrono::duration<double> handshakeTook = Clock::now() - handshakeStart;
    const double freshCpu = cpuSeconds() - cpuBeforeFresh;
    const double freshNodeCpu = processCpuSeconds(nodePid) - nodeCpuBeforeFresh;
    const double freshLoopCpu = loopCpuSeconds(nodePid) - loopCpuBeforeFresh;
    const int greetedCount = greeted;
    const auto freshSpread = spread();

    // Idle connections: the node gives memory freed after a wave of handshakes back to the
    // system once a whole two-second interval passed with no connection coming or going and
    // none handshaking; eleven seconds leave room for the last handshakes and the trim itself.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    const long rssAfter = residentKiB(nodePid);

    // The round trips: every greeted connection at once, one ping in flight on each. The
    // admission's frame-rate window is one second, so the pings start in a fresh one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const int failedBeforePings = failed;
    beginPhase([](const Client& c) { return c.failure.empty(); });
    const auto pingStart = Clock::now();
    for (auto& client : clients) {
      if (client->failure.empty()) client->ping(options.pings);
    }
    runGroups(std::chrono::seconds(120));
    const std::chrono::duration<double> pingTook = Clock::now() - pingStart;

    const double handshakes = greetedCount / handshakeTook.count();
    const double roundTrips = static_cast<double>(pinged) * options.pings / pingTook.count();
    std::printf("connections         %d requested, %d greeted, %d failed (%d while pinging)\n",
                options.connections, greetedCount, failed.load(), failed - failedBeforePings);
    if (!firstFailure.empty()) std::printf("first failure       %s\n", firstFailure.c_str());
    std::printf("source addresses    %d (127.0.0.2 …, %d connections each); %d client threads\n",
                (options.connections + kConnectionsPerAddress - 1) / kConnectionsPerAddress,
                kConnectionsPerAddress, options.clientThreads);
    std::printf(
        "handshakes/s        %.0f (full greeting: connect, TLS, WebSocket, signed HELLO → "
        "HELLO_ACK; "
        "%.2f s for all)\n",
        handshakes, handshakeTook.count());
    std::printf("                    %s\n", freshSpread.c_str());
    std::printf("round trips/s       %.0f (PING → PONG, %d per connection, %.2f s)\n", roundTrips,
                options.pings, pingTook.count());
    if (rssBefore >= 0 && rssAfter >= 0 && greetedCount > 0) {
      std::printf("node RSS            %ld KiB before, %ld KiB with %d open\n", rssBefore, rssAfter,
                  greetedCount);
      std::printf("RSS per connection  %.1f KiB\n",
                  static_cast<double>(rssAfter - rssBefore) / greetedCount);
    } else {
      std::printf("RSS per connection  unknown (give --pid with --url)\n");
    }
    std::printf("ed25519 verify/s    %.0f (one core)\n", verifiesPerSecond);
    std::printf("ratio               %.3f handshakes/s per verify/s (%.1f %%)\n",
                handshakes / verifiesPerSecond, 100.0 * handshakes / verifiesPerSecond);
    if (failed > 0 || greetedCount != options.connections) exitCode = 1;

    // Every app comes back with the session it was given.
    std::vector<SSL_SESSION*> sessions;
    int resumable = 0;
    for (auto& client : clients) {
      sessions.push_back(client->takeSession());
      resumable += sessions.back() && SSL_SESSION_is_resumable(sessions.back());
    }
    // The watched connections PING through the wave of closes and returns, and after it.
    watchers->start(Clock::now() + std::chrono::minutes(10));
    const auto waveStart = Clock::now();
    for (auto& client : clients) client->close();
    drainClosed();
    clients.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the node hears them go
    for (int i = 0; i < options.connections; ++i) {
      clients.push_back(
          std::make_unique<Client>(groupOf[i]->io, groupOf[i]->tls->context, signedHello(i)));
      if (sessions[i]) clients.back()->resume(sessions[i]);
      wire(clients.back().get(), groupOf[i]);
    }
    greeted = 0;
    failed = 0;
    firstFailure.clear();
    beginPhase([](const Client&) { return true; });
    const double cpuBeforeResumed = cpuSeconds();
    const double nodeCpuBeforeResumed = processCpuSeconds(nodePid);
    const double loopCpuBeforeResumed = loopCpuSeconds(nodePid);
    const auto resumeStart = Clock::now();
    phaseStart = resumeStart;
    startAll();
    runGroups(std::chrono::seconds(120));
    const auto waveEnd = Clock::now();
    const std::chrono::duration<double> resumeTook = waveEnd - resumeStart;
    const double resumedCpu = cpuSeconds() - cpuBeforeResumed;
    const double resumedNodeCpu = processCpuSeconds(nodePid) - nodeCpuBeforeResumed;
    const double resumedLoopCpu = loopCpuSeconds(nodePid) - loopCpuBeforeResumed;
    const auto resumedSpread = spread();
    constexpr auto kAfterWave = std::chrono::seconds(3);
    std::this_thread::sleep_for(kAfterWave);
    watchers->stop();
    const auto wave = watchers->finish();
    int resumed = 0;
    for (auto& client : clients) resumed += client->failure.empty() && client->resumed();
    const double resumedRate = greeted / resumeTook.count();
    std::printf(
        "resumed handshakes/s %.0f (full greeting: %d of %d offered a ticket and resumed their TLS "
        "session, %d failed; %.2f s)\n",
        resumedRate, resumed, resumable, failed.load(), resumeTook.count());
    std::printf("                    %s\n", resumedSpread.c_str());
    if (!firstFailure.empty()) std::printf("first failure       %s\n", firstFailure.c_str());
    std::printf("rsa-2048 sign/s     %.0f (one core)\n", rsaSignsPerSecond);
    std::printf("fresh ÷ rsa sign    %.2f (full greeting)\n", handshakes / rsaSignsPerSecond);
    std::printf("resumed ÷ rsa sign  %.2f (full greeting)\n", resumedRate / rsaSignsPerSecond);
    // Whether the client side bounds the rates: its CPU time beside what its threads could
    // give. A fresh handshake here verifies no certificate chain (the node's is self-signed);
    // TLS 1.3 still checks the node's handshake signature, one RSA-2048 verify.
    const auto busy = [&](double cpu, double wall) {
      return 100.0 * cpu / (wall * options.clientThreads);
    };
    std::printf("bench client CPU    fresh %.1f s (%.2f ms per connection, %.0f %% of %d "
                "threads), resumed %.1f s (%.2f ms, %.0f %%); no chain verification, one RSA "
                "verify per fresh handshake; full greeting\n",
                freshCpu, 1e3 * freshCpu / std::max(greetedCount, 1),
                busy(freshCpu, handshakeTook.count()), options.clientThreads, resumedCpu,
                1e3 * resumedCpu / std::max(greeted.load(), 1),
                busy(resumedCpu, resumeTook.count()));
    // What each handshake cost the node in CPU, all of its threads: unlike the rates, this does
    // not depend on what else the machine runs meanwhile.
    if (nodeCpuBeforeFresh >= 0) {
      std::printf("node CPU            fresh %.1f s (%.2f ms per connection), resumed %.1f s "
                  "(%.2f ms); one RSA-2048 signature %.2f ms; full greeting\n",
                  freshNodeCpu, 1e3 * freshNodeCpu / std::max(greetedCount, 1), resumedNodeCpu,
                  1e3 * resumedNodeCpu / std::max(greeted.load(), 1), 1e3 / rsaSignsPerSecond);
      // The event loop is one thread: what each greeting costs it bounds the greetings per
      // second however many cores the rest has.
      std::printf("node loop CPU       fresh %.1f s (%.3f ms per connection), resumed %.1f s "
                  "(%.3f ms); full greeting\n",
                  freshLoopCpu, 1e3 * freshLoopCpu / std::max(greetedCount, 1), resumedLoopCpu,
                  1e3 * resumedLoopCpu / std::max(greeted.load(), 1));
    }
    const auto during = millis(wave, waveStart, waveEnd);
    const auto after = millis(wave, waveEnd, waveEnd + kAfterWave);
    std::printf("ping, wave          p50 %.1f ms, p99 %.1f ms (%zu round trips while %d "
                "connections closed and came back)\n",
                percentile(during, 0.5), percentile(during, 0.99), during.size(),
                options.connections);
    std::printf("ping after wave     p50 %.1f ms, p99 %.1f ms (%zu round trips in the %lld s "
                "after)\n",
                percentile(after, 0.5), percentile(after, 0.99), after.size(),
                static_cast<long long>(kAfterWave.count()));
    if (failed > 0) exitCode = 1;

    // Established connections under a flood of new handshakes: the watched ones PING every
    // 100 ms, first on a quiet node, then while other threads open TLS connections as fast
    // as the node takes them.
    constexpr auto kFloodTime = std::chrono::seconds(6);
    auto watch = [&](Clock::time_point until) {
      watchers->start(until);
      std::vector<double> out;
      for (const auto& rtt : watchers->finish()) out.push_back(rtt.ms);
      return out;
    };
    const auto quiet = watch(Clock::now() + std::chrono::seconds(2));
    const int floodThreads = options.floodThreads;
    const auto floodStart = Clock::now();
    const auto floodEnd = floodStart + kFloodTime;
    std::vector<std::unique_ptr<ClientTls>> floodTls;
    std::vector<std::unique_ptr<net::io_context>> floodIo;
    std::vector<std::unique_ptr<Flood>> floods;
    std::vector<std::thread> flooders;
    for (int t = 0; t < floodThreads; ++t) {
      floodTls.push_back(clientTls());
      floodIo.push_back(std::make_unique<net::io_context>(1));
      // 127.1.0.0 and up: apart from the watched connections' addresses.
      floods.push_back(std::make_unique<Flood>(*floodIo.back(), floodTls.back()->context, endpoint,
                                               0x7f010000u + static_cast<unsigned>(t) * 1024u,
                                               1024u, floodEnd));
    }
    for (int t = 0; t < floodThreads; ++t) {
      flooders.emplace_back([&, t] {
        floods[t]->start(options.floodConnections);
        floodIo[t]->run();
      });
    }
    const auto flooded = watch(floodEnd);
    for (auto& thread : flooders) thread.join();
    const std::chrono::duration<double> floodTook = Clock::now() - floodStart;
    int floodHandshakes = 0;
    int floodFailures = 0;
    for (auto& flood : floods) {
      floodHandshakes += flood->handshakes;
      floodFailures += flood->failures;
    }
    std::printf("ping, quiet node    p50 %.1f ms, p99 %.1f ms (%zu round trips on %d connections)\n",
                percentile(quiet, 0.5), percentile(quiet, 0.99), quiet.size(), watchers->live());
    std::printf("ping under flood    p50 %.1f ms, p99 %.1f ms (%zu round trips; %.0f new TLS "
                "handshakes/s from %d threads × %d connections, %d failed)\n",
                percentile(flooded, 0.5), percentile(flooded, 0.99), flooded.size(),
                floodHandshakes / floodTook.count(), floodThreads, options.floodConnections,
                floodFailures);

    // TLS handshakes alone, after every connection above has gone: N at once that each make a
    // full handshake and end once the node's session ticket is in, then N that resume those
    // sessions.
    for (auto& client : clients) client->close();
    beginPhase([](const Client&) { return false; });
    drainClosed();
    clients.clear();
    watchers.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the node hears them go
    // The yardstick again, on the quiet machine just before the waves it is set beside: a core
    // slowed at the run's start by whatever else ran then would flatter them.
    const double tlsRsaSignsPerSecond = std::max(rsaSignsPerSecond, rsa2048SignsPerSecond());

    struct TlsWave {
      double seconds = 0;
      double clientCpu = 0;
      double nodeCpu = -1;
      int done = 0;
      int failed = 0;
      int offered = 0;
      int resumed = 0;
      std::string firstFailure;
    };
    std::vector<std::unique_ptr<TlsOnly>> tlsOnly;
    // The lean client's ClientHello offers what the OpenSSL client's does.
    const auto leanOffer = mox::bench::offerOf(groups.front()->tls->context.native_handle());
    using LeanSessions = std::vector<std::optional<mox::bench::ResumableSession>>;
    // Every connection from `firstSource` on, kConnectionsPerAddress to an address, offering
    // the sessions in `offers` (taken over) when given, or resuming those of `lean` with the
    // lean client (every one given).
    auto tlsWave = [&](std::uint32_t firstSource, std::vector<SSL_SESSION*>* offers,
                       const LeanSessions* lean = nullptr) {
      TlsWave wave;
      std::mutex failureOfWave;
      for (auto& group : groups) {
        group->members = 0;
        group->done = 0;
      }
      tlsOnly.clear();
      tlsOnly.resize(static_cast<std::size_t>(options.connections));
      for (int i = 0; i < options.connections; ++i) {
        if (offers && (*offers)[i]) wave.offered += SSL_SESSION_is_resumable((*offers)[i]);
      }
      if (lean) wave.offered = options.connections;
      // On the connection's own thread, as it starts: its TLS state is one of the thread's own.
      auto make = [&](std::size_t i, Group* group) {
        auto connection =
            lean ? std::make_unique<TlsOnly>(group->tlsStates, *(*lean)[i], leanOffer)
                 : std::make_unique<TlsOnly>(group->tlsStates, offers ? TlsOnly::Until::nodeClosed
                                                                      : TlsOnly::Until::ticket);
        if (offers && (*offers)[i]) connection->resume(std::exchange((*offers)[i], nullptr));
        connection->onDone = [group](TlsOnly&) { ++group->done; };
        connection->onFailed = [&, group](TlsOnly& c) {
          {
            std::lock_guard lock(failureOfWave);
            if (wave.firstFailure.empty()) wave.firstFailure = c.failure;
          }
          ++group->done;
        };
        tlsOnly[i] = std::move(connection);
      };
      const double cpuBefore = cpuSeconds();
      const double nodeCpuBefore = processCpuSeconds(nodePid);
      const auto start = Clock::now();
      {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        std::vector<std::thread> threads;
        // Each thread starts connections of its own, a few at each turn of its loop, as apps that
        // each connect on their own do: one thread starting them all would hold the wave's start
        // back. A thread takes the next connection not yet started, so that one whose core is
        // slower (shared with the node's threads) starts fewer, and no thread is left with a
        // share of its own to finish alone at the wave's end.
        std::atomic<std::size_t> nextToStart = 0;
        for (auto& owned : groups) {
          Group* group = owned.get();
          threads.emplace_back([&, group, deadline] {
            bool noneLeft = false;
            auto startNext = [&] {
              const std::size_t next = nextToStart++;
              if (next >= tlsOnly.size()) {
                noneLeft = true;
                return false;
              }
              make(next, group);
              ++group->members;
              tlsOnly[next]->start(firstSource + static_cast<unsigned>(next / kConnectionsPerAddress),
                                   endpoint, group->poller);
              return true;
            };
            group->poller.run([&] { return noneLeft && group->done >= group->members; },
                              deadline, startNext);
          });
        }
        for (auto& thread : threads) thread.join();
      }
      wave.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      for (const auto& connection : tlsOnly) {
        if (connection && connection->done) {
          ++wave.done;
          wave.resumed += connection->resumed();
        } else {
          ++wave.failed;  // failed, or still under way (or not started) when time ran out
        }
      }
      if (wave.failed > 0 && wave.firstFailure.empty()) wave.firstFailure = "not done in time";
      // Closed as in the full greeting's wave; what is still under way ends now.
      for (auto& connection : tlsOnly) {
        if (!connection) continue;
        connection->onDone = nullptr;
        connection->onFailed = nullptr;
        connection->close();
      }
      // The CPU times take in the closes too, on both sides: a resuming connection's close is
      // in its wave already.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      wave.clientCpu = cpuSeconds() - cpuBefore;
      if (nodeCpuBefore >= 0) wave.nodeCpu = processCpuSeconds(nodePid) - nodeCpuBefore;
      return wave;
    };
    // 127.16.0.2 and 127.32.0.2 up: apart from every other phase's addresses.
    const auto tlsFresh = tlsWave(0x7f100002u, nullptr);
    std::vector<SSL_SESSION*> tickets;
    for (auto& connection : tlsOnly) {
      tickets.push_back(connection ? connection->takeTicket() : nullptr);
    }
    tlsOnly.clear();
    // The same sessions for the lean client's wave, taken apart before OpenSSL's takes them.
    LeanSessions leanSessions;
    std::string leanRefusal;
    for (auto* ticket : tickets) {
      std::string why = "no ticket";
      leanSessions.push_back(ticket ? mox::bench::resumableSession(ticket, &why) : std::nullopt);
      if (!leanSessions.back() && leanRefusal.empty()) leanRefusal = why;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the node hears them go
    const auto tlsResumed = tlsWave(0x7f200002u, &tickets);
    tlsOnly.clear();
    for (auto* ticket : tickets) SSL_SESSION_free(ticket);
    TlsWave tlsLean;
    if (leanRefusal.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // 127.48.0.2 and up.
      tlsLean = tlsWave(0x7f300002u, nullptr, &leanSessions);
      tlsOnly.clear();
    }

    const double tlsFreshRate = tlsFresh.done / tlsFresh.seconds;
    const double tlsResumedRate = tlsResumed.done / tlsResumed.seconds;
    std::printf("TLS handshakes/s, fresh   %.0f (connect, a full TLS handshake, the node's session "
                "ticket read; nothing more. %d of %d done, %d failed; %.2f s)\n",
                tlsFreshRate, tlsFresh.done, options.connections, tlsFresh.failed,
                tlsFresh.seconds);
    if (!tlsFresh.firstFailure.empty()) {
      std::printf("first failure       %s\n", tlsFresh.firstFailure.c_str());
    }
    std::printf("TLS handshakes/s, resumed %.0f (%d of %d offered the ticket of their own earlier "
                "connection and resumed, %d failed; %.2f s; each closes TLS after its Finished and "
                "counts once the node has closed too)\n",
                tlsResumedRate, tlsResumed.resumed, tlsResumed.offered, tlsResumed.failed,
                tlsResumed.seconds);
    if (!tlsResumed.firstFailure.empty()) {
      std::printf("first failure       %s\n", tlsResumed.firstFailure.c_str());
    }
    const double tlsLeanRate = tlsLean.seconds > 0 ? tlsLean.done / tlsLean.seconds : 0;
    if (leanRefusal.empty()) {
      std::printf("TLS handshakes/s, resumed, lean client %.0f (the same sessions again, resumed by "
                  "a TLS 1.3 client of this bench's own that keeps no OpenSSL connection state: the "
                  "node makes the same handshake, the bench takes less of the cores they share. %d "
                  "of %d resumed, %d failed; %.2f s)\n",
                  tlsLeanRate, tlsLean.resumed, tlsLean.offered, tlsLean.failed, tlsLean.seconds);
      if (!tlsLean.firstFailure.empty()) {
        std::printf("first failure       %s\n", tlsLean.firstFailure.c_str());
      }
    } else {
      std::printf("TLS handshakes/s, resumed, lean client: not run (%s)\n", leanRefusal.c_str());
    }
    std::printf("rsa-2048 sign/s, again    %.0f (one core, just before the TLS-only waves; the "
                "higher of the two measures divides their rates)\n",
                tlsRsaSignsPerSecond);
    std::printf("TLS fresh ÷ rsa sign      %.2f\n", tlsFreshRate / tlsRsaSignsPerSecond);
    std::printf("TLS resumed ÷ rsa sign    %.2f (OpenSSL client), %.2f (lean client)\n",
                tlsResumedRate / tlsRsaSignsPerSecond, tlsLeanRate / tlsRsaSignsPerSecond);
    {
      const double cores = std::max(1u, std::thread::hardware_concurrency());
      const double freshCeiling = cores / std::max(alone.freshServer + alone.freshClient, 1e-9);
      // No resumption taken in memory shows as a ceiling of 0.
      const double resumedTime = alone.resumedServer + alone.resumedClient;
      const double resumedCeiling = resumedTime > 0 ? cores / resumedTime : 0;
      std::printf("TLS alone, in memory      fresh: node side %.2f ms, client side %.2f ms; resumed: "
                  "%.2f ms, %.2f ms (OpenSSL on one thread, no sockets). On %.0f cores that node "
                  "and client share, that alone allows at most %.0f fresh (%.2f × rsa sign) and "
                  "%.0f resumed (%.2f ×) handshakes/s\n",
                  1e3 * alone.freshServer, 1e3 * alone.freshClient, 1e3 * alone.resumedServer,
                  1e3 * alone.resumedClient, cores, freshCeiling,
                  freshCeiling / tlsRsaSignsPerSecond, resumedCeiling,
                  resumedCeiling / tlsRsaSignsPerSecond);
    }
    const auto perConnection = [](double cpu, int count) {
      return 1e3 * cpu / std::max(count, 1);
    };
    if (tlsFresh.nodeCpu >= 0 && tlsResumed.nodeCpu >= 0) {
      std::printf("node CPU, TLS only        fresh %.1f s (%.2f ms per connection), resumed %.1f s "
                  "(%.2f ms), resumed by the lean client %.1f s (%.2f ms); handshakes and "
                  "closes\n",
                  tlsFresh.nodeCpu, perConnection(tlsFresh.nodeCpu, tlsFresh.done),
                  tlsResumed.nodeCpu, perConnection(tlsResumed.nodeCpu, tlsResumed.done),
                  std::max(tlsLean.nodeCpu, 0.0), perConnection(std::max(tlsLean.nodeCpu, 0.0),
                                                                tlsLean.done));
    }
    std::printf("bench client CPU, TLS only fresh %.1f s (%.2f ms per connection, %.0f %% of %d "
                "threads), resumed %.1f s (%.2f ms, %.0f %%), lean %.1f s (%.2f ms, %.0f %%); "
                "handshakes and closes\n",
                tlsFresh.clientCpu, perConnection(tlsFresh.clientCpu, tlsFresh.done),
                busy(tlsFresh.clientCpu, tlsFresh.seconds), options.clientThreads,
                tlsResumed.clientCpu, perConnection(tlsResumed.clientCpu, tlsResumed.done),
                busy(tlsResumed.clientCpu, tlsResumed.seconds), tlsLean.clientCpu,
                perConnection(tlsLean.clientCpu, tlsLean.done),
                busy(tlsLean.clientCpu, std::max(tlsLean.seconds, 1e-9)));
    if (tlsFresh.failed > 0 || tlsResumed.failed > 0 || tlsLean.failed > 0 ||
        !leanRefusal.empty()) {
      exitCode = 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "bench failed: " << e.what() << "\n";
    exitCode = 1;
  }
  return exitCode;
}
