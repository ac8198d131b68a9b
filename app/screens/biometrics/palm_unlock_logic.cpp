/*
 * Runs one palm unlock attempt as a chain of detached coroutines. open() starts the camera, a scan
 * loop sends single pictures through the detector, and enough hits stop the loop and start
 * triggerCapture(), which works on what the scan left in _frames and _angle. The object can be
 * destroyed while a coroutine waits, so a lifeline token is tested after a co_await before members
 * are read again. _closed marks the end of the attempt, and changed() tells the view to read the
 * state anew.
 */
#include "biometrics/palm_unlock_logic.h"


#include <algorithm>

#include <qcoro/qcorotimer.h>

#include "biometrics/palm_embedder.h"
#include "biometrics/palm_reference.h"
#include "common/biometrics/palm_match.h"
#include "lock/pin_attempts.h"
#include "platform/background.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/time_limit.h"

namespace mox::screens {

namespace {

// A type of its own so that triggerCapture() can tell a time-out from other errors; scanOneFrame()
// treats both alike and skips the picture.
struct TimedOut : std::runtime_error {
  TimedOut() : std::runtime_error("timed out") {}
};

}  // namespace

// Fills every member. Of these, open() tests only keepAwake for being empty, so a hand-made set
// has to supply the others it reaches: calling an empty std::function throws.
PalmUnlockServices PalmUnlockServices::real() {
  PalmUnlockServices s;
  s.camera = [] { return platform::cameraService(); };
  s.detectPalm = [](QByteArray jpeg) { return sdk::PalmImageEngine::detectPalmFast(std::move(jpeg)); };
  s.processBurst = [](std::vector<QByteArray> frames, double angle) {
    return sdk::PalmImageEngine::processBurst(std::move(frames), angle);
  };
  s.embed = [](QByteArray jpeg) -> QCoro::Task<std::vector<double>> {
    const auto result = co_await sdk::PalmEmbedder::embedInIsolate(std::move(jpeg));
    co_return result.embedding;
  };
  s.reference = [] { return sdk::PalmReference::load(); };
  s.hasSetting = [] {
    return !platform::Preferences::getString(QString::fromLatin1(sdk::PalmReference::kSetting))
                .isEmpty();
  };
  s.enrolledHand = [] { return platform::Preferences::getString(QStringLiteral("enrolled_hand")); };
  s.motionSensor = [] { return platform::systemMotionSensor(); };
  s.keepAwake = [] { return platform::keepDisplayAwake(QStringLiteral("Palm unlock")); };
  s.countMiss = [] { PinAttempts::recordFailure(PinAttempts::nowMs()); };
  s.takeFile = [](QString path) { return platform::takePictureFile(path); };
  return s;
}

PalmUnlockLogic::PalmUnlockLogic(PalmUnlockServices services, PalmUnlockTimings timings,
                                 QObject* parent)
    : QObject(parent), _services(std::move(services)), _timings(timings) {
  _guard.setSingleShot(true);
  _guard.setInterval(_timings.guard);
  connect(&_guard, &QTimer::timeout, this, [this] {
    if (_closed) return;
    _fail(Status::error, QStringLiteral("Timed out — use PIN"));
  });
}

PalmUnlockLogic::~PalmUnlockLogic() {
  _closed = true;
  _running = false;
  _guard.stop();
  if (_motion) _motion->stop();
}

// Compares squares and so needs no root: 8.3² = 68.89 and 11.3² = 127.69. A reading of (0, 0,
// 9.81) gives 96.24 and is steady; (0, 0, 12) gives 144 and is not.
bool PalmUnlockLogic::isSteady(double x, double y, double z) {
  const double m = x * x + y * y + z * z;
  return m > 68.89 && m < 127.69;
}

// A missing setting is only logged and the camera starts all the same; the outcome is settled when
// triggerCapture() loads the reference. Any stored hand other than RIGHT keeps the LEFT defaults.
void PalmUnlockLogic::open() {
  if (_services.keepAwake) _awake = _services.keepAwake();
  if (!_services.hasSetting()) {
    platform::diagLine(QStringLiteral("[PALM_AUTH] No stored palm_embedding in prefs"));
  }
  if (_services.enrolledHand() == QStringLiteral("RIGHT")) {
    _hand = QStringLiteral("RIGHT");
    _message = QStringLiteral("Place your RIGHT palm to unlock");
  }
  Q_EMIT changed();
  platform::Background::detach(initCamera(), "PALM_AUTH");
}

QCoro::Task<void> PalmUnlockLogic::initCamera() {
  const auto alive = _lifeline.token();
  co_await QCoro::sleepFor(_timings.cameraDelay);
  if (!alive || _closed) co_return;
  try {
    _cameraService = _services.camera();
    const auto cameras = co_await _cameraService->availableCameras();
    if (!alive) co_return;
    const auto chosen = platform::pickCamera(cameras, platform::LensDirection::back);
    _camera = _cameraService->createController(chosen, platform::ResolutionPreset::low,
                                               platform::ImageFormat::jpeg);
    // The view listens to the logic alone, so the controller's changes are passed on. Connected
    // before initialize() so that changes during start-up get through too.
    connect(_camera.get(), &platform::CameraController::changed, this, &PalmUnlockLogic::changed);
    co_await _camera->initialize();
    if (!alive) co_return;
  } catch (const std::exception& e) {
    if (!alive) co_return;
    platform::diag(QStringLiteral("PALM_AUTH"), QStringLiteral("camera: %1").arg(e.what()));
    // Makes camera() return null, so the page shows its waiting view beside the error message.
    _camera.reset();
    _fail(Status::error, QStringLiteral("Camera error — use PIN"));
    co_return;
  }
  if (_closed) co_return;
  // Each of these is best effort: most desktop cameras have none of them.
  platform::setFocusAndZoom(*_camera, 1.5);
  try {
    _camera->setTorch(true);
  } catch (const std::exception&) {
  }
  _motion = _services.motionSensor();
  connect(_motion.get(), &platform::MotionSensor::reading, this,
          [this](double x, double y, double z) { _steady = isSteady(x, y, z); });
  // No sensor (most computers): held steady.
  connect(_motion.get(), &platform::MotionSensor::failed, this, [this] { _steady = true; });
  // Started after both connections, so a sensor that fails at once still sets _steady.
  _motion->start();
  Q_EMIT changed();
  _startScanLoop();
}

void PalmUnlockLogic::_startScanLoop() {
  if (_running) return;
  _running = true;
  _capturing = false;
  _hits = 0;
  _frames.clear();
  platform::Background::detach(_runLoop(), "PALM_AUTH");
}

// Takes pictures strictly one after another: the pause begins when the last one is done. `alive`
// comes first in the condition because the other two read members.
QCoro::Task<void> PalmUnlockLogic::_runLoop() {
  const auto alive = _lifeline.token();
  while (alive && _running && !_closed) {
    if (!_busy && !_capturing) {
      co_await scanOneFrame();
      if (!alive) co_return;
    }
    co_await QCoro::sleepFor(_timings.loopPause);
  }
}

QCoro::Task<void> PalmUnlockLogic::scanOneFrame() {
  if (!_camera || !_camera->isInitialized() || _busy) co_return;
  const auto alive = _lifeline.token();
  // Copied out of the object because it is called before the lifeline test: a picture that arrives
  // after the logic is gone still has its file read and deleted.
  const auto takeFile = _services.takeFile;
  _busy = true;
  try {
    const auto path = co_await platform::within(_camera->takePicture(), _timings.pictureLimit);
    if (!path) throw TimedOut();
    const QByteArray jpeg = takeFile(*path);
    if (!alive) co_return;
    const auto detection = co_await _services.detectPalm(jpeg);
    if (!alive) co_return;
    if (!detection || detection->confidence < kMinConfidence) {
      _message = QStringLiteral("Place your %1 palm to unlock").arg(_hand);
      _hits = 0;
    } else {
      _angle = detection->angle;
      _message = QStringLiteral("Hold still…");
      // While moving, 0.55 becomes 0.4675 and counts as a miss, while 0.60 becomes 0.51 and counts
      // as a hit.
      const double effective = _steady ? detection->confidence
                                       : detection->confidence * kUnsteadyFactor;
      if (effective < kMinConfidence) {
        _hits = 0;
      } else {
        // Holds the newest three hits. A miss resets _hits but leaves the frames, so hit, miss,
        // hit, hit starts a capture with three frames.
        if (int(_frames.size()) >= kBurstFrames) _frames.pop_front();
        _frames.push_back(jpeg);
        _hits += 1;
        if (_hits >= kHitsToCapture && !_capturing) {
          // Set before the capture starts, since a QCoro task runs at once up to its first wait.
          // _capturing is not cleared afterwards, which keeps the attempt to one capture.
          _capturing = true;
          _running = false;
          platform::Background::detach(triggerCapture(), "PALM_AUTH");
        }
      }
    }
  } catch (const std::exception&) {
    if (!alive) co_return;  // a camera, time-out or detector failure skips the frame
  }
  _busy = false;
  Q_EMIT changed();
}

// Leaves _closed false and does not resume scanning: the page stays up with the message until
// usePin().
void PalmUnlockLogic::_fail(Status status, const QString& message) {
  _guard.stop();
  _status = status;
  _message = message;
  _processing = false;
  Q_EMIT changed();
}

QCoro::Task<void> PalmUnlockLogic::triggerCapture() {
  const auto alive = _lifeline.token();
  _processing = true;
  _message = QStringLiteral("Scanning palm…");
  // Bounds the capture as a whole, including the reference load, which has no limit of its own. A
  // burst of 20 s and an embedding of 12 s each keep their limits, yet together they pass the
  // guard's 30 s.
  _guard.start();
  Q_EMIT changed();
  // Once the guard has given up, a late result changes nothing.
  const auto givenUp = [this] { return _closed || _status == Status::error; };
  try {
    std::vector<QByteArray> frames(_frames.begin(), _frames.end());
    const auto capture =
        co_await platform::within(_services.processBurst(std::move(frames), _angle), _timings.burstLimit);
    if (!alive || givenUp()) co_return;
    if (!capture) throw TimedOut();
    if (sdk::PalmImageEngine::isTooBlurry(*capture)) {
      _fail(Status::noMatch, QStringLiteral("Image too blurry — try again"));
      co_return;
    }
    const auto embedding =
        co_await platform::within(_services.embed(capture->jpegBytes), _timings.embedLimit);
    if (!alive || givenUp()) co_return;
    if (!embedding) throw TimedOut();
    const auto reference = co_await _services.reference();
    if (!alive || givenUp()) co_return;
    if (!reference) {
      _fail(Status::error, QStringLiteral("No stored palm — use PIN"));
      co_return;
    }
    const double similarity = biometrics::palmSimilarity(*embedding, *reference);
    platform::diagLine(QStringLiteral("[PALM_AUTH] cosine similarity: %1  threshold: %2")
                           .arg(similarity, 0, 'f', 4)
                           .arg(biometrics::kPalmUnlockSimilarity));
    if (similarity >= biometrics::kPalmUnlockSimilarity) {
      // Stopped first, or the guard could turn the match into an error during the closing delay.
      _guard.stop();
      _status = Status::matched;
      _message = QStringLiteral("Palm recognised ✓");
      _processing = false;
      Q_EMIT changed();
      co_await QCoro::sleepFor(_timings.closeDelay);
      // usePin() may have closed the attempt during the delay; finished() must not go out a second
      // time.
      if (!alive || _closed) co_return;
      _finish(true);
      co_return;
    }
    // Reached only by a completed comparison below the threshold; blurry captures, time-outs and
    // errors leave earlier and are not counted.
    _services.countMiss();
    _fail(Status::noMatch, QStringLiteral("Palm not recognised. Try PIN."));
  } catch (const TimedOut&) {
    if (!alive) co_return;
    _fail(Status::error, QStringLiteral("Timed out — use PIN"));
  } catch (const std::exception& e) {
    if (!alive) co_return;
    platform::diagLine(QStringLiteral("[PALM_AUTH] Error: ") + QString::fromUtf8(e.what()));
    _fail(Status::error, QStringLiteral("Error — use PIN"));
  }
}

void PalmUnlockLogic::usePin() {
  if (_closed) return;
  _finish(false);
}

// Both callers test _closed first, so finished() is emitted once. It comes last because its
// receiver may take the page down.
void PalmUnlockLogic::_finish(bool matched) {
  _closed = true;
  _running = false;
  _guard.stop();
  if (_motion) _motion->stop();
  Q_EMIT finished(matched);
}

}  // namespace mox::screens
