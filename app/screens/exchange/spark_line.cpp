/*
 * Draws a list of values as a stroked line over a fading fill. SparkLine keeps one painter value:
 * setPainter replaces it and asks for a repaint when the list or colour differs, and paintEvent
 * shifts the origin to the contents rectangle, because the painter draws from (0, 0).
 */
#include "exchange/spark_line.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace mox::screens::exchange {

namespace {
QColor withAlpha(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}
}  // namespace

void SparkLinePainter::paint(QPainter& painter, const QSizeF& size) const {
  if (!_points || _points->size() < 2) return;
  const auto& points = *_points;
  const double w = size.width();
  const double h = size.height();
  const auto [low, high] = std::minmax_element(points.begin(), points.end());
  const double min = *low;
  const double range = std::abs(*high - *low);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Equal points would divide by zero below, and an infinite or NaN range gives no usable height,
  // so both become the flat line.
  if (range == 0 || !std::isfinite(range)) {
    painter.setPen(QPen(withAlpha(_color, 180), 1.5));
    painter.drawLine(QPointF(0, h / 2), QPointF(w, h / 2));
    painter.restore();
    return;
  }
  const auto n = static_cast<double>(points.size() - 1);
  QPainterPath line;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Points 2, 4, 3 in a 100 by 40 area land at (0, 40), (50, 0) and (100, 20).
    const QPointF at(static_cast<double>(i) * w / n, h - (points[i] - min) / range * h);
    if (i == 0) {
      line.moveTo(at);
    } else {
      line.lineTo(at);
    }
  }
  // Starts at the bottom left, so connecting the line and dropping to the bottom right encloses
  // the area under it.
  QPainterPath area(QPointF(0, h));
  area.connectPath(line);
  area.lineTo(w, h);
  area.closeSubpath();
  QLinearGradient fade(QPointF(0, 0), QPointF(0, h));
  fade.setColorAt(0, withAlpha(_color, 50));
  fade.setColorAt(1, withAlpha(_color, 0));
  painter.fillPath(area, fade);
  painter.setPen(QPen(withAlpha(_color, 200), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(line);
  painter.setPen(Qt::NoPen);
  painter.setBrush(_color);
  painter.drawEllipse(line.currentPosition(), 3.5, 3.5);
  painter.restore();
}

SparkLine::SparkLine(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void SparkLine::setPainter(SparkLinePainter painter) {
  // Compared before the move, which overwrites the old painter.
  const bool repaint = painter.shouldRepaint(_painter);
  _painter = std::move(painter);
  if (repaint) update();
}

void SparkLine::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect area = contentsRect();
  painter.translate(area.topLeft());
  _painter.paint(painter, area.size());
}

}  // namespace mox::screens::exchange
