/*
 * Stores pixels in one contiguous byte vector whose length is always width × height × 3.
 * Single-pixel access is bounds-checked, while cropping and drawing share one clipped row copy.
 */
#include "platform/image/rgb_image.h"

#include <algorithm>
#include <cstring>

namespace mox::platform::image {

RgbImage::RgbImage(int width, int height) : _width(width), _height(height) {
  // Tested before the casts below, which would turn a negative side into a huge allocation.
  if (width < 0 || height < 0) throw std::invalid_argument("negative image size");
  _data.assign(std::size_t(width) * std::size_t(height) * 3, 0);
}

RgbImage RgbImage::fromRgb(int width, int height, std::span<const std::uint8_t> rgb) {
  RgbImage out(width, height);
  if (rgb.size() != out._data.size()) throw std::invalid_argument("RGB byte count mismatch");
  std::copy(rgb.begin(), rgb.end(), out._data.begin());
  return out;
}

Rgb RgbImage::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= _width || y >= _height) throw std::out_of_range("pixel outside");
  const std::uint8_t* p = row(y) + x * 3;
  return {p[0], p[1], p[2]};
}

void RgbImage::setPixel(int x, int y, Rgb colour) {
  if (x < 0 || y < 0 || x >= _width || y >= _height) throw std::out_of_range("pixel outside");
  std::uint8_t* p = row(y) + x * 3;
  p[0] = colour.r;
  p[1] = colour.g;
  p[2] = colour.b;
}

void RgbImage::fill(Rgb colour) {
  for (std::size_t i = 0; i < _data.size(); i += 3) {
    _data[i] = colour.r;
    _data[i + 1] = colour.g;
    _data[i + 2] = colour.b;
  }
}

RgbImage RgbImage::crop(int x, int y, int width, int height) const {
  // Negative sizes become an empty picture instead of throwing.
  RgbImage out(std::max(width, 0), std::max(height, 0));
  // Shifts this picture the opposite way: crop(-2, 0, 5, 1) draws it at x = 2, leaving columns 0
  // and 1 black.
  out.drawImage(*this, -x, -y);
  return out;
}

void RgbImage::drawImage(const RgbImage& source, int x, int y) {
  const int x0 = std::max(0, x);
  const int x1 = std::min(_width, x + source._width);
  // Without overlap the difference could be negative, and as a size_t it would become an enormous
  // memcpy length.
  if (x1 <= x0) return;
  for (int ty = std::max(0, y); ty < std::min(_height, y + source._height); ++ty) {
    std::memcpy(row(ty) + x0 * 3, source.row(ty - y) + (x0 - x) * 3, std::size_t(x1 - x0) * 3);
  }
}

}  // namespace mox::platform::image
