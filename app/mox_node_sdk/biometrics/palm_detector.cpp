// The palm detector of PalmImageEngine: frame conversion, four orientations, one box.
//
// A frame without a palm costs four passes of the model, so the passes share their buffers and
// read the frame in place: each orientation's input is sampled straight from the upright frame
// (and a camera's quarter turn is folded into the same sampling) instead of turning copies.
//
// Two kinds of model file run behind runYoloSingle. A box detector with one output of
// 1 × C × N candidates (centre, size, left score, right score) is read as such; the shipped
// palm model is a single-shot detector with anchors (a 192 × 192 input, 2016 anchors on a
// 24 × 24 and a 12 × 12 grid, box regressors and one palm score each), whose best anchor is
// turned into the same kind of box. That model tells no hand side: both scores are its palm
// score and the result says handednessKnown = false.

#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include <qcoro/qcorofuture.h>

#include "biometrics/model_files.h"
#include "biometrics/palm_image_engine.h"
#include "platform/diag.h"
#include "platform/image/image_codec.h"
#include "platform/image/image_ops.h"

namespace mox::sdk {

namespace {

using platform::image::ImageCodec;
using platform::image::Interpolation;
using platform::image::Rgb;

constexpr int kYoloSide = 320;
constexpr Rgb kYoloFill{114, 114, 114};
constexpr double kCandidateThreshold = 0.05;
constexpr double kEarlyStopScore = 0.45;

// The anchor detector's input and grid.
constexpr int kSsdSide = 192;
constexpr int kSsdFineGrid = 24, kSsdFineAnchors = 2;
constexpr int kSsdCoarseGrid = 12, kSsdCoarseAnchors = 6;
constexpr int kSsdAnchors = kSsdFineGrid * kSsdFineGrid * kSsdFineAnchors +
                            kSsdCoarseGrid * kSsdCoarseGrid * kSsdCoarseAnchors;

// Nearest integer, halves away from zero.
int roundHalfAway(double v) {
  return static_cast<int>(std::lround(v));
}

struct Letterbox {
  int nw = 0, nh = 0, padX = 0, padY = 0;
};

// What one frame's passes share, so that its four orientations allocate once: the model's input
// and outputs.
struct Scratch {
  std::vector<float> input;
  std::vector<std::vector<float>> outputs;

  // One buffer per output of the model, each of its output's size.
  std::vector<std::span<float>> outputsOf(const nn::Model& model) {
    outputs.resize(model.outputCount());
    std::vector<std::span<float>> spans;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      outputs[k].resize(nn::elementCount(model.outputShape(k)));
      spans.emplace_back(outputs[k]);
    }
    return spans;
  }
};

// The detector's square input: the picture turned `turns` quarters clockwise, scaled to fit by
// nearest pixel (the pixel whose square holds the centre) and centred on `fill`, as values
// byte / 255, pixel by pixel (R, G, B) or plane by plane. The same values as turning a copy of
// the picture, resizing it and pasting it onto a canvas, without making any of those pictures.
Letterbox letterboxInto(const RgbImage& image, int turns, int side, Rgb fill, bool planar,
                        std::vector<float>& input) {
  const int w = image.width(), h = image.height();
  const bool sideways = turns % 2 == 1;
  const int tw = sideways ? h : w, th = sideways ? w : h;
  Letterbox l;
  const double scale = double(side) / std::max(tw, th);
  l.nw = std::clamp(roundHalfAway(tw * scale), 1, side);
  l.nh = std::clamp(roundHalfAway(th * scale), 1, side);
  l.padX = roundHalfAway((side - l.nw) / 2.0);
  l.padY = roundHalfAway((side - l.nh) / 2.0);
  // Column and row of the turned picture under each input pixel of the scaled area.
  const auto nearest = [](int i, int from, int to) {
    return std::clamp(int(std::int64_t(2 * i + 1) * from / (2 * std::int64_t(to))), 0, from - 1);
  };
  std::vector<int> columns(std::size_t(l.nw)), rows(std::size_t(l.nh));
  for (int x = 0; x < l.nw; ++x) columns[std::size_t(x)] = nearest(x, tw, l.nw);
  for (int y = 0; y < l.nh; ++y) rows[std::size_t(y)] = nearest(y, th, l.nh);

  const std::size_t plane = std::size_t(side) * side;
  input.resize(3 * plane);
  const std::uint8_t fillBytes[3] = {fill.r, fill.g, fill.b};
  for (int y = 0; y < side; ++y) {
    const bool rowInside = y >= l.padY && y < l.padY + l.nh;
    const int ty = rowInside ? rows[std::size_t(y - l.padY)] : 0;
    for (int x = 0; x < side; ++x) {
      const std::uint8_t* px = fillBytes;
      if (rowInside && x >= l.padX && x < l.padX + l.nw) {
        const int tx = columns[std::size_t(x - l.padX)];
        // The pixel of the upright picture that the turn puts at (tx, ty).
        int sx = tx, sy = ty;
        switch (turns) {
          case 1:
            sx = ty;
            sy = h - 1 - tx;
            break;
          case 2:
            sx = w - 1 - tx;
            sy = h - 1 - ty;
            break;
          case 3:
            sx = w - 1 - ty;
            sy = tx;
            break;
          default:
            break;
        }
        px = image.row(sy) + std::size_t(sx) * 3;
      }
      const std::size_t at = std::size_t(y) * side + x;
      for (int c = 0; c < 3; ++c) {
        const float v = px[c] / 255.0f;
        if (planar) {
          input[c * plane + at] = v;
        } else {
          input[at * 3 + c] = v;
        }
      }
    }
  }
  return l;
}

double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}

