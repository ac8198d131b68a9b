#pragma once
// System notifications for what arrives while the citizen looks elsewhere: a direct message or a
// received transfer. Nothing is shown until the service is given a notifier (the windowed start
// gives it the desktop's notification area when there is one). Never raises: a failure is one
// diagnostic line.

#include <QString>
#include <QtGlobal>

#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/owned_state.h"

namespace mox::sdk {
namespace notification_service_detail {
struct State;
}  // namespace notification_service_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::notification_service_detail::State>;

namespace mox::sdk {

class Notifier;

class MoxNotificationService {
 public:
  // The state behind these functions (the notifier); the start-up owns one.
  using Instance = platform::Owned<notification_service_detail::State>;

  static constexpr int kPreviewLength = 80;

  MoxNotificationService() = delete;

  // Starts showing notifications through `notifier`; nullptr stops.
  static void initialise(std::shared_ptr<Notifier> notifier);
  static bool initialised();

  static QCoro::Task<void> requestPermission();
  static QCoro::Task<void> showMessageReceived(QString senderId, QString preview);
  static QCoro::Task<void> showTransferReceived(qint64 amountSeeds, QString senderId,
                                                QString txHash);

  // h = (h × 31 + u) mod 2^31 over the UTF-16 units; empty text: the clock's low 31 bits.
  static int _notifId(const QString& text);
  // Over 18 characters: the first 10, "…" and the last 6.
  static QString _shortId(const QString& id);
  // Coins with 2 decimals from 1 coin up, else 6.
  static QString _formatMox(qint64 seeds);
};

}  // namespace mox::sdk
