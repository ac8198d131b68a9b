#pragma once
// The lock overlay's logic: six digits checked against the stored PIN hash; a wrong PIN says how
// many tries are left before a 30-second lock-out; three wrong in a row lock input for 30 s;
// the tenth wrong PIN sends the citizen to wallet recovery. Digits, Backspace and Delete from
// the keyboard count like the pad's keys; nothing is taken during a lock-out. The counts and the
// lock-out are kept in the settings, so a restart resumes them.

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "lock/pin_attempts.h"
#include "platform/lifeline.h"

class QKeyEvent;

namespace mox::screens {

class PinLockLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPinLength = 6;
  static constexpr int kTriesBeforeLockout = PinAttempts::kTriesBeforeLockout;
  static constexpr int kTriesBeforeRecovery = PinAttempts::kTriesBeforeRecovery;
  static constexpr int kLockoutSeconds = PinAttempts::kLockoutSeconds;
  static constexpr std::chrono::milliseconds kForgotDelay{1200};

  // Checks a PIN against a stored hash for a citizen ID (slow by design: run off the UI thread).
  using Verifier = PinVerifier;
  static Verifier realVerifier();

  explicit PinLockLogic(Verifier verifier = realVerifier(), QObject* parent = nullptr);

  QString entry() const { return _entry; }
  int failedTotal() const { return _failedTotal; }
  int failedInRow() const { return _failedInRow; }
  bool lockedOut() const { return _lockedOut; }
  int lockoutSeconds() const { return _lockoutSeconds; }
  std::optional<QString> error() const { return _error; }
  QString quendalId() const { return _quendalId; }
  bool hasPalm() const { return _hasPalm; }
  bool verifying() const { return _verifying; }

  void onDigit(int digit);
  void onBackspace();
  // True when the key was one of ours.
  bool onKey(const QKeyEvent* event);
  QCoro::Task<void> verify();
  // Another proof of the citizen (a palm match) unlocks too and clears the wrong-PIN counts.
  void confirmUnlocked();
  // Reads the wrong-attempt counts again, after another proof (a palm that did not match)
  // counted one, and starts the lock-out or the way to recovery they call for.
  void reloadAttempts();

  // One second of the lock-out countdown (its timer calls this every second).
  void tick() { _tick(); }

 Q_SIGNALS:
  void changed();
  void unlocked();
  void forgotPin();

 private:
  void _loadPrefs();
  void _resumeAttempts();
  void _startLockout();
  void _tick();

  Verifier _verifier;
  QString _entry;
  int _failedTotal = 0;
  int _failedInRow = 0;
  bool _lockedOut = false;
  int _lockoutSeconds = 0;
  bool _verifying = false;
  std::optional<QString> _error;
  QString _quendalId;
  bool _hasPalm = false;
  QTimer _lockoutTimer;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
