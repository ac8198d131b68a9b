/*
 * Turns one encoded palm photograph into a 128-value template and compares two templates. A pool
 * job runs palmDnaIsolate, which decodes, scales and crops the picture, enhances its green
 * channel, takes texture histograms, appends hand-shape numbers, projects them through a fixed
 * pseudo-random matrix and scales the result to unit length. The cached matrix and label table are
 * the only state shared between calls. Step order, feature layout and matrix together define the
 * template, so changing any of them makes new templates incomparable with earlier ones.
 */
#include "biometrics/palm_embedder.h"

#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include <qcoro/qcorofuture.h>

#include "platform/image/image_codec.h"
#include "platform/image/image_ops.h"

namespace mox::sdk {
namespace {

using json::Json;
using platform::image::ImageCodec;
using platform::image::Interpolation;

constexpr int kSide = 128;
// kTiles × kTile must stay equal to kSide (8 × 16 = 128): _clahe and _lbp walk the picture tile by
// tile without checking bounds.
constexpr int kTiles = 8;
constexpr int kTile = 16;
constexpr int kClipLimit = 6;
constexpr int kLbpBins = 59;
constexpr int kCellInterior = 196;  // 14 × 14
constexpr std::uint32_t kSeed = 42;

// Clamps before the cast, because converting a double far outside 0..255 to a byte is undefined.
std::uint8_t clampRound(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

// Truncation toward zero into int, safe for any double (landmarks come from callers).
int truncInt(double value) {
  // Infinity becomes ±1e9 and NaN becomes 0. The bound of 1e9 leaves room in an int, so
  // subtracting half a crop side afterwards cannot overflow.
  if (!std::isfinite(value)) return value > 0 ? 1'000'000'000 : (value < 0 ? -1'000'000'000 : 0);
  return static_cast<int>(std::clamp(value, -1e9, 1e9));
}

// Decimal text of a double as the diagnostic log writes sizes: "128.0", "1.5".
std::string decimal(double value) {
  char buffer[64];
  if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
  }
  return buffer;
}

std::string size(const RgbImage& image) {
  return std::to_string(image.width()) + "x" + std::to_string(image.height());
}

// Labels of the 256 LBP codes: the 58 codes with at most two 0/1 changes around the circle get
// 0..57 in increasing order, all others 58.
const std::array<int, 256>& uniformLabels() {
  static const std::array<int, 256> labels = [] {
    std::array<int, 256> out{};
    int next = 0;
    for (int code = 0; code < 256; ++code) {
      // Rotating the code by one bit and XORing the two sets one bit for each neighbouring pair
      // that differs. Code 7 (00000111) rotates to 10000011, the XOR is 10000100, so it has 2
      // changes and gets the next label, 6; code 5 has 4 changes and falls into bin 58.
      const unsigned rotated = ((unsigned(code) >> 1) | ((unsigned(code) & 1u) << 7)) & 0xFFu;
      const int changes = std::popcount(unsigned(code) ^ rotated);
      out[code] = changes <= 2 ? next++ : kLbpBins - 1;
    }
    return out;
  }();
  return labels;
}

// Values that come out of the C library's transcendental functions are rounded to 2^-40
// before use.
double onGrid(double value) {
  constexpr double kGrid = 1099511627776.0;  // 2^40
  return std::round(value * kGrid) / kGrid;
}

class Stopwatch {
 public:
  void lap(Json& timings, const char* key) {
    const auto now = std::chrono::steady_clock::now();
    timings[key] = std::chrono::duration_cast<std::chrono::microseconds>(now - _start).count();
    _start = now;
  }

