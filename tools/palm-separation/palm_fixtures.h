#pragma once
// Generated pictures for measuring the palm template: camera-like photographs of made-up palms
// (skin under uneven light, three principal lines and a few dozen creases from a seed), the
// same palm photographed again slightly differently, and pictures that are not palms. Made in
// code from integer seeds, so every run and every machine gets the same pictures.

#include <QByteArray>
#include <QString>

#include <cstdint>

#include "platform/image/rgb_image.h"

namespace mox::tools {

using platform::image::RgbImage;

// How a second photograph of the same palm differs from the first.
struct PhotoVariant {
  double shiftX = 0, shiftY = 0;  // pixels of the photograph
  double turnDegrees = 0;         // clockwise as displayed
  double gain = 1.0, offset = 0;  // brightness: value × gain + offset
  double noiseSigma = 1.5;        // sensor noise, standard deviation in levels
  std::uint32_t noiseSeed = 1;
  int jpegQuality = 90;
};

constexpr int kPhotoWidth = 640;
constexpr int kPhotoHeight = 480;

// The palm of `seed` photographed as `variant` says, as a kPhotoWidth × kPhotoHeight picture.
RgbImage palmPicture(std::uint32_t seed, const PhotoVariant& variant = {});
// The same, encoded as the camera would (JPEG of the variant's quality).
QByteArray palmPhoto(std::uint32_t seed, const PhotoVariant& variant = {});

// Not palms: one colour; per-pixel noise; a texture file (PNG or JPEG) stretched over the frame.
QByteArray flatPhoto(std::uint8_t r, std::uint8_t g, std::uint8_t b);
QByteArray noisePhoto(std::uint32_t seed);
QByteArray texturePhoto(const QString& file);

// A deterministic generator (SplitMix64) for the pictures above.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : _state(seed) {}
  std::uint64_t next();
  double uniform();  // [0, 1)
  double between(double low, double high);
  double gaussian();  // standard normal (Box-Muller)

 private:
  std::uint64_t _state;
};

}  // namespace mox::tools
