#pragma once
// Direct messages waiting for their recipient. A message the node could not hand over, or one
// that could not be sealed yet because the recipient's messaging key was unknown, is kept in
// the `outbox` table; the node is asked to say when the recipient comes online (a presence
// watch), and the waiting rows are sent when that notice arrives. There is no timer and no
// retry limit: only presence notices bring attempts.
//
// Watches live on the node, so they are registered again after every handshake, and a watch
// counts as registered only once its frame was written. Notices for one recipient that overlap
// are served one after another, so no row is sent twice.

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "messaging/relay_link.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace outbox_manager_detail {
struct State;
}  // namespace outbox_manager_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::outbox_manager_detail::State>;

namespace mox::sdk {

// Broadcast of citizen IDs: when a presence notice arrives and again after a queued message to
// that citizen was delivered.
class OutboxEvents : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void citizenOnline(const QString& quendalId);
};

class OutboxManager {
 public:
  // The state behind these functions (the link, watches, the presence stream); the start-up owns one.
  using Instance = platform::Owned<outbox_manager_detail::State>;

  static constexpr const char* kAwaitingKeyMarker = "__AWAITING_KEY__:";
  static constexpr std::chrono::milliseconds kSendTimeout{10'000};

  // Uses `link` from now on and listens to its handshake and presence notices (a handshake
  // re-arms every watch; a notice sends that citizen's rows). Also lets ContactsDb open stored
  // envelopes when a thread loads, with the link's key look-up and the own messaging key.
  // nullptr detaches.
  static void attach(std::shared_ptr<RelayLink> link);

  static QCoro::Task<void> queueMessage(QString contentType, QString payload, QString messageId,
                                        QString recipientId);
  // Keeps the plain text until the recipient's key is known; sealed at the first attempt that
  // finds it. Media waiting for a key carry their own content type.
  static QCoro::Task<void> queueAwaitingKey(QString messageId, QString text, QString recipientId,
                                            QString contentType = QStringLiteral("text"));
  // Watches every recipient with queued rows (sends no message).
  static QCoro::Task<void> retryAll();
  // Sends the citizen's queued rows, oldest first.
  static QCoro::Task<void> onCitizenOnline(QString quendalId);
  static OutboxEvents* citizenOnlineStream();

 private:
  static QCoro::Task<void> _retryMessage(json::Json row);
  static QCoro::Task<void> _addWatch(QString quendalId);
};

}  // namespace mox::sdk
