// The face engine around scripted models (letterbox, anchors, threshold, crops, failures) and
// with the shipped models on a real face and on pictures without one.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <cmath>

#include "biometrics/face_engine.h"
#include "biometrics/model_files.h"
#include "palm_fixtures.h"
#include "platform/diag.h"
#include "platform/image/image_codec.h"
#include "scripted_model.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {
namespace {

using mox::testing::runTask;
using platform::image::Rgb;
using testing::ScriptedModel;

// The inverse of the sigmoid. The scripted detector has to put out raw scores, while the tests
// state probabilities: 0.9 becomes ln(0.9 / 0.1), about 2.2. p must lie strictly between 0 and 1,
// or the result is not finite.
float logit(double p) {
  return static_cast<float>(std::log(p / (1 - p)));
}

// One scripted hit. The index counts through the 896 anchors, fine grid first; offsets and size
// are in pixels of the 128 × 128 input, so w = 32 is a quarter of its width.
struct Anchor {
  int index;
  float score;  // probability
  float dx, dy, w, h;
};

// A face detector that reports the given anchors and nothing else, whatever picture it is fed. The
// list is captured by value because the model outlives this call.
std::shared_ptr<ScriptedModel> detector(std::vector<Anchor> anchors) {
  return std::make_shared<ScriptedModel>(
      std::vector<nn::Shape>{{1, 128, 128, 3}}, std::vector<nn::Shape>{{1, 896, 16}, {1, 896, 1}},
      [anchors](int, std::span<const float>, std::span<const std::span<float>> out) {
        // The sigmoid of -20 is about 2e-9, so an anchor that is not listed can never pass the
        // threshold.
        for (float& s : out[1]) s = -20;
        for (const Anchor& a : anchors) {
          out[1][a.index] = logit(a.score);
          // Each anchor owns 16 consecutive values in the first output; the box takes the first
          // four, and the others are left as they were.
          float* r = out[0].data() + a.index * 16;
          r[0] = a.dx;
          r[1] = a.dy;
          r[2] = a.w;
          r[3] = a.h;
        }
      });
}

// An embedding model that ignores its input: component i of the 192 is value(i). What the engine
// fed it is read back from `seen`.
std::shared_ptr<ScriptedModel> embedder(std::function<float(int)> value) {
  return std::make_shared<ScriptedModel>(
      std::vector<nn::Shape>{{1, 112, 112, 3}}, std::vector<nn::Shape>{{1, 192}},
      [value](int, std::span<const float>, std::span<const std::span<float>> out) {
        for (int i = 0; i < 192; ++i) out[0][i] = value(i);
      });
}

RgbImage filled(int w, int h, Rgb colour) {
  RgbImage image(w, h);
  image.fill(colour);
  return image;
}

// Each pixel tells its own place: red = column mod 256, blue = column div 256, green = row.
RgbImage coordinates(int w, int h) {
  RgbImage image(w, h);
  // Green holds the row modulo 256. In the 400 × 300 case the rows from 256 on repeat, but the
  // crop checked there ends at row 149, so the place read back stays unambiguous.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image.setPixel(x, y, {std::uint8_t(x % 256), std::uint8_t(y), std::uint8_t(x / 256)});
  return image;
}

class FaceEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { mox::testing::ensureApp(); }
  // The loaded models and their folder, this test's own.
  ModelFiles::Instance models;

  // QImage only wraps the pixel bytes here, and the stride is passed because the rows are packed
  // without padding. PNG is lossless, so the engine reads exactly these pixels. Calls without a
  // name overwrite the same file.
  QString save(const RgbImage& image, const QString& name = "picture.png") {
    QImage q(image.rgbBytes().data(), image.width(), image.height(), image.width() * 3,
             QImage::Format_RGB888);
    const QString path = dir.filePath(name);
    q.save(path, "PNG");
    return path;
  }
  // The file is flushed and closed when `f` goes out of scope, so the bytes are on disk before the
  // caller uses the path.
  QString saveBytes(const QByteArray& bytes, const QString& name) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
  }
  std::optional<FaceDetection> detect(const RgbImage& image) {
    return runTask(FaceEngine::detectFace(save(image)));
  }
  // Column and row of the picture that fed input pixel (x, y) of the embedder.
  static std::pair<int, int> source(const std::vector<float>& input, int x, int y) {
    const float* px = input.data() + (y * 112 + x) * 3;
    // Undoes the embedder's input scaling, (level - 127.5) / 128: level 75 is fed as about -0.41
    // and comes back as 75. Column 319 was painted as red 63 and blue 1, hence 63 + 256.
    const auto level = [](float v) { return static_cast<int>(std::lround(v * 128 + 127.5)); };
    return {level(px[0]) + 256 * level(px[2]), level(px[1])};
  }

  QTemporaryDir dir;
  QStringList lines;
  // The sink appends to `lines`, so it is declared after it: members are destroyed in reverse
  // order, and the sink goes first.
  platform::ScopedDiagSink sink{[this](const QString& line) { lines << line; }};
};

