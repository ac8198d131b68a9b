/*
 * Three small widgets drawn by hand: a row of steps over coloured lines, a row of dots and a band
 * of text. They share one pattern: a setter stores the new target beside the old value, starts an
 * animation from 0 to 1 if the widget is visible, and each tick asks for a repaint. The paint
 * handler then blends old and new by the animation's value. While nothing runs the blend counts as
 * finished, so a hidden widget takes its new state at once.
 */
#include "enrollment/enrollment_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTextLayout>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

QColor faded(int alphaPercent) {
  QColor c(255, 255, 255);
  c.setAlphaF(float(alphaPercent) / 100.f);
  return c;
}

// Blends each channel, alpha included, in a straight line: t = 0 gives a, t = 1 gives b. From
// alpha 0.24 to 1.0 at t = 0.5 the result has alpha 0.62.
QColor mix(const QColor& a, const QColor& b, double t) {
  const auto at = [t](double x, double y) { return x + (y - x) * t; };
  QColor c;
  c.setRgbF(float(at(a.redF(), b.redF())), float(at(a.greenF(), b.greenF())),
            float(at(a.blueF(), b.blueF())), float(at(a.alphaF(), b.alphaF())));
  return c;
}

// Without the test for running, a widget whose animation has not run yet would be blended from its
// start value instead of being drawn in its final state.
double progressOf(const QVariantAnimation* animation) {
  return animation->state() == QAbstractAnimation::Running ? animation->currentValue().toDouble()
                                                           : 1.0;
}

QVariantAnimation* animation(QWidget* owner, int ms) {
  auto* a = new QVariantAnimation(owner);
  a->setStartValue(0.0);
  a->setEndValue(1.0);
  a->setDuration(ms);
  QObject::connect(a, &QVariantAnimation::valueChanged, owner, [owner] { owner->update(); });
  return a;
}

}  // namespace

StepBar::StepBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("enroll_step_bar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(space::xs);
  for (int i = 0; i < 4; ++i) {
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("enroll_step_%1").arg(i));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setContentsMargins(0, 0, 0, 6 + 3);  // the gap to the line, and the line
    row->addWidget(label, 1);
    _labels[std::size_t(i)] = label;
  }
  _change = animation(this, 300);
  setSteps(EnrollmentLogic::steps(EnrollStep::liveness));
  _from = _to;
}

StepBar::Line StepBar::_lineOf(const StepInfo& s) {
  if (s.active) return {enroll_colors::gold, 3.0};
  if (s.done) return {enroll_colors::teal, 1.5};
  return {faded(24), 1.5};
}

void StepBar::setSteps(const std::array<StepInfo, 4>& steps) {
  bool moved = false;
  // Read before the animation is restarted below: at 40 % of a change from 1.5 to 3.0 the line is
  // 2.1 thick, and that becomes the start of the next change.
  const double t = progressOf(_change);
  for (std::size_t i = 0; i < 4; ++i) {
    const Line next = _lineOf(steps[i]);
    if (next.colour == _to[i].colour && next.thickness == _to[i].thickness) continue;
    // From where the line is now, also in the middle of a change.
    _from[i] = {mix(_from[i].colour, _to[i].colour, t),
                _from[i].thickness + (_to[i].thickness - _from[i].thickness) * t};
    _to[i] = next;
    moved = true;
  }
  if (moved && isVisible()) {
    _change->stop();
    _change->start();
  } else if (moved) {
    _from = _to;
  }
  _steps = steps;
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& s = steps[i];
    auto* label = _labels[i];
    label->setText(s.label);
    const QString state = s.active ? QStringLiteral("active")
                                   : (s.done ? QStringLiteral("done") : QStringLiteral("idle"));
    label->setProperty("stepState", state);
    // Same order of tests as in _lineOf(), so text and line agree; only the idle text is stronger,
    // 38 % white against the line's 24 %.
    const QColor colour = s.active ? enroll_colors::gold : (s.done ? enroll_colors::teal : faded(38));
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
                             .arg(colour.name(QColor::HexArgb))
                             .arg(type::small)
                             .arg(s.active ? 700 : 400));
  }
  update();
}

void StepBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double t = progressOf(_change);
  for (std::size_t i = 0; i < 4; ++i) {
    const QRect cell = _labels[i]->geometry();
    const double thickness = _from[i].thickness + (_to[i].thickness - _from[i].thickness) * t;
    const QColor colour = mix(_from[i].colour, _to[i].colour, t);
    p.fillRect(QRectF(cell.left(), cell.bottom() + 1 - thickness, cell.width(), thickness), colour);
  }
}

