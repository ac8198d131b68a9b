#pragma once
// What the messaging services need from the connection to a node, and nothing more: connect
// when needed, send a signed request and wait for its matching reply, write an unsigned frame,
// look a peer's messaging key up, and hear when a handshake completed or a watched citizen
// came online. The node connection implements it; tests drive the services with a scripted
// implementation.

#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

class RelayLink : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~RelayLink() override = default;

  virtual bool isConnected() const = 0;
  // Connects when no connection is open; true once one is (may last a whole connection attempt).
  virtual QCoro::Task<bool> ensureConnected() = 0;
  // Sends `frame` as a signed request and waits up to `timeout` for the first inbound frame of
  // `expectedType` whose `matchField` (when given) reads as `matchValue`. Nothing when not
  // connected, when the frame could not be sent, or when no matching reply came in time.
  virtual QCoro::Task<std::optional<json::Json>> sendAndWait(json::Json frame, QString expectedType,
                                                             std::chrono::milliseconds timeout,
                                                             QString matchField = {},
                                                             QString matchValue = {}) = 0;
  // Writes `frame` unsigned (op code only), once the node's frame limit has room. True when it
  // was written or waits its turn on the open connection (a connection that goes meanwhile
  // takes it along: the next handshake sends what is still wanted again); false when closed.
  virtual bool sendRaw(json::Json frame) = 0;
  // The peer's messaging public key as hex (from the ten-minute cache or the node); nothing
  // when unknown.
  virtual QCoro::Task<std::optional<QString>> lookupMessagingKey(QString citizenId) = 0;

 Q_SIGNALS:
  // A connection to a node completed its handshake (a first connection or a reconnection).
  void handshakeCompleted();
  // A CITIZEN_ONLINE notice arrived; the ID is "" when the notice carried none.
  void citizenOnline(const QString& quendalId);
};

}  // namespace mox::sdk
