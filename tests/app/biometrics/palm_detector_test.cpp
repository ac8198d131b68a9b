// The palm detector around scripted models (geometry, scores, orientations, frame conversion,
// failures), the shipped palm model on pictures that hold no hand.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

#include "biometrics/model_files.h"
#include "biometrics/palm_image_engine.h"
#include "biometrics/palm_image_engine_access.h"
#include "palm_fixtures.h"
#include "platform/diag.h"
#include "platform/image/image_codec.h"
#include "platform/image/image_ops.h"
#include "scripted_model.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {
namespace {

using mox::testing::runTask;
using platform::image::Rgb;
using testing::ScriptedModel;

struct Candidate {
  float cx, cy, w, h, left, right;
};

// A box detector with an output of 1 × 6 × N; `perCall(k)` gives the candidates of call k.
std::shared_ptr<ScriptedModel> boxModel(std::function<std::vector<Candidate>(int)> perCall,
                                        bool planar = true, int n = 8) {
  const nn::Shape in = planar ? nn::Shape{1, 3, 320, 320} : nn::Shape{1, 320, 320, 3};
  return std::make_shared<ScriptedModel>(
      std::vector<nn::Shape>{in}, std::vector<nn::Shape>{{1, 6, n}},
      [perCall, n](int call, std::span<const float>, std::span<const std::span<float>> out) {
        const auto cands = perCall(call);
        for (std::size_t i = 0; i < cands.size(); ++i) {
          const Candidate& c = cands[i];
          const float row[6] = {c.cx, c.cy, c.w, c.h, c.left, c.right};
          for (int r = 0; r < 6; ++r) out[0][r * n + i] = row[r];
        }
      });
}

std::shared_ptr<ScriptedModel> fixedModel(std::vector<Candidate> cands, bool planar = true) {
  return boxModel([cands](int) { return cands; }, planar);
}

RgbImage filled(int w, int h, Rgb colour) {
  RgbImage image(w, h);
  image.fill(colour);
  return image;
}

QByteArray png(const RgbImage& image) {
  QImage q(image.rgbBytes().data(), image.width(), image.height(), image.width() * 3,
           QImage::Format_RGB888);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  q.save(&buffer, "PNG");
  return bytes;
}

TEST(PalmDetector, ScoresBecomeConfidenceAndHandedness) {
  struct Case {
    double left, right, confidence;
    bool isRight;
    double margin;
    bool reliable;
  };
  for (const Case& c :
       {Case{0.30, 0.70, 0.70, true, 0.40, true}, Case{0.45, 0.55, 0.55, true, 0.10, false},
        Case{0.60, 0.60, 0.60, false, 0.0, false}, Case{0.80, 0.10, 0.80, false, 0.70, true}}) {
    const DetectionResult r =
        PalmImageEngineTestAccess::resultFrom({0.1, 0.2, 0.3, 0.4, c.left, c.right});
    EXPECT_DOUBLE_EQ(r.confidence, c.confidence);
    EXPECT_EQ(r.isRight, c.isRight);
    EXPECT_NEAR(r.chiralityMargin(), c.margin, 1e-12);
    EXPECT_EQ(r.handednessReliable(), c.reliable);
  }
}

TEST(PalmDetector, CandidateGeometry) {
  const RgbImage square = filled(200, 200, {90, 60, 40});
  // Fractions and pixels of the 320 input give the same box; the box runs down, angle -pi/2.
  for (const Candidate& c :
       {Candidate{0.5f, 0.5f, 0.5f, 0.5f, 0.2f, 0.3f}, Candidate{160, 160, 160, 160, 0.2f, 0.3f}}) {
    auto model = fixedModel({c});
    const auto box = PalmImageEngine::runYoloSingle(square, *model);
    ASSERT_TRUE(box);
    EXPECT_NEAR(box->x1, 0.25, 1e-9);
    EXPECT_NEAR(box->y1, 0.25, 1e-9);
    EXPECT_NEAR(box->x2, 0.75, 1e-9);
    EXPECT_NEAR(box->y2, 0.75, 1e-9);
    const DetectionResult r = PalmImageEngineTestAccess::resultFrom(*box);
    EXPECT_DOUBLE_EQ(r.angle, -std::numbers::pi / 2);
    EXPECT_TRUE(r.upright);
  }
  // 640 × 480: the picture fills 320 × 240 at (0, 40); rows 40..280 of the input are its
  // whole height.
  auto model = fixedModel({{160, 160, 320, 240, 0.1f, 0.9f}});
  const auto box = PalmImageEngine::runYoloSingle(filled(640, 480, {255, 0, 0}), *model);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->y1, 0.0, 1e-9);
  EXPECT_NEAR(box->y2, 1.0, 1e-9);
  EXPECT_NEAR(box->x1, 0.0, 1e-9);
  EXPECT_NEAR(box->x2, 1.0, 1e-9);
  // Planar input: the grey border above, then the red picture, one plane per colour.
  const std::vector<float>& in = model->seen.at(0);
  const std::size_t plane = 320 * 320;
  EXPECT_FLOAT_EQ(in[39 * 320 + 5], 114 / 255.0f);
  EXPECT_FLOAT_EQ(in[40 * 320 + 5], 1.0f);
  EXPECT_FLOAT_EQ(in[plane + 40 * 320 + 5], 0.0f);
  EXPECT_FLOAT_EQ(in[280 * 320 + 5], 114 / 255.0f);
  // Interleaved input: red, green, blue per pixel.
  auto interleaved = fixedModel({{160, 160, 320, 240, 0.1f, 0.9f}}, false);
  PalmImageEngine::runYoloSingle(filled(640, 480, {255, 0, 0}), *interleaved);
  const std::vector<float>& px = interleaved->seen.at(0);
  EXPECT_FLOAT_EQ(px[(40 * 320 + 5) * 3], 1.0f);
  EXPECT_FLOAT_EQ(px[(40 * 320 + 5) * 3 + 1], 0.0f);
  EXPECT_FLOAT_EQ(px[(39 * 320 + 5) * 3 + 1], 114 / 255.0f);
}

