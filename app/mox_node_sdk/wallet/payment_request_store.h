#pragma once
// Payment requests: a citizen asks to be paid an amount (or any amount) with a memo; the request
// lives 30 days in the preferences, travels to the payer as a moxreq:// link or QR code, and is
// marked paid when the payment arrives.

#include <QString>
#include <QtGlobal>

#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

struct PaymentRequest {
  static constexpr qint64 kLifetimeMs = 30LL * 24 * 60 * 60 * 1000;

  QString requestId;
  QString requesterId;
  qint64 amountSeeds = 0;  // 0: the payer chooses the amount
  QString memo;
  QString status = QStringLiteral("pending");  // "pending", "paid" or "expired"
  qint64 createdAt = 0;
  qint64 expiresAt = 0;
  qint64 paidAt = 0;
  QString payerId;

  bool isPending() const { return status == QLatin1String("pending"); }
  bool isPaid() const { return status == QLatin1String("paid"); }
  // Marked expired, or past its expiry by the clock even before anyone marked it.
  bool isExpired() const;
  // "moxreq://ID?amount=..&memo=..&req=..&expires=..": amount only when above 0, memo only when
  // not empty, both percent-encoded like a URI component.
  QString toLink() const;

  // The map form uses the snake_case names (request_id, amount_seeds, ...) in field order.
  // Absent or null fields take their defaults; a field of the wrong type throws
  // std::invalid_argument.
  static PaymentRequest fromMap(const mox::json::Json& map);
  mox::json::Json toMap() const;
};

class PaymentRequestStore {
 public:
  static constexpr int kMaxRequests = 100;
  static constexpr const char* kPreferenceKey = "mox_payment_requests";

  // Newest first; pending requests past their expiry come back as "expired" (the stored text is
  // rewritten only by the next write). An unreadable list is empty.
  static QCoro::Task<std::vector<PaymentRequest>> load();
  static QCoro::Task<PaymentRequest> create(qint64 amountSeeds, QString memo, QString requesterId);
  // "REQ-<ms>-<(ms × 1337 mod 65535) as four lower-case hex digits>".
  static QString generateId();
  static QCoro::Task<void> markPaid(QString requestId, QString payerId);
  static QCoro::Task<void> deleteRequest(QString requestId);
  // Reads a moxreq:// link: {quendal_id (upper case), amount, memo, req, expires}, each
  // parameter a decoded text or null when absent. Anything else gives an empty object. Checks
  // nothing about the values: the caller decides what it accepts.
  static mox::json::Json parseLink(const QString& link);

 private:
  friend struct PaymentRequestStoreTestAccess;
  static QString _idAt(qint64 ms);
};

}  // namespace mox::sdk
