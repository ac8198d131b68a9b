/*
 * Draws palm photographs and non-palm pictures from numbers alone, so a test palm can be made
 * again from its seed. A palm is first built on a float canvas: curves are stamped into a darkness
 * map, which then dims a skin colour along with light and noise. The canvas is next sampled
 * through the turn and shift of a photograph, given gain, offset and sensor noise, and encoded as
 * JPEG. The palm's features share one generator, so the order of the draws is part of what a seed
 * means.
 */
#include "palm_fixtures.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "platform/image/image_codec.h"
#include "platform/image/image_ops.h"

namespace mox::tools {
namespace {

using platform::image::ImageCodec;
using platform::image::Interpolation;

// The palm is drawn once in its own square canvas; photographs sample it through a shift and
// a turn. The burst selection keeps the middle 252 pixels of a 480-pixel-high photograph, so
// the lines are laid out around the canvas centre.
constexpr int kCanvas = 800;
constexpr double kCentre = kCanvas / 2.0;

struct Point {
  double x, y;
};

// A cubic curve through four points, sampled every half pixel or so.
std::vector<Point> cubic(Point a, Point b, Point c, Point d) {
  // The three legs together are at least as long as the curve, so two steps per pixel of them put
  // the samples about half a pixel apart or closer on average.
  const double length = std::hypot(b.x - a.x, b.y - a.y) + std::hypot(c.x - b.x, c.y - b.y) +
                        std::hypot(d.x - c.x, d.y - c.y);
  // A 90-pixel polygon gives 180 steps and 181 points. The floor of 8 also keeps very short paths
  // above one point, which Darkness::line needs because it divides by size - 1.
  const int steps = std::max(8, static_cast<int>(length * 2));
  std::vector<Point> out;
  out.reserve(steps + 1);
  for (int i = 0; i <= steps; ++i) {
    const double t = double(i) / steps;
    const double u = 1 - t;
    // The weights add up to 1. The curve starts at a and ends at d, while b and c only pull it
    // towards themselves.
    out.push_back({u * u * u * a.x + 3 * u * u * t * b.x + 3 * u * t * t * c.x + t * t * t * d.x,
                   u * u * u * a.y + 3 * u * u * t * b.y + 3 * u * t * t * c.y + t * t * t * d.y});
  }
  return out;
}

// Darkness (0..1) of every canvas pixel: the deepest line over it wins.
class Darkness {
 public:
  Darkness() : _values(std::size_t(kCanvas) * kCanvas, 0.0f) {}

  // A crease along `path`, `depth` deep at its middle and thinning towards both ends, with a
  // Gaussian cross-section of `width` pixels (sigma).
  void line(const std::vector<Point>& path, double depth, double width) {
    // Three sigma out, the Gaussian is down to about 1% of its peak, so the stamp can stop there.
    // A width of 2.5 gives a radius of 8.
    const int radius = static_cast<int>(std::ceil(width * 3));
    for (std::size_t i = 0; i < path.size(); ++i) {
      const double t = double(i) / double(path.size() - 1);
      // The sine runs from 0.08 pi to 0.92 pi, so a crease keeps about a quarter of its depth at
      // both ends and has all of it at t = 0.5.
      const double taper = std::sin(std::numbers::pi * (0.08 + 0.84 * t));
      const double d = depth * taper;
      const Point p = path[i];
      const int x0 = static_cast<int>(std::floor(p.x));
      const int y0 = static_cast<int>(std::floor(p.y));
      for (int y = y0 - radius; y <= y0 + radius + 1; ++y) {
        // Skipping cells off the canvas also keeps a stamp from running over into the neighbouring
        // row of the flat array.
        if (y < 0 || y >= kCanvas) continue;
        for (int x = x0 - radius; x <= x0 + radius + 1; ++x) {
          if (x < 0 || x >= kCanvas) continue;
          const double dx = x + 0.5 - p.x;
          const double dy = y + 0.5 - p.y;
          const double value = d * std::exp(-(dx * dx + dy * dy) / (2 * width * width));
          float& cell = _values[std::size_t(y) * kCanvas + x];
          // Stamps lie about half a pixel apart and overlap heavily. Adding them would darken a
          // line many times over; the maximum keeps it at its own depth, also where creases cross.
          cell = std::max(cell, static_cast<float>(value));
        }
      }
    }
  }
  double at(int x, int y) const { return _values[std::size_t(y) * kCanvas + x]; }

