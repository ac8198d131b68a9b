#pragma once
// The palm template: 128 doubles of unit length describing the crease texture of one enhanced
// palm frame (uniform local binary patterns over an 8 × 8 grid, a hand-shape block, a fixed
// seeded random projection). Deterministic: the same image bytes give the same 128 values on
// every installation, which is what lets nodes compare templates of different citizens.
//
// The pipeline runs on the thread pool. The projection matrix is built once per process, on
// first use (a function-local static, so concurrent first users wait for one build) and only
// read afterwards.

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/image/rgb_image.h"

namespace mox::sdk {

using platform::image::RgbImage;

struct PalmResult {
  std::vector<double> embedding;      // 128 values, unit length or all zero
  std::optional<json::Json> timings;  // microseconds per stretch, in pipeline order
};

// The worker's request. The embedding always passes the fixed landmarks of an upright palm
// centred in a 128 × 128 frame, so every photograph is cropped alike.
struct PalmRequest {
  QByteArray bytes;
  double imgW = 128, imgH = 128;
  double wristX = 64, wristY = 110;
  double indexX = 64, indexY = 20;
  double pinkyX = 100, pinkyY = 30;
  double thumbX = 25, thumbY = 50;
};

struct PalmReply {
  std::vector<double> embedding;
  QByteArray enhancedImage;  // always empty
  json::Json timings;
};

// A failed embedding: the text is the worker's diagnostic log, "DIAGNOSTIC LOG:" first.
class PalmEmbeddingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PalmEmbedder {
 public:
  static constexpr int kEmbeddingSize = 128;
  static constexpr int kTextureFeatures = 3776;  // 64 cells × 59 bins
  static constexpr int kShapeFeatures = 19;
  static constexpr int kFeatures = kTextureFeatures + kShapeFeatures;
  static constexpr int kWorkingSide = 384;

  PalmEmbedder() = delete;

  // Runs the pipeline on the thread pool; a failure arrives as PalmEmbeddingError. Callers
  // bound it with their own time limit.
  static QCoro::Task<PalmResult> embedInIsolate(QByteArray bytes);
  // The pipeline itself, on the calling thread.
  static PalmReply palmDnaIsolate(const PalmRequest& request);
  // Over a's indices; 0 when either vector has no length. A `b` shorter than `a` throws
  // std::out_of_range.
  static double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b);

 private:
  friend struct PalmEmbedderTestAccess;
  // Steps of the pipeline.
  static RgbImage _forceSize(const RgbImage& image, int width, int height);
  static RgbImage _extractGreenChannel(const RgbImage& image);
  static RgbImage _unsharpMask(const RgbImage& image);
  static RgbImage _gaussianBlur(const RgbImage& image);
  static RgbImage _clahe(const RgbImage& image);
  static std::vector<double> _lbp(const RgbImage& image);
  static std::vector<std::uint8_t> _chan(const RgbImage& image, int channel);
  static RgbImage _grayImage(int width, int height, const std::vector<std::uint8_t>& values);
  static std::vector<double> _geometry(double indexX, double indexY, double pinkyX, double pinkyY,
                                       double thumbX, double thumbY, double wristX, double wristY);
  static std::vector<double> _buildMatrix();
  static const std::vector<double>& _projectionMatrix();
  static std::vector<double> _project(const std::vector<double>& features);
  static std::vector<double> _l2Normalize(std::vector<double> vector);
};

}  // namespace mox::sdk
