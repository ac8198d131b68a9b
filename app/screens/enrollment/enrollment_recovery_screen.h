#pragma once
// The page the splash opens when an enrollment was cut short: what happened, the pending ID,
// "Complete Enrollment" and "Start Fresh"; once the node confirms, the way into the main shell.

#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace mox::ui {
class BusyIndicator;
}

namespace mox::screens {

class EnrollmentRecoveryLogic;

class EnrollmentRecoveryScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes `logic` (its parent becomes the screen).
  explicit EnrollmentRecoveryScreen(EnrollmentRecoveryLogic* logic, QWidget* parent = nullptr);

  EnrollmentRecoveryLogic* logic() const { return _logic; }

 private:
  void _render();
  void _askStartFresh();

  EnrollmentRecoveryLogic* _logic;
  QStackedWidget* _views = nullptr;
  QWidget* _recoveryView = nullptr;
  QWidget* _successView = nullptr;
  QWidget* _idBox = nullptr;
  QLabel* _idText = nullptr;
  QLabel* _successId = nullptr;
  QWidget* _progressRow = nullptr;
  QLabel* _progressText = nullptr;
  QLabel* _errorText = nullptr;
  QPushButton* _complete = nullptr;
  QPushButton* _startFresh = nullptr;
};

}  // namespace mox::screens
