#pragma once
// Progress without a known end: a turning arc (BusyIndicator) for any wait on a screen, a page's
// main action that shows one while it works (BusyButton), and a thin sliding bar (ProgressStrip)
// for long start-up waits. They animate only while visible.

#include <QColor>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

class QLabel;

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

// The page's main action: an icon and a label, or while it works a spinner (and `busyText`), and
// then it takes no clicks.
class BusyButton : public QPushButton {
 public:
  BusyButton(const QString& icon, const QString& text, const QString& objectName,
             QWidget* parent);
  void setBusy(bool busy, const QString& busyText = {});
  bool busy() const;
  // A label that follows what the action does ("Fill at agreed terms (950 / MOX)").
  void setLabel(const QString& text);

 private:
  QWidget* _spinner;
  QLabel* _icon;
  QLabel* _label;
  QString _text;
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
