// The liveness check with a fake camera and scripted face boxes: the challenges' exact
// boundaries, the baseline, the countdown and Retry, what is sent and kept, closing while the
// check is sent, and the camera's faults.

#include <QRegularExpression>
#include <QTimer>
#include <QVariantMap>

#include <deque>

#include <gtest/gtest.h>

#include "biometrics/liveness_logic.h"
#include "platform/background.h"
#include "platform/devices/fake_camera_service.h"
#include "platform/devices/qt_camera_service.h"
#include "platform/timer_wait.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using namespace std::chrono_literals;
using mox::testing::runTask;
using mox::testing::waitUntil;
using platform::FakeCameraService;

// A face of height `h` centred at (cx, 0.5).
FaceBox box(double cx, double h) {
  // The width is fixed at 0.2, so only the centre and the height vary. The order is left, top,
  // right, bottom: box(0.6, 0.3) gives {0.5, 0.35, 0.7, 0.65}, and the tests read the height back
  // as [3] - [1].
  return {cx - 0.1, 0.5 - h / 2, cx + 0.1, 0.5 + h / 2};
}

class LivenessTest : public mox::testing::WidgetFixture {
 protected:
  void TearDown() override {
    // The logic goes first, then background work gets time to end, because a check being sent can
    // outlive its logic and still write to this fixture. Only after that is the search for
    // leftover pictures meaningful.
    logic.reset();
    platform::Background::settle(5s);
    EXPECT_TRUE(camera->leftoverPictures().isEmpty()) << "picture files left behind";
    WidgetFixture::TearDown();
  }

  LivenessServices services() {
    LivenessServices s;
    // Read when the logic asks for its camera, so a test must set cameraService or replace camera
    // before start().
    s.camera = [this] { return cameraService ? cameraService : camera; };
    s.loadModels = []() -> QCoro::Task<void> { co_return; };
    // Takes one scripted entry per call. An empty queue and a queued nullopt both mean that no
    // face was found.
    s.detectFace = [this](QString) -> QCoro::Task<std::optional<FaceBox>> {
      std::optional<FaceBox> next;
      if (!faces.empty()) {
        next = faces.front();
        faces.pop_front();
      }
      co_return next;
    };
    s.embedFace = [](QString, FaceBox) -> QCoro::Task<std::optional<std::vector<double>>> {
      co_return std::vector<double>(192, 0.25);
    };
    s.isConnected = [this] { return connected; };
    s.connect = [this]() -> QCoro::Task<void> {
      ++connects;
      connected = true;
      co_return;
    };
    s.submitCheck = [this](QString id, QString hash) -> QCoro::Task<void> {
      // Noted before the failure or the hold, so sent also shows attempts that did not complete.
      sent.emplace_back(id, hash);
      if (failSubmit) throw std::runtime_error("socket gone");
      // Nothing starts release by itself, so the request stays pending until the test starts the
      // timer.
      if (holdSubmit) co_await platform::nextTimeout(release);
    };
    // A fixed clock lets the tests work out the expected proof and hash exactly.
    s.nowMs = [] { return kNow; };
    s.recordCheck = [this](qint64 ms) { recorded = ms; };
    s.deleteFile = [](QString path) { QFile::remove(path); };
    return s;
  }

  // The logic for `challenge`, opened, its camera started and its scan running. Timers are
  // driven by hand.
  LivenessLogic& start(int challenge, const QString& id = QStringLiteral("MOX-0123456789ABCDEF")) {
    LivenessTimings t;
    // An hour is far longer than a test, so neither timer interferes and the tests call
    // processFrame() and tick() themselves.
    t.frame = 1h;
    t.tick = 1h;
    t.connectPause = 1ms;
    t.failurePause = 20ms;
    t.closeDelay = 1ms;
    logic = std::make_unique<LivenessLogic>(id, services(), challenge, t);
    QObject::connect(logic.get(), &LivenessLogic::finished,
                     [this](const QVariant& r) { results.push_back(r); });
    logic->open();
    // A camera fault never reaches scanning but leaves a status, so either one ends the wait. The
    // outcome of the wait is not checked here; the caller checks the state it expects.
    waitUntil([&] { return logic->scanning() || !logic->status().isEmpty(); });
    return *logic;
  }
  void frame(std::optional<FaceBox> face) {
    // The entry goes behind any left in the queue. If processFrame() ends without asking for a
    // face, the entry stays and the next frame would get it.
    faces.push_back(face);
    runTask(logic->processFrame());
  }

