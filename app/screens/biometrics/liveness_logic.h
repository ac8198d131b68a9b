#pragma once
// Proof of Life: one movement, drawn at random, made before the camera. A picture every
// 400 ms; the first one with a face sets the baseline (its centre and height), and a later one
// passes when the face moved sideways by a tenth of the picture, came closer (1.22 × as tall)
// or moved back (0.82 × as tall). The passing picture gives a face embedding; the check goes to
// the node when the citizen's ID is known, its time is kept in the settings, and the screen
// closes with {proof, face}. A countdown of 20 s ends the scan; Retry starts it again with the
// same challenge and baseline. Every picture file is deleted once its frame is done.

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/devices/camera_service.h"
#include "platform/lifeline.h"

namespace mox::screens {

// A face rectangle: left, top, right, bottom as fractions of the picture.
using FaceBox = std::array<double, 4>;

struct LivenessServices {
  std::function<std::shared_ptr<platform::CameraService>()> camera;
  std::function<QCoro::Task<void>()> loadModels;
  std::function<QCoro::Task<std::optional<FaceBox>>(QString path)> detectFace;
  std::function<QCoro::Task<std::optional<std::vector<double>>>(QString path, FaceBox face)>
      embedFace;
  std::function<bool()> isConnected;
  std::function<QCoro::Task<void>()> connect;
  // LIVENESS_CHECK; its answer does not change what follows.
  std::function<QCoro::Task<void>(QString quendalId, QString proofHash)> submitCheck;
  std::function<qint64()> nowMs;
  // Keeps the time of the last completed check ("last_liveness_check").
  std::function<void(qint64 ms)> recordCheck;
  std::function<void(QString path)> deleteFile;

  static LivenessServices real();
};

struct LivenessTimings {
  std::chrono::milliseconds frame{400};
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds pictureLimit{3000};
  std::chrono::milliseconds connectPause{1000};
  std::chrono::milliseconds failurePause{1000};
  std::chrono::milliseconds closeDelay{500};
};

struct LivenessChallenge {
  const char* type;
  const char* label;
};

class LivenessLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr std::array<LivenessChallenge, 3> kChallenges{{
      {"MOVE_SIDE", "MOVE SIDEWAYS"},
      {"COME_CLOSER", "COME CLOSER"},
      {"MOVE_BACK", "MOVE BACK"},
  }};
  static constexpr int kSeconds = 20;
  static constexpr int kRequiredPasses = 1;

  enum class View { error, starting, verifying, scanning };

  // `challenge` fixes the drawn challenge (an index into kChallenges); none draws one.
  LivenessLogic(QString quendalId, LivenessServices services,
                std::optional<int> challenge = std::nullopt, LivenessTimings timings = {},
                QObject* parent = nullptr);
  ~LivenessLogic() override;

  // Starts loading the face models and the camera.
  void open();

  QString challengeType() const { return kChallenges[std::size_t(_challenge)].type; }
  QString challengeLabel() const { return kChallenges[std::size_t(_challenge)].label; }
  View view() const;
  bool cameraReady() const { return _cameraReady; }
  bool scanning() const { return _scanning; }
  bool submitting() const { return _submitting; }
  bool timedOut() const { return _timedOut; }
  int secondsLeft() const { return _secondsLeft; }
  int passes() const { return _passes; }
  QString status() const { return _status; }
  std::optional<double> baselineCentre() const { return _baselineCentre; }
  std::optional<double> baselineHeight() const { return _baselineHeight; }
  platform::CameraController* camera() const { return _camera.get(); }
  bool closed() const { return _closed; }

  // "20 seconds remaining", "Time's up — tap Retry".
  QString countdownText() const;
  QString hintText() const;

  // Whether a face at (cx, h) passes `challenge` against the baseline.
  static bool passes(int challenge, double cx, double h, double baselineCentre,
                     double baselineHeight);
  // Hex SHA-256 of the challenge type and the time; the proof hash puts the ID in front.
  static QString proof(const QString& type, qint64 ms);
  static QString proofHash(const QString& quendalId, const QString& type, qint64 ms);

 public Q_SLOTS:
  // The camera's set-up (also "Try Again").
  QCoro::Task<void> initCamera();
  // A fresh 20 s scan (also "Retry").
  void startScan();
  // One picture and its test (each frame tick).
  QCoro::Task<void> processFrame();
  // One second of the countdown.
  void tick();
  // The close button: the result false, at once.
  void close();
  // Any other way out (back): no result.
  void leave();

 Q_SIGNALS:
  void changed();
  // The caller's result: {proof, face} after a check, false after the close button, an
  // invalid QVariant when left any other way.
  void finished(const QVariant& result);

 private:
  void _stopTimers();
  void _submit();
  QCoro::Task<void> _complete(QString proof);
  QCoro::Task<void> _failed();
  void _finish(const QVariant& result);
  QCoro::Task<void> _releaseCamera();

  QString _quendalId;
  LivenessServices _services;
  LivenessTimings _timings;
  int _challenge = 0;
  std::shared_ptr<platform::CameraService> _cameraService;
  std::unique_ptr<platform::CameraController> _camera;
  bool _cameraReady = false;
  std::optional<std::vector<double>> _face;
  std::optional<double> _baselineCentre;
  std::optional<double> _baselineHeight;
  int _passes = 0;
  bool _scanning = false;
  bool _submitting = false;
  bool _timedOut = false;
  int _secondsLeft = kSeconds;
  QString _status;
  bool _closed = false;
  QTimer _frameTimer;
  QTimer _countdown;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