TEST_F(FaceEngineTest, NoModelsNoResults) {
  // With both slots empty the calls give null before anything is logged; having no model is not
  // treated as an error.
  const QString path = save(filled(64, 64, {200, 150, 120}));
  EXPECT_FALSE(runTask(FaceEngine::detectFace(path)));
  EXPECT_FALSE(runTask(FaceEngine::embedFromJpeg(path, {0.2, 0.2, 0.8, 0.8})));
  EXPECT_TRUE(lines.isEmpty());

  // Missing files: a line each, the slots stay empty, and the next call tries again.
  ModelFiles::useFolder(dir.filePath("nowhere"));
  runTask(FaceEngine::loadModels());
  // The embedder is loaded before the detector, so its line comes first. The checks on lines[1]
  // below depend on that order.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith("FaceEngine: failed to load mobilefacenet: "));
  EXPECT_TRUE(lines[1].startsWith("FaceEngine: failed to load blazeface: "));
  EXPECT_FALSE(FaceEngine::detector());
  // A file that is not the expected one is no model either.
  QDir().mkpath(dir.filePath("nowhere"));
  // Only the detector's file now exists, under its right name but with wrong content. The
  // embedder's is still missing, so there are two lines again and the second gives the new reason.
  saveBytes("not a model", "nowhere/blazeface_short.tflite");
  lines.clear();
  runTask(FaceEngine::loadModels());
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].contains("is not the expected file"));
}

TEST_F(FaceEngineTest, LetterboxAndBoxMapping) {
  // 640 × 480: 128 × 96 at row 16. Coarse anchor of cell (column 4, row 3), a 32 × 16 box.
  auto model = detector({{512 + (3 * 8 + 4) * 6, 0.9f, 0, 0, 32, 16}});
  FaceEngine::useModels(model, nullptr);
  const auto face = detect(filled(640, 480, {255, 255, 255}));
  ASSERT_TRUE(face);
  // Coarse cells are 16 pixels wide, so the centre is at column 4.5 × 16 = 72 and row 3.5 × 16 =
  // 56. The box spans columns 56 to 88, and 56 / 128 = 0.4375.
  EXPECT_NEAR(face->rect[0], 0.4375, 1e-6);
  EXPECT_NEAR(face->rect[2], 0.6875, 1e-6);
  // Rows lose the 16-row border before they are divided by the picture's 96 rows: 48 - 16 = 32 at
  // the top, 64 - 16 = 48 at the bottom.
  EXPECT_NEAR(face->rect[1], 32.0 / 96, 1e-6);
  EXPECT_NEAR(face->rect[3], 0.5, 1e-6);
  const std::vector<float>& in = model->seen.at(0);
  // White is fed as 1 and the border as 0, the middle of the range -1 to 1. Rows 16 to 111 hold
  // the picture, so the four reads sit on both sides of each edge.
  EXPECT_EQ(in[(15 * 128 + 64) * 3], 0.0f);
  EXPECT_EQ(in[(16 * 128 + 64) * 3], 1.0f);
  EXPECT_EQ(in[(111 * 128 + 64) * 3], 1.0f);
  EXPECT_EQ(in[(112 * 128 + 64) * 3], 0.0f);

  // Portrait 99 × 128: borders of 14 (left) and 15 (right) columns.
  detect(filled(99, 128, {0, 0, 0}));
  // The second call's input. A black picture gives -1, which sets it apart from the border's 0;
  // 128 - 99 = 29 spare columns split into 14 and 15, leaving the picture columns 14 to 112.
  const std::vector<float>& portrait = model->seen.at(1);
  EXPECT_EQ(portrait[(60 * 128 + 13) * 3], 0.0f);
  EXPECT_EQ(portrait[(60 * 128 + 14) * 3], -1.0f);
  EXPECT_EQ(portrait[(60 * 128 + 112) * 3], -1.0f);
  EXPECT_EQ(portrait[(60 * 128 + 113) * 3], 0.0f);
}

