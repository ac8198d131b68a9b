#pragma once
// Getting paid: the QR code of a moxreq:// link (the plain address, or a payment request that
// fixes an amount and a memo), the request form, the newest requests, and what a paid notice
// from the node changes. Requests live in the local store; the node is told of each new one,
// but nothing waits on its answer, since the link carries all a payer needs.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"
#include "wallet/payment_request_store.h"

namespace mox::screens {

struct ReceiveServices {
  std::function<QCoro::Task<std::vector<sdk::PaymentRequest>>()> load;
  std::function<QCoro::Task<sdk::PaymentRequest>(qint64 seeds, QString memo, QString ownId)>
      create;
  std::function<QCoro::Task<void>(QString requestId, QString payerId)> markPaid;
  std::function<QCoro::Task<void>(QString requestId)> remove;
  // Tells the node; may fail or time out, which changes nothing here.
  std::function<QCoro::Task<void>(sdk::PaymentRequest request)> announce;
  // Calls `onPaid` for every paid notice while `context` lives.
  std::function<void(QObject* context, std::function<void(const json::Json&)> onPaid)>
      subscribePaid;
  std::function<qint64()> nowMs;

  static ReceiveServices real();
};

class ReceiveLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kShownRequests = 10;
  enum Tab { qrTab = 0, newRequestTab = 1 };

  ReceiveLogic(QString ownId, ReceiveServices services = ReceiveServices::real(),
               QObject* parent = nullptr);

  QString ownId() const { return _ownId; }
  int tab() const { return _tab; }
  const std::optional<sdk::PaymentRequest>& active() const { return _active; }
  bool creating() const { return _creating; }
  QString error() const { return _error; }
  // Whether the error is about the typed amount (else the request could not be made).
  bool errorOnAmount() const { return _errorOnAmount; }
  bool paidBanner() const { return _paidBanner; }
  // The newest requests, at most kShownRequests.
  std::vector<sdk::PaymentRequest> shownHistory() const;
  qint64 nowMs() const { return _services.nowMs(); }

  // What the QR code holds, the badge over it, and the text a share sends.
  QString qrData() const;
  QString qrLabel() const;
  QString shareText() const;

  // History rows.
  static QString rowAmount(qint64 seeds);
  QString rowAge(const sdk::PaymentRequest& request) const;

  void setTab(int tab);
  QCoro::Task<void> loadHistory();
  QCoro::Task<void> createRequest(QString amountText, QString memoText);
  QCoro::Task<void> cancelRequest(sdk::PaymentRequest request);
  void showPlainQr();
  // A history row was tapped: only a pending request becomes the active one.
  void select(const sdk::PaymentRequest& request);
  QCoro::Task<void> onPaid(json::Json notice);

 Q_SIGNALS:
  void changed();
  // The request was created: the form empties its fields.
  void requestCreated();
  // A floating message: `lines` (one or two), shown for `ms`.
  void notice(const QStringList& lines, int ms, bool success);

 private:
  QString _ownId;
  ReceiveServices _services;
  int _tab = qrTab;
  std::optional<sdk::PaymentRequest> _active;
  bool _creating = false;
  QString _error;
  bool _errorOnAmount = false;
  std::vector<sdk::PaymentRequest> _history;
  bool _paidBanner = false;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
