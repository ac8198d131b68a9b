#pragma once
// The surface that covers every screen while the app is locked: the logo, the shortened
// citizen ID, "Enter PIN to unlock", six dots, the status line and the number pad, and "Use
// Palm" when a palm template is stored and a palm unlock is available.

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace mox::ui {
class PinDots;
class PinPad;
}  // namespace mox::ui

namespace mox::screens {

class PinLockLogic;

class PinLockOverlay : public QWidget {
  Q_OBJECT
 public:
  // `openPalmUnlock`, when given, opens the palm check and calls back with its outcome.
  using PalmUnlock = std::function<void(QWidget* over, std::function<void(bool)> done)>;

  explicit PinLockOverlay(PinLockLogic* logic, PalmUnlock openPalmUnlock = {},
                          QWidget* parent = nullptr);

  PinLockLogic* logic() const { return _logic; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _refresh();

  PinLockLogic* _logic;
  PalmUnlock _openPalmUnlock;
  QLabel* _citizenId = nullptr;
  ui::PinDots* _dots = nullptr;
  QLabel* _statusIcon = nullptr;
  QLabel* _status = nullptr;
  ui::PinPad* _pad = nullptr;
  QPushButton* _palm = nullptr;
};

}  // namespace mox::screens