TEST(PalmDetector, BestCandidateFirstAndAboveTheFloor) {
  const RgbImage square = filled(320, 320, {0, 0, 0});
  // Equal best scores: the lower index wins; nothing at or under 0.05 is kept.
  auto tie = fixedModel({{0.2f, 0.2f, 0.1f, 0.1f, 0.7f, 0.1f},
                         {0.8f, 0.8f, 0.1f, 0.1f, 0.1f, 0.7f},
                         {0.5f, 0.5f, 0.1f, 0.1f, 0.3f, 0.3f}});
  const auto box = PalmImageEngine::runYoloSingle(square, *tie);
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->x1, 0.15, 1e-6);
  EXPECT_FLOAT_EQ(box->leftScore, 0.7f);
  auto floor = fixedModel({{0.5f, 0.5f, 0.1f, 0.1f, 0.049f, 0.0f}});
  EXPECT_FALSE(PalmImageEngine::runYoloSingle(square, *floor));
}

TEST(PalmDetector, OrientationsAndEarlyStop) {
  const RgbImage frame = filled(64, 48, {100, 100, 100});
  const Candidate found{0.3f, 0.3f, 0.2f, 0.4f, 0.1f, 0.6f};
  // Found only after one quarter turn: a central box, not upright, angle -pi/2; 0.6 stops.
  auto turned = boxModel([&](int call) {
    return call == 1 ? std::vector<Candidate>{found} : std::vector<Candidate>{};
  });
  const auto box = PalmImageEngineTestAccess::runYolo(frame, *turned);
  ASSERT_TRUE(box);
  const DetectionResult r = PalmImageEngineTestAccess::resultFrom(*box);
  EXPECT_EQ(turned->calls, 2);
  EXPECT_FALSE(r.upright);
  EXPECT_DOUBLE_EQ(r.rect.left, 0.2);
  EXPECT_DOUBLE_EQ(r.rect.bottom, 0.8);
  EXPECT_DOUBLE_EQ(r.angle, -std::numbers::pi / 2);
  EXPECT_DOUBLE_EQ(r.rightScore, 0.6f);

  // Upright scores: 0.45 tries every orientation, more than 0.45 stops at once; a later equal
  // score does not replace the first.
  struct Case {
    float score;
    int calls;
  };
  for (const Case& c : {Case{0.45f, 4}, Case{0.46f, 1}}) {
    auto model = fixedModel({{0.5f, 0.5f, 0.2f, 0.2f, c.score, 0.1f}});
    const auto upright = PalmImageEngineTestAccess::runYolo(frame, *model);
    ASSERT_TRUE(upright);
    EXPECT_EQ(model->calls, c.calls);
    EXPECT_EQ(upright->quarterTurns, 0);
  }
  auto none = fixedModel({});
  EXPECT_FALSE(PalmImageEngineTestAccess::runYolo(frame, *none));
  EXPECT_EQ(none->calls, 4);
}

