// The palm burst selection and the palm template: the fixed values the pipeline must reproduce
// (shape block, first matrix element, flat-picture templates, crease counts of empty frames),
// the selection rules, the turn of the detector's angle, diagnostics and determinism.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QtConcurrent/QtConcurrent>

#include <cmath>
#include <numbers>

#include "biometrics/palm_embedder.h"
#include "biometrics/palm_image_engine.h"
#include "biometrics/palm_image_engine_access.h"
#include "common/crypto/crypto.h"
#include "platform/image/image_codec.h"
#include "platform/image/image_ops.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {

// Feeds synthetic pictures to PalmImageEngine and PalmEmbedder and compares the results with fixed
// numbers, or with a second run that must agree. The burst tests take encoded frames and a
// detector angle and look at the JPEG and crease count that come back; the template tests take
// encoded pictures and look at vectors of doubles. Helpers make the pictures in memory, so no
// image files are needed. This struct forwards to the embedder's inner steps, so that a shifted
// template can be traced to the shape block, the histograms or the matrix.
struct PalmEmbedderTestAccess {
  static std::vector<double> geometry(double indexX, double indexY, double pinkyX, double pinkyY,
                                      double thumbX, double thumbY, double wristX, double wristY) {
    return PalmEmbedder::_geometry(indexX, indexY, pinkyX, pinkyY, thumbX, thumbY, wristX, wristY);
  }
  static const std::vector<double>& projectionMatrix() { return PalmEmbedder::_projectionMatrix(); }
  static std::vector<double> lbp(const RgbImage& image) { return PalmEmbedder::_lbp(image); }
};

namespace {

using mox::testing::runTask;
using platform::image::ImageCodec;
using platform::image::Rgb;

// Lossless bytes of a picture, so a test sees exactly the pixels it made.
QByteArray png(const RgbImage& image) {
  // QImage only wraps the pixel buffer here, so image has to outlive q. The stride of width * 3 is
  // passed because QImage otherwise expects each row to be padded to a multiple of four bytes.
  QImage q(image.rgbBytes().data(), image.width(), image.height(), image.width() * 3,
           QImage::Format_RGB888);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  q.save(&buffer, "PNG");
  return bytes;
}

RgbImage flat(int w, int h, Rgb colour) {
  RgbImage out(w, h);
  out.fill(colour);
  return out;
}

// A textured, asymmetric picture from integer arithmetic alone.
RgbImage pattern(int w, int h) {
  RgbImage out(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // With x = 10 and y = 2 the sum is 100 + 60 + 14 + 40 = 214, which gives the pixel (41, 214,
      // 107). The x / 9 step adds hard vertical edges, and the modulus keeps v within 0 to 250.
      const auto v = std::uint8_t((x * x + 3 * x * y + 7 * y + (x / 9) * 40) % 251);
      out.setPixel(x, y, {std::uint8_t(255 - v), v, std::uint8_t(v / 2)});
    }
  }
  return out;
}

// Hashes the raw bytes of the doubles, so a change in the last bit of one value changes the
// digest, which a comparison with a tolerance would let through.
std::string templateDigest(const std::vector<double>& t) {
  return crypto::sha256Hex(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size() * sizeof(double)));
}

// ---- burst selection ------------------------------------------------------------------

TEST(PalmBurst, EmptyBurstAndUnreadableFramesGiveTheBlackFallback) {
  for (const std::vector<QByteArray>& frames :
       {std::vector<QByteArray>{}, std::vector<QByteArray>{"junk", QByteArray()}}) {
    // An angle of -pi/2 stands for an upright hand, so no turn is mixed into the expected result.
    const EngineCapture capture = runTask(PalmImageEngine::processBurst(frames, -M_PI / 2));
    EXPECT_EQ(capture.creaseCount, 0);
    EXPECT_EQ(capture.jpegBytes, ImageCodec::encodeJpeg(RgbImage(128, 128), 100));
    EXPECT_TRUE(PalmImageEngine::isTooBlurry(capture));
  }
}

