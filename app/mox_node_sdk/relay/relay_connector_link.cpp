#include "relay/relay_connector_link.h"

#include "relay/paced_raw_write.h"
#include "relay/relay_connector.h"

namespace mox::sdk {

RelayConnectorLink::RelayConnectorLink(QObject* parent) : RelayLink(parent) {
  auto& streams = RelayConnector::streams();
  QObject::connect(&streams, &RelayStreams::helloAcknowledged, this,
                   &RelayLink::handshakeCompleted);
  QObject::connect(&streams, &RelayStreams::citizenOnline, this, &RelayLink::citizenOnline);
}

bool RelayConnectorLink::isConnected() const {
  return RelayConnector::isConnected();
}

QCoro::Task<bool> RelayConnectorLink::ensureConnected() {
  if (RelayConnector::isConnected()) co_return true;
  co_return co_await RelayConnector::connect();
}

QCoro::Task<std::optional<json::Json>> RelayConnectorLink::sendAndWait(
    json::Json frame, QString expectedType, std::chrono::milliseconds timeout, QString matchField,
    QString matchValue) {
  std::optional<QString> field;
  std::optional<QString> value;
  if (!matchField.isEmpty()) {
    field = matchField;
    value = matchValue;
  }
  co_return co_await RelayConnector::sendAndWait(frame, expectedType, timeout, field, value);
}

bool RelayConnectorLink::sendRaw(json::Json frame) {
  // Watches come in bursts (one per waiting recipient after a handshake): they wait for room
  // under the node's frame limit rather than have the burst's tail refused.
  return sendRawPaced(std::move(frame));
}

QCoro::Task<std::optional<QString>> RelayConnectorLink::lookupMessagingKey(QString citizenId) {
  co_return co_await RelayConnector::lookupMessagingKey(std::move(citizenId));
}

}  // namespace mox::sdk