YoloBox mapBack(double bx1, double by1, double bx2, double by2, const Letterbox& l) {
  YoloBox box;
  box.x1 = clamp01((bx1 - l.padX) / l.nw);
  box.y1 = clamp01((by1 - l.padY) / l.nh);
  box.x2 = clamp01((bx2 - l.padX) / l.nw);
  box.y2 = clamp01((by2 - l.padY) / l.nh);
  return box;
}

bool isAnchorDetector(nn::Model& model) {
  if (model.inputCount() != 1 || model.outputCount() != 2) return false;
  const nn::Shape in = model.inputShape(0);
  const nn::Shape a = model.outputShape(0), b = model.outputShape(1);
  const auto is = [](const nn::Shape& s, int last) {
    return s.size() == 3 && s[0] == 1 && s[1] == kSsdAnchors && s[2] == last;
  };
  return in == nn::Shape{1, kSsdSide, kSsdSide, 3} &&
         ((is(a, 18) && is(b, 1)) || (is(a, 1) && is(b, 18)));
}

std::optional<YoloBox> runAnchorDetector(const RgbImage& image, int turns, nn::Model& model,
                                         Scratch& scratch) {
  const Letterbox l = letterboxInto(image, turns, kSsdSide, Rgb{0, 0, 0}, false, scratch.input);
  const bool scoresFirst = model.outputShape(0)[2] == 1;
  const std::vector<std::span<float>> outs = scratch.outputsOf(model);
  const std::span<const float> ins[] = {scratch.input};
  model.run(ins, outs);
  const std::span<const float> scores = outs[scoresFirst ? 0 : 1];
  const std::span<const float> boxes = outs[scoresFirst ? 1 : 0];

  int best = -1;
  double threshold = kCandidateThreshold;
  for (int i = 0; i < kSsdAnchors; ++i) {
    const double logit = std::clamp<double>(scores[i], -100.0, 100.0);
    const double p = 1.0 / (1.0 + std::exp(-logit));
    if (p > threshold) {
      best = i;
      threshold = p;
    }
  }
  if (best < 0) return std::nullopt;
  // Anchor centre in fractions of the input: the fine grid's anchors first, then the coarse.
  double ax, ay;
  if (best < kSsdFineGrid * kSsdFineGrid * kSsdFineAnchors) {
    const int cell = best / kSsdFineAnchors;
    ax = (cell % kSsdFineGrid + 0.5) / kSsdFineGrid;
    ay = (cell / kSsdFineGrid + 0.5) / kSsdFineGrid;
  } else {
    const int cell = (best - kSsdFineGrid * kSsdFineGrid * kSsdFineAnchors) / kSsdCoarseAnchors;
    ax = (cell % kSsdCoarseGrid + 0.5) / kSsdCoarseGrid;
    ay = (cell / kSsdCoarseGrid + 0.5) / kSsdCoarseGrid;
  }
  const float* r = boxes.data() + std::size_t(best) * 18;
  const double cx = (ax + r[0] / kSsdSide) * kSsdSide, cy = (ay + r[1] / kSsdSide) * kSsdSide;
  const double w = r[2], h = r[3];
  YoloBox box = mapBack(cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, l);
  box.leftScore = box.rightScore = threshold;
  box.handednessKnown = false;
  return box;
}

