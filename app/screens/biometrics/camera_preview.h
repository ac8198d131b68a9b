#pragma once
// The camera's live picture in a rounded frame: the picture keeps its proportions, fills the
// frame and is cut at its edges. The frame is as tall as the space allows, with the camera's
// proportions turned upright (3 × 4 for a 640 × 480 camera; 300 × 400 while it reports none).
// Until the camera runs, a dark box with a progress indicator stands in its place. Shared by
// the liveness and palm unlock screens.

#include <QColor>
#include <QPointer>
#include <QWidget>

#include "platform/devices/camera_service.h"

namespace mox::ui {
class BusyIndicator;
}

namespace mox::screens {

class CameraPreview : public QWidget {
  Q_OBJECT
 public:
  explicit CameraPreview(QWidget* parent = nullptr);

  void setCamera(platform::CameraController* camera);
  void setBorder(const QColor& color, qreal width);
  // Darkens the picture (behind a button laid over it).
  void setDimmed(bool dimmed);
  // Where the frame sits inside the widget.
  QRect frameRect() const;
  // A frame without rounded corners and border, filling the widget (palm unlock's body).
  void setPlain(bool plain);
  // A widget kept at the frame's centre (a button over the dimmed picture).
  void setCentred(QWidget* widget);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();

  QPointer<platform::CameraController> _camera;
  QColor _border{255, 255, 255, 40};
  qreal _borderWidth = 1.5;
  bool _dimmed = false;
  bool _plain = false;
  ui::BusyIndicator* _busy = nullptr;
  QPointer<QWidget> _centred;
};

}  // namespace mox::screens
