/*
 * Holds one conversation with a node over a WebSocket, from opening it through the signed greeting
 * to matched replies. connect opens the socket, waits for the node's greeting and answers with a
 * signed one; the socket's callback queues incoming JSON objects in _inbox, where waitFor looks
 * for a frame with an accepted name. The waits poll and sleep on the event loop, so no frame
 * arrives unless that loop runs. Greetings and signed requests take their time from a NodeClock,
 * so an offset learned in the handshake must be in place before a request is signed.
 */
#include "mox_cli/cli_client.h"

#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <chrono>

#include <qcoro/qcorotimer.h>

#include "common/protocol/codebook.h"
#include "common/protocol/envelope.h"
#include "keys/key_manager.h"
#include "messaging/message_key_manager.h"
#include "mox_cli/cli_text.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"
#include "relay/relay_connector_socket.h"

namespace mox::cli {
namespace {

using platform::Preferences;
using sdk::KeyManager;

using platform::toStd;

// Text that does not parse, or parses to something other than an object, counts as no pins at all,
// so the next savePin starts from an empty object.
Json loadPins() {
  auto parsed = json::parse(toStd(Preferences::getString(CliWS::kPinPreference)));
  return parsed && parsed->is_object() ? *parsed : Json::object();
}

void savePin(const QString& url, const QString& fingerprint) {
  Json pins = loadPins();
  pins[toStd(pinKey(url))] = toStd(fingerprint);
  Preferences::setString(CliWS::kPinPreference, QString::fromStdString(json::compact(pins)));
}

// The citizen's ID: the setting first, then the key store.
QCoro::Task<QString> ownId() {
  QString id = Preferences::getString(QStringLiteral("quendal_id")).trimmed();
  if (id.isEmpty()) {
    auto stored = co_await KeyManager::getQuendalId();
    if (stored) id = *stored;
  }
  co_return id;
}

}  // namespace

std::string frameKey(const Json& frame) {
  if (!frame.is_object()) return {};
  if (auto type = json::optString(frame, "type")) return *type;
  if (auto op = json::optString(frame, "op")) return *op;
  return {};
}

// The full names come first, then up to two codes for each. A name whose two lookups give the same
// code yields two entries, not three.
std::vector<std::string> withCodes(const std::vector<std::string>& names) {
  std::vector<std::string> out = names;
  for (const auto& name : names) {
    for (auto code : {protocol::codeForReply(name), protocol::encode(name)}) {
      if (code && std::find(out.begin(), out.end(), *code) == out.end()) {
        out.emplace_back(*code);
      }
    }
  }
  return out;
}

std::int64_t NodeClock::nowMs() const {
  return platform::Clock::nowMs() + _offsetMs;
}

// Replaces the old offset and measures against the raw local clock, so a second lesson does not
// add to the first. With the node at 10000 and the local clock at 7000 the offset is 3000, and a
// local 7500 then reads as 10500.
void NodeClock::learn(std::int64_t nodeNowMs) {
  _offsetMs = nodeNowMs - platform::Clock::nowMs();
}

QString CliWS::pinnedFingerprint(const QString& url) {
  const Json pins = loadPins();
  return QString::fromStdString(json::getString(pins, toStd(pinKey(url))));
}

CliWS::CliWS(NodeClock& clock) : _clock(clock) {}

CliWS::~CliWS() {
  _dropSocket();
}

void CliWS::_dropSocket() {
  if (!_socket) return;
  // The callbacks capture `this`; they are detached before the abort so that a late frame or close
  // cannot reach a client that is being destroyed.
  _socket->attach(nullptr, nullptr);
  _socket->abort();
  // The socket may still be inside one of its own slots: let the loop delete it.
  _socket.release()->deleteLater();
}

// Failure is reported by throwing ConnectError, not by returning false.
QCoro::Task<bool> CliWS::_open(QString url) {
  _dropSocket();
  // A retry must not take the refusal or the closed state of the previous connection for its own.
  _inbox.clear();
  _ended = false;
  const QString pinned = pinnedFingerprint(url);
  auto check = [pinned, url](const QSslCertificate& certificate, QString* why) {
    const QByteArray der = certificate.toDer();
    const auto fingerprint = QString::fromStdString(
        crypto::sha256Hex(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(der.constData()),
                                           static_cast<std::size_t>(der.size()))));
    // The comparison is of exact text: the fingerprint that connect saves from the socket has to
    // be in the same hex form as this one.
    if (pinned.isEmpty() || fingerprint == pinned) return true;
    *why = QStringLiteral(
               "certificate of %1 changed (pinned %2…, presented %3…); refused — "
               "pass --node with a fresh address to pin it again")
               .arg(pinKey(url), pinned.left(16), fingerprint.left(16));
    platform::diag(QStringLiteral("CLI"), *why);
    return false;
  };
  _socket = std::make_unique<sdk::RelaySocket>(check);
  const QUrl target(url);
  if (url.trimmed().isEmpty()) {
    throw ConnectError(
        "no node known — give one with --node wss://host:port, or start this computer's node "
        "with `node on`");
  }
  // Any other scheme (an https:// address copied from a browser) would leave the socket
  // waiting out its whole time limit before failing: refuse it at once, with the form to use.
  const QString scheme = target.scheme();
  if (!target.isValid() || target.host().isEmpty() ||
      (scheme != QLatin1String("wss") && scheme != QLatin1String("ws"))) {
    throw ConnectError("invalid node URL \"" + cleanRemote(toStd(url.trimmed())) +
                       "\" — a node is reached at wss://host:port");
  }
  auto* socket = _socket.get();
  auto opening = socket->open(target, std::chrono::seconds(kOpenSeconds));
  const bool opened = co_await std::move(opening);
  if (!opened) {
    const QString error = socket->errorString();
    _dropSocket();
    throw ConnectError(toStd(error.isEmpty() ? QStringLiteral("connection failed") : error));
  }
  socket->attach(
      [this](const QString& text) {
        auto parsed = json::parse(toStd(text));
        if (parsed && parsed->is_object()) _inbox.push_back(std::move(*parsed));
      },
      [this](std::optional<int>) { _ended = true; });
  co_return true;
}