  static constexpr qint64 kNow = 1'765'000'000'123;
  std::shared_ptr<FakeCameraService> camera = std::make_shared<FakeCameraService>();
  std::shared_ptr<platform::CameraService> cameraService;
  std::deque<std::optional<FaceBox>> faces;
  bool connected = true;
  int connects = 0;
  bool failSubmit = false;
  bool holdSubmit = false;
  QTimer release;
  std::vector<std::pair<QString, QString>> sent;
  // Empty until a time is kept, which tells "not recorded" from any recorded value.
  std::optional<qint64> recorded;
  std::vector<QVariant> results;
  std::unique_ptr<LivenessLogic> logic;
};

TEST_F(LivenessTest, EachChallengePassesExactlyAtItsBoundary) {
  struct Case {
    int challenge;
    FaceBox next;
    bool passes;
  };
  // Baseline: centre 0.5, height 0.3.
  const Case cases[] = {
      {0, box(0.6, 0.3), true},     // a tenth of the width to the right
      {0, box(0.4, 0.3), true},     // and to the left
      {0, box(0.59, 0.3), false},
      {0, box(0.5, 0.5), false},    // coming closer is not moving sideways
      {1, box(0.5, 0.366), true},   // 1.22 × 0.3
      {1, box(0.5, 0.365), false},
      {2, box(0.5, 0.246), true},   // 0.82 × 0.3
      {2, box(0.5, 0.247), false},
      {2, box(0.6, 0.3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "challenge " << c.challenge << " h " << c.next[3] - c.next[1]
                                    << " cx " << (c.next[0] + c.next[2]) / 2);
    // A result left by an earlier passing case would end the wait below at once and be checked in
    // place of the new one.
    results.clear();
    start(c.challenge);
    frame(box(0.5, 0.3));
    EXPECT_EQ(logic->passes(), 0);  // the first face only sets the baseline
    EXPECT_DOUBLE_EQ(*logic->baselineHeight(), 0.3);
    frame(c.next);
    EXPECT_EQ(logic->passes() > 0, c.passes);
    // One pass is enough to end the scan, so scanning must have stopped exactly when the case
    // passes.
    EXPECT_EQ(!logic->scanning(), c.passes);
    if (c.passes) {
      // The pass is counted before the embedding and the sending are done, so the result has to be
      // waited for.
      ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
      EXPECT_EQ(results[0].toMap().value("face").toList().size(), 192);
    }
    // Assigning a new logic in start() would build it before destroying the old one; resetting
    // here keeps two from sharing the camera.
    logic.reset();
  }
  EXPECT_EQ(QString(LivenessLogic::kChallenges[0].label), "MOVE SIDEWAYS");
}

TEST_F(LivenessTest, FramesWithoutAFaceNeitherPassNorMoveTheBaseline) {
  start(0);
  frame(std::nullopt);
  EXPECT_FALSE(logic->baselineCentre());
  frame(box(0.3, 0.3));
  frame(std::nullopt);
  frame(box(0.35, 0.3));  // not far enough from the first face
  EXPECT_DOUBLE_EQ(*logic->baselineCentre(), 0.3);
  EXPECT_EQ(logic->passes(), 0);
  EXPECT_EQ(logic->hintText(), "Centre your face and perform the action");
  // A tenth to the left of the first face: 0.3 - 0.2 = 0.1, whereas 0.35 was only 0.05 away.
  frame(box(0.2, 0.3));
  EXPECT_EQ(logic->passes(), 1);
  EXPECT_EQ(logic->hintText(), "Hold position... (1 / 1)");
}

TEST_F(LivenessTest, TimesOutAfterTwentyTicksAndRetryKeepsChallengeAndBaseline) {
  start(1);
  const QString challenge = logic->challengeType();
  EXPECT_EQ(logic->countdownText(), "20 seconds remaining");
  frame(box(0.5, 0.3));
  // 20 - 19 leaves one second, so the scan must still run; the next tick ends it.
  for (int i = 0; i < 19; ++i) logic->tick();
  EXPECT_TRUE(logic->scanning());
  EXPECT_EQ(logic->countdownText(), "1 seconds remaining");
  logic->tick();
  EXPECT_TRUE(logic->timedOut());
  EXPECT_FALSE(logic->scanning());
  EXPECT_EQ(logic->countdownText(), "Time's up — tap Retry");
  EXPECT_EQ(logic->hintText(), "");
  EXPECT_EQ(logic->view(), LivenessLogic::View::scanning);

  // A frame after the time-out takes no picture and counts nothing.
  frame(box(0.5, 0.6));
  EXPECT_EQ(logic->passes(), 0);

  // Restarts the countdown only; the challenge and the baseline carry over.
  logic->startScan();
  EXPECT_EQ(logic->challengeType(), challenge);
  EXPECT_DOUBLE_EQ(*logic->baselineHeight(), 0.3);
  EXPECT_EQ(logic->secondsLeft(), 20);
  EXPECT_FALSE(logic->timedOut());
  // The box from the frame after the time-out was never taken. Left in the queue it would come
  // first, and 0.6 / 0.3 = 2 would pass in place of the box meant here.
  faces.clear();
  frame(box(0.5, 0.4));  // passes against the first baseline, not a new one
  EXPECT_EQ(logic->passes(), 1);
}

TEST_F(LivenessTest, AFrameThatEndsAfterTheTimeOutIsDiscarded) {
  start(0);
  frame(box(0.5, 0.3));
  // Set after the baseline frame, so only the next picture is slow and the ticks can run out while
  // it is being taken.
  camera->switches.pictureDelay = 100ms;
  faces.push_back(box(0.8, 0.3));
  // A QCoro task starts running when called, so the picture is already under way when the ticks
  // begin. The box is 0.3 from the baseline and would pass if it were counted.
  auto late = logic->processFrame();
  for (int i = 0; i < 20; ++i) logic->tick();
  runTask(std::move(late));
  EXPECT_EQ(logic->passes(), 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(results.empty());
}

TEST_F(LivenessTest, SendsTheProofHashConnectingFirstAndKeepsTheTime) {
  // Starting offline makes the logic connect before it can send.
  connected = false;
  const QString id = QStringLiteral("MOX-0123456789ABCDEF");
  start(2, id);
  frame(box(0.5, 0.3));
  frame(box(0.5, 0.2));
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(connects, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, id);
  // The proof depends on the challenge and the time only; the hash puts the ID in front.
  const QString proof = LivenessLogic::proof("MOVE_BACK", kNow);
  EXPECT_EQ(proof, QString::fromStdString(crypto::sha256Hex("MOVE_BACK" + std::to_string(kNow))));
  EXPECT_EQ(sent[0].second, QString::fromStdString(crypto::sha256Hex(
                                id.toStdString() + "MOVE_BACK" + std::to_string(kNow))));
  EXPECT_EQ(recorded, kNow);
  const QVariantMap result = results[0].toMap();
  EXPECT_EQ(result.value("proof").toString(), proof);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(proof).hasMatch());
  EXPECT_EQ(camera->controllersAlive(), 0);  // released before closing
}

TEST_F(LivenessTest, AnEmptyIdSendsNothingButKeepsTheTimeAndTheResult) {
  // Offline on purpose: with a connection already there, a count of zero connects would prove
  // nothing.
  connected = false;
  start(0, QString());
  frame(box(0.5, 0.3));
  frame(box(0.7, 0.3));
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(connects, 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(recorded, kNow);
  EXPECT_EQ(results[0].toMap().value("proof").toString(), LivenessLogic::proof("MOVE_SIDE", kNow));
}

TEST_F(LivenessTest, CloseWhileVerifyingReturnsFalseAtOnceAndTheCheckStillCompletes) {
  holdSubmit = true;
  release.setSingleShot(true);
  start(0);
  frame(box(0.5, 0.3));
  frame(box(0.2, 0.3));
  ASSERT_TRUE(waitUntil([&] { return logic->view() == LivenessLogic::View::verifying; }));
  logic->close();
  // Checked without waiting: close() must give its result before it returns, while the request is
  // still held.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], QVariant(false));
  logic.reset();  // the page goes; the request goes on
  release.start(0);
  // The time is kept only once the held request ends, so this shows that the check finishes
  // without its logic. The result count below then shows that no second result follows the false.
  ASSERT_TRUE(waitUntil([&] { return recorded.has_value(); }));
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(LivenessTest, AFailedSubmissionSaysSoAndScansAgain) {
  failSubmit = true;
  start(0);
  frame(box(0.5, 0.3));
  frame(box(0.2, 0.3));
  ASSERT_TRUE(waitUntil([&] { return logic->view() == LivenessLogic::View::error; }));
  EXPECT_EQ(logic->status(), "Verification failed — trying again");
  // The error view gives way to a new scan by itself after failurePause, with no call from the
  // test.
  ASSERT_TRUE(waitUntil([&] { return logic->scanning(); }));
  EXPECT_EQ(logic->status(), "");
  EXPECT_FALSE(recorded);
  EXPECT_TRUE(results.empty());
}

TEST_F(LivenessTest, CameraFaultsShowTheErrorView) {
  struct Case {
    const char* name;
    std::function<void(platform::FakeCameraSwitches&)> arrange;
    QString status;
  };
  const Case cases[] = {
      {"no camera", [](platform::FakeCameraSwitches& s) { s.noCamera = true; },
       "Camera failed to start: No camera found"},
      {"listing fails", [](platform::FakeCameraSwitches& s) { s.listingFails = true; },
       "Camera failed to start: camera listing failed"},
      {"start fails", [](platform::FakeCameraSwitches& s) { s.startError = "device busy"; },
       "Camera failed to start: device busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new camera for each case, so no switch or count carries over. TearDown looks for leftover
    // pictures in the last one only.
    camera = std::make_shared<FakeCameraService>();
    c.arrange(camera->switches);
    start(0);
    EXPECT_EQ(logic->view(), LivenessLogic::View::error);
    EXPECT_EQ(logic->status(), c.status);
    // Try Again with the camera back.
    camera->switches = {};
    runTask(logic->initCamera());
    EXPECT_TRUE(logic->scanning());
    EXPECT_EQ(logic->view(), LivenessLogic::View::scanning);
    logic.reset();
  }
}

TEST_F(LivenessTest, TheSystemCameraServiceWithoutACameraFailsToStart) {
  cameraService = std::make_shared<platform::QtCameraService>();
  const auto cameras = runTask(cameraService->availableCameras());
  // The expected failure needs a machine without a camera, so elsewhere the test is skipped.
  if (!cameras.empty()) GTEST_SKIP() << "this machine has a camera";
  start(0);
  EXPECT_EQ(logic->status(), "Camera failed to start: No camera found");
  EXPECT_EQ(logic->view(), LivenessLogic::View::error);
  // An unknown camera cannot start either.
  auto controller = cameraService->createController(
      {"missing", "Missing", platform::LensDirection::front, 0}, platform::ResolutionPreset::medium,
      platform::ImageFormat::jpeg);
  EXPECT_THROW(runTask(controller->initialize()), platform::CameraError);
  EXPECT_FALSE(controller->isInitialized());
}

TEST_F(LivenessTest, OverlappingFramesShareOnePictureAtATime) {
  start(0);
  EXPECT_EQ(camera->lastPreset(), platform::ResolutionPreset::medium);
  EXPECT_EQ(camera->lastCamera().lens, platform::LensDirection::front);
  camera->switches.pictureDelay = 50ms;
  faces = {box(0.5, 0.3), box(0.5, 0.3)};
  // Runs up to the delayed picture and then hands back control, so the second call meets a busy
  // camera. That call must end normally, leaving one picture refused and one taken.
  auto first = logic->processFrame();
  runTask(logic->processFrame());  // refused: the first picture is still being taken
  runTask(std::move(first));
  EXPECT_EQ(camera->picturesRefused(), 1);
  EXPECT_EQ(camera->picturesTaken(), 1);
}

}  // namespace
}  // namespace mox::screens
