// The liveness check (scanning, timed out, a camera that failed) and palm unlock (scanning, a
// match, no match), over the fake camera playing the face fixture and a generated palm.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPainter>

#include "biometrics/liveness_logic.h"
#include "biometrics/liveness_screen.h"
#include "biometrics/palm_unlock_logic.h"
#include "biometrics/palm_unlock_screen.h"
#include "palm_fixtures.h"
#include "platform/devices/fake_camera_service.h"
#include "shots.h"

namespace mox::shots {
namespace {

using namespace std::chrono_literals;

using screens::LivenessLogic;
using screens::LivenessServices;
using screens::PalmUnlockLogic;
using screens::PalmUnlockServices;

// Pairs each liveness or palm unlock state with a factory, which builds a screen over scripted
// services, and a settle step, which finds that screen's logic in the window and runs the event
// loop until the state shows. The services return fixed answers, so the outcome depends on the
// script and not on what the played picture holds. The waits go through pumpUntil, which returns
// at its limit without reporting it: a state that never arrives shows up only as a wrong picture.
// Logic and camera are made inside the factories, so no shot inherits another's state.
void pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// The face is centred: 170 + 300 + 170 fills the width of 640, and 90 + 300 + 90 the height of
// 480. If the fixture cannot be loaded, just the grey background is left.
QImage faceFrame() {
  const QImage face(QStringLiteral(MOX_PALM_FIXTURES "/../astronaut_face.png"));
  QImage frame(640, 480, QImage::Format_RGB888);
  frame.fill(QColor(92, 98, 108));
  QPainter p(&frame);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRect(170, 90, 300, 300), face);
  return frame;
}

std::shared_ptr<platform::FakeCameraService> fakeCamera(const QImage& picture, bool broken) {
  auto camera = std::make_shared<platform::FakeCameraService>();
  camera->play({picture});
  // Set before the camera is handed out, so the logic meets the failure on its first start.
  camera->switches.noCamera = broken;
  return camera;
}

LivenessLogic* livenessLogic(bool broken) {
  LivenessServices s;
  auto camera = fakeCamera(faceFrame(), broken);
  // The lambda shares ownership, so every call returns the same camera and it lives as long as the
  // services do.
  s.camera = [camera] { return camera; };
  s.loadModels = []() -> QCoro::Task<void> { co_return; };
  // The box is the same for every picture; the path passed in is not read.
  s.detectFace = [](QString) -> QCoro::Task<std::optional<screens::FaceBox>> {
    co_return screens::FaceBox{0.35, 0.25, 0.65, 0.7};
  };
  s.embedFace = [](QString, screens::FaceBox) -> QCoro::Task<std::optional<std::vector<double>>> {
    co_return std::nullopt;
  };
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<void> { co_return; };
  // Awaits never(), so a submitted check brings no result that could change the page.
  s.submitCheck = [](QString, QString) -> QCoro::Task<void> { co_await never(); };
  s.nowMs = [] { return qint64(0); };
  s.recordCheck = [](qint64) {};
  // Unlike its neighbours this one does real work: the file at that path is removed from disk.
  s.deleteFile = [](QString path) { QFile::remove(path); };
  return new LivenessLogic(QStringLiteral("MOX-87DCDE7FA6DF23E1"), s, 0);
}

// The search goes through all descendants, so it works for the page alone and inside the profile
// tab. The window must hold a LivenessScreen.
LivenessLogic* livenessOf(QWidget* window) {
  return window->findChild<screens::LivenessScreen*>()->logic();
}

// On the profile tab, or as a page of its own (as the enrollment opens it).
Shot livenessShot(const char* state, bool broken, std::function<void(LivenessLogic*)> settle,
                  bool alone = false) {
  return {QStringLiteral("liveness"), QString::fromUtf8(state),
          [broken, alone](QSize size) {
            auto* screen = new screens::LivenessScreen(livenessLogic(broken));
            return alone ? stage(size, screen) : onProfileTab(size, screen);
          },
          [settle](QWidget* window) {
            auto* logic = livenessOf(window);
            // Either sign ends the wait, so one condition serves both the camera that starts and
            // the one set to fail.
            pumpUntil([logic] { return logic->scanning() || !logic->status().isEmpty(); }, 2s);
            if (settle) settle(logic);
          }};
}

// Scripted palm services: no palm yet, or a palm in every picture, a good capture and a
// template that matches the stored one or not.
enum class Palm { none, matching, other };
// Starts from the real services and replaces some, so whatever is not assigned below stays real.
PalmUnlockLogic* palmLogic(Palm palm) {
  const bool matches = palm == Palm::matching;
  auto s = PalmUnlockServices::real();
  auto camera = fakeCamera(QImage::fromData(tools::palmPhoto(7)), false);
  s.camera = [camera] { return camera; };
  // An empty result means no palm; otherwise just the confidence is set and the other fields keep
  // their defaults.
  s.detectPalm = [palm](QByteArray) -> QCoro::Task<std::optional<sdk::DetectionResult>> {
    std::optional<sdk::DetectionResult> d;
    if (palm != Palm::none) {
      d.emplace();
      d->confidence = 0.9;
    }
    co_return d;
  };
  // The bytes are no real picture, which is enough because the scripted embed ignores its input.
  s.processBurst = [](std::vector<QByteArray>, double) -> QCoro::Task<sdk::EngineCapture> {
    co_return sdk::EngineCapture{QByteArray("jpeg"), 2000};
  };
  std::vector<double> mine(128), theirs(128);
  // For a match both vectors are equal. Otherwise they differ from the start: element 0 is sin(0)
  // = 0 against cos(0) = 1, element 1 about 0.64 against 0.27.
  for (int i = 0; i < 128; ++i) {
    mine[std::size_t(i)] = std::sin(i * 0.7);
    theirs[std::size_t(i)] = matches ? mine[std::size_t(i)] : std::cos(i * 1.3);
  }
  s.embed = [mine](QByteArray) -> QCoro::Task<std::vector<double>> { co_return mine; };
  s.reference = [theirs]() -> QCoro::Task<std::optional<std::vector<double>>> { co_return theirs; };
  s.hasSetting = [] { return true; };
  s.motionSensor = [] { return std::make_unique<platform::FakeMotionSensor>(); };
  s.keepAwake = [] { return std::unique_ptr<platform::KeepAwake>(); };
  s.countMiss = [] {};
  screens::PalmUnlockTimings t;
  t.cameraDelay = std::chrono::milliseconds(1);
  t.closeDelay = std::chrono::hours(1);  // the shot shows the match before the page closes
  return new PalmUnlockLogic(s, t);
}

Shot palmShot(const char* state, std::function<PalmUnlockLogic*()> make,
              std::function<bool(PalmUnlockLogic*)> until) {
  return {QStringLiteral("palm_unlock"), QString::fromUtf8(state),
          [make](QSize size) { return stage(size, new screens::PalmUnlockScreen(make())); },
          [until](QWidget* window) {
            auto* logic = window->findChild<screens::PalmUnlockScreen*>()->logic();
            pumpUntil([logic, until] { return until(logic); }, 3s);
          }};
}

}  // namespace

