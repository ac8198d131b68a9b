#pragma once
// Encoded pictures to RgbImage and back. JPEG goes through libjpeg-turbo with the accurate
// integer DCT in both directions and 4:4:4 sampling when encoding, the same code on every
// build, because templates made from the decoded pixels are compared across installations.
// Other formats (PNG, BMP, ...) are read through QImage.

#include <QByteArray>

#include <optional>
#include <stdexcept>

#include "platform/image/rgb_image.h"

namespace mox::platform::image {

// A picture that a decoder recognised but could not read (a damaged JPEG), or an encoder
// failure.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ImageCodec {
 public:
  static constexpr int kDefaultJpegQuality = 100;

  ImageCodec() = delete;
  // The format is recognised from the content. Nothing when no decoder accepts the bytes;
  // ImageError for a JPEG whose header reads but whose data is broken, and for a picture
  // larger than the app takes in (picture_limit.h), before its pixels are decoded.
  static std::optional<RgbImage> decode(const QByteArray& bytes);
  // Quality 1..100 (clamped).
  static QByteArray encodeJpeg(const RgbImage& image, int quality = kDefaultJpegQuality);
};

}  // namespace mox::platform::image
