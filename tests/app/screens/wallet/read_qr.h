#pragma once
// Reads a QR code off a rendered image as a camera would (ZXing), for the wallet pages' tests.

#include <QImage>
#include <QString>

// Text results as UTF-8.
#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>

namespace mox::testing {

// The text of the QR code in `shown`, or "" when none can be read.
inline QString readQr(const QImage& shown) {
  const QImage grey = shown.convertToFormat(QImage::Format_Grayscale8);
  ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                        static_cast<int>(grey.bytesPerLine()));
  const auto result =
      ZXing::ReadBarcode(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
  return result.isValid() ? QString::fromStdString(result.text()) : QString();
}

}  // namespace mox::testing
