// The main connection: candidate selection, connect and disconnect, the signed handshake,
// keep-alive, loss and reconnect.

#include <QElapsedTimer>
#include <QPointer>
#include <QUrl>

#include <exception>

#include <qcoro/qcorotimer.h>

#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "relay/relay_connector.h"
#include "relay/relay_connector_state.h"
#include "platform/background.h"
#include "platform/diag.h"
#include "platform/preferences.h"

namespace mox::sdk {

using namespace relay_detail;
using platform::diagLine;
using platform::Preferences;

namespace {

// Only this code and the next one make noteCloseCode() set credentialHalt. Any other close code,
// or a loss without a code, leaves reconnecting possible.
constexpr int kSignatureRejectedClose = 4005;
constexpr int kKeyMismatchClose = 4007;
// The log texts in sendHello() spell this out as "/2", so the two must change together.
constexpr int kHelloSigningTries = 2;
// Compared in whole minutes in tryPeerHop(), so a bridge passes until a full 11 minutes have gone
// by.
constexpr qint64 kHopMaxAgeMinutes = 10;
constexpr const char* kProtocolVersion = "1.0.0";

QString hostOfPinnedNode(const QString& custom) {
  if (custom.contains(QString::fromUtf8("://"))) {
    const QUrl url(custom);
    return url.isValid() && !url.host().isEmpty() ? url.host() : custom;
  }
  return custom.section(QLatin1Char(':'), 0, 0);
}

// A QElapsedTimer that was never started has no meaningful elapsed(), so it counts as no silence
// at all rather than as a timeout.
qint64 elapsedSince(const QElapsedTimer& timer) {
  return timer.isValid() ? timer.elapsed() : 0;
}

// Builds the candidate list and races it; the winner, or nothing.
QCoro::Task<std::optional<RaceWinner>> selectAndRace() {
  auto& s = state();
  RelayConnector::loadTrustedFingerprints();
  RelayConnector::loadRelayList();
  RelayConnector::initCanonicalRelayIds();
  std::vector<DiscoveredNode> discovered;
  // Discovery is optional: with no hook set, or when the hook throws, the race goes on with the
  // stored entries and the known relays.
  if (s.hooks.discoveredNodes) {
    try {
      discovered = co_await s.hooks.discoveredNodes();
    } catch (const std::exception& error) {
      diagLine(QString::fromUtf8("[DISCOVERY] discovery error: ") +
               QString::fromUtf8(error.what()));
    }
  }
  std::vector<RelayEntry> candidates = co_await RelayConnector::loadRelayEntries();
  // Captures the list by reference, so it also sees entries added by the loop below. Two
  // discovered nodes with the same address therefore add only one candidate.
  auto hasAddress = [&candidates](const QString& ip) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&ip](const RelayEntry& e) { return e.ip == ip; });
  };
  for (const auto& node : discovered) {
    if (hasAddress(node.ip)) continue;
    RelayEntry entry;
    entry.relayId = node.nodeId;
    entry.ip = node.ip;
    entry.port = 443;
    entry.name = node.nickname.isEmpty() ? node.nodeId : node.nickname;
    entry.nickname = node.nickname;
    entry.addedAt = node.addedAt;
    candidates.push_back(entry);
  }
  for (const auto& relay : s.knownRelays) {
    // Stricter than the test for discovered nodes: one address may serve several target nodes, so
    // entries count as the same only when both the address and targetNodeId agree.
    const bool same = std::any_of(candidates.begin(), candidates.end(), [&relay](const auto& e) {
      return e.ip == relay.ip && e.targetNodeId == relay.targetNodeId;
    });
    if (!same) candidates.push_back(relay);
  }
  // With no winner to return, connect() goes on to the hop bridges and then to rediscovery.
  if (candidates.empty()) co_return std::nullopt;

  QString seedHex;
  std::vector<RelayEntry> shuffled = RelayConnector::affinityOrder(candidates, &seedHex);

  const QString custom = Preferences::getString(QString::fromUtf8("custom_node")).trimmed();
  const QString pinnedHost = custom.isEmpty() ? QString() : hostOfPinnedNode(custom);
  if (!pinnedHost.isEmpty()) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&pinnedHost](const auto& e) { return e.ip == pinnedHost; });
    RelayEntry pinned;
    // An entry already known is taken over whole, with its own port and target node. A bare one is
    // made up only for a host that no source has listed.
    if (it != candidates.end()) {
      pinned = *it;
    } else {
      pinned.relayId = pinnedHost;
      pinned.ip = pinnedHost;
      pinned.port = 443;
      pinned.name = QString::fromUtf8("My node (%1)").arg(pinnedHost);
      pinned.addedAt = RelayConnector::nowMs();
    }
    // The pinned node races alone, so a faster relay cannot win over it. The pool gets its turn
    // only after three failed tries.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      diagLine(
          QString::fromUtf8("[RELAY] Trying my node %1 (try %2/3)").arg(pinnedHost).arg(attempt));
      std::vector<RelayEntry> single(1, pinned);
      auto winner = co_await RelayConnector::raceRelays(std::move(single));
      if (winner) co_return winner;
    }
    // The pinned node has just failed three times, so it is taken out before the pool races. If it
    // was the only candidate, nothing is left to try.
    std::erase_if(shuffled, [&pinnedHost](const auto& e) { return e.ip == pinnedHost; });
    diagLine(
        QString::fromUtf8("[RELAY] My node unreachable after 3 tries — falling back to pool (%1)")
            .arg(shuffled.size()));
    if (shuffled.empty()) co_return std::nullopt;
    co_return co_await RelayConnector::raceRelays(shuffled);
  }
  diagLine(QString::fromUtf8("[RELAY] Racing %1 relays (affinity %2)...")
               .arg(shuffled.size())
               .arg(seedHex));
  co_return co_await RelayConnector::raceRelays(shuffled);
}

