// What the liveness challenges let through, measured with the shipped face models: a still
// picture never passes (the same picture gives the same face box), but camera noise can pass
// MOVE_SIDE (the detector finds a "face" in about one noise frame in eight, each somewhere
// else). Asking the moved face to be the baseline's face by embedding does not help: noise
// "faces" resemble each other more than the real face resembles itself moved, so a gate at the
// node's face-duplicate similarity (0.90) would refuse the citizen and let noise through. The
// check stays as it is; these figures hold the reasons.

#include <QTemporaryDir>

#include <cmath>

#include "biometrics/face_engine.h"
#include "biometrics/liveness_logic.h"
#include "face_frames.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using mox::testing::faceFrame;
using mox::testing::runTask;


double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return na > 0 && nb > 0 ? dot / std::sqrt(na * nb) : 0;
}

class LivenessMeasure : public mox::testing::WidgetFixture {
 protected:
  struct Seen {
    FaceBox box;
    std::vector<double> embedding;
  };
  std::optional<Seen> look(const QString& path) {
    const auto found = runTask(sdk::FaceEngine::detectFace(path));
    if (!found) return std::nullopt;
    const auto e = runTask(sdk::FaceEngine::embedFromJpeg(path, found->rect));
    return Seen{found->rect, e.value_or(std::vector<double>())};
  }
  QTemporaryDir dir;
};

TEST_F(LivenessMeasure, NoiseCanPassSidewaysAndAFaceGateWouldNotStopIt) {
  runTask(sdk::FaceEngine::loadModels());
  if (!sdk::FaceEngine::detector() || !sdk::FaceEngine::embedder()) GTEST_SKIP() << "no models";
  const QImage face = mox::testing::faceFixture();

  // The real face, still and moved.
  const auto save = [&](const QImage& image, const QString& name) {
    const QString path = dir.filePath(name);
    image.save(path, "JPEG", 90);
    return path;
  };
  const auto still = look(save(faceFrame(face, 300, 0), "still.jpg"));
  const auto again = look(save(faceFrame(face, 300, 0), "again.jpg"));
  ASSERT_TRUE(still && again);
  const auto centre = [](const FaceBox& b) { return b[0] + (b[2] - b[0]) / 2; };
  const auto height = [](const FaceBox& b) { return b[3] - b[1]; };
  for (int challenge = 0; challenge < 3; ++challenge) {
    EXPECT_FALSE(LivenessLogic::passes(challenge, centre(again->box), height(again->box),
                                       centre(still->box), height(still->box)));
  }
  double sameFaceLowest = 1;
  for (const auto& [side, dx] : {std::pair{300, 130}, {300, -130}, {400, 0}, {480, 0}}) {
    const auto moved = look(save(faceFrame(face, side, dx), QStringLiteral("m%1_%2.jpg").arg(side).arg(dx)));
    ASSERT_TRUE(moved);
    sameFaceLowest = std::min(sameFaceLowest, cosine(still->embedding, moved->embedding));
  }

  // Noise frames: the faces found, and how many pass sideways against the first.
  std::vector<Seen> noise;
  for (std::uint32_t seed = 1; seed <= 100; ++seed) {
    const QString path = dir.filePath(QStringLiteral("noise%1.jpg").arg(seed));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(tools::noisePhoto(seed));
    file.close();
    if (auto seen = look(path)) noise.push_back(*seen);
  }
  ASSERT_GE(noise.size(), 2u);
  int sideways = 0;
  double noiseLowest = 1;
  for (std::size_t i = 1; i < noise.size(); ++i) {
    sideways += LivenessLogic::passes(0, centre(noise[i].box), height(noise[i].box),
                                      centre(noise[0].box), height(noise[0].box));
    noiseLowest = std::min(noiseLowest, cosine(noise[0].embedding, noise[i].embedding));
  }
  std::printf("noise: %zu faces in 100 frames, %d of %zu pass sideways; face embedding cosine: "
              "same face moved >= %.3f, noise against noise >= %.3f\n",
              noise.size(), sideways, noise.size() - 1, sameFaceLowest, noiseLowest);
  EXPECT_GT(sideways, 0);
  EXPECT_LT(sameFaceLowest, 0.90);
  EXPECT_GT(noiseLowest, sameFaceLowest);
}

}  // namespace
}  // namespace mox::screens