 private:
  std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

struct Outcome {
  std::optional<PalmReply> reply;
  std::string error;
};

}  // namespace

// Only the bytes are set, so the request keeps its default landmarks. The work happens in the pool
// job, and the coroutine resumes when that job's future finishes.
QCoro::Task<PalmResult> PalmEmbedder::embedInIsolate(QByteArray bytes) {
  PalmRequest request;
  request.bytes = std::move(bytes);
  auto future = QtConcurrent::run([request = std::move(request)]() -> Outcome {
    try {
      return {palmDnaIsolate(request), {}};
    } catch (const std::exception& error) {
      return {std::nullopt, error.what()};
    }
  });
  Outcome outcome = co_await future;
  if (!outcome.reply) throw PalmEmbeddingError(outcome.error);
  co_return PalmResult{std::move(outcome.reply->embedding), std::move(outcome.reply->timings)};
}

PalmReply PalmEmbedder::palmDnaIsolate(const PalmRequest& request) {
  // The log and the stage live outside the try block because the handler below builds its message
  // from both; set stage before each new step, or a failure is reported under the previous one.
  std::vector<std::string> log;
  std::string stage = "read request";
  log.push_back("START imgW=" + decimal(request.imgW) + " imgH=" + decimal(request.imgH) +
                " bytes=" + std::to_string(request.bytes.size()));
  Stopwatch watch;
  Json timings = Json::object();
  try {
    stage = "decode";
    auto decoded = ImageCodec::decode(request.bytes);
    if (!decoded) throw std::runtime_error("STEP1: Image decode returned null");
    log.push_back("STEP1 decoded: " + size(*decoded));

    stage = "resize to the working size";
    const RgbImage working = _forceSize(*decoded, kWorkingSide, kWorkingSide);
    if (working.width() != kWorkingSide || working.height() != kWorkingSide) {
      throw std::runtime_error("STEP1 FAIL: working=" + size(working) + " expected 384x384");
    }
    log.push_back("STEP1 working: " + size(working) + " OK");
    watch.lap(timings, "decode_resize");

    stage = "landmark crop";
    // Landmarks are given in imgW × imgH coordinates and scaled to the working picture; with the
    // default 128 the factor is 3.
    const double sx = kWorkingSide / request.imgW;
    const double sy = kWorkingSide / request.imgH;
    // Sizes the crop from the vertical wrist-to-index distance. The default landmarks give |60 -
    // 330| = 270, limited to 200; times 1.8 is 360, limited to a side of 300.
    const double span =
        std::clamp(std::abs(request.indexY * sy - request.wristY * sy), 60.0, 200.0);
    const int side = std::clamp(truncInt(span * 1.8), 160, 300);
    const int cx = truncInt((request.wristX * sx + request.indexX * sx) / 2);
    const int cy = truncInt((request.wristY * sy + request.indexY * sy) / 2);
    // Shifts the square back inside the picture instead of shrinking it. The side is at most 300,
    // so the upper bound is never below 84; the default centre (192, 195) gives the corner (42,
    // 45).
    const int x0 = std::clamp(cx - side / 2, 0, kWorkingSide - side);
    const int y0 = std::clamp(cy - side / 2, 0, kWorkingSide - side);
    const int cropW = std::clamp(side, 1, kWorkingSide - x0);
    const int cropH = std::clamp(side, 1, kWorkingSide - y0);
    log.push_back("STEP3 wrist=(" + std::to_string(truncInt(request.wristX * sx)) + "," +
                  std::to_string(truncInt(request.wristY * sy)) +
                  ") cropSize=" + std::to_string(side));
    const RgbImage raw = working.crop(x0, y0, cropW, cropH);
    log.push_back("STEP4 rawCrop: " + size(raw));
    const RgbImage cropped = _forceSize(raw, kSide, kSide);
    if (cropped.width() != kSide || cropped.height() != kSide) {
      throw std::runtime_error("STEP4 FAIL: cropped=" + size(cropped));
    }
    log.push_back("STEP4 cropped: " + size(cropped) + " OK");

    stage = "enhance";
    // Sharpening runs before the equalisation, and both read only the red channel, which works
    // because _extractGreenChannel has copied green into all three.
    const RgbImage enhanced = _clahe(_unsharpMask(_extractGreenChannel(cropped)));
    if (enhanced.width() != kSide || enhanced.height() != kSide) {
      throw std::runtime_error("STEP5 FAIL: enhanced=" + size(enhanced));
    }
    log.push_back("STEP5 enhanced: " + size(enhanced));
    watch.lap(timings, "enhance");

    stage = "texture";
    std::vector<double> fused = _lbp(_gaussianBlur(enhanced));
    if (fused.size() != std::size_t(kTextureFeatures)) {
      throw std::runtime_error("STEP6 FAIL: lbp=" + std::to_string(fused.size()) +
                               " expected 3776");
    }
    log.push_back("STEP6 lbp: " + std::to_string(fused.size()) + " features");
    watch.lap(timings, "gaussian_lbp");

    stage = "geometry";
    const auto shape = _geometry(request.indexX, request.indexY, request.pinkyX, request.pinkyY,
                                 request.thumbX, request.thumbY, request.wristX, request.wristY);
    log.push_back("STEP7 geo: " + std::to_string(shape.size()) + " features");
    // Texture first, shape after it: each position has its own matrix column, so the order is part
    // of the template.
    fused.insert(fused.end(), shape.begin(), shape.end());
    fused.resize(kFeatures, 0.0);
    log.push_back("STEP8 fused: " + std::to_string(fused.size()) + " features");

    stage = "projection";
    std::vector<double> embedding = _l2Normalize(_project(fused));
    log.push_back("STEP8 done: " + std::to_string(embedding.size()) + " output floats");
    watch.lap(timings, "project_normalise");
    watch.lap(timings, "encode_jpg");  // the enhanced image is not returned
    std::int64_t total = 0;
    for (const auto& [key, value] : timings.items()) total += value.get<std::int64_t>();
    timings["total"] = total;
    embedding.resize(kEmbeddingSize);
    return {std::move(embedding), QByteArray(), std::move(timings)};
  } catch (const std::exception& error) {
    std::string text = "DIAGNOSTIC LOG:\n";
    for (const auto& line : log) text += line + "\n";
    text += "ERROR: " + std::string(error.what()) + "\nSTACK: palmDnaIsolate > " + stage;
    throw PalmEmbeddingError(text);
  }
}

// A longer b is allowed and its tail counts for nothing, not even in its length: {3, 4} against
// {4, 3, 9} gives 24 / (5 × 5) = 0.96.
double PalmEmbedder::cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
  if (b.size() < a.size()) throw std::out_of_range("cosineSimilarity: b is shorter than a");
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

RgbImage PalmEmbedder::_forceSize(const RgbImage& image, int width, int height) {
  RgbImage resized = platform::image::resize(image, width, height, Interpolation::Linear);
  if (resized.width() == width && resized.height() == height) return resized;
  RgbImage out(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      out.setPixel(
          x, y, resized.pixel(std::min(x, resized.width() - 1), std::min(y, resized.height() - 1)));
    }
  }
  return out;
}

