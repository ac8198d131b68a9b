#pragma once
// The size limit of every picture the app takes in — a camera still, a chosen file, a message's
// picture, a dispute's evidence — checked from the picture's header before any pixel is decoded.
// A header can claim any size, and decoding takes the memory and time it claims: a JPEG that
// claims 20000 × 20000 pixels would take gigabytes and half a minute of palm detection. Every
// place where a picture enters calls one of these first (ImageCodec::decode does).

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

namespace mox::platform::image {

// A 50-megapixel camera's stills fit; anything larger is refused.
inline constexpr qint64 kMaxPicturePixels = 50'000'000;

// Why a picture of this size is refused, for the citizen; nothing when it fits.
std::optional<QString> pictureSizeRefusal(qint64 width, qint64 height);
// The same for an encoded picture, its size read from its header only. A picture whose size no
// reader can tell is not refused here: decoding it then fails on its own.
std::optional<QString> pictureRefusal(const QByteArray& bytes);
std::optional<QString> pictureFileRefusal(const QString& path);

// The picture decoded by Qt once its size is checked; a null image when it is refused or
// cannot be read (the refusal functions above say which).
QImage readPicture(const QByteArray& bytes);
QImage readPictureFile(const QString& path);

}  // namespace mox::platform::image