TEST_F(FaceEngineTest, AnchorChoice) {
  const RgbImage square = filled(128, 128, {90, 90, 90});
  struct Case {
    const char* name;
    std::vector<Anchor> anchors;
    std::optional<std::array<double, 4>> rect;
  };
  // Fine cells are 8 pixels wide with two anchors each, and boxes are cut at the picture's edge.
  // Anchor 0 has its centre at 4, so a 16-pixel box runs from -4 to 12 and becomes 0 to 12 / 128 =
  // 0.09375. In the tie, anchor 10 is cell 5 with its centre at 44, so 32 pixels give 28 / 128 to
  // 60 / 128.
  const Case cases[] = {
      {"under the threshold", {{100, 0.549f, 0, 0, 20, 20}}, std::nullopt},
      {"over the threshold", {{0, 0.552f, 0, 0, 16, 16}}, {{0, 0, 0.09375, 0.09375}}},
      {"a tie keeps the lower index",
       {{20, 0.8f, 0, 0, 16, 16}, {10, 0.8f, 0, 0, 32, 32}},
       {{0.21875, 0, 0.46875, 0.15625}}},
      {"anchor 511 is the last fine cell",
       {{511, 0.9f, 0, 0, 8, 8}},
       {{15.5 / 16 - 4.0 / 128, 15.5 / 16 - 4.0 / 128, 1.0, 1.0}}},
      {"anchor 512 is the first coarse cell",
       {{512, 0.9f, 0, 0, 8, 8}},
       {{4.0 / 128, 4.0 / 128, 12.0 / 128, 12.0 / 128}}},
      {"offsets move the centre",
       {{512, 0.9f, 8, -4, 8, 8}},
       {{12.0 / 128, 0, 20.0 / 128, 8.0 / 128}}},
      {"too thin", {{300, 0.9f, 0, 0, 1, 40}}, std::nullopt},
  };
  for (const Case& c : cases) {
    FaceEngine::useModels(detector(c.anchors), nullptr);
    const auto face = detect(square);
    // This must be fatal: the loop below dereferences c.rect, which is empty in the cases that
    // expect no face.
    ASSERT_EQ(face.has_value(), c.rect.has_value()) << c.name;
    if (!face) continue;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(face->rect[i], (*c.rect)[i], 1e-6) << c.name << i;
  }
}

