// The palm scan of the enrollment wizard: the camera, the torch, the motion sensor, the stream
// and still-picture paths, the lock and the burst.

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

#include <qcoro/qcorotimer.h>

#include "enrollment/enrollment_logic.h"
#include "platform/background.h"
#include "platform/diag.h"
#include "platform/time_limit.h"

namespace mox::screens {

namespace {

// Fractions are cut off, so 3999 ms counts as 3 seconds. A scan without a start time, or a clock
// that was set back, gives 0.
qint64 wholeSecondsSince(std::optional<qint64> start, qint64 nowMs) {
  if (!start) return 0;
  return std::max<qint64>(0, (nowMs - *start) / 1000);
}

}  // namespace

// Because the seconds are whole and the comparison includes the limit, the fast phase runs until
// the next full second: with a limit of 10, 10,999 ms is still fast and 11,000 ms is slow.
std::chrono::milliseconds EnrollmentLogic::frameInterval(qint64 nowMs) const {
  return wholeSecondsSince(_scan.scanStartedAt, nowMs) <= kFastPhaseSeconds ? kFastFrameInterval
                                                                           : kSlowFrameInterval;
}

std::chrono::milliseconds EnrollmentLogic::pollPause(qint64 nowMs) const {
  return wholeSecondsSince(_scan.scanStartedAt, nowMs) <= kFastPhaseSeconds ? kFastPollPause
                                                                           : kSlowPollPause;
}

// The screen can be closed or destroyed during each wait, so the checks are repeated after every
// co_await. The token is a local and has to be tested first, because `_closed` cannot be read once
// the object is gone.
QCoro::Task<void> EnrollmentLogic::initCamera() {
  const auto alive = _lifeline.token();
  // A repeated call gives up the camera it holds and waits a moment before opening one again.
  if (_camera) {
    _releaseCamera();
    co_await QCoro::sleepFor(_timings.cameraReopenPause);
    if (!alive || _closed) co_return;
  }
  try {
    _cameraService = _services.camera();
    const auto cameras = co_await _cameraService->availableCameras();
    if (!alive || _closed) co_return;
    const auto chosen = platform::pickCamera(cameras, platform::LensDirection::back);
    _sensorOrientation = chosen.sensorOrientation;
    _camera = _cameraService->createController(chosen, platform::ResolutionPreset::low,
                                               platform::ImageFormat::yuv420);
    connect(_camera.get(), &platform::CameraController::changed, this, [this] {
      if (!_closed) Q_EMIT changed();
    });
    co_await _camera->initialize();
    if (!alive || _closed) co_return;
  } catch (const std::exception& e) {
    if (!alive || _closed) co_return;
    // Dropping the controller keeps one that failed to start from being taken for a camera later:
    // setTorch, scanOneFrame and the burst all test the pointer.
    _camera.reset();
    _fail(QStringLiteral("Camera failed to start: ") + QString::fromUtf8(e.what()));
    co_return;
  }
  platform::setFocusAndZoom(*_camera, kZoom);
  co_await setTorch(false);
  if (!alive || _closed) co_return;
  _motion = _services.motionSensor();
  connect(_motion.get(), &platform::MotionSensor::reading, this, [this](double x, double y, double z) {
    // Compares the length of the acceleration vector with gravity, so the way the device is held
    // does not matter: (0, 0, 9.8) and (0, 9.8, 0) both deviate by 0, while (3, 0, 9.8) deviates
    // by about 0.45.
    _scan.steady = std::abs(std::sqrt(x * x + y * y + z * z) - 9.8) < kSteadyLimit;
  });
  // No sensor (most computers): the device counts as held still.
  connect(_motion.get(), &platform::MotionSensor::failed, this, [this] { _scan.steady = true; });
  _motion->start();
  Q_EMIT changed();
  _startScanLoop();
}

QCoro::Task<void> EnrollmentLogic::setTorch(bool on) {
  if (!_camera || !_camera->isInitialized()) co_return;
  try {
    _camera->setTorch(on);
    if (!_closed) {
      // Recorded only after the controller took the request. If it throws, the old value stays and
      // the next toggle asks for the same state again.
      _torchOn = on;
      Q_EMIT changed();
    }
  } catch (const std::exception& e) {
    platform::diagLine(QStringLiteral("Flash mode error (ignored): ") + QString::fromUtf8(e.what()));
  }
}

void EnrollmentLogic::toggleTorch() {
  platform::Background::detach(setTorch(!_torchOn), "SCAN");
}

void EnrollmentLogic::flipEnrollHand() {
  // Once locked, the pictures belong to the current hand, so the side can no longer change. Before
  // that, a flip discards the hits and pictures collected for the other hand, but leaves the scan
  // and its start time running.
  if (_scan.locked) return;
  _scan.handType =
      _scan.handType == QLatin1String("LEFT") ? QStringLiteral("RIGHT") : QStringLiteral("LEFT");
  _scan.lockProgress = 0;
  _scan.hits = 0;
  _burst.clear();
  _scan.detectedHand = HandType::unknown;
  _scan.palmBox.reset();
  _scan.palmInView = false;
  _scan.guidance = fillOvalText(_scan.handType);
  Q_EMIT changed();
}

// ---- scan runs ---------------------------------------------------------------------------------

void EnrollmentLogic::_startScanLoop() {
  if (_scanning || _closed) return;
  // The new number tells an older _runLoop, perhaps still in its pause, that it has been replaced
  // and should end.
  ++_run;
  _scanning = true;
  _scan.scanStartedAt = _services.nowMs();
  _scan.locked = false;
  _scan.hits = 0;
  _burst.clear();
  _scan.lockProgress = 0;
  _scan.detectedHand = HandType::unknown;
  platform::Background::detach(setTorch(true), "SCAN");
  platform::Background::detach(_startDetectionStream(), "SCAN");
}

// Only lowers the flags: onStreamFrame then drops its frames and _runLoop leaves at its next
// check. The camera's stream stays open until _stopStream.
void EnrollmentLogic::stopLoop() {
  _scanning = false;
  _polling = false;
}

void EnrollmentLogic::resetForNextScan() {
  if (_closed) return;
  // Must come before _startScanLoop, which returns at once while `_scanning` is set. The chosen
  // hand is kept for the next scan.
  stopLoop();
  _frameBusy = false;
  _scan.locked = false;
  _scan.hits = 0;
  _burst.clear();
  _scan.lockProgress = 0;
  _scan.detectedHand = HandType::unknown;
  _scan.palmBox.reset();
  _scan.palmInView = false;
  Q_EMIT changed();
  _startScanLoop();
}

QCoro::Task<void> EnrollmentLogic::_stopStream() {
  if (!_streaming) co_return;
  // Cleared before the wait, so that a second call returns at once and frames still arriving are
  // dropped. An error while stopping is ignored, since the stream counts as ended either way.
  _streaming = false;
  if (!_camera) co_return;
  const auto alive = _lifeline.token();
  try {
    co_await _camera->stopImageStream();
  } catch (const std::exception&) {
  }
  if (!alive) co_return;
}

QCoro::Task<void> EnrollmentLogic::_startDetectionStream() {
  const auto alive = _lifeline.token();
  co_await _stopStream();
  if (!alive || _closed) co_return;
  _lastFrameMs = 0;
  // With no camera ready, the polling loop serves as a wait: scanOneFrame returns at once until
  // the camera is initialized.
  if (!_camera || !_camera->isInitialized()) {
    const int run = _run;
    _polling = true;
    co_await _runLoop(run);
    co_return;
  }
  QString error;
  try {
    // The callback carries its own copy of the token, because a frame may be delivered after this
    // object is gone.
    _camera->startImageStream([this, alive](const platform::CameraFrame& frame) {
      if (alive) onStreamFrame(frame);
    });
    _streaming = true;
    _streamWatchdog.start();
  } catch (const std::exception& e) {
    // C++ does not allow co_await in a catch block, so only the text is kept here and the fallback
    // runs after it.
    error = QString::fromUtf8(e.what());
  }
  if (_streaming) co_return;
  platform::diagLine(
      QStringLiteral("[SCAN] startImageStream failed (%1) — using takePicture loop").arg(error));
  co_await _fallbackToPolling();
}

QCoro::Task<void> EnrollmentLogic::_fallbackToPolling() {
  const auto alive = _lifeline.token();
  _streamWatchdog.stop();
  co_await _stopStream();
  if (!alive || _closed) co_return;
  // A lock, a stop or another polling loop may have come while the stream was closing, so the
  // flags are read after that wait.
  if (_scanning && !_scan.locked && !_polling) {
    const int run = _run;
    _polling = true;
    Q_EMIT changed();
    co_await _runLoop(run);
  }
}

// ---- the stream path ---------------------------------------------------------------------------

void EnrollmentLogic::onStreamFrame(const platform::CameraFrame& frame) {
  // A frame that arrives during an analysis is dropped and not queued, so the detector works on
  // the live picture and not on a backlog.
  if (_closed || !_scanning || !_streaming || _frameBusy || _scan.locked) return;
  const qint64 now = _services.nowMs();
  if (now - _lastFrameMs < frameInterval(now).count()) return;
  // Refused before the time is noted, so an incomplete frame does not use up the interval.
  if (frame.planes.size() < 3) return;
  _lastFrameMs = now;
  _frameBusy = true;
  platform::Background::detach(_analyseFrame(frame), "SCAN");
}

// Takes the frame by value because the analysis suspends and outlasts the camera's callback.
QCoro::Task<void> EnrollmentLogic::_analyseFrame(platform::CameraFrame frame) {
  const auto alive = _lifeline.token();
  std::optional<sdk::DetectionResult> detection;
  bool failed = false;
  try {
    detection = co_await _services.detectFrame(std::move(frame), _sensorOrientation);
  } catch (const std::exception&) {
    failed = true;  // a frame the detector cannot read is skipped
  }
  if (!alive || _closed) co_return;
  // An empty detection and a failed one are different: the first is a finding and is applied, the
  // second says nothing and leaves the scan state as it was.
  if (!failed) _handleStreamDetection(detection);
  _frameBusy = false;
}

void EnrollmentLogic::_handleStreamDetection(const std::optional<sdk::DetectionResult>& detection) {
  if (_closed || _scan.locked) return;
  if (_apply(detection)) {
    // Set before the capture starts, so that no further frame can lock a second time.
    _scan.locked = true;
    Q_EMIT changed();
    platform::Background::detach(_lockAndCapture(), "SCAN");
  }
}

// Passes on only the lock. Hits need no pictures on the stream path, because _lockAndCapture takes
// the burst afterwards.
bool EnrollmentLogic::_apply(const std::optional<sdk::DetectionResult>& detection) {
  auto update = applyDetection(_scan, detection, _services.nowMs());
  _scan = std::move(update.fields);
  Q_EMIT changed();
  return update.lock;
}

QCoro::Task<void> EnrollmentLogic::_lockAndCapture() {
  const auto alive = _lifeline.token();
  _streamWatchdog.stop();
  _scanning = false;
  _polling = false;
  co_await _stopStream();
  if (!alive || _closed) co_return;
  _burst.clear();
  const auto takeFile = _services.takeFile;
  // Counts attempts, not pictures: if two of five fail, the burst holds three. Only an empty burst
  // sends the wizard back to scanning.
  for (int i = 0; i < scan::kBurstSize; ++i) {
    if (!_camera) break;
    try {
      const auto path = co_await platform::within(_camera->takePicture(), _timings.pictureLimit);
      // The local copy of takeFile is called before the token is tested, so the picture file is
      // handed over even if the screen has gone in the meantime.
      const QByteArray jpeg = path ? takeFile(*path) : QByteArray();
      if (!alive || _closed) co_return;
      if (!jpeg.isEmpty()) _burst.push_back(jpeg);
    } catch (const std::exception&) {
      if (!alive || _closed) co_return;  // a failed picture is skipped
    }
  }
  if (!_burst.empty()) {
    _triggerCapture();
  } else {
    resetForNextScan();
  }
}

// ---- the still-picture path --------------------------------------------------------------------

QCoro::Task<void> EnrollmentLogic::_runLoop(int run) {
  const auto alive = _lifeline.token();
  const auto pause = _services.pause;
  while (alive && !_closed && _scanning && _run == run) {
    if (!_frameBusy && !_scan.locked) {
      co_await scanOneFrame();
      if (!alive || _closed || _run != run || !_scanning) break;
    }
    co_await pause(pollPause(_services.nowMs()));
  }
  // A replaced loop must not clear the flag, which by then belongs to its successor.
  if (alive && _run == run) _polling = false;
}

QCoro::Task<void> EnrollmentLogic::scanOneFrame() {
  if (!_camera || !_camera->isInitialized() || _frameBusy) co_return;
  const auto alive = _lifeline.token();
  const auto takeFile = _services.takeFile;
  _frameBusy = true;
  try {
    const auto path = co_await platform::within(_camera->takePicture(), _timings.pictureLimit);
    const QByteArray jpeg = path ? takeFile(*path) : QByteArray();
    if (!alive) co_return;
    // Turns a timeout into an exception, so that it is skipped on the same path as a failed
    // picture.
    if (!path) throw platform::CameraError("picture timed out");
    QElapsedTimer timer;
    timer.start();
    const auto detection = co_await _services.detectPicture(jpeg);
    if (!alive) co_return;
    platform::diagLine(
        QStringLiteral("PALM_PROFILE detect(ms): %1  peak=%2")
            .arg(timer.elapsed())
            .arg(detection ? QString::number(detection->confidence, 'f', 2) : QStringLiteral("-")));
    if (!_closed && !_scan.locked) {
      // Calls applyDetection directly, since the hit is needed here as well as the lock.
      auto update = applyDetection(_scan, detection, _services.nowMs());
      _scan = std::move(update.fields);
      if (update.hit) {
        // Keeps the latest hits: with room for three and A, B, C held, D pushes out A. The burst
        // is thus ready at the lock, and _lockAndCapture is not needed.
        if (int(_burst.size()) >= scan::kBurstSize) _burst.erase(_burst.begin());
        _burst.push_back(jpeg);
      }
      if (update.lock) {
        _scan.locked = true;
        stopLoop();
        // The early return skips the release at the end of the method, so the flag is lowered
        // here.
        _frameBusy = false;
        Q_EMIT changed();
        _triggerCapture();
        co_return;
      }
      Q_EMIT changed();
    }
  } catch (const std::exception&) {
    if (!alive) co_return;  // a failed picture or detection skips the frame
  }
  // Skipped frames come through here too; otherwise the loop would find the flag set and take no
  // more pictures.
  _frameBusy = false;
}

// ---- the capture -------------------------------------------------------------------------------

void EnrollmentLogic::_triggerCapture() {
  // The capture proper (template, key binding, citizen ID) takes the burst from here. Until it
  // answers, the scan stays locked and the burst stays as it is.
  ++_captures;
  platform::diagLine(QStringLiteral("[SCAN] locked — %1 frame(s) for the capture").arg(_burst.size()));
  Q_EMIT changed();
}

}  // namespace mox::screens