QString percentEncodeComponent(const QString& text) {
  return QString::fromLatin1(QUrl::toPercentEncoding(text, "!~*'()"));
}

// Opens the bridges one after another and keeps the first that answers. On success it sets only
// the socket, its listener, isConnected and the mode; the scheme, heartbeat and pool services are
// left to connect().
QCoro::Task<bool> tryPeerHop() {
  auto& s = state();
  if (s.hopNodes.empty()) co_return false;
  // Works on a copy: the loop suspends at each open, and setHopNodes() may replace the list in the
  // meantime.
  std::vector<HopNode> bridges = s.hopNodes;
  // Lowest latency first; bridges with equal latency keep the order they were given in.
  std::stable_sort(bridges.begin(), bridges.end(),
                   [](const auto& a, const auto& b) { return a.latencyMs < b.latencyMs; });
  const qint64 now = RelayConnector::nowMs();
  for (const auto& bridge : bridges) {
    // Integer division drops the seconds: a bridge seen 659,000 ms ago gives 10 and is still
    // tried, one seen 660,000 ms ago gives 11 and is skipped.
    if ((now - bridge.seenAtMs) / 60'000 > kHopMaxAgeMinutes) continue;
    auto socket = RelaySocket::create();
    const QUrl url(bridge.relayUrl + QString::fromUtf8("/hop/") +
                   percentEncodeComponent(bridge.relayUrl));
    try {
      if (!co_await socket->open(url, s.timings.hopOpen)) continue;
    } catch (const std::exception&) {
      continue;
    }
    s.mainSocket = socket;
    setupListener(socket);
    s.isConnected = true;
    s.currentMode = ConnectionMode::peerHop;
    co_return true;
  }
  co_return false;
}

// Whether `socket` still carries the connection, under the state that is current now (a later
// owner of the state has connections of its own).
bool stillConnectedOn(const std::weak_ptr<RelaySocket>& socket) {
  const auto open = socket.lock();
  if (!open || !RelayConnector::Instance::exists()) return false;
  const auto& s = state();
  return s.isConnected && s.mainSocket == open;
}

// Asks the node which messaging key it holds for this citizen and sends HELLO again if it differs.
// The socket comes as a weak pointer so that a waiting check does not keep a lost connection's
// socket alive.
QCoro::Task<void> verifyOwnMessagingKey(std::weak_ptr<RelaySocket> socket, QString citizenId,
                                        QString messagingKey) {
  try {
    if (!stillConnectedOn(socket)) co_return;
    const auto onNode = co_await RelayConnector::lookupMessagingKey(citizenId);
    // What the node said about a connection that has gone says nothing about the one now open.
    if (!stillConnectedOn(socket)) co_return;
    auto& s = state();
    // Hex digits may differ in case, so the comparison ignores it. A node that has no key for the
    // citizen counts as a mismatch, just like a wrong key.
    if (onNode && onNode->compare(messagingKey, Qt::CaseInsensitive) == 0) {
      diagLine(QString::fromUtf8("[RELAY] Messaging key verified on node ✓"));
      s.keyRepublishCount = 0;
      co_return;
    }
    if (++s.keyRepublishCount > 2) {
      diagLine(
          QString::fromUtf8("[RELAY] Messaging key mismatch — max retries reached, continuing with "
                            "current connection"));
      s.keyRepublishCount = 0;
      co_return;
    }
    diagLine(
        QString::fromUtf8("[RELAY] Messaging key mismatch — republishing via HELLO (attempt %1/2)")
            .arg(s.keyRepublishCount));
    // A republish returns before the step in sendHello() that schedules a check, so this call does
    // not lead to another round by itself.
    co_await RelayConnector::sendHello(true);
  } catch (...) {
    // The check is advisory: the connection goes on either way.
  }
}

// The check runs a while after the handshake, on the connection that made it: its timer belongs
// to the connection's state (which ends it when it closes), and a newer connection replaces it.
void scheduleKeyCheck(const QString& citizenId, const QString& messagingKey) {
  auto& s = state();
  // Dropped before the tests below, so a check left from an earlier handshake is gone even when no
  // new one is started.
  s.keyCheckTimer.reset();
  if (citizenId.isEmpty() || messagingKey.isEmpty() || !s.mainSocket) return;
  s.keyCheckTimer = std::make_unique<QTimer>();
  s.keyCheckTimer->setSingleShot(true);
  QObject::connect(s.keyCheckTimer.get(), &QTimer::timeout,
                   [socket = std::weak_ptr<RelaySocket>(s.mainSocket), citizenId, messagingKey] {
                     if (!stillConnectedOn(socket) || !platform::Background::Instance::exists()) {
                       return;
                     }
                     platform::Background::detach(
                         verifyOwnMessagingKey(socket, citizenId, messagingKey), "RELAY");
                   });
  s.keyCheckTimer->start(s.timings.keyVerifyDelay);
}

// Turns a permanent refusal into a lasting halt: scheduleReconnect() stops at credentialHalt, and
// connect() refuses until the device key has changed.
void noteCloseCode(std::optional<int> code) {
  if (!code || (*code != kSignatureRejectedClose && *code != kKeyMismatchClose)) return;
  auto& s = state();
  const QString name = *code == kSignatureRejectedClose ? QString::fromUtf8("SIGNATURE_REJECTED")
                                                        : QString::fromUtf8("KEY_MISMATCH");
  s.credentialHalt = name;
  // The key named in the last HELLO is the one refused. connect() compares it with the device's
  // current key to tell whether a retry can end differently.
  s.haltedPublicKey = s.helloPublicKey;
  diagLine(
      QString::fromUtf8("[RELAY] Node refused this device permanently: %1 (close %2) — halting "
                        "reconnect. This device is not holding the key enrolled for this "
                        "Quendal ID; restore from the 12-word seed phrase.")
          .arg(name)
          .arg(*code));
  Json event = Json::object();
  event["type"] = "CREDENTIAL_REJECTED";
  event["code"] = toStd(name);
  event["detail"] =
      "This device is not holding the key enrolled for this Quendal ID. Restore your wallet from "
      "your 12-word seed phrase to re-derive the correct key.";
  ensureMessageStream();
  // Queued, so listeners run from the event loop and not in the middle of the loss handling, where
  // the state is only half updated. The event is copied into the call because the local one is
  // gone by then.
  QMetaObject::invokeMethod(
      &hub(), [event] { Q_EMIT hub().messageStream(event); }, Qt::QueuedConnection);
}

}  // namespace

