/*
 * Keeps the state behind the receive page and changes it in coroutines that call the injected
 * services. A new request goes through the store and the announcement before it becomes the active
 * one, which then decides the QR link, the badge and the share text; a paid notice or a
 * cancellation of that same request puts the plain address back. State is set first and `changed`
 * is emitted after it, so a listener can read everything afresh. After an await the lifeline token
 * is checked before members are touched again, because the object may have been destroyed
 * meanwhile.
 */
#include "wallet/receive_logic.h"

#include <QPointer>

#include <cmath>

#include "platform/clock.h"
#include "relay/relay_connector.h"
#include "requests/wallet_requests.h"
#include "ui_kit/format.h"
#include "ui_kit/typed_number.h"

namespace mox::screens {

using sdk::PaymentRequest;
using sdk::PaymentRequestStore;

ReceiveServices ReceiveServices::real() {
  ReceiveServices s;
  s.load = [] { return PaymentRequestStore::load(); };
  s.create = [](qint64 seeds, QString memo, QString ownId) {
    return PaymentRequestStore::create(seeds, std::move(memo), std::move(ownId));
  };
  s.markPaid = [](QString id, QString payer) {
    return PaymentRequestStore::markPaid(std::move(id), std::move(payer));
  };
  s.remove = [](QString id) { return PaymentRequestStore::deleteRequest(std::move(id)); };
  // Failures derived from std::exception end here, so `createRequest` carries on to show the
  // request even when the node could not be told.
  s.announce = [](PaymentRequest r) -> QCoro::Task<void> {
    try {
      auto job = sdk::WalletRequests::createPaymentRequest(r.amountSeeds, r.expiresAt, r.memo,
                                                           r.requestId, r.requesterId);
      co_await std::move(job);
    } catch (const std::exception&) {
      // The link works without the node.
    }
  };
  s.subscribePaid = [](QObject* context, std::function<void(const json::Json&)> onPaid) {
    QObject::connect(&sdk::RelayConnector::streams(), &sdk::RelayStreams::paymentRequestPaid,
                     context, std::move(onPaid));
  };
  s.nowMs = [] { return platform::Clock::nowMs(); };
  return s;
}

// `subscribePaid` may be left empty, and then no notices arrive. Passing `this` as the context
// ties the subscription to the object's life, and `onPaid` takes its frame by value because the
// notice reference need not outlive its first suspension.
ReceiveLogic::ReceiveLogic(QString ownId, ReceiveServices services, QObject* parent)
    : QObject(parent), _ownId(std::move(ownId)), _services(std::move(services)) {
  if (_services.subscribePaid) {
    _services.subscribePaid(this, [this](const json::Json& notice) { onPaid(notice); });
  }
}

// Takes the front of the list in the order `load` returned it. The smaller of the two counts keeps
// the end iterator inside the vector: 14 stored requests give 10, 3 give 3, none gives an empty
// list.
std::vector<PaymentRequest> ReceiveLogic::shownHistory() const {
  const size_t n = std::min(_history.size(), static_cast<size_t>(kShownRequests));
  return {_history.begin(), _history.begin() + static_cast<std::ptrdiff_t>(n)};
}

QString ReceiveLogic::qrData() const {
  return _active ? _active->toLink() : QStringLiteral("moxreq://") + _ownId;
}

// A request without an amount reads the same as no request at all, since both come out as 0 seeds
// here.
QString ReceiveLogic::qrLabel() const {
  const qint64 seeds = _active ? _active->amountSeeds : 0;
  if (seeds <= 0) return QStringLiteral("Any amount");
  return ui::fmt::moxSixDecimals(seeds) + QStringLiteral(" requested");
}

QString ReceiveLogic::shareText() const {
  if (_active && _active->amountSeeds > 0) {
    return QStringLiteral("Pay me ") + ui::fmt::moxSixDecimals(_active->amountSeeds) +
           QStringLiteral(" via MOX Network:\n") + qrData();
  }
  return QStringLiteral("Send me MOX via MOX Network:\n") + qrData();
}

QString ReceiveLogic::rowAmount(qint64 seeds) {
  return seeds <= 0 ? QStringLiteral("Any amount") : ui::fmt::moxWholeOrSix(seeds);
}

QString ReceiveLogic::rowAge(const PaymentRequest& request) const {
  return ui::fmt::ageShortFromZero(request.createdAt, _services.nowMs());
}

void ReceiveLogic::setTab(int tab) {
  if (_tab == tab) return;
  _tab = tab;
  Q_EMIT changed();
}

// A failed load counts as an empty history instead of leaving the old rows. The new list replaces
// the old one as a whole, after the await, so readers meet no half-filled history.
QCoro::Task<void> ReceiveLogic::loadHistory() {
  const auto alive = _lifeline.token();
  std::vector<PaymentRequest> list;
  try {
    list = co_await _services.load();
  } catch (const std::exception&) {
    list.clear();
  }
  if (!alive) co_return;
  _history = std::move(list);
  Q_EMIT changed();
}

// A blank amount means any amount and is passed on as 0 seeds; text that does not parse, or a
// negative number, stops here with the error tied to the amount field. A second call while one is
// running returns at once.
QCoro::Task<void> ReceiveLogic::createRequest(QString amountText, QString memoText) {
  if (_creating) co_return;
  const auto alive = _lifeline.token();
  amountText = amountText.trimmed();
  memoText = memoText.trimmed();
  qint64 seeds = 0;
  if (!amountText.isEmpty()) {
    // Beyond what a seed count can hold is no amount either.
    const auto typed = ui::fmt::typedSeeds(amountText);
    if (!typed || *typed < 0) {
      _error = QStringLiteral("Enter a valid amount (or leave blank)");
      _errorOnAmount = true;
      Q_EMIT changed();
      co_return;
    }
    seeds = *typed;
  }
  // Set before the first await so that a second call is turned away, and cleared on both ways out
  // below: after a failed creation, and once the announcement has ended.
  _creating = true;
  _error.clear();
  _errorOnAmount = false;
  Q_EMIT changed();
  std::optional<PaymentRequest> created;
  QString failure;
  try {
    auto job = _services.create(seeds, memoText, _ownId);
    created = co_await std::move(job);
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!alive) co_return;
  // A failure leaves the active request, the tab and the typed text as they were; `_errorOnAmount`
  // is already false, so the message is shown as a general one.
  if (!created) {
    _creating = false;
    _error = failure;
    Q_EMIT changed();
    co_return;
  }
  if (_services.announce) {
    auto job = _services.announce(*created);
    co_await std::move(job);
  }
  if (!alive) co_return;
  _active = *created;
  _creating = false;
  _paidBanner = false;
  _tab = qrTab;
  Q_EMIT requestCreated();
  Q_EMIT changed();
  loadHistory();
}

// The request is taken by value, as the caller's copy may be gone before the removal ends. The
// active one is dropped before that wait, so its QR code leaves the page at once.
QCoro::Task<void> ReceiveLogic::cancelRequest(PaymentRequest request) {
  const auto alive = _lifeline.token();
  if (_active && _active->requestId == request.requestId) {
    _active.reset();
    _paidBanner = false;
    Q_EMIT changed();
  }
  auto removing = _services.remove(request.requestId);
  co_await std::move(removing);
  if (!alive) co_return;
  loadHistory();
  Q_EMIT notice({request.isExpired() ? QStringLiteral("Expired request removed")
                                     : QStringLiteral("Request cancelled")},
                2000, false);
}

void ReceiveLogic::showPlainQr() {
  _active.reset();
  _paidBanner = false;
  Q_EMIT changed();
}

void ReceiveLogic::select(const PaymentRequest& request) {
  // The stored word, not the clock: a request past its expiry cannot be shown again.
  if (request.status != QLatin1String("pending") || request.isExpired()) return;
  _active = request;
  _paidBanner = false;
  _tab = qrTab;
  Q_EMIT changed();
}

// A paid request is marked, then removed from the store, whether or not it is the one on show. The
// banner is raised just for the active request; the floating notice comes in either case.
QCoro::Task<void> ReceiveLogic::onPaid(json::Json frame) {
  const auto alive = _lifeline.token();
  const QString requestId = QString::fromStdString(json::getString(frame, "request_id"));
  const QString payerId = QString::fromStdString(json::getString(frame, "payer_id"));
  qint64 seeds = json::getInt(frame, "amount_seeds", 0);
  // The amount may arrive as a floating number: 2500000.7 becomes 2500000. The bound of 9.2e18
  // lies just under the largest qint64 (about 9.223e18), because casting a double beyond that
  // range is undefined; such values, infinities and NaN keep what `getInt` gave.
  if (auto number = json::optDouble(frame, "amount_seeds");
      number && std::isfinite(*number) && std::fabs(*number) < 9.2e18) {
    seeds = static_cast<qint64>(std::trunc(*number));
  }
  auto marking = _services.markPaid(requestId, payerId);
  co_await std::move(marking);
  if (!alive) co_return;
  if (_active && _active->requestId == requestId) {
    _paidBanner = true;
    _active.reset();
    Q_EMIT changed();
  }
  auto removing = _services.remove(requestId);
  co_await std::move(removing);
  if (!alive) co_return;
  loadHistory();
  const QString first = seeds <= 0 ? QStringLiteral("Payment received")
                                   : ui::fmt::moxWholeOrSix(seeds) + QStringLiteral(" received");
  Q_EMIT notice({first, QStringLiteral("From ") + ui::fmt::idPayer(payerId)}, 5000, true);
}

}  // namespace mox::screens