PageDots::PageDots(int count, QWidget* parent) : QWidget(parent), _count(count) {
  setObjectName(QStringLiteral("enroll_dots"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  _move = animation(this, 250);
}

void PageDots::setCurrent(int index) {
  if (index == _current) return;
  _previous = _current;
  _current = index;
  if (isVisible()) {
    _move->stop();
    _move->start();
  } else {
    _previous = index;
  }
  update();
}

QSize PageDots::sizeHint() const {
  // One bar of 20 and the other dots of 8, with gaps of 8: four pages need 20 + 24 + 24 = 68. The
  // width also holds during a move, since the shares of the growing and the shrinking dot add up
  // to 1.
  return QSize(20 + (_count - 1) * 8 + (_count - 1) * 8, 8);
}

void PageDots::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double t = progressOf(_move);
  double x = 0;
  for (int i = 0; i < _count; ++i) {
    // How much of the current page's look this dot has: growing in, or fading out.
    double share = i == _current ? t : 0.0;
    if (i == _previous && _previous != _current) share = 1.0 - t;
    if (i == _current && _previous == _current) share = 1.0;
    // The width goes from 8 to 20 with the share. At t = 0.25 the new dot is 11 wide and the old
    // one 17, together 28 as at rest, so the dots to the right of both stay put.
    const double w = 8 + 12 * share;
    p.setBrush(mix(faded(30), enroll_colors::gold, share));
    p.drawRoundedRect(QRectF(x, 0, w, 8), 4, 4);
    x += w + 8;
  }
}

GuidanceBar::GuidanceBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("enroll_guidance"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  _fade = new QVariantAnimation(this);
  _fade->setStartValue(0.0);
  _fade->setEndValue(1.0);
  _fade->setDuration(200);
  connect(_fade, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

QFont GuidanceBar::_font() const {
  QFont f = Theme::font(type::body, 600);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  return f;
}

void GuidanceBar::setGuidance(const QString& text, double lockProgress) {
  if (text == _text && lockProgress == _progress) return;
  const bool relayout = text != _text;
  // Only a new text fades. A change of progress alone repaints at once, as it can alter nothing
  // but the colour.
  if (relayout && isVisible()) {
    _previous = _text;
    _fade->stop();
    _fade->start();
  }
  _text = text;
  _progress = lockProgress;
  if (relayout) updateGeometry();
  update();
}

QColor GuidanceBar::textColor() const {
  return _progress > scan::kGreenProgress ? enroll_colors::bright : QColor(255, 255, 255);
}

QSize GuidanceBar::sizeHint() const {
  return QSize(320, heightForWidth(320));
}

int GuidanceBar::heightForWidth(int) const {
  // Room for two lines, whatever the text, so the layout does not jump as it changes.
  return QFontMetrics(_font()).lineSpacing() * 2 + 2 * space::sm;
}

void GuidanceBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 140));
  p.drawRoundedRect(QRectF(rect()), radius::control, radius::control);
  const bool fading = _fade->state() == QAbstractAnimation::Running;
  const double t = fading ? _fade->currentValue().toDouble() : 1.0;
  // Both texts are drawn over each other with opacities that add up to 1; at the start the old one
  // is at 1.0 and the new one at 0.
  if (fading && !_previous.isEmpty()) _paintText(p, _previous, 1.0 - t);
  _paintText(p, _text, t);
}

void GuidanceBar::_paintText(QPainter& p, const QString& text, double opacity) {
  const QFont font = _font();
  const QFontMetrics metrics(font);
  const int width = this->width() - 2 * space::md;
  if (width <= 0 || text.isEmpty()) return;
  // At most two lines; the second is cut with an ellipsis.
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList lines;
  for (int i = 0; i < 2; ++i) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    if (i == 1) {
      // The last line takes all the text from its start on, not just what fits, so elidedText()
      // can tell that something is cut and add the ellipsis.
      lines << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
    } else {
      lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
  }
  layout.endLayout();
  p.save();
  p.setOpacity(opacity);
  p.setFont(font);
  p.setPen(textColor());
  const int lineHeight = metrics.lineSpacing();
  // Centres the block: with lines of 20 in a band of 56, one line starts at 18 and two lines start
  // at 8.
  int y = (height() - lineHeight * int(lines.size())) / 2;
  for (const QString& line : lines) {
    p.drawText(QRect(space::md, y, width, lineHeight), Qt::AlignHCenter | Qt::AlignVCenter, line);
    y += lineHeight;
  }
  p.restore();
}

}  // namespace mox::screens
