#pragma once
// Burst selection for palm scans: each photograph of a short burst becomes a small upright,
// contrast-enhanced gray picture of the palm centre; the one with the most dark crease pixels
// wins. The work runs on the thread pool, never on the UI loop; nothing is kept between calls.

#include <QByteArray>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "nn/model.h"
#include "platform/image/rgb_image.h"

namespace mox::sdk {

using platform::image::RgbImage;

struct EngineCapture {
  QByteArray jpegBytes;  // 128 × 128 gray JPEG (quality 95; the fallback is black, quality 100)
  int creaseCount = 0;   // pixels of the enhanced picture below kCreaseLevel
};

struct BurstRequest {
  std::vector<QByteArray> frames;  // encoded photographs, in capture order
  double angleRad = 0.0;           // the palm's angle as the detector reported it
};

// What the palm detector reports for one frame.
struct DetectionResult {
  struct Rect {
    double left = 0, top = 0, right = 0, bottom = 0;  // fractions of the frame, in [0, 1]
  };
  double confidence = 0;  // the larger class score
  bool isRight = false;   // right score strictly greater than left
  double angle = 0;       // radians: -pi/2 when the box runs down the frame
  double leftScore = 0;
  double rightScore = 0;
  Rect rect;
  bool upright = true;  // found in the unturned frame
  // False when the model tells no hand side (it scores both sides alike).
  bool handednessKnown = true;

  double chiralityMargin() const { return std::abs(rightScore - leftScore); }
  bool handednessReliable() const { return chiralityMargin() >= 0.2; }
};

// One candidate box of the detector, in fractions of the picture it was found in.
struct YoloBox {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double leftScore = 0, rightScore = 0;
  int quarterTurns = 0;
  bool handednessKnown = true;
};

// A camera preview frame in YUV 4:2:0 planes, and the model to run on it.
struct YuvRequest {
  QByteArray y, u, v;
  int w = 0, h = 0;
  int yStride = 0, uvStride = 0;
  int uvPix = 1;  // 1: separate chroma planes, 2: interleaved chroma
  int rot = 0;    // degrees to turn the frame, clockwise
  // Held by the job: a model replaced meanwhile stays alive until the job ends.
  std::shared_ptr<nn::Model> model;
};

struct JpegRequest {
  QByteArray bytes;
  std::shared_ptr<nn::Model> model;
};

class PalmImageEngine {
 public:
  // --- Palm detection -------------------------------------------------------------------
  // The loaded detector, for the life of the services; empty while no model file could be
  // loaded. Loaded on the first detection.
  static std::shared_ptr<nn::Model> detector();
  // Uses this model (or none) instead of the model file, for the life of the services.
  static void useDetector(std::shared_ptr<nn::Model> model);

  // Both give nothing when no palm is found, the model is missing or anything fails. One
  // detection at a time: the callers skip frames while one runs.
  static QCoro::Task<std::optional<DetectionResult>> detectPalmFromYuv(QByteArray y, QByteArray u,
                                                                       QByteArray v, int w, int h,
                                                                       int yStride, int uvStride,
                                                                       int uvPix, int rot);
  static QCoro::Task<std::optional<DetectionResult>> detectPalmFast(QByteArray bytes);
  // One pass of the detector over the picture as it stands, on the calling thread.
  static std::optional<YoloBox> runYoloSingle(const RgbImage& image, nn::Model& model);

  // --- Burst selection ------------------------------------------------------------------
  static constexpr int kSide = 128;
  static constexpr int kCreaseLevel = 80;
  static constexpr int kMinCreaseCount = 30;
  // A picture with nothing in it (flat, black, a covered lens) equalises to a dark interior
  // under a bright one-pixel ring: 15,876 of 16,384 pixels count as creases, black 16,384.
  // Photographs of palms and of textured surfaces stay far below; the generated palm fixtures
  // of tools/palm-separation score at most about half the picture.
  static constexpr int kMaxCreaseCount = 12'000;

  PalmImageEngine() = delete;

  // The best capture of the burst, or the fallback capture when no frame can be processed or
  // the worker fails. No time limit of its own.
  static QCoro::Task<EngineCapture> processBurst(std::vector<QByteArray> frames, double angleRad);
  // The gate both palm scans apply before embedding: too few creases (blurred, too far) or
  // implausibly many (nothing in the picture). Callers show their "too blurry" text.
  static bool isTooBlurry(const EngineCapture& capture);

  static EngineCapture fallbackCapture();
  // The burst selection itself, on the calling thread.
  static EngineCapture burstIsolate(const BurstRequest& request);

 private:
  friend struct PalmImageEngineTestAccess;

  static std::optional<DetectionResult> _detectYuvIsolate(const YuvRequest& request);
  static std::optional<DetectionResult> _detectIsolate(const JpegRequest& request);
  static RgbImage _yuvToRgb(const YuvRequest& request);
  // The detector over the four quarter turns of the picture, starting `baseTurns` quarters
  // clockwise from upright; a box found after further turns is reported as a central one.
  static std::optional<YoloBox> _runYolo(const RgbImage& image, nn::Model& model,
                                         int baseTurns = 0);
  static DetectionResult _resultFrom(const YoloBox& box);

  // The selection with another frame processor (tests).
  static EngineCapture _burstIsolate(
      const BurstRequest& request,
      const std::function<EngineCapture(const QByteArray&, double)>& processFrame);
  // One frame; throws std::runtime_error("Could not decode frame") or the codec's error.
  static EngineCapture _processFrame(const QByteArray& bytes, double angleRad);

  // Filters: a new picture of the input's size. They read red (_green reads green); outputs are
  // gray, except _blur3 whose value is in red only.
  static RgbImage _green(const RgbImage& image);
  static RgbImage _blur3(const RgbImage& image);
  static RgbImage _unsharp(const RgbImage& image);
  static RgbImage _clahe(const RgbImage& image);
};

}  // namespace mox::sdk
