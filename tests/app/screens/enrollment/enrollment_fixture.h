#pragma once
// The enrollment wizard over the fake camera, a scripted palm detector, a fake motion sensor, a
// clock the test moves and pauses it records; counts of what the wizard holds (keep-awake,
// sensors, the in-progress mark) so a test can see everything released.

#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include "enrollment/enrollment_logic.h"
#include "platform/background.h"
#include "platform/devices/fake_camera_service.h"
#include "support/qt_coro_test.h"
#include "support/widget_test.h"

namespace mox::screens::testing {

using namespace std::chrono_literals;
using mox::testing::waitUntil;

inline constexpr qint64 kStart = 1'700'000'000'000;

inline sdk::DetectionResult palmAt(double confidence) {
  sdk::DetectionResult d;
  d.confidence = confidence;
  d.leftScore = confidence;
  d.rightScore = 0;
  d.rect = {0.1, 0.2, 0.6, 0.8};
  return d;
}

class CountedAwake : public platform::KeepAwake {
 public:
  explicit CountedAwake(int* held) : _held(held) { ++*_held; }
  ~CountedAwake() override { --*_held; }

 private:
  int* _held;
};

class CountedSensor : public platform::FakeMotionSensor {
 public:
  explicit CountedSensor(int* alive) : _alive(alive) { ++*_alive; }
  ~CountedSensor() override { --*_alive; }

 private:
  int* _alive;
};

// The devices a test stands in for: `camera`, a motion sensor that reports nothing, and no
// keep-awake request.
inline void standInDevices(EnrollmentServices& s,
                           std::shared_ptr<platform::FakeCameraService> camera) {
  s.camera = [camera] { return camera; };
  s.motionSensor = [] { return std::make_unique<platform::FakeMotionSensor>(); };
  s.keepAwake = [] { return std::unique_ptr<platform::KeepAwake>(); };
}

class EnrollmentFixture : public mox::testing::WidgetFixture {
 protected:
  void TearDown() override {
    logic.reset();
    platform::Background::settle(5s);
    WidgetFixture::TearDown();
  }

  QCoro::Task<std::optional<sdk::DetectionResult>> nextDetection() {
    std::optional<sdk::DetectionResult> next;
    if (!detections.empty()) {
      next = detections.front();
      detections.pop_front();
    }
    co_return next;
  }

  EnrollmentServices services() {
    EnrollmentServices s = EnrollmentServices::real();
    s.existingId = [this] { return existing; };
    s.setEnrollmentInProgress = [this](bool value) { inProgress = value; };
    s.camera = [this] { return camera; };
    s.motionSensor = [this] {
      auto made = std::make_unique<CountedSensor>(&sensorsAlive);
      motion = made.get();
      return std::unique_ptr<platform::MotionSensor>(std::move(made));
    };
    s.keepAwake = [this] { return std::make_unique<CountedAwake>(&awake); };
    s.detectFrame = [this](platform::CameraFrame, int rotation) {
      ++framesAnalysed;
      rotations.push_back(rotation);
      return nextDetection();
    };
    s.detectPicture = [this](QByteArray) {
      ++picturesAnalysed;
      return nextDetection();
    };
    s.nowMs = [this] { return now; };
    s.pause = [this](std::chrono::milliseconds ms) -> QCoro::Task<void> {
      pauses.push_back(ms);
      co_await QCoro::sleepFor(2ms);
    };
    // The capture after the lock is tested on its own; here the burst stays as the scan left it.
    s.processBurst = nullptr;
    return s;
  }

  EnrollmentLogic& make() {
    logic = std::make_unique<EnrollmentLogic>(services(), timings);
    logic->open();
    return *logic;
  }

  // Through the onboarding and a passed liveness check to a running scan.
  EnrollmentLogic& scanning() {
    auto& l = make();
    l.startEnrollment();
    l.livenessFinished(QVariantMap{{QStringLiteral("proof"), QStringLiteral("p")}});
    EXPECT_TRUE(waitUntil([&] { return l.scanning() && (l.streaming() || l.polling()); }));
    return l;
  }

  // A node that answers each registration request with `answer(frame)` (nothing: no answer),
  // over identity and wallet stores that accept everything.
  static void scriptNode(RegistrationServices& r,
                         std::function<std::optional<json::Json>(const json::Json&)> answer) {
    r.initialiseKeys = []() -> QCoro::Task<void> { co_return; };
    r.installIdentity = [](QString, QString) -> QCoro::Task<void> { co_return; };
    r.reconnect = []() -> QCoro::Task<bool> { co_return true; };
    r.ready = [] { return true; };
    r.watchSessions = [](QObject*, std::function<void()>) {};
    r.send = [answer](json::Json frame, QString, std::function<void(const QString&)>,
                      std::chrono::milliseconds) -> QCoro::Task<std::optional<json::Json>> {
      co_return answer(frame);
    };
    r.sleep = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; };
    r.forgetOwnPalmName = [] {};
    r.initialiseWallet = []() -> QCoro::Task<void> { co_return; };
    r.updateBalance = [](double) -> QCoro::Task<void> { co_return; };
    r.saveTransaction = [](json::Json) -> QCoro::Task<void> { co_return; };
  }

  // A wizard over `s` through the onboarding and the liveness check, handed `values` as the
  // capture's.
  EnrollmentLogic& captured(EnrollmentServices s, std::vector<double> values) {
    logic = std::make_unique<EnrollmentLogic>(std::move(s), timings);
    logic->open();
    logic->startEnrollment();
    logic->livenessFinished(QVariantMap{{QStringLiteral("proof"), QStringLiteral("p")}});
    EXPECT_TRUE(waitUntil([&] { return logic->step() == EnrollStep::scanLeft; }));
    logic->stopLoop();
    mox::testing::runTask(logic->handlePalmCaptured(std::move(values)));
    return *logic;
  }

  // Runs the event loop for `ms` (for things that must not happen).
  static void pump(int ms) {
    QTimer done;
    waitUntil([] { return false; }, ms);
  }

  std::shared_ptr<platform::FakeCameraService> camera =
      std::make_shared<platform::FakeCameraService>();
  EnrollmentTimings timings = [] {
    EnrollmentTimings t;
    t.cameraReopenPause = 1ms;
    t.streamWatchdog = 1h;  // tests of the fall-back shorten it
    return t;
  }();
  QString existing;
  bool inProgress = false;
  int awake = 0;
  int sensorsAlive = 0;
  platform::FakeMotionSensor* motion = nullptr;
  std::deque<std::optional<sdk::DetectionResult>> detections;
  int framesAnalysed = 0;
  int picturesAnalysed = 0;
  std::vector<int> rotations;
  qint64 now = kStart;
  std::vector<std::chrono::milliseconds> pauses;
  std::unique_ptr<EnrollmentLogic> logic;
};

}  // namespace mox::screens::testing