TEST(PalmBurst, TheStrictlyBestFrameWinsAndTheFirstUsableFrameCounts) {
  // The frame's text serves as both its picture and its score, so the chosen frame can be read
  // back from jpegBytes. The throw plays a frame that cannot be decoded, which the selection must
  // skip without ending the burst.
  auto byName = [](const QByteArray& frame, double) -> EngineCapture {
    if (frame == "broken") throw std::runtime_error("Could not decode frame");
    return {frame, frame.toInt()};
  };
  struct Case {
    std::vector<QByteArray> frames;
    QByteArray chosen;
  };
  // The case "broken", "0" shows that a score of 0 still wins when it is the first usable one, so
  // the running best cannot start at 0 with a strict comparison.
  for (const Case& c : {Case{{"410", "520", "520"}, "520"}, Case{{"broken", "0"}, "0"},
                        Case{{"7", "broken", "9"}, "9"}}) {
    const EngineCapture capture = PalmImageEngineTestAccess::burstIsolate({c.frames, 0.0}, byName);
    EXPECT_EQ(capture.jpegBytes, c.chosen);
  }
  // Of 410, 520, 520 it is the second frame, not the third.
  int calls = 0;
  // Returns the call's ordinal as the picture, because two frames scored 520 would look alike by
  // name. The answer "2" holds only if frames are processed in order and a tie keeps the earlier
  // one.
  auto numbered = [&](const QByteArray& frame, double) -> EngineCapture {
    return {QByteArray::number(++calls), frame.toInt()};
  };
  EXPECT_EQ(
      PalmImageEngineTestAccess::burstIsolate({{"410", "520", "520"}, 0.0}, numbered).jpegBytes,
      "2");
}

