/*
 * Draws the scan's reticle with two types: SmartReticlePainter holds the state and turns it into
 * lines for a given canvas, and ReticleView keeps one such painter and decides when to repaint.
 * Drawing starts from placed(), which yields nothing without a palm in view and so selects the
 * idle frame. The view's setters change a copy first, then compare it with the current painter or
 * put it in its place.
 */
#include "enrollment/smart_reticle.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "ui_kit/theme/theme.h"

namespace mox::screens {

std::optional<SmartReticlePainter::Placed> SmartReticlePainter::placed(const QSizeF& size) const {
  if (!palmInView || !box) return std::nullopt;
  // The box holds fractions, so its sides scale with the canvas: on a width of 400, 0.25 to 0.75
  // becomes 100 to 300, with arms of 44. The two zeros are filled in below, once the sides are
  // known.
  Placed p{box->left * size.width(), box->top * size.height(), box->right * size.width(),
           box->bottom * size.height(), 0, 0};
  p.h = (p.r - p.l) * kArmShare;
  p.v = (p.b - p.t) * kArmShare;
  return p;
}

std::vector<QLineF> SmartReticlePainter::brackets(const QSizeF& size) const {
  const auto p = placed(size);
  if (!p) return {};
  const auto [l, t, r, b, h, v] = *p;
  return {
      QLineF(l, t, l + h, t), QLineF(l, t, l, t + v),  // top left
      QLineF(r, t, r - h, t), QLineF(r, t, r, t + v),  // top right
      QLineF(l, b, l + h, b), QLineF(l, b, l, b - v),  // bottom left
      QLineF(r, b, r - h, b), QLineF(r, b, r, b - v),  // bottom right
  };
}

std::vector<QLineF> SmartReticlePainter::dashes(QPointF a, QPointF b) {
  std::vector<QLineF> out;
  const QLineF whole(a, b);
  const double length = whole.length();
  // Two equal points have no direction, and the division below would be by zero.
  if (length <= 0) return out;
  const QPointF unit = (b - a) / length;
  // A line of 30 gives pieces from 0 to 8, 13 to 21 and 26 to 30.
  for (double at = 0; at < length; at += kDashLength + kGap) {
    const double end = std::min(at + kDashLength, length);
    out.emplace_back(a + unit * at, a + unit * end);
  }
  return out;
}

void SmartReticlePainter::paint(QPainter& painter, const QSizeF& size) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  const auto box = placed(size);
  if (!box) {
    QColor white(255, 255, 255);
    white.setAlphaF(float(idleOpacity()));
    painter.setPen(QPen(white, 2));
    painter.drawRect(QRectF(QPointF(kIdleInset, kIdleInset),
                            QPointF(size.width() - kIdleInset, size.height() - kIdleInset)));
    painter.restore();
    return;
  }
  QPen bracket(kBracket, kBracketWidth);
  bracket.setCapStyle(Qt::RoundCap);
  painter.setPen(bracket);
  for (const auto& line : brackets(size)) painter.drawLine(line);

  QColor dash = kDashColor;
  dash.setAlphaF(0.4f);
  painter.setPen(QPen(dash, kDashWidth));
  const auto [l, t, r, b, h, v] = *box;
  // The dashes run between the ends of the arms, not over them: 22 % at either end leaves the
  // middle 56 %.
  const std::pair<QPointF, QPointF> edges[] = {
      {{l + h, t}, {r - h, t}},
      {{l + h, b}, {r - h, b}},
      {{l, t + v}, {l, b - v}},
      {{r, t + v}, {r, b - v}},
  };
  for (const auto& [from, to] : edges) {
    for (const auto& piece : dashes(from, to)) painter.drawLine(piece);
  }
  painter.restore();
}

bool SmartReticlePainter::shouldRepaint(const SmartReticlePainter& old) const {
  const auto sameBox = [](const auto& a, const auto& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->left == b->left && a->top == b->top && a->right == b->right &&
           a->bottom == b->bottom;
  };
  return !sameBox(box, old.box) || palmInView != old.palmInView || pulse != old.pulse;
}

ReticleView::ReticleView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("enroll_reticle"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ReticleView::setDetection(std::optional<sdk::DetectionResult::Rect> box, bool palmInView) {
  SmartReticlePainter next = _reticle;
  next.box = box;
  next.palmInView = palmInView;
  if (next.shouldRepaint(_reticle)) {
    _reticle = next;
    update();
  }
}

void ReticleView::setPulse(double pulse) {
  SmartReticlePainter next = _reticle;
  next.pulse = pulse;
  // Only the idle frame shows the pulse.
  const bool visible = !_reticle.palmInView || !_reticle.box;
  // Stored even while a palm hides the idle frame, so the frame returns at the current point of
  // the pulse.
  _reticle = next;
  if (visible) update();
}

void ReticleView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  _reticle.paint(p, QSizeF(size()));
  // Rounded corners of the camera area, in the page's colour.
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath outside;
  // Under this rule the area inside both shapes counts as outside, which leaves just the four
  // corners to fill.
  outside.setFillRule(Qt::OddEvenFill);
  outside.addRect(QRectF(rect()));
  outside.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  p.fillPath(outside, ui::colors::page);
}

}  // namespace mox::screens
