#pragma once
// Palm unlock: the camera watches for the enrolled palm; once a palm was seen in two pictures in
// a row (confidence 0.5, 15 % less while the device moves), the last pictures become one
// enhanced capture, its template is compared with the enrolled one, and a match unlocks. One
// capture per opening: after any other outcome the citizen goes back to the PIN.
//
// Never easier than the PIN: the reference is the secure store's copy of the enrolled template
// (and only while the `palm_embedding` setting is there too), the threshold is the palm
// comparison's own (common/biometrics/palm_match.h), an empty or flat capture is refused as too
// blurry, and a palm that does not match counts as one wrong PIN, towards the same lock-out.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "biometrics/palm_image_engine.h"
#include "platform/devices/camera_service.h"
#include "platform/devices/keep_awake.h"
#include "platform/devices/motion_sensor.h"
#include "platform/lifeline.h"

namespace mox::screens {

struct PalmUnlockServices {
  std::function<std::shared_ptr<platform::CameraService>()> camera;
  std::function<QCoro::Task<std::optional<sdk::DetectionResult>>(QByteArray jpeg)> detectPalm;
  std::function<QCoro::Task<sdk::EngineCapture>(std::vector<QByteArray> frames, double angle)>
      processBurst;
  // The template of a capture; throws when it cannot be made.
  std::function<QCoro::Task<std::vector<double>>(QByteArray jpeg)> embed;
  // The enrolled template (sdk::PalmReference::load); throws when the store fails.
  std::function<QCoro::Task<std::optional<std::vector<double>>>()> reference;
  std::function<bool()> hasSetting;
  std::function<QString()> enrolledHand;
  std::function<std::unique_ptr<platform::MotionSensor>()> motionSensor;
  std::function<std::unique_ptr<platform::KeepAwake>()> keepAwake;
  // Counts a palm that did not match as a wrong PIN.
  std::function<void()> countMiss;
  // Reads a picture file and deletes it.
  std::function<QByteArray(QString path)> takeFile;

  static PalmUnlockServices real();
};

struct PalmUnlockTimings {
  std::chrono::milliseconds cameraDelay{200};
  std::chrono::milliseconds loopPause{300};
  std::chrono::milliseconds pictureLimit{3000};
  std::chrono::milliseconds guard{30'000};
  std::chrono::milliseconds burstLimit{25'000};
  std::chrono::milliseconds embedLimit{15'000};
  std::chrono::milliseconds closeDelay{600};
};

class PalmUnlockLogic : public QObject {
  Q_OBJECT
 public:
  enum class Status { scanning, matched, noMatch, error };

  static constexpr double kMinConfidence = 0.5;
  static constexpr double kUnsteadyFactor = 0.85;
  static constexpr int kHitsToCapture = 2;
  static constexpr int kBurstFrames = 3;

  explicit PalmUnlockLogic(PalmUnlockServices services, PalmUnlockTimings timings = {},
                           QObject* parent = nullptr);
  ~PalmUnlockLogic() override;

  // Keeps the display awake, reads the enrolled hand and starts the camera.
  void open();

  QString message() const { return _message; }
  Status status() const { return _status; }
  bool processing() const { return _processing; }
  bool running() const { return _running; }
  bool capturing() const { return _capturing; }
  bool steady() const { return _steady; }
  int hits() const { return _hits; }
  int frameCount() const { return int(_frames.size()); }
  QString hand() const { return _hand; }
  platform::CameraController* camera() const { return _camera.get(); }
  bool closed() const { return _closed; }

  // Steady while the acceleration's magnitude lies strictly between 8.3 and 11.3 m/s².
  static bool isSteady(double x, double y, double z);

 public Q_SLOTS:
  QCoro::Task<void> initCamera();
  // One picture through the detector.
  QCoro::Task<void> scanOneFrame();
  // The burst, the template and the comparison.
  QCoro::Task<void> triggerCapture();
  // "Use PIN instead" and the close control: the result false.
  void usePin();

 Q_SIGNALS:
  void changed();
  // True after a match, false when the citizen chose the PIN.
  void finished(bool matched);

 private:
  void _startScanLoop();
  QCoro::Task<void> _runLoop();
  void _fail(Status status, const QString& message);
  void _finish(bool matched);

  PalmUnlockServices _services;
  PalmUnlockTimings _timings;
  std::shared_ptr<platform::CameraService> _cameraService;
  std::unique_ptr<platform::CameraController> _camera;
  std::unique_ptr<platform::MotionSensor> _motion;
  std::unique_ptr<platform::KeepAwake> _awake;
  bool _running = false;
  bool _busy = false;
  bool _capturing = false;
  bool _steady = true;
  double _angle = 0;
  int _hits = 0;
  std::deque<QByteArray> _frames;
  QString _message = QStringLiteral("Place your LEFT palm to unlock");
  bool _processing = false;
  Status _status = Status::scanning;
  QString _hand = QStringLiteral("LEFT");
  bool _closed = false;
  QTimer _guard;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
