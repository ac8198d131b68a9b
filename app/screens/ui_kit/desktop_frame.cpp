/*
 * Places one content widget in a column and paints what surrounds it. columnRect() is the single
 * source of the geometry: resizing and setWide() lay the content out by it, and painting compares
 * it with the whole frame to decide whether a backdrop is needed. Marking a screen as wide only
 * records a property on it; the layout changes when setWide() is called.
 */
#include "ui_kit/desktop_frame.h"

#include <QLinearGradient>
#include <QPainter>

#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {
constexpr int kShadowBlur = 32;
constexpr int kShadowAlpha = 120;
const QColor kSideBorder(255, 255, 255, 12);
constexpr const char* kWideProperty = "mox_wide_screen";
}  // namespace

DesktopFrame::DesktopFrame(QWidget* content, QWidget* parent) : QWidget(parent), _content(content) {
  setObjectName(QStringLiteral("desktop_frame"));
  content->setParent(this);
  content->setAutoFillBackground(true);
  QPalette palette = content->palette();
  palette.setColor(QPalette::Window, colors::page);
  content->setPalette(palette);
}

QRect DesktopFrame::columnRect() const {
  if (_wide || width() <= window::columnWidth) return rect();
  return {(width() - window::columnWidth) / 2, 0, window::columnWidth, height()};
}

void DesktopFrame::setWide(bool wide) {
  if (_wide == wide) return;
  _wide = wide;
  // Switching the mode does not resize the frame, so no resize event would move the content.
  _content->setGeometry(columnRect());
  update();
}

void DesktopFrame::setWideScreen(QWidget* screen) {
  screen->setProperty(kWideProperty, true);
}

bool DesktopFrame::isWideScreen(const QWidget* screen) {
  // A null screen counts as not wide, and so does one without the property, whose empty value
  // converts to false.
  return screen && screen->property(kWideProperty).toBool();
}

void DesktopFrame::resizeEvent(QResizeEvent*) {
  _content->setGeometry(columnRect());
}

void DesktopFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (columnRect() == rect()) {
    painter.fillRect(rect(), colors::page);
    return;
  }
  painter.fillRect(rect(), colors::backdrop);
  const QRect column = columnRect();
  // The shadow: a horizontal fade from black at the column's edges into the backdrop.
  for (const bool left : {true, false}) {
    // QRect::right() is the last pixel inside the column, so one more is the first pixel beyond
    // it.
    const int edge = left ? column.left() : column.right() + 1;
    const int outer = left ? edge - kShadowBlur : edge + kShadowBlur;
    QLinearGradient gradient(edge, 0, outer, 0);
    gradient.setColorAt(0, QColor(0, 0, 0, kShadowAlpha));
    gradient.setColorAt(1, QColor(0, 0, 0, 0));
    // The rectangle starts at the smaller x on either side: a left edge at 400 fades over 368 to
    // 399.
    painter.fillRect(QRect(QPoint(std::min(edge, outer), 0), QSize(kShadowBlur, height())),
                     gradient);
  }
  painter.fillRect(column, colors::page);
  painter.fillRect(QRect(column.left() - 1, 0, 1, height()), kSideBorder);
  painter.fillRect(QRect(column.right() + 1, 0, 1, height()), kSideBorder);
}

}  // namespace mox::ui
