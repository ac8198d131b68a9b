/*
 * Follows the left mouse button through an event filter on the whole application. A press inside
 * the area moves the state from idle to pressed; enough travel turns that into dragging or
 * declined, and the release returns it to idle. Until a drag begins the filter lets events pass;
 * during one it consumes the moves and the left release and reports them as signals.
 */
#include "ui_kit/drag_gesture.h"

#include <QApplication>
#include <QMouseEvent>

#include <cmath>

namespace mox::ui {
namespace {
// A release that follows the last move by more than this is a release at rest: no flick.
constexpr qint64 kRestMs = 100;
}  // namespace

DragGesture::DragGesture(QWidget* area) : QObject(area), _area(area) {
  qApp->installEventFilter(this);
}

bool DragGesture::_inside(QObject* receiver) const {
  auto* widget = qobject_cast<QWidget*>(receiver);
  return widget && _area->isVisible() && (widget == _area || _area->isAncestorOf(widget));
}

void DragGesture::_letGoOfPressed() {
  // The guarded pointer is null if the widget was destroyed since the press.
  if (!_pressed) return;
  // A release far outside the pressed widget: buttons go back up without clicking, views end
  // their press without acting.
  const QPointF outside(-100000, -100000);
  QMouseEvent release(QEvent::MouseButtonRelease, outside, _pressed->mapToGlobal(outside),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  // The sent release passes through this same filter; without the flag it would end the drag that
  // is just starting.
  _synthetic = true;
  QCoreApplication::sendEvent(_pressed, &release);
  _synthetic = false;
}

bool DragGesture::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (_synthetic || (type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
                     type != QEvent::MouseButtonRelease)) {
    return false;
  }
  auto* mouse = static_cast<QMouseEvent*>(event);
  const QPointF global = mouse->globalPosition();
  switch (type) {
    case QEvent::MouseButtonPress: {
      // A press the widgets passed on to their parents arrives here once per parent.
      if (_state != State::idle && global == _pressGlobal && mouse->timestamp() == _pressTime) {
        return false;
      }
      _state = State::idle;
      if (mouse->button() != Qt::LeftButton || !_inside(watched)) return false;
      auto* pressed = static_cast<QWidget*>(watched);
      if (mayStart && !mayStart(pressed, _area->mapFromGlobal(global).toPoint())) return false;
      _state = State::pressed;
      _pressGlobal = global;
      _pressTime = mouse->timestamp();
      _lastGlobal = global;
      _pressed = pressed;
      _velocity = {};
      _sinceLastMove.start();
      return false;
    }
    case QEvent::MouseMove: {
      if (_state == State::idle || _state == State::declined) return false;
      // The button is already up, so a later hover must not turn the old press into a drag.
      if (!(mouse->buttons() & Qt::LeftButton)) {
        _state = State::idle;
        return false;
      }
      const QPoint delta = (global - _pressGlobal).toPoint();
      if (_state == State::pressed) {
        // Travel is horizontal plus vertical: with a drag distance of 10, a move of 6 across and 3
        // down is 9 and still a tap.
        if (delta.manhattanLength() < QApplication::startDragDistance()) return false;
        if (accepts && !accepts(delta)) {
          _state = State::declined;
          return false;
        }
        // Set before the signal, so dragging() is already true in handlers of started().
        _state = State::dragging;
        _letGoOfPressed();
        Q_EMIT started();
      }
      // At least one millisecond, so that two moves in the same instant do not divide by zero.
      const qint64 elapsed = std::max<qint64>(_sinceLastMove.restart(), 1);
      // Pixels per second over the last step alone: 12 pixels in 16 ms give 750.
      _velocity = (global - _lastGlobal) * (1000.0 / static_cast<double>(elapsed));
      _lastGlobal = global;
      Q_EMIT moved(delta);
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (mouse->button() != Qt::LeftButton) return false;
      const bool was = _state == State::dragging;
      _state = State::idle;
      // The release of a tap or a declined move goes on to the widgets.
      if (!was) return false;
      const QPointF velocity = _sinceLastMove.elapsed() > kRestMs ? QPointF() : _velocity;
      Q_EMIT finished((global - _pressGlobal).toPoint(), velocity);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace mox::ui