 private:
  std::vector<float> _values;
};

// Smooth noise in [-1, 1] on a grid of `cell` pixels.
class ValueNoise {
 public:
  // Two spare nodes let at() read ix + 1 up to the last pixel: with cell 24 the side is 35, and x
  // = 799 uses nodes 33 and 34.
  ValueNoise(SeededRandom& random, int cell) : _cell(cell), _side(kCanvas / cell + 2) {
    _grid.resize(std::size_t(_side) * _side);
    for (double& v : _grid) v = random.between(-1, 1);
  }
  double at(double x, double y) const {
    const double gx = x / _cell;
    const double gy = y / _cell;
    // The cast cuts towards zero, which equals floor only for coordinates that are not negative.
    const int ix = static_cast<int>(gx);
    const int iy = static_cast<int>(gy);
    const double fx = smooth(gx - ix);
    const double fy = smooth(gy - iy);
    auto g = [&](int i, int j) { return _grid[std::size_t(j) * _side + i]; };
    const double top = g(ix, iy) * (1 - fx) + g(ix + 1, iy) * fx;
    const double bottom = g(ix, iy + 1) * (1 - fx) + g(ix + 1, iy + 1) * fx;
    return top * (1 - fy) + bottom * fy;
  }

 private:
  // The slope is zero at 0 and 1, so the noise crosses grid lines without visible edges.
  static double smooth(double t) { return t * t * (3 - 2 * t); }
  int _cell;
  int _side;
  std::vector<double> _grid;
};

Point jitter(SeededRandom& random, Point p, double amount) {
  return {p.x + random.between(-amount, amount), p.y + random.between(-amount, amount)};
}

// The palm of one seed in its canvas: a float RGB picture before any camera effect.
struct PalmCanvas {
  // Row by row, three floats per pixel. Values may pass 255 on the lit side; they are clamped only
  // in toByte, after gain and offset.
  std::vector<float> rgb;  // kCanvas × kCanvas × 3

