/*
 * Loads the two face models, finds the best-scoring face in a picture and turns a face rectangle
 * into a vector of length one. loadModels fills the two slots kept by ModelFiles; detectFace and
 * embedFromJpeg each hold one of those models, read the picture on the thread pool, then decode it
 * and run the model after the await. The rectangle from detectFace can be passed unchanged to
 * embedFromJpeg. While a slot is empty, the call that needs it returns nothing.
 */
#include "biometrics/face_engine.h"

#include <QFile>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <qcoro/qcorofuture.h>

#include "biometrics/model_files.h"
#include "platform/diag.h"
#include "platform/image/image_codec.h"
#include "platform/image/image_ops.h"

namespace mox::sdk {
namespace {

using platform::image::ImageCodec;
using platform::image::Interpolation;

constexpr int kMinCrop = 16;
// The crop's side is the face's longer side times this: a 200 pixel face gets a 250 pixel crop, 25
// pixels of margin on each side.
constexpr double kCropScale = 1.25;

int roundHalfAway(double v) {
  return static_cast<int>(std::lround(v));
}

QCoro::Task<QByteArray> readFile(QString path) {
  // Kept in a variable: g++ 12 mishandles a temporary future awaited in place.
  auto future = QtConcurrent::run([path] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      throw std::runtime_error("cannot read " + path.toStdString());
    }
    return file.readAll();
  });
  co_return co_await future;
}

// Nothing for bytes no decoder accepts (also a damaged JPEG).
std::optional<RgbImage> decode(const QByteArray& bytes) {
  try {
    return ImageCodec::decode(bytes);
  } catch (const platform::image::ImageError&) {
    return std::nullopt;
  }
}

// Reading, hashing and planning a model takes a while: it runs on the thread pool, and the
// slot is filled back on the caller's thread, unless the services ended meanwhile.
QCoro::Task<void> load(std::shared_ptr<nn::Model> LoadedModels::*slot, const ModelFile& file,
                       const QString& loaded, const QString& failed) {
  // A filled slot skips the job and goes straight to the success line.
  if (!(ModelFiles::loaded().*slot)) {
    const auto alive = ModelFiles::loaded().lifeline.token();
    // The folder is looked up on the caller's thread, because the ModelFiles state belongs to that
    // thread; the job works on copies.
    auto future = QtConcurrent::run([file, folder = ModelFiles::folder()] {
      QString error;
      std::shared_ptr<nn::Model> model = ModelFiles::load(folder, file, &error);
      return std::make_pair(model, error);
    });
    auto [model, error] = co_await future;
    // The token must be checked before ModelFiles::loaded() is used again, since the state may
    // have ended during the wait.
    if (!alive) co_return;
    auto& kept = ModelFiles::loaded().*slot;
    // If another call or useModels filled the slot meanwhile, a failed load is not reported.
    if (!model && !kept) {
      platform::diagLine(failed + error);
      co_return;
    }
    if (!kept) kept = std::move(model);  // a call that finished first keeps its model
  }
  platform::diagLine(loaded);
}

}  // namespace

std::shared_ptr<nn::Model> FaceEngine::detector() {
  return ModelFiles::loaded().faceDetector;
}
std::shared_ptr<nn::Model> FaceEngine::embedder() {
  return ModelFiles::loaded().faceEmbedder;
}

// A null model empties its slot, so a later loadModels reads the file for it. A load still running
// does not overwrite a model set here.
void FaceEngine::useModels(std::shared_ptr<nn::Model> detector,
                           std::shared_ptr<nn::Model> embedder) {
  ModelFiles::loaded().faceDetector = std::move(detector);
  ModelFiles::loaded().faceEmbedder = std::move(embedder);
}

QCoro::Task<void> FaceEngine::loadModels() {
  // load returns normally even when the services ended during it, so this method needs its own
  // token before starting the second load.
  const auto alive = ModelFiles::loaded().lifeline.token();
  co_await load(&LoadedModels::faceEmbedder, ModelFiles::kFaceEmbedder,
                QStringLiteral("mobilefacenet.tflite loaded (112×112 → 192-d embedding)"),
                QStringLiteral("FaceEngine: failed to load mobilefacenet: "));
  if (!alive) co_return;
  co_await load(&LoadedModels::faceDetector, ModelFiles::kFaceDetector,
                QStringLiteral("blazeface_short.tflite loaded (128×128 face detection)"),
                QStringLiteral("FaceEngine: failed to load blazeface: "));
}

