#pragma once
// Tabs over pages: a strip of tab titles (TabStrip) and the pages under it (SwipePages), one
// shown at a time. A page changes by its tab, or by dragging the page sideways: the page follows
// the pointer, and let go past a quarter of the width (or flicked) the next or previous page
// slides in; otherwise the page springs back. A tap on a page is left to its widgets; a drag
// over a button does not click it.

#include <QStackedWidget>
#include <QStringList>
#include <QTabBar>

class QPropertyAnimation;

namespace mox::ui {

class DragGesture;

// The tab titles, one equal share of the width each, the selected one gold and underlined.
class TabStrip : public QTabBar {
  Q_OBJECT
 public:
  TabStrip(const QStringList& titles, const QString& objectName, QWidget* parent = nullptr);
};

class SwipePages : public QStackedWidget {
  Q_OBJECT
 public:
  explicit SwipePages(QWidget* parent = nullptr);

  // Keeps `tabs` and the pages in step, both ways.
  void follow(QTabBar* tabs);
  // Shows page `index` sliding in from the side it lies on (nothing for the page showing).
  void slideTo(int index);

  // Share of the width a drag must travel to turn the page; and the speed of a flick that turns
  // it whatever the travel (pixels a second).
  static constexpr double kTurnShare = 0.25;
  static constexpr double kFlickSpeed = 600;

 private:
  void _dragged(QPoint delta);
  void _released(QPoint delta, QPointF velocity);
  void _animate(QWidget* page, int fromX);

  DragGesture* _drag = nullptr;
  QPropertyAnimation* _slide = nullptr;
};

}  // namespace mox::ui
