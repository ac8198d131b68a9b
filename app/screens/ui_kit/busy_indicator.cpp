/*
 * Draws waiting animations from counters that a 16 ms timer advances, each tick asking for a
 * repaint. The show and hide events start and stop the timer, so showing or hiding a widget is all
 * a caller does to run it. The button builds its own face from child widgets and keeps no busy
 * flag: whether its spinner is shown is the state, and setBusy() switches the children and the
 * enabled state together.
 */
#include "ui_kit/busy_indicator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
constexpr int kFrameMs = 16;
}

BusyIndicator::BusyIndicator(QWidget* parent, int diameter, qreal stroke)
    : QWidget(parent), _color(colors::gold), _diameter(diameter), _stroke(stroke) {
  setObjectName(QStringLiteral("busyIndicator"));
  setFixedSize(diameter, diameter);
  setAttribute(Qt::WA_TranslucentBackground);
  _tick.setInterval(kFrameMs);
  connect(&_tick, &QTimer::timeout, this, [this] {
    // Six degrees a tick make a full turn in 60 ticks, about one second; the arc's length repeats
    // every 120 ticks, about two seconds.
    _angle = (_angle + 6) % 360;
    _phase = (_phase + 1) % 120;
    update();
  });
}

void BusyIndicator::setColor(const QColor& color) {
  _color = color;
  update();
}

QSize BusyIndicator::sizeHint() const {
  return {_diameter, _diameter};
}

void BusyIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The pen is centred on the ring, so half the stroke plus a pixel keeps it from being cut off at
  // the widget's edge: a stroke of 2.5 insets by 2.25.
  const qreal inset = _stroke / 2 + 1;
  const QRectF ring = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  QColor track = _color;
  track.setAlpha(40);
  painter.setPen(QPen(track, _stroke));
  painter.drawEllipse(ring);
  // The arc breathes between a quarter and three quarters of the ring while it turns.
  const double breathe = (std::sin(_phase / 120.0 * 2 * M_PI) + 1) / 2;
  // QPainter measures arcs in sixteenths of a degree. Phase 0 gives 180 degrees (2880), phase 30
  // the longest arc, 270, and phase 90 the shortest, 90.
  const int span = static_cast<int>((90 + 180 * breathe) * 16);
  painter.setPen(QPen(_color, _stroke, Qt::SolidLine, Qt::RoundCap));
  // Positive angles run counter-clockwise in QPainter, so the negated start turns the arc
  // clockwise.
  painter.drawArc(ring, -_angle * 16, span);
}

void BusyIndicator::showEvent(QShowEvent*) {
  _tick.start();
}
void BusyIndicator::hideEvent(QHideEvent*) {
  _tick.stop();
}

BusyButton::BusyButton(const QString& icon, const QString& text, const QString& objectName,
                       QWidget* parent)
    : QPushButton(parent), _text(text) {
  setObjectName(objectName);
  Theme::setRole(this, ButtonRole::primary);
  setMinimumHeight(44);
  auto* face = new QHBoxLayout(this);
  face->setContentsMargins(space::md, 0, space::md, 0);
  face->addStretch(1);
  // Drawn on the disabled (dark) face of the button while it works.
  auto* spinner = new BusyIndicator(this, 18, 2);
  spinner->setColor(colors::gold);
  spinner->setObjectName(objectName + QStringLiteral("_spinner"));
  // An explicit hide keeps the spinner from appearing with the button, and makes busy() start out
  // false.
  spinner->hide();
  _spinner = spinner;
  face->addWidget(_spinner);
  _icon = Theme::iconLabel(icon, 18, colors::textOnAccent, this);
  _icon->setObjectName(objectName + QStringLiteral("_icon"));
  face->addWidget(_icon);
  _label = textLabel(text, TextRole::bodyStrong, this);
  _label->setObjectName(objectName + QStringLiteral("_label"));
  _label->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::textOnAccent)));
  face->addWidget(_label);
  face->addStretch(1);
  // Comes after the last child is added, because findChildren() finds only the ones that exist by
  // now.
  for (auto* child : findChildren<QWidget*>()) passClicks(child);
}

void BusyButton::setBusy(bool busy, const QString& busyText) {
  setEnabled(!busy);
  _spinner->setVisible(busy);
  _icon->setVisible(!busy);
  _label->setText(busy ? busyText : _text);
  _label->setStyleSheet(QStringLiteral("color: %1;").arg(
      Theme::css(busy ? colors::textSecondary : colors::textOnAccent)));
  // Busy without a text leaves the spinner alone on the face.
  _label->setVisible(!busy || !busyText.isEmpty());
}

// While busy only the stored text changes, so the busy text stays up; setBusy(false) then shows
// the new label.
void BusyButton::setLabel(const QString& text) {
  _text = text;
  if (!busy()) _label->setText(text);
}

bool BusyButton::busy() const {
  // Asks whether the spinner would show if the button did. Plain isVisible() would report false
  // for a busy button on a hidden page.
  return _spinner->isVisibleTo(const_cast<BusyButton*>(this));
}

ProgressStrip::ProgressStrip(QWidget* parent, int width)
    : QWidget(parent), _color(colors::gold), _width(width) {
  setObjectName(QStringLiteral("progressStrip"));
  setFixedSize(width, 3);
  _tick.setInterval(kFrameMs);
  connect(&_tick, &QTimer::timeout, this, [this] {
    _phase = (_phase + 1) % 100;
    update();
  });
}

QSize ProgressStrip::sizeHint() const {
  return {_width, 3};
}

void ProgressStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor track = _color;
  track.setAlpha(40);
  painter.setBrush(track);
  painter.drawRoundedRect(rect(), 1.5, 1.5);
  // A segment a third as wide as the strip slides across and wraps.
  const qreal segment = width() / 3.0;
  // The segment starts and ends out of sight, so the wrap does not jump. With a width of 180 it is
  // 60 wide: phase 0 puts it at -60, phase 50 at 60 and phase 99 at 177.6.
  const qreal x = (width() + segment) * (_phase / 100.0) - segment;
  painter.setClipRect(rect());
  painter.setBrush(_color);
  painter.drawRoundedRect(QRectF(x, 0, segment, height()), 1.5, 1.5);
}

void ProgressStrip::showEvent(QShowEvent*) {
  _tick.start();
}
void ProgressStrip::hideEvent(QHideEvent*) {
  _tick.stop();
}

}  // namespace mox::ui