TEST(PalmDetector, YuvFramesConvertWithFlooringShifts) {
  // 4 × 2 frame, Y stride 6; chroma V = 127 (-1) makes the shifts round toward minus infinity:
  // R = 128 + (-1436 >> 10) = 126, G = 128 - (-731 >> 10) = 129.
  YuvRequest planar;
  planar.w = 4;
  planar.h = 2;
  planar.yStride = 6;
  planar.y = QByteArray(12, char(128));
  planar.y[1] = char(10);
  planar.uvStride = 2;
  planar.uvPix = 1;
  planar.u = QByteArray("\x80\xff", 2);
  planar.v = QByteArray("\x7f\x00", 2);
  const RgbImage image = PalmImageEngineTestAccess::yuvToRgb(planar);
  EXPECT_EQ(image.pixel(0, 0), (Rgb{126, 129, 128}));
  EXPECT_EQ(image.pixel(1, 1), (Rgb{126, 129, 128}));
  EXPECT_EQ(image.pixel(1, 0), (Rgb{8, 11, 10}));
  // Second chroma sample, U = 127 and V = -128: R and B clamp, G = 128 - (-48864 >> 10).
  EXPECT_EQ(image.pixel(2, 0), (Rgb{0, 176, 255}));

  // The same chroma interleaved (V, U, V, U...: the U plane starts one byte in).
  YuvRequest interleaved = planar;
  const QByteArray vu("\x7f\x80\x00\xff", 4);
  interleaved.v = vu;
  interleaved.u = vu.mid(1);
  interleaved.uvPix = 2;
  interleaved.uvStride = 4;
  EXPECT_EQ(PalmImageEngineTestAccess::yuvToRgb(interleaved), image);

  YuvRequest shortPlane = planar;
  shortPlane.y.truncate(9);
  EXPECT_THROW(PalmImageEngineTestAccess::yuvToRgb(shortPlane), std::invalid_argument);
}

// An anchor detector (the shipped model's layout) whose outputs `score(call, input)` decides:
// one anchor scores it, every other anchor nothing.
std::shared_ptr<ScriptedModel> anchorModel(
    std::function<float(int, std::span<const float>)> score) {
  return std::make_shared<ScriptedModel>(
      std::vector<nn::Shape>{{1, 192, 192, 3}}, std::vector<nn::Shape>{{1, 2016, 18}, {1, 2016, 1}},
      [score](int call, std::span<const float> in, std::span<const std::span<float>> out) {
        for (float& v : out[1]) v = -10;
        const float p = score(call, in);
        out[1][0] = std::log(p / (1 - p));
      });
}

RgbImage randomPicture(int w, int h, unsigned seed) {
  RgbImage image(w, h);
  unsigned state = seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w * 3; ++x) {
      state = state * 1664525u + 1013904223u;
      image.row(y)[x] = static_cast<std::uint8_t>(state >> 24);
    }
  }
  return image;
}

