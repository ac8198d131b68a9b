#pragma once
// Progress without a known end: a turning arc (BusyIndicator) for any wait on a screen, and a
// thin sliding bar (ProgressStrip) for long start-up waits. Both animate only while visible.

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace mox::ui {

class BusyIndicator : public QWidget {
  Q_OBJECT
 public:
  explicit BusyIndicator(QWidget* parent = nullptr, int diameter = 32, qreal stroke = 2.5);

  void setColor(const QColor& color);
  QColor color() const { return _color; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer _tick;
  QColor _color;
  int _diameter;
  qreal _stroke;
  int _angle = 0;
  int _phase = 0;
};

class ProgressStrip : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressStrip(QWidget* parent = nullptr, int width = 180);

  void setColor(const QColor& color) { _color = color; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer _tick;
  QColor _color;
  int _width;
  int _phase = 0;
};

}  // namespace mox::ui
