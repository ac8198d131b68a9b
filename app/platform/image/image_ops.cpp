/*
 * Computes each destination pixel by mapping its centre back into the source and sampling there,
 * so no destination pixel is left as a hole. Resizing derives the position from an integer ratio
 * for each axis, and free rotation from an inverse turn about the centre. Quarter turns bypass
 * sampling and only move pixels. Blended values stay in double until a single final rounding to a
 * byte.
 */
#include "platform/image/image_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>

namespace mox::platform::image {
namespace {

// The clamp is needed for cubic sampling, whose negative weights can push a sum below 0 or above
// 255 beside a sharp edge.
std::uint8_t toByte(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

// Where destination index x (of `to`) lands in the source (of `from`), in source pixel
// indices: the exact rational ((2x + 1) · from − to) / (2 · to), split into its floor and the
// fraction past it.
struct Tap {
  // May be -1 near the left or top edge when enlarging, so users clamp it before indexing.
  int base;
  double fraction;
};
// Enlarging 2 pixels to 4, x = 0 gives -2 / 8: the division truncates to 0, the floor step makes
// the base -1, and the fraction becomes (-2 + 8) / 8 = 0.75, which together is the position -0.25.
Tap centreTap(int x, int from, int to) {
  const std::int64_t numerator = std::int64_t(2 * x + 1) * from - to;
  const std::int64_t denominator = std::int64_t(2) * to;
  std::int64_t base = numerator / denominator;
  if (numerator % denominator != 0 && numerator < 0) --base;  // floor for negatives
  return {static_cast<int>(base),
          static_cast<double>(numerator - base * denominator) / static_cast<double>(denominator)};
}

// Catmull-Rom weights for the taps at -1, 0, 1, 2 around a point `t` past tap 0.
std::array<double, 4> cubicWeights(double t) {
  // The four weights sum to 1, so flat areas keep their value. At t = 0 they are 0, 1, 0, 0, and
  // at t = 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625.
  const double t2 = t * t;
  const double t3 = t2 * t;
  return {(-t3 + 2.0 * t2 - t) * 0.5, (3.0 * t3 - 5.0 * t2 + 2.0) * 0.5,
          (-3.0 * t3 + 4.0 * t2 + t) * 0.5, (t3 - t2) * 0.5};
}

int clampIndex(int i, int size) {
  return std::clamp(i, 0, size - 1);
}

// Bilinear sample at (u, v) in pixel indices (centres at integers), edges clamped.
void bilinear(const RgbImage& s, double u, double v, std::uint8_t* out) {
  // Uses floor because a plain cast would round -0.5 up to 0. The neighbours are clamped only
  // after the fractions are taken: at u = -0.5 both columns become 0 and the edge pixel gets the
  // full weight.
  const double fu = std::floor(u);
  const double fv = std::floor(v);
  const double du = u - fu;
  const double dv = v - fv;
  const int x0 = clampIndex(static_cast<int>(fu), s.width());
  const int x1 = clampIndex(static_cast<int>(fu) + 1, s.width());
  const int y0 = clampIndex(static_cast<int>(fv), s.height());
  const int y1 = clampIndex(static_cast<int>(fv) + 1, s.height());
  const std::uint8_t* r0 = s.row(y0);
  const std::uint8_t* r1 = s.row(y1);
  for (int c = 0; c < 3; ++c) {
    const double top = r0[x0 * 3 + c] * (1.0 - du) + r0[x1 * 3 + c] * du;
    const double bottom = r1[x0 * 3 + c] * (1.0 - du) + r1[x1 * 3 + c] * du;
    out[c] = toByte(top * (1.0 - dv) + bottom * dv);
  }
}

// Takes `quarters` from 0 to 3, clockwise. In a 3 × 2 picture turned once, the result is 2 × 3 and
// its pixel (1, 0) reads source (0, 0): the top-left corner moves to the top right.
RgbImage quarterTurn(const RgbImage& s, int quarters) {
  const int w = s.width();
  const int h = s.height();
  if (quarters == 0) return s;
  RgbImage out = quarters == 2 ? RgbImage(w, h) : RgbImage(h, w);
  for (int y = 0; y < out.height(); ++y) {
    std::uint8_t* row = out.row(y);
    for (int x = 0; x < out.width(); ++x) {
      int sx = 0, sy = 0;
      switch (quarters) {
        case 1:
          sx = y;
          sy = h - 1 - x;
          break;  // clockwise
        case 2:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        default:
          sx = w - 1 - y;
          sy = x;
          break;  // anticlockwise
      }
      const std::uint8_t* p = s.row(sy) + sx * 3;
      std::copy_n(p, 3, row + x * 3);
    }
  }
  return out;
}

// Scaling by a power of two is exact, so only the rounding changes the value: a cosine of 60°
// computed as 0.5000000000000001 becomes exactly 0.5.
double quantised(double value) {
  constexpr double kGrid = 1073741824.0;  // 2^30
  return std::round(value * kGrid) / kGrid;
}

}  // namespace

RgbImage resize(const RgbImage& s, int width, int height, Interpolation interpolation) {
  // Checked before the empty source, so a bad target size throws whatever the source is.
  if (width < 1 || height < 1) throw std::invalid_argument("resize to an empty size");
  RgbImage out(width, height);
  if (s.isEmpty()) return out;
  const int sw = s.width();
  const int sh = s.height();
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = out.row(y);
    const Tap ty = centreTap(y, sh, height);
    for (int x = 0; x < width; ++x) {
      const Tap tx = centreTap(x, sw, width);
      std::uint8_t* px = row + x * 3;
      switch (interpolation) {
        // Does not use the taps, whose base is the centre at or before the point: shrinking 4
        // pixels to 2, x = 0 maps to source pixel 1 · 4 / 4 = 1, while tx.base is 0.
        case Interpolation::Nearest: {
          // The square holding the centre: floor((x + 0.5) · sw / width).
          const int sx =
              clampIndex(int(std::int64_t(2 * x + 1) * sw / (2 * std::int64_t(width))), sw);
          const int sy =
              clampIndex(int(std::int64_t(2 * y + 1) * sh / (2 * std::int64_t(height))), sh);
          std::copy_n(s.row(sy) + sx * 3, 3, px);
          break;
        }
        case Interpolation::Linear:
          bilinear(s, tx.base + tx.fraction, ty.base + ty.fraction, px);
          break;
        // Weighs four pixels along each of four rows, then the four row results, with no rounding
        // in between.
        case Interpolation::Cubic: {
          const auto wx = cubicWeights(tx.fraction);
          const auto wy = cubicWeights(ty.fraction);
          for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (std::size_t j = 0; j < wy.size(); ++j) {
              const std::uint8_t* srow = s.row(clampIndex(ty.base - 1 + int(j), sh));
              double line = 0.0;
              for (std::size_t i = 0; i < wx.size(); ++i) {
                line += wx[i] * srow[clampIndex(tx.base - 1 + int(i), sw) * 3 + c];
              }
              sum += wy[j] * line;
            }
            px[c] = toByte(sum);
          }
          break;
        }
      }
    }
  }
  return out;
}

