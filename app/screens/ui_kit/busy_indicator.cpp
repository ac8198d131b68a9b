#include "ui_kit/busy_indicator.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
constexpr int kFrameMs = 16;
}

BusyIndicator::BusyIndicator(QWidget* parent, int diameter, qreal stroke)
    : QWidget(parent), _color(colors::gold), _diameter(diameter), _stroke(stroke) {
  setObjectName(QStringLiteral("busyIndicator"));
  setFixedSize(diameter, diameter);
  setAttribute(Qt::WA_TranslucentBackground);
  _tick.setInterval(kFrameMs);
  connect(&_tick, &QTimer::timeout, this, [this] {
    _angle = (_angle + 6) % 360;
    _phase = (_phase + 1) % 120;
    update();
  });
}

void BusyIndicator::setColor(const QColor& color) {
  _color = color;
  update();
}

QSize BusyIndicator::sizeHint() const {
  return {_diameter, _diameter};
}

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal inset = _stroke / 2 + 1;
  const QRectF ring = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  QColor track = _color;
  track.setAlpha(40);
  painter.setPen(QPen(track, _stroke));
  painter.drawEllipse(ring);
  // The arc breathes between a quarter and three quarters of the ring while it turns.
  const double breathe = (std::sin(_phase / 120.0 * 2 * M_PI) + 1) / 2;
  const int span = static_cast<int>((90 + 180 * breathe) * 16);
  painter.setPen(QPen(_color, _stroke, Qt::SolidLine, Qt::RoundCap));
  painter.drawArc(ring, -_angle * 16, span);
}

void BusyIndicator::showEvent(QShowEvent*) {
  _tick.start();
}
void BusyIndicator::hideEvent(QHideEvent*) {
  _tick.stop();
}

ProgressStrip::ProgressStrip(QWidget* parent, int width)
    : QWidget(parent), _color(colors::gold), _width(width) {
  setObjectName(QStringLiteral("progressStrip"));
  setFixedSize(width, 3);
  _tick.setInterval(kFrameMs);
  connect(&_tick, &QTimer::timeout, this, [this] {
    _phase = (_phase + 1) % 100;
    update();
  });
}

QSize ProgressStrip::sizeHint() const {
  return {_width, 3};
}

void ProgressStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor track = _color;
  track.setAlpha(40);
  painter.setBrush(track);
  painter.drawRoundedRect(rect(), 1.5, 1.5);
  // A segment a third as wide as the strip slides across and wraps.
  const qreal segment = width() / 3.0;
  const qreal x = (width() + segment) * (_phase / 100.0) - segment;
  painter.setClipRect(rect());
  painter.setBrush(_color);
  painter.drawRoundedRect(QRectF(x, 0, segment, height()), 1.5, 1.5);
}

void ProgressStrip::showEvent(QShowEvent*) {
  _tick.start();
}
void ProgressStrip::hideEvent(QHideEvent*) {
  _tick.stop();
}

}  // namespace mox::ui
