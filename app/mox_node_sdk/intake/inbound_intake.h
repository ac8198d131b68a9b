#pragma once
// What the app keeps of the notices the node pushes: a received transfer goes to the wallet
// and the transaction list, a direct message to the messages database. Runs for every notice
// on RelayConnector's `incomingMessages` stream once attached; banners and sounds are the
// shell's business, not this one's.

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace inbound_intake_detail {
struct State;
}  // namespace inbound_intake_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::inbound_intake_detail::State>;

namespace mox::sdk {

// A received transfer as the intake recorded it.
struct ReceivedTransfer {
  QString senderId;
  qint64 amountSeeds = 0;
  QString txHash;
  QString source;  // "transfer", "exchange_refund", ... (may be empty)
};

// A direct message as the intake filed it in its conversation.
struct FiledMessage {
  QString senderId;
  QString messageId;
  QString text;  // the plain text, when the payload was not sealed
  QString contentType;
  bool encrypted = false;
};

// What the intake filed, for whoever announces it (the main shell's banners and system
// notifications). Repeats of a recorded transfer, trade chats and blocked senders are not
// announced.
class IntakeEvents : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void transferRecorded(const mox::sdk::ReceivedTransfer& transfer);
  void messageFiled(const mox::sdk::FiledMessage& message);
};

class InboundIntake {
 public:
  // The state behind these functions (the subscription); the start-up owns one.
  using Instance = platform::Owned<inbound_intake_detail::State>;

  InboundIntake() = delete;

  // Subscribes to the notices (once; later calls do nothing). `detach` undoes it.
  static void attach();
  static void detach();
  // The hub of the owner that lives (the services context hands it to the screens).
  static IntakeEvents& events();

  // A MOX_TRANSFER_RECEIVED notice: recorded once per transfer hash.
  static QCoro::Task<void> handleTransferReceived(json::Json notice);
  // A MESSAGE_INCOMING notice: the message row, its contact and conversation.
  static QCoro::Task<void> handleMessageIncoming(json::Json notice);
};

}  // namespace mox::sdk
