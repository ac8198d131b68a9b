#pragma once
// The palm engine's steps, for the tests that try them one at a time.

#include <QByteArray>

#include <functional>
#include <optional>

#include "biometrics/palm_image_engine.h"

namespace mox::sdk {

struct PalmImageEngineTestAccess {
  static std::optional<DetectionResult> detectIsolate(const JpegRequest& request) {
    return PalmImageEngine::_detectIsolate(request);
  }
  static RgbImage yuvToRgb(const YuvRequest& request) {
    return PalmImageEngine::_yuvToRgb(request);
  }
  // The detector over the four turns of the picture.
  static std::optional<YoloBox> runYolo(const RgbImage& image, nn::Model& model) {
    return PalmImageEngine::_runYolo(image, model);
  }
  static DetectionResult resultFrom(const YoloBox& box) {
    return PalmImageEngine::_resultFrom(box);
  }

  // The burst selection with a frame processor of the test's own.
  static EngineCapture burstIsolate(
      const BurstRequest& request,
      const std::function<EngineCapture(const QByteArray&, double)>& processFrame) {
    return PalmImageEngine::_burstIsolate(request, processFrame);
  }
  static EngineCapture processFrame(const QByteArray& bytes, double angleRad) {
    return PalmImageEngine::_processFrame(bytes, angleRad);
  }
  static RgbImage green(const RgbImage& image) { return PalmImageEngine::_green(image); }
  static RgbImage unsharp(const RgbImage& image) { return PalmImageEngine::_unsharp(image); }
};

}  // namespace mox::sdk
