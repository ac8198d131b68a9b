/*
 * Keeps extra relay sockets open beside the main connection and uses them as a second route for
 * requests. connectToPool opens each address, attaches the frame handlers and runs the greeting; a
 * socket joins the shared list only after HELLO_ACK. From then on its frames go to the frame sink
 * or to RelayConnector, and requestOnPool picks its answer from RelayConnector's inbound stream.
 * The handlers and the waiting coroutines communicate through PoolSocket's flags and its wake
 * timer. fillHooks ties the pool's start and stop, and the relay-list messages, to the connection.
 */
#include "relay/pool_sockets.h"

#include <QElapsedTimer>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include <qcoro/qcorotimer.h>

#include "common/protocol/codebook.h"
#include "common/protocol/envelope.h"
#include "discovery/relay_lists.h"
#include "keys/key_manager.h"
#include "messaging/message_key_manager.h"
#include "platform/background.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"
#include "relay/hop_bridge.h"

namespace mox::sdk::pool_sockets_detail {
// One pool socket and its handshake state.
struct PoolSocket {
  QString url;
  std::shared_ptr<RelaySocket> socket;
  std::unique_ptr<QTimer> wake = std::make_unique<QTimer>();  // cuts a handshake wait short
  bool relayHelloSeen = false;
  std::string nodeId;  // the node that greeted, for the HELLO to name
  bool acknowledged = false;
  bool ended = false;
  QString refusal;  // an ERROR code the node answered the greeting with
};

struct State {
  // Greeted sockets in the order they joined, which is also the order requestOnPool tries them. A
  // socket still in its handshake is not listed here.
  std::vector<std::shared_ptr<PoolSocket>> sockets;
  // These four are optional. Without them defaultCheck, defaultHello and
  // RelayConnector::handlePoolFrame take over, and the greeted hook is skipped. The certificate
  // check is chosen when a socket is created, so a later change affects only sockets created after
  // it.
  PoolSockets::CertificateCheckFor certificateCheck;
  PoolSockets::HelloBuilder helloBuilder;
  PoolSockets::GreetedHook greetedHook;
  PoolSockets::FrameSink frameSink;
  std::map<QString, QString> firstUse;  // "host:port" → fingerprint trusted on first use

  ~State() {
    for (const auto& p : sockets) p->socket->abort();
  }
};
}  // namespace mox::sdk::pool_sockets_detail

template class mox::platform::Owned<mox::sdk::pool_sockets_detail::State>;

