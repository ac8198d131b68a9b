// Proof of Life against the real mox-node with the shipped face models: the fake camera shows
// the face fixture, then the same face moved sideways, closer or further (one run per
// challenge), for a citizen enrolled with mox-probe --enrol. The node records the check; the
// screen keeps its time, returns a 192-value face and leaves no picture behind.

#ifdef MOX_NODE_EXECUTABLE


#include "biometrics/face_engine.h"
#include "biometrics/liveness_logic.h"
#include "face_frames.h"
#include "platform/devices/fake_camera_service.h"
#include "requests/node_requests.h"
#include "requests/wallet/requests_fixture.h"
#include "support/widget_test.h"

namespace mox::requeststest {
namespace {

using screens::LivenessLogic;
using screens::LivenessServices;
using mox::testing::faceFrame;


class LivenessNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }
};

TEST_F(LivenessNodeTest, EachChallengePassesWithARealFaceAndTheNodeRecordsIt) {
  run(sdk::FaceEngine::loadModels());
  if (!sdk::FaceEngine::detector() || !sdk::FaceEngine::embedder()) {
    GTEST_SKIP() << "face models missing: run scripts/fetch-models";
  }
  const QImage face = mox::testing::faceFixture();
  ASSERT_FALSE(face.isNull());

  Citizen c = Citizen::make();
  const auto enrolment = ofType(probe(c, {"--enrol"}), "PALM_EMBEDDING_RESULT");
  ASSERT_EQ(enrolment.size(), 1u);
  ASSERT_EQ(enrolment[0]["success"], true) << enrolment[0];
  signIn(c);

  // The detector's box follows the face's size only roughly (it keeps about a fifth of the
  // frame's height for small faces), so the steps are generous.
  struct Run {
    int challenge;
    QImage still, moved;
  };
  const Run runs[] = {
      {0, faceFrame(face, 300, 0), faceFrame(face, 300, 130)},  // a fifth of the width across
      {1, faceFrame(face, 300, 0), faceFrame(face, 400, 0)},    // closer: box 1.38 × as tall
      {2, faceFrame(face, 480, 0), faceFrame(face, 300, 0)},    // further: box 0.57 × as tall
  };
  for (const auto& [challenge, still, moved] : runs) {
    SCOPED_TRACE(LivenessLogic::kChallenges[std::size_t(challenge)].type);
    auto camera = std::make_shared<platform::FakeCameraService>();
    platform::ScopedCameraService seat(camera);
    camera->play({still, still, moved});
    platform::Preferences::remove(QStringLiteral("last_liveness_check"));

    auto services = LivenessServices::real();
    std::optional<QString> answer;
    bool asked = false;
    services.submitCheck = [&answer, &asked](QString id, QString hash) -> QCoro::Task<void> {
      auto* reply = &answer;
      auto* sent = &asked;
      *sent = true;
      *reply = co_await sdk::NodeRequests::submitLivenessCheck(std::move(id), std::move(hash));
    };
    std::optional<QVariant> result;
    LivenessLogic logic(c.id, services, challenge);
    QObject::connect(&logic, &LivenessLogic::finished, [&](const QVariant& r) { result = r; });
    const qint64 before = platform::Clock::nowMs();
    logic.open();
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }, 30s))
        << logic.status().toStdString() << output();

    const QVariantMap map = result->toMap();
    EXPECT_EQ(map.value("face").toList().size(), 192);
    EXPECT_EQ(map.value("proof").toString().size(), 64);
    ASSERT_TRUE(asked);
    // LIVENESS_RESULT with success; the node recorded the check, so the next one is due a
    // period from now rather than from the epoch.
    ASSERT_TRUE(answer.has_value()) << output();
    EXPECT_GT(answer->toLongLong(), before);
    const qint64 kept = platform::Preferences::getInt(QStringLiteral("last_liveness_check"), 0);
    EXPECT_GE(kept, before);
    EXPECT_EQ(map.value("proof").toString(), LivenessLogic::proof(logic.challengeType(), kept));
    pump(50ms);
    EXPECT_TRUE(camera->leftoverPictures().isEmpty());
    EXPECT_EQ(camera->controllersAlive(), 0);
  }
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
