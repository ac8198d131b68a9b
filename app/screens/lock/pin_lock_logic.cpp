/*
 * Holds the typed digits and decides what each finished PIN leads to. The sixth digit starts
 * verify, which waits for the verifier and then either unlocks or records the failure and shows a
 * warning, a lock-out or the way to recovery. The counts here mirror those in PinAttempts and are
 * read again after each failure. State changes are announced through changed, which a view answers
 * by reading the getters.
 */
#include "lock/pin_lock_logic.h"

#include <QKeyEvent>
#include <QPointer>

#include "lock/pin_attempts.h"
#include "lock/pin_keys.h"
#include "platform/preferences.h"

namespace mox::screens {

using platform::Preferences;

PinLockLogic::Verifier PinLockLogic::realVerifier() {
  return realPinVerifier();
}

PinLockLogic::PinLockLogic(Verifier verifier, QObject* parent)
    : QObject(parent), _verifier(std::move(verifier)) {
  _lockoutTimer.setInterval(std::chrono::seconds(1));
  connect(&_lockoutTimer, &QTimer::timeout, this, &PinLockLogic::_tick);
  _loadPrefs();
  _resumeAttempts();
}

// Recovery comes before the lock-out, since at ten misses a countdown would lead nowhere. The
// delayed forgotPin fires from the event loop, so even when this runs in the constructor the owner
// has time to connect to it.
void PinLockLogic::_resumeAttempts() {
  _failedTotal = PinAttempts::failedTotal();
  _failedInRow = PinAttempts::failedInRow();
  if (_failedTotal >= kTriesBeforeRecovery) {
    _error = PinAttempts::recoveryMessage();
    QTimer::singleShot(kForgotDelay, this, [this] { Q_EMIT forgotPin(); });
    return;
  }
  const int left = PinAttempts::secondsLeft(PinAttempts::nowMs());
  if (left > 0) {
    _lockedOut = true;
    _lockoutSeconds = left;
    _lockoutTimer.start();
  }
}

// A running countdown is left alone, because resuming would restart its timer. The warning is set
// only when neither a lock-out nor recovery applies and at least one miss in a row is stored.
void PinLockLogic::reloadAttempts() {
  if (_lockedOut) return;
  _resumeAttempts();
  if (!_lockedOut && _failedTotal < kTriesBeforeRecovery && _failedInRow > 0) {
    _error = PinAttempts::warning();
  }
  Q_EMIT changed();
}

void PinLockLogic::confirmUnlocked() {
  PinAttempts::recordSuccess();
  _lockoutTimer.stop();
  Q_EMIT unlocked();
}

void PinLockLogic::_loadPrefs() {
  _quendalId = Preferences::getString(QStringLiteral("quendal_id"));
  _hasPalm = !Preferences::getString(QStringLiteral("palm_embedding")).isEmpty();
}

// Input is dropped while a check runs, so the entry cannot change under the PIN being verified.
void PinLockLogic::onDigit(int digit) {
  if (_lockedOut || _verifying || _entry.size() >= kPinLength) return;
  // After the last allowed try only the way to recovery is left.
  if (_failedTotal >= kTriesBeforeRecovery) return;
  _entry += QString::number(digit);
  _error.reset();
  Q_EMIT changed();
  if (_entry.size() == kPinLength) verify();
}

void PinLockLogic::onBackspace() {
  if (_lockedOut || _verifying || _entry.isEmpty()) return;
  _entry.chop(1);
  _error.reset();
  Q_EMIT changed();
}

// During a lock-out the key is reported as not taken. While a check runs it is still taken, though
// onDigit and onBackspace ignore it.
bool PinLockLogic::onKey(const QKeyEvent* event) {
  if (_lockedOut) return false;
  return applyPinKey(event, [this](int d) { onDigit(d); }, [this] { onBackspace(); });
}

QCoro::Task<void> PinLockLogic::verify() {
  if (_verifying || _lockedOut || _entry.size() != kPinLength) co_return;
  // Taken before the wait and tested right after it, so a coroutine that resumes once this object
  // is gone touches no member.
  const auto alive = _lifeline.token();
  // Set before the first suspension, so a submit that arrives during the check returns at the
  // guard above.
  _verifying = true;
  Q_EMIT changed();
  const QString hash = Preferences::getString(QStringLiteral("pin_hash"));
  auto check = checkPin(_verifier, _entry, hash, _quendalId);
  const bool right = co_await std::move(check);
  if (!alive) co_return;
  _verifying = false;
  if (right) {
    confirmUnlocked();
    co_return;
  }
  const PinAttempts::Outcome outcome = PinAttempts::recordFailure(PinAttempts::nowMs());
  // Read back rather than incremented, because a failure that starts a lock-out stores a row count
  // of 0.
  _failedTotal = PinAttempts::failedTotal();
  _failedInRow = PinAttempts::failedInRow();
  _entry.clear();
  switch (outcome) {
    case PinAttempts::Outcome::recovery:
      _error = PinAttempts::recoveryMessage();
      Q_EMIT changed();
      QTimer::singleShot(kForgotDelay, this, [this] { Q_EMIT forgotPin(); });
      co_return;
    case PinAttempts::Outcome::warning:
      _error = PinAttempts::warning();
      Q_EMIT changed();
      co_return;
    case PinAttempts::Outcome::lockout:
      _startLockout();
      co_return;
  }
}

void PinLockLogic::_startLockout() {
  _lockedOut = true;
  _lockoutSeconds = kLockoutSeconds;
  _entry.clear();
  _error.reset();
  _failedInRow = 0;
  _lockoutTimer.start();
  Q_EMIT changed();
}

// Counts timer ticks, not clock time: from 30 the thirtieth tick reaches 0, stops the timer and
// opens input again.
void PinLockLogic::_tick() {
  _lockoutSeconds -= 1;
  if (_lockoutSeconds <= 0) {
    _lockoutSeconds = 0;
    _lockoutTimer.stop();
    _lockedOut = false;
  }
  Q_EMIT changed();
}

}  // namespace mox::screens
