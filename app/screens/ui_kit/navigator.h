#pragma once
// The page stack every screen lives on. A pushed page covers the one below and gets the focus;
// popping deletes it and shows the one below again; replacing deletes the pages it takes out.
// Transitions are short fades. The navigator owns its pages.

#include <QPointer>
#include <QStackedWidget>
#include <QVariant>

#include <chrono>
#include <functional>
#include <vector>

class QPropertyAnimation;

namespace mox::ui {

class Navigator : public QStackedWidget {
  Q_OBJECT
 public:
  using Fade = std::chrono::milliseconds;
  // Called with the result the page was popped with (an invalid QVariant for none).
  using OnPopped = std::function<void(const QVariant& result)>;

  explicit Navigator(QWidget* parent = nullptr);
  ~Navigator() override;

  // Puts `page` on top. `onPopped` runs once the page is popped (not when it is replaced).
  void push(QWidget* page, Fade fade = Fade{250}, OnPopped onPopped = {});
  // Removes the top page and puts `page` in its place.
  void replace(QWidget* page, Fade fade = Fade{300});
  // Removes every page and leaves `page` alone on the stack.
  void replaceAll(QWidget* page, Fade fade = Fade{300});
  // Removes the top page unless it is the last one; false when nothing was popped.
  bool pop(const QVariant& result = {});
  // Pops until `page` is on top (nothing when it is not on the stack).
  void popUntil(QWidget* page);

  QWidget* top() const;
  int depth() const;
  // The page stack that holds `page` (its nearest enclosing navigator), or nullptr.
  static Navigator* of(QWidget* page);
  bool contains(const QWidget* page) const;

 Q_SIGNALS:
  // After every change of the top page.
  void topChanged(QWidget* page);

 private:
  struct Entry {
    QPointer<QWidget> page;
    OnPopped onPopped;
  };
  void _show(QWidget* page, Fade fade);
  void _discard(QWidget* page);

  std::vector<Entry> _entries;
  QPointer<QPropertyAnimation> _animation;
};

// A page whose `backRequested` signal takes it off its page stack.
template <class Page>
Page* closedByBack(Page* page) {
  QObject::connect(page, &Page::backRequested, page, [page] {
    if (auto* navigator = Navigator::of(page)) navigator->pop();
  });
  return page;
}

}  // namespace mox::ui
