/*
 * Drives the enrollment wizard from the intro slides through the liveness check to the start of
 * the palm scan, and handles the failure step. The logic asks the page for things by signal and
 * the page answers through methods such as existingAnswer() and livenessFinished(). Those handlers
 * test _step or _closed first, so a late or repeated answer changes nothing. Members a step shows
 * are set before _setStep(), because its changed() makes the view read them.
 */
#include "enrollment/enrollment_logic.h"

#include <QVariantList>
#include <QVariantMap>

#include <qcoro/qcorotimer.h>

#include "platform/background.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "relay/relay_connector.h"

namespace mox::screens {

void fillStepServices(EnrollmentServices& s);    // enrollment_steps.cpp
void fillBackupServices(EnrollmentServices& s);  // enrollment_backup.cpp

// Sets the camera, preference and clock services itself, then lets the two functions above write
// theirs into the same struct.
EnrollmentServices EnrollmentServices::real() {
  EnrollmentServices s;
  s.existingId = [] { return platform::Preferences::getString(QStringLiteral("quendal_id")); };
  s.clearSettings = [] { platform::Preferences::clear(); };
  s.setEnrollmentInProgress = [](bool value) { sdk::RelayConnector::setEnrollmentInProgress(value); };
  s.camera = [] { return platform::cameraService(); };
  s.motionSensor = [] { return platform::systemMotionSensor(); };
  s.keepAwake = [] { return platform::keepDisplayAwake(QStringLiteral("Enrollment")); };
  s.detectFrame = [](platform::CameraFrame frame, int rotation) {
    const auto& p = frame.planes;
    // The frame must have three planes. The second and third share the row and pixel strides of
    // plane 1, and a pixel stride below 1 is raised to 1.
    return sdk::PalmImageEngine::detectPalmFromYuv(p[0].bytes, p[1].bytes, p[2].bytes, frame.width,
                                                   frame.height, p[0].bytesPerRow,
                                                   p[1].bytesPerRow,
                                                   std::max(1, p[1].bytesPerPixel), rotation);
  };
  s.detectPicture = [](QByteArray jpeg) {
    return sdk::PalmImageEngine::detectPalmFast(std::move(jpeg));
  };
  s.takeFile = [](QString path) { return platform::takePictureFile(path); };
  s.nowMs = [] { return platform::Clock::nowMs(); };
  s.pause = [](std::chrono::milliseconds ms) -> QCoro::Task<void> { co_await QCoro::sleepFor(ms); };
  fillStepServices(s);
  fillBackupServices(s);
  return s;
}

EnrollmentLogic::EnrollmentLogic(EnrollmentServices services, EnrollmentTimings timings,
                                 QObject* parent)
    : QObject(parent), _services(std::move(services)), _timings(timings) {
  _streamWatchdog.setSingleShot(true);
  _streamWatchdog.setInterval(_timings.streamWatchdog);
  connect(&_streamWatchdog, &QTimer::timeout, this, [this] {
    // Polling takes over only if the scan is still on without a single current hit. The timer is
    // single-shot, so once it has returned here it stays quiet until started again.
    if (!_scanning || _scan.locked || _scan.hits != 0) return;
    platform::diagLine(QStringLiteral("[SCAN] stream stalled 12s — falling back to takePicture loop"));
    platform::Background::detach(_fallbackToPolling(), "SCAN");
  });
}

// The stream is stopped before _releaseCamera(), which moves _camera away and leaves nothing to
// stop. Exceptions are caught because one that left a destructor would end the program.
EnrollmentLogic::~EnrollmentLogic() {
  _closed = true;
  if (_services.setEnrollmentInProgress) _services.setEnrollmentInProgress(false);
  _awake.reset();
  _scanning = false;
  _polling = false;
  _streamWatchdog.stop();
  if (_streaming && _camera) {
    try {
      platform::Background::detach(_camera->stopImageStream(), "SCAN");
    } catch (const std::exception&) {
    }
    _streaming = false;
  }
  if (_motion) _motion->stop();
  _motion.reset();
  _releaseCamera();
}

void EnrollmentLogic::open() {
  if (_services.keepAwake) _awake = _services.keepAwake();
}

void EnrollmentLogic::_setStep(EnrollStep step) {
  _step = step;
  Q_EMIT changed();
}

// The message is set first: the view reads it on changed(), and offersRecovery() is worked out
// from it.
void EnrollmentLogic::_fail(const QString& message) {
  _errorMessage = message;
  _setStep(EnrollStep::failed);
}

// ---- existing identity -------------------------------------------------------------------------

QString EnrollmentLogic::existingDialogText(const QString& id) {
  // Shows at most the first 28 characters; a shorter ID appears whole, with the dots still added.
  return QStringLiteral("A wallet is already registered on this device.\n\nID: %1...")
      .arg(id.left(28));
}

void EnrollmentLogic::checkExisting() {
  if (_closed) return;
  const QString id = _services.existingId();
  if (id.isEmpty()) return;
  // Set before the signal, because a directly connected receiver may call existingAnswer() at
  // once; set afterwards, the flag would stay true with the dialog gone.
  _existingDialogOpen = true;
  Q_EMIT existingWalletFound(existingDialogText(id));
}

// "restore" leaves the wizard and "fresh" clears the settings; any other answer only marks the
// dialog as closed.
void EnrollmentLogic::existingAnswer(const QString& answer) {
  if (_closed) return;
  _existingDialogOpen = false;
  if (answer == QLatin1String("restore")) {
    Q_EMIT closeRequested();
  } else if (answer == QLatin1String("fresh")) {
    _services.clearSettings();
  }
}

// ---- onboarding and the step bar ---------------------------------------------------------------

QString EnrollmentLogic::mainButtonLabel() const {
  // Slides count from 0, so the label changes on the third. next() uses the same test, and the two
  // have to change together.
  return _slideIndex > 1 ? QStringLiteral("Begin Enrollment") : QStringLiteral("Next");
}

void EnrollmentLogic::setSlideIndex(int index) {
  // Out-of-range values go to the nearest slide, and an unchanged index emits nothing.
  index = std::clamp(index, 0, kSlides - 1);
  if (index == _slideIndex) return;
  _slideIndex = index;
  Q_EMIT changed();
}

void EnrollmentLogic::next() {
  if (_step != EnrollStep::onboarding) return;
  if (_slideIndex > 1) {
    startEnrollment();
  } else {
    // Only asks the page to move; _slideIndex stays as it is until setSlideIndex() records the new
    // slide.
    Q_EMIT slideRequested(_slideIndex + 1);
  }
}

void EnrollmentLogic::startEnrollment() {
  // The first call leaves the onboarding step, so a double click cannot start the check twice.
  if (_step != EnrollStep::onboarding) return;
  _scan.handType = QStringLiteral("LEFT");
  _setStep(EnrollStep::liveness);
  startLiveness();
}

// Entries before the position are done and the one at it is active: pinSetup gives 2, so the first
// two are done, "Create PIN" is active and "Backup Words" is neither. Steps not listed keep 4,
// which marks all four done and none active.
std::array<StepInfo, 4> EnrollmentLogic::steps(EnrollStep step) {
  int position = 4;
  switch (step) {
    case EnrollStep::liveness: position = 0; break;
    case EnrollStep::scanLeft: position = 1; break;
    case EnrollStep::pinSetup: position = 2; break;
    case EnrollStep::seedPhrase: position = 3; break;
    default: break;
  }
  std::array<StepInfo, 4> entries{{{QStringLiteral("Liveness")},
                                   {QStringLiteral("Palm Scan")},
                                   {QStringLiteral("Create PIN")},
                                   {QStringLiteral("Backup Words")}}};
  for (int i = 0; i < 4; ++i) {
    entries[std::size_t(i)].active = position == i;
    entries[std::size_t(i)].done = position > i;
  }
  return entries;
}

// ---- liveness ----------------------------------------------------------------------------------

void EnrollmentLogic::startLiveness() {
  // After the redraw that shows the step, so the page opens over it.
  QTimer::singleShot(0, this, [this] {
    // The step may have changed between the request and this timer. With `this` as context, the
    // call is dropped if the logic has been destroyed.
    if (_closed || _step != EnrollStep::liveness) return;
    Q_EMIT livenessRequested(_citizenId);
  });
}

// Accepts a map with "proof" and an optional "face" list, or a bare string as the proof. Any other
// type leaves the proof empty, which counts as not passed.
void EnrollmentLogic::livenessFinished(const QVariant& result) {
  if (_closed || _step != EnrollStep::liveness) return;
  QString proof;
  if (result.typeId() == QMetaType::QVariantMap) {
    const QVariantMap map = result.toMap();
    proof = map.value(QStringLiteral("proof")).toString();
    const QVariant face = map.value(QStringLiteral("face"));
    if (face.typeId() == QMetaType::QVariantList) {
      std::vector<double> values;
      for (const QVariant& v : face.toList()) values.push_back(v.toDouble());
      _faceEmbedding = std::move(values);
    } else {
      // A map without a face list drops the embedding of an earlier try, so it is not paired with
      // the new proof.
      _faceEmbedding.reset();
    }
    platform::diagLine(QStringLiteral("[ENROLL] Liveness face embedding: ") +
                       (_faceEmbedding ? QStringLiteral("%1-d").arg(_faceEmbedding->size())
                                       : QStringLiteral("NONE")));
  } else if (result.typeId() == QMetaType::QString) {
    proof = result.toString();
  }
  if (proof.isEmpty()) {
    Q_EMIT changed();  // the citizen stays and may start the check again
    return;
  }
  platform::Background::detach(_onLivenessPassed(), "ENROLL");
}

QCoro::Task<void> EnrollmentLogic::_onLivenessPassed() {
  if (_closed) co_return;
  // Set before the step changes, so the scan page's first drawing already has its guidance.
  _scan.guidance = fillOvalText(_scan.handType);
  _setStep(EnrollStep::scanLeft);
  co_await initCamera();
}

// ---- the failure step --------------------------------------------------------------------------

bool EnrollmentLogic::offersRecovery() const {
  // The choice between retry and recovery hangs on this wording: a failure message that should
  // lead to recovery has to contain it exactly.
  return _errorMessage.contains(QLatin1String("already registered"));
}

// Clears the PIN entries and results and stops the camera work before the step changes, so
// onboarding is drawn from a reset state. A failure that offers recovery is refused here and
// handled by recoverWallet().
void EnrollmentLogic::tryAgain() {
  if (_step != EnrollStep::failed || offersRecovery()) return;
  _errorMessage.clear();
  _pin.clear();
  _pinConfirm.clear();
  _embedding.reset();
  _binding.reset();
  _pinError.clear();
  _confirmingPin = false;
  _slideIndex = 0;
  stopLoop();
  _releaseCamera();
  _setStep(EnrollStep::onboarding);
}

void EnrollmentLogic::recoverWallet() {
  if (_step != EnrollStep::failed || !offersRecovery()) return;
  stopLoop();
  _releaseCamera();
  Q_EMIT recoveryRequested();
}

void EnrollmentLogic::_releaseCamera() {
  // Lets callers release without knowing whether a camera was ever opened; a second call ends
  // here.
  if (!_camera) return;
  // The torch is switched only on an initialized controller, and a failure there must not stop the
  // disposal below.
  if (_camera->isInitialized()) {
    try {
      _camera->setTorch(false);
    } catch (const std::exception&) {
    }
  }
  _torchOn = false;
  // The controller goes with the work that disposes it.
  auto dispose = [](std::unique_ptr<platform::CameraController> camera) -> QCoro::Task<void> {
    try {
      co_await camera->dispose();
    } catch (const std::exception&) {
    }
  };
  // The move empties _camera at once, while the controller lives on in the coroutine's own
  // parameter until dispose() ends. The lambda captures nothing, so it may finish after the logic
  // is gone.
  platform::Background::detach(dispose(std::move(_camera)), "SCAN");
  _streaming = false;
}

}  // namespace mox::screens