QCoro::Task<void> CliWS::connect(QString url) {
  _url = url.trimmed();
  _nodeId.clear();
  // The second round is reached only after a HELLO_STALE_TIMESTAMP refusal that carried the node's
  // time; a second refusal ends the handshake with nodeId() empty.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opening = _open(_url);
    co_await std::move(opening);
    auto greeting = waitFor({"RELAY_HELLO"}, kGreetingSeconds);
    const std::optional<Json> relayHello = co_await std::move(greeting);
    // A missing greeting is tolerated: the hello is then signed for an empty node ID. Otherwise
    // the ID is part of the signed text, which is why the greeting is awaited first.
    auto hello =
        _sendHello(relayHello ? json::getString(*relayHello, "node_id") : std::string());
    const bool greeted = co_await std::move(hello);
    // Without an identity no greeting went out, and no acknowledgement will come.
    if (!greeted) co_return;
    auto answer = waitFor({"HELLO_ACK", "ERROR"}, kGreetingSeconds);
    std::optional<Json> reply = co_await std::move(answer);
    if (!reply) co_return;
    if (frameKey(*reply) != "ERROR") {
      _nodeId = QString::fromStdString(json::getString(*reply, "node_id"));
      // Stores a pin for an address that has none yet, and only once the node has named itself; an
      // existing pin is left as it is.
      if (!_nodeId.isEmpty() && _socket && pinnedFingerprint(_url).isEmpty() &&
          !_socket->fingerprint().isEmpty()) {
        savePin(_url, _socket->fingerprint());
      }
      co_return;
    }
    const auto nodeTime = json::optInt(*reply, "node_time");
    if (attempt > 0 || json::getString(*reply, "code") != "HELLO_STALE_TIMESTAMP" || !nodeTime) {
      co_return;
    }
    // Our clock is off by more than the node tolerates: adopt the node's and greet again on a
    // fresh socket (the node closes this one).
    _clock.learn(*nodeTime);
    platform::diag(QStringLiteral("CLI"),
                   QStringLiteral("clock differs from the node's by %1 ms; retrying the handshake")
                       .arg(_clock.offsetMs()));
  }
}