TEST_F(FaceEngineTest, EmbeddingCrops) {
  // Rising values make the direction of the vector recognisable after scaling: component 9 is ten
  // times component 0.
  auto model = embedder([](int i) { return float(i + 1); });
  FaceEngine::useModels(nullptr, model);
  // `rect` is what the caller passes, as fractions or as pixels; x0, y0 and size are the square
  // crop expected in picture pixels.
  struct Case {
    const char* name;
    int w, h;
    std::array<double, 4> rect;
    int x0, y0, size;
  };
  // The side is 1.25 times the longer side of the face, at least 16 and at most the picture's
  // shorter side, around the face's centre and then moved inside. Centred: 40 × 20 pixels around
  // (100, 50) give 50, from (75, 25). Near the edge: 20 × 1.25 = 25 around (190, 95) would start
  // at 177.5, so it moves back to 200 - 25 = 175.
  const Case cases[] = {
      {"centred", 200, 100, {0.4, 0.4, 0.6, 0.6}, 75, 25, 50},
      {"pixels (right edge 320)", 400, 300, {240, 60, 320, 140}, 230, 50, 100},
      {"near the edge moves inside", 200, 100, {0.9, 0.9, 1.0, 1.0}, 175, 75, 25},
      {"larger than the picture", 200, 100, {0, 0, 1, 1}, 50, 0, 100},
      {"tiny face: the smallest crop", 200, 100, {0.5, 0.5, 0.52, 0.52}, 94, 43, 16},
  };
  for (const Case& c : cases) {
    const QString path = save(coordinates(c.w, c.h));
    const auto embedding = runTask(FaceEngine::embedFromJpeg(path, c.rect));
    ASSERT_TRUE(embedding) << c.name;
    const std::vector<float>& in = model->seen.back();
    EXPECT_EQ(source(in, 0, 0), std::make_pair(c.x0, c.y0)) << c.name;
    // Nearest sampling: the last input pixel reads the crop's last column and row.
    EXPECT_EQ(source(in, 111, 111), std::make_pair(c.x0 + c.size - 1, c.y0 + c.size - 1)) << c.name;
  }
  // Unit length, in the model's direction.
  const auto embedding =
      runTask(FaceEngine::embedFromJpeg(save(coordinates(64, 64)), {0, 0, 1, 1}));
  ASSERT_TRUE(embedding);
  double norm = 0;
  for (double v : *embedding) norm += v * v;
  EXPECT_NEAR(norm, 1.0, 1e-9);
  // Scaling to unit length divides all components by the same number, so the ratio 10 : 1 of the
  // raw output survives.
  EXPECT_NEAR((*embedding)[9] / (*embedding)[0], 10.0, 1e-6);
  EXPECT_TRUE(lines.isEmpty());

  // A picture too small for the smallest crop: null with a line; a zero output: null, silent.
  EXPECT_FALSE(runTask(FaceEngine::embedFromJpeg(save(filled(10, 30, {1, 1, 1})), {0, 0, 1, 1})));
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith("FaceEngine.embedFromJpeg: "));
  // A vector of zeros has no direction and cannot be scaled to unit length.
  FaceEngine::useModels(nullptr, embedder([](int) { return 0.0f; }));
  EXPECT_FALSE(runTask(FaceEngine::embedFromJpeg(save(filled(64, 64, {1, 1, 1})), {0, 0, 1, 1})));
  EXPECT_EQ(lines.size(), 1);
  // A rectangle that is not a number cannot place a crop.
  EXPECT_FALSE(
      runTask(FaceEngine::embedFromJpeg(save(filled(64, 64, {1, 1, 1})), {std::nan(""), 0, 1, 1})));
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].startsWith("FaceEngine.embedFromJpeg: "));
  // An unreadable file is logged; undecodable bytes are not.
  EXPECT_FALSE(runTask(FaceEngine::detectFace(dir.filePath("absent.png"))));
  // The call above found no detector and added no line. With one installed, the same path gets as
  // far as reading the file, which is what fails and is logged.
  FaceEngine::useModels(detector({}), nullptr);
  EXPECT_FALSE(runTask(FaceEngine::detectFace(dir.filePath("absent.png"))));
  EXPECT_TRUE(lines.last().startsWith("FaceEngine.detectFace: "));
  EXPECT_FALSE(runTask(FaceEngine::detectFace(saveBytes("not a picture", "x.jpg"))));
  // Three in all: the small picture, the rectangle that is not a number and the absent file. The
  // undecodable bytes added none.
  EXPECT_EQ(lines.size(), 3);
}

// The sum runs over the length of `a`, so `b` must be at least as long. A vector of zeros, which
// stands for a failed embedding below, gives 0 and misses every limit.
double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot;  // both have unit length
}

