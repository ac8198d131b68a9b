#pragma once
// The page that removes the wallet from this computer: the warning, the acknowledgement, the
// current PIN (when one is set), the typed word and the red button. The caller rebuilds the
// navigation from the start screen on `removed`; the back arrow changes nothing.

#include <QWidget>

#include <optional>

#include "pin/wallet_reset_logic.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace mox::ui {
class BusyIndicator;
}

namespace mox::screens {

class WalletResetScreen : public QWidget {
  Q_OBJECT
 public:
  // `services` empty: the real PIN check, the device reset and the in-window dialog.
  explicit WalletResetScreen(const QString& ownId,
                             std::optional<WalletResetServices> services = std::nullopt,
                             QWidget* parent = nullptr);

  WalletResetLogic* logic() const { return _logic; }

  // The last question, asked in the window over this page.
  static QCoro::Task<bool> askFinal(QWidget* over);

 Q_SIGNALS:
  void backRequested();
  void removed();

 private:
  void _refresh();

  WalletResetLogic* _logic = nullptr;
  QScrollArea* _scroll = nullptr;
  QCheckBox* _ack = nullptr;
  QWidget* _pinBlock = nullptr;
  QLineEdit* _pin = nullptr;
  QLineEdit* _word = nullptr;
  QLabel* _pinError = nullptr;
  QLabel* _error = nullptr;
  QPushButton* _submit = nullptr;
  ui::BusyIndicator* _spinner = nullptr;
};

}  // namespace mox::screens