// ---- shared helpers

namespace relay_detail {

void ensureMessageStream() {
  // Only a flag is kept here; hasMessageStream() reports it.
  state().messageStreamCreated = true;
}

void setupListener(const std::shared_ptr<RelaySocket>& socket) {
  // The socket holds the callbacks given to attach(). A shared pointer captured there would make
  // the socket own itself, and it would never be released.
  std::weak_ptr<RelaySocket> weak = socket;
  socket->attach(
      [](const QString& text) {
        // Frames that are not JSON objects are dropped without a word.
        auto frame = json::parse(toStd(text));
        if (!frame || !frame->is_object()) return;
        try {
          RelayConnector::handleIncomingMessage(std::move(*frame));
        } catch (...) {
          // A frame that fails in dispatch is dropped; the listener goes on.
        }
      },
      [weak](std::optional<int> closeCode) {
        if (auto lost = weak.lock()) onSocketLost(lost, closeCode);
      });
}

void onSocketLost(const std::shared_ptr<RelaySocket>& socket, std::optional<int> closeCode) {
  auto& s = state();
  // The end of a socket that a newer connection has already replaced says nothing about the
  // connection now open.
  if (s.mainSocket && s.mainSocket != socket) return;
  // Also reached when no main socket is set, for instance after the heartbeat has taken it away.
  // Repeating these resets does no harm, and the reconnect timer is replaced rather than doubled.
  s.isConnected = false;
  s.connectionScheme = QString::fromUtf8("none");
  s.keyCheckTimer.reset();
  if (s.mainSocket == socket) s.mainSocket.reset();
  // Must come before scheduleReconnect(), which reads the credentialHalt that may be set here.
  noteCloseCode(closeCode);
  scheduleReconnect();
}

// Starts one delayed connect() after a loss, unless reconnecting is suppressed or the credentials
// were refused.
void scheduleReconnect() {
  auto& s = state();
  if (s.suppressReconnect) {
    diagLine(QString::fromUtf8("[RELAY] _scheduleReconnect suppressed (recovery in progress)"));
    return;
  }
  if (s.credentialHalt) {
    diagLine(QString::fromUtf8("[RELAY] Reconnect halted — credentials rejected (%1). Restore from "
                               "the seed phrase to fix this.")
                 .arg(*s.credentialHalt));
    return;
  }
  // The failure is noted against the address last connected to, before the next attempt; with no
  // address so far there is nothing to mark.
  if (!s.currentUrl.isEmpty() && s.hooks.markFailure) s.hooks.markFailure(s.currentUrl);
  // Assigning a new timer destroys the one before it, so at most one reconnect is pending and a
  // second loss starts the delay over.
  s.reconnectTimer = std::make_unique<QTimer>();
  s.reconnectTimer->setSingleShot(true);
  QObject::connect(s.reconnectTimer.get(), &QTimer::timeout, [] {
    auto& st = state();
    if (st.hooks.nextNode) {
      const auto next = st.hooks.nextNode(st.currentUrl);
      if (next && QUrl(st.currentUrl).host() != next->ip) {
        diagLine(QString::fromUtf8("[RELAY] Reconnecting to different node: ") + next->nodeId);
      }
    }
    platform::Background::detach(RelayConnector::connect(), "RELAY");
  });
  s.reconnectTimer->start(s.timings.reconnectDelay);
}

void startHeartbeat() {
  auto& s = state();
  s.heartbeatTimer = std::make_unique<QTimer>();
  // Silence counts from the start of this connection. Without the restart, the time since the
  // previous connection's last frame could trip the timeout on the first tick.
  // handleIncomingMessage() restarts it for each frame, PONG included.
  s.lastInbound.start();
  QObject::connect(s.heartbeatTimer.get(), &QTimer::timeout, [] {
    auto& st = state();
    if (!st.isConnected) return;
    const qint64 silence = elapsedSince(st.lastInbound);
    // Checked only on a tick, so a dead connection is noticed up to one interval late. With an
    // interval of 20 s and a limit of 50 s, say, a connection silent from its start is dropped on
    // the 60 s tick.
    if (silence > st.timings.heartbeatSilence.count()) {
      diagLine(QString::fromUtf8("[RELAY] heartbeat timeout — no inbound packet in %1s — forcing "
                                 "reconnect")
                   .arg(silence / 1000));
      st.isConnected = false;
      st.connectionScheme = QString::fromUtf8("none");
      // The state lets go of the socket before abort() is called, while the local pointer keeps it
      // alive until the call has returned.
      if (auto socket = std::exchange(st.mainSocket, nullptr)) socket->abort();
      scheduleReconnect();
      return;
    }
    // Started and left to run, as a timer slot cannot await. The lambda captures nothing and the
    // frame lives inside the coroutine, so nothing it uses disappears when the slot returns.
    []() -> QCoro::Task<void> {
      Json heartbeat = Json::object();
      heartbeat["type"] = "HEARTBEAT";
      co_await RelayConnector::send(heartbeat);
    }();
  });
  s.heartbeatTimer->start(s.timings.heartbeatInterval);
}

}  // namespace relay_detail

