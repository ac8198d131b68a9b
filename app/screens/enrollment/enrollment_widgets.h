#pragma once
// Pieces of the enrollment wizard's pages: the step bar (four labelled steps over a line, the
// current one gold, those done teal), the onboarding's page dots and the scan's guidance band.

#include <QColor>
#include <QPainter>
#include <QString>
#include <QWidget>

#include <array>

#include "enrollment/enrollment_logic.h"

class QLabel;
class QVariantAnimation;

namespace mox::screens {

namespace enroll_colors {
inline const QColor gold{0xB8, 0x96, 0x0C};
inline const QColor teal{0x00, 0x6B, 0x5E};
inline const QColor bright{0x00, 0xFF, 0x9D};
}  // namespace enroll_colors

// A change of a line's colour and thickness animates over 300 ms.
class StepBar : public QWidget {
  Q_OBJECT
 public:
  explicit StepBar(QWidget* parent = nullptr);
  void setSteps(const std::array<StepInfo, 4>& steps);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Line {
    QColor colour;
    double thickness = 1.5;
  };
  static Line _lineOf(const StepInfo& step);
  std::array<StepInfo, 4> _steps;
  std::array<QLabel*, 4> _labels{};
  std::array<Line, 4> _from{};
  std::array<Line, 4> _to{};
  QVariantAnimation* _change = nullptr;
};

// The current page's dot is a gold bar; moving to another page animates over 250 ms.
class PageDots : public QWidget {
  Q_OBJECT
 public:
  PageDots(int count, QWidget* parent = nullptr);
  void setCurrent(int index);
  int current() const { return _current; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _count;
  int _current = 0;
  int _previous = 0;
  QVariantAnimation* _move = nullptr;
};

// The guidance line on a translucent black band: at most two lines, cut with an ellipsis, green
// once the lock is near. A new text cross-fades with the old one.
class GuidanceBar : public QWidget {
  Q_OBJECT
 public:
  explicit GuidanceBar(QWidget* parent = nullptr);
  void setGuidance(const QString& text, double lockProgress);
  QString text() const { return _text; }
  QColor textColor() const;
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont _font() const;
  void _paintText(QPainter& painter, const QString& text, double opacity);
  QString _text;
  QString _previous;  // fading out while the new text fades in
  double _progress = 0;
  QVariantAnimation* _fade = nullptr;
};

}  // namespace mox::screens