std::optional<YoloBox> runBoxDetector(const RgbImage& image, int turns, nn::Model& model,
                                      Scratch& scratch) {
  const nn::Shape in = model.inputShape(0);
  if (in.size() != 4 || nn::elementCount(in) != std::size_t(3) * kYoloSide * kYoloSide) {
    throw std::runtime_error("detector input is not 320 × 320 × 3: " + nn::shapeText(in));
  }
  const nn::Shape outShape = model.outputShape(0);
  if (outShape.size() != 3 || outShape[1] < 6) {
    throw std::runtime_error("detector output is not 1 × C × N with C >= 6: " +
                             nn::shapeText(outShape));
  }
  const Letterbox l = letterboxInto(image, turns, kYoloSide, kYoloFill, in[1] == 3, scratch.input);
  const std::vector<std::span<float>> outs = scratch.outputsOf(model);
  const std::span<const float> output = outs[0];
  const std::span<const float> ins[] = {scratch.input};
  model.run(ins, outs);

  const std::size_t n = outShape[2];
  const auto row = [&](int r, std::size_t i) { return double(output[r * n + i]); };
  std::optional<YoloBox> kept;
  double threshold = kCandidateThreshold;
  for (std::size_t i = 0; i < n; ++i) {
    const double s4 = row(4, i), s5 = row(5, i), s = std::max(s4, s5);
    if (!(s > threshold)) continue;
    const double cx = row(0, i), cy = row(1, i), bw = row(2, i), bh = row(3, i);
    // Coordinates all within 2 are fractions of the input, the rest pixels.
    const double f = (cx <= 2 && cy <= 2 && bw <= 2 && bh <= 2) ? kYoloSide : 1;
    kept = mapBack((cx - bw / 2) * f, (cy - bh / 2) * f, (cx + bw / 2) * f, (cy + bh / 2) * f, l);
    kept->leftScore = s4;
    kept->rightScore = s5;
    threshold = s;
  }
  return kept;
}

// One pass of the detector over the picture turned `turns` quarters clockwise.
std::optional<YoloBox> runOnce(const RgbImage& image, int turns, nn::Model& model,
                               Scratch& scratch) {
  if (image.isEmpty()) return std::nullopt;
  if (isAnchorDetector(model)) return runAnchorDetector(image, turns, model, scratch);
  return runBoxDetector(image, turns, model, scratch);
}

void logError(const char* operation, const char* where, const std::exception& e) {
  platform::diagLine(
      QStringLiteral("[PALM] %1 ERROR: %2\n    at PalmImageEngine::%3")
          .arg(QLatin1String(operation), QString::fromUtf8(e.what()), QLatin1String(where)));
}

}  // namespace

std::shared_ptr<nn::Model> PalmImageEngine::detector() {
  LoadedModels& loaded = ModelFiles::loaded();
  if (!loaded.palmDetectorTried) {
    loaded.palmDetectorTried = true;
    QString error;
    loaded.palmDetector = ModelFiles::load(ModelFiles::folder(), ModelFiles::kPalmDetector, &error);
    if (!loaded.palmDetector) {
      platform::diag(QStringLiteral("PALM"), QStringLiteral("no palm model: ") + error);
    }
  }
  return loaded.palmDetector;
}

void PalmImageEngine::useDetector(std::shared_ptr<nn::Model> model) {
  LoadedModels& loaded = ModelFiles::loaded();
  loaded.palmDetectorTried = true;
  loaded.palmDetector = std::move(model);
}

QCoro::Task<std::optional<DetectionResult>> PalmImageEngine::detectPalmFromYuv(
    QByteArray y, QByteArray u, QByteArray v, int w, int h, int yStride, int uvStride, int uvPix,
    int rot) {
  auto model = detector();
  if (!model) co_return std::nullopt;
  YuvRequest request{std::move(y), std::move(u), std::move(v), w,   h,
                     yStride,      uvStride,     uvPix,        rot, std::move(model)};
  // Kept in a variable: g++ 12 mishandles a temporary future awaited in place.
  auto future = QtConcurrent::run([request = std::move(request)] {
    try {
      return _detectYuvIsolate(request);
    } catch (const std::exception& e) {
      logError("detectPalmFromYuv", "_detectYuvIsolate", e);
      return std::optional<DetectionResult>();
    }
  });
  co_return co_await future;
}

QCoro::Task<std::optional<DetectionResult>> PalmImageEngine::detectPalmFast(QByteArray bytes) {
  auto model = detector();
  if (!model) {
    platform::diagLine(QStringLiteral("[PALM] detectPalmFast: model not loaded"));
    co_return std::nullopt;
  }
  JpegRequest request{std::move(bytes), std::move(model)};
  auto future = QtConcurrent::run([request = std::move(request)] {
    try {
      return _detectIsolate(request);
    } catch (const std::exception& e) {
      logError("detectPalmFast", "_detectIsolate", e);
      return std::optional<DetectionResult>();
    }
  });
  co_return co_await future;
}

