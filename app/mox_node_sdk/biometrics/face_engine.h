#pragma once
// Finds a face in a picture and turns it into a 192-value embedding, on the device, with a
// short-range face detector (128 × 128 input, 896 anchors) and a face embedder (112 × 112
// input). Everything runs in the caller's turn of the UI loop, so the two models are never run
// by two calls at once. Failures are a null result and, where something was caught, one
// diagnostic line; nothing throws to the caller.

#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "nn/model.h"
#include "platform/image/rgb_image.h"

namespace mox::sdk {

using platform::image::RgbImage;

struct FaceDetection {
  // Left, top, right, bottom as fractions of the picture's width and height.
  std::array<double, 4> rect{};
};

class FaceEngine {
 public:
  static constexpr int kDetectorSide = 128;
  static constexpr int kAnchors = 896;
  static constexpr int kEmbedderSide = 112;
  static constexpr int kEmbeddingSize = 192;
  static constexpr double kScoreThreshold = 0.55;

  FaceEngine() = delete;

  // Loads each model not loaded yet; a failure leaves its slot empty for the next call.
  static QCoro::Task<void> loadModels();
  static QCoro::Task<std::optional<FaceDetection>> detectFace(QString path);
  // `face` is left, top, right, bottom: fractions as detectFace gives them, or pixels.
  static QCoro::Task<std::optional<std::vector<double>>> embedFromJpeg(QString path,
                                                                       std::array<double, 4> face);

  // The two models' passes on a decoded picture, on the calling thread.
  static std::optional<FaceDetection> runBlazeFace(const RgbImage& picture, nn::Model& model);
  static std::optional<std::vector<double>> embed(const RgbImage& picture,
                                                  std::array<double, 4> face, nn::Model& model);

  static std::shared_ptr<nn::Model> detector();
  static std::shared_ptr<nn::Model> embedder();
  // Uses these models (or none) instead of loading the files, for the life of the services.
  static void useModels(std::shared_ptr<nn::Model> detector, std::shared_ptr<nn::Model> embedder);
};

}  // namespace mox::sdk