// ---- connect and disconnect

QCoro::Task<bool> RelayConnector::connect() {
  // Works through three stages: the race of direct relays, the hop bridges, then one rediscovery
  // followed by one retry. If all of them fail, the mode becomes dtn and the result is false.
  auto& s = state();
  if (s.isConnected) co_return true;
  if (s.closing) co_return false;
  if (s.credentialHalt) {
    const QString key = co_await identityPublicKey();
    // A key that cannot be read counts as unchanged, so the halt is lifted only when a different
    // key is really there.
    if (key.isEmpty() || key == s.haltedPublicKey) {
      diagLine(QString::fromUtf8("[RELAY] connect() refused — credentials rejected (%1). Restore "
                                 "from the seed phrase to fix this.")
                   .arg(*s.credentialHalt));
      co_return false;
    }
    diagLine(QString::fromUtf8(
        "[RELAY] Device key changed since rejection — clearing halt and retrying."));
    s.credentialHalt.reset();
    s.haltedPublicKey.clear();
  }
  // A second caller does not start a race of its own but waits for the running attempt and returns
  // its outcome. If the poll limit passes first it gets false, although the attempt goes on.
  if (s.connecting) {
    QElapsedTimer waited;
    waited.start();
    while (s.connecting && waited.elapsed() < s.timings.connectPollLimit.count()) {
      co_await QCoro::sleepFor(s.timings.connectPollStep);
    }
    co_return s.isConnected;
  }

  // No co_await lies between the test of this flag and this line, so two callers on the same
  // thread cannot both start an attempt. Each way out below has to clear it, or later calls would
  // only wait out the poll limit.
  s.connecting = true;
  ensureMessageStream();
  try {
    QElapsedTimer ordered;
    ordered.start();
    auto winner = co_await selectAndRace();
    // The winner's socket may have closed since the race ended, so it is tested again; a closed
    // one sends the attempt on to the hop bridges.
    if (winner && winner->socket && winner->socket->isOpen()) {
      diagLine(QString::fromUtf8("[RELAY] %1 won in %2ms via %3")
                   .arg(winner->relayId.isEmpty() ? winner->url : winner->relayId)
                   .arg(ordered.elapsed())
                   .arg(winner->scheme));
      s.currentUrl = winner->url;
      s.currentRelayId = winner->relayId;
      s.connectionScheme = QString::fromUtf8("wss");
      s.currentMode = ConnectionMode::direct;
      s.currentTargetNodeId = winner->targetNodeId;
      s.isConnected = true;
      if (s.hooks.markSuccess) s.hooks.markSuccess(winner->url);
      s.mainSocket = winner->socket;
      if (!winner->relayId.isEmpty()) s.relayPingTimes[winner->relayId] = winner->latencyMs;
      s.connecting = false;
      // Attached after the fields above are set: a RELAY_HELLO frame starts sendHello(), which
      // reads currentTargetNodeId and mainSocket.
      setupListener(winner->socket);
      startHeartbeat();
      if (s.hooks.startPoolServices) s.hooks.startPoolServices(false);
      co_return s.isConnected;
    }
    if (co_await tryPeerHop()) {
      s.connectionScheme = QString::fromUtf8("wss");
      s.connecting = false;
      startHeartbeat();
      if (s.hooks.startPoolServices) s.hooks.startPoolServices(true);
      co_return true;
    }
  } catch (const std::exception& error) {
    // An error ends the attempt here, without the rediscovery that follows an ordinary failure.
    diagLine(QString::fromUtf8("[RELAY] connect() error: ") + QString::fromUtf8(error.what()));
    s.connecting = false;
    co_return false;
  }

  // connect() calls itself inside this block. The nested call finds the flag set and skips the
  // block, which limits the recursion to one level.
  if (!s.rediscovering) {
    s.rediscovering = true;
    diagLine(QString::fromUtf8("[RELAY] Every known address failed — rediscovering the network"));
    try {
      const int count = s.hooks.refreshDiscovery ? co_await s.hooks.refreshDiscovery() : 0;
      if (count > 0) {
        diagLine(QString::fromUtf8("[RELAY] Rediscovery found %1 node(s) — retrying").arg(count));
        // Cleared before the nested call, which would otherwise take this very attempt for another
        // caller's and wait for it until the poll limit.
        s.connecting = false;
        if (co_await connect()) {
          s.rediscovering = false;
          co_return true;
        }
      }
    } catch (const std::exception& error) {
      diagLine(QString::fromUtf8("[RELAY] Rediscovery failed: ") + QString::fromUtf8(error.what()));
    }
    s.rediscovering = false;
  }
  s.currentMode = ConnectionMode::dtn;
  s.connectionScheme = QString::fromUtf8("none");
  s.connecting = false;
  co_return false;
}