std::vector<std::uint8_t> PalmEmbedder::_chan(const RgbImage& image, int channel) {
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t(image.width()) * image.height());
  const auto& bytes = image.rgbBytes();
  for (std::size_t i = std::size_t(channel); i < bytes.size(); i += 3) out.push_back(bytes[i]);
  return out;
}

RgbImage PalmEmbedder::_grayImage(int width, int height, const std::vector<std::uint8_t>& values) {
  RgbImage out(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = out.row(y);
    for (int x = 0; x < width; ++x) {
      row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = values.at(std::size_t(y) * width + x);
    }
  }
  return out;
}

RgbImage PalmEmbedder::_extractGreenChannel(const RgbImage& image) {
  return _grayImage(image.width(), image.height(), _chan(image, 1));
}

RgbImage PalmEmbedder::_gaussianBlur(const RgbImage& image) {
  const RgbImage sized = image.width() == kSide && image.height() == kSide
                             ? image
                             : platform::image::resize(image, kSide, kSide);
  const auto p = _chan(sized, 0);
  static constexpr std::array<int, 3> kWeights = {1, 2, 1};
  std::vector<std::uint8_t> out(p.size());
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      int sum = 0;
      for (int j = -1; j <= 1; ++j) {
        // Repeats the edge pixels outside the picture, so the weights still add up to 16 and a
        // flat area keeps its value up to the border.
        const int yy = std::clamp(y + j, 0, kSide - 1);
        for (int i = -1; i <= 1; ++i) {
          const int xx = std::clamp(x + i, 0, kSide - 1);
          sum += kWeights[j + 1] * kWeights[i + 1] * p[std::size_t(yy) * kSide + xx];
        }
      }
      out[std::size_t(y) * kSide + x] = clampRound(sum / 16.0);
    }
  }
  return _grayImage(kSide, kSide, out);
}

