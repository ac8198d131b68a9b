/*
 * Guards the removal of the wallet and then runs it. The setters store what the form holds and
 * emit changed(), after which a view can ask canSubmit(). submit() asks it again and goes through
 * PIN check, last question and reset in that order, stopping at the first refusal. Results come
 * back as error texts or as removed(), and after each wait the lifeline token is tested before a
 * member is touched.
 */
#include "pin/wallet_reset_logic.h"

#include <QPointer>

#include "lock/pin_attempts.h"
#include "platform/preferences.h"

namespace mox::screens {

using platform::Preferences;

WalletResetServices WalletResetServices::real(std::function<QCoro::Task<bool>()> confirm) {
  WalletResetServices s;
  s.verifyPin = realPinVerifier();
  s.confirm = std::move(confirm);
  s.resetDevice = [] { return sdk::WalletResetService::resetDevice(); };
  return s;
}

WalletResetLogic::WalletResetLogic(QString ownId, WalletResetServices services, QObject* parent)
    : QObject(parent), _ownId(std::move(ownId)), _services(std::move(services)) {
  _lockoutTimer.setInterval(std::chrono::seconds(1));
  connect(&_lockoutTimer, &QTimer::timeout, this, &WalletResetLogic::_tick);
  _loadPinState();
}

void WalletResetLogic::_loadPinState() {
  _storedHash = Preferences::getString(QStringLiteral("pin_hash"));
  // A missing pin_enabled counts as true, so with a stored hash the PIN is asked unless the
  // setting is explicitly off. Without a hash there is nothing to compare with, and no PIN is
  // required.
  _pinRequired = Preferences::getBool(QStringLiteral("pin_enabled"), true) && !_storedHash.isEmpty();
  if (!_pinRequired) return;
  _lockoutSeconds = PinAttempts::secondsLeft(PinAttempts::nowMs());
  if (_lockoutSeconds > 0) {
    _pinError = _lockoutText();
    _lockoutTimer.start();
  } else if (PinAttempts::failedTotal() >= PinAttempts::kTriesBeforeRecovery) {
    _pinError = PinAttempts::recoveryMessage();
  }
}

bool WalletResetLogic::canSubmit() const {
  if (_busy || !_acknowledged) return false;
  if (_pinRequired) {
    if (_pin.size() != kPinLength || _lockoutSeconds > 0) return false;
    if (PinAttempts::failedTotal() >= PinAttempts::kTriesBeforeRecovery) return false;
  }
  // Case and outer spaces do not matter: " remove " becomes REMOVE and passes.
  return _word.trimmed().toUpper() == kWord;
}

void WalletResetLogic::setAcknowledged(bool value) {
  _acknowledged = value;
  Q_EMIT changed();
}

void WalletResetLogic::setPin(const QString& pin) {
  _pin = pin.left(kPinLength);
  Q_EMIT changed();
}

void WalletResetLogic::setWord(const QString& word) {
  _word = word;
  Q_EMIT changed();
}

QCoro::Task<void> WalletResetLogic::submit() {
  if (!canSubmit()) co_return;
  const auto alive = _lifeline.token();
  _error.clear();
  _pinError.clear();
  _busy = true;
  Q_EMIT changed();
  if (_pinRequired) {
    auto check = checkPin(_services.verifyPin, _pin, _storedHash, _ownId);
    const bool right = co_await std::move(check);
    if (!alive) co_return;
    if (!right) {
      _busy = false;
      switch (PinAttempts::recordFailure(PinAttempts::nowMs())) {
        case PinAttempts::Outcome::warning:
          _pinError = QStringLiteral("Incorrect PIN.");
          break;
        case PinAttempts::Outcome::lockout:
          // The count is set before the message, because _lockoutText() reads it.
          _lockoutSeconds = PinAttempts::kLockoutSeconds;
          _lockoutTimer.start();
          _pinError = _lockoutText();
          break;
        case PinAttempts::Outcome::recovery:
          _pinError = PinAttempts::recoveryMessage();
          break;
      }
      Q_EMIT changed();
      co_return;
    }
    // Recorded before the last question, so a right PIN counts as a success even if the removal is
    // then declined.
    PinAttempts::recordSuccess();
  }
  // The dialog is answered with the form idle: nothing is removed until an explicit yes.
  _busy = false;
  Q_EMIT changed();
  const bool yes = co_await _services.confirm();
  if (!alive || !yes) co_return;
  _busy = true;
  Q_EMIT changed();
  QString failure;
  try {
    const sdk::DeviceResetReport report = co_await _services.resetDevice();
    if (!report.succeeded()) failure = report.failures.join(QStringLiteral("; "));
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  if (!alive) co_return;
  if (failure.isEmpty()) {
    // _busy stays true after success, so canSubmit() goes on refusing a second removal.
    Q_EMIT removed();
    co_return;
  }
  _busy = false;
  _error = QStringLiteral("Reset failed: ") + failure;
  Q_EMIT changed();
}

QString WalletResetLogic::_lockoutText() const {
  return QStringLiteral("Too many attempts. Try again in %1 seconds").arg(_lockoutSeconds);
}

void WalletResetLogic::_tick() {
  _lockoutSeconds -= 1;
  if (_lockoutSeconds <= 0) {
    _lockoutSeconds = 0;
    _lockoutTimer.stop();
    // The message ends with the countdown; until then it is rebuilt every second so that its
    // number keeps up.
    _pinError.clear();
  } else {
    _pinError = _lockoutText();
  }
  Q_EMIT changed();
}

}  // namespace mox::screens
