#pragma once
// The app's one connection to its node: candidate nodes and the connection race, the TLS
// WebSocket with the signed handshake and keep-alive, inbound dispatch onto broadcast streams,
// and request/reply on top of a protocol that has no request identifiers.
//
// Static functions over one state (RelayConnector::Instance: the sockets, timers, known relays,
// hooks and the broadcast streams) that the app's start-up owns; tests make their own. All
// calls run on the app's event loop.

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "discovery/relay_entry.h"
#include "platform/owned_state.h"

class QSslCertificate;

namespace mox::sdk {
namespace relay_detail {
struct State;
}  // namespace relay_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::relay_detail::State>;

namespace mox::sdk {

using json::Json;

class RelaySocket;

// The result of a race: one open, not yet listened-to socket.
struct RaceWinner {
  QString relayId;
  QString url;
  QString scheme = QStringLiteral("wss");
  std::shared_ptr<RelaySocket> socket;
  qint64 latencyMs = 0;
  QString targetNodeId;
  void close() const;
};

enum class ConnectionMode { direct, backupRelay, peerHop, localMesh, bluetooth, dtn };

// A hop bridge announced by the node: another node that can carry the connection.
struct HopNode {
  QString relayUrl;
  qint64 latencyMs = 0;
  qint64 seenAtMs = 0;
};

// A node that node discovery knows, as it hands it to candidate selection.
struct DiscoveredNode {
  QString nodeId;
  QString ip;
  QString nickname;
  qint64 addedAt = 0;
};

// Where an inbound frame came from: the main socket, or one of the pool sockets that only the
// transfer fallback listens to.
enum class FrameOrigin { mainSocket, poolSocket };

// The broadcast streams. Each signal carries the decoded frame; listeners run after the
// dispatcher has returned, in the order the frame was put on the streams.
class RelayStreams : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 Q_SIGNALS:
  void messageStream(const mox::json::Json& frame);
  void incomingMessages(const mox::json::Json& frame);
  void readReceipts(const mox::json::Json& frame);
  void reactionUpdates(const mox::json::Json& frame);
  void pollCountUpdates(const mox::json::Json& frame);
  void pollClosed(const mox::json::Json& frame);
  void govParamActivated(const mox::json::Json& frame);
  void jurorInviteStream(const mox::json::Json& frame);
  void justiceCaseUpdateStream(const mox::json::Json& frame);
  void groupMessageStream(const mox::json::Json& frame);
  void groupInviteStream(const mox::json::Json& frame);
  void paymentRequestPaid(const mox::json::Json& frame);
  void exchangeStateStream(const mox::json::Json& frame);
  void exchangeUpdateStream(const mox::json::Json& frame);
  void exchangeChatStream(const mox::json::Json& frame);
  // After each normal HELLO was written.
  void relayConnected();
  void seedsChangedStream(qint64 seeds);