RgbImage PalmEmbedder::_unsharpMask(const RgbImage& image) {
  const auto blurred = _chan(_gaussianBlur(image), 0);
  const auto p = _chan(image, 0);
  std::vector<std::uint8_t> out(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // The blur is 128 × 128; a picture of another size reads it at its own index, as far as
    // it reaches.
    const double b = i < blurred.size() ? blurred[i] : 0.0;
    // Adds 1.8 times the difference from the blur: 100 over a blur of 90 becomes 118, while 40
    // over a blur of 90 would be -50 and is stored as 0.
    out[i] = clampRound(p[i] + (p[i] - b) * 1.8);
  }
  return _grayImage(image.width(), image.height(), out);
}

// Builds one gray-level table per 16 × 16 tile, then maps each pixel through the tables of its
// nearest tiles and blends the results, which avoids visible seams at tile borders.
RgbImage PalmEmbedder::_clahe(const RgbImage& image) {
  const RgbImage sized =
      image.width() == kSide && image.height() == kSide ? image : _forceSize(image, kSide, kSide);
  const auto v = _chan(sized, 0);
  std::array<std::array<std::array<int, 256>, kTiles>, kTiles> tables{};
  for (int ty = 0; ty < kTiles; ++ty) {
    for (int tx = 0; tx < kTiles; ++tx) {
      std::array<int, 256> histogram{};
      for (int y = ty * kTile; y < (ty + 1) * kTile; ++y) {
        for (int x = tx * kTile; x < (tx + 1) * kTile; ++x) ++histogram[v[y * kSide + x]];
      }
      int excess = 0;
      for (int& bin : histogram) {
        // Limiting a bin limits the slope of the table: one gray level can raise it by no more
        // than about 6 steps, so noise in a flat tile is not stretched to full contrast.
        if (bin > kClipLimit) {
          excess += bin - kClipLimit;
          bin = kClipLimit;
        }
      }
      for (int& bin : histogram) bin += excess / 256;
      auto& table = tables[ty][tx];
      int running = 0;
      int cmin = -1;
      for (int k = 0; k < 256; ++k) {
        running += histogram[k];
        // cmin is the count at the darkest level present, which maps to 0. With cmin 6 and a
        // running count of 131 the entry is 125 × 255 / 250 = 127 in integer arithmetic.
        if (cmin < 0 && histogram[k] > 0) cmin = running;
        table[k] = cmin < 0 ? 0
                            : std::clamp((running - cmin) * 255 / std::max(kTile * kTile - cmin, 1),
                                         0, 255);
      }
    }
  }
  std::vector<std::uint8_t> out(v.size());
  for (int y = 0; y < kSide; ++y) {
    // Position in units of tiles, measured from tile centres. Row 20 gives 0.75, so tile row 0
    // weighs a quarter and row 1 three quarters; rows 0 to 8 use only the first tile row, and rows
    // from 120 on only the last.
    const double ty = std::clamp(y / double(kTile) - 0.5, 0.0, double(kTiles - 1));
    const int r0 = static_cast<int>(std::floor(ty));
    const int r1 = std::min(r0 + 1, kTiles - 1);
    const double fy = ty - r0;
    for (int x = 0; x < kSide; ++x) {
      const double tx = std::clamp(x / double(kTile) - 0.5, 0.0, double(kTiles - 1));
      const int c0 = static_cast<int>(std::floor(tx));
      const int c1 = std::min(c0 + 1, kTiles - 1);
      const double fx = tx - c0;
      const int value = v[std::size_t(y) * kSide + x];
      const double top = tables[r0][c0][value] * (1 - fx) + tables[r0][c1][value] * fx;
      const double bottom = tables[r1][c0][value] * (1 - fx) + tables[r1][c1][value] * fx;
      out[std::size_t(y) * kSide + x] = clampRound(top * (1 - fy) + bottom * fy);
    }
  }
  return _grayImage(kSide, kSide, out);
}

