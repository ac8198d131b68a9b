/*
 * Simulates a camera by feeding preview, stream frames and still pictures from one queue held by
 * the service. Each controller reads the service's switches as it works and reports back what it
 * did, so a test can steer failures and check the counts. Controllers hold a plain pointer to the
 * service, which must therefore outlive them.
 */
#include "platform/devices/fake_camera_service.h"

#include <QDir>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "platform/devices/qt_camera_service.h"
#include "platform/lifeline.h"

namespace mox::platform {

namespace {

class FakeCameraController : public CameraController {
 public:
  explicit FakeCameraController(FakeCameraService* service) : _service(service) {
    _service->countAlive(1);
  }
  ~FakeCameraController() override {
    // Counts down only if dispose() has not, so a controller that is disposed and then destroyed
    // takes the count from 1 to 0, not to -1.
    if (!_disposed) _service->countAlive(-1);
  }

  QCoro::Task<void> initialize() override {
    // The token is taken before the sleep and tested before any member is touched, because the
    // controller may be destroyed meanwhile.
    const auto alive = _lifeline.token();
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    if (!alive) co_return;
    if (!_service->switches.startError.isEmpty()) {
      throw CameraError(_service->switches.startError.toStdString());
    }
    _initialized = true;
    _preview = _service->nextPicture();
    Q_EMIT changed();
  }
  bool isInitialized() const override { return _initialized; }
  std::optional<QSize> previewSize() const override {
    if (!_initialized || _preview.isNull()) return std::nullopt;
    return _preview.size();
  }

  void setAutoFocus() override { _unsupported("auto focus"); }
  double minZoom() const override { return 1.0; }
  double maxZoom() const override { return 1.0; }
  void setZoom(double) override { _unsupported("zoom"); }
  void setTorch(bool on) override {
    // Throws first when switches.torchFails is set, so the recorded torch state changes only on a
    // camera that has one.
    _unsupported("torch");
    _torch = on;
    _service->setTorchLit(on);
  }

  void startImageStream(FrameHandler handler) override {
    _stream = std::move(handler);
    // The handler is already stored, so isStreaming() reports true although no frame will come.
    if (_service->switches.silentStream) return;
    // About 30 frames a second.
    _streamTimer.setInterval(std::chrono::milliseconds(33));
    QObject::connect(&_streamTimer, &QTimer::timeout, this, [this] {
      if (!_stream) return;
      _preview = _service->nextPicture();
      _stream(i420From(_preview));
      Q_EMIT changed();
    });
    _streamTimer.start();
  }
  QCoro::Task<void> stopImageStream() override {
    _stream = nullptr;
    _streamTimer.stop();
    co_return;
  }
  bool isStreaming() const override { return bool(_stream); }

  QCoro::Task<QString> takePicture() override {
    if (!_initialized) throw CameraError("camera not initialised");
    // A second request during the delay is counted as refused and leaves the pending picture
    // undisturbed.
    if (_pending) {
      _service->countRefused();
      throw CameraError("busy");
    }
    const auto alive = _lifeline.token();
    _pending = true;
    // Taken from the queue before the delay, so the picture shows the moment of the request even
    // if the stream moves on meanwhile.
    const QImage picture = _service->nextPicture();
    if (_service->switches.pictureDelay.count() > 0) {
      co_await QCoro::sleepFor(_service->switches.pictureDelay);
      if (!alive) throw CameraError("camera released");
    }
    // Cleared before saving, so a failed write does not leave the camera busy.
    _pending = false;
    const QString path = _service->pictureFile();
    if (!picture.save(path, "JPEG", 95)) throw CameraError("picture could not be written");
    _service->countTaken();
    _preview = picture;
    Q_EMIT changed();
    co_return path;
  }

  QImage previewImage() const override { return _preview; }

  QCoro::Task<void> dispose() override {
    _stream = nullptr;
    _streamTimer.stop();
    _initialized = false;
    if (!_disposed) _service->countAlive(-1);
    _disposed = true;
    co_return;
  }

 private:
  // One switch, torchFails, decides for focus, zoom and torch alike.
  void _unsupported(const char* what) {
    if (_service->switches.torchFails) throw CameraError(std::string(what) + " not supported");
  }

  FakeCameraService* _service;
  bool _initialized = false;
  bool _pending = false;
  bool _disposed = false;
  bool _torch = false;
  QImage _preview;
  FrameHandler _stream;
  QTimer _streamTimer;
  Lifeline _lifeline;
};

}  // namespace

FakeCameraService::FakeCameraService()
    : _cameras{{QStringLiteral("fake-front"), QStringLiteral("Front camera"), LensDirection::front, 0},
               {QStringLiteral("fake-back"), QStringLiteral("Back camera"), LensDirection::back, 0}} {}

// Replaces what is still queued. The last picture shown stays current until the next one is drawn,
// and an empty list simply keeps it.
void FakeCameraService::play(std::vector<QImage> pictures) {
  _pictures.assign(pictures.begin(), pictures.end());
}

// Each call uses up a picture, whoever asks. With A and B queued, initialize() shows A, the first
// still is B, and later calls repeat B. If there has been no picture, or a null one was queued, a
// plain 640 by 480 image stands in.
QImage FakeCameraService::nextPicture() {
  if (!_pictures.empty()) {
    _last = _pictures.front();
    _pictures.pop_front();
  }
  if (_last.isNull()) {
    _last = QImage(640, 480, QImage::Format_RGB888);
    _last.fill(QColor(40, 44, 52));
  }
  return _last;
}

QString FakeCameraService::pictureFile() {
  // The counter rises before use, so the names start at picture_1.jpg and do not repeat within one
  // service.
  return _folder.filePath(QStringLiteral("picture_%1.jpg").arg(++_files));
}

QStringList FakeCameraService::leftoverPictures() const {
  return QDir(_folder.path()).entryList(QDir::Files);
}

QCoro::Task<std::vector<CameraDescription>> FakeCameraService::availableCameras() {
  // Checked before noCamera, so a failing listing wins when both are set.
  if (switches.listingFails) throw CameraError("camera listing failed");
  std::vector<CameraDescription> cameras;
  if (!switches.noCamera) cameras = _cameras;
  co_return cameras;
}

// The format is ignored, since stream frames are always converted by i420From() and stills are
// always saved as JPEG; preset and camera are only recorded.
std::unique_ptr<CameraController> FakeCameraService::createController(
    const CameraDescription& camera, ResolutionPreset preset, ImageFormat) {
  ++_made;
  _lastPreset = preset;
  _lastCamera = camera;
  return std::make_unique<FakeCameraController>(this);
}

}  // namespace mox::platform