  // Not streams of their own but notifications for services: the node acknowledged the
  // handshake; a watched citizen came online (its id, possibly empty).
  void helloAcknowledged();
  void citizenOnline(const QString& citizenId);
  // Every frame that reaches the message stream, with its origin (request/reply listens here).
  void inboundFrame(const mox::json::Json& frame, mox::sdk::FrameOrigin origin);
};

// Seams to the services that come with node discovery and the relay pool. Every hook is
// optional; an absent hook means "nothing known".
struct RelayHooks {
  // Discovery: load the pool and list its nodes (fewest failures first).
  std::function<QCoro::Task<std::vector<DiscoveredNode>>()> discoveredNodes;
  // Discovery: fetch a fresh pool; the number of nodes it now holds.
  std::function<QCoro::Task<int>()> refreshDiscovery;
  std::function<void(const QString& url)> markSuccess;
  std::function<void(const QString& url)> markFailure;
  // The node discovery would try after `currentUrl`: its id and address, when there is one.
  std::function<std::optional<DiscoveredNode>(const QString& currentUrl)> nextNode;
  // Started after a race was won (hop-bridge discovery, relay pool sync) or a hop succeeded
  // (`afterHop` true: hop-bridge discovery only); stopped by disconnect.
  std::function<void(bool afterHop)> startPoolServices;
  std::function<void()> stopPoolServices;
  // Handlers of frames that belong to the relay pool and ledger sync.
  std::function<void(const Json&)> onHopBridgeList;
  std::function<void(const Json&)> onRelayAnnounce;
  std::function<void(const Json&)> onRelayList;
  std::function<void(const Json&)> onLedgerSync;
  // Puts the frame on the message stream itself.
  std::function<void(const Json&)> onLinkDelivered;
  // The messaging key the node holds for a citizen; replaces the built-in look-up.
  std::function<QCoro::Task<std::optional<QString>>(QString citizenId)> lookupMessagingKey;
};

// Time limits. Production uses the defaults; tests shorten them.
struct RelayTimings {
  std::chrono::milliseconds heartbeatInterval{25'000};
  std::chrono::milliseconds heartbeatSilence{50'000};
  std::chrono::milliseconds reconnectDelay{5'000};
  std::chrono::milliseconds raceStagger{250};
  std::chrono::milliseconds raceLimit{15'000};
  std::chrono::milliseconds attemptOpen{8'000};
  std::chrono::milliseconds hopOpen{10'000};
  std::chrono::milliseconds connectPollStep{100};
  std::chrono::milliseconds connectPollLimit{10'000};
  std::chrono::milliseconds helloRetryPause{150};
  std::chrono::milliseconds keyVerifyDelay{3'000};
  std::chrono::milliseconds resilienceShortPause{1'000};
  std::chrono::milliseconds resilienceLongPause{2'000};
  std::chrono::milliseconds closeWait{2'000};
  // The node takes 20 frames a second from one connection and refuses the rest: the app writes
  // at most `framesPerWindow` in any `frameWindow`, a little under the limit so that the
  // network's jitter does not push a burst over it. A signed frame beyond waits its turn.
  std::chrono::milliseconds frameWindow{1'100};
  std::size_t framesPerWindow = 16;
};

class RelayConnector {
 public:
  // The connection's state; closing it ends the connection, its timers and its streams.
  using Instance = platform::Owned<relay_detail::State>;

  RelayConnector() = delete;

  // ---- envelope and clock
  // Completes `frame` in place into a signed envelope and writes it to the main socket.
  static QCoro::Task<bool> send(Json& frame);
  // Writes `frame` with its type coded and nothing added; does nothing while disconnected.
  // True when the frame was written.
  static bool sendRaw(Json frame);
  static void addOpCode(Json& frame);
  // Local time plus the offset learned from the node, in ms since the epoch.
  static qint64 nowMs();
  static qint64 clockOffsetMs();
  // The own citizen ID as requests carry it: the setting, else the key store; a provisional ID
  // travels as empty text.
  static QCoro::Task<QString> ownCitizenId();

  // ---- candidates and race
  // The candidates: the citizen's own node first, then the discovered nodes and the pool list.
  static QCoro::Task<std::vector<RelayEntry>> loadRelayEntries();
  static void loadRelayList();
  static void initCanonicalRelayIds();
  static QString canonicalRelayIdForIp(const QString& host);
  // Reads the pinned certificate fingerprints of the pool list, once.
  static void loadTrustedFingerprints();
  static QString fingerprintOf(const QSslCertificate& certificate);
  // The candidate list in the citizen's affinity order, and the 8 hex digits of its seed.
  static std::vector<RelayEntry> affinityOrder(const std::vector<RelayEntry>& candidates,
                                               QString* seedHex = nullptr);
  // Opens the candidates a stagger apart; the first to open wins and later ones are closed.
  // Nothing when every attempt failed or the race ran out of time.
  static QCoro::Task<std::optional<RaceWinner>> raceRelays(std::vector<RelayEntry> candidates);
  // One attempt of a race: the socket opened (not yet listened to), or nothing.
  static QCoro::Task<std::optional<RaceWinner>> tryConnectRace(RelayEntry entry,
                                                               qint64 launchSteadyMs);
  static void resolveCurrentRelayId();
  static const std::map<QString, qint64>& relayPingTimes();
  static const std::vector<RelayEntry>& knownRelays();
  // Forgets the certificate learned on first use for a node address ("host:port"), so that the
  // next connection trusts the certificate it then finds.
  static void forgetCertificatePin(const QString& host, int port);

  // ---- connection
  static QCoro::Task<bool> connect();
  static QCoro::Task<void> disconnect();
  // Ends the connection for good, at once: every socket (race attempts and pool sockets too)
  // is dropped, timers stop and nothing reconnects. The app's end, before its state goes.
  static void shutdown();
  static QCoro::Task<bool> connectToNode(QString url);
  static bool isConnected();
  static QString currentUrl();
  static QString currentRelayId();
  static QString connectionScheme();
  static ConnectionMode currentMode();
  static QString getConnectionLabel();
  static QString currentRelayNickname();
  static std::optional<QString> credentialHalt();
  static bool helloDone();
  static void setSuppressReconnect(bool value);
  static bool suppressReconnect();
  static void setEnrollmentInProgress(bool value);
  static bool enrollmentInProgress();
  static void setExternalActivityOpen(bool value);
  static bool externalActivityOpen();
  static void setOnConnected(std::function<void()> callback);
  static void setHopNodes(std::vector<HopNode> nodes);
  static QCoro::Task<void> sendHello(bool republish = false);

  // ---- dispatch and streams
  // A frame of the main socket: named, acted upon and routed onto the streams.
  static void handleIncomingMessage(Json frame);
  // A frame of a pool socket: onto the message stream as it came, nothing else.
  static void handlePoolFrame(Json frame);
  static RelayStreams& streams();
  // The streams live as long as the connection's state; the message stream exists once the
  // first connect ran or the first frame arrived.
  static bool hasMessageStream();
  static void notifySeedsChanged(qint64 seeds);

  // ---- request and reply
  // Sends `frame` and waits for the first main-socket reply of `expectedType` (and, when
  // given, whose `matchField` reads as `matchValue`). A reply that carries one of the
  // request's own keys (tx_id, order_id, message_id, request_id, case_id, session_id) must
  // carry the same value. Nothing when disconnected, when sending failed or on time-out.
  static QCoro::Task<std::optional<Json>> sendAndWait(
      Json& frame, QString expectedType, std::chrono::milliseconds timeout,
      std::optional<QString> matchField = std::nullopt,
      std::optional<QString> matchValue = std::nullopt);
  // As sendAndWait, but also completed by frames of the pool sockets (the transfer fallback).
  static QCoro::Task<std::optional<Json>> sendAndWaitAnySocket(
      Json& frame, QString expectedType, std::chrono::milliseconds timeout,
      std::optional<QString> matchField = std::nullopt,
      std::optional<QString> matchValue = std::nullopt);
  // As sendAndWait, for a request whose reply names nothing of it (a balance query). The node
  // answers a connection's frames one after another, so replies are paired with these requests
  // in the order they went out: a reply owed to a wait that ran out is passed over, never taken
  // as a later request's.
  static QCoro::Task<std::optional<Json>> sendAndWaitInTurn(Json& frame, QString expectedType,
                                                            std::chrono::milliseconds timeout);
  static QCoro::Task<std::optional<Json>> sendWithResilience(
      Json& frame, QString expectedType, std::function<void(const QString&)> onStatus,
      std::chrono::milliseconds timeout);
  // The X25519 messaging key the node holds for a citizen (hex), or nothing.
  static QCoro::Task<std::optional<QString>> lookupMessagingKey(QString citizenId);

  // ---- seams
  static void setHooks(RelayHooks hooks);
  static QString poolAssetPath();
  static const RelayTimings& timings();

 private:
  friend struct RelayConnectorTestAccess;
  // The shipped pool list; tests point it at a file of their own.
  static void _setPoolAssetPath(const QString& path);
  static void _setTimings(const RelayTimings& timings);
};

}  // namespace mox::sdk