// The model's input made the plain way: turn a copy, scale it by nearest pixel, paste it centred
// on a canvas of the fill colour, divide by 255.
std::vector<float> referenceInput(const RgbImage& picture, int turns, int side, Rgb fill,
                                  bool planar) {
  const RgbImage turned = platform::image::rotate(picture, 90.0 * turns);
  const int w = turned.width(), h = turned.height();
  const double scale = double(side) / std::max(w, h);
  const int nw = std::clamp(int(std::lround(w * scale)), 1, side);
  const int nh = std::clamp(int(std::lround(h * scale)), 1, side);
  RgbImage canvas(side, side);
  canvas.fill(fill);
  canvas.drawImage(platform::image::resize(turned, nw, nh), int(std::lround((side - nw) / 2.0)),
                   int(std::lround((side - nh) / 2.0)));
  const std::size_t plane = std::size_t(side) * side;
  std::vector<float> input(3 * plane);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t at = std::size_t(y) * side + x;
        input[planar ? c * plane + at : at * 3 + c] = canvas.row(y)[x * 3 + c] / 255.0f;
      }
    }
  }
  return input;
}

TEST(PalmDetector, EachOrientationSeesTheFrameTurnedAndLetterboxed) {
  struct Model {
    std::shared_ptr<ScriptedModel> model;
    int side;
    Rgb fill;
    bool planar;
  };
  const auto nothing = [](int) { return std::vector<Candidate>{}; };
  const std::pair<int, int> sizes[] = {{64, 48}, {37, 23}, {23, 37}, {5, 200}};
  unsigned seed = 1;
  for (const auto& [w, h] : sizes) {
    const RgbImage picture = randomPicture(w, h, seed++);
    for (const Model& m : {Model{boxModel(nothing, true), 320, {114, 114, 114}, true},
                           Model{boxModel(nothing, false), 320, {114, 114, 114}, false},
                           Model{anchorModel([](int, auto) { return 0.01f; }), 192, {}, false}}) {
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + ", side " +
                   std::to_string(m.side) + (m.planar ? ", planar" : ""));
      EXPECT_FALSE(PalmImageEngineTestAccess::runYolo(picture, *m.model));
      ASSERT_EQ(m.model->calls, 4);
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(m.model->seen[k], referenceInput(picture, k, m.side, m.fill, m.planar))
            << "turn " << k;
      }
    }
  }
}

class PalmDetectorLines : public ::testing::Test {
 protected:
  ModelFiles::Instance models;  // the loaded detector, this test's own
  QStringList lines;
  platform::ScopedDiagSink sink{[this](const QString& line) { lines << line; }};
};

// A frame with a bright corner, turned any number of quarters by the camera or by the hand: the
// detector turns it back and finds the corner where the model looks for it.
TEST_F(PalmDetectorLines, AHandTurnedAnyQuarterIsFound) {
  mox::testing::ensureApp();
  // The model finds a palm only when the top-left quarter of its input is the bright one.
  const auto cornerModel = [] {
    return anchorModel([](int, std::span<const float> in) {
      double quarter[4] = {};
      for (int y = 0; y < 192; ++y)
        for (int x = 0; x < 192; ++x) quarter[(y / 96) * 2 + x / 96] += in[(y * 192 + x) * 3];
      return quarter[0] > 2 * std::max({quarter[1], quarter[2], quarter[3]}) ? 0.9f : 0.01f;
    });
  };
  // 64 × 48 luma, bright in its top-left 24 × 18; grey chroma, so red = green = blue = luma.
  constexpr int w = 64, h = 48;
  QByteArray luma(w * h, char(0)), chroma(w * h / 4, char(128));
  for (int y = 0; y < 18; ++y)
    for (int x = 0; x < 24; ++x) luma[y * w + x] = char(255);
  PalmImageEngine::useDetector(nullptr);
  const RgbImage upright =
      PalmImageEngineTestAccess::yuvToRgb({luma, chroma, chroma, w, h, w, w / 2, 1, 0, nullptr});

  struct Case {
    int handTurns;   // quarters the picture is turned before the detector sees it
    int cameraRot;   // degrees the frame is turned on its way from the camera
    int foundAfter;  // quarter turns the detector applies before it finds the palm
  };
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 3}, Case{2, 0, 2}, Case{3, 0, 1}, Case{0, 90, 3},
                        Case{0, 180, 2}, Case{0, 270, 1}, Case{0, -90, 1}}) {
    SCOPED_TRACE("hand " + std::to_string(c.handTurns) + ", camera " + std::to_string(c.cameraRot));
    auto model = cornerModel();
    std::optional<DetectionResult> result;
    if (c.cameraRot == 0) {
      const RgbImage picture = platform::image::rotate(upright, 90.0 * c.handTurns);
      const auto box = PalmImageEngineTestAccess::runYolo(picture, *model);
      if (box) result = PalmImageEngineTestAccess::resultFrom(*box);
    } else {
      PalmImageEngine::useDetector(model);
      result = runTask(
          PalmImageEngine::detectPalmFromYuv(luma, chroma, chroma, w, h, w, w / 2, 1, c.cameraRot));
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(model->calls, c.foundAfter + 1);
    EXPECT_EQ(result->upright, c.foundAfter == 0);
    EXPECT_NEAR(result->confidence, 0.9, 1e-6);
    EXPECT_FALSE(result->handednessKnown);
  }
  EXPECT_TRUE(lines.isEmpty());
}

