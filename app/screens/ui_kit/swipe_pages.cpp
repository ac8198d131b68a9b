/*
 * Turns stacked pages by tab or by sideways drag. A tab change reaches slideTo, which switches the
 * page and lets it glide in; a drag moves the current page in _dragged until _released turns it or
 * springs it back. Both ways end in _animate, which replaces the shared _slide and brings the page
 * to x = 0, so one glide runs at a time. The signals connected in follow carry page changes back
 * to the tabs.
 */
#include "ui_kit/swipe_pages.h"

#include <QAbstractSlider>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QTextEdit>

#include <cmath>

#include "ui_kit/drag_gesture.h"
#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
constexpr int kSlideMs = 180;

// Text fields and sliders keep their own sideways drags (selecting text, moving a knob).
bool ownsSidewaysDrags(QWidget* pressed, QWidget* area) {
  // Walks up the parents because a press can land on a child, such as a text edit's viewport; the
  // area itself is not tested.
  for (QWidget* w = pressed; w && w != area; w = w->parentWidget()) {
    if (qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) ||
        qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QAbstractSlider*>(w)) {
      return true;
    }
  }
  return false;
}
}  // namespace

TabStrip::TabStrip(const QStringList& titles, const QString& objectName, QWidget* parent)
    : QTabBar(parent) {
  setObjectName(objectName);
  for (const auto& title : titles) addTab(title);
  setExpanding(true);
  setDrawBase(false);
  setUsesScrollButtons(false);
  setElideMode(Qt::ElideRight);
  setStyleSheet(
      QStringLiteral("QTabBar::tab { background: transparent; color: %1; padding: 10px 6px;"
                     " border: none; border-bottom: 2px solid %3; font-weight: 600; }"
                     "QTabBar::tab:hover { color: %4; }"
                     "QTabBar::tab:selected { color: %2; border-bottom: 2px solid %2; }")
          .arg(Theme::css(colors::textSecondary), Theme::css(colors::gold),
               Theme::css(colors::divider), Theme::css(colors::text)));
}

SwipePages::SwipePages(QWidget* parent) : QStackedWidget(parent) {
  setObjectName(QStringLiteral("swipePages"));
  _drag = new DragGesture(this);
  _drag->mayStart = [this](QWidget* pressed, QPoint) {
    return count() > 1 && !ownsSidewaysDrags(pressed, this);
  };
  _drag->accepts = [](QPoint delta) { return std::abs(delta.x()) > std::abs(delta.y()); };
  connect(_drag, &DragGesture::moved, this, &SwipePages::_dragged);
  connect(_drag, &DragGesture::finished, this, &SwipePages::_released);
}

void SwipePages::follow(QTabBar* tabs) {
  // Aligned before connecting, so this first step starts no glide.
  tabs->setCurrentIndex(currentIndex());
  connect(tabs, &QTabBar::currentChanged, this, &SwipePages::slideTo);
  connect(this, &QStackedWidget::currentChanged, tabs, &QTabBar::setCurrentIndex);
}

void SwipePages::slideTo(int index) {
  const int from = currentIndex();
  // Also ends the signal loop: when setCurrentIndex, here or in _released, moves the tab, the
  // tab's signal comes back with the index already current.
  if (index == from || index < 0 || index >= count()) return;
  setCurrentIndex(index);
  // A short glide from the side the page lies on says where it came from.
  _animate(currentWidget(), (index > from ? 1 : -1) * width() / 6);
}

void SwipePages::_dragged(QPoint delta) {
  QWidget* page = currentWidget();
  if (!page) return;
  if (_slide) _slide->stop();
  const int index = currentIndex() + (delta.x() < 0 ? 1 : -1);
  // Past the first or last page the page gives only a little.
  const int x = index < 0 || index >= count() ? delta.x() / 3 : delta.x();
  page->move(x, 0);
}

void SwipePages::_released(QPoint delta, QPointF velocity) {
  QWidget* page = currentWidget();
  if (!page) return;
  const int step = delta.x() < 0 ? 1 : -1;
  const int target = currentIndex() + step;
  const bool far = std::abs(delta.x()) >= width() * kTurnShare;
  // A flick counts only in the drag's own direction: on a width of 400, a page dragged left by 40
  // but thrown right at 700 springs back.
  const bool flicked = std::abs(velocity.x()) >= kFlickSpeed && (velocity.x() < 0) == (step > 0);
  if (target < 0 || target >= count() || !(far || flicked)) {
    _animate(page, page->x());
    return;
  }
  // With a width of 400 and the old page at -120, the new one starts at 280, right against its
  // edge. The old page goes home before it is hidden, so its offset is not left behind.
  const int left = page->x();
  page->move(0, 0);
  setCurrentIndex(target);
  // The new page comes in from where the old one was going.
  _animate(currentWidget(), step > 0 ? width() + left : left - width());
}

void SwipePages::_animate(QWidget* page, int fromX) {
  if (_slide) {
    _slide->stop();
    // A glide cut short leaves no page standing off to the side.
    if (auto* previous = qobject_cast<QWidget*>(_slide->targetObject())) previous->move(0, 0);
    delete _slide;
  }
  _slide = new QPropertyAnimation(page, "pos", this);
  _slide->setDuration(kSlideMs);
  _slide->setEasingCurve(QEasingCurve::OutCubic);
  _slide->setStartValue(QPoint(fromX, 0));
  _slide->setEndValue(QPoint(0, 0));
  page->move(fromX, 0);
  _slide->start();
}

}  // namespace mox::ui
