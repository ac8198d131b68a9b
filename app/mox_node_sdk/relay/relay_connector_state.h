#pragma once
// The state of RelayConnector (RelayConnector::Instance), shared by its implementation files
// only.

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/qt_text.h"
#include "relay/relay_connector.h"
#include "relay/relay_connector_socket.h"

namespace mox::sdk::relay_detail {

// A request whose reply names nothing of it, waiting for its turn (see sendAndWaitInTurn).
struct TurnWait {
  // The operation sent, which a refusal names.
  std::string request;
  // Takes the reply; emptied when the wait runs out, so that its late reply is passed over.
  std::function<void(const Json&)> answer;
  // An ERROR came while it waited: the node may have refused it instead of answering.
  bool refused = false;
};

// A request waiting for a reply that names it (see sendAndWait): an ERROR that names the
// request (refused over the rate limit, a damaged store) ends the wait at once instead.
struct AskWait {
  std::string request;  // the operation sent
  // The request's own keys; a refusal that repeats one must repeat its value.
  std::vector<std::pair<std::string, QString>> correlation;
  std::weak_ptr<RelaySocket> socket;  // the connection it went out on
  // Ends the wait with the refusal; false when the wait had already ended.
  std::function<bool(const Json&)> refuse;
};

// A signed frame waiting for room under the node's frame limit (see RelayConnector::send):
// released in the order the frames came, or refused when the connection's state closes.
class PaceTurn : public QObject {
  Q_OBJECT
 public:
  bool granted = false;
  void release(bool grant) {
    granted = grant;
    Q_EMIT released();
  }
 Q_SIGNALS:
  void released();
};

struct State {
  // Envelope
  qint64 clockOffsetMs = 0;
  // Envelope signatures this process produced: a frame sent again carries one of these and
  // must be signed afresh rather than keep an envelope its new digest no longer matches.
  QSet<QString> envelopeSignatures;
  std::deque<QString> envelopeSignatureOrder;

  // Candidates
  std::vector<RelayEntry> knownRelays;
  std::set<QString> trustedFingerprints;
  bool trustedFingerprintsLoaded = false;
  std::set<QString> pinnedHosts;  // hosts of asset entries that carry a certificate pin
  std::map<QString, QString> canonicalRelayIdByIp;
  std::map<QString, qint64> relayPingTimes;

  // Connection
  bool isConnected = false;
  std::shared_ptr<RelaySocket> mainSocket;
  QString currentUrl;
  QString currentRelayId;
  QString currentTargetNodeId;
  QString greetedNodeId;  // the node_id of the last RELAY_HELLO: what a HELLO is signed for
  QString connectionScheme = QStringLiteral("none");
  ConnectionMode currentMode = ConnectionMode::direct;
  bool connecting = false;
  bool rediscovering = false;
  std::optional<QString> credentialHalt;
  QString haltedPublicKey;
  QString helloPublicKey;
  bool helloDone = false;
  int keyRepublishCount = 0;
  QElapsedTimer lastInbound;  // monotonic: silence is measured, not dated
  std::unique_ptr<QTimer> heartbeatTimer;
  std::unique_ptr<QTimer> reconnectTimer;
  // The messaging-key check of the open connection, due a while after its handshake.
  std::unique_ptr<QTimer> keyCheckTimer;
  std::vector<HopNode> hopNodes;
  std::function<void()> onConnected;
  bool suppressReconnect = false;
  bool enrollmentInProgress = false;
  bool externalActivityOpen = false;

  // Set by shutdown(): nothing opens any more, nothing reconnects.
  bool closing = false;
  // Race attempts still opening, so that a shutdown can end them at once.
  std::vector<std::weak_ptr<RelaySocket>> attempts;

  // In-turn waits of `turnSocket`, per reply type, in the order their requests went out.
  std::map<std::string, std::deque<std::shared_ptr<TurnWait>>> turns;
  std::weak_ptr<RelaySocket> turnSocket;
  QMetaObject::Connection turnListener;
  // Waits of sendAndWait, oldest first, and the listener that hands them their refusals.
  std::deque<std::shared_ptr<AskWait>> asks;
  QMetaObject::Connection refusalListener;

  // Frames written to the main socket within the last frame window (monotonic), and the
  // signed frames waiting for room, oldest first.
  std::deque<std::chrono::steady_clock::time_point> written;
  std::deque<std::shared_ptr<PaceTurn>> paced;
  std::unique_ptr<QTimer> paceTimer;

  // Streams
  bool messageStreamCreated = false;
  RelayStreams streams;

  RelayHooks hooks;
  RelayTimings timings;
  QString poolAssetPath;

  // Timers stop and every socket goes without a reconnect.
  void close();
  ~State() { close(); }
};

inline State& state() {
  return RelayConnector::Instance::current();
}
inline RelayStreams& hub() {
  return state().streams;
}

// The asset pool list's `relays` array; empty when it cannot be read (`error` says why).
Json readPoolAsset(QString* error = nullptr);

// Preference holding the certificate fingerprints learned on first use, per "host:port".
inline constexpr const char* kCertificatePinsPreference = "relay_cert_pins_v1";
QString certificatePinFor(const QString& host, int port);
void storeCertificatePin(const QString& host, int port, const QString& fingerprint);

// Identity: the own citizen ID as it travels (a provisional ID as empty text), the identity
// public key (empty when none), and the two kinds of signature.
QCoro::Task<QString> ownCitizenId();
QCoro::Task<QString> identityPublicKey();
struct EnvelopeSignature {
  qint64 nonce = 0;
  QString signature;
};
QCoro::Task<std::optional<EnvelopeSignature>> signEnvelope(const Json& frame);
// Throws with the signer's message on failure.
QCoro::Task<QString> signChallenge(QString text);
QCoro::Task<QString> messagingPublicKeyHex();

// Loss of a socket that was the main socket.
void onSocketLost(const std::shared_ptr<RelaySocket>& socket, std::optional<int> closeCode);
void setupListener(const std::shared_ptr<RelaySocket>& socket);
void scheduleReconnect();
void startHeartbeat();
void ensureMessageStream();

using platform::toQ;
using platform::toStd;

}  // namespace mox::sdk::relay_detail