TEST_F(PalmDetectorLines, NoModelAndFailures) {
  mox::testing::ensureApp();
  PalmImageEngine::useDetector(nullptr);
  const QByteArray photo = png(filled(40, 30, {50, 50, 50}));
  EXPECT_FALSE(runTask(PalmImageEngine::detectPalmFast(photo)));
  EXPECT_EQ(lines, QStringList{"[PALM] detectPalmFast: model not loaded"});
  lines.clear();
  const QByteArray plane(16 * 16, char(100)), chroma(8 * 8, char(128));
  EXPECT_FALSE(
      runTask(PalmImageEngine::detectPalmFromYuv(plane, chroma, chroma, 16, 16, 16, 8, 1, 0)));
  EXPECT_TRUE(lines.isEmpty());

  // A model that runs: a photograph and a YUV frame (turned a quarter) give a palm.
  PalmImageEngine::useDetector(fixedModel({{0.5f, 0.5f, 0.3f, 0.6f, 0.2f, 0.8f}}));
  const auto fromPhoto = runTask(PalmImageEngine::detectPalmFast(photo));
  ASSERT_TRUE(fromPhoto);
  EXPECT_TRUE(fromPhoto->isRight);
  const auto fromYuv =
      runTask(PalmImageEngine::detectPalmFromYuv(plane, chroma, chroma, 16, 16, 16, 8, 1, 90));
  ASSERT_TRUE(fromYuv);
  EXPECT_TRUE(fromYuv->upright);
  // Undecodable bytes: no palm, no line.
  EXPECT_FALSE(runTask(PalmImageEngine::detectPalmFast(QByteArray("not a picture"))));
  EXPECT_TRUE(lines.isEmpty());

  // Planes smaller than the frame, and a model whose output is not 1 × C × N: error lines.
  EXPECT_FALSE(runTask(
      PalmImageEngine::detectPalmFromYuv(plane.left(10), chroma, chroma, 16, 16, 16, 8, 1, 0)));
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith("[PALM] detectPalmFromYuv ERROR: frame planes smaller"));
  PalmImageEngine::useDetector(
      std::make_shared<ScriptedModel>(std::vector<nn::Shape>{{1, 3, 320, 320}},
                                      std::vector<nn::Shape>{{1, 2100}}, [](int, auto, auto) {}));
  EXPECT_FALSE(runTask(PalmImageEngine::detectPalmFast(photo)));
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].startsWith("[PALM] detectPalmFast ERROR: detector output is not"));
}

// A detection on the thread pool keeps the model it started with: replacing the model meanwhile
// (a test, a model loaded anew) frees it only once the job is done with it.
TEST_F(PalmDetectorLines, AModelReplacedUnderARunningDetectionLivesUntilTheJobEnds) {
  mox::testing::ensureApp();
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  auto blocking = boxModel([gate](int) {
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
    return std::vector<Candidate>{{0.5f, 0.5f, 0.3f, 0.6f, 0.2f, 0.8f}};
  });
  std::weak_ptr<nn::Model> watched = blocking;
  PalmImageEngine::useDetector(std::move(blocking));
  auto detecting = PalmImageEngine::detectPalmFast(png(filled(40, 30, {50, 50, 50})));
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(
        gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->entered; }));
  }
  PalmImageEngine::useDetector(nullptr);
  EXPECT_FALSE(watched.expired()) << "the running job holds the model";
  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
  EXPECT_TRUE(runTask(std::move(detecting)));
  EXPECT_TRUE(watched.expired()) << "and lets it go when it ends";
}

