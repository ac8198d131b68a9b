#pragma once
// The "Proof of Life" page: the challenge in large capitals, the countdown, the camera in a
// rounded frame (green while a movement passes), one progress mark and a hint; a spinner while
// the camera starts and while the check is sent; the error view with "Try Again". The close
// button leaves with false; Escape leaves with no result. Draws its logic (LivenessLogic).

#include <QVariant>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace mox::ui {
class BusyView;
}

namespace mox::screens {

class CameraPreview;
class LivenessLogic;

class LivenessScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes `logic` (its parent becomes the screen) and opens it.
  explicit LivenessScreen(LivenessLogic* logic, QWidget* parent = nullptr);

  LivenessLogic* logic() const { return _logic; }

 Q_SIGNALS:
  // The result the page closes with (see LivenessLogic::finished).
  void finished(const QVariant& result);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _refresh();

  LivenessLogic* _logic;
  QStackedWidget* _body = nullptr;
  QWidget* _errorView = nullptr;
  QLabel* _errorText = nullptr;
  ui::BusyView* _starting = nullptr;
  ui::BusyView* _verifying = nullptr;
  QWidget* _scanView = nullptr;
  QLabel* _challenge = nullptr;
  QLabel* _countdown = nullptr;
  CameraPreview* _preview = nullptr;
  QPushButton* _retry = nullptr;
  QLabel* _mark = nullptr;
  QLabel* _hint = nullptr;
};

// The page as the app opens it: pops itself off its page stack with the result.
QWidget* livenessPage(const QString& quendalId);

}  // namespace mox::screens
