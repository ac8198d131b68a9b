#pragma once
// Removing the wallet from this computer asks for three proofs of intent before its button
// works (the ticked acknowledgement, the current PIN when one is set, the typed word "REMOVE")
// and then a last confirmation. Wrong PINs count towards the same lock-out as the lock screen,
// so this page is no way around it.

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

#include <qcoro/qcorotask.h>

#include "device/wallet_reset_service.h"
#include "lock/pin_attempts.h"
#include "platform/lifeline.h"

namespace mox::screens {

struct WalletResetServices {
  PinVerifier verifyPin;
  // The last question; true only for an explicit yes.
  std::function<QCoro::Task<bool>()> confirm;
  std::function<QCoro::Task<sdk::DeviceResetReport>()> resetDevice;

  static WalletResetServices real(std::function<QCoro::Task<bool>()> confirm);
};

class WalletResetLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPinLength = 6;
  static inline const QString kWord = QStringLiteral("REMOVE");

  WalletResetLogic(QString ownId, WalletResetServices services, QObject* parent = nullptr);

  bool pinRequired() const { return _pinRequired; }
  bool acknowledged() const { return _acknowledged; }
  bool busy() const { return _busy; }
  // The removal's own failure, shown under the confirmation field.
  QString error() const { return _error; }
  // What went wrong with the PIN (wrong, locked out, recovery needed), shown under the PIN.
  QString pinError() const { return _pinError; }
  int lockoutSeconds() const { return _lockoutSeconds; }
  bool canSubmit() const;

  void setAcknowledged(bool value);
  void setPin(const QString& pin);
  void setWord(const QString& word);
  QCoro::Task<void> submit();

  // One second of the lock-out countdown (its timer calls this every second).
  void tick() { _tick(); }

 Q_SIGNALS:
  void changed();
  // The wallet is gone: the app starts over at its start screen.
  void removed();

 private:
  void _loadPinState();
  void _tick();
  QString _lockoutText() const;

  QString _ownId;
  WalletResetServices _services;
  QString _pin;
  QString _word;
  bool _acknowledged = false;
  bool _pinRequired = true;
  QString _storedHash;
  bool _busy = false;
  QString _error;
  QString _pinError;
  int _lockoutSeconds = 0;
  QTimer _lockoutTimer;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
