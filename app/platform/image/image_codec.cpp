/*
 * Turns encoded bytes into tightly packed RGB pixels and RGB pixels into JPEG. Decoding branches
 * on the first bytes: JPEG goes to libjpeg-turbo, the rest to QImage, and both branches check the
 * claimed size before they decode pixels. Unrecognised input gives an empty optional, while
 * refused sizes and codec failures throw ImageError.
 */
#include "platform/image/image_codec.h"

#include <QImage>

#include <algorithm>
#include <memory>

#include <turbojpeg.h>

#include "platform/image/picture_limit.h"

namespace mox::platform::image {
namespace {

// Lets unique_ptr destroy the codec handle on every exit, the throwing ones included.
struct TjFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjFree>;

// Tests for FF D8 FF, the start-of-image marker and the first byte of the next marker; the casts
// matter because char may be signed, making 0xFF compare as -1.
bool looksLikeJpeg(const QByteArray& bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 &&
         static_cast<unsigned char>(bytes[2]) == 0xFF;
}

std::optional<RgbImage> decodeJpeg(const QByteArray& bytes) {
  TjHandle tj(tjInitDecompress());
  if (!tj) throw ImageError("JPEG decoder unavailable");
  auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  // A stream of tables only reads as a header of size 0.
  if (tjDecompressHeader3(tj.get(), data, size, &width, &height, &subsampling, &colourspace) != 0 ||
      width <= 0 || height <= 0) {
    return std::nullopt;
  }
  // Must come before the RgbImage below, which allocates width × height × 3 bytes from what the
  // header claims.
  if (auto refused = pictureSizeRefusal(width, height)) throw ImageError(refused->toStdString());
  RgbImage out(width, height);
  auto* pixels = const_cast<unsigned char*>(out.row(0));
  // Warnings (a truncated scan) leave what was decoded, as every viewer shows it; only a
  // fatal error refuses the picture.
  if (tjDecompress2(tj.get(), data, size, pixels, width, width * 3, height, TJPF_RGB,
                    TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING) {
    throw ImageError(std::string("JPEG decode failed: ") + tjGetErrorStr2(tj.get()));
  }
  return out;
}

}  // namespace

std::optional<RgbImage> ImageCodec::decode(const QByteArray& bytes) {
  if (bytes.isEmpty()) return std::nullopt;
  if (looksLikeJpeg(bytes)) return decodeJpeg(bytes);
  if (auto refused = pictureRefusal(bytes)) throw ImageError(refused->toStdString());
  QImage picture = QImage::fromData(bytes);
  if (picture.isNull()) return std::nullopt;
  // Brings every source format to three bytes per pixel in R, G, B order, which drops any alpha
  // channel.
  picture = picture.convertToFormat(QImage::Format_RGB888);
  RgbImage out(picture.width(), picture.height());
  for (int y = 0; y < picture.height(); ++y) {
    // Rows are copied one by one because QImage pads each scan line to a multiple of four bytes: a
    // row 5 pixels wide has 15 bytes of colour in 16, while RgbImage has no padding.
    std::copy_n(picture.constScanLine(y), picture.width() * 3, out.row(y));
  }
  return out;
}

QByteArray ImageCodec::encodeJpeg(const RgbImage& image, int quality) {
  if (image.isEmpty()) throw ImageError("cannot encode an empty picture");
  TjHandle tj(tjInitCompress());
  if (!tj) throw ImageError("JPEG encoder unavailable");
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With `buffer` null on entry the library allocates the output itself, so it has to be released
  // with tjFree on both the failing and the normal path.
  const int result = tjCompress2(tj.get(), image.row(0), image.width(), image.width() * 3,
                                 image.height(), TJPF_RGB, &buffer, &size, TJSAMP_444,
                                 std::clamp(quality, 1, 100), TJFLAG_ACCURATEDCT);
  if (result != 0) {
    if (buffer) tjFree(buffer);
    throw ImageError(std::string("JPEG encode failed: ") + tjGetErrorStr2(tj.get()));
  }
  // This constructor copies the bytes, so the library's buffer can be freed right after.
  QByteArray out(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(size));
  tjFree(buffer);
  return out;
}

}  // namespace mox::platform::image
