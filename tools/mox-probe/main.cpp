// mox-probe: talks to a node's citizen gateway the way the app does, one request at a time.
//
//   mox-probe --url wss://127.0.0.1:443 [--phrase "twelve words ..."] [--hello MODE]
//             [--send JSON]... [--repeat N] [--wait MS] [--connections N] [--until TYPE]
//             [--enrol [--palm FILE]] [--until-count N] [--key-seed HEX] [--messaging-key HEX]
//             [--target-node NODE_ID] [--pad N] [--approve-recovery CODE --citizen ID]
//
// It connects over TLS (any certificate; its SHA-256 is printed), sends a HELLO signed with
// the key that the phrase derives (MODE: signed, unsigned, stale, bad-signature, none; last
// sends the signed HELLO behind the --send frames), or with the key of --key-seed (64 hex; a
// key that replaced the phrase's, as after a guardian recovery) and carrying the
// --messaging-key (and the --target-node of a node reached through the one connected to) as
// the app's HELLO does, then each --send frame completed into a signed envelope, and prints
// every frame it receives as
// one JSON line. It stops after --wait ms without a frame (default 3000), when a frame of type
// --until arrives, or when the node closes the connection; lines starting with {"_probe":
// report its own events (connected, closed with code and reason, done). --until-count N waits
// for the N-th frame of the --until type instead of the first.
// --enrol registers the phrase's citizen first, with the palm template in FILE (a JSON array,
// as tools/palm-separation --template prints it) or else a stand-in template of the phrase.
// With --connections N it first opens N-1 idle connections from the same address and keeps
// them open while the last one runs. --pad N adds a field of N characters to each --send frame
// (a large frame without a large argument). --approve-recovery CODE --citizen ID sends, as a
// guardian, the approval of the recovery that citizen's new device opened under CODE (after the
// --send frames). Exit status: 0, or 2 when the node cannot be reached.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "common/util/help.h"
#include "common/util/time.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using mox::json::Json;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr std::int64_t kStaleOffsetMs = 5 * 60 * 1000;

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "443";
  std::string phrase;
  std::string hello = "signed";
  std::vector<std::string> sends;
  int repeat = 1;
  int waitMs = 3000;
  int connections = 1;
  std::size_t pad = 0;
  std::string until;
  int untilCount = 1;
  bool enrol = false;
  std::string palmFile;
  std::string keySeed;
  std::string messagingKey;
  std::string targetNode;
  std::string approveRecovery;
  std::string approveFor;
};

void printLine(const Json& line) {
  std::cout << mox::json::compact(line) << std::endl;
}

constexpr const char* kUsage =
    "usage: mox-probe --url wss://HOST:PORT [--phrase WORDS] "
    "[--hello signed|unsigned|stale|bad-signature|last|none] [--send JSON]... "
    "[--repeat N] [--wait MS] [--connections N] [--until TYPE] [--enrol [--palm FILE]] "
    "[--until-count N] [--key-seed HEX] [--messaging-key HEX] [--target-node ID] "
    "[--approve-recovery CODE --citizen ID]\n"
    "A developer's citizen client: greets a node as the citizen of a recovery phrase, sends\n"
    "frames and prints every frame it gets, one JSON line each.\n";

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "mox-probe: " << problem << "\n" << kUsage;
  std::exit(64);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--url") {
      auto url = value();
      if (url.starts_with("wss://")) url = url.substr(6);
      const auto slash = url.find('/');
      if (slash != std::string::npos) url = url.substr(0, slash);
      const auto colon = url.rfind(':');
      if (colon == std::string::npos) {
        o.host = url;
      } else {
        o.host = url.substr(0, colon);
        o.port = url.substr(colon + 1);
      }
    } else if (flag == "--phrase") {
      o.phrase = value();
    } else if (flag == "--hello") {
      o.hello = value();
    } else if (flag == "--send") {
      o.sends.push_back(value());
    } else if (flag == "--repeat") {
      o.repeat = std::stoi(value());
    } else if (flag == "--wait") {
      o.waitMs = std::stoi(value());
    } else if (flag == "--connections") {
      o.connections = std::stoi(value());
    } else if (flag == "--until") {
      o.until = value();
    } else if (flag == "--enrol") {
      o.enrol = true;
    } else if (flag == "--palm") {
      o.palmFile = value();
    } else if (flag == "--until-count") {
      o.untilCount = std::stoi(value());
    } else if (flag == "--key-seed") {
      o.keySeed = value();
    } else if (flag == "--target-node") {
      o.targetNode = value();
    } else if (flag == "--messaging-key") {
      o.messagingKey = value();
    } else if (flag == "--pad") {
      o.pad = std::stoul(value());
    } else if (flag == "--approve-recovery") {
      o.approveRecovery = value();
    } else if (flag == "--citizen") {
      o.approveFor = value();
    } else {
      usage("unknown option " + flag);
    }
  }
  if (o.approveRecovery.empty() != o.approveFor.empty()) {
    usage("--approve-recovery and --citizen go together");
  }
  if (!o.approveRecovery.empty()) {
    o.sends.push_back(mox::json::compact(Json{{"type", "GUARDIAN_APPROVE"},
                                              {"recovery_session_id", o.approveRecovery},
                                              {"citizen_id", o.approveFor}}));
  }
  return o;
}

