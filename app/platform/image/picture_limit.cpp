/*
 * Decides from a picture's declared dimensions whether it may be decoded. Bytes and files each get
 * a QImageReader, whose reported size goes through one shared pixel-count check, and the reading
 * functions decode with that same reader only if nothing was refused.
 */
#include "platform/image/picture_limit.h"

#include <QBuffer>
#include <QImageReader>

namespace mox::platform::image {
namespace {

std::optional<QString> refusalOf(QImageReader& reader) {
  const QSize size = reader.size();
  if (!size.isValid()) return std::nullopt;
  return pictureSizeRefusal(size.width(), size.height());
}

QImage read(QImageReader& reader) {
  if (refusalOf(reader)) return {};
  return reader.read();
}

}  // namespace

std::optional<QString> pictureSizeRefusal(qint64 width, qint64 height) {
  // Also keeps zero out of the division below. At a height of 6000 the quotient is 8333, so a
  // width of 8000 fits and 10000 is refused.
  if (width <= 0 || height <= 0) return std::nullopt;
  // Compared without multiplying: two sides near the integer limit do not overflow.
  if (width <= kMaxPicturePixels / height) return std::nullopt;
  return QStringLiteral("This picture is too large (%1 × %2 pixels): pictures of up to %3 "
                        "megapixels can be used.")
      .arg(width)
      .arg(height)
      .arg(kMaxPicturePixels / 1'000'000);
}

std::optional<QString> pictureRefusal(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  // The reader only points to the buffer, which must therefore be declared first and outlive it.
  QImageReader reader(&buffer);
  return refusalOf(reader);
}

std::optional<QString> pictureFileRefusal(const QString& path) {
  QImageReader reader(path);
  return refusalOf(reader);
}

QImage readPicture(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  return read(reader);
}

QImage readPictureFile(const QString& path) {
  QImageReader reader(path);
  return read(reader);
}

}  // namespace mox::platform::image
