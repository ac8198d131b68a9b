/*
 * Runs the check as a chain of coroutines driven by two timers. open leads through initCamera to
 * startScan; each frame tick then starts processFrame, and a passing frame goes to _submit, which
 * ends in _complete or in _failed, and _failed scans again. The flags _scanning, _submitting,
 * _timedOut and _closed carry the state between these steps, and view derives the page from them.
 * The object may be gone when a co_await resumes, so its coroutines test a lifeline token before
 * touching members again, and test _closed where a finished screen must not go on.
 */
#include "biometrics/liveness_logic.h"

#include <QFile>
#include <QVariantList>
#include <QVariantMap>

#include <qcoro/qcorotimer.h>

#include "biometrics/face_engine.h"
#include "common/crypto/crypto.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/time_limit.h"
#include "relay/relay_connector.h"
#include "requests/node_requests.h"

namespace mox::screens {

using platform::CameraController;

namespace {

int drawChallenge() {
  // Secure randomness: a citizen cannot know the next challenge in advance.
  const auto bytes = crypto::randomBytes(4);
  // Folds the bytes into one number, first byte highest, and takes the remainder as the index:
  // bytes 0, 0, 1, 2 give 258, and 258 % 3 is challenge 0. The unsigned type keeps the remainder
  // from being negative.
  std::uint32_t value = 0;
  for (auto b : bytes) value = (value << 8) | b;
  return int(value % LivenessLogic::kChallenges.size());
}

// Steps of the submission that must finish even when the screen closes meanwhile: the request
// and the stored time. Holds copies of everything it uses.
QCoro::Task<QString> submitAndRecord(LivenessServices services, QString quendalId, QString type,
                                     LivenessTimings timings) {
  // Read once, so that the proof, the submitted hash and the recorded time all refer to the same
  // millisecond.
  const qint64 t = services.nowMs();
  const QString digits = QString::number(t);
  const QString proof = LivenessLogic::proof(type, t);
  // Without an ID nothing is sent, yet the time is still recorded and the proof returned.
  if (!quendalId.isEmpty()) {
    const QString hash = LivenessLogic::proofHash(quendalId, type, t);
    if (!services.isConnected()) {
      co_await services.connect();
      co_await QCoro::sleepFor(timings.connectPause);
    }
    co_await services.submitCheck(quendalId, hash);
  }
  // An exception from connect or submitCheck skips this line, so a failed submission leaves the
  // stored time as it was.
  services.recordCheck(t);
  co_return proof;
}

QCoro::Task<void> settleSubmission(QCoro::Task<QString> work, std::function<void(QString)> done,
                                   std::function<void()> failed) {
  // The outcome is carried out of the try block, so an exception thrown by done is not taken for a
  // failed submission and does not lead to failed as well.
  std::optional<QString> proof;
  try {
    proof = co_await std::move(work);
  } catch (const std::exception& e) {
    platform::diag(QStringLiteral("LIVENESS"), QStringLiteral("submission failed: %1").arg(e.what()));
  }
  if (proof) {
    done(*proof);
  } else {
    failed();
  }
}

}  // namespace

LivenessServices LivenessServices::real() {
  LivenessServices s;
  s.camera = [] { return platform::cameraService(); };
  s.loadModels = [] { return sdk::FaceEngine::loadModels(); };
  s.detectFace = [](QString path) -> QCoro::Task<std::optional<FaceBox>> {
    const auto found = co_await sdk::FaceEngine::detectFace(std::move(path));
    if (!found) co_return std::nullopt;
    co_return found->rect;
  };
  s.embedFace = [](QString path, FaceBox face) {
    return sdk::FaceEngine::embedFromJpeg(std::move(path), face);
  };
  s.isConnected = [] { return sdk::RelayConnector::isConnected(); };
  s.connect = []() -> QCoro::Task<void> { co_await sdk::RelayConnector::connect(); };
  s.submitCheck = [](QString id, QString hash) -> QCoro::Task<void> {
    co_await sdk::NodeRequests::submitLivenessCheck(std::move(id), std::move(hash));
  };
  s.nowMs = [] { return platform::Clock::nowMs(); };
  s.recordCheck = [](qint64 ms) {
    platform::Preferences::setInt(QStringLiteral("last_liveness_check"), ms);
  };
  s.deleteFile = [](QString path) { QFile::remove(path); };
  return s;
}

LivenessLogic::LivenessLogic(QString quendalId, LivenessServices services,
                             std::optional<int> challenge, LivenessTimings timings, QObject* parent)
    : QObject(parent),
      _quendalId(std::move(quendalId)),
      _services(std::move(services)),
      _timings(timings),
      _challenge(challenge.value_or(drawChallenge())) {
  // The intervals are only set here; the timers stay idle until startScan, which initCamera calls
  // once the camera is ready.
  _frameTimer.setInterval(_timings.frame);
  _countdown.setInterval(_timings.tick);
  // The frame is detached, so a tick does not wait for the one before: with detection slower than
  // the interval, several frames are in progress at once.
  connect(&_frameTimer, &QTimer::timeout, this,
          [this] { platform::Background::detach(processFrame(), "LIVENESS"); });
  connect(&_countdown, &QTimer::timeout, this, &LivenessLogic::tick);
}

LivenessLogic::~LivenessLogic() {
  _stopTimers();
  _closed = true;
}

void LivenessLogic::open() {
  // Neither task waits for the other, so the scan can begin while the models are still loading.
  platform::Background::detach(_services.loadModels(), "LIVENESS");
  platform::Background::detach(initCamera(), "LIVENESS");
}

LivenessLogic::View LivenessLogic::view() const {
  // Tested first, so a camera that failed to start shows its error and not the starting page.
  // After a failed submission the text also shows here, until startScan clears _status.
  if (!_status.isEmpty() && !_scanning && !_timedOut && !_submitting) return View::error;
  if (!_cameraReady) return View::starting;
  if (_submitting) return View::verifying;
  return View::scanning;
}

QString LivenessLogic::countdownText() const {
  if (_timedOut) return QStringLiteral("Time's up — tap Retry");
  return QStringLiteral("%1 seconds remaining").arg(_secondsLeft);
}

QString LivenessLogic::hintText() const {
  // Passes come before the time-out test. With one required pass this reads "(1 / 1)" while the
  // check is submitted, as _passes is not reset until the next scan.
  if (_passes > 0) {
    return QStringLiteral("Hold position... (%1 / %2)").arg(_passes).arg(kRequiredPasses);
  }
  if (_timedOut) return QString();
  return QStringLiteral("Centre your face and perform the action");
}

bool LivenessLogic::passes(int challenge, double cx, double h, double baselineCentre,
                           double baselineHeight) {
  // The thresholds are compared in a form that keeps the exact boundary values passing (0.1
  // of the width is not exactly representable, nor are the products of the height).
  constexpr double kSlack = 1e-9;
  // With a baseline centre of 0.5 and height of 0.5, case 0 needs a centre at 0.4 or less or 0.6
  // or more, case 1 a height of at least 0.61, and case 2 at most 0.41. The slack matters for 0.6
  // - 0.5, which comes out just below 0.1 in doubles.
  switch (challenge) {
    case 0:
      return std::abs(cx - baselineCentre) >= 0.1 - kSlack;
    case 1:
      return h >= 1.22 * baselineHeight - kSlack;
    case 2:
      return h <= 0.82 * baselineHeight + kSlack;
    default:
      return false;
  }
}

QString LivenessLogic::proof(const QString& type, qint64 ms) {
  // The parts are joined without a separator: MOVE_SIDE at 1000 hashes the text "MOVE_SIDE1000".
  return QString::fromStdString(
      crypto::sha256Hex((type + QString::number(ms)).toUtf8().toStdString()));
}

QString LivenessLogic::proofHash(const QString& quendalId, const QString& type, qint64 ms) {
  return QString::fromStdString(
      crypto::sha256Hex((quendalId + type + QString::number(ms)).toUtf8().toStdString()));
}

QCoro::Task<void> LivenessLogic::initCamera() {
  const auto alive = _lifeline.token();
  try {
    // "Try Again" after a failed submission finds the camera still open: release it first.
    if (_camera) co_await _releaseCamera();
    if (!alive) co_return;
    _cameraReady = false;
    _cameraService = _services.camera();
    const auto cameras = co_await _cameraService->availableCameras();
    if (!alive) co_return;
    const auto chosen = platform::pickCamera(cameras, platform::LensDirection::front);
    _camera = _cameraService->createController(chosen, platform::ResolutionPreset::medium,
                                               platform::ImageFormat::jpeg);
    connect(_camera.get(), &CameraController::changed, this, &LivenessLogic::changed);
    co_await _camera->initialize();
    // The screen may have closed while the camera was starting; no scan may begin then.
    if (!alive || _closed) co_return;
    _cameraReady = true;
    startScan();
  } catch (const std::exception& e) {
    // The exception can arrive after the object is destroyed, so the token is tested before
    // _status is written.
    if (!alive) co_return;
    _status = QStringLiteral("Camera failed to start: ") + QString::fromUtf8(e.what());
    Q_EMIT changed();
  }
}

void LivenessLogic::_stopTimers() {
  _frameTimer.stop();
  _countdown.stop();
}

void LivenessLogic::startScan() {
  _stopTimers();
  if (_closed) return;
  _scanning = true;
  _passes = 0;
  _secondsLeft = kSeconds;
  _timedOut = false;
  _status.clear();
  _frameTimer.start();
  _countdown.start();
  Q_EMIT changed();
}

void LivenessLogic::tick() {
  if (_closed) {
    _countdown.stop();
    return;
  }
  // Starting from 20, the twentieth tick reaches 0 and ends the scan. Clearing _scanning also
  // makes frames still in progress drop their result.
  if (_secondsLeft > 0) --_secondsLeft;
  if (_secondsLeft == 0) {
    _stopTimers();
    _scanning = false;
    _timedOut = true;
  }
  Q_EMIT changed();
}

QCoro::Task<void> LivenessLogic::processFrame() {
  if (!_scanning || _submitting || !_camera || !_camera->isInitialized()) co_return;
  const auto alive = _lifeline.token();
  // Kept by the frame, which may outlive the screen.
  const auto detect = _services.detectFace;
  const auto embed = _services.embedFace;
  const auto remove = _services.deleteFile;

  std::optional<QString> path;
  try {
    path = co_await platform::within(_camera->takePicture(), _timings.pictureLimit);
  } catch (const std::exception&) {
    co_return;  // a refused or failed picture: the frame is dropped
  }
  if (!path) co_return;
  std::optional<FaceBox> face;
  try {
    face = co_await detect(*path);
  } catch (const std::exception&) {
    face.reset();
  }
  // From here on members are used. The file is deleted through the copied function, which works
  // without the object.
  if (!alive) {
    remove(*path);
    co_return;
  }
  if (!face) {
    remove(*path);
    if (!_closed && _scanning) {
      _passes = 0;
      Q_EMIT changed();
    }
    co_return;
  }
  const auto& r = *face;
  const double cx = r[0] + (r[2] - r[0]) / 2;
  const double h = r[3] - r[1];
  bool passing = false;
  // The frame that sets the baseline never counts as a pass, as there is nothing to compare it
  // with. A box from 0.3 to 0.5 across and 0.2 to 0.7 down gives centre 0.4 and height 0.5.
  if (!_baselineCentre || !_baselineHeight) {
    _baselineCentre = cx;
    _baselineHeight = h;
  } else {
    passing = passes(_challenge, cx, h, *_baselineCentre, *_baselineHeight);
  }
  // Time may have run out, or another frame may have passed, during detection.
  if (_closed || !_scanning) {
    remove(*path);
    co_return;
  }
  if (!passing) {
    remove(*path);
    _passes = 0;
    Q_EMIT changed();
    co_return;
  }
  std::optional<std::vector<double>> embedding;
  try {
    embedding = co_await embed(*path, r);
  } catch (const std::exception&) {
    embedding.reset();
  }
  remove(*path);
  // Frames overlap: a later one may have passed, or the scan ended, meanwhile.
  if (!alive || _closed || !_scanning) co_return;
  // A failed embedding does not stop the pass: _face is then empty, and _complete hands over an
  // invalid QVariant as the face.
  _face = std::move(embedding);
  _passes += 1;
  if (_passes >= kRequiredPasses) {
    // Clearing _scanning before _submit makes overlapping frames stop at their next check, so one
    // scan submits once.
    _stopTimers();
    _scanning = false;
    _submit();
  }
  Q_EMIT changed();
}

void LivenessLogic::_submit() {
  if (_closed) return;
  _submitting = true;
  _status.clear();
  Q_EMIT changed();
  // The work takes copies of the services and the ID, so it can run to its end after the screen
  // closes; the callbacks then find _closed set and do nothing.
  auto work = submitAndRecord(_services, _quendalId, challengeType(), _timings);
  platform::Background::detach(
      settleSubmission(std::move(work), _lifeline.guard([this](QString proof) {
        if (_closed) return;
        _submitting = false;
        _stopTimers();
        Q_EMIT changed();
        platform::Background::detach(_complete(std::move(proof)), "LIVENESS");
      }),
                       _lifeline.guard([this] {
                         if (_closed) return;
                         platform::Background::detach(_failed(), "LIVENESS");
                       })),
      "LIVENESS");
}

QCoro::Task<void> LivenessLogic::_failed() {
  const auto alive = _lifeline.token();
  // Cleared before the pause, since view shows the error only when no submission is under way.
  _submitting = false;
  _status = QStringLiteral("Verification failed — trying again");
  Q_EMIT changed();
  co_await QCoro::sleepFor(_timings.failurePause);
  if (!alive || _closed) co_return;
  startScan();
}

QCoro::Task<void> LivenessLogic::_releaseCamera() {
  // Taking the controller out before the first suspension makes _camera null at once, so new
  // frames turn back and a second call finds nothing to release. The local owner keeps the
  // controller alive until dispose ends, even if this object goes first.
  auto camera = std::move(_camera);
  if (!camera) co_return;
  try {
    if (camera->isStreaming()) co_await camera->stopImageStream();
    co_await camera->dispose();
  } catch (const std::exception& e) {
    platform::diagLine(QStringLiteral("Liveness camera dispose: ") + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<void> LivenessLogic::_complete(QString proof) {
  if (_closed) co_return;
  const auto alive = _lifeline.token();
  co_await _releaseCamera();
  if (!alive) co_return;
  co_await QCoro::sleepFor(_timings.closeDelay);
  // close or leave may have delivered a result during the delay; a second finished must not
  // follow.
  if (!alive || _closed) co_return;
  QVariant face;
  if (_face) {
    QVariantList values;
    for (double v : *_face) values.push_back(v);
    face = values;
  }
  _finish(QVariantMap{{QStringLiteral("proof"), proof}, {QStringLiteral("face"), face}});
}

void LivenessLogic::close() {
  if (_closed) return;
  _finish(QVariant(false));
}

void LivenessLogic::leave() {
  if (_closed) return;
  _finish(QVariant());
}

void LivenessLogic::_finish(const QVariant& result) {
  // Set before the signal, so a slot that calls close or leave in response returns at once. The
  // callers test _closed first, which keeps finished to one emission.
  _closed = true;
  _stopTimers();
  _scanning = false;
  Q_EMIT finished(result);
}

}  // namespace mox::screens
