#pragma once
// The palm unlock page: a lock badge, "Palm Unlock" and a close control; the camera's picture
// under an oval guide (the rest darkened); the guidance line; "Use PIN instead". A match shows a
// large check mark before the page closes. Draws its logic (PalmUnlockLogic).

#include <QWidget>

#include <functional>

class QLabel;
class QStackedWidget;

namespace mox::ui {
class BusyIndicator;
}

namespace mox::screens {

class CameraPreview;
class PalmUnlockLogic;

// The oval guide over the camera's picture: 0.72 × 0.62 of the area, everything outside it
// darkened, its outline green on a match, red on no match, else gold.
class OvalOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit OvalOverlay(QWidget* parent = nullptr);
  void setFlags(bool matched, bool noMatch);
  static QRectF ovalIn(const QRectF& area);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _matched = false;
  bool _noMatch = false;
};

class PalmUnlockScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes `logic` (its parent becomes the screen) and opens it.
  explicit PalmUnlockScreen(PalmUnlockLogic* logic, QWidget* parent = nullptr);
  PalmUnlockLogic* logic() const { return _logic; }

 Q_SIGNALS:
  void finished(bool matched);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _refresh();

  PalmUnlockLogic* _logic;
  QStackedWidget* _body = nullptr;
  QWidget* _matchedView = nullptr;
  QWidget* _waiting = nullptr;
  QWidget* _cameraView = nullptr;
  CameraPreview* _preview = nullptr;
  OvalOverlay* _oval = nullptr;
  ui::BusyIndicator* _processing = nullptr;
  QLabel* _message = nullptr;
};

// Opens palm unlock over `over` (the lock), filling it, and calls `done` with the outcome once
// it closes.
void openPalmUnlock(QWidget* over, std::function<void(bool)> done);

}  // namespace mox::screens