RgbImage rotate(const RgbImage& s, double degrees, Interpolation interpolation) {
  double phi = std::fmod(degrees, 360.0);
  if (phi < 0) phi += 360.0;
  // -90 becomes 270 and so three quarters. The % 4 covers a tiny negative angle, where adding 360
  // rounds to exactly 360 and the quotient is 4.
  if (std::fmod(phi, 90.0) == 0.0) return quarterTurn(s, static_cast<int>(phi / 90.0) % 4);
  const double radians = phi * std::numbers::pi / 180.0;
  const double c = quantised(std::cos(radians));
  const double sn = quantised(std::sin(radians));
  const int w = s.width();
  const int h = s.height();
  // A 100 × 50 picture turned by 45° spans 70.7 + 35.4 = 106.07 pixels, giving a width of 106.
  const int outW = static_cast<int>(std::floor(std::abs(w * c) + std::abs(h * sn)));
  const int outH = static_cast<int>(std::floor(std::abs(w * sn) + std::abs(h * c)));
  RgbImage out(outW, outH);
  if (s.isEmpty()) return out;
  for (int y = 0; y < outH; ++y) {
    std::uint8_t* row = out.row(y);
    const double dy = y + 0.5 - outH / 2.0;
    for (int x = 0; x < outW; ++x) {
      const double dx = x + 0.5 - outW / 2.0;
      // The inverse turn of this pixel's centre, in source coordinates (pixel squares).
      const double u = dx * c + dy * sn + w / 2.0;
      const double v = -dx * sn + dy * c + h / 2.0;
      // This test also keeps the Nearest branch within the source: for values from 0 up to the
      // size, the cast equals floor and gives a valid index.
      if (u < 0 || v < 0 || u >= w || v >= h) continue;  // black
      std::uint8_t* px = row + x * 3;
      if (interpolation == Interpolation::Nearest) {
        std::copy_n(s.row(static_cast<int>(v)) + static_cast<int>(u) * 3, 3, px);
      } else {
        // u and v count from the picture's edge, whereas bilinear() has centres at integers, so
        // the first pixel's centre moves from 0.5 to 0.
        bilinear(s, u - 0.5, v - 0.5, px);
      }
    }
  }
  return out;
}

}  // namespace mox::platform::image