void RelayConnector::shutdown() {
  if (state().hooks.stopPoolServices) state().hooks.stopPoolServices();
  state().close();
}

QCoro::Task<void> RelayConnector::disconnect() {
  auto& s = state();
  // Stopped before the close is awaited: isConnected stays true during the wait, so a tick could
  // still send a frame or abort the socket for silence.
  s.heartbeatTimer.reset();
  s.reconnectTimer.reset();
  s.keyCheckTimer.reset();
  if (s.hooks.stopPoolServices) s.hooks.stopPoolServices();
  s.connectionScheme = QString::fromUtf8("none");
  s.currentRelayId.clear();
  // The local copy keeps the socket alive while the coroutine is suspended, even if onSocketLost()
  // clears s.mainSocket meanwhile.
  if (auto socket = s.mainSocket) {
    co_await socket->closeAndWait(1000, s.timings.closeWait);
  }
  s.isConnected = false;
  s.mainSocket.reset();
}

QCoro::Task<bool> RelayConnector::connectToNode(QString url) {
  auto& s = state();
  if (s.isConnected && s.currentUrl == url) co_return true;
  const QUrl parsed(url);
  if (!parsed.isValid() || parsed.host().isEmpty()) co_return co_await connect();
  RelayEntry entry;
  entry.relayId = parsed.host();
  entry.ip = parsed.host();
  entry.name = parsed.host();
  entry.port = parsed.port(-1) <= 0 ? 443 : parsed.port();
  entry.addedAt = nowMs();
  // The entry is lent to the known relays for one attempt, because selectAndRace() gathers its
  // candidates from there.
  s.knownRelays.insert(s.knownRelays.begin(), entry);
  const bool connected = co_await connect();
  // The list may have changed while connect() was suspended, so the front entry is removed only if
  // it still has this host.
  if (!s.knownRelays.empty() && s.knownRelays.front().ip == parsed.host()) {
    s.knownRelays.erase(s.knownRelays.begin());
  }
  co_return connected;
}