  explicit PalmCanvas(std::uint32_t seed) : rgb(std::size_t(kCanvas) * kCanvas * 3) {
    // Every feature below draws from this one generator. Adding, removing or moving a draw changes
    // all that follows it, for every seed, and so the templates measured from these palms.
    SeededRandom random(0x9E3779B97F4A7C15ull ^ seed);
    const std::array<double, 3> skin = {random.between(185, 215), random.between(128, 160),
                                        random.between(108, 138)};
    const double lightAngle = random.between(0, 2 * std::numbers::pi);
    const double lightSlope = random.between(0.02, 0.06);
    Darkness dark;
    const Point c{kCentre, kCentre};
    // Heart line across the top, head line across the middle, life line curving down around
    // the thumb's base.
    dark.line(
        cubic(jitter(random, {c.x + 170, c.y - 95}, 25), jitter(random, {c.x + 60, c.y - 60}, 35),
              jitter(random, {c.x - 60, c.y - 70}, 35), jitter(random, {c.x - 160, c.y - 130}, 25)),
        random.between(0.22, 0.32), random.between(2.0, 3.0));
    dark.line(
        cubic(jitter(random, {c.x - 170, c.y - 40}, 25), jitter(random, {c.x - 60, c.y - 10}, 35),
              jitter(random, {c.x + 60, c.y + 10}, 35), jitter(random, {c.x + 160, c.y + 60}, 25)),
        random.between(0.20, 0.30), random.between(1.8, 2.8));
    dark.line(
        cubic(jitter(random, {c.x - 140, c.y - 60}, 20), jitter(random, {c.x - 40, c.y + 10}, 35),
              jitter(random, {c.x - 40, c.y + 110}, 35), jitter(random, {c.x - 90, c.y + 190}, 20)),
        random.between(0.22, 0.32), random.between(2.0, 3.0));
    const int creases = static_cast<int>(random.between(35, 70));
    for (int i = 0; i < creases; ++i) {
      const Point start{random.between(c.x - 180, c.x + 180), random.between(c.y - 180, c.y + 180)};
      const double angle = random.between(0, 2 * std::numbers::pi);
      const double length = random.between(20, 90);
      const double bend = random.between(-0.5, 0.5);
      const Point end{start.x + length * std::cos(angle), start.y + length * std::sin(angle)};
      // Perpendicular to the crease. Both inner control points move by it, which bows the curve by
      // three quarters as much: length 80 and bend 0.5 shift them 40 pixels and the middle of the
      // curve 30.
      const Point normal{-std::sin(angle) * length * bend, std::cos(angle) * length * bend};
      dark.line(cubic(start,
                      {start.x + (end.x - start.x) / 3 + normal.x,
                       start.y + (end.y - start.y) / 3 + normal.y},
                      {start.x + 2 * (end.x - start.x) / 3 + normal.x,
                       start.y + 2 * (end.y - start.y) / 3 + normal.y},
                      end),
                random.between(0.05, 0.14), random.between(0.7, 1.4));
    }
    const ValueNoise blotches(random, 24);
    const ValueNoise pores(random, 3);
    for (int y = 0; y < kCanvas; ++y) {
      for (int x = 0; x < kCanvas; ++x) {
        const double light =
            1 + lightSlope *
                    ((x - kCentre) * std::cos(lightAngle) + (y - kCentre) * std::sin(lightAngle)) /
                    100.0;
        const double texture = 1 + 0.035 * blotches.at(x, y) + 0.02 * pores.at(x, y);
        // Darkness 0.3 leaves green and blue 70% of their light, and red 79%.
        const double shade = light * texture * (1 - dark.at(x, y));
        float* px = &rgb[(std::size_t(y) * kCanvas + x) * 3];
        // Creases redden a little: red loses less than green and blue.
        px[0] = static_cast<float>(skin[0] * light * texture * (1 - 0.7 * dark.at(x, y)));
        px[1] = static_cast<float>(skin[1] * shade);
        px[2] = static_cast<float>(skin[2] * shade);
      }
    }
  }

