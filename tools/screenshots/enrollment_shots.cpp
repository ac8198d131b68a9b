// The enrollment wizard: the three onboarding slides, the "already registered" dialog, the
// liveness step, the palm scan with nothing in view, with a palm seen, locked on a palm and with
// the other hand shown, and a camera that failed to start. The camera plays a generated palm; a
// scripted detector reports it.

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "enrollment/enrollment_logic.h"
#include "enrollment/enrollment_screen.h"
#include "palm_fixtures.h"
#include "platform/devices/fake_camera_service.h"
#include "shots.h"
#include "ui_kit/swipe_pages.h"

namespace mox::shots {
namespace {

using namespace std::chrono_literals;
using screens::EnrollmentLogic;
using screens::EnrollmentScreen;
using screens::EnrollmentServices;

// Takes the enrollment wizard as far as the palm scan. wizard() builds the logic over real
// services with the camera, sensor, detectors and saved state replaced according to a Scene.
// slideShot just turns the onboarding pages, while scanShot starts the enrollment, reports the
// liveness check as done, waits for the condition it was given and then lets the screen settle.
// Waits that reach their limit end quietly, and the picture is taken of whatever is showing.
void pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// The shots fill this by position, as in {{}, {}, palmSeen(0.9)}, so moving or inserting a field
// changes their meaning. Left at its defaults, it describes a device without an ID, a working
// camera and no palm.
struct Scene {
  QString existingId;
  QString cameraError;
  // What the detector reports for every frame (none: no palm).
  std::optional<sdk::DetectionResult> palm;
};

// The side reported gets the confidence as its score and the other side 0.1, so palmSeen(0.37,
// true) gives left 0.1 and right 0.37.
sdk::DetectionResult palmSeen(double confidence, bool isRight = false) {
  sdk::DetectionResult d;
  d.confidence = confidence;
  d.isRight = isRight;
  d.leftScore = isRight ? 0.1 : confidence;
  d.rightScore = isRight ? confidence : 0.1;
  // Where the generated palm lies in the upright picture.
  d.rect = {0.16, 0.22, 0.84, 0.8};
  return d;
}

// Callbacks that are not replaced here stay as real() made them.
EnrollmentLogic* wizard(const Scene& scene) {
  auto s = EnrollmentServices::real();
  auto camera = std::make_shared<platform::FakeCameraService>();
  camera->play({QImage::fromData(tools::palmPhoto(7))});
  camera->switches.startError = scene.cameraError;
  s.existingId = [id = scene.existingId] { return id; };
  // These two do nothing, so running the wizard neither clears settings nor marks an enrollment as
  // in progress.
  s.clearSettings = [] {};
  s.setEnrollmentInProgress = [](bool) {};
  s.camera = [camera] { return camera; };
  s.motionSensor = [] {
    // No accelerometer on a desktop: held steady.
    auto sensor = std::make_unique<platform::FakeMotionSensor>();
    auto* raw = sensor.get();
    // The failure is put off to the next turn of the event loop, after the sensor has been
    // returned to the caller. The sensor is also the timer's context, so the call is dropped if it
    // is destroyed first. The raw pointer stays valid because moving the unique_ptr does not move
    // the object.
    QTimer::singleShot(0, raw, [raw] { raw->fail(); });
    return std::unique_ptr<platform::MotionSensor>(std::move(sensor));
  };
  s.keepAwake = [] { return std::unique_ptr<platform::KeepAwake>(); };
  const auto palm = scene.palm;
  s.detectFrame = [palm](platform::CameraFrame, int) -> QCoro::Task<std::optional<sdk::DetectionResult>> {
    co_return palm;
  };
  s.detectPicture = [palm](QByteArray) -> QCoro::Task<std::optional<sdk::DetectionResult>> {
    co_return palm;
  };
  return new EnrollmentLogic(s);
}

EnrollmentLogic* logicOf(QWidget* window) {
  return window->findChild<EnrollmentScreen*>()->logic();
}

// No check runs in this empty widget; the settle steps report its result themselves through
// livenessFinished.
QWidget* blankLiveness(const QString&) {
  return new QWidget;
}

Shot slideShot(const char* state, int slide) {
  return {QStringLiteral("enrollment"), QString::fromUtf8(state),
          [](QSize size) { return stage(size, new EnrollmentScreen(wizard({}), blankLiveness)); },
          [slide](QWidget* window) {
            auto* slides = window->findChild<ui::SwipePages*>(QStringLiteral("enroll_slides"));
            slides->setCurrentIndex(slide);
            settleFor(350);  // past the page dots' move
          }};
}

// The wizard passed to the scan; `until` says when the picture is taken.
Shot scanShot(const char* state, Scene scene, std::function<bool(EnrollmentLogic*)> until,
              std::function<void(EnrollmentLogic*)> then = {}) {
  return {QStringLiteral("enrollment"), QString::fromUtf8(state),
          [scene](QSize size) {
            return stage(size, new EnrollmentScreen(wizard(scene), blankLiveness));
          },
          [until, then](QWidget* window) {
            auto* logic = logicOf(window);
            logic->startEnrollment();
            // A proof instead of false is what lets the wizard go on to the scan. It has to follow
            // startEnrollment.
            logic->livenessFinished(QStringLiteral("proof"));
            // When the condition is not met within 4 s the steps below still run.
            pumpUntil([logic, until] { return until(logic); }, 4s);
            if (then) then(logic);
            settleFor(300);  // past the guidance's cross-fade
          }};
}

}  // namespace

void addEnrollmentShots(std::vector<Shot>& shots) {
  shots.push_back(slideShot("onboarding_palm", 0));
  shots.push_back(slideShot("onboarding_reward", 1));
  shots.push_back(slideShot("onboarding_own", 2));
  // The ID in the scene is enough to bring up the dialog, so the settle step drives nothing.
  shots.push_back({QStringLiteral("enrollment"), QStringLiteral("existing_wallet"),
                   [](QSize size) {
                     Scene scene;
                     scene.existingId = QStringLiteral("MOX-7F9993A9C21D04E88B5C6D7E8F90A1B2C3");
                     return stage(size, new EnrollmentScreen(wizard(scene), blankLiveness));
                   },
                   [](QWidget*) { settleFor(80); }});
  shots.push_back({QStringLiteral("enrollment"), QStringLiteral("liveness"),
                   [](QSize size) {
                     return stage(size, new EnrollmentScreen(wizard({}), blankLiveness));
                   },
                   [](QWidget* window) {
                     auto* logic = logicOf(window);
                     logic->startEnrollment();
                     // Reports false where the scan shots pass a proof, so the picture shows the
                     // liveness step.
                     logic->livenessFinished(QVariant(false));
                     settleFor(50);
                   }});
  shots.push_back(scanShot("scan_empty", {}, [](EnrollmentLogic* l) {
    return l->streaming() && l->camera() && l->camera()->isInitialized();
  }));
  // The weak detection of 0.38 is caught while the lock fills, past 0.3; the next shot uses 0.9
  // and waits for a first capture instead.
  shots.push_back(scanShot("scan_seen", {{}, {}, palmSeen(0.38)},
                           [](EnrollmentLogic* l) { return l->lockProgress() > 0.3; }));
  shots.push_back(scanShot("scan_locked", {{}, {}, palmSeen(0.9)},
                           [](EnrollmentLogic* l) { return l->captures() > 0; }));
  shots.push_back(scanShot("scan_other_hand", {{}, {}, palmSeen(0.37, true)},
                           [](EnrollmentLogic* l) {
                             // The wait depends on the wording of the guidance: if that text
                             // changes, it runs to its limit and the picture may show something
                             // else.
                             return l->guidance().startsWith(QLatin1String("That looks"));
                           }));
  // The hand is flipped after streaming has begun, and the wait for the cross-fade comes after it.
  shots.push_back(scanShot("scan_right_hand", {}, [](EnrollmentLogic* l) { return l->streaming(); },
                           [](EnrollmentLogic* l) { l->flipEnrollHand(); }));
  shots.push_back(scanShot("camera_failed", {{}, QStringLiteral("the camera is in use by another app"), {}},
                           [](EnrollmentLogic* l) {
                             return l->step() == screens::EnrollStep::failed;
                           }));
}

}  // namespace mox::shots