// ---- handshake

QCoro::Task<void> RelayConnector::sendHello(bool republish) {
  // A full HELLO opens the handshake and announces the connection. With republish set, the call
  // only sends the keys again: it leaves helloDone alone, fires no callback and schedules no key
  // check.
  auto& s = state();
  try {
    if (!republish) {
      s.helloDone = false;
      s.keyRepublishCount = 0;
    }
    QString citizenId = Preferences::getString(QString::fromUtf8("quendal_id"));
    if (citizenId.isEmpty()) citizenId = co_await ownCitizenId();
    QString publicKey = Preferences::getString(QString::fromUtf8("public_key_hex"));
    if (publicKey.isEmpty()) publicKey = co_await identityPublicKey();
    if (citizenId.isEmpty()) {
      if (!republish) diagLine(QString::fromUtf8("[RELAY TX] HELLO skipped — no quendal_id yet"));
      co_return;
    }
    const QString messagingKey = co_await messagingPublicKeyHex();
    const QString palmName = Preferences::getString(QString::fromUtf8("palm_name"));

    // Read once, outside the signing loop, because the value in the signed text and the one in the
    // frame must be the same.
    const qint64 timestamp = nowMs();
    QString signature;
    if (!publicKey.isEmpty()) {
      // Ends early once there is a signature. An empty result without an exception also uses up a
      // try, but is repeated without the pause.
      for (int attempt = 1; attempt <= kHelloSigningTries && signature.isEmpty(); ++attempt) {
        bool failed = false;
        try {
          // Signed for the node it opens: the one reached through, or the one greeting us.
          const QString node =
              s.currentTargetNodeId.isEmpty() ? s.greetedNodeId : s.currentTargetNodeId;
          signature = co_await signChallenge(QString::fromStdString(protocol::helloSignedText(
              citizenId.toStdString(), std::to_string(timestamp), node.toStdString())));
        } catch (const std::exception& error) {
          // C++ does not allow co_await inside a catch handler, so the failure is only noted here
          // and the pause follows after the handler.
          failed = true;
          if (!republish) {
            diagLine(QString::fromUtf8("[RELAY] HELLO signing failed (attempt %1/2): %2")
                         .arg(attempt)
                         .arg(QString::fromUtf8(error.what())));
          }
        }
        if (failed && attempt < kHelloSigningTries) {
          co_await QCoro::sleepFor(s.timings.helloRetryPause);
        }
      }
    }
    // Kept for noteCloseCode(), which records it as the refused key if the node closes with one of
    // the two permanent codes.
    s.helloPublicKey = publicKey;
    // A node accepts only signed greetings: without a signature there is nothing to send, and
    // the connection stays limited to what is allowed before one.
    if (signature.isEmpty()) {
      diagLine(QString::fromUtf8("[RELAY TX] HELLO not sent — no identity key to sign it with"));
      co_return;
    }

    Json hello = Json::object();
    hello["type"] = "HELLO";
    hello["quendal_id"] = toStd(citizenId);
    hello["public_key"] = toStd(publicKey);
    hello["public_key_hex"] = toStd(publicKey);
    hello["signature"] = toStd(signature);
    hello["timestamp"] = timestamp;
    hello["messaging_public_key"] = toStd(messagingKey);
    if (!republish && !palmName.isEmpty()) hello["palm_name"] = toStd(palmName);
    if (!republish && !s.currentTargetNodeId.isEmpty()) {
      hello["target_node_id"] = toStd(s.currentTargetNodeId);
    }
    hello["version"] = kProtocolVersion;
    sendRaw(hello);
    if (republish) {
      diagLine(QString::fromUtf8("[RELAY TX] HELLO (key republish) as ") + citizenId +
               QString::fromUtf8(" [signed]"));
      co_return;
    }
    diagLine(QString::fromUtf8("[RELAY TX] HELLO as ") + citizenId);
    // Cleared at the start of a full HELLO, so the callback fires again for each new handshake. If
    // another HELLO has set it during the awaits above, this one stays quiet.
    if (!s.helloDone) {
      s.helloDone = true;
      diagLine(QString::fromUtf8("[RELAY] onConnected fired after HELLO send"));
      // Listeners are told as soon as HELLO has been passed to sendRaw(), without waiting for
      // HELLO_ACK.
      if (s.onConnected) s.onConnected();
      Q_EMIT hub().relayConnected();
      scheduleKeyCheck(citizenId, messagingKey);
    }
  } catch (const std::exception& error) {
    diagLine((republish ? QString::fromUtf8("[RELAY] _sendHello(republish) error: ")
                        : QString::fromUtf8("[RELAY] _sendHello error: ")) +
             QString::fromUtf8(error.what()));
  }
}