TEST(PalmBurst, FlatAndBlackFramesScoreAlmostEveryPixelAndAreRejected) {
  struct Case {
    Rgb colour;
    int creases;
  };
  // 15'876 is 126 * 126, the 128 by 128 picture without its one-pixel ring, and 16'384 is 128 *
  // 128. In a black frame the ring has no brightness to gain, so it counts as well.
  for (const Case& c :
       {Case{{120, 90, 60}, 15'876}, Case{{250, 250, 250}, 15'876}, Case{{0, 0, 0}, 16'384}}) {
    for (const QByteArray& bytes :
         {png(flat(640, 480, c.colour)), ImageCodec::encodeJpeg(flat(640, 480, c.colour))}) {
      const EngineCapture capture = PalmImageEngineTestAccess::processFrame(bytes, -M_PI / 2);
      EXPECT_EQ(capture.creaseCount, c.creases);
      // Rejection works at both ends: a count of 0 is refused in the empty burst test, and so is a
      // count close to the whole picture here.
      EXPECT_TRUE(PalmImageEngine::isTooBlurry(capture));
    }
  }
  // The ring of a flat frame turns brighter under the unsharp mask while the inside keeps it.
  const RgbImage sharpened =
      PalmImageEngineTestAccess::unsharp(PalmImageEngineTestAccess::green(flat(8, 8, {0, 50, 0})));
  // Pixel (3, 3) lies inside and keeps 50, while (0, 5) lies on the left edge and rises to 140.
  // All three channels are equal because the green step spreads that channel over the others.
  EXPECT_EQ(sharpened.pixel(3, 3), (Rgb{50, 50, 50}));
  EXPECT_EQ(sharpened.pixel(0, 5), (Rgb{140, 140, 140}));
  // The lower limit is inclusive: exactly kMinCreaseCount passes and one less fails.
  EXPECT_FALSE(PalmImageEngine::isTooBlurry({{}, PalmImageEngine::kMinCreaseCount}));
  EXPECT_TRUE(PalmImageEngine::isTooBlurry({{}, PalmImageEngine::kMinCreaseCount - 1}));
}

TEST(PalmBurst, TheDetectorAngleTurnsTheFrame) {
  // A square picture keeps its size under quarter turns, so only the direction of the turn can
  // change the result.
  const RgbImage square = pattern(200, 200);
  const auto process = [](const RgbImage& image, double angle) {
    return PalmImageEngineTestAccess::processFrame(png(image), angle);
  };
  const EngineCapture upright = process(square, -M_PI / 2);
  EXPECT_GT(upright.creaseCount, 0);
  // 0: a quarter turn anticlockwise; pi/2: half a turn.
  EXPECT_EQ(process(square, 0.0).jpegBytes,
            process(platform::image::rotate(square, -90), -M_PI / 2).jpegBytes);
  EXPECT_EQ(process(square, M_PI / 2).jpegBytes,
            process(platform::image::rotate(square, 180), -M_PI / 2).jpegBytes);
  // Without this check, an engine that ignored the angle and a picture that looked alike from
  // every side could go unnoticed.
  EXPECT_NE(process(square, 0.0).jpegBytes, upright.jpegBytes);
  const auto decoded = ImageCodec::decode(upright.jpegBytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 128);
  EXPECT_EQ(decoded->height(), 128);
}

// ---- the template ---------------------------------------------------------------------

TEST(PalmEmbedding, FixedValues) {
  const auto shape = PalmEmbedderTestAccess::geometry(64, 20, 100, 30, 25, 50, 64, 110);
  // Lengths are divided by the wrist to index distance, here 110 - 20 = 90. The pinky's x offset
  // gives (100 - 64) / 90 = 0.4 and the thumb's y offset (50 - 110) / 90 = -0.666667. The tenth
  // value is the index to pinky distance, sqrt(36² + 10²) / 90 = 0.415145.
  const std::vector<double> expected = {0,         -1,       0.4,      -0.888889, -0.433333,
                                        -0.666667, 1,        0.974743, 0.795124,  0.415145,
                                        0.546707,  0.862454, 0.666153, 1.476633,  0.945926,
                                        1.100078,  0.4,      0.181481, -0.651852};
  ASSERT_EQ(shape.size(), expected.size());
  for (std::size_t i = 0; i < shape.size(); ++i) EXPECT_NEAR(shape[i], expected[i], 5e-7) << i;
  // Wrist and index point on top of each other: no shape at all.
  EXPECT_EQ(PalmEmbedderTestAccess::geometry(64, 110, 100, 30, 25, 50, 64.005, 110),
            std::vector<double>(19, 0.0));

  const auto& matrix = PalmEmbedderTestAccess::projectionMatrix();
  // The 3795 inputs are the 3776 histogram values plus the 19 shape values, and each of the 128
  // rows yields one template element.
  ASSERT_EQ(matrix.size(), 128u * 3795u);
  EXPECT_NEAR(matrix[0], -0.0152459, 5e-8);
  EXPECT_EQ(&matrix, &PalmEmbedderTestAccess::projectionMatrix());  // built once
}

TEST(PalmEmbedding, EveryFlatPictureGivesTheSameTemplate) {
  // All neighbours equal: code 255, label 57, in every cell.
  const auto histograms = PalmEmbedderTestAccess::lbp(flat(128, 128, {9, 9, 9}));
  ASSERT_EQ(histograms.size(), 3776u);
  // The 3776 values are 64 cells of 59 labels, so i % 59 is the label within a cell: indexes 57,
  // 116, 175 and so on hold 1.0. Each cell is scaled to a sum of 1.
  for (std::size_t i = 0; i < histograms.size(); ++i) {
    EXPECT_EQ(histograms[i], i % 59 == 57 ? 1.0 : 0.0) << i;
  }
  std::vector<std::vector<double>> templates;
  // Size, colour and encoding all differ, yet the vectors must be exactly equal, so neither
  // brightness nor resizing may leak into the template.
  for (const QByteArray& bytes : {png(flat(128, 128, {0, 0, 0})), png(flat(300, 200, {40, 200, 9})),
                                  ImageCodec::encodeJpeg(flat(64, 64, {255, 255, 255}), 70)}) {
    templates.push_back(PalmEmbedder::palmDnaIsolate({bytes}).embedding);
  }
  EXPECT_EQ(templates[0], templates[1]);
  EXPECT_EQ(templates[0], templates[2]);
  double norm = 0;
  for (double x : templates[0]) norm += x * x;
  EXPECT_NEAR(norm, 1.0, 1e-12);
}

TEST(PalmEmbedding, UndecodableBytesFailWithTheDiagnosticLog) {
  try {
    PalmEmbedder::palmDnaIsolate({QByteArray("12345")});
    FAIL() << "no error";
  } catch (const PalmEmbeddingError& error) {
    const std::string text = error.what();
    // rfind with position 0 tests for a prefix only, since the text after STACK is not fixed. The
    // value bytes=5 is the length of "12345".
    EXPECT_EQ(text.rfind("DIAGNOSTIC LOG:\nSTART imgW=128.0 imgH=128.0 bytes=5\n"
                         "ERROR: STEP1: Image decode returned null\nSTACK: ",
                         0),
              0u)
        << text;
  }
  // The same error type has to survive the trip through the asynchronous call.
  EXPECT_THROW(runTask(PalmEmbedder::embedInIsolate(QByteArray("junk"))), PalmEmbeddingError);
}

TEST(PalmEmbedding, CosineSimilarity) {
  const std::vector<double> a = {0.5, -1.0, 2.0};
  struct Case {
    std::vector<double> b;
    double expected;
  };
  // The first vector sets the length and surplus elements of the second are ignored, in the norm
  // too. For (1, -2, 4, 7) the product is 10.5 and the norms give sqrt(5.25 * 21) = 10.5, hence
  // 1.0; counting the 7 would give about 0.55.
  for (const Case& c :
       {Case{{0.5, -1.0, 2.0}, 1.0}, Case{{-0.5, 1.0, -2.0}, -1.0}, Case{{0, 0, 0}, 0.0},
        Case{{1.0, 0.5, 0.0, 99.0}, 0.0}, Case{{1.0, -2.0, 4.0, 7.0}, 1.0}}) {
    EXPECT_NEAR(PalmEmbedder::cosineSimilarity(a, c.b), c.expected, 1e-12);
  }
  // A zero vector has no direction, so the result is defined as 0 instead of the NaN that 0 / 0
  // would give.
  EXPECT_EQ(PalmEmbedder::cosineSimilarity({0, 0}, {1, 2}), 0.0);
  EXPECT_THROW(PalmEmbedder::cosineSimilarity(a, {1.0, 2.0}), std::out_of_range);
}

TEST(PalmEmbedding, TemplatesAreBitIdenticalAcrossRunsAndThreads) {
  const QByteArray bytes = png(pattern(160, 120));
  const PalmReply direct = PalmEmbedder::palmDnaIsolate({bytes});
  ASSERT_EQ(direct.embedding.size(), 128u);
  EXPECT_TRUE(direct.enhancedImage.isEmpty());
  const std::vector<std::string> keys = {"decode_resize",     "enhance",    "gaussian_lbp",
                                         "project_normalise", "encode_jpg", "total"};
  std::int64_t sum = 0;
  std::size_t k = 0;
  for (const auto& [key, value] : direct.timings.items()) {
    // Stops before keys is read past its end if an extra timing appears. The expected order is
    // that of the stages, not alphabetical, so the timings must keep insertion order.
    ASSERT_LT(k, keys.size());
    EXPECT_EQ(key, keys[k++]);
    if (key != "total") sum += value.get<std::int64_t>();
  }
  EXPECT_EQ(direct.timings["total"], sum);

  // Both lambdas hold bytes by reference; the result() calls below block until they are done,
  // before bytes goes out of scope.
  auto first = QtConcurrent::run([&] { return PalmEmbedder::palmDnaIsolate({bytes}).embedding; });
  auto second = QtConcurrent::run([&] { return PalmEmbedder::palmDnaIsolate({bytes}).embedding; });
  EXPECT_EQ(first.result(), direct.embedding);
  EXPECT_EQ(second.result(), direct.embedding);
  const PalmResult pooled = runTask(PalmEmbedder::embedInIsolate(bytes));
  EXPECT_EQ(pooled.embedding, direct.embedding);
  ASSERT_TRUE(pooled.timings);
  // Templates are compared across installations: a change of any sampling rule, filter or of
  // the matrix shows here first.
  EXPECT_EQ(templateDigest(direct.embedding),
            "51d0bcb81dc61db02a4fcc39d1d2d09cd6c802c78f6797c83aff42c063f30daa");
}

TEST(PalmEmbedding, LandmarksOutsideTheFrameStillCropInside) {
  PalmRequest request{png(pattern(128, 128))};
  // Wrist and index lie thousands of pixels outside a 128 by 128 picture, in opposite directions.
  // Only the template's length is checked, since the point is that the crop still yields a picture
  // to work on.
  request.wristX = -5000;
  request.wristY = 9000;
  request.indexX = 7000;
  request.indexY = -3000;
  const PalmReply reply = PalmEmbedder::palmDnaIsolate(request);
  EXPECT_EQ(reply.embedding.size(), 128u);
}

}  // namespace
}  // namespace mox::sdk