std::vector<double> PalmEmbedder::_lbp(const RgbImage& image) {
  const RgbImage sized =
      image.width() == kSide && image.height() == kSide ? image : _forceSize(image, kSide, kSide);
  const auto v = _chan(sized, 0);
  // The neighbours go clockwise from the top left. They must stay in circular order, because
  // uniformLabels counts changes between adjacent bits.
  static constexpr std::array<int, 8> kDy = {-1, -1, -1, 0, 1, 1, 1, 0};
  static constexpr std::array<int, 8> kDx = {-1, 0, 1, 1, 1, 0, -1, -1};
  const auto& labels = uniformLabels();
  std::vector<double> out;
  out.reserve(kTextureFeatures);
  for (int i = 0; i < kTiles; ++i) {
    for (int j = 0; j < kTiles; ++j) {
      std::array<int, kLbpBins> histogram{};
      int total = 0;
      // Leaves out the cell's outer ring, so the neighbours stay inside the same cell and inside
      // the picture: 14 × 14 = 196 centres.
      for (int y = kTile * i + 1; y <= kTile * i + 14; ++y) {
        for (int x = kTile * j + 1; x <= kTile * j + 14; ++x) {
          const int centre = v[std::size_t(y) * kSide + x];
          int code = 0;
          for (int m = 0; m < 8; ++m) {
            // Equal counts as set, so a flat patch gives code 255, which has no changes and gets
            // label 57.
            if (v[std::size_t(y + kDy[m]) * kSide + (x + kDx[m])] >= centre) code |= 1 << m;
          }
          ++histogram[labels[code]];
          ++total;
        }
      }
      for (int bin : histogram) out.push_back(total == 0 ? 0.0 : double(bin) / total);
    }
  }
  static_assert(kCellInterior == 14 * 14);
  return out;
}