// ---- state getters and setters

bool RelayConnector::isConnected() {
  return state().isConnected;
}
QString RelayConnector::currentUrl() {
  return state().currentUrl;
}
QString RelayConnector::currentRelayId() {
  return state().currentRelayId;
}
QString RelayConnector::connectionScheme() {
  return state().connectionScheme;
}
ConnectionMode RelayConnector::currentMode() {
  return state().currentMode;
}
std::optional<QString> RelayConnector::credentialHalt() {
  return state().credentialHalt;
}
bool RelayConnector::helloDone() {
  return state().helloDone;
}

QString RelayConnector::getConnectionLabel() {
  switch (state().currentMode) {
    case ConnectionMode::direct:
      return QString::fromUtf8("Connected — Quendal Relay");
    case ConnectionMode::backupRelay:
      return QString::fromUtf8("Connected — Backup Relay");
    case ConnectionMode::peerHop:
      return QString::fromUtf8("Connected — MOX Peer Route");
    case ConnectionMode::localMesh:
      return QString::fromUtf8("Connected — Local Mesh");
    case ConnectionMode::bluetooth:
      return QString::fromUtf8("Connected — Bluetooth");
    case ConnectionMode::dtn:
      return QString::fromUtf8("Offline — Storing Transactions");
  }
  // The switch has no default, so a compiler can warn when a new mode lacks a label; this line
  // covers values outside the enumeration.
  return {};
}

