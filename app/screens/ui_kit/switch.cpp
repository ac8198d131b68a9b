/*
 * Paints a two-state button by hand, as a fixed-size track with a knob at its left or right end.
 * The base class keeps the checked state and handles clicks and keys; paintEvent reads that state,
 * the enabled flag and the focusRing property anew at each paint, and a toggle asks for a repaint.
 */
#include "ui_kit/switch.h"

#include <QPainter>

#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
constexpr int kWidth = 44;
constexpr int kHeight = 24;
constexpr int kKnobInset = 3;
}  // namespace

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFixedSize(sizeHint());
  // The focus ring follows the keyboard (the theme sets "focusRing"); repaint when it changes.
  connect(this, &QAbstractButton::toggled, this, qOverload<>(&QWidget::update));
}

QSize Switch::sizeHint() const {
  return {kWidth, kHeight};
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const bool on = isChecked();
  QColor fill = on ? colors::gold : colors::raised;
  if (!isEnabled()) fill.setAlpha(110);
  painter.setPen(on ? Qt::NoPen : QPen(QColor(255, 255, 255, 60), 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  if (property("focusRing").toBool()) {
    painter.setPen(QPen(colors::teal, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(track.adjusted(-0.5, -0.5, 0.5, 0.5), track.height() / 2,
                            track.height() / 2);
  }
  // The 44 by 24 widget leaves a 42 by 22 track starting at x = 1, so the knob is 16 wide and sits
  // at x = 4 when off, 24 when on.
  const qreal knob = track.height() - 2 * kKnobInset;
  const qreal x = on ? track.right() - kKnobInset - knob : track.left() + kKnobInset;
  painter.setPen(Qt::NoPen);
  painter.setBrush(on ? colors::textOnAccent : colors::textSecondary);
  painter.drawEllipse(QRectF(x, track.top() + kKnobInset, knob, knob));
}

}  // namespace mox::ui
