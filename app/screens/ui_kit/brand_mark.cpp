/*
 * Paints a round emblem of fixed size in one pass, back to front: optional rings, then the disc,
 * then the picture or a letter. The constructor takes the picture through Qt's shared pixmap cache
 * and keeps it, so painting reads no file. A change of ring opacity only schedules a repaint.
 */
#include "ui_kit/brand_mark.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>

#include "ui_kit/theme/theme.h"

namespace mox::ui {

QString BrandMark::logoPath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/assets/brand/mox_logo.png");
}

QPixmap BrandMark::logo() {
  const QString path = logoPath();
  QPixmap pixmap;
  // A failed load is not cached, so a file that is missing now is tried again by the next caller.
  if (!QPixmapCache::find(path, &pixmap) && pixmap.load(path)) QPixmapCache::insert(path, pixmap);
  return pixmap;
}

BrandMark::BrandMark(int disc, bool rings, QWidget* parent)
    : QWidget(parent), _disc(disc), _rings(rings), _logo(logo()) {
  setObjectName(QStringLiteral("brand_mark"));
  // Multiplying first keeps the integer result close: a disc of 72 gives 576 / 5 = 115.
  const int side = rings ? disc * 8 / 5 : disc;
  setFixedSize(side, side);
}

void BrandMark::setRingOpacity(qreal value) {
  _ringOpacity = value;
  update();
}

void BrandMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPointF centre = QRectF(rect()).center();
  if (_rings && _ringOpacity > 0) {
    painter.setOpacity(_ringOpacity);
    painter.setBrush(Qt::NoBrush);
    QColor outer = colors::gold;
    outer.setAlpha(70);
    painter.setPen(QPen(outer, 1.5));
    painter.drawEllipse(centre, width() / 2.0 - 1, width() / 2.0 - 1);
    QColor inner = colors::gold;
    inner.setAlpha(130);
    painter.setPen(QPen(inner, 1.5));
    // At a width of 160 this radius is 65, between the disc's 50 and the outer ring's 79.
    const qreal innerRadius = width() * 130.0 / 160.0 / 2.0;
    painter.drawEllipse(centre, innerRadius, innerRadius);
    // Without this the disc and logo would fade along with the rings.
    painter.setOpacity(1.0);
  }
  // The disc with its gold rim.
  const qreal r = _disc / 2.0;
  painter.setPen(QPen(colors::gold, 2));
  painter.setBrush(colors::surface);
  // The 2-pixel pen is centred on the outline, so one pixel less keeps the whole rim inside the
  // disc's diameter.
  painter.drawEllipse(centre, r - 1, r - 1);
  const qreal logoRadius = r * 0.86;
  if (!_logo.isNull()) {
    QPainterPath clip;
    clip.addEllipse(centre, logoRadius, logoRadius);
    painter.setClipPath(clip);
    painter.drawPixmap(
        QRectF(centre.x() - logoRadius, centre.y() - logoRadius, 2 * logoRadius, 2 * logoRadius),
        _logo, _logo.rect());
    return;
  }
  painter.setPen(colors::gold);
  painter.setFont(Theme::font(static_cast<int>(_disc * 0.5), 700));
  painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("M"));
}

}  // namespace mox::ui
