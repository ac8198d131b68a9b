#pragma once
// What the app keeps of the notices the node pushes: a received transfer goes to the wallet
// and the transaction list, a direct message to the messages database. Runs for every notice
// on RelayConnector's `incomingMessages` stream once attached; banners and sounds are the
// shell's business, not this one's.

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

class InboundIntake {
 public:
  InboundIntake() = delete;

  // Subscribes to the notices (once; later calls do nothing). `detach` undoes it.
  static void attach();
  static void detach();

  // A MOX_TRANSFER_RECEIVED notice: recorded once per transfer hash.
  static QCoro::Task<void> handleTransferReceived(json::Json notice);
  // A MESSAGE_INCOMING notice: the message row, its contact and conversation.
  static QCoro::Task<void> handleMessageIncoming(json::Json notice);
};

}  // namespace mox::sdk
