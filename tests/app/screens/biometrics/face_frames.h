#pragma once
// Camera frames made from the face fixture: the face on a 640 × 480 grey frame.

#include <QImage>
#include <QPainter>

#include "palm_fixtures.h"

namespace mox::testing {

inline QImage faceFixture() {
  return QImage(QStringLiteral(MOX_PALM_FIXTURES "/../astronaut_face.png"));
}

// The face `side` pixels tall, its centre `dx` right of the frame's centre.
inline QImage faceFrame(const QImage& face, int side, int dx) {
  QImage frame(640, 480, QImage::Format_RGB888);
  frame.fill(QColor(118, 122, 128));
  QPainter p(&frame);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRect(320 + dx - side / 2, 240 - side / 2, side, side), face);
  return frame;
}

}  // namespace mox::testing