  // Bilinear sample at canvas coordinates (pixel centres at +0.5); dark outside.
  void sample(double u, double v, double* out) const {
    // Moves from centre-based coordinates to array indices: u = 10.5 becomes 10 with ax = 0, which
    // is pixel 10 unblended.
    const double fu = u - 0.5;
    const double fv = v - 0.5;
    const int x0 = static_cast<int>(std::floor(fu));
    const int y0 = static_cast<int>(std::floor(fv));
    // The blend needs the right and lower neighbours too, so points without all four fall back to
    // dark grey.
    if (x0 < 0 || y0 < 0 || x0 + 1 >= kCanvas || y0 + 1 >= kCanvas) {
      out[0] = out[1] = out[2] = 20;
      return;
    }
    const double ax = fu - x0;
    const double ay = fv - y0;
    for (int ch = 0; ch < 3; ++ch) {
      auto at = [&](int x, int y) { return rgb[(std::size_t(y) * kCanvas + x) * 3 + ch]; };
      out[ch] = (at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax) * (1 - ay) +
                (at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax) * ay;
    }
  }
};

// Clamping comes before the cast, since converting an out-of-range double to a byte is undefined.
std::uint8_t toByte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

}  // namespace

// SplitMix64: the state steps by an odd constant and the shifts and multiplications scramble a
// copy. It uses only wrapping 64-bit arithmetic, so a state gives the same sequence on every
// platform.
std::uint64_t SeededRandom::next() {
  std::uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top 53 bits fit a double exactly, so the result is at least 0 and always below 1.
double SeededRandom::uniform() {
  return static_cast<double>(next() >> 11) / 9007199254740992.0;  // 2^53
}

double SeededRandom::between(double low, double high) {
  return low + (high - low) * uniform();
}

double SeededRandom::gaussian() {
  // Box-Muller transform. The floor keeps log away from zero, which uniform() can return. Each
  // call takes two draws.
  const double u1 = std::max(uniform(), 1e-300);
  const double u2 = uniform();
  return std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
}

RgbImage palmPicture(std::uint32_t seed, const PhotoVariant& variant) {
  const PalmCanvas canvas(seed);
  // Sensor noise has its own generator, seeded by the variant alone, so changing the noise leaves
  // the palm's lines as they are.
  SeededRandom noise(0xC0FFEEull * 31 + variant.noiseSeed);
  RgbImage out(kPhotoWidth, kPhotoHeight);
  const double radians = variant.turnDegrees * std::numbers::pi / 180;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  const double cx = kPhotoWidth / 2.0 + variant.shiftX;
  const double cy = kPhotoHeight / 2.0 + variant.shiftY;
  for (int y = 0; y < kPhotoHeight; ++y) {
    std::uint8_t* row = out.row(y);
    for (int x = 0; x < kPhotoWidth; ++x) {
      // The palm turned clockwise on the photograph: undo the turn to find its canvas point.
      const double dx = x + 0.5 - cx;
      const double dy = y + 0.5 - cy;
      double value[3];
      // The inverse rotation, with y pointing down. At 90 degrees, a pixel just below the centre
      // (dx 0, dy 1) reads the canvas one pixel right of its centre.
      canvas.sample(dx * c + dy * s + kCentre, -dx * s + dy * c + kCentre, value);
      for (int ch = 0; ch < 3; ++ch) {
        // Each channel gets its own noise value, drawn even when sigma is 0. Rounding happens
        // once, at the end.
        row[x * 3 + ch] = toByte(value[ch] * variant.gain + variant.offset +
                                 variant.noiseSigma * noise.gaussian());
      }
    }
  }
  return out;
}

QByteArray palmPhoto(std::uint32_t seed, const PhotoVariant& variant) {
  return ImageCodec::encodeJpeg(palmPicture(seed, variant), variant.jpegQuality);
}

QByteArray flatPhoto(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage out(kPhotoWidth, kPhotoHeight);
  out.fill({r, g, b});
  return ImageCodec::encodeJpeg(out, 90);
}

QByteArray noisePhoto(std::uint32_t seed) {
  SeededRandom random(seed);
  RgbImage out(kPhotoWidth, kPhotoHeight);
  for (int y = 0; y < kPhotoHeight; ++y) {
    std::uint8_t* row = out.row(y);
    // One draw per byte, so the channels are independent and the noise is coloured.
    for (int i = 0; i < kPhotoWidth * 3; ++i)
      row[i] = static_cast<std::uint8_t>(random.next() & 0xFF);
  }
  return ImageCodec::encodeJpeg(out, 90);
}

QByteArray texturePhoto(const QString& file) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + file.toStdString());
  const auto decoded = ImageCodec::decode(in.readAll());
  // An empty picture must stop here, because mirror() would take a remainder by zero.
  if (!decoded || decoded->isEmpty())
    throw std::runtime_error("not a picture: " + file.toStdString());
  // At its own scale, centred, mirrored outwards to fill the frame: the scan keeps about the
  // middle 252 pixels, so a 256-pixel texture fills what the template sees.
  const int w = decoded->width();
  const int h = decoded->height();
  auto mirror = [](int i, int n) {
    const int period = 2 * n;
    // The second remainder makes negative indices positive. For n = 256, -1 maps to 0 and 256 to
    // 255, so edge pixels repeat and the tiles join without a jump.
    int m = ((i % period) + period) % period;
    return m < n ? m : period - 1 - m;
  };
  RgbImage out(kPhotoWidth, kPhotoHeight);
  // Negative for a texture wider than the frame, which then shows its middle part.
  const int ox = (kPhotoWidth - w) / 2;
  const int oy = (kPhotoHeight - h) / 2;
  for (int y = 0; y < kPhotoHeight; ++y) {
    for (int x = 0; x < kPhotoWidth; ++x) {
      out.setPixel(x, y, decoded->pixel(mirror(x - ox, w), mirror(y - oy, h)));
    }
  }
  return ImageCodec::encodeJpeg(out, 90);
}

}  // namespace mox::tools
