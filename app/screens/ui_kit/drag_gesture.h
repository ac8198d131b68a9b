#pragma once
// A mouse drag that begins anywhere inside an area of the screen, told apart from a tap. A press
// that moves less than the system's drag distance is a tap and reaches the widgets untouched. A
// move past it that the owner accepts (by its direction) becomes a drag: from then on the moves
// and the release belong to the drag, and the widget that took the press is let go outside
// itself, so a button under the pointer is not clicked. A move the owner does not accept leaves
// the rest of that press to the widgets.
//
// It watches the application's mouse events while the area is visible, so it works over any
// child (buttons, list views, labels) without each one cooperating.

#include <QElapsedTimer>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace mox::ui {

class DragGesture : public QObject {
  Q_OBJECT
 public:
  explicit DragGesture(QWidget* area);

  // Asked at the press: whether a drag may begin on `pressed` (the widget under the pointer) at
  // `position` (in the area's coordinates). Unset: anywhere.
  std::function<bool(QWidget* pressed, QPoint position)> mayStart;
  // Asked once the pointer has travelled past the drag distance: whether a drag that went
  // `delta` so far is this gesture's. Unset: any.
  std::function<bool(QPoint delta)> accepts;

  bool dragging() const { return _state == State::dragging; }

 Q_SIGNALS:
  void started();
  // Travel since the press.
  void moved(QPoint delta);
  // The pointer was let go `delta` from the press, moving at `velocity` pixels a second.
  void finished(QPoint delta, QPointF velocity);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class State { idle, pressed, dragging, declined };
  bool _inside(QObject* receiver) const;
  void _letGoOfPressed();

  QWidget* _area;
  State _state = State::idle;
  QPointF _pressGlobal;
  quint64 _pressTime = 0;
  QPointer<QWidget> _pressed;
  QPointF _lastGlobal;
  QPointF _velocity;
  QElapsedTimer _sinceLastMove;
  bool _synthetic = false;
};

}  // namespace mox::ui
