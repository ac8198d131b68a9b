#pragma once
// A small price line: the points from left to right across the area, the largest touching the
// top and the smallest the bottom, a fading area under the line and a dot on the last point.
// Equal points draw one flat line at half height; fewer than two draw nothing.
//
// SparkLinePainter is a value drawn anew at each build of its view; SparkLine is the widget that
// shows one and repaints only when a new painter says it must.

#include <QColor>
#include <QWidget>

#include <memory>
#include <vector>

class QPainter;

namespace mox::screens::exchange {

class SparkLinePainter {
 public:
  using Points = std::shared_ptr<const std::vector<double>>;
  SparkLinePainter() = default;
  SparkLinePainter(Points points, QColor color) : _points(std::move(points)), _color(color) {}

  void paint(QPainter& painter, const QSizeF& size) const;
  // A painter taking this one's place draws anew when it holds another list of points (another
  // list, even with the same values) or another colour.
  bool shouldRepaint(const SparkLinePainter& old) const {
    return _points != old._points || _color != old._color;
  }
  const Points& points() const { return _points; }
  QColor color() const { return _color; }

 private:
  Points _points;
  QColor _color;
};

class SparkLine : public QWidget {
  Q_OBJECT
 public:
  explicit SparkLine(QWidget* parent = nullptr);
  void setPainter(SparkLinePainter painter);
  const SparkLinePainter& painter() const { return _painter; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SparkLinePainter _painter;
};

}  // namespace mox::screens::exchange
