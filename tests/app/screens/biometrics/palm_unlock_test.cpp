// Palm unlock with a fake camera playing generated palms, a scripted detector and the real
// burst enhancement and embedder: the enrolled palm unlocks, another palm is refused and counts
// as a wrong PIN (three lock like three wrong PINs), steadiness decides a weak detection, a flat
// picture is too blurry, and nothing unlocks without the secure copy of the template.

#include <QBuffer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <deque>

#include <gtest/gtest.h>

#include "biometrics/palm_embedder.h"
#include "biometrics/palm_image_engine.h"
#include "biometrics/palm_reference.h"
#include "biometrics/palm_unlock_logic.h"
#include "biometrics/palm_unlock_screen.h"
#include "lock/pin_lock_overlay.h"
#include "common/biometrics/palm_match.h"
#include "lock/pin_attempts.h"
#include "lock/pin_lock_logic.h"
#include "palm_fixtures.h"
#include "platform/background.h"
#include "platform/devices/fake_camera_service.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "platform/timer_wait.h"
#include "shell/routes.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using namespace std::chrono_literals;
using mox::testing::runTask;
using mox::testing::waitUntil;
using platform::FakeCameraService;
using platform::Preferences;
using Status = PalmUnlockLogic::Status;

// Drives PalmUnlockLogic, and at the end its page over the PIN lock, from camera pictures and
// scripted detections to a status, a message and the finished signal. The fixture holds the state
// that the service closures read and write, so a test changes the fixture's fields and the logic
// meets them at its next call. A test enrols a palm, opens the logic and runs the event loop until
// the status settles. Taking the fixture down has a fixed order: the logic goes first, then a
// waiting detector is released, then background work is awaited.
constexpr std::uint32_t kEnrolledSeed = 7;

// One seed stands for one palm throughout: enrolling and unlocking with the same seed must match,
// and with different seeds must not.
QImage palmImage(std::uint32_t seed) {
  return QImage::fromData(tools::palmPhoto(seed));
}

// The JPEG the fake camera hands over for `image`.
QByteArray cameraJpeg(const QImage& image) {
  QByteArray bytes;
  // The buffer writes straight into bytes, so bytes has to be declared first and outlive it.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 95);
  return bytes;
}

sdk::DetectionResult palmAt(double confidence) {
  sdk::DetectionResult d;
  d.confidence = confidence;
  d.rect = {0.2, 0.2, 0.8, 0.8};
  return d;
}

// Counts itself in the fixture's counter for as long as it lives, which lets a test see that the
// logic asked for the display and let go again. The counter is borrowed and must outlive the
// object.
class Awake : public platform::KeepAwake {
 public:
  explicit Awake(int* held) : _held(held) { ++*_held; }
  ~Awake() override { --*_held; }

 private:
  int* _held;
};

class PalmUnlockTest : public mox::testing::WidgetFixture {
 protected:
  void TearDown() override {
    logic.reset();
    // Ends the detector's waiting loop even when the queue is empty. The timer started next is
    // what wakes the loop to see this flag; without both, a gated test would leave a coroutine
    // waiting while settle runs.
    draining = true;
    feed.start(0);
    platform::Background::settle(10s);
    // Looked at after settling, because work still running could change the answer.
    EXPECT_TRUE(camera->leftoverPictures().isEmpty());
    WidgetFixture::TearDown();
  }

  // Starts from the real services and replaces the devices, the detector and the stored hand; the
  // closures read the fixture when called, so a later change to camera or hand takes effect at the
  // next opening.
  PalmUnlockServices services() {
    auto s = PalmUnlockServices::real();
    s.camera = [this] { return camera; };
    s.detectPalm = [this](QByteArray) -> QCoro::Task<std::optional<sdk::DetectionResult>> {
      auto* self = this;  // the closure may go while this waits
      // With gated set, an empty queue means wait for the feed timer; without it, an empty queue
      // answers at once with no palm.
      while (self->gated && self->detections.empty() && !self->draining) {
        co_await platform::nextTimeout(self->feed);
      }
      std::optional<sdk::DetectionResult> next;
      if (!self->detections.empty()) {
        next = self->detections.front();
        self->detections.pop_front();
      }
      // Raised after the entry has left the queue, so a test that sees the count rise knows its
      // detection was consumed.
      ++self->detected;
      co_return next;
    };
    s.enrolledHand = [this] { return hand; };
    s.motionSensor = [this] {
      auto sensor = std::make_unique<platform::FakeMotionSensor>();
      // A borrowed pointer for pushing readings, valid just as long as the receiver of the sensor
      // keeps it.
      motion = sensor.get();
      return std::unique_ptr<platform::MotionSensor>(std::move(sensor));
    };
    s.keepAwake = [this] { return std::make_unique<Awake>(&awake); };
    // The real function is copied out before it is replaced, otherwise the new closure would call
    // itself. Calling it keeps the stored PIN attempts in step with misses.
    const auto count = s.countMiss;
    s.countMiss = [this, count] {
      ++misses;
      count();
    };
    return s;
  }

