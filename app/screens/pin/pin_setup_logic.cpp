/*
 * Runs PIN entry as a small state machine: digits collect in one entry, and the sixth starts
 * whatever the current step requires. Checking the old PIN and hashing and storing the new one are
 * coroutines that raise a busy flag first, so input is ignored meanwhile. Each takes a lifeline
 * token before it waits and leaves without touching members if the object is gone when it resumes.
 * Failed tries are kept by PinAttempts, outside this object, and the constructor reads them back.
 */
#include "pin/pin_setup_logic.h"

#include <QKeyEvent>
#include <QPointer>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

#include "common/ids/pin_manager.h"
#include "lock/pin_attempts.h"
#include "lock/pin_keys.h"
#include "platform/preferences.h"

namespace mox::screens {

using platform::Preferences;

// The hash is computed on a thread-pool thread from its own copies of both strings, while the
// coroutine waits for the result.
PinSetupLogic::Hasher PinSetupLogic::realHasher() {
  return [](QString pin, QString id) -> QCoro::Task<QString> {
    // Started apart from the co_await, like every awaited call here (see verifyOffThread).
    QFuture<std::string> work = QtConcurrent::run(
        [pin, id] { return ids::PinManager::hashPin(pin.toStdString(), id.toStdString()); });
    const std::string hash = co_await std::move(work);
    co_return QString::fromStdString(hash);
  };
}

PinSetupLogic::Verifier PinSetupLogic::realVerifier() {
  return realPinVerifier();
}

// Compares each digit with the one before it and keeps three assumptions until a step disproves
// them. For 123456 all five steps are +1, so only up survives; 123457 ends with +2 and passes. A
// run does not wrap round: in 789012 the step from 9 to 0 is -9, so it is accepted.
std::optional<QString> PinSetupLogic::validate(const QString& pin) {
  if (pin.size() < kPinLength) return QStringLiteral("PIN must be 6 digits");
  bool same = true, up = true, down = true;
  for (qsizetype i = 1; i < pin.size(); ++i) {
    const int step = pin.at(i).unicode() - pin.at(i - 1).unicode();
    same = same && step == 0;
    up = up && step == 1;
    down = down && step == -1;
  }
  if (same) return QStringLiteral("PIN cannot be all the same digit");
  if (up) return QStringLiteral("PIN cannot be a sequential number (e.g. 123456)");
  if (down) return QStringLiteral("PIN cannot be a sequential number (e.g. 654321)");
  return std::nullopt;
}

PinSetupLogic::PinSetupLogic(OnComplete onComplete, QString currentHash, Hasher hasher,
                             Verifier verifier, QObject* parent)
    : QObject(parent),
      _onComplete(std::move(onComplete)),
      _currentHash(std::move(currentHash)),
      _hasher(std::move(hasher)),
      _verifier(std::move(verifier)) {
  _lockoutTimer.setInterval(std::chrono::seconds(1));
  connect(&_lockoutTimer, &QTimer::timeout, this, &PinSetupLogic::_tick);
  // With a PIN already set, a lock-out begun earlier goes on counting here instead of starting
  // afresh. Without one the step stays at enter and none of this applies.
  if (!_currentHash.isEmpty()) {
    _step = Step::current;
    if (PinAttempts::failedTotal() >= PinAttempts::kTriesBeforeRecovery) {
      _error = PinAttempts::recoveryMessage();
    }
    _lockoutSeconds = PinAttempts::secondsLeft(PinAttempts::nowMs());
    if (_lockoutSeconds > 0) _lockoutTimer.start();
  }
}

void PinSetupLogic::onDigit(int digit) {
  if (busy() || lockedOut() || _entry.size() >= kPinLength) return;
  if (_step == Step::current && PinAttempts::failedTotal() >= PinAttempts::kTriesBeforeRecovery) {
    return;
  }
  _entry += QString::number(digit);
  _error.reset();
  Q_EMIT changed();
  // Comes after changed(), so the listeners see all six digits before the step clears the entry.
  if (_entry.size() == kPinLength) onPinComplete();
}

void PinSetupLogic::onBackspace() {
  if (busy() || lockedOut() || _entry.isEmpty()) return;
  _entry.chop(1);
  _error.reset();
  Q_EMIT changed();
}

bool PinSetupLogic::onKey(const QKeyEvent* event) {
  if (busy() || lockedOut()) return false;
  return applyPinKey(event, [this](int d) { onDigit(d); }, [this] { onBackspace(); });
}

void PinSetupLogic::onPinComplete() {
  if (busy() || _entry.size() != kPinLength) return;
  switch (_step) {
    case Step::current:
      _checkCurrent();
      break;
    case Step::enter:
      _finishStep1();
      break;
    case Step::confirm:
      _confirmPin();
      break;
  }
}

bool PinSetupLogic::onWillPop() {
  // A running save answers false and leaves the state alone. Otherwise any step but confirm may
  // close, even while the current PIN is being checked; the lifeline token covers that case.
  if (_step != Step::confirm || _saving) return !_saving;
  _step = Step::enter;
  _firstPin.clear();
  _entry.clear();
  _error.reset();
  Q_EMIT changed();
  return false;
}

QCoro::Task<void> PinSetupLogic::_checkCurrent() {
  const auto alive = _lifeline.token();
  _checking = true;
  Q_EMIT changed();
  const QString id = Preferences::getString(QStringLiteral("quendal_id"));
  auto check = checkPin(_verifier, _entry, _currentHash, id);
  const bool right = co_await std::move(check);
  if (!alive) co_return;
  _checking = false;
  _entry.clear();
  if (right) {
    PinAttempts::recordSuccess();
    _step = Step::enter;
    Q_EMIT changed();
    co_return;
  }
  switch (PinAttempts::recordFailure(PinAttempts::nowMs())) {
    case PinAttempts::Outcome::recovery:
      _error = PinAttempts::recoveryMessage();
      Q_EMIT changed();
      Q_EMIT forgotPin();
      co_return;
    case PinAttempts::Outcome::warning:
      _error = PinAttempts::warning();
      break;
    // No error text is set here: the remaining seconds are the message, and lockedOut() blocks
    // digits until the timer brings them to zero.
    case PinAttempts::Outcome::lockout:
      _lockoutSeconds = PinAttempts::kLockoutSeconds;
      _lockoutTimer.start();
      break;
  }
  Q_EMIT changed();
}

void PinSetupLogic::_finishStep1() {
  if (const auto refusal = validate(_entry)) {
    _error = *refusal;
    _entry.clear();
  } else {
    _firstPin = _entry;
    _entry.clear();
    _step = Step::confirm;
    _error.reset();
  }
  Q_EMIT changed();
}

QCoro::Task<void> PinSetupLogic::_confirmPin() {
  // A mismatch drops both entries, so the new PIN is chosen again from the start. A failed save
  // further down keeps _firstPin and asks only for the confirmation again.
  if (_entry != _firstPin) {
    _error = QStringLiteral("PINs do not match. Try again.");
    _entry.clear();
    _firstPin.clear();
    _step = Step::enter;
    Q_EMIT changed();
    co_return;
  }
  const auto alive = _lifeline.token();
  _saving = true;
  Q_EMIT changed();
  bool saved = false;
  try {
    const QString id = Preferences::getString(QStringLiteral("quendal_id"));
    auto hashing = _hasher(_entry, id);
    const QString hash = co_await std::move(hashing);
    if (!alive) co_return;
    if (!hash.isEmpty()) {
      auto storing = _onComplete(hash);
      saved = co_await std::move(storing);
    }
  } catch (const std::exception&) {
    saved = false;
  }
  if (!alive) co_return;
  if (saved) {
    // A new PIN starts with clean counts.
    PinAttempts::recordSuccess();
    // _saving stays true after success, so no further digit is taken while the listener closes the
    // page.
    Q_EMIT completed();
    co_return;
  }
  _saving = false;
  _error = QStringLiteral("Could not save PIN. Try again.");
  _entry.clear();
  Q_EMIT changed();
}

void PinSetupLogic::_tick() {
  _lockoutSeconds -= 1;
  if (_lockoutSeconds <= 0) {
    _lockoutSeconds = 0;
    _lockoutTimer.stop();
  }
  Q_EMIT changed();
}

}  // namespace mox::screens
