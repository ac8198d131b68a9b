/*
 * Keeps a list of entries, each a page with its callback, in step with the widgets of a
 * QStackedWidget. Every change edits the list first, then lets _show() switch, fade, focus and
 * announce the new top, and only then discards the old pages, so listeners of topChanged already
 * see the new stack.
 */
#include "ui_kit/navigator.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>

#include <algorithm>

namespace mox::ui {

Navigator::Navigator(QWidget* parent) : QStackedWidget(parent) {
  setObjectName(QStringLiteral("navigator"));
}

Navigator::~Navigator() = default;

// The search starts at the parent, so a navigator passed in finds the one around it, not itself.
Navigator* Navigator::of(QWidget* page) {
  for (QWidget* w = page ? page->parentWidget() : nullptr; w; w = w->parentWidget()) {
    if (auto* navigator = qobject_cast<Navigator*>(w)) return navigator;
  }
  return nullptr;
}

void Navigator::push(QWidget* page, Fade fade, OnPopped onPopped) {
  _entries.push_back({page, std::move(onPopped)});
  addWidget(page);
  _show(page, fade);
}

// The old entry's callback is dropped without running. On an empty stack this simply adds the
// page.
void Navigator::replace(QWidget* page, Fade fade) {
  QWidget* old = top();
  if (!_entries.empty()) _entries.pop_back();
  _entries.push_back({page, {}});
  addWidget(page);
  _show(page, fade);
  if (old) _discard(old);
}

void Navigator::replaceAll(QWidget* page, Fade fade) {
  std::vector<Entry> old;
  old.swap(_entries);
  _entries.push_back({page, {}});
  addWidget(page);
  _show(page, fade);
  for (auto& entry : old) {
    if (entry.page) _discard(entry.page);
  }
}

// The callback runs last, when the stack has settled, so it can push or pop again.
bool Navigator::pop(const QVariant& result) {
  if (_entries.size() < 2) return false;
  Entry entry = std::move(_entries.back());
  _entries.pop_back();
  _show(top(), Fade{0});
  if (entry.page) _discard(entry.page);
  if (entry.onPopped) entry.onPopped(result);
  return true;
}

void Navigator::popUntil(QWidget* page) {
  if (!contains(page)) return;
  // Each page on the way is popped with an invalid result and its callback runs.
  while (top() != page && pop()) {
  }
}

QWidget* Navigator::top() const {
  return _entries.empty() ? nullptr : _entries.back().page.data();
}

int Navigator::depth() const {
  return static_cast<int>(_entries.size());
}

bool Navigator::contains(const QWidget* page) const {
  return page && std::any_of(_entries.begin(), _entries.end(),
                             [page](const Entry& e) { return e.page == page; });
}

void Navigator::_show(QWidget* page, Fade fade) {
  if (!page) return;
  if (_animation) {
    // A fade cut short leaves its page fully drawn, not half transparent.
    auto* running = qobject_cast<QGraphicsOpacityEffect*>(_animation->targetObject());
    // stop() does not emit finished, so the handler that removes the effect will not run; it is
    // removed by hand below.
    _animation->stop();
    if (auto* faded = running ? qobject_cast<QWidget*>(running->parent()) : nullptr) {
      faded->setGraphicsEffect(nullptr);
    }
  }
  setCurrentWidget(page);
  // A navigator that is not visible switches without a fade.
  if (fade.count() > 0 && isVisible()) {
    auto* effect = new QGraphicsOpacityEffect(page);
    effect->setOpacity(0.0);
    page->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", this);
    animation->setDuration(static_cast<int>(fade.count()));
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    // The effect renders the page through an offscreen pixmap: drop it once the fade is done.
    QPointer<QWidget> shown(page);
    connect(animation, &QPropertyAnimation::finished, this, [shown] {
      if (shown) shown->setGraphicsEffect(nullptr);
    });
    _animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  } else {
    page->setGraphicsEffect(nullptr);
  }
  page->setFocus(Qt::OtherFocusReason);
  Q_EMIT topChanged(page);
}

void Navigator::_discard(QWidget* page) {
  removeWidget(page);
  page->hide();
  // Deferred because a page may be popped from its own signal, as closedByBack does.
  page->deleteLater();
}

}  // namespace mox::ui