TEST_F(FaceEngineTest, ShippedModelsFindAndEmbedARealFace) {
  runTask(FaceEngine::loadModels());
  // The models are files that may not be installed. The test is then skipped, with the loader's
  // own lines as the reason.
  if (!FaceEngine::detector() || !FaceEngine::embedder()) {
    GTEST_SKIP() << lines.join(" | ").toStdString();
  }
  // The same shapes as those of the scripted models above, so the scripted tests exercise the
  // layout of the real files.
  EXPECT_EQ(FaceEngine::detector()->inputShape(0), (nn::Shape{1, 128, 128, 3}));
  EXPECT_EQ(FaceEngine::detector()->outputShape(0), (nn::Shape{1, 896, 16}));
  EXPECT_EQ(FaceEngine::detector()->outputShape(1), (nn::Shape{1, 896, 1}));
  EXPECT_EQ(FaceEngine::embedder()->inputShape(0), (nn::Shape{1, 112, 112, 3}));
  EXPECT_EQ(FaceEngine::embedder()->outputShape(0), (nn::Shape{1, 192}));
  EXPECT_EQ(lines, (QStringList{"mobilefacenet.tflite loaded (112×112 → 192-d embedding)",
                                "blazeface_short.tflite loaded (128×128 face detection)"}));
  const QString fixtures = QStringLiteral(MOX_PALM_FIXTURES "/..");
  const QString facePath = fixtures + "/astronaut_face.png";
  QFile f(facePath);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const RgbImage picture = *platform::image::ImageCodec::decode(f.readAll());

  const auto face = runTask(FaceEngine::detectFace(facePath));
  ASSERT_TRUE(face);
  const double cx = (face->rect[0] + face->rect[2]) / 2, cy = (face->rect[1] + face->rect[3]) / 2;
  std::printf("face at %.3f %.3f %.3f %.3f\n", face->rect[0], face->rect[1], face->rect[2],
              face->rect[3]);
  // The face sits around column 128 and row 100 of the 256 × 256 picture.
  EXPECT_NEAR(cx, 0.5, 0.1);
  EXPECT_NEAR(cy, 0.4, 0.1);

  // No face in textures and flat frames.
  const std::pair<const char*, QByteArray> empty[] = {
      {"brick", tools::texturePhoto(fixtures + "/palm/brick.png")},
      {"grass", tools::texturePhoto(fixtures + "/palm/grass.png")},
      {"gravel", tools::texturePhoto(fixtures + "/palm/gravel.png")},
      {"grey", tools::flatPhoto(128, 128, 128)},
      {"black", tools::flatPhoto(0, 0, 0)},
  };
  for (const auto& [name, bytes] : empty) {
    EXPECT_FALSE(runTask(FaceEngine::detectFace(saveBytes(bytes, QString(name) + ".jpg")))) << name;
  }

  // Embeddings of altered copies, each with its own detection.
  const auto embed = [&](const RgbImage& image, const QString& name) {
    const QString path = save(image, name);
    // Flipping and cropping move the face, so the original's rectangle would not fit the copies.
    const auto found = runTask(FaceEngine::detectFace(path));
    EXPECT_TRUE(found) << name.toStdString();
    // The checks in this lambda are not fatal, since a fatal one cannot be used in a function that
    // returns a value. A missed detection therefore goes on with the original's rectangle.
    const auto e = runTask(FaceEngine::embedFromJpeg(path, found ? found->rect : face->rect));
    EXPECT_TRUE(e);
    return e.value_or(std::vector<double>(192, 0.0));
  };
  const auto original = embed(picture, "original.png");
  RgbImage flipped(picture.width(), picture.height()), darkened = picture;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      // Mirrored left to right: in a picture 256 wide, column 0 goes to column 255.
      flipped.setPixel(picture.width() - 1 - x, y, picture.pixel(x, y));
      const Rgb p = picture.pixel(x, y);
      darkened.setPixel(
          x, y, {std::uint8_t(p.r * 0.6), std::uint8_t(p.g * 0.6), std::uint8_t(p.b * 0.6)});
    }
  const RgbImage cropped = picture.crop(32, 16, 192, 192);
  const double again = cosine(original, embed(picture, "again.png"));
  const double cFlip = cosine(original, embed(flipped, "flipped.png"));
  const double cCrop = cosine(original, embed(cropped, "cropped.png"));
  const double cDark = cosine(original, embed(darkened, "darkened.png"));
  std::printf("face cosines: flipped %.3f, cropped %.3f, darkened %.3f\n", cFlip, cCrop, cDark);
  // The same pixels saved and embedded a second time must give the same vector, which shows that
  // the differences below come from the alterations alone.
  EXPECT_NEAR(again, 1.0, 1e-9);
  EXPECT_GT(cFlip, 0.5);
  EXPECT_GT(cCrop, 0.5);
  EXPECT_GT(cDark, 0.5);
}

}  // namespace
}  // namespace mox::sdk