std::vector<std::string> words(const std::string& phrase) {
  std::istringstream in(phrase);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One TLS WebSocket to the node, driven from a plain loop: reads run continuously into a
// queue, writes one at a time.
class Connection {
 public:
  Connection(asio::io_context& io, ssl::context& tls) : _io(io), _ws(io, tls) {}

  bool connect(const std::string& host, const std::string& port) {
    beast::error_code ec;
    tcp::resolver resolver(_io);
    const auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return fail("resolve", ec);
    auto& lowest = beast::get_lowest_layer(_ws);
    lowest.expires_after(kConnectTimeout);
    lowest.socket().connect(*endpoints.begin(), ec);
    if (ec) return fail("connect", ec);
    lowest.socket().set_option(tcp::no_delay(true), ec);
    SSL_set_tlsext_host_name(_ws.next_layer().native_handle(), host.c_str());
    _ws.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return fail("tls", ec);
    _ws.handshake(host + ":" + port, "/", ec);
    if (ec) return fail("websocket", ec);
    lowest.expires_never();
    _ws.control_callback([](websocket::frame_type, beast::string_view) {});
    _read();
    return true;
  }

  std::string certificateSha256() {
    X509* cert = SSL_get1_peer_certificate(_ws.next_layer().native_handle());
    if (!cert) return "";
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    X509_free(cert);
    if (length <= 0) return "";
    std::string out = mox::crypto::sha256Hex(mox::crypto::ByteView(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    return out;
  }

  void send(const std::string& text) {
    _outbox.push_back(text);
    _write();
  }

  // The next frame, or nullopt once the connection ended or `deadline` passed.
  std::optional<std::string> next(Clock::time_point deadline) {
    while (_inbox.empty() && !_ended && Clock::now() < deadline) {
      _io.run_one_for(deadline - Clock::now());
    }
    if (_inbox.empty()) return std::nullopt;
    auto text = std::move(_inbox.front());
    _inbox.pop_front();
    return text;
  }

  bool ended() const { return _ended; }
  int closeCode() const { return _closeCode; }
  const std::string& closeReason() const { return _closeReason; }
  const std::string& error() const { return _error; }

 private:
  bool fail(const char* step, const beast::error_code& ec) {
    _error = std::string(step) + ": " + ec.message();
    return false;
  }

  void _read() {
    _ws.async_read(_buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        _ended = true;
        if (ec == websocket::error::closed) {
          _closeCode = _ws.reason().code;
          _closeReason = std::string(_ws.reason().reason.c_str());
        } else {
          _error = ec.message();
        }
        return;
      }
      _inbox.push_back(beast::buffers_to_string(_buffer.data()));
      _buffer.consume(_buffer.size());
      _read();
    });
  }

  void _write() {
    if (_writing || _outbox.empty() || _ended) return;
    _writing = true;
    _ws.text(true);
    _ws.async_write(asio::buffer(_outbox.front()), [this](beast::error_code ec, std::size_t) {
      _writing = false;
      _outbox.pop_front();
      if (ec) {
        _error = ec.message();
        return;
      }
      _write();
    });
  }

  asio::io_context& _io;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> _ws;
  beast::flat_buffer _buffer;
  std::deque<std::string> _inbox;
  std::deque<std::string> _outbox;
  bool _writing = false;
  bool _ended = false;
  int _closeCode = 0;
  std::string _closeReason;
  std::string _error;
};

struct Identity {
  std::string citizenId;
  mox::crypto::Bytes seed;
  mox::crypto::Bytes publicKey;
};

Identity identityFrom(const std::string& phrase) {
  const auto list = words(phrase);
  const auto hash = mox::ids::Bip39::mnemonicToMasterKeyHash(list);
  auto seed = mox::crypto::fromHex(hash);
  if (hash.empty() || !seed) usage("the phrase is not a valid 12-word recovery phrase");
  auto keys = mox::crypto::ed25519FromSeed(*seed);
  return {mox::ids::Bip39::mnemonicToQuendalId(list), *seed, keys->publicKey};
}

// `nodeId`: the node the greeting opens (RELAY_HELLO's, or the target's when one is named).
Json helloFrame(const Identity& id, const std::string& mode, const std::string& messagingKey,
                const std::string& targetNode, const std::string& nodeId) {
  auto timestamp = mox::util::nowMs();
  if (mode == "stale") timestamp -= kStaleOffsetMs;
  Json hello{{"type", "HELLO"},
             {"quendal_id", id.citizenId},
             {"public_key", mox::crypto::toHex(id.publicKey)},
             {"version", "1.0.0"}};
  if (!messagingKey.empty()) hello["messaging_public_key"] = messagingKey;
  if (!targetNode.empty()) hello["target_node_id"] = targetNode;
  if (mode != "unsigned") {
    const auto text = mox::protocol::helloSignedText(
        id.citizenId, std::to_string(timestamp), targetNode.empty() ? nodeId : targetNode);
    auto signature = *mox::crypto::ed25519Sign(id.seed, mox::crypto::asBytes(text));
    if (mode == "bad-signature") signature[0] ^= 0x01;
    hello["timestamp"] = timestamp;
    hello["signature"] = mox::crypto::toHex(signature);
  }
  mox::protocol::addOpCode(hello);
  return hello;
}

// A stand-in palm template for a developer's test citizen: 64 values from the SHA-512 of the
// seed, so each phrase gets its own template and enrolling twice is recognised as the same palm.
Json standInPalmTemplate(const Identity& id) {
  const auto digest = mox::crypto::sha512(id.seed);
  Json values = Json::array();
  for (std::uint8_t byte : digest) values.push_back((static_cast<int>(byte) - 128) / 128.0);
  return values;
}

// A template from a file: a JSON array of numbers.
Json palmTemplateFrom(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = mox::json::parse(text.str());
  if (!in || !parsed || !parsed->is_array() || parsed->empty()) {
    usage("--palm needs a file holding a JSON array of numbers: " + file);
  }
  return *parsed;
}

// The two frames that register the phrase's citizen with the node and open its wallet. The
// template travels as JSON text, as the app sends it.
std::vector<std::string> enrolmentFrames(const Identity& id, const std::string& palmFile) {
  const Json palm = palmFile.empty() ? standInPalmTemplate(id) : palmTemplateFrom(palmFile);
  return {mox::json::compact(Json{{"type", "ENROLLMENT_REGISTER"},
                                  {"quendal_id", id.citizenId},
                                  {"public_key", mox::crypto::toHex(id.publicKey)}}),
          mox::json::compact(Json{{"type", "PALM_EMBEDDING_REGISTER"},
                                  {"quendal_id", id.citizenId},
                                  {"embedding", mox::json::compact(palm)}})};
}

}  // namespace

