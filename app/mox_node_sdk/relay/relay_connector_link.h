#pragma once
// The messaging services' view of the node connection (RelayLink), served by RelayConnector.

#include "messaging/relay_link.h"

namespace mox::sdk {

class RelayConnectorLink : public RelayLink {
  Q_OBJECT
 public:
  // Forwards the connector's handshake acknowledgements and presence notices.
  explicit RelayConnectorLink(QObject* parent = nullptr);

  bool isConnected() const override;
  QCoro::Task<bool> ensureConnected() override;
  QCoro::Task<std::optional<json::Json>> sendAndWait(json::Json frame, QString expectedType,
                                                     std::chrono::milliseconds timeout,
                                                     QString matchField = {},
                                                     QString matchValue = {}) override;
  bool sendRaw(json::Json frame) override;
  QCoro::Task<std::optional<QString>> lookupMessagingKey(QString citizenId) override;
};

}  // namespace mox::sdk
