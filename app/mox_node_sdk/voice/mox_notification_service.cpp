/*
 * Turns received messages and transfers into titled notifications and passes them to whichever
 * notifier is installed. The notifier sits in the service's owned state, and without one the
 * requests return early. Both show functions build their text and id first and then go through
 * showLogged, which turns an exception from the notifier into one diagnostic line, so awaiting
 * callers do not see it.
 */
#include "voice/mox_notification_service.h"

#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "voice/notifier.h"

namespace mox::sdk::notification_service_detail {
struct State {
  std::shared_ptr<Notifier> notifier;
};
}  // namespace mox::sdk::notification_service_detail

// Must follow the full definition of State; the header only declares this instantiation as extern,
// and other files link to this one.
template class mox::platform::Owned<mox::sdk::notification_service_detail::State>;

namespace mox::sdk {
namespace {

std::shared_ptr<Notifier>& current() {
  return MoxNotificationService::Instance::current().notifier;
}

// Rethrowing is the way to look inside an exception_ptr; the pointer must not be null here, so
// callers test it first.
QString errorText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// Shows through the current notifier, logging a failure under `what`.
QCoro::Task<void> showLogged(QString what, int id, QString title, QString body) {
  // The local copy shares ownership, so the notifier outlives the await even if initialise() swaps
  // it meanwhile.
  const auto notifier = current();
  if (!notifier) co_return;
  std::exception_ptr failure;
  try {
    co_await notifier->show(id, std::move(title), std::move(body));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    platform::diagLine(QStringLiteral("[NOTIFY] ") + what + QStringLiteral(" error: ") +
                       errorText(failure));
  }
}

}  // namespace

void MoxNotificationService::initialise(std::shared_ptr<Notifier> notifier) {
  current() = std::move(notifier);
}

bool MoxNotificationService::initialised() {
  return current() != nullptr;
}

QCoro::Task<void> MoxNotificationService::requestPermission() {
  const auto notifier = current();
  if (!notifier) co_return;
  std::exception_ptr failure;
  try {
    co_await notifier->requestPermission();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    platform::diagLine(QStringLiteral("[NOTIFY] Permission request error: ") + errorText(failure));
    co_return;
  }
  platform::diagLine(QStringLiteral("[NOTIFY] Permission requested"));
}

QCoro::Task<void> MoxNotificationService::showMessageReceived(QString senderId, QString preview) {
  if (!current()) co_return;
  QString body = preview;
  // A body of 81 units or more becomes its first 80 plus the ellipsis; one of exactly 80 stays
  // whole.
  if (body.size() > kPreviewLength) body = body.left(kPreviewLength) + QStringLiteral("…");
  const QString title = senderId.isEmpty() ? QStringLiteral("New message")
                                           : QStringLiteral("Message from ") + _shortId(senderId);
  // The id comes from the sender, so a later message from the same sender carries the same id and
  // can replace the earlier one.
  co_await showLogged(QStringLiteral("showMessageReceived"), _notifId(senderId), title, body);
}

QCoro::Task<void> MoxNotificationService::showTransferReceived(qint64 amountSeeds, QString senderId,
                                                               QString txHash) {
  if (!current()) co_return;
  const QString title =
      QStringLiteral("+") + _formatMox(amountSeeds) + QStringLiteral(" MOX Received");
  const QString body = QStringLiteral("From ") + _shortId(senderId);
  // Keyed by the transaction hash, so announcing the same transfer twice reuses one id while
  // different transfers normally get their own.
  co_await showLogged(QStringLiteral("showTransferReceived"), _notifId(txHash), title, body);
}

int MoxNotificationService::_notifId(const QString& text) {
  constexpr quint64 kModulus = quint64{1} << 31;
  if (text.isEmpty()) return static_cast<int>(platform::Clock::nowMs() & (kModulus - 1));
  quint64 h = 0;
  // "ab" gives 97, then 97 × 31 + 98 = 3105. Reducing at each step keeps h below 2^31, so the
  // product fits 64 bits and the result fits a non-negative int.
  for (const QChar unit : text) h = (h * 31 + unit.unicode()) % kModulus;
  return static_cast<int>(h);
}

QString MoxNotificationService::_shortId(const QString& id) {
  // An id of 19 characters is the first to be cut, to 10 + 1 + 6 = 17.
  if (id.size() <= 18) return id;
  return id.left(10) + QStringLiteral("…") + id.right(6);
}

QString MoxNotificationService::_formatMox(qint64 seeds) {
  // One coin is 1,000,000 seeds: 1,500,000 gives "1.50" and 250,000 gives "0.250000".
  const double coins = static_cast<double>(seeds) / 1'000'000.0;
  return QString::number(coins, 'f', coins >= 1.0 ? 2 : 6);
}

}  // namespace mox::sdk