QString RelayConnector::currentRelayNickname() {
  return relayNickname(state().currentRelayId);
}

void RelayConnector::setSuppressReconnect(bool value) {
  diagLine(QString::fromUtf8("[RELAY] suppressReconnect=") + (value ? "true" : "false"));
  state().suppressReconnect = value;
  // Turning suppression on also cancels a reconnect that is already waiting. Turning it off starts
  // nothing: a loss that came in between was not scheduled, so the caller has to call connect()
  // itself.
  if (value) state().reconnectTimer.reset();
}
bool RelayConnector::suppressReconnect() {
  return state().suppressReconnect;
}

void RelayConnector::setEnrollmentInProgress(bool value) {
  diagLine(QString::fromUtf8("[ENROLL] enrollmentInProgress=") + (value ? "true" : "false"));
  state().enrollmentInProgress = value;
}
bool RelayConnector::enrollmentInProgress() {
  return state().enrollmentInProgress;
}

void RelayConnector::setExternalActivityOpen(bool value) {
  diagLine(QString::fromUtf8("[RELAY] externalActivityOpen=") + (value ? "true" : "false"));
  state().externalActivityOpen = value;
  if (value) {
    // The flag in the state ends with the process, while the stored time stays until this is
    // called with false.
    Preferences::setInt(QString::fromUtf8("_ext_activity_ts"), nowMs());
  } else {
    Preferences::remove(QString::fromUtf8("_ext_activity_ts"));
  }
}
bool RelayConnector::externalActivityOpen() {
  return state().externalActivityOpen;
}

void RelayConnector::setOnConnected(std::function<void()> callback) {
  // Holds a single callback; setting another replaces the one before.
  state().onConnected = std::move(callback);
}

void RelayConnector::setHopNodes(std::vector<HopNode> nodes) {
  state().hopNodes = std::move(nodes);
}

void RelayConnector::setHooks(RelayHooks hooks) {
  // Replaces the whole set: a hook left empty in the new one is off from then on, even if it was
  // set before. The code here tests each hook before calling it.
  state().hooks = std::move(hooks);
}

void RelayConnector::_setTimings(const RelayTimings& timings) {
  // Timers already running keep the interval they were started with, while heartbeatSilence is
  // read afresh on each tick.
  state().timings = timings;
}

const RelayTimings& RelayConnector::timings() {
  // A reference into the live state, not a snapshot: a later _setTimings() changes what the caller
  // sees through it.
  return state().timings;
}

}  // namespace mox::sdk