RgbImage PalmImageEngine::_yuvToRgb(const YuvRequest& r) {
  if (r.w < 1 || r.h < 1 || r.yStride < r.w || r.uvPix < 1 || r.uvStride < 0) {
    throw std::invalid_argument("bad frame geometry");
  }
  // Every sample the conversion reads must lie inside its plane.
  const auto needs = [](long long last) { return last + 1; };
  const long long lastChroma =
      (long long)((r.h - 1) / 2) * r.uvStride + (long long)((r.w - 1) / 2) * r.uvPix;
  if (r.y.size() < needs((long long)(r.h - 1) * r.yStride + r.w - 1) ||
      r.u.size() < needs(lastChroma) || r.v.size() < needs(lastChroma)) {
    throw std::invalid_argument("frame planes smaller than the frame");
  }
  const auto* yp = reinterpret_cast<const std::uint8_t*>(r.y.constData());
  const auto* up = reinterpret_cast<const std::uint8_t*>(r.u.constData());
  const auto* vp = reinterpret_cast<const std::uint8_t*>(r.v.constData());
  RgbImage image(r.w, r.h);
  const auto clampByte = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  for (int j = 0; j < r.h; ++j) {
    std::uint8_t* row = image.row(j);
    for (int k = 0; k < r.w; ++k) {
      const int Y = yp[std::size_t(j) * r.yStride + k];
      const std::size_t t = std::size_t(j / 2) * r.uvStride + std::size_t(k / 2) * r.uvPix;
      const int U = up[t] - 128, V = vp[t] - 128;
      // >> on negative ints is an arithmetic shift (C++20), rounding toward minus infinity.
      row[k * 3] = clampByte(Y + ((V * 1436) >> 10));
      row[k * 3 + 1] = clampByte(Y - ((U * 352 + V * 731) >> 10));
      row[k * 3 + 2] = clampByte(Y + ((U * 1815) >> 10));
    }
  }
  return image;
}

std::optional<DetectionResult> PalmImageEngine::_detectYuvIsolate(const YuvRequest& request) {
  if (!request.model) return std::nullopt;
  RgbImage image = _yuvToRgb(request);
  // A camera turned by quarters joins the detector's own turns; any other angle is turned here.
  int turns = 0;
  if (request.rot % 90 == 0) {
    turns = ((request.rot / 90) % 4 + 4) % 4;
  } else {
    image = platform::image::rotate(image, request.rot, Interpolation::Nearest);
  }
  const auto box = _runYolo(image, *request.model, turns);
  if (!box) return std::nullopt;
  return _resultFrom(*box);
}

std::optional<DetectionResult> PalmImageEngine::_detectIsolate(const JpegRequest& request) {
  if (!request.model) return std::nullopt;
  std::optional<RgbImage> image;
  try {
    image = ImageCodec::decode(request.bytes);
  } catch (const platform::image::ImageError&) {
    return std::nullopt;  // an undecodable photograph is no palm, not an error
  }
  if (!image) return std::nullopt;
  const auto box = _runYolo(*image, *request.model);
  if (!box) return std::nullopt;
  return _resultFrom(*box);
}

std::optional<YoloBox> PalmImageEngine::_runYolo(const RgbImage& image, nn::Model& model,
                                                 int baseTurns) {
  std::optional<YoloBox> best;
  double bestScore = 0;
  int bestTurns = 0;
  Scratch scratch;
  for (int k = 0; k < 4; ++k) {
    const auto box = runOnce(image, (baseTurns + k) % 4, model, scratch);
    if (!box) continue;
    const double score = std::max(box->leftScore, box->rightScore);
    if (score > bestScore) {
      best = box;
      bestScore = score;
      bestTurns = k;
      if (bestScore > kEarlyStopScore) break;
    }
  }
  if (!best || bestTurns == 0) return best;
  // The box belongs to the turned copy: report a central box instead.
  YoloBox central = *best;
  central.x1 = central.y1 = 0.2;
  central.x2 = central.y2 = 0.8;
  central.quarterTurns = bestTurns;
  return central;
}

std::optional<YoloBox> PalmImageEngine::runYoloSingle(const RgbImage& image, nn::Model& model) {
  Scratch scratch;
  return runOnce(image, 0, model, scratch);
}

DetectionResult PalmImageEngine::_resultFrom(const YoloBox& b) {
  DetectionResult r;
  r.isRight = b.rightScore > b.leftScore;
  r.confidence = r.isRight ? b.rightScore : b.leftScore;
  r.angle = std::atan2(b.y1 - (b.y1 + b.y2) / 2, 0.0);
  r.leftScore = b.leftScore;
  r.rightScore = b.rightScore;
  r.rect = {clamp01(b.x1), clamp01(b.y1), clamp01(b.x2), clamp01(b.y2)};
  r.upright = b.quarterTurns == 0;
  r.handednessKnown = b.handednessKnown;
  return r;
}

}  // namespace mox::sdk
