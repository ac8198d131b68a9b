/*
 * Draws the camera picture inside a centred frame and keeps the busy indicator and an optional
 * widget at that frame's middle. The camera's changed signal and a resize both lead to _refresh,
 * which places the children and asks for a repaint. frameRect is the one source of geometry, so
 * painting and placement agree.
 */
#include "biometrics/camera_preview.h"

#include <QPainter>
#include <QPainterPath>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

CameraPreview::CameraPreview(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("camera_preview"));
  setMinimumSize(120, 160);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  _busy = new ui::BusyIndicator(this, 32);
  _refresh();
}

void CameraPreview::setCamera(platform::CameraController* camera) {
  // Without this, the previous camera's changes would go on refreshing the preview.
  if (_camera) disconnect(_camera, nullptr, this, nullptr);
  _camera = camera;
  if (_camera) connect(_camera, &platform::CameraController::changed, this, &CameraPreview::_refresh);
  _refresh();
}

void CameraPreview::setBorder(const QColor& color, qreal width) {
  _border = color;
  _borderWidth = width;
  update();
}

void CameraPreview::setDimmed(bool dimmed) {
  _dimmed = dimmed;
  update();
}

void CameraPreview::setCentred(QWidget* widget) {
  // _refresh moves the widget in this preview's coordinates, so it should be a child of the
  // preview.
  _centred = widget;
  _refresh();
}

void CameraPreview::setPlain(bool plain) {
  _plain = plain;
  update();
}

QRect CameraPreview::frameRect() const {
  if (_plain) return rect();
  QSize camera(400, 300);
  if (_camera) {
    if (auto size = _camera->previewSize(); size && !size->isEmpty()) camera = *size;
  }
  // Upright: the camera's width becomes the frame's height.
  const QSize upright(camera.height(), camera.width());
  // For a 640 × 480 camera in a 300 × 600 widget, the upright 480 × 640 shrinks to 300 × 400 and
  // sits at (0, 100).
  const QSize fitted = upright.scaled(size(), Qt::KeepAspectRatio);
  return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void CameraPreview::_refresh() {
  const bool running = _camera && _camera->isInitialized();
  _busy->setVisible(!running);
  const QRect frame = frameRect();
  _busy->move(frame.center() - QPoint(_busy->width() / 2, _busy->height() / 2));
  if (_centred) {
    _centred->adjustSize();
    _centred->move(frame.center() - QPoint(_centred->width() / 2, _centred->height() / 2));
  }
  update();
}

void CameraPreview::resizeEvent(QResizeEvent*) {
  _refresh();
}

void CameraPreview::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF frame = frameRect();
  QPainterPath clip;
  const qreal radius = _plain ? 0 : 20;
  clip.addRoundedRect(frame, radius, radius);
  p.setClipPath(clip);
  p.fillRect(frame, QColor(0x05, 0x0A, 0x12));
  const QImage picture = _camera && _camera->isInitialized() ? _camera->previewImage() : QImage();
  if (!picture.isNull()) {
    // Expanding covers the frame with no gaps: a 640 × 480 picture in a 300 × 400 frame becomes
    // about 533 × 400, and the clip cuts roughly 117 from either side.
    const QSizeF filled = QSizeF(picture.size()).scaled(frame.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(frame.center() - QPointF(filled.width() / 2, filled.height() / 2), filled);
    p.drawImage(target, picture);
  }
  if (_dimmed) p.fillRect(frame, QColor(0, 0, 0, 150));
  p.setClipping(false);
  if (!_plain) {
    p.setPen(QPen(_border, _borderWidth));
    p.setBrush(Qt::NoBrush);
    // A pen straddles its path, so moving in by half its width keeps the whole border inside the
    // frame.
    const qreal inset = _borderWidth / 2;
    p.drawRoundedRect(frame.adjusted(inset, inset, -inset, -inset), radius, radius);
  }
}

}  // namespace mox::screens