QCoro::Task<bool> CliWS::_sendHello(std::string nodeId) {
  const QString id = co_await ownId();
  QString publicKey = Preferences::getString(QStringLiteral("public_key_hex"));
  if (publicKey.isEmpty())
    publicKey = Preferences::getString(QStringLiteral("ed25519_public_key_hex"));
  if (publicKey.isEmpty()) {
    auto stored = co_await KeyManager::getPublicKey();
    if (stored) publicKey = *stored;
  }
  // Without a key there is nothing to sign with, and the node admits signed greetings only.
  if (publicKey.isEmpty()) co_return false;
  // One value serves both the signed text and the `timestamp` member; two separate readings of the
  // clock could differ and break the signature.
  const std::int64_t timestamp = _clock.nowMs();
  std::optional<QString> signature;
  // A throw gets one more try after 150 ms, an empty signature one more at once; after two
  // failures no greeting is sent.
  for (int attempt = 0; attempt < 2 && !signature; ++attempt) {
    bool threw = false;
    try {
      auto signing =
          KeyManager::signChallenge(QString::fromStdString(protocol::helloSignedText(
              id.toStdString(), std::to_string(timestamp), nodeId)));
      QString value = co_await std::move(signing);
      if (!value.isEmpty()) signature = value;
    } catch (const std::exception&) {
      threw = true;
    }
    if (threw && attempt == 0) co_await QCoro::sleepFor(std::chrono::milliseconds(150));
  }
  if (!signature) co_return false;
  Json hello = Json::object();
  hello["type"] = "HELLO";
  hello["quendal_id"] = toStd(id);
  hello["public_key"] = toStd(publicKey);
  hello["public_key_hex"] = toStd(publicKey);
  hello["signature"] = toStd(*signature);
  hello["timestamp"] = timestamp;
  hello["version"] = "1.0.0";
  // The node learns the messaging key only from a signed greeting; without it nobody could
  // write to a citizen who uses only the command line.
  QString messagingKey;
  try {
    auto reading = sdk::MessageKeyManager::getPublicKeyHex();
    messagingKey = co_await std::move(reading);
  } catch (const std::exception&) {
  }
  if (!messagingKey.isEmpty()) hello["messaging_public_key"] = toStd(messagingKey);
  send(hello);
  co_return true;
}

// Without an open socket the request is dropped silently; a caller notices through the missing
// reply in waitFor.
void CliWS::send(const Json& request) {
  if (!_socket || !_socket->isOpen()) return;
  _socket->sendText(QString::fromStdString(json::compact(request)));
}

// Takes the oldest match out of _inbox and leaves other frames for later waits. The queue is
// searched before the end of the connection or the deadline is looked at, so a reply that arrived
// just before the close is still found, and a wait of 0 seconds makes one search.
QCoro::Task<std::optional<Json>> CliWS::waitFor(std::vector<std::string> accepted, int seconds,
                                                std::optional<ReplyKey> key) {
  const auto names = withCodes(accepted);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    for (auto it = _inbox.begin(); it != _inbox.end(); ++it) {
      const auto name = frameKey(*it);
      if (std::find(names.begin(), names.end(), name) == names.end()) continue;
      // With the key order_id=A, a frame carrying A or no order_id is taken, and one carrying B
      // stays in the queue.
      if (key) {
        const auto carried = json::optString(*it, key->member);
        if (carried && *carried != key->value) continue;
      }
      Json taken = std::move(*it);
      _inbox.erase(it);
      co_return taken;
    }
    // A closed connection brings nothing more.
    if (_ended || !_socket || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    // The sleep gives the event loop its turn to deliver frames. No iterator is kept across it,
    // since the callback's push_back invalidates them.
    co_await QCoro::sleepFor(std::chrono::milliseconds(kPollMs));
  }
}

QCoro::Task<std::optional<Json>> CliWS::sendAndWait(Json request, std::vector<std::string> accepted,
                                                    int seconds, std::optional<ReplyKey> key) {
  send(request);
  auto waiting = waitFor(std::move(accepted), seconds, std::move(key));
  std::optional<Json> reply = co_await std::move(waiting);
  co_return reply;
}

QCoro::Task<void> CliWS::close() {
  if (!_socket) co_return;
  auto* socket = _socket.get();
  auto closing = socket->closeAndWait(1000, std::chrono::milliseconds(1000));
  co_await std::move(closing);
  _dropSocket();
}

QCoro::Task<void> signInPlace(Json& request, const NodeClock& clock) {
  const QString id = co_await ownId();
  // Unlike the window's envelope, no op code replaces the name: the request keeps `type`, and
  // the signed text names the operation it authorises.
  Json framed = request;
  // These members go in before signing because the signature is made over `framed`; a member added
  // afterwards would not be covered.
  framed["node_id"] = protocol::stripAppId(toStd(id));
  framed["timestamp"] = clock.nowMs();
  auto signing = KeyManager::signMessage(framed, id);
  const Json signature = co_await std::move(signing);
  // The caller's request is replaced only once signing has succeeded, so a throw leaves it
  // unchanged. It is held by reference across the wait and must outlive this task.
  request = std::move(framed);
  request["nonce"] = signature["nonce"];
  request["signature"] = signature["signature"];
}

}  // namespace mox::cli
