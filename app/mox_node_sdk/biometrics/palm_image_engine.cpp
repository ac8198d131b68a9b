/*
 * Reduces a burst of palm photographs to the one enhanced picture with the most dark pixels.
 * processBurst sends the frames to a pool job; there burstIsolate runs _processFrame on each and
 * keeps the highest count, and the fallback capture stands in when nothing usable remains. Callers
 * can then put the result through isTooBlurry. The filters run in a fixed order, green, sharpen,
 * equalise, and pass gray values on in the red channel.
 */
#include "biometrics/palm_image_engine.h"

#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorofuture.h>

#include "platform/image/image_codec.h"
#include "platform/image/image_ops.h"

namespace mox::sdk {
namespace {

using platform::image::ImageCodec;
using platform::image::Interpolation;

constexpr int kCaptureJpegQuality = 95;

// The cast drops the fraction, so callers that want the nearest value round first.
std::uint8_t clampByte(double value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
}

void setGray(std::uint8_t* px, std::uint8_t value) {
  px[0] = px[1] = px[2] = value;
}

// The centre square of side floor(min(w, h) · fraction).
RgbImage centreSquare(const RgbImage& image, double fraction) {
  // A 1000 × 800 picture with fraction 0.75 gives a side of 600 with its corner at (200, 100).
  const int side = static_cast<int>(std::min(image.width(), image.height()) * fraction);
  const int x = static_cast<int>(image.width() / 2.0 - side / 2.0);
  const int y = static_cast<int>(image.height() / 2.0 - side / 2.0);
  return image.crop(x, y, side, side);
}

}  // namespace

bool PalmImageEngine::isTooBlurry(const EngineCapture& capture) {
  return capture.creaseCount < kMinCreaseCount || capture.creaseCount > kMaxCreaseCount;
}

// Its count of 0 lies below kMinCreaseCount, so isTooBlurry rejects it.
EngineCapture PalmImageEngine::fallbackCapture() {
  return {ImageCodec::encodeJpeg(RgbImage(kSide, kSide)), 0};
}

QCoro::Task<EngineCapture> PalmImageEngine::processBurst(std::vector<QByteArray> frames,
                                                         double angleRad) {
  BurstRequest request{std::move(frames), angleRad};
  // The worker answers with nothing on any failure; the fallback is made here.
  auto future = QtConcurrent::run([request = std::move(request)]() -> std::optional<EngineCapture> {
    try {
      return burstIsolate(request);
    } catch (...) {
      // burstIsolate already absorbs std::exception for each frame; this catches whatever else
      // leaves it.
      return std::nullopt;
    }
  });
  std::optional<EngineCapture> best = co_await future;
  co_return best ? std::move(*best) : fallbackCapture();
}

EngineCapture PalmImageEngine::burstIsolate(const BurstRequest& request) {
  return _burstIsolate(request, &PalmImageEngine::_processFrame);
}

EngineCapture PalmImageEngine::_burstIsolate(
    const BurstRequest& request,
    const std::function<EngineCapture(const QByteArray&, double)>& processFrame) {
  std::optional<EngineCapture> best;
  // Starts below 0, so that a frame without any dark pixel still beats having no capture.
  int bestCount = -1;
  for (const QByteArray& frame : request.frames) {
    try {
      EngineCapture capture = processFrame(frame, request.angleRad);
      // Only a strictly greater count replaces the best: the earliest frame wins a tie.
      if (capture.creaseCount > bestCount) {
        bestCount = capture.creaseCount;
        best = std::move(capture);
      }
    } catch (const std::exception&) {
      // A frame that cannot be processed is skipped; the rest of the burst still counts.
    }
  }
  return best ? std::move(*best) : fallbackCapture();
}

EngineCapture PalmImageEngine::_processFrame(const QByteArray& bytes, double angleRad) {
  auto decoded = ImageCodec::decode(bytes);
  if (!decoded) throw std::runtime_error("Could not decode frame");
  // Cuts away the surroundings before the turn, which leaves fewer pixels to rotate.
  RgbImage image = centreSquare(*decoded, 0.7);
  // The detector reports -pi/2 for an upright palm, which leaves the frame as it is.
  const double degrees = -90.0 - angleRad * 180.0 / std::numbers::pi;
  image = platform::image::rotate(image, degrees, Interpolation::Linear);
  // Only the centre is kept, because a turn by an odd angle can leave corners without picture
  // content.
  image = centreSquare(image, 0.75);
  image = platform::image::resize(image, kSide, kSide, Interpolation::Cubic);
  const RgbImage enhanced = _clahe(_unsharp(_green(image)));
  int creases = 0;
  for (int y = 0; y < enhanced.height(); ++y) {
    const std::uint8_t* row = enhanced.row(y);
    // Counted before the JPEG encoding, so compression does not affect which frame wins.
    for (int x = 0; x < enhanced.width(); ++x) creases += row[x * 3] < kCreaseLevel;
  }
  return {ImageCodec::encodeJpeg(enhanced, kCaptureJpegQuality), creases};
}

RgbImage PalmImageEngine::_green(const RgbImage& image) {
  RgbImage out(image.width(), image.height());
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* in = image.row(y);
    std::uint8_t* row = out.row(y);
    for (int x = 0; x < image.width(); ++x) setGray(row + x * 3, in[x * 3 + 1]);
  }
  return out;
}