  PalmUnlockLogic& open() {
    PalmUnlockTimings t;
    // Pauses of a few milliseconds keep the loop and the closing quick without skipping either of
    // them.
    t.cameraDelay = 1ms;
    t.loopPause = 5ms;
    t.closeDelay = 1ms;
    logic = std::make_unique<PalmUnlockLogic>(services(), t);
    // Connected before open(), so that no result can be missed.
    QObject::connect(logic.get(), &PalmUnlockLogic::finished,
                     [this](bool matched) { results.push_back(matched); });
    logic->open();
    return *logic;
  }

  // Enrols the palm of `seed` as registration does: the template of the capture that the
  // unlock's own burst makes from two of the camera's pictures.
  void enrol(std::uint32_t seed) {
    const QByteArray jpeg = cameraJpeg(palmImage(seed));
    const auto capture = runTask(sdk::PalmImageEngine::processBurst({jpeg, jpeg}, 0.0));
    // Each runTask returns when its task is done, so the template is stored by the time enrol
    // returns.
    const auto result = runTask(sdk::PalmEmbedder::embedInIsolate(capture.jpegBytes));
    runTask(sdk::PalmReference::save(result.embedding));
  }

  // The outcome of one opening with the camera showing `seed` and a confident detection.
  Status unlockWith(const QImage& picture) {
    // Clears what an earlier opening reported; misses is left alone and adds up over the openings
    // of one test.
    results.clear();
    camera->play({picture});
    // Confident enough in unsteady hands too: 0.9 × 0.85 = 0.765, still above 0.5.
    detections = {palmAt(0.9), palmAt(0.9)};
    open();
    // Any status other than scanning ends the wait, errors included. The limit is long because the
    // enhancement and the embedder really run.
    EXPECT_TRUE(waitUntil([&] { return logic->status() != Status::scanning; }, 30'000));
    return logic->status();
  }

  std::shared_ptr<FakeCameraService> camera = std::make_shared<FakeCameraService>();
  // An empty entry is a frame without a palm, which differs from an empty queue when gated is set.
  std::deque<std::optional<sdk::DetectionResult>> detections;
  bool gated = false;
  bool draining = false;
  QTimer feed;
  int detected = 0;
  QString hand;
  platform::FakeMotionSensor* motion = nullptr;
  int awake = 0;
  int misses = 0;
  std::vector<bool> results;
  // Declared last so that it is destroyed first; its services point into the fields above.
  std::unique_ptr<PalmUnlockLogic> logic;
};

TEST_F(PalmUnlockTest, TheEnrolledPalmUnlocksAndAnotherIsRefusedAndCounted) {
  enrol(kEnrolledSeed);
  EXPECT_EQ(unlockWith(palmImage(kEnrolledSeed)), Status::matched);
  EXPECT_EQ(logic->message(), "Palm recognised ✓");
  // The status changes before finished is emitted, which follows after closeDelay, so the result
  // needs a wait of its own.
  ASSERT_TRUE(waitUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(camera->lastPreset(), platform::ResolutionPreset::low);
  EXPECT_EQ(camera->lastCamera().lens, platform::LensDirection::back);
  EXPECT_EQ(misses, 0);

  EXPECT_EQ(unlockWith(palmImage(kEnrolledSeed + 1)), Status::noMatch);
  EXPECT_EQ(logic->message(), "Palm not recognised. Try PIN.");
  EXPECT_EQ(misses, 1);
  // Shows that the miss reached the attempts shared with the PIN lock and not just the test's own
  // counter.
  EXPECT_EQ(PinAttempts::failedTotal(), 1);
  EXPECT_TRUE(results.empty());  // the citizen leaves by the PIN
  // One capture per opening: nothing further happens.
  EXPECT_FALSE(logic->running());
  EXPECT_TRUE(logic->capturing());
  logic->usePin();
  EXPECT_EQ(results, std::vector<bool>{false});
}

TEST_F(PalmUnlockTest, ThreePalmsThatDoNotMatchLockLikeThreeWrongPins) {
  enrol(kEnrolledSeed);
  // No PIN is typed in this test, so the lock-out can come from the palms alone.
  PinLockLogic lock([](QString, QString, QString) -> QCoro::Task<bool> { co_return false; });
  for (std::uint32_t seed : {11u, 12u, 13u}) {
    EXPECT_EQ(unlockWith(palmImage(seed)), Status::noMatch) << seed;
    logic->usePin();
    // The lock keeps its own view of the attempts and has to read them again to learn of the
    // palm's misses.
    lock.reloadAttempts();
    logic.reset();
  }
  EXPECT_EQ(misses, 3);
  EXPECT_TRUE(lock.lockedOut());
  EXPECT_EQ(lock.lockoutSeconds(), PinLockLogic::kLockoutSeconds);
}

TEST_F(PalmUnlockTest, SteadinessDecidesADetectionOf055) {
  // Steady strictly between 8.3 and 11.3 m/s².
  EXPECT_TRUE(PalmUnlockLogic::isSteady(0, 0, 9.81));
  // The length of the whole vector counts, whichever axis carries it: 8.31 on one axis is just
  // inside the lower bound, and (3, 4, 14) further down has length √221 ≈ 14.87, beyond the upper
  // one.
  EXPECT_TRUE(PalmUnlockLogic::isSteady(0, 8.31, 0));
  EXPECT_FALSE(PalmUnlockLogic::isSteady(0, 8.29, 0));
  EXPECT_TRUE(PalmUnlockLogic::isSteady(11.29, 0, 0));
  EXPECT_FALSE(PalmUnlockLogic::isSteady(11.31, 0, 0));
  EXPECT_FALSE(PalmUnlockLogic::isSteady(3, 4, 14));

  // Set before opening, so that the loop stops at the detector and each frame is answered when
  // oneFrame supplies a detection.
  gated = true;
  camera->play({palmImage(kEnrolledSeed)});
  open();
  ASSERT_TRUE(waitUntil([&] { return motion != nullptr && detected == 0 && logic->camera(); }));
  const auto oneFrame = [&](double confidence) {
    // Read before the detection is queued, so the wait below cannot mistake an earlier answer for
    // this one.
    const int before = detected;
    detections.push_back(palmAt(confidence));
    feed.start(0);
    // The detector counts just before it hands its answer back, so the wait also asks that
    // capturing has ended before hits are read.
    EXPECT_TRUE(waitUntil([&] { return detected > before && !logic->capturing(); }));
  };
  EXPECT_TRUE(logic->steady());  // until the sensor says otherwise
  motion->push(0, 0, 9.81);
  oneFrame(0.55);
  EXPECT_EQ(logic->hits(), 1);
  EXPECT_EQ(logic->message(), "Hold still…");
  // Length 15 is outside the band, so the same confidence that counted a moment ago now falls
  // short and the run of hits starts over.
  motion->push(0, 0, 15);
  oneFrame(0.55);
  EXPECT_EQ(logic->hits(), 0);  // 0.55 × 0.85 < 0.5
  EXPECT_EQ(logic->message(), "Hold still…");
  EXPECT_EQ(logic->frameCount(), 1);
  // No sensor at all counts as steady.
  motion->fail();
  EXPECT_TRUE(logic->steady());
  oneFrame(0.55);
  EXPECT_EQ(logic->hits(), 1);
  // A frame without a palm starts again.
  detections.push_back(std::nullopt);
  const int before = detected;
  feed.start(0);
  ASSERT_TRUE(waitUntil([&] { return detected > before; }));
  EXPECT_EQ(logic->hits(), 0);
  EXPECT_EQ(logic->message(), "Place your LEFT palm to unlock");
}

TEST_F(PalmUnlockTest, NothingUnlocksWithoutTheSecureCopyOfTheTemplate) {
  enrol(kEnrolledSeed);
  // Kept before the first clear() removes it; each case puts it back in one place, or in neither.
  const QString setting = Preferences::getString(sdk::PalmReference::kSetting);
  const auto store = platform::secureStore();
  struct Case {
    const char* name;
    bool setting, secure;
  };
  for (const Case c : {Case{"nothing stored", false, false}, Case{"the setting alone", true, false},
                       Case{"the secure copy alone", false, true}}) {
    SCOPED_TRACE(c.name);
    runTask(sdk::PalmReference::clear());
    if (c.setting) Preferences::setString(sdk::PalmReference::kSetting, setting);
    if (c.secure) runTask(store->write(sdk::PalmReference::kSecureKey, setting));
    // The palm shown is the enrolled one, so the missing copy is the sole reason for the refusal.
    EXPECT_EQ(unlockWith(palmImage(kEnrolledSeed)), Status::error);
    EXPECT_EQ(logic->message(), "No stored palm — use PIN");
    EXPECT_TRUE(results.empty());
    logic.reset();
  }
  EXPECT_EQ(misses, 0);
}

TEST_F(PalmUnlockTest, AFlatPictureIsTooBlurry) {
  enrol(kEnrolledSeed);
  QImage grey(640, 480, QImage::Format_RGB888);
  grey.fill(QColor(128, 128, 128));
  EXPECT_EQ(unlockWith(grey), Status::noMatch);
  EXPECT_EQ(logic->message(), "Image too blurry — try again");
  // The status is noMatch as for a wrong palm, yet no miss is counted: a picture that could not be
  // judged must not bring the lock-out closer.
  EXPECT_EQ(misses, 0);
}

TEST_F(PalmUnlockTest, ThePromptNamesTheEnrolledHand) {
  // Just the exact text RIGHT changes the prompt; lower case and an empty setting fall back to
  // LEFT.
  const std::pair<QString, QString> cases[] = {
      {"RIGHT", "Place your RIGHT palm to unlock"},
      {"LEFT", "Place your LEFT palm to unlock"},
      {"right", "Place your LEFT palm to unlock"},
      {"", "Place your LEFT palm to unlock"},
  };
  gated = true;
  for (const auto& [enrolled, prompt] : cases) {
    hand = enrolled;
    open();
    EXPECT_EQ(logic->message(), prompt) << enrolled.toStdString();
    logic.reset();
  }
}

TEST_F(PalmUnlockTest, CameraFaultsSendTheCitizenToThePin) {
  for (const bool noCamera : {true, false}) {
    // A fresh camera for each round: first one without any camera, then one that is present but
    // fails to start.
    camera = std::make_shared<FakeCameraService>();
    camera->switches.noCamera = noCamera;
    camera->switches.startError = noCamera ? QString() : QStringLiteral("device busy");
    open();
    ASSERT_TRUE(waitUntil([&] { return logic->status() == Status::error; }));
    EXPECT_EQ(logic->message(), "Camera error — use PIN");
    EXPECT_FALSE(logic->running());
    EXPECT_EQ(awake, 1);  // the display is kept awake while the page is open
    logic->usePin();
    logic.reset();
    EXPECT_EQ(awake, 0);
  }
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
}

TEST_F(PalmUnlockTest, TheLockOffersNoPalmWhileNoTemplateSeparatesPalms) {
  // Switching the offer on stops this file from compiling, which forces a look at the expectation
  // below.
  static_assert(!biometrics::kPalmUnlockOffered);
  EXPECT_FALSE(Routes::standard(window()).palmUnlock);
}

}  // namespace
}  // namespace mox::screens

namespace mox::screens {
namespace {

class PalmUnlockOverlayTest : public mox::testing::WidgetFixture {
 protected:
  std::shared_ptr<FakeCameraService> camera = std::make_shared<FakeCameraService>();
  // Puts the fake in place of the application's camera service, because openPalmUnlock is not
  // handed any services here. It needs camera declared before it.
  platform::ScopedCameraService seat{camera};
};

// Where palm unlock would be offered: "Use Palm" covers the lock with the page, "Use PIN
// instead" gives the lock back still locked, and palms that did not match count towards the
// lock's own lock-out.
TEST_F(PalmUnlockOverlayTest, ThePageCoversTheLockAndMissesCountThere) {
  // The setting alone is enough for the lock to show its palm button; without a camera the page
  // gets no picture to compare.
  Preferences::setString(sdk::PalmReference::kSetting, QStringLiteral("[0.5]"));
  camera->switches.noCamera = true;
  auto* logic = new PinLockLogic([](QString, QString, QString) -> QCoro::Task<bool> { co_return false; });
  bool unlocked = false;
  QObject::connect(logic, &PinLockLogic::unlocked, [&] { unlocked = true; });
  int opened = 0;
  const auto opener = [&](QWidget* over, std::function<void(bool)> done) {
    ++opened;
    // done is captured by value, since the callback runs long after the opener has returned.
    openPalmUnlock(over, [done](bool matched) {
      // As if the palm had not matched before the citizen chose the PIN.
      PinAttempts::recordFailure(PinAttempts::nowMs());
      done(matched);
    });
  };
  PinLockOverlay overlay(logic, opener);
  overlay.resize(800, 600);
  overlay.show();
  auto* usePalm = overlay.findChild<QPushButton*>("lock_use_palm");
  ASSERT_TRUE(usePalm && usePalm->isVisible());
  for (int i = 0; i < 3; ++i) {
    usePalm->click();
    auto* page = overlay.findChild<QWidget*>("palm_unlock_page");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->geometry(), overlay.rect());
    ASSERT_TRUE(waitUntil([&] {
      return page->findChild<QLabel*>("palm_unlock_message")->text() == "Camera error — use PIN";
    }));
    page->findChild<QPushButton*>("palm_unlock_use_pin")->click();
    // The page goes away through the event loop; the next round must not find the old one under
    // the same name.
    ASSERT_TRUE(waitUntil([&] { return !overlay.findChild<QWidget*>("palm_unlock_page"); }));
  }
  EXPECT_EQ(opened, 3);
  EXPECT_FALSE(unlocked);
  EXPECT_TRUE(logic->lockedOut());
  EXPECT_FALSE(usePalm->isEnabled());
}

}  // namespace
}  // namespace mox::screens
