/*
 * Turns a text into a grid of dark and light modules with libqrencode and paints it into a square
 * widget or an image. Setting a text encodes it and keeps the grid, so a repaint only draws. The
 * widget and the image share one painting routine.
 */
#include "ui_kit/qr_code.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

#include "ui_kit/theme/theme.h"

namespace mox::ui {

std::optional<QrMatrix> QrMatrix::encode(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // The library allocates the code, so its own free function is the deleter.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_L), &QRcode_free);
  if (!code) return std::nullopt;
  QrMatrix m;
  m.size = code->width;
  m.dark.resize(static_cast<size_t>(m.size) * m.size);
  // One byte per module, row by row; only its lowest bit tells dark from light.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

QrCodeView::QrCodeView(QWidget* parent, int side, int margin)
    : QWidget(parent), _side(side), _margin(margin) {
  setObjectName(QStringLiteral("qr_code"));
  setFixedSize(side, side);
}

void QrCodeView::setText(const QString& text) {
  if (text == _text && _matrix) return;
  _text = text;
  _matrix = QrMatrix::encode(text);
  update();
}

QSize QrCodeView::sizeHint() const {
  return {_side, _side};
}

QImage QrCodeView::image() const {
  QImage image(_side, _side, QImage::Format_RGB32);
  QPainter painter(&image);
  // A new image's pixels are uninitialised; _paint covers them all with white first.
  _paint(painter, image.rect());
  return image;
}

void QrCodeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  _paint(painter, rect());
}

void QrCodeView::_paint(QPainter& painter, const QRect& area) const {
  painter.fillRect(area, Qt::white);
  const QRect inner = area.adjusted(_margin, _margin, -_margin, -_margin);
  if (!_matrix || _matrix->size == 0) {
    painter.setPen(colors::red);
    painter.drawText(inner, Qt::AlignCenter | Qt::TextWordWrap,
                     QStringLiteral("This link is too long for a QR code"));
    return;
  }
  // Whole pixels per module keep the edges sharp for a camera; the code is centred.
  const int n = _matrix->size;
  // With the default side 220 and margin 10 the inner width is 200: a 21-module code gets 200 / 21
  // = 9 pixels per module, covers 189, and starts (200 - 189) / 2 = 5 pixels further in.
  const int module = std::max(1, inner.width() / n);
  const int offset = (inner.width() - module * n) / 2;
  const QPoint origin = inner.topLeft() + QPoint(offset, offset);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (_matrix->at(x, y)) {
        painter.fillRect(origin.x() + x * module, origin.y() + y * module, module, module,
                         Qt::black);
      }
    }
  }
}

}  // namespace mox::ui