RgbImage PalmImageEngine::_blur3(const RgbImage& image) {
  static constexpr std::array<int, 9> kKernel = {1, 2, 1, 2, 4, 2, 1, 2, 1};
  RgbImage out(image.width(), image.height());
  // Starting one pixel in keeps the 3 × 3 window inside the picture without clamping.
  for (int y = 1; y < image.height() - 1; ++y) {
    std::uint8_t* row = out.row(y);
    for (int x = 1; x < image.width() - 1; ++x) {
      int sum = 0;
      for (int j = -1; j <= 1; ++j) {
        const std::uint8_t* in = image.row(y + j);
        for (int i = -1; i <= 1; ++i) sum += kKernel[(j + 1) * 3 + i + 1] * in[(x + i) * 3];
      }
      // Truncating division; the outer ring stays black.
      row[x * 3] = static_cast<std::uint8_t>(std::clamp(sum / 16, 0, 255));
    }
  }
  return out;
}

RgbImage PalmImageEngine::_unsharp(const RgbImage& image) {
  const RgbImage blurred = _blur3(image);
  RgbImage out(image.width(), image.height());
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* in = image.row(y);
    const std::uint8_t* b = blurred.row(y);
    std::uint8_t* row = out.row(y);
    for (int x = 0; x < image.width(); ++x) {
      // On the outer ring the blur is 0, so the result is 2.8 times the input: 50 becomes 140, and
      // anything from 92 up is capped at 255.
      const double p = in[x * 3];
      setGray(row + x * 3, clampByte(std::round(p + (p - b[x * 3]) * 1.8)));
    }
  }
  return out;
}

RgbImage PalmImageEngine::_clahe(const RgbImage& image) {
  // A global histogram equalisation: no tiles, no clipping.
  std::array<long, 256> cumulative{};
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* in = image.row(y);
    for (int x = 0; x < image.width(); ++x) ++cumulative[in[x * 3]];
  }
  // Each entry becomes the number of pixels at or below that level.
  for (int v = 1; v < 256; ++v) cumulative[v] += cumulative[v - 1];
  long cmin = 1;
  for (long c : cumulative) {
    if (c > 0) {
      cmin = c;
      break;
    }
  }
  const long pixels = long(image.width()) * image.height();
  // In a flat picture cmin equals pixels; the minimum of 1 avoids dividing by 0, and each pixel
  // maps to 0.
  const long denominator = std::max(pixels - cmin, 1L);
  RgbImage out(image.width(), image.height());
  for (int y = 0; y < image.height(); ++y) {
    const std::uint8_t* in = image.row(y);
    std::uint8_t* row = out.row(y);
    for (int x = 0; x < image.width(); ++x) {
      // Spreads the levels over 0..255: the darkest present maps to 0, the brightest to 255. Of
      // 16,384 pixels with cmin 100, a cumulative count of 8,242 gives 8,142 × 255 / 16,284 = 127.
      const long mapped = (cumulative[in[x * 3]] - cmin) * 255 / denominator;
      setGray(row + x * 3, static_cast<std::uint8_t>(std::clamp(mapped, 0L, 255L)));
    }
  }
  return out;
}

}  // namespace mox::sdk
