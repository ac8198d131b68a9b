#pragma once
// Full-screen pages for the media of a conversation: a picture from a file or from the bytes a
// message carried (fitted to the page, zoomable and pannable), and a video from a file that
// starts by itself once loaded. Closed with their back button; they change nothing stored.

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>

#include "messaging/media_playback.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace mox::screens {

class ZoomableImage;

class FullImageViewer : public QWidget {
  Q_OBJECT
 public:
  // From a file on this device.
  static FullImageViewer* fromFile(const QString& path, QWidget* parent = nullptr);
  // From the bytes a message carried.
  static FullImageViewer* fromBytes(const QByteArray& bytes, QWidget* parent = nullptr);

  bool loaded() const { return !_image.isNull(); }
  ZoomableImage* view() const { return _view; }

 Q_SIGNALS:
  void closeRequested();

 private:
  // `refusal`: why a picture was not taken in (too large), shown instead of it.
  FullImageViewer(QImage image, QWidget* parent, const QString& refusal = {});
  QImage _image;
  ZoomableImage* _view = nullptr;
};

// A picture fitted to its area; the wheel zooms (never below the fit), dragging pans.
class ZoomableImage : public QWidget {
  Q_OBJECT
 public:
  explicit ZoomableImage(QImage image, QWidget* parent = nullptr);
  double zoom() const { return _zoom; }
  void setZoom(double zoom);
  // The scale at which the whole picture fits (at most 1: small pictures are not blown up).
  double fitScale() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  QImage _image;
  double _zoom = 1.0;  // on top of the fit
  QPointF _pan;
  QPoint _dragFrom;
};

class VideoPlayerScreen : public QWidget {
  Q_OBJECT
 public:
  VideoPlayerScreen(const QString& path, std::unique_ptr<VideoPlayback> player = makeVideoPlayback(),
                    QWidget* parent = nullptr);
  ~VideoPlayerScreen() override;

  bool initialised() const { return _initialised; }
  bool failed() const { return _failed; }
  QPushButton* playButton() const { return _button; }

 Q_SIGNALS:
  void closeRequested();

 private:
  void _refresh();

  std::unique_ptr<VideoPlayback> _ctrl;
  bool _initialised = false;
  bool _failed = false;
  QStackedWidget* _body = nullptr;
  QPushButton* _button = nullptr;
};

}  // namespace mox::screens
