#pragma once
// The page for choosing a new PIN: back arrow (first step only), lock tile, title and
// subtitle, the two-step indicator, six dots, the status line and the number pad. It closes
// itself through `finished`: true after the caller stored the hash, false when the citizen
// backs out of the first step.

#include <QWidget>

#include "pin/pin_setup_logic.h"

class QLabel;

namespace mox::ui {
class AppBar;
class BusyIndicator;
class PinDots;
class PinPad;
}  // namespace mox::ui

namespace mox::screens {

class PinStepIndicator;

class PinSetupScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `logic`.
  PinSetupScreen(const QString& title, const QString& subtitle, PinSetupLogic* logic,
                 QWidget* parent = nullptr);

  PinSetupLogic* logic() const { return _logic; }
  // Any back request other than the arrow (Escape, the window's back): in the confirm step it
  // returns to the first step instead of closing.
  void requestBack();

 Q_SIGNALS:
  void finished(bool saved);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _refresh();

  PinSetupLogic* _logic;
  ui::AppBar* _bar = nullptr;
  PinStepIndicator* _steps = nullptr;
  QLabel* _prompt = nullptr;
  ui::PinDots* _dots = nullptr;
  QLabel* _status = nullptr;
  ui::BusyIndicator* _spinner = nullptr;
  ui::PinPad* _pad = nullptr;
};

}  // namespace mox::screens
