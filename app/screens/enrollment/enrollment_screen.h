#pragma once
// The enrollment wizard's page: the body of the current step, drawn from EnrollmentLogic.
// Onboarding (three slides, Skip, Next / Begin Enrollment), the liveness step (which opens the
// liveness page over the wizard and hands its result back), the palm scan (the camera with the
// reticle and torch, the guidance band, which palm to show and how to switch) and the failure
// step. On the desktop the palm is switched by a double click on the camera view or by the
// "Switch palm" button, and the slides also turn with the arrow keys (Enter: the main button).

#include <QWidget>

#include <functional>

class QBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVariantAnimation;

namespace mox::ui {
class SwipePages;
}

namespace mox::screens {

class CameraPreview;
class EnrollmentLogic;
class GuidanceBar;
class PageDots;
class ReticleView;
class StepBar;

class EnrollmentScreen : public QWidget {
  Q_OBJECT
 public:
  // Opens the liveness page for a citizen ID; the page pops itself with its result.
  using LivenessPage = std::function<QWidget*(const QString& citizenId)>;

  // Takes `logic` (its parent becomes the screen) and opens it.
  explicit EnrollmentScreen(EnrollmentLogic* logic, LivenessPage livenessPage = {},
                            QWidget* parent = nullptr);
  ~EnrollmentScreen() override;

  EnrollmentLogic* logic() const { return _logic; }
  double pulse() const { return _pulseValue; }

 Q_SIGNALS:
  // The wizard left its page ("Restore My Wallet").
  void closed();

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _buildOnboarding();
  QWidget* _buildLiveness();
  QWidget* _buildScan();
  QWidget* _buildFailed();
  QWidget* _buildPending();
  void _refresh();
  void _openLiveness(const QString& citizenId);
  void _openExistingDialog(const QString& text);
  void _layoutCamera();
  void _layoutScan();

  EnrollmentLogic* _logic;
  LivenessPage _livenessPage;
  bool _checked = false;
  double _pulseValue = 0;

  QStackedWidget* _body = nullptr;
  QWidget* _onboarding = nullptr;
  QWidget* _liveness = nullptr;
  QWidget* _scan = nullptr;
  QWidget* _failed = nullptr;
  QWidget* _pending = nullptr;

  ui::SwipePages* _slides = nullptr;
  PageDots* _dots = nullptr;
  QPushButton* _next = nullptr;

  StepBar* _livenessBar = nullptr;
  StepBar* _scanBar = nullptr;
  QWidget* _scanColumn = nullptr;
  QBoxLayout* _scanBody = nullptr;
  QWidget* _scanSide = nullptr;
  QWidget* _cameraArea = nullptr;
  CameraPreview* _preview = nullptr;
  ReticleView* _reticle = nullptr;
  QPushButton* _torch = nullptr;
  GuidanceBar* _guidance = nullptr;
  QLabel* _handIcon = nullptr;
  QLabel* _handTitle = nullptr;
  QLabel* _handHint = nullptr;
  QPushButton* _switchHand = nullptr;

  QLabel* _failedText = nullptr;
  QPushButton* _failedAction = nullptr;

  QVariantAnimation* _pulse = nullptr;
};

}  // namespace mox::screens