void addBiometricsShots(std::vector<Shot>& shots) {
  shots.push_back(livenessShot("scanning", false, {}));
  shots.push_back(livenessShot("scanning_page", false, {}, true));
  shots.push_back(livenessShot("timed_out", false, [](LivenessLogic* logic) {
    // Calls the ticks by hand, kSeconds of them in a row, so the time-out is reached without
    // waiting for it.
    for (int i = 0; i < LivenessLogic::kSeconds; ++i) logic->tick();
  }));
  shots.push_back(livenessShot("error", true, {}));

  using Status = PalmUnlockLogic::Status;
  // With no palm there is no result to wait for, so a running camera is the sign. The pointer is
  // tested first because the camera may not be there yet.
  shots.push_back(
      palmShot("scanning", [] { return palmLogic(Palm::none); },
               [](PalmUnlockLogic* l) { return l->camera() && l->camera()->isInitialized(); }));
  shots.push_back(palmShot("matched", [] { return palmLogic(Palm::matching); },
                           [](PalmUnlockLogic* l) { return l->status() == Status::matched; }));
  shots.push_back(palmShot("no_match", [] { return palmLogic(Palm::other); },
                           [](PalmUnlockLogic* l) { return l->status() == Status::noMatch; }));
}

}  // namespace mox::shots