// Yields 19 numbers: 6 coordinates, 6 distances, 4 mean angles and 3 signed areas, measured after
// moving the wrist to the origin, scaling wrist-to-index to 1 and turning that line upright.
std::vector<double> PalmEmbedder::_geometry(double indexX, double indexY, double pinkyX,
                                            double pinkyY, double thumbX, double thumbY,
                                            double wristX, double wristY) {
  const double dx = indexX - wristX;
  const double dy = indexY - wristY;
  const double m = std::sqrt(dx * dx + dy * dy);
  if (m < 0.01) return std::vector<double>(kShapeFeatures, 0.0);
  // Turns the wrist-to-index direction to -pi/2, which is up because y grows downwards. The
  // default landmarks already point there, so theta is 0 and the index lands on (0, -1).
  const double theta = -std::numbers::pi / 2 - std::atan2(dy, dx);
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  struct Point {
    double x, y;
  };
  auto turned = [&](double px, double py) {
    const double rx = (px - wristX) / m;
    const double ry = (py - wristY) / m;
    return Point{rx * c - ry * s, rx * s + ry * c};
  };
  const std::array<Point, 4> pts = {turned(wristX, wristY), turned(indexX, indexY),
                                    turned(pinkyX, pinkyY), turned(thumbX, thumbY)};
  auto distance = [](Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); };
  std::vector<double> out;
  out.reserve(kShapeFeatures);
  for (int k = 1; k <= 3; ++k) {
    out.push_back(pts[k].x);
    out.push_back(pts[k].y);
  }
  static constexpr std::array<std::pair<int, int>, 6> kPairs = {std::pair{0, 1}, std::pair{0, 2},
                                                                std::pair{0, 3}, std::pair{1, 2},
                                                                std::pair{1, 3}, std::pair{2, 3}};
  for (auto [a, b] : kPairs) out.push_back(distance(pts[a], pts[b]));
  for (int q = 0; q < 4; ++q) {
    std::array<int, 3> others{};
    int n = 0;
    for (int k = 0; k < 4; ++k) {
      if (k != q) others[n++] = k;
    }
    double sum = 0;
    int counted = 0;
    for (int a = 0; a < 3; ++a) {
      for (int b = a + 1; b < 3; ++b) {
        const Point qa{pts[others[a]].x - pts[q].x, pts[others[a]].y - pts[q].y};
        const Point qb{pts[others[b]].x - pts[q].x, pts[others[b]].y - pts[q].y};
        const double la = std::hypot(qa.x, qa.y);
        const double lb = std::hypot(qb.x, qb.y);
        // A side this short has no usable direction and would divide by almost zero, so the pair
        // is left out of the mean.
        if (la <= 0.001 || lb <= 0.001) continue;
        // Rounding can push the cosine just past 1, where acos returns NaN.
        sum += std::acos(std::clamp((qa.x * qb.x + qa.y * qb.y) / (la * lb), -1.0, 1.0));
        ++counted;
      }
    }
    out.push_back(counted == 0 ? 0.0 : sum / counted);
  }
  for (int k = 0; k < 3; ++k) {
    const Point p0 = pts[k];
    const Point p1 = pts[k + 1];
    const Point p2 = pts[(k + 2) % 4];
    // Twice the signed area of the triangle of three successive points; the sign tells the turning
    // direction. The default wrist, index and pinky give 0.4.
    out.push_back((p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x));
  }
  // Rounded like the matrix: trigonometry of C libraries may differ in the last bit.
  for (double& value : out) value = onGrid(value);
  return out;
}

// Fills the matrix row by row, with two draws per element. The draw order matters: a skipped or
// extra draw shifts all later elements.
std::vector<double> PalmEmbedder::_buildMatrix() {
  std::uint32_t state = kSeed;
  auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;  // modulo 2^32 by unsigned wrap-around
    // The low 24 bits give a fraction in [0, 1); the small offset keeps u1 above 0, where log
    // would be infinite.
    return static_cast<double>(state & 0xFFFFFFu) / 16777216.0 + 1e-10;
  };
  const double scale = 1.0 / std::sqrt(double(kFeatures));
  // Rounded so that a last-bit difference between C libraries' log and cos cannot make two
  // installations' matrices, and so their templates, differ.
  std::vector<double> matrix(std::size_t(kEmbeddingSize) * kFeatures);
  for (double& element : matrix) {
    const double u1 = uniform();
    const double u2 = uniform();
    const double gaussian = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    element = onGrid(gaussian * scale);
  }
  return matrix;
}

const std::vector<double>& PalmEmbedder::_projectionMatrix() {
  static const std::vector<double> matrix = _buildMatrix();
  return matrix;
}

std::vector<double> PalmEmbedder::_project(const std::vector<double>& features) {
  const auto& matrix = _projectionMatrix();
  std::vector<double> out(kEmbeddingSize, 0.0);
  const std::size_t n = std::min<std::size_t>(features.size(), kFeatures);
  for (int r = 0; r < kEmbeddingSize; ++r) {
    const double* row = matrix.data() + std::size_t(r) * kFeatures;
    double sum = 0.0;
    for (std::size_t c = 0; c < n; ++c) sum += features[c] * row[c];
    out[r] = sum;
  }
  return out;
}

// {3, 4} becomes {0.6, 0.8}. A vector of almost no length gives zeros, since dividing would blow
// up rounding noise.
std::vector<double> PalmEmbedder::_l2Normalize(std::vector<double> vector) {
  double squares = 0;
  for (double x : vector) squares += x * x;
  const double n = std::sqrt(squares);
  if (n < 1e-10) return std::vector<double>(vector.size(), 0.0);
  for (double& x : vector) x /= n;
  return vector;
}

}  // namespace mox::sdk
