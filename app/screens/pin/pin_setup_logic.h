#pragma once
// Choosing a new six-digit PIN in two steps (enter, then confirm). PINs of one repeated digit
// or a straight run up or down are refused; the confirmed PIN is hashed for the citizen and the
// hash handed to the caller, who stores it. When the wallet already has a PIN, the current one
// is asked first and wrong tries count towards the same lock-out as the lock screen.

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "lock/pin_attempts.h"
#include "platform/lifeline.h"

class QKeyEvent;

namespace mox::screens {

class PinSetupLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPinLength = 6;

  enum class Step { current, enter, confirm };

  // Hashes a PIN for a citizen ID (slow by design: run off the UI thread).
  using Hasher = std::function<QCoro::Task<QString>(QString pin, QString citizenId)>;
  // Checks a PIN against the stored hash.
  using Verifier = PinVerifier;
  // The caller's store step; false or an exception is a failed save.
  using OnComplete = std::function<QCoro::Task<bool>(QString hash)>;

  static Hasher realHasher();
  static Verifier realVerifier();

  // A refusal message for a candidate PIN, or nothing when it is acceptable.
  static std::optional<QString> validate(const QString& pin);

  // `currentHash` non-empty: the current PIN is asked before the new one.
  PinSetupLogic(OnComplete onComplete, QString currentHash = {}, Hasher hasher = realHasher(),
                Verifier verifier = realVerifier(), QObject* parent = nullptr);

  Step step() const { return _step; }
  bool confirming() const { return _step == Step::confirm; }
  QString entry() const { return _entry; }
  QString firstPin() const { return _firstPin; }
  std::optional<QString> error() const { return _error; }
  bool saving() const { return _saving; }
  bool busy() const { return _saving || _checking; }
  bool lockedOut() const { return _lockoutSeconds > 0; }
  int lockoutSeconds() const { return _lockoutSeconds; }

  void onDigit(int digit);
  void onBackspace();
  bool onKey(const QKeyEvent* event);
  // Ends the current step; the submit key calls it only with six digits typed.
  void onPinComplete();
  // A back request: in the confirm step it returns to an empty first step and says false (the
  // screen stays); elsewhere it says true (the screen may close).
  bool onWillPop();

  // One second of the lock-out countdown (its timer calls this every second).
  void tick() { _tick(); }

 Q_SIGNALS:
  void changed();
  // The hash was stored: the screen closes with success.
  void completed();
  // Too many wrong current PINs: only recovery is left.
  void forgotPin();

 private:
  QCoro::Task<void> _checkCurrent();
  void _finishStep1();
  QCoro::Task<void> _confirmPin();
  void _tick();

  OnComplete _onComplete;
  QString _currentHash;
  Hasher _hasher;
  Verifier _verifier;
  Step _step = Step::enter;
  QString _firstPin;
  QString _entry;
  std::optional<QString> _error;
  bool _saving = false;
  bool _checking = false;
  int _lockoutSeconds = 0;
  QTimer _lockoutTimer;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
