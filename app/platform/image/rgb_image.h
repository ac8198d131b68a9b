#pragma once
// An 8-bit RGB picture held in our own memory: width × height pixels, three bytes each, row by
// row, no padding. Biometric templates are compared between installations, so every operation
// on it is our own code with one fixed rule (see image_ops.h), never a toolkit's scaler.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace mox::platform::image {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

class RgbImage {
 public:
  RgbImage() = default;
  // A black picture; negative sizes throw std::invalid_argument.
  RgbImage(int width, int height);
  // From raw RGB bytes (3 per pixel, row by row); throws when the size does not match.
  static RgbImage fromRgb(int width, int height, std::span<const std::uint8_t> rgb);

  int width() const { return _width; }
  int height() const { return _height; }
  bool isEmpty() const { return _width == 0 || _height == 0; }

  // Pixel access; coordinates outside the picture throw std::out_of_range.
  Rgb pixel(int x, int y) const;
  void setPixel(int x, int y, Rgb colour);
  // Unchecked access for the filters' inner loops.
  const std::uint8_t* row(int y) const { return _data.data() + offset(y); }
  std::uint8_t* row(int y) { return _data.data() + offset(y); }

  const std::vector<std::uint8_t>& rgbBytes() const { return _data; }
  void fill(Rgb colour);
  // A new picture from the rectangle at (x, y); the part outside this picture stays black.
  RgbImage crop(int x, int y, int width, int height) const;
  // Copies `source` onto this picture with its top-left corner at (x, y), clipped.
  void drawImage(const RgbImage& source, int x, int y);

  friend bool operator==(const RgbImage&, const RgbImage&) = default;

 private:
  // Where row `y` starts; the callers keep y within the picture, so it is never negative.
  std::size_t offset(int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(_width) * 3;
  }

  int _width = 0;
  int _height = 0;
  std::vector<std::uint8_t> _data;
};

}  // namespace mox::platform::image
