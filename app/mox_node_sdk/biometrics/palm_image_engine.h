#pragma once
// Burst selection for palm scans: each photograph of a short burst becomes a small upright,
// contrast-enhanced gray picture of the palm centre; the one with the most dark crease pixels
// wins. The work runs on the thread pool, never on the UI loop; nothing is kept between calls.

#include <QByteArray>

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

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

class PalmImageEngine {
 public:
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
  static EngineCapture _burstIsolate(const BurstRequest& request);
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
