#pragma once
// Test support: real pictures whose headers claim a size they do not hold — a small JPEG or PNG
// with its size fields rewritten (the PNG's header checksum made to match). Every reader takes
// the claim before it decodes a pixel, as it would from a hostile file. Header-only.

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <array>
#include <cstdint>

namespace mox::testing {

namespace picture_detail {

inline void putBigEndian(QByteArray& bytes, int at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFF);
  }
}

inline std::uint32_t crc32(const char* data, int size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint8_t>(data[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

inline QByteArray encoded(const char* format) {
  QImage small(8, 8, QImage::Format_RGB888);
  small.fill(Qt::gray);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  small.save(&buffer, format);
  return bytes;
}

}  // namespace picture_detail

// A baseline JPEG whose frame header (SOF0) claims width × height.
inline QByteArray oversizedJpeg(std::uint16_t width, std::uint16_t height) {
  QByteArray bytes = picture_detail::encoded("JPG");
  const int sof = bytes.indexOf(QByteArray("\xFF\xC0", 2));
  if (sof < 0) return {};
  // FF C0, length (2), precision (1), then height and width.
  picture_detail::putBigEndian(bytes, sof + 5, height, 2);
  picture_detail::putBigEndian(bytes, sof + 7, width, 2);
  return bytes;
}

// A PNG whose IHDR claims width × height, with the chunk's checksum to match.
inline QByteArray oversizedPng(std::uint32_t width, std::uint32_t height) {
  QByteArray bytes = picture_detail::encoded("PNG");
  // Signature (8), IHDR length (4), "IHDR" at 12, width at 16, height at 20, 13 bytes of data,
  // then the checksum of type and data at 29.
  picture_detail::putBigEndian(bytes, 16, width, 4);
  picture_detail::putBigEndian(bytes, 20, height, 4);
  picture_detail::putBigEndian(bytes, 29, picture_detail::crc32(bytes.constData() + 12, 17), 4);
  return bytes;
}

}  // namespace mox::testing
