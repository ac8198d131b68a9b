/*
 * Wraps a content widget and asks for a refresh when it is pulled down from its top, by drag or by
 * wheel, or when F5 is pressed. Drag and wheel both feed _travel through _setPull, which redraws
 * and moves the disc; reaching kTrigger leads to _trigger, which clears the pull and emits
 * refreshRequested. The turning state is separate: it starts and ends only with setRefreshing.
 * Scroll areas inside the content have to be passed to watch, or their scroll position is not
 * taken into account.
 */
#include "ui_kit/pull_to_refresh.h"

#include <QAbstractScrollArea>
#include <QPainter>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/drag_gesture.h"
#include "ui_kit/theme/theme.h"

namespace mox::ui {

// A disc on the content's top edge: its ring fills with the pull, and a turning arc replaces it
// while the refresh runs.
class PullToRefresh::Indicator : public QWidget {
 public:
  static constexpr int kSize = 40;
  explicit Indicator(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pullIndicator"));
    setFixedSize(kSize, kSize);
    // The disc floats over the content, so presses on it must reach what lies below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _spinner = new BusyIndicator(this, 24, 2.5);
    _spinner->move((kSize - 24) / 2, (kSize - 24) / 2);
    _spinner->hide();
    hide();
  }
  void setProgress(double progress) {
    _progress = progress;
    update();
  }
  void setTurning(bool turning) { _spinner->setVisible(turning); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colors::border, 1));
    painter.setBrush(colors::raised);
    // Half a pixel inwards keeps the whole 1 pixel border inside the widget.
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    if (_spinner->isVisible()) return;
    const QRectF ring = QRectF(rect()).adjusted(9, 9, -9, -9);
    QColor track = colors::gold;
    track.setAlpha(40);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(track, 2.5));
    painter.drawEllipse(ring);
    painter.setPen(QPen(colors::gold, 2.5, Qt::SolidLine, Qt::RoundCap));
    // Angles are in sixteenths of a degree, from twelve o'clock, and negative means clockwise: a
    // progress of 0.5 gives -2880, an arc down to six o'clock.
    painter.drawArc(ring, 90 * 16, -static_cast<int>(std::clamp(_progress, 0.0, 1.0) * 360 * 16));
  }

 private:
  BusyIndicator* _spinner = nullptr;
  double _progress = 0;
};

PullToRefresh::PullToRefresh(QWidget* content, QWidget* parent)
    : QWidget(parent), _content(content) {
  setObjectName(QStringLiteral("pullToRefresh"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(content);
  _indicator = new Indicator(this);

  _drag = new DragGesture(this);
  // Asked about the pressed widget, so a drag that begins in a list scrolled part way down is not
  // taken as a pull.
  _drag->mayStart = [this](QWidget* pressed, QPoint) { return isEnabled() && _atTop(pressed); };
  // Mostly downward moves only: (10, 30) passes, while (30, 30) and any upward move do not.
  _drag->accepts = [](QPoint delta) { return delta.y() > std::abs(delta.x()); };
  connect(_drag, &DragGesture::moved, this,
          [this](QPoint delta) { _setPull(std::max(0, delta.y()) * kDragResistance); });
  connect(_drag, &DragGesture::finished, this, [this] {
    // Read before _setPull(0), which clears the travel this depends on.
    const bool far = _travel >= kTrigger;
    _setPull(0);
    if (far) _trigger();
  });

  auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
  f5->setObjectName(QStringLiteral("pullToRefreshKey"));
  f5->setContext(Qt::WindowShortcut);
  connect(f5, &QShortcut::activated, this, [this] {
    // The shortcut works from anywhere in the window, so a page that is hidden or disabled must
    // not answer it.
    if (isVisible() && isEnabled()) _trigger();
  });

  // A wheel has no release, so a pull left short of the trigger is dropped once the wheel has
  // rested this long.
  _wheelRest.setSingleShot(true);
  _wheelRest.setInterval(kWheelRestMs);
  connect(&_wheelRest, &QTimer::timeout, this, [this] { _setPull(0); });
}

void PullToRefresh::watch(QAbstractScrollArea* area) {
  _areas.push_back(area);
  // Wheel events arrive at the viewport rather than at the area itself, and eventFilter finds the
  // area again by comparing viewports.
  area->viewport()->installEventFilter(this);
}

void PullToRefresh::setRefreshing(bool refreshing) {
  _refreshing = refreshing;
  _indicator->setTurning(refreshing);
  _place();
}

double PullToRefresh::pullProgress() const {
  return std::clamp(_travel / kTrigger, 0.0, 1.0);
}

bool PullToRefresh::_atTop(QWidget* pressed) const {
  for (auto* area : _areas) {
    if (pressed == area || area->isAncestorOf(pressed)) {
      const auto* bar = area->verticalScrollBar();
      return bar->value() <= bar->minimum();
    }
  }
  // A press outside every watched area has nothing to scroll back, so it may start a pull.
  return true;
}

void PullToRefresh::_setPull(double travel) {
  _travel = travel;
  _indicator->setProgress(pullProgress());
  _place();
}

void PullToRefresh::_trigger() {
  _wheelRest.stop();
  // The pull is cleared before the signal, so a listener that calls setRefreshing at once finds
  // the disc free to turn.
  _setPull(0);
  Q_EMIT refreshRequested();
}

void PullToRefresh::_place() {
  const int x = (width() - Indicator::kSize) / 2;
  if (_refreshing) {
    _indicator->move(x, space::sm);
  } else if (_travel > 0) {
    // Down from above the edge, a little past the trigger point at most.
    const double shown = std::min(_travel, kTrigger * 1.25);
    // The disc's lower edge follows the travel: at 30 it sits at y = -10, with 30 of its 40 pixels
    // showing.
    _indicator->move(x, static_cast<int>(shown) - Indicator::kSize);
  }
  _indicator->setVisible(_refreshing || _travel > 0);
  _indicator->raise();
}

void PullToRefresh::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _place();
}

bool PullToRefresh::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Wheel || !isEnabled()) return false;
  const int notches = static_cast<QWheelEvent*>(event)->angleDelta().y();
  QAbstractScrollArea* area = nullptr;
  for (auto* a : _areas) {
    if (a->viewport() == watched) area = a;
  }
  if (!area) return false;
  const auto* bar = area->verticalScrollBar();
  // Scrolling down, a purely sideways turn or an area not yet at its top cancels a pull that has
  // begun.
  if (notches <= 0 || bar->value() > bar->minimum()) {
    if (_travel > 0) _setPull(0);
    return false;
  }
  // A turn of kWheelNotch adds a third of the trigger distance, so three of them without a rest
  // ask for a refresh.
  _setPull(_travel + kTrigger / 3.0 * notches / kWheelNotch);
  // The half unit of slack lets three thirds count as whole despite floating-point rounding.
  if (_travel >= kTrigger - 0.5) {
    _trigger();
  } else {
    _wheelRest.start();
  }
  // The event is never consumed, so the area still handles the wheel itself.
  return false;
}

}  // namespace mox::ui
