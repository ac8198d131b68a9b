#pragma once
// The enrollment wizard: one state object that turns the person at the device into an enrolled
// citizen, step by step (onboarding, the liveness check, the palm scan, the PIN, the recovery
// words, the registration with a node, and its outcome). The widget draws the current step and
// forwards input; everything the wizard gathers lives here.
//
// The palm scan watches the camera until it has counted enough confident detections of the
// chosen palm, then takes a burst of three pictures for the capture. It tries the camera's frame
// stream first and falls back to a loop of still pictures when the stream does not start or
// brings no hit within 12 s. The detector runs off the UI loop; at most one frame is analysed at
// a time and frames that come sooner are dropped, not queued.
//
// Closing the wizard (the destructor) releases everything it holds: the in-progress mark, the
// keep-awake request, the scan, the stream, the motion sensor, the torch and the camera.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "backup/backup_file_codec.h"
#include "biometrics/palm_image_engine.h"
#include "enrollment/enrollment_registration.h"
#include "keys/fuzzy_commitment.h"
#include "enrollment/scan_update.h"
#include "platform/devices/camera_service.h"
#include "platform/devices/keep_awake.h"
#include "platform/devices/motion_sensor.h"
#include "platform/lifeline.h"

namespace mox::screens {

enum class EnrollStep {
  onboarding,
  liveness,
  scanLeft,
  pinSetup,
  seedPhrase,
  registering,
  success,
  failed
};

struct EnrollmentServices {
  // The citizen ID already stored on this device ("" when none).
  std::function<QString()> existingId;
  // Empties the whole settings store (the secure store is left alone).
  std::function<void()> clearSettings;
  std::function<void(bool)> setEnrollmentInProgress;
  std::function<std::shared_ptr<platform::CameraService>()> camera;
  std::function<std::unique_ptr<platform::MotionSensor>()> motionSensor;
  std::function<std::unique_ptr<platform::KeepAwake>()> keepAwake;
  // The palm detector on a stream frame (its planes, `rotation` in degrees) and on a picture.
  std::function<QCoro::Task<std::optional<sdk::DetectionResult>>(platform::CameraFrame frame,
                                                                  int rotation)>
      detectFrame;
  std::function<QCoro::Task<std::optional<sdk::DetectionResult>>(QByteArray jpeg)> detectPicture;
  // Reads a picture file and deletes it.
  std::function<QByteArray(QString path)> takeFile;
  std::function<qint64()> nowMs;
  // The pause between still pictures.
  std::function<QCoro::Task<void>(std::chrono::milliseconds)> pause;

  // ---- after the scan (enrollment_steps.cpp)
  // The burst to an enhanced picture, and that picture to the palm's 128 values.
  std::function<QCoro::Task<sdk::EngineCapture>(std::vector<QByteArray> burst, double angle)>
      processBurst;
  std::function<QCoro::Task<std::vector<double>>(QByteArray jpeg)> embed;
  std::function<QString()> deviceMcc;
  // Whether a node holds this palm already (nothing when no node answered).
  std::function<QCoro::Task<std::optional<bool>>(QString embeddingText)> duplicateCheck;
  std::function<QCoro::Task<void>(QString recordId, std::vector<double> embedding,
                                  sdk::EnrollmentResult binding)>
      saveLocalRecord;
  std::function<QCoro::Task<QString>(QString pin, QString citizenId)> hashPin;
  std::function<void(QString hash)> storePinHash;
  std::function<bool()> hasPin;
  // A short message at the bottom of the wizard.
  std::function<void(QString text)> notice;
  RegistrationServices registration;

  // ---- the wallet backup file (enrollment_backup.cpp)
  // Writes the encrypted file and answers its path; throws on any failure.
  std::function<QCoro::Task<QString>(sdk::backup::WalletFileInput input, QString password)>
      saveWalletFile;
  // The note that lets the next start open the main shell when the app is left for the share
  // service and never comes back.
  std::function<QCoro::Task<void>(json::Json data)> writeCheckpoint;
  std::function<QCoro::Task<void>()> clearCheckpoint;
  // Leaving the app for the share service does not lock it.
  std::function<void(bool)> setExternalActivity;
  // Hands the file to the citizen; throws when the share service fails.
  std::function<QCoro::Task<void>(QString path)> shareFile;