QCoro::Task<std::optional<FaceDetection>> FaceEngine::detectFace(QString path) {
  // This reference keeps the model alive across the await, even if useModels replaces it
  // meanwhile.
  const std::shared_ptr<nn::Model> model = detector();
  if (!model) co_return std::nullopt;
  try {
    const QByteArray bytes = co_await readFile(path);
    const auto picture = decode(bytes);
    if (!picture) co_return std::nullopt;
    co_return runBlazeFace(*picture, *model);
  } catch (const std::exception& e) {
    platform::diagLine(QStringLiteral("FaceEngine.detectFace: ") + QString::fromUtf8(e.what()));
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<std::vector<double>>> FaceEngine::embedFromJpeg(
    QString path, std::array<double, 4> face) {
  const std::shared_ptr<nn::Model> model = embedder();
  if (!model) co_return std::nullopt;
  try {
    const QByteArray bytes = co_await readFile(path);
    const auto picture = decode(bytes);
    if (!picture) co_return std::nullopt;
    co_return embed(*picture, face, *model);
  } catch (const std::exception& e) {
    platform::diagLine(QStringLiteral("FaceEngine.embedFromJpeg: ") + QString::fromUtf8(e.what()));
    co_return std::nullopt;
  }
}

std::optional<FaceDetection> FaceEngine::runBlazeFace(const RgbImage& picture, nn::Model& model) {
  constexpr int side = kDetectorSide;
  const int W = picture.width(), H = picture.height();
  // The smaller ratio makes the whole picture fit with its proportions kept. For 640 × 480 it is
  // 0.2, giving 128 × 96 with padX 0 and padY 16.
  const double scale = std::min(double(side) / W, double(side) / H);
  const int w = std::clamp(roundHalfAway(W * scale), 1, side);
  const int h = std::clamp(roundHalfAway(H * scale), 1, side);
  const RgbImage resized = platform::image::resize(picture, w, h, Interpolation::Nearest);
  const int padX = (side - w) / 2, padY = (side - h) / 2;

  // Bytes map to -1..1, so the zeros left in the padding stand for mid-grey, not black.
  std::vector<float> input(std::size_t(side) * side * 3, 0.0f);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = resized.row(y);
    float* dst = input.data() + (std::size_t(y + padY) * side + padX) * 3;
    for (int i = 0; i < w * 3; ++i) dst[i] = row[i] / 127.5f - 1.0f;
  }
  std::vector<float> regressors(std::size_t(kAnchors) * 16, 0.0f), scores(kAnchors, 0.0f);
  // The buffers have fixed sizes and order, regressors first, so a model of another shape is
  // refused before it runs.
  if (model.outputCount() != 2 || nn::elementCount(model.outputShape(0)) != regressors.size() ||
      nn::elementCount(model.outputShape(1)) != scores.size()) {
    throw std::runtime_error("face detector outputs are not [1, 896, 16] and [1, 896, 1]");
  }
  const std::span<const float> ins[] = {input};
  const std::span<float> outs[] = {regressors, scores};
  model.run(ins, outs);

  int best = -1;
  // The threshold rises to each new best probability, so one pass leaves the highest score, and
  // the first anchor wins a tie.
  double threshold = kScoreThreshold;
  for (int i = 0; i < kAnchors; ++i) {
    const double s = std::clamp<double>(scores[i], -80.0, 80.0);
    const double p = 1.0 / (1.0 + std::exp(-s));
    if (p > threshold) {
      best = i;
      threshold = p;
    }
  }
  if (best < 0) return std::nullopt;
  double cx, cy;
  // The first 512 anchors are the 16 × 16 grid, the other 384 the 8 × 8 grid. Anchor 37 is cell
  // 18, column 2 and row 1, so its centre is (0.15625, 0.09375).
  if (best < 512) {  // 16 × 16 cells, 2 anchors each
    const int cell = best / 2;
    cx = (cell % 16 + 0.5) / 16;
    cy = (cell / 16 + 0.5) / 16;
  } else {  // 8 × 8 cells, 6 anchors each
    const int cell = (best - 512) / 6;
    cx = (cell % 8 + 0.5) / 8;
    cy = (cell / 8 + 0.5) / 8;
  }
  // Each anchor has 16 values; the first four are the centre's offset and the box size, in input
  // pixels.
  const float* r = regressors.data() + std::size_t(best) * 16;
  const double xc = cx + r[0] / double(side), yc = cy + r[1] / double(side);
  const double bw = r[2] / double(side), bh = r[3] / double(side);
  const auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
  FaceDetection face;
  // Takes the padding off and divides by the scaled picture's size. With padY 16 and h 96, a top
  // edge at input row 32 becomes 16 / 96, about 0.17.
  face.rect = {
      clamp01(((xc - bw / 2) * side - padX) / w), clamp01(((yc - bh / 2) * side - padY) / h),
      clamp01(((xc + bw / 2) * side - padX) / w), clamp01(((yc + bh / 2) * side - padY) / h)};
  // Clamping can flatten a box that lies mostly in the padding or outside the picture.
  if (face.rect[2] - face.rect[0] <= 0.01 || face.rect[3] - face.rect[1] <= 0.01) {
    return std::nullopt;
  }
  return face;
}

std::optional<std::vector<double>> FaceEngine::embed(const RgbImage& picture,
                                                     std::array<double, 4> face, nn::Model& model) {
  const int W = picture.width(), H = picture.height();
  for (double v : face) {
    if (!std::isfinite(v)) throw std::runtime_error("face rectangle is not a number");
  }
  auto [left, top, right, bottom] = face;
  // Fractions from detectFace never exceed 1, so a right or bottom edge above 1.5 marks the whole
  // rectangle as pixels: 320 in a 640 wide picture becomes 0.5.
  if (right > 1.5 || bottom > 1.5) {  // pixels
    left = std::clamp(left / W, 0.0, 1.0);
    top = std::clamp(top / H, 0.0, 1.0);
    right = std::clamp(right / W, 0.0, 1.0);
    bottom = std::clamp(bottom / H, 0.0, 1.0);
  }
  // std::clamp below needs its lower bound, kMinCrop, to be no greater than the picture's shorter
  // side.
  if (std::min(W, H) < kMinCrop) {
    throw std::runtime_error("picture smaller than the smallest face crop");
  }
  const double sideLength = std::max(W * (right - left), H * (bottom - top));
  const int size = std::clamp(roundHalfAway(kCropScale * sideLength), kMinCrop, std::min(W, H));
  const int cx = roundHalfAway((left + (right - left) / 2) * W);
  const int cy = roundHalfAway((top + (bottom - top) / 2) * H);
  // A crop reaching past an edge is shifted inward, not shrunk. As size is at most the shorter
  // side, W - size and H - size cannot be negative.
  const int x0 = std::clamp(cx - size / 2, 0, W - size);
  const int y0 = std::clamp(cy - size / 2, 0, H - size);
  const RgbImage crop = platform::image::resize(picture.crop(x0, y0, size, size), kEmbedderSide,
                                                kEmbedderSide, Interpolation::Nearest);

  std::vector<float> input(std::size_t(kEmbedderSide) * kEmbedderSide * 3);
  for (int y = 0; y < kEmbedderSide; ++y) {
    const std::uint8_t* row = crop.row(y);
    for (int i = 0; i < kEmbedderSide * 3; ++i) {
      // This scaling differs from the detector's: 0 and 255 become about -0.996 and 0.996.
      input[std::size_t(y) * kEmbedderSide * 3 + i] = (row[i] - 127.5f) / 128.0f;
    }
  }
  std::vector<float> output(kEmbeddingSize, 0.0f);
  if (model.outputCount() != 1 || nn::elementCount(model.outputShape(0)) != output.size()) {
    throw std::runtime_error("face embedder output is not [1, 192]");
  }
  const std::span<const float> ins[] = {input};
  const std::span<float> outs[] = {output};
  model.run(ins, outs);

  double sum = 0;
  for (float v : output) sum += double(v) * v;
  const double norm = std::sqrt(sum);
  // A vector this close to zero has no usable direction, and dividing by its norm would blow up
  // noise.
  if (norm < 1e-6) return std::nullopt;
  std::vector<double> embedding(kEmbeddingSize);
  for (int i = 0; i < kEmbeddingSize; ++i) embedding[i] = output[i] / norm;
  return embedding;
}

}  // namespace mox::sdk