TEST(PalmDetector, AnchorModelGivesOneBoxWithoutHandSide) {
  // The anchor layout: 24 × 24 × 2 fine anchors first, then 12 × 12 × 6 coarse ones. A palm
  // score on the third anchor of coarse cell (column 3, row 5).
  const int index = 24 * 24 * 2 + (5 * 12 + 3) * 6 + 2;
  auto model = std::make_shared<ScriptedModel>(
      std::vector<nn::Shape>{{1, 192, 192, 3}}, std::vector<nn::Shape>{{1, 2016, 18}, {1, 2016, 1}},
      [index](int, std::span<const float>, std::span<const std::span<float>> out) {
        for (float& s : out[1]) s = -10;  // every other anchor: no palm
        out[1][index] = 2.0f;
        out[1][index + 1] = 2.0f;  // a later equal score does not win
        float* r = out[0].data() + std::size_t(index) * 18;
        r[0] = 8;  // centre moved 8 pixels right
        r[1] = 0;
        r[2] = 48;
        r[3] = 24;
        out[0][std::size_t(index + 1) * 18 + 2] = 100;
      });
  // A 384 × 192 picture fills the 192 input's width: rows 48..144, so fractions of height
  // double around the centre.
  const auto box = PalmImageEngine::runYoloSingle(filled(384, 192, {1, 2, 3}), *model);
  ASSERT_TRUE(box);
  const double cx = (3.5 / 12) * 192 + 8, cy = (5.5 / 12) * 192;
  EXPECT_NEAR(box->x1, (cx - 24) / 192, 1e-6);
  EXPECT_NEAR(box->x2, (cx + 24) / 192, 1e-6);
  EXPECT_NEAR(box->y1, (cy - 12 - 48) / 96, 1e-6);
  EXPECT_NEAR(box->y2, (cy + 12 - 48) / 96, 1e-6);
  EXPECT_NEAR(box->leftScore, 1 / (1 + std::exp(-2.0)), 1e-6);
  EXPECT_EQ(box->leftScore, box->rightScore);
  EXPECT_FALSE(box->handednessKnown);
  EXPECT_FALSE(PalmImageEngineTestAccess::resultFrom(*box).handednessKnown);
  // Letterbox for this model: black bars, values 0..1, interleaved.
  EXPECT_FLOAT_EQ(model->seen[0][(10 * 192 + 10) * 3], 0.0f);
  EXPECT_FLOAT_EQ(model->seen[0][(100 * 192 + 10) * 3 + 2], 3 / 255.0f);
}

// The shipped palm model (fetched by scripts/fetch-models) on pictures without a hand.
TEST(PalmDetector, ShippedModelScoresLowWithoutAHand) {
  mox::testing::ensureApp();
  QString error;
  const auto model =
      ModelFiles::load(ModelFiles::defaultFolder(), ModelFiles::kPalmDetector, &error);
  if (!model) GTEST_SKIP() << error.toStdString();
  EXPECT_EQ(model->inputShape(0), (nn::Shape{1, 192, 192, 3}));
  const QString dir = QStringLiteral(MOX_PALM_FIXTURES);
  const std::pair<const char*, QByteArray> pictures[] = {
      {"brick", tools::texturePhoto(dir + "/brick.png")},
      {"grass", tools::texturePhoto(dir + "/grass.png")},
      {"gravel", tools::texturePhoto(dir + "/gravel.png")},
      {"face", tools::texturePhoto(dir + "/../astronaut_face.png")},
      {"grey", tools::flatPhoto(128, 128, 128)},
      {"black", tools::flatPhoto(0, 0, 0)},
      {"noise", tools::noisePhoto(7)},
  };
  for (const auto& [name, bytes] : pictures) {
    const auto result = PalmImageEngineTestAccess::detectIsolate({bytes, model});
    const double score = result ? result->confidence : 0.0;
    std::printf("palm score of %s: %.3f\n", name, score);
    EXPECT_LT(score, 0.35) << name;
  }
}

}  // namespace
}  // namespace mox::sdk
