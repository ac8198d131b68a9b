// Inbound dispatch: naming coded frames, steering the connection on handshake and error
// frames, and fanning every frame out on the broadcast streams.

#include <QMetaObject>

#include <vector>

#include "common/protocol/codebook.h"
#include "relay/paced_raw_write.h"
#include "relay/relay_connector.h"
#include "relay/relay_connector_state.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/diag.h"

namespace mox::sdk {

using namespace relay_detail;
using platform::diagLine;

namespace {

using Signal = void (RelayStreams::*)(const Json&);

struct Route {
  std::vector<Signal> streams;  // in delivery order
  bool messageStream = true;    // the message stream always comes last
};

// Where each kind of frame goes besides (or instead of) the message stream.
Route routeFor(const std::string& type) {
  using S = RelayStreams;
  static const std::unordered_map<std::string, Route> table = [] {
    std::unordered_map<std::string, Route> t;
    auto notice = Route{{&S::incomingMessages}, true};
    for (const char* name :
         {"CITIZEN_ONLINE", "MESSAGE_INCOMING", "MOX_TRANSFER_RECEIVED", "EXCHANGE_ESCROW_LOCKED",
          "EXCHANGE_ORDER_FILLED_NOTIFY", "ENCLAVE_NEW_POST", "ENCLAVE_NEW_REPLY",
          "GUARDIAN_INVITE", "GUARDIAN_APPROVAL_REQUEST", "GUARDIAN_RECOVERY_COMPLETE",
          "GUARDIAN_RECOVERY_REJECTED", "ISSUANCE_AVAILABLE", "CALL_INVITE", "CALL_ENDED",
          "CALL_REJECTED"}) {
      t[name] = notice;
    }
    t["MESSAGE_READ_RECEIPT"] = {{&S::readReceipts}, true};
    t["MESSAGE_REACTION_UPDATE"] = {{&S::reactionUpdates}, true};
    t["POLL_COUNT_UPDATE"] = {{&S::pollCountUpdates}, true};
    t["POLL_CLOSED"] = {{&S::pollClosed}, true};
    t["GOVERNANCE_PARAM_ACTIVATED"] = {{&S::govParamActivated}, true};
    t["JUSTICE_JUROR_INVITE"] = {{&S::incomingMessages, &S::jurorInviteStream}, true};
    t["JUSTICE_CASE_UPDATE"] = {{&S::justiceCaseUpdateStream, &S::incomingMessages}, true};
    t["EXCHANGE_STATE"] = {{&S::exchangeStateStream}, false};
    t["EXCHANGE_ORDER_UPDATE"] = {{&S::exchangeUpdateStream}, false};
    t["EXCHANGE_CHAT_INCOMING"] = {{&S::exchangeChatStream}, true};
    t["MOX_REQUEST_PAID_NOTIFY"] = {{&S::paymentRequestPaid, &S::incomingMessages}, true};
    t["GROUP_MESSAGE_INCOMING"] = {{&S::groupMessageStream, &S::incomingMessages}, true};
    t["GROUP_INVITE"] = {{&S::groupInviteStream, &S::incomingMessages}, true};
    return t;
  }();
  auto it = table.find(type);
  return it == table.end() ? Route{} : it->second;
}

// Listeners run after the dispatcher has returned, in the order the frame was put on streams.
void deliver(Json frame, Route route) {
  QMetaObject::invokeMethod(
      &hub(),
      [frame = std::move(frame), route = std::move(route)] {
        auto& streams = hub();
        for (Signal signal : route.streams) (streams.*signal)(frame);
        if (route.messageStream) {
          Q_EMIT streams.inboundFrame(frame, FrameOrigin::mainSocket);
          Q_EMIT streams.messageStream(frame);
        }
      },
      Qt::QueuedConnection);
}

QString textField(const Json& frame, const char* key, bool* wrongKind = nullptr) {
  auto it = frame.find(key);
  if (it == frame.end() || it->is_null()) return {};
  if (!it->is_string()) {
    if (wrongKind) *wrongKind = true;
    return {};
  }
  return toQ(it->get<std::string>());
}

}  // namespace

RelayStreams& RelayConnector::streams() {
  return hub();
}

bool RelayConnector::hasMessageStream() {
  return state().messageStreamCreated;
}

void RelayConnector::notifySeedsChanged(qint64 seeds) {
  Q_EMIT hub().seedsChangedStream(seeds);
}

void RelayConnector::handlePoolFrame(Json frame) {
  // As it came: the node pushes its notices to every socket of a citizen, so routing these too
  // would count and announce each notice once per socket. Only the transfer fallback's waits
  // take them.
  ensureMessageStream();
  QMetaObject::invokeMethod(
      &hub(),
      [frame = std::move(frame)] {
        Q_EMIT hub().inboundFrame(frame, FrameOrigin::poolSocket);
        Q_EMIT hub().messageStream(frame);
      },
      Qt::QueuedConnection);
}

void RelayConnector::handleIncomingMessage(Json frame) {
  auto& s = state();
  ensureMessageStream();
  s.lastInbound.start();

  auto typeIt = frame.find("type");
  if (typeIt == frame.end() || typeIt->is_null()) {
    auto op = frame.find("op");
    if (op != frame.end() && op->is_string()) {
      if (auto name = protocol::decode(op->get<std::string>())) frame["type"] = std::string(*name);
    }
  }
  typeIt = frame.find("type");
  std::string type;
  if (typeIt != frame.end() && !typeIt->is_null()) {
    if (!typeIt->is_string()) return;  // a frame of an unexpected kind goes nowhere
    type = typeIt->get<std::string>();
  }
  if (type == "PONG") return;

  const QString opText = textField(frame, "op");
  diagLine(QString::fromUtf8("[RELAY RX] ") + (opText.isEmpty() ? toQ(type) : opText));

  if (type == "ERROR") {
    if (textField(frame, "code") == QString::fromUtf8("HELLO_STALE_TIMESTAMP")) {
      auto nodeTime = frame.find("node_time");
      if (nodeTime == frame.end() || !nodeTime->is_number()) return;
      const auto node = nodeTime->is_number_float() ? static_cast<qint64>(nodeTime->get<double>())
                                                    : nodeTime->get<qint64>();
      s.clockOffsetMs = node - platform::Clock::nowMs();
      diagLine(
          QString::fromUtf8("[RELAY] Clock skew detected — node is %1ms from local; signing with "
                            "corrected time from now on")
              .arg(s.clockOffsetMs));
    }
  } else if (type == "RELAY_HELLO") {
    s.greetedNodeId = QString::fromStdString(json::getString(frame, "node_id"));
    s.helloDone = false;
    s.keyRepublishCount = 0;
    platform::Background::detach(sendHello(), "RELAY");
  } else if (type == "HELLO_ACK") {
    s.helloDone = true;
    diagLine(QString::fromUtf8("[RELAY RX] HELLO_ACK received (onConnected already fired)"));
    // The certificate of a node that completed a handshake is trusted from now on; a later
    // change is refused until the citizen re-pins.
    if (auto socket = s.mainSocket; socket && !socket->fingerprint().isEmpty() &&
                                    certificatePinFor(socket->host(), socket->port()).isEmpty()) {
      storeCertificatePin(socket->host(), socket->port(), socket->fingerprint());
    }
    QMetaObject::invokeMethod(
        &hub(), [] { Q_EMIT hub().helloAcknowledged(); }, Qt::QueuedConnection);
  } else if (type == "HOP_BRIDGE_LIST") {
    if (s.hooks.onHopBridgeList) s.hooks.onHopBridgeList(frame);
    return;
  } else if (type == "RELAY_ANNOUNCE") {
    if (s.hooks.onRelayAnnounce) s.hooks.onRelayAnnounce(frame);
    return;
  } else if (type == "RELAY_LIST_RESULT" || type == "RELAY_LIST_RESPONSE") {
    if (s.hooks.onRelayList) s.hooks.onRelayList(frame);
  } else if (type == "LEDGER_SYNC_RESPONSE") {
    if (s.hooks.onLedgerSync) s.hooks.onLedgerSync(frame);
  } else if (type == "MOX_LINK_DELIVERED") {
    if (s.hooks.onLinkDelivered) {
      s.hooks.onLinkDelivered(frame);
      return;
    }
  } else if (type == "CITIZEN_ONLINE") {
    bool wrongKind = false;
    const QString citizenId = textField(frame, "quendal_id", &wrongKind);
    if (wrongKind) return;
    QMetaObject::invokeMethod(
        &hub(), [citizenId] { Q_EMIT hub().citizenOnline(citizenId); }, Qt::QueuedConnection);
  } else if (type == "MESSAGE_INCOMING") {
    bool wrongKind = false;
    QString messageId = textField(frame, "message_id", &wrongKind);
    if (messageId.isEmpty() && !wrongKind) messageId = textField(frame, "id", &wrongKind);
    if (wrongKind) return;
    if (!messageId.isEmpty()) {
      Json receipt = Json::object();
      receipt["type"] = "MESSAGE_DELIVERY_RECEIPT";
      receipt["message_id"] = toStd(messageId);
      // Behind the frames waiting for room; a lost receipt does not hold the message back.
      sendRawPaced(receipt);
    }
  }
  deliver(std::move(frame), routeFor(type));
}

}  // namespace mox::sdk
