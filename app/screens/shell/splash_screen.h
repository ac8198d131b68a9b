#pragma once
// The first screen of every start: a gold spinner on the page colour while the core boots and
// the start route is chosen; on a device without an identity, the emblem and the way to
// recover a wallet made on the phone.

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedLayout;
class QGraphicsOpacityEffect;

namespace mox::ui {
class BrandMark;
}

namespace mox::screens {

class SplashController;

class SplashScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kEntranceMs = 1800;

  // Takes ownership of `controller`.
  explicit SplashScreen(SplashController* controller, QWidget* parent = nullptr);

  SplashController* controller() const { return _controller; }
  // Jumps the entrance animation to its end (screenshots).
  void finishEntrance();

 private:
  void _refresh();
  void _applyEntrance(qreal t);

  SplashController* _controller;
  QStackedLayout* _views = nullptr;
  QWidget* _bootView = nullptr;
  QWidget* _animatedView = nullptr;
  QGraphicsOpacityEffect* _fade = nullptr;
  ui::BrandMark* _emblem = nullptr;
  QLabel* _status = nullptr;
  QWidget* _choices = nullptr;
  QPushButton* _recover = nullptr;
  QVariantAnimation _ctrl;
};

}  // namespace mox::screens
