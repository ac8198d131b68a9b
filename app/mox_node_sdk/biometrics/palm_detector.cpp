// The palm detector of PalmImageEngine: frame conversion, four orientations, one box.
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
  RgbImage canvas;
  int nw = 0, nh = 0, padX = 0, padY = 0;
};

Letterbox letterbox(const RgbImage& image, int side, Rgb fill) {
  Letterbox l;
  const double scale = double(side) / std::max(image.width(), image.height());
  l.nw = std::clamp(roundHalfAway(image.width() * scale), 1, side);
  l.nh = std::clamp(roundHalfAway(image.height() * scale), 1, side);
  l.padX = roundHalfAway((side - l.nw) / 2.0);
  l.padY = roundHalfAway((side - l.nh) / 2.0);
  l.canvas = RgbImage(side, side);
  l.canvas.fill(fill);
  l.canvas.drawImage(platform::image::resize(image, l.nw, l.nh, Interpolation::Nearest), l.padX,
                     l.padY);
  return l;
}

// Values byte / 255, pixel by pixel (R, G, B) or plane by plane.
std::vector<float> tensorOf(const RgbImage& canvas, bool planar) {
  const int side = canvas.width();
  const std::size_t plane = std::size_t(side) * side;
  std::vector<float> input(3 * plane);
  for (int y = 0; y < side; ++y) {
    const std::uint8_t* row = canvas.row(y);
    for (int x = 0; x < side; ++x) {
      for (int c = 0; c < 3; ++c) {
        const float v = row[x * 3 + c] / 255.0f;
        if (planar) {
          input[c * plane + std::size_t(y) * side + x] = v;
        } else {
          input[(std::size_t(y) * side + x) * 3 + c] = v;
        }
      }
    }
  }
  return input;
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

std::optional<YoloBox> runAnchorDetector(const RgbImage& image, nn::Model& model) {
  const Letterbox l = letterbox(image, kSsdSide, Rgb{0, 0, 0});
  const std::vector<float> input = tensorOf(l.canvas, false);
  const bool scoresFirst = model.outputShape(0)[2] == 1;
  std::vector<float> boxes(std::size_t(kSsdAnchors) * 18), scores(kSsdAnchors);
  const std::span<const float> ins[] = {input};
  const std::span<float> outs[] = {
      scoresFirst ? std::span<float>(scores) : std::span<float>(boxes),
      scoresFirst ? std::span<float>(boxes) : std::span<float>(scores)};
  model.run(ins, outs);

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

std::optional<YoloBox> runBoxDetector(const RgbImage& image, nn::Model& model) {
  const nn::Shape in = model.inputShape(0);
  if (in.size() != 4 || nn::elementCount(in) != std::size_t(3) * kYoloSide * kYoloSide) {
    throw std::runtime_error("detector input is not 320 × 320 × 3: " + nn::shapeText(in));
  }
  const nn::Shape outShape = model.outputShape(0);
  if (outShape.size() != 3 || outShape[1] < 6) {
    throw std::runtime_error("detector output is not 1 × C × N with C >= 6: " +
                             nn::shapeText(outShape));
  }
  const Letterbox l = letterbox(image, kYoloSide, kYoloFill);
  const std::vector<float> input = tensorOf(l.canvas, in[1] == 3);
  std::vector<float> output(nn::elementCount(outShape));
  std::vector<std::vector<float>> extra;
  std::vector<std::span<float>> outs{output};
  for (std::size_t k = 1; k < model.outputCount(); ++k) {
    extra.emplace_back(nn::elementCount(model.outputShape(k)));
    outs.emplace_back(extra.back());
  }
  const std::span<const float> ins[] = {input};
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
  if (request.rot != 0) image = platform::image::rotate(image, request.rot, Interpolation::Nearest);
  const auto box = _runYolo(image, *request.model);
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

std::optional<YoloBox> PalmImageEngine::_runYolo(const RgbImage& image, nn::Model& model) {
  std::optional<YoloBox> best;
  double bestScore = 0;
  int bestTurns = 0;
  for (int k = 0; k < 4; ++k) {
    const RgbImage turned = k == 0 ? image : platform::image::rotate(image, 90.0 * k);
    const auto box = runYoloSingle(turned, model);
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
  if (isAnchorDetector(model)) return runAnchorDetector(image, model);
  return runBoxDetector(image, model);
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