int main(int argc, char** argv) {
  if (mox::util::answerHelp(argc, argv, kUsage)) return 0;
  auto options = parseOptions(argc, argv);
  if (options.phrase.empty()) {
    options.phrase = mox::ids::Bip39::entropyToMnemonic(mox::crypto::randomBytes(16));
  }
  auto identity = identityFrom(options.phrase);
  if (!options.keySeed.empty()) {
    auto seed = mox::crypto::fromHex(options.keySeed);
    auto keys = seed ? mox::crypto::ed25519FromSeed(*seed) : std::nullopt;
    if (!keys) usage("--key-seed needs 32 bytes in hex");
    identity.seed = *seed;
    identity.publicKey = keys->publicKey;
  }
  if (options.enrol) {
    auto frames = enrolmentFrames(identity, options.palmFile);
    options.sends.insert(options.sends.begin(), frames.begin(), frames.end());
    if (options.until.empty()) options.until = "PALM_EMBEDDING_RESULT";
  }

  asio::io_context io;
  ssl::context tls(ssl::context::tls_client);
  // Nodes use self-signed certificates; the fingerprint is printed for the caller to compare.
  tls.set_verify_mode(ssl::verify_none);

  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 1; i < options.connections; ++i) {
    auto extra = std::make_unique<Connection>(io, tls);
    if (!extra->connect(options.host, options.port)) break;
    idle.push_back(std::move(extra));
  }
  Connection main(io, tls);
  if (!main.connect(options.host, options.port)) {
    printLine(Json{{"_probe", "error"}, {"error", main.error()}});
    return 2;
  }
  printLine(Json{{"_probe", "connected"},
                 {"quendal_id", identity.citizenId},
                 {"public_key", mox::crypto::toHex(identity.publicKey)},
                 {"certificate_sha256", main.certificateSha256()}});

  // The node's greeting names it: the HELLO is signed for that node alone.
  std::string greetedNode;
  if (options.hello != "none") {
    if (auto text = main.next(Clock::now() + std::chrono::seconds(10))) {
      auto frame = mox::json::parse(*text);
      printLine(frame ? *frame : Json{{"_probe", "unparsed"}, {"text", *text}});
      if (frame) greetedNode = mox::json::getString(*frame, "node_id");
    }
  }
  // "last": the signed HELLO goes out behind the --send frames instead of ahead of them.
  if (options.hello != "none" && options.hello != "last") {
    main.send(mox::json::compact(helloFrame(identity, options.hello, options.messagingKey,
                                            options.targetNode, greetedNode)));
  }
  std::int64_t nonce = 0;
  for (const auto& text : options.sends) {
    auto parsed = mox::json::parse(text);
    if (!parsed || !parsed->is_object()) usage("--send needs a JSON object: " + text);
    if (options.pad > 0) (*parsed)["pad"] = std::string(options.pad, 'x');
    for (int i = 0; i < options.repeat; ++i) {
      Json frame = *parsed;
      mox::protocol::completeEnvelope(
          frame, identity.citizenId, mox::util::nowMs(), [&](const Json& state) {
            return mox::protocol::signFrame(state, identity.citizenId, ++nonce, identity.seed,
                                            mox::util::nowMs());
          });
      main.send(mox::json::compact(frame));
    }
  }
  if (options.hello == "last") {
    main.send(mox::json::compact(
        helloFrame(identity, "signed", options.messagingKey, options.targetNode, greetedNode)));
  }

  int untilSeen = 0;
  for (;;) {
    auto text = main.next(Clock::now() + std::chrono::milliseconds(options.waitMs));
    if (!text) break;
    auto frame = mox::json::parse(*text);
    if (!frame) {
      printLine(Json{{"_probe", "unparsed"}, {"text", *text}});
      continue;
    }
    printLine(*frame);
    if (!options.until.empty() && mox::json::getString(*frame, "type") == options.until &&
        ++untilSeen >= options.untilCount) {
      break;
    }
  }
  if (main.ended()) {
    printLine(Json{{"_probe", "closed"},
                   {"code", main.closeCode()},
                   {"reason", main.closeReason()},
                   {"error", main.error()}});
  } else {
    printLine(Json{{"_probe", "done"}});
  }
  return 0;
}