  static EnrollmentServices real();
};

struct EnrollmentTimings {
  std::chrono::milliseconds cameraReopenPause{300};
  std::chrono::milliseconds streamWatchdog{12'000};
  std::chrono::milliseconds pictureLimit{3'000};
  std::chrono::milliseconds pinPause{200};
  // The two stages of the capture: the burst to one enhanced picture, that picture to values.
  std::chrono::milliseconds burstLimit{25'000};
  std::chrono::milliseconds embedLimit{15'000};
  std::chrono::milliseconds duplicateWait{20'000};
  std::chrono::milliseconds connectLimit{30'000};
  RegistrationTimings registration;
};

// One cell of the step bar.
struct StepInfo {
  QString label;
  bool active = false;
  bool done = false;
};

class EnrollmentLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kSlides = 3;
  static constexpr qint64 kFastPhaseSeconds = 30;
  static constexpr std::chrono::milliseconds kFastFrameInterval{160};
  static constexpr std::chrono::milliseconds kSlowFrameInterval{400};
  static constexpr std::chrono::milliseconds kFastPollPause{300};
  static constexpr std::chrono::milliseconds kSlowPollPause{500};
  static constexpr double kZoom = 1.5;
  static constexpr double kSteadyLimit = 1.5;  // m/s² off gravity
  static constexpr int kBackupPasswordMinimum = 6;

  explicit EnrollmentLogic(EnrollmentServices services, EnrollmentTimings timings = {},
                           QObject* parent = nullptr);
  ~EnrollmentLogic() override;

  // The wizard's start: keeps the display awake. The widget calls checkExisting once its first
  // frame is drawn.
  void open();

  // ---- the state
  EnrollStep step() const { return _step; }
  QString handType() const { return _scan.handType; }
  const std::optional<std::vector<double>>& faceEmbedding() const { return _faceEmbedding; }
  platform::CameraController* camera() const { return _camera.get(); }
  bool torchOn() const { return _torchOn; }
  bool scanning() const { return _scanning; }
  bool frameBusy() const { return _frameBusy; }
  bool locked() const { return _scan.locked; }
  bool streaming() const { return _streaming; }
  bool polling() const { return _polling; }
  int sensorOrientation() const { return _sensorOrientation; }
  const ScanFields& scan() const { return _scan; }
  QString guidance() const { return _scan.guidance; }
  double lockProgress() const { return _scan.lockProgress; }
  int hits() const { return _scan.hits; }
  bool steady() const { return _scan.steady; }
  const std::vector<QByteArray>& burst() const { return _burst; }
  int slideIndex() const { return _slideIndex; }
  QString citizenId() const { return _citizenId; }
  QString errorMessage() const { return _errorMessage; }
  bool existingDialogOpen() const { return _existingDialogOpen; }
  // How many lock-and-capture runs handed a burst to the capture.
  int captures() const { return _captures; }

  // ---- texts and derived values the widget draws
  QString mainButtonLabel() const;
  static QString existingDialogText(const QString& id);
  static std::array<StepInfo, 4> steps(EnrollStep step);
  std::array<StepInfo, 4> steps() const { return steps(_step); }
  // The failure screen's one action: "Recover My Wallet" when the palm is already registered.
  bool offersRecovery() const;
  // The pause of the still-picture loop and the spacing of stream frames at `nowMs`.
  std::chrono::milliseconds frameInterval(qint64 nowMs) const;
  std::chrono::milliseconds pollPause(qint64 nowMs) const;

 public Q_SLOTS:
  // Asks the widget for the "already registered" dialog when an ID is stored.
  void checkExisting();
  // The dialog's answer: "restore" closes the wizard, "fresh" empties the settings store.
  void existingAnswer(const QString& answer);

  // ---- onboarding
  // The slide view reports the page in view.
  void setSlideIndex(int index);
  // The main button: the next slide, or the enrollment from the last one.
  void next();
  void startEnrollment();

  // ---- liveness
  void startLiveness();
  // What the liveness page closed with: {proof, face}, a proof text, false or nothing.
  void livenessFinished(const QVariant& result);

  // ---- palm scan
  QCoro::Task<void> initCamera();
  void stopLoop();
  void resetForNextScan();
  QCoro::Task<void> setTorch(bool on);
  void toggleTorch();
  // Double tap on the camera view: the other palm (ignored while a capture runs).
  void flipEnrollHand();
  // A frame of the camera's stream (also driven by tests).
  void onStreamFrame(const platform::CameraFrame& frame);
  // One still picture through the detector.
  QCoro::Task<void> scanOneFrame();

  // ---- the capture, PIN, recovery words and registration (enrollment_steps.cpp)
  // Accepts the palm's values while the scan step shows: binds a new key to them, derives the
  // ID and the words, and moves on to the PIN.
  QCoro::Task<void> handlePalmCaptured(std::vector<double> embedding);
  const std::optional<sdk::EnrollmentResult>& binding() const { return _binding; }
  const std::optional<std::vector<double>>& embedding() const { return _embedding; }
  QString pinEntry() const { return _confirmingPin ? _pinConfirm : _pin; }
  bool confirmingPin() const { return _confirmingPin; }
  QString pinError() const { return _pinError; }
  void pinDigit(int digit);
  void pinBackspace();
  QCoro::Task<void> skipPin();
  const QStringList& mnemonic() const { return _mnemonic; }
  // New words start unconfirmed.
  void setMnemonic(QStringList words);
  bool seedConfirmed() const { return _seedConfirmed; }
  void confirmSeed();
  // "I Have Backed Up My Seed Phrase": on to the registration.
  void continueFromSeed();
  QString registerStatus() const { return _registerStatus; }
  int slotId() const { return _slotId; }
  double rewardMox() const { return _rewardMox; }
  QString palmName() const { return _palmName; }
  bool backupFormOpen() const { return _backupFormOpen; }
  QString backupError() const { return _backupError; }
  bool backupBusy() const { return _backupBusy; }
  QCoro::Task<void> registerWithRelay();
  // "Your Wallet Is Ready": the main shell, through the PIN set-up when no PIN is stored.
  void finish();

  // ---- the wallet backup card of the success step (enrollment_backup.cpp)
  // "Save Wallet Backup": the password form.
  void openBackupForm();
  void cancelBackupForm();
  // "Confirm": checks the two fields, writes the file and hands it to the share service.
  QCoro::Task<void> confirmBackup(QString password, QString confirmation);

  // ---- the failure step
  void tryAgain();
  void recoverWallet();

 Q_SIGNALS:
  void changed();
  // The widget opens the "Wallet Already Registered" dialog with this text.
  void existingWalletFound(const QString& text);
  // The widget opens the liveness page for `citizenId` and hands its result back.
  void livenessRequested(const QString& citizenId);
  // The widget turns the slide view to `index`.
  void slideRequested(int index);
  // The wizard closes its own page.
  void closeRequested();
  // The wizard gives way to wallet recovery.
  void recoveryRequested();
  // The enrollment is done: the main shell opens, after the PIN set-up when `needsPin`.
  void finished(bool needsPin);

 private:
  void _setStep(EnrollStep step);
  void _fail(const QString& message);
  QCoro::Task<void> _onLivenessPassed();
  void _startScanLoop();
  QCoro::Task<void> _startDetectionStream();
  QCoro::Task<void> _fallbackToPolling();
  QCoro::Task<void> _stopStream();
  QCoro::Task<void> _analyseFrame(platform::CameraFrame frame);
  void _handleStreamDetection(const std::optional<sdk::DetectionResult>& detection);
  bool _apply(const std::optional<sdk::DetectionResult>& detection);
  QCoro::Task<void> _lockAndCapture();
  QCoro::Task<void> _runLoop(int run);
  void _triggerCapture();
  QCoro::Task<void> _processBurst();
  QCoro::Task<void> _pinComplete();
  QCoro::Task<void> _writeProtectionFlags();
  RegistrationData _registrationData() const;
  void _releaseCamera();

  EnrollmentServices _services;
  EnrollmentTimings _timings;
  bool _closed = false;

  EnrollStep _step = EnrollStep::onboarding;
  std::optional<std::vector<double>> _faceEmbedding;
  std::shared_ptr<platform::CameraService> _cameraService;
  std::unique_ptr<platform::CameraController> _camera;
  std::unique_ptr<platform::MotionSensor> _motion;
  std::unique_ptr<platform::KeepAwake> _awake;
  bool _torchOn = false;
  bool _scanning = false;
  bool _frameBusy = false;
  bool _streaming = false;
  bool _polling = false;
  qint64 _lastFrameMs = 0;
  int _sensorOrientation = 90;
  QTimer _streamWatchdog;
  ScanFields _scan;
  std::vector<QByteArray> _burst;
  // Each scan run has its number; a still-picture loop of an earlier run ends on its own.
  int _run = 0;
  int _captures = 0;

  // Gathered by the later steps.
  std::optional<std::vector<double>> _embedding;
  std::optional<sdk::EnrollmentResult> _binding;
  QStringList _mnemonic;
  bool _seedConfirmed = false;
  QString _registerStatus;
  QString _pin;
  QString _pinConfirm;
  bool _confirmingPin = false;
  QString _pinError;
  QString _citizenId;
  QString _mcc = QStringLiteral("999");
  int _slotId = 0;
  double _rewardMox = 0;
  QString _errorMessage;
  QString _palmName;
  bool _backupFormOpen = false;
  QString _backupError;
  bool _backupBusy = false;

  int _slideIndex = 0;
  bool _existingDialogOpen = false;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
