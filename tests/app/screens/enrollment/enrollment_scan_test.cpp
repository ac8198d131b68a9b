// The palm scan over the fake camera and a scripted detector: stream frames spaced by the
// clock, the fall-back to still pictures, the lock and its burst, the camera's failures, the
// torch and the motion sensor.

#include "enrollment_fixture.h"
#include "platform/diag.h"

namespace mox::screens::testing {
namespace {

using Scan = EnrollmentFixture;

// The fixture's clock moves only when a test adds to `now`, so the spacing is checked to the
// millisecond while the fake stream runs in real time. A frame is due once the interval for the
// current run time has passed since the last analysed one.
TEST_F(Scan, StreamFramesAreSpacedBy160msThenBy400msAfterThirtySeconds) {
  auto& l = scanning();
  EXPECT_TRUE(l.streaming());
  EXPECT_EQ(l.sensorOrientation(), 0);
  EXPECT_EQ(camera->lastPreset(), platform::ResolutionPreset::low);
  // The clock stands still: the stream keeps delivering, one frame is analysed.
  ASSERT_TRUE(waitUntil([&] { return framesAnalysed == 1; }));
  struct Step {
    qint64 advance;
    int analysed;
  };
  // Times add up from the start. At 31,000 ms the last frame, from 30,840 ms, is 160 ms old: due
  // under the short interval but not under the 400 ms that now applies. It becomes due at 31,240
  // ms, and the next one at 31,640 ms.
  const Step steps[] = {
      {159, 1}, {1, 2},             // the first 30 whole seconds: 160 ms
      {30'680, 3}, {159, 3},        // 30.84 s, 30.999 s: still within them
      {1, 3}, {239, 3}, {1, 4},     // from 31 s on: 400 ms since the frame at 30.84 s
      {399, 4}, {1, 5},
  };
  for (const auto& s : steps) {
    now += s.advance;
    if (s.analysed > framesAnalysed) {
      ASSERT_TRUE(waitUntil([&] { return framesAnalysed == s.analysed; })) << now - kStart;
    } else {
      // Expecting no change needs real time to pass: without this pause the check would run before
      // a wrongly admitted frame could be counted.
      pump(120);
      EXPECT_EQ(framesAnalysed, s.analysed) << now - kStart;
    }
  }
  EXPECT_EQ(l.frameInterval(kStart + 30'999), 160ms);
  EXPECT_EQ(l.frameInterval(kStart + 31'000), 400ms);
  for (int rotation : rotations) EXPECT_EQ(rotation, 0);
  EXPECT_EQ(EnrollmentTimings{}.streamWatchdog, 12s);
}

TEST_F(Scan, AStreamWithoutHitsFallsBackToStillPicturesPausing300msThen500ms) {
  // A stream that delivers nothing, and one whose frames hold no palm (no detector model).
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent);
    timings.streamWatchdog = 50ms;
    // A fresh camera, emptied counters and a rewound clock keep the first pass from satisfying the
    // second one's waits.
    camera = std::make_shared<platform::FakeCameraService>();
    camera->switches.silentStream = silent;
    pauses.clear();
    picturesAnalysed = 0;
    now = kStart;
    QStringList lines;
    // Declared after `lines`, so it is destroyed first and cannot write to a list that is gone.
    platform::ScopedDiagSink sink([&](const QString& line) { lines << line; });
    auto& l = scanning();
    ASSERT_TRUE(waitUntil([&] { return l.polling() && !pauses.empty(); }));
    EXPECT_FALSE(l.streaming());
    EXPECT_GE(picturesAnalysed, 1);
    EXPECT_EQ(pauses.front(), 300ms);
    now = kStart + 31'000;
    const std::size_t seen = pauses.size();
    // One more pause is not enough, since its length may have been chosen before the clock jumped.
    // The second new one comes from a round that began after it.
    ASSERT_TRUE(waitUntil([&] { return pauses.size() > seen + 1; }));
    EXPECT_EQ(pauses.back(), 500ms);
    EXPECT_EQ(l.guidance(), "Fill the oval with your LEFT palm");
    EXPECT_FALSE(l.locked());
    EXPECT_EQ(l.hits(), 0);
    // The text is matched as it stands; the watchdog in this test is 50 ms.
    EXPECT_TRUE(lines.contains("[SCAN] stream stalled 12s — falling back to takePicture loop"));
    // Each still picture is timed; nothing was detected in any.
    const QStringList profiled = lines.filter(QStringLiteral("PALM_PROFILE detect(ms): "));
    EXPECT_FALSE(profiled.isEmpty());
    for (const QString& line : profiled) EXPECT_TRUE(line.endsWith("  peak=-")) << line.toStdString();
    EXPECT_EQ(l.pollPause(kStart + 30'999), 300ms);
    EXPECT_EQ(l.pollPause(kStart + 31'000), 500ms);
    // The logic goes first, then its background work is waited for, and only then are picture
    // files counted; a job still running could otherwise leave one behind after the check.
    logic.reset();
    EXPECT_TRUE(platform::Background::settle(5s));
    EXPECT_TRUE(camera->leftoverPictures().isEmpty());
  }
}

TEST_F(Scan, StillPicturesLockWithTheLastThreeHitsAsTheBurst) {
  timings.streamWatchdog = 20ms;
  camera->switches.silentStream = true;
  // The miss takes back the first hit, so the count runs 1, 0, 1, 2, 3 and the lock comes on the
  // fifth picture. Were the miss ignored, it would come on the fourth.
  detections = {palmAt(0.5), std::nullopt, palmAt(0.5), palmAt(0.5), palmAt(0.5)};
  auto& l = scanning();
  ASSERT_TRUE(waitUntil([&] { return l.locked(); }));
  EXPECT_EQ(l.hits(), 3);
  EXPECT_EQ(l.burst().size(), 3u);
  EXPECT_EQ(l.captures(), 1);
  EXPECT_FALSE(l.scanning());
  // The wizard keeps the burst and stays locked until the capture answers.
  pump(100);
  EXPECT_TRUE(l.locked());
  EXPECT_EQ(picturesAnalysed, 5);
}

TEST_F(Scan, AStreamLockTakesABurstOfThreePictures) {
  auto& l = scanning();
  // A reading near gravity makes the phone count as steady; before the first reading steady() is
  // false.
  motion->push(0, 0, 9.81);
  detections = {palmAt(0.9), palmAt(0.9), palmAt(0.9)};
  for (int i = 1; i <= 3; ++i) {
    // Wait first, then advance: the next frame is not due until the clock has moved 160 ms past
    // the one just analysed.
    ASSERT_TRUE(waitUntil([&] { return framesAnalysed >= i; })) << i;
    now += 160;
  }
  ASSERT_TRUE(waitUntil([&] { return l.captures() == 1; }));
  EXPECT_TRUE(l.locked());
  EXPECT_FALSE(l.streaming());
  EXPECT_FALSE(l.scanning());
  EXPECT_EQ(l.burst().size(), 3u);
  // Stream frames do not serve as the burst. The three pictures are taken after the lock, unlike
  // in the still-picture loop, where the hits themselves become the burst.
  EXPECT_EQ(camera->picturesTaken(), 3);
  EXPECT_TRUE(camera->leftoverPictures().isEmpty());
  EXPECT_EQ(l.guidance(), "Hold still — locking on...");
}

TEST_F(Scan, ALockWhosePicturesAllFailStartsANewRun) {
  timings.pictureLimit = 20ms;
  camera->switches.pictureDelay = 300ms;  // late, then busy for the other two
  auto& l = scanning();
  detections = {palmAt(0.9), palmAt(0.9), palmAt(0.9)};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(waitUntil([&] { return framesAnalysed >= i; })) << i;
    now += 160;
  }
  const qint64 lockedAt = now;
  // The first run began before the loop added its 480 ms, and the clock now stands still, so a
  // start time equal to `now` can only belong to a new run.
  ASSERT_TRUE(waitUntil([&] { return l.scan().scanStartedAt == lockedAt && l.streaming(); }));
  EXPECT_FALSE(l.locked());
  EXPECT_EQ(l.hits(), 0);
  EXPECT_TRUE(l.burst().empty());
  EXPECT_EQ(l.captures(), 0);
  EXPECT_TRUE(l.scanning());
}

TEST_F(Scan, TheCameraIsTheBackOneElseTheFirstAndAFailedStartEndsTheWizard) {
  // No camera facing backwards: the first.
  camera->setCameras({{QStringLiteral("cam-a"), QStringLiteral("A"), platform::LensDirection::front, 0},
                      {QStringLiteral("cam-b"), QStringLiteral("B"), platform::LensDirection::other, 0}});
  scanning();
  EXPECT_EQ(camera->lastCamera().id, "cam-a");
  logic.reset();

  struct Case {
    const char* name;
    std::function<void(platform::FakeCameraSwitches&)> set;
    const char* message;
  };
  const Case cases[] = {
      {"start fails", [](auto& s) { s.startError = QStringLiteral("device busy"); },
       "Camera failed to start: device busy"},
      {"no camera", [](auto& s) { s.noCamera = true; }, "Camera failed to start: No camera found"},
      {"listing fails", [](auto& s) { s.listingFails = true; },
       "Camera failed to start: camera listing failed"},
  };
  for (const auto& c : cases) {
    camera = std::make_shared<platform::FakeCameraService>();
    c.set(camera->switches);
    // Driven by hand up to the scan, because these cameras fail there and the wizard ends in
    // `failed` instead of scanning.
    auto& l = make();
    l.startEnrollment();
    l.livenessFinished(QStringLiteral("proof"));
    ASSERT_TRUE(waitUntil([&] { return l.step() == EnrollStep::failed; })) << c.name;
    EXPECT_EQ(l.errorMessage(), QString::fromUtf8(c.message)) << c.name;
    EXPECT_FALSE(l.scanning());
    EXPECT_FALSE(l.offersRecovery());
    // "Try Again" goes back to the first slide with the camera released.
    l.tryAgain();
    EXPECT_EQ(l.step(), EnrollStep::onboarding);
    EXPECT_TRUE(l.errorMessage().isEmpty());
    EXPECT_EQ(camera->controllersAlive(), 0);
    logic.reset();
  }
}

TEST_F(Scan, TheTorchLightsForEachRunAndTheSensorDecidesSteadiness) {
  camera->switches.torchFails = false;
  auto& l = scanning();
  ASSERT_TRUE(waitUntil([&] { return l.torchOn(); }));
  EXPECT_TRUE(camera->torchLit());
  l.toggleTorch();
  ASSERT_TRUE(waitUntil([&] { return !l.torchOn(); }));
  EXPECT_FALSE(camera->torchLit());

  ASSERT_NE(motion, nullptr);
  EXPECT_FALSE(l.steady());
  struct Reading {
    double x, y, z;
    bool steady;
  };
  // The length of the whole vector counts, not one axis: (3, 0, 9.5) is about 9.96 long and still
  // steady, while 11.31 and 8.29 lie about 1.5 to either side of gravity.
  for (const auto& r : {Reading{0, 0, 9.8, true}, Reading{0, 0, 11.31, false},
                        Reading{3, 0, 9.5, true}, Reading{0, 0, 8.29, false}}) {
    motion->push(r.x, r.y, r.z);
    EXPECT_EQ(l.steady(), r.steady) << r.z;
  }
  // The last reading was unsteady, so the change to steady comes from the failure itself: a sensor
  // that stops working does not leave the phone marked as moving.
  motion->fail();
  EXPECT_TRUE(l.steady());
}

TEST_F(Scan, SwitchingThePalmClearsTheCountsButNotDuringACapture) {
  auto& l = scanning();
  detections = {palmAt(0.9)};
  ASSERT_TRUE(waitUntil([&] { return l.hits() == 1; }));
  l.flipEnrollHand();
  EXPECT_EQ(l.handType(), "RIGHT");
  EXPECT_EQ(l.hits(), 0);
  EXPECT_EQ(l.lockProgress(), 0);
  EXPECT_FALSE(l.scan().palmInView);
  EXPECT_EQ(l.guidance(), "Fill the oval with your RIGHT palm");
  EXPECT_TRUE(l.scanning());  // the run goes on

  detections = {palmAt(0.9), palmAt(0.9), palmAt(0.9)};
  for (int i = 0; i < 3; ++i) {
    // The clock has stood still since the first hit, so here it must advance before each wait or
    // no further frame would be due.
    now += 160;
    ASSERT_TRUE(waitUntil([&] { return l.hits() == i + 1 || l.locked(); })) << i;
  }
  ASSERT_TRUE(waitUntil([&] { return l.locked(); }));
  // Locked means a capture is under way, so this flip must change neither the hand nor the hits
  // that belong to it.
  l.flipEnrollHand();
  EXPECT_EQ(l.handType(), "RIGHT");
  EXPECT_EQ(l.hits(), 3);
}

TEST_F(Scan, ACaptureStageOverItsLimitTimesOutAndScansAgain) {
  timings.burstLimit = 40ms;
  timings.embedLimit = 40ms;
  // Past the limit, and over soon enough for the test's end to wait for it.
  const auto hang = [] { return QCoro::sleepFor(400ms); };
  for (bool burstHangs : {true, false}) {
    SCOPED_TRACE(burstHangs ? "the burst" : "the embedding");
    auto s = services();
    // Captures live in the closure, not in the coroutine, and the sleep may outlast the logic that
    // holds the closure. Nothing captured is read after the sleep.
    s.processBurst = [=](std::vector<QByteArray>, double) -> QCoro::Task<sdk::EngineCapture> {
      if (burstHangs) co_await hang();
      co_return sdk::EngineCapture{QByteArray("jpeg"), 500};
    };
    s.embed = [=](QByteArray) -> QCoro::Task<std::vector<double>> {
      co_await hang();
      co_return std::vector<double>(128, 0.1);
    };
    QStringList notices;
    s.notice = [&notices](QString text) { notices << text; };
    // Built here so that it gets the altered services; the steps up to the scan are then made by
    // hand.
    logic = std::make_unique<EnrollmentLogic>(s, timings);
    logic->open();
    logic->startEnrollment();
    logic->livenessFinished(QVariantMap{{QStringLiteral("proof"), QStringLiteral("p")}});
    ASSERT_TRUE(waitUntil([&] { return logic->scanning() && logic->streaming(); }));
    detections = {palmAt(0.9), palmAt(0.9), palmAt(0.9)};
    // The counter may already hold frames from the first pass, so the three frames are counted
    // from here.
    const int seen = framesAnalysed;
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(waitUntil([&] { return framesAnalysed >= seen + i; })) << i;
      now += 160;
    }
    ASSERT_TRUE(waitUntil([&] { return !notices.isEmpty(); }));
    // Exactly one notice, with the same text whichever stage ran over its limit.
    EXPECT_EQ(notices, QStringList{QStringLiteral("Processing timed out \u2014 please try again")});
    EXPECT_EQ(logic->step(), EnrollStep::scanLeft);
    EXPECT_TRUE(waitUntil([&] { return logic->scanning() && !logic->locked(); }));
    // The logic's notice callback refers to `notices`, which ends with this pass, so the logic has
    // to go first.
    logic.reset();
  }
}

}  // namespace
}  // namespace mox::screens::testing