namespace mox::sdk {

using json::Json;
using platform::diagLine;

namespace {

using pool_sockets_detail::PoolSocket;

pool_sockets_detail::State& state() {
  return PoolSockets::Instance::current();
}

using platform::jsonText;

// Only the first entry of each key (relay id, else address).
std::vector<RelayEntry> firstOfEachKey(const std::vector<RelayEntry>& entries) {
  std::vector<RelayEntry> out;
  std::set<QString> seen;
  for (const auto& e : entries) {
    // Given ("r1", address A), ("r1", address B) and (no id, address A), the first and third stay:
    // the second repeats the key "r1", while the third is keyed by its address.
    if (seen.insert(e.relayId.isEmpty() ? e.ip : e.relayId).second) out.push_back(e);
  }
  return out;
}

// An explicit `type` wins; otherwise the short `op` code is looked up in the codebook. The result
// is empty when neither gives a name, so such a frame matches no handshake type.
QString typeOf(const Json& frame) {
  QString type = jsonText(frame, "type");
  if (type.isEmpty()) {
    if (auto name = protocol::decode(jsonText(frame, "op").toStdString())) {
      type = QString::fromStdString(std::string(*name));
    }
  }
  return type;
}

// A fingerprint from the known relays takes precedence and is matched by host alone, the last
// matching entry winning. Without one, the certificate first seen for "host:port" is remembered in
// State and later ones must equal it, so two ports of one host can hold different first-use pins.
// Both sides are lower-cased, so the case of the hex digits does not matter.
RelaySocket::CertificateCheck defaultCheck(const QString& host, int port) {
  return [host, port](const QSslCertificate& certificate, QString* why) {
    const QString seen = RelayConnector::fingerprintOf(certificate).toLower();
    const QString key = host + QLatin1Char(':') + QString::number(port);
    QString expected;
    for (const auto& r : RelayConnector::knownRelays()) {
      if (r.ip == host && !r.fingerprint.isEmpty()) expected = r.fingerprint.toLower();
    }
    if (expected.isEmpty()) {
      auto it = state().firstUse.find(key);
      if (it == state().firstUse.end()) {
        state().firstUse[key] = seen;
        diagLine(
            QStringLiteral("[POOL] Trusting certificate %1 of %2 on first use").arg(seen, key));
        return true;
      }
      expected = it->second;
    }
    if (seen == expected) return true;
    *why = QStringLiteral("certificate of %1 changed (pinned %2, presented %3)")
               .arg(key, expected, seen);
    diagLine(QStringLiteral("[POOL] Refused: ") + *why);
    return false;
  };
}

void deliver(Json frame) {
  if (state().frameSink) {
    state().frameSink(std::move(frame));
  } else {
    RelayConnector::handlePoolFrame(std::move(frame));
  }
}

void forget(const std::shared_ptr<PoolSocket>& pool) {
  std::erase(state().sockets, pool);
}

void attach(const std::shared_ptr<PoolSocket>& pool) {
  // The pool socket owns the RelaySocket that holds these callbacks; capturing a shared pointer
  // would form a cycle and keep both alive after the pool had dropped them.
  std::weak_ptr<PoolSocket> weak = pool;
  pool->socket->attach(
      [weak](const QString& text) {
        auto p = weak.lock();
        if (!p) return;
        auto frame = json::parse(text.toStdString());
        if (!frame || !frame->is_object()) return;
        const QString type = typeOf(*frame);
        if (type == QLatin1String("RELAY_HELLO")) {
          p->relayHelloSeen = true;
          p->nodeId = json::getString(*frame, "node_id");
          // A zero timeout ends the current wait from the event loop, so greet resumes after this
          // handler has returned and not inside it.
          p->wake->start(0);
          return;
        }
        if (type == QLatin1String("HELLO_ACK")) {
          p->acknowledged = true;
          p->wake->start(0);
          return;
        }
        // Until HELLO_ACK nothing is delivered: an ERROR is kept as the refusal and other frames
        // are dropped. After it an ERROR is an ordinary frame and is passed on like the rest.
        if (!p->acknowledged) {
          if (type == QLatin1String("ERROR")) {
            p->refusal = jsonText(*frame, "code");
            p->wake->start(0);
          }
          return;
        }
        deliver(std::move(*frame));
      },
      [weak](std::optional<int>) {
        auto p = weak.lock();
        if (!p) return;
        // The flag lets a greeting in progress stop at once instead of running to its deadline.
        // The locked `p` keeps the object alive while forget drops the list's reference.
        p->ended = true;
        p->wake->start(0);
        forget(p);
      });
}

// Waits until `done` holds or the deadline passes; events wake the wait early.
QCoro::Task<bool> waitUntil(std::shared_ptr<PoolSocket> p, std::function<bool()> done,
                            const QElapsedTimer& clock, std::chrono::milliseconds budget) {
  p->wake->setSingleShot(true);
  // The condition is tested again after each wake, because the timer fires both for events and for
  // the deadline. Nothing suspends between the test and the wait, so an event handled by the loop
  // cannot slip in between. With a budget of 5000 ms and 1200 ms elapsed, the timer is set to 3800
  // ms.
  while (!done()) {
    const qint64 left = budget.count() - clock.elapsed();
    if (left <= 0) co_return false;
    p->wake->start(static_cast<int>(left));
    co_await *p->wake;
  }
  co_return true;
}

// Answers the node's RELAY_HELLO with a signed HELLO and waits for its HELLO_ACK. Returns an
// error text, empty on success.
QCoro::Task<QString> greet(std::shared_ptr<PoolSocket> p, QElapsedTimer clock) {
  // Either a closed socket or a refusal ends both waits early. The clock was started before the
  // socket was opened, so opening, waiting for RELAY_HELLO and waiting for HELLO_ACK share one
  // kOpenTimeout instead of getting one each.
  auto stop = [p] { return p->ended || !p->refusal.isEmpty(); };
  bool ready = co_await waitUntil(
      p, [&] { return p->relayHelloSeen || stop(); }, clock, PoolSockets::kOpenTimeout);
  if (!ready) co_return QStringLiteral("no RELAY_HELLO in time");
  if (stop())
    co_return p->refusal.isEmpty() ? QStringLiteral("closed before greeting") : p->refusal;
  // An if rather than ?: around co_await: g++ 12 evaluates both arms of the conditional there.
  std::optional<Json> hello;
  if (state().helloBuilder) {
    // Built only after RELAY_HELLO has arrived, because the signed text includes the node ID taken
    // from it.
    hello = co_await state().helloBuilder(p->nodeId);
  } else {
    hello = co_await PoolSockets::defaultHello(p->nodeId);
  }
  if (!hello) co_return QStringLiteral("no identity key to sign a HELLO with");
  RelayConnector::addOpCode(*hello);
  if (!p->socket->sendText(QString::fromStdString(json::compact(*hello)))) {
    co_return QStringLiteral("HELLO could not be written");
  }
  bool acked = co_await waitUntil(
      p, [&] { return p->acknowledged || stop(); }, clock, PoolSockets::kOpenTimeout);
  // The flags are read rather than the wait's result alone, since a true result can also mean a
  // refusal or a closed socket.
  if (p->acknowledged) co_return QString();
  if (!acked) co_return QStringLiteral("no HELLO_ACK in time");
  co_return p->refusal.isEmpty() ? QStringLiteral("closed during greeting") : p->refusal;
}

}  // namespace

void PoolSockets::setCertificateCheck(CertificateCheckFor check) {
  state().certificateCheck = std::move(check);
}
void PoolSockets::setHelloBuilder(HelloBuilder builder) {
  state().helloBuilder = std::move(builder);
}
void PoolSockets::setGreetedHook(GreetedHook hook) {
  state().greetedHook = std::move(hook);
}
void PoolSockets::setFrameSink(FrameSink sink) {
  state().frameSink = std::move(sink);
}

QCoro::Task<std::optional<Json>> PoolSockets::defaultHello(std::string nodeId) {
  try {
    QString citizenId = platform::Preferences::getString(QStringLiteral("quendal_id"));
    // The ID in the settings is preferred and the key store is asked only when that is empty.
    // Without an ID or a public key there is no HELLO, and greet reports the failure.
    if (citizenId.isEmpty()) citizenId = (co_await KeyManager::getQuendalId()).value_or(QString());
    citizenId = QString::fromStdString(protocol::stripAppId(citizenId.toStdString()));
    const QString publicKey = (co_await KeyManager::getPublicKey()).value_or(QString());
    if (citizenId.isEmpty() || publicKey.isEmpty()) co_return std::nullopt;
    // The same value is signed as decimal text and sent as a number; reading the clock a second
    // time would make the signature cover another timestamp than the one in the frame.
    const qint64 timestamp = RelayConnector::nowMs();
    const QString signature = co_await KeyManager::signChallenge(QString::fromStdString(
        protocol::helloSignedText(citizenId.toStdString(), std::to_string(timestamp), nodeId)));
    QString messagingKey;
    // The messaging key is optional: if reading it throws, the HELLO still goes out with that
    // field empty.
    try {
      messagingKey = co_await MessageKeyManager::getPublicKeyHex();
    } catch (...) {
    }
    Json hello = {{"type", "HELLO"},
                  {"quendal_id", citizenId.toStdString()},
                  {"public_key", publicKey.toStdString()},
                  {"public_key_hex", publicKey.toStdString()},
                  {"signature", signature.toStdString()},
                  {"timestamp", timestamp},
                  {"messaging_public_key", messagingKey.toStdString()}};
    co_return hello;
  } catch (...) {
    co_return std::nullopt;  // no key, or signing failed: no greeting rather than an unsigned one
  }
}

QCoro::Task<void> PoolSockets::connectToPool(QStringList urls) {
  for (const QString& url : urls) {
    // Addresses are tried one after another and the count is taken anew each time, so a failed
    // address uses up no place in the pool.
    if (openCount() >= kMaxPoolSockets) break;
    const QUrl target(url);
    auto pool = std::make_shared<PoolSocket>();
    pool->url = url;
    const QString host = target.host();
    // An address that names no port is checked and reported as port 443.
    const int port = target.port(443);
    // Deleted from the loop: the socket's own end signal may drop the last reference.
    pool->socket = RelaySocket::create(
        state().certificateCheck ? state().certificateCheck(host, port) : defaultCheck(host, port));
    QElapsedTimer clock;
    clock.start();
    QString error;
    if (co_await pool->socket->open(target, kOpenTimeout)) {
      // Attached before greet, whose waits depend on the flags these callbacks set.
      attach(pool);
      error = co_await greet(pool, clock);
    } else {
      error = pool->socket->errorString();
    }
    if (!error.isEmpty()) {
      pool->socket->abort();
      diagLine(QStringLiteral("[POOL] Pool connect failed %1: %2").arg(url, error));
      continue;
    }
    // Listed only now, so requestOnPool does not use a socket whose greeting is unfinished.
    state().sockets.push_back(pool);
    if (state().greetedHook) state().greetedHook(host, port, pool->socket->fingerprint());
    diagLine(QStringLiteral("[POOL] Connected pool socket: ") + url);
  }
}

QCoro::Task<void> PoolSockets::_syncRelayPool() {
  try {
    co_await QCoro::sleepFor(kSyncPause);
    // Tested after the pause, during which the connection may have gone.
    if (!RelayConnector::isConnected()) co_return;
    Json request = {{"type", "RELAY_LIST_REQUEST"}};
    co_await RelayConnector::send(request);
    // The reply is not awaited directly; this pause gives it time to reach the known relays
    // through the onRelayList hook.
    co_await QCoro::sleepFor(kSyncPause);
    QStringList targets;
    for (const auto& r : RelayConnector::knownRelays()) {
      if (!r.ip.isEmpty()) targets << r.wsUrl();
    }
    // An empty result leaves the cached endpoints as they were. Caching has its own try so that a
    // failed write does not prevent the connections.
    if (!targets.isEmpty()) {
      try {
        platform::Preferences::setStringList(QString::fromLatin1(kPoolCachePreference), targets);
        diagLine(QStringLiteral("[DISCOVERY] Cached %1 relay endpoints").arg(targets.size()));
      } catch (...) {
      }
      co_await connectToPool(targets);
    }
    diagLine(QStringLiteral("[POOL] Sync complete. Pool size: %1").arg(openCount()));
    RelayConnector::resolveCurrentRelayId();
  } catch (...) {
    // A failed synchronisation leaves the pool as it is; the next race win tries again.
  }
}

int PoolSockets::openCount() {
  return static_cast<int>(state().sockets.size());
}

QStringList PoolSockets::urls() {
  QStringList out;
  for (const auto& p : state().sockets) out << p->url;
  return out;
}

void PoolSockets::closeAll() {
  // The list is emptied before any socket is closed, so an end callback that calls forget cannot
  // change the vector being iterated.
  auto sockets = std::move(state().sockets);
  state().sockets.clear();
  for (const auto& p : sockets) p->socket->close(1000);
}

QCoro::Task<std::optional<Json>> PoolSockets::requestOnPool(Json request, QString replyType,
                                                            QString txId,
                                                            std::chrono::milliseconds wait) {
  const QString text = QString::fromStdString(json::compact(request));
  const auto sockets = state().sockets;  // the list may change while a socket is waited on
  for (const auto& p : sockets) {
    // Each open socket gets its own full `wait`, so three silent ones with a wait of 2 s take
    // about 6 s before nothing is returned.
    if (!p->socket->isOpen()) continue;
    std::optional<Json> match;
    // Declared after `match` and used as the connection's context: it is destroyed first, which
    // disconnects the lambda before the `match` it refers to goes away.
    QTimer waiter;
    waiter.setSingleShot(true);
    // Any frame with this transfer's id completes the wait: the pool socket's answer, or a late
    // answer on the main connection.
    QObject::connect(
        &RelayConnector::streams(), &RelayStreams::inboundFrame, &waiter,
        [&](const Json& frame, FrameOrigin) {
          // Both the type and the transfer ID must agree, and the first such frame is kept; later
          // duplicates are ignored.
          if (match || typeOf(frame) != replyType || jsonText(frame, "tx_id") != txId) {
            return;
          }
          match = frame;
          waiter.start(0);
        });
    if (!p->socket->sendText(text)) {
      diagLine(QStringLiteral("[TRANSFER] Pool relay fallback error: socket closed"));
      continue;
    }
    waiter.start(wait);
    co_await waiter;
    if (match) {
      diagLine(QStringLiteral("[TRANSFER] Pool relay responded: success=%1 already_confirmed=%2")
                   .arg(QString::fromStdString(json::compact(match->value("success", Json()))),
                        QString::fromStdString(
                            json::compact(match->value("already_confirmed", Json())))));
      co_return match;
    }
  }
  co_return std::nullopt;
}

QCoro::Task<std::vector<RelayEntry>> PoolSockets::getRelayPool() {
  // While disconnected there is no request and no pause; the list is built from the relays already
  // known.
  if (RelayConnector::isConnected()) {
    Json request = {{"type", "RELAY_LIST_REQUEST"}};
    co_await RelayConnector::send(request);
    co_await QCoro::sleepFor(RelayLists::kReplyWait);
  }
  std::vector<RelayEntry> collected;
  for (RelayEntry e : RelayConnector::knownRelays()) {
    const QString canonical = RelayConnector::canonicalRelayIdForIp(e.ip);
    // The canonical ID is applied before duplicates are removed, so two entries with different IDs
    // that resolve to the same one collapse into the first.
    if (!canonical.isEmpty() && canonical != e.relayId) {
      e.relayId = canonical;
      e.name = canonical;
    }
    e.targetNodeId.clear();
    collected.push_back(std::move(e));
  }
  collected = firstOfEachKey(collected);
  // The entries from loadRelayEntries are used only when no relay is known at all; they are not
  // merged with known ones.
  if (collected.empty()) collected = firstOfEachKey(co_await RelayConnector::loadRelayEntries());
  co_return collected;
}

void PoolSockets::fillHooks(RelayHooks& hooks) {
  // The connection dials from its own copy of the list: reload it after every change.
  hooks.onRelayList = [](const Json& m) {
    if (RelayLists::handleRelayListResponse(m, RelayConnector::knownRelays(),
                                            QUrl(RelayConnector::currentUrl()).host())) {
      RelayConnector::loadRelayList();
    }
  };
  hooks.onRelayAnnounce = [](const Json& m) {
    if (RelayLists::handleRelayAnnounce(m, RelayConnector::knownRelays())) {
      RelayConnector::loadRelayList();
    }
  };
  hooks.onHopBridgeList = [](const Json& m) { HopBridges::handleHopNodeList(m); };
  hooks.startPoolServices = [](bool afterHop) {
    HopBridges::startHopDiscovery();
    // After a hop only the periodic discovery starts; the pool is not synchronised. The task is
    // detached because it pauses and opens sockets, and the hook returns without waiting for it.
    if (!afterHop) platform::Background::detach(_syncRelayPool(), "POOL");
  };
  hooks.stopPoolServices = [] {
    closeAll();
    HopBridges::stopHopDiscovery();
  };
}

}  // namespace mox::sdk
