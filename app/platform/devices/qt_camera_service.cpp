/*
 * Runs one camera per controller through Qt Multimedia and turns its frames into three-plane YUV
 * 4:2:0. The service finds a device by its id and gives it to a controller, whose initialize()
 * picks a format, joins camera, sink and still capture in the session and waits until the camera
 * is active or has failed. From then on the sink drives everything: a frame updates the preview
 * and its size, goes to the stream handler if one is set, and is announced by changed(). Both
 * waits take a lifeline token first and throw if the controller was destroyed meanwhile.
 */
#include "platform/devices/qt_camera_service.h"

#include <QCamera>
#include <QCameraDevice>
#include <QDir>
#include <QGuiApplication>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QVideoSink>

#include <algorithm>
#include <cstdlib>


#include "platform/lifeline.h"
#include "platform/timer_wait.h"

namespace mox::platform {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kPictureLimit = std::chrono::seconds(10);

std::uint8_t clampByte(int value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Needs a mapped frame. Copies whole lines with their padding, so the plane has to be passed on
// with the frame's bytesPerLine as its stride; being a copy, it outlives the unmap().
QByteArray planeBytes(const QVideoFrame& frame, int plane, int rows) {
  return QByteArray(reinterpret_cast<const char*>(frame.bits(plane)),
                    qsizetype(frame.bytesPerLine(plane)) * rows);
}

LensDirection lensOf(const QCameraDevice& device) {
  switch (device.position()) {
    case QCameraDevice::FrontFace:
      return LensDirection::front;
    case QCameraDevice::BackFace:
      return LensDirection::back;
    default:
      return LensDirection::other;
  }
}

class QtCameraController : public CameraController {
 public:
  QtCameraController(QCameraDevice device, ResolutionPreset preset)
      : _device(std::move(device)), _preset(preset) {}
  ~QtCameraController() override { _release(); }

  QCoro::Task<void> initialize() override {
    if (_camera) co_return;
    if (_device.isNull()) throw CameraError("No camera found");
    const auto alive = _lifeline.token();
    _camera = std::make_unique<QCamera>(_device);
    std::vector<QSize> sizes;
    const auto formats = _device.videoFormats();
    for (const auto& f : formats) sizes.push_back(f.resolution());
    // The index fits `formats` too, since `sizes` was filled from it in the same order. A device
    // that lists no formats gives -1, and the camera is then left without a chosen format.
    const int chosen = nearestResolution(sizes, presetResolution(_preset));
    if (chosen >= 0) _camera->setCameraFormat(formats[chosen]);
    _session.setCamera(_camera.get());
    _session.setVideoSink(&_sink);
    _capture.setFileFormat(QImageCapture::JPEG);
    _session.setImageCapture(&_capture);
    QObject::connect(&_sink, &QVideoSink::videoFrameChanged, this,
                     [this](const QVideoFrame& frame) { _onFrame(frame); });

    // Stays connected for the camera's life, so an error long after the start also reaches the
    // listeners.
    QObject::connect(_camera.get(), &QCamera::errorOccurred, this, [this] { Q_EMIT changed(); });
    QString failure;
    {
      // Fires once the camera has started or failed.
      QTimer settled;
      // A timeout of 0 fires from the event loop, so the coroutine resumes outside the camera's
      // own signal, where _release() can destroy the camera.
      settled.setSingleShot(true);
      QObject::connect(_camera.get(), &QCamera::activeChanged, &settled,
                       [&settled] { settled.start(0); });
      QObject::connect(_camera.get(), &QCamera::errorOccurred, &settled,
                       [&failure, &settled](QCamera::Error, const QString& text) {
                         failure = text.isEmpty() ? QStringLiteral("camera error") : text;
                         settled.start(0);
                       });
      _camera->start();
      // start() may already have activated the camera or reported an error before it returns; only
      // when neither happened is there something to wait for.
      if (!_camera->isActive() && failure.isEmpty()) {
        co_await platform::nextTimeout(settled, kStartLimit);
      }
    }
    if (!alive) throw CameraError("camera released");
    if (_camera->error() != QCamera::NoError && failure.isEmpty()) {
      failure = _camera->errorString();
    }
    // An inactive camera without an error text means that the wait ended first, which counts as a
    // failure as well.
    if (!failure.isEmpty() || !_camera->isActive()) {
      const QString reason = failure.isEmpty() ? QStringLiteral("the camera did not start") : failure;
      _release();
      throw CameraError(reason.toStdString());
    }
    _initialized = true;
    Q_EMIT changed();
  }

  bool isInitialized() const override { return _initialized; }
  // Taken from the frames, not from the chosen format, so there is no size until the first valid
  // frame has arrived.
  std::optional<QSize> previewSize() const override {
    if (_frameSize.isValid()) return _frameSize;
    return std::nullopt;
  }

  void setAutoFocus() override {
    if (!_camera || !_camera->isFocusModeSupported(QCamera::FocusModeAuto)) {
      throw CameraError("auto focus not supported");
    }
    _camera->setFocusMode(QCamera::FocusModeAuto);
  }
  double minZoom() const override { return _camera ? _camera->minimumZoomFactor() : 1.0; }
  double maxZoom() const override { return _camera ? _camera->maximumZoomFactor() : 1.0; }
  void setZoom(double level) override {
    // Equal limits mean there is no zoom range, as with a camera that reports 1.0 for both.
    if (!_camera || maxZoom() <= minZoom()) throw CameraError("zoom not supported");
    _camera->setZoomFactor(float(level));
  }
  void setTorch(bool on) override {
    const auto mode = on ? QCamera::TorchOn : QCamera::TorchOff;
    if (!_camera || !_camera->isTorchModeSupported(mode)) {
      throw CameraError("torch not supported");
    }
    _camera->setTorchMode(mode);
  }

  // Only stores the handler: frames reach the sink for the preview whether or not one is set. A
  // second call replaces the handler, and _release() clears it.
  void startImageStream(FrameHandler handler) override { _stream = std::move(handler); }
  QCoro::Task<void> stopImageStream() override {
    _stream = nullptr;
    co_return;
  }
  bool isStreaming() const override { return bool(_stream); }

  // Takes one picture at a time: captureToFile() returns an id at once, and the coroutine then
  // waits for the saved or error signal that belongs to that id.
  QCoro::Task<QString> takePicture() override {
    if (!_initialized || !_camera) throw CameraError("camera not initialised");
    if (_picturePending) throw CameraError("busy");
    if (!_folder.isValid()) throw CameraError("no temporary folder for pictures");
    if (!_capture.isReadyForCapture()) throw CameraError("camera not ready for a picture");
    const auto alive = _lifeline.token();
    _picturePending = true;
    // The counter gives each still its own name, still_1.jpg and then still_2.jpg, so a new
    // picture does not overwrite one already handed out.
    const QString path = _folder.filePath(QStringLiteral("still_%1.jpg").arg(++_pictures));
    const int id = _capture.captureToFile(path);
    if (id < 0) {
      _picturePending = false;
      throw CameraError(_capture.errorString().toStdString());
    }
    QString saved, failure;
    {
      QTimer settled;
      settled.setSingleShot(true);
      QObject::connect(&_capture, &QImageCapture::imageSaved, &settled,
                       [&saved, &settled, id](int done, const QString& file) {
                         if (done != id) return;
                         saved = file;
                         settled.start(0);
                       });
      QObject::connect(&_capture, &QImageCapture::errorOccurred, &settled,
                       [&failure, &settled, id](int failed, QImageCapture::Error, const QString& text) {
                         // An error with id -1 names no particular capture and ends this wait too;
                         // one for another picture is ignored.
                         if (failed != id && failed != -1) return;
                         failure = text.isEmpty() ? QStringLiteral("picture failed") : text;
                         settled.start(0);
                       });
      co_await platform::nextTimeout(settled, kPictureLimit);
    }
    // Has to come before any member is touched, _picturePending included: after destruction only
    // the coroutine's own locals are left.
    if (!alive) throw CameraError("camera released");
    _picturePending = false;
    // With both strings empty, neither signal came within kPictureLimit.
    if (saved.isEmpty()) {
      throw CameraError((failure.isEmpty() ? QStringLiteral("no picture came") : failure)
                            .toStdString());
    }
    co_return saved;
  }

  QImage previewImage() const override { return _preview; }

  QCoro::Task<void> dispose() override {
    _release();
    co_return;
  }

 private:
  // An invalid frame leaves the last preview and size as they were. The handler runs inside the
  // sink's signal and before changed(), so a slow one holds up the frames behind it; a frame that
  // yields no planes is not passed to it.
  void _onFrame(const QVideoFrame& frame) {
    if (!frame.isValid()) return;
    _frameSize = frame.size();
    _preview = frame.toImage();
    if (_stream) {
      const CameraFrame planes = cameraFrameFrom(frame);
      if (!planes.planes.empty()) _stream(planes);
    }
    Q_EMIT changed();
  }

  // Shared by dispose(), the destructor and a failed initialize(), and harmless to repeat. The
  // session does not own the camera, so it is detached before the camera is destroyed. The last
  // preview and frame size stay readable.
  void _release() {
    _stream = nullptr;
    _initialized = false;
    if (_camera) {
      _camera->stop();
      _session.setCamera(nullptr);
      _camera.reset();
    }
  }

  QCameraDevice _device;
  ResolutionPreset _preset;
  std::unique_ptr<QCamera> _camera;
  QMediaCaptureSession _session;
  QVideoSink _sink;
  QImageCapture _capture;
  // Removed with its pictures when the controller is destroyed, so a caller has to read or copy a
  // still before letting the controller go.
  QTemporaryDir _folder{QDir::tempPath() + QStringLiteral("/mox-camera-XXXXXX")};
  int _pictures = 0;
  bool _picturePending = false;
  bool _initialized = false;
  QSize _frameSize;
  QImage _preview;
  FrameHandler _stream;
  // Declared last and therefore destroyed first, before the members that a resumed coroutine would
  // use.
  Lifeline _lifeline;
};

}  // namespace

CameraFrame i420From(const QImage& source) {
  const QImage image = source.convertToFormat(QImage::Format_RGB888);
  const int w = image.width(), h = image.height();
  if (w <= 0 || h <= 0) return {};
  // Rounded up so that an odd last column or row still has chroma: 5x3 pixels give 3x2 samples.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  CameraFrame out{w, h, {}};
  QByteArray y(qsizetype(w) * h, '\0'), u(qsizetype(cw) * ch, '\0'), v(qsizetype(cw) * ch, '\0');
  for (int row = 0; row < h; ++row) {
    const uchar* line = image.constScanLine(row);
    for (int col = 0; col < w; ++col) {
      const int r = line[3 * col], g = line[3 * col + 1], b = line[3 * col + 2];
      // Integer weights scaled by 256, with 128 added for rounding. White gives (220 * 255 + 128)
      // >> 8 = 219, plus 16 = 235; black gives 16.
      y[qsizetype(row) * w + col] = char(clampByte(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16));
      // Chroma is taken from the top left pixel of each 2x2 block, not averaged. Its weights add
      // up to zero, so any grey gives 128; pure blue gives u = 112 + 128 = 240.
      if (row % 2 == 0 && col % 2 == 0) {
        const qsizetype at = qsizetype(row / 2) * cw + col / 2;
        u[at] = char(clampByte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128));
        v[at] = char(clampByte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128));
      }
    }
  }
  out.planes = {{y, w, 1}, {u, cw, 1}, {v, cw, 1}};
  return out;
}

QSize presetResolution(ResolutionPreset preset) {
  return preset == ResolutionPreset::low ? QSize(640, 480) : QSize(1280, 720);
}

int nearestResolution(const std::vector<QSize>& sizes, QSize target) {
  int best = -1;
  int bestDistance = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // For a target of 1280x720, 640x480 is 640 + 240 = 880 away and 1920x1080 is 640 + 360 = 1000
    // away, so the smaller size wins.
    const int distance = std::abs(sizes[i].width() - target.width()) +
                         std::abs(sizes[i].height() - target.height());
    if (best < 0 || distance < bestDistance) {
      best = int(i);
      bestDistance = distance;
    }
  }
  return best;
}

CameraFrame cameraFrameFrom(const QVideoFrame& source) {
  // Mapping changes the frame object, so it is done on a copy, which shares the pixel data. Each
  // path after a successful map() has to unmap() again; the planes returned are copies and do not
  // depend on the mapping.
  QVideoFrame frame = source;
  if (!frame.isValid() || !frame.map(QVideoFrame::ReadOnly)) return {};
  const int w = frame.width(), h = frame.height();
  const int ch = (h + 1) / 2;
  CameraFrame out{w, h, {}};
  switch (frame.pixelFormat()) {
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YV12: {
      CameraPlane y{planeBytes(frame, 0, h), frame.bytesPerLine(0), 1};
      CameraPlane a{planeBytes(frame, 1, ch), frame.bytesPerLine(1), 1};
      CameraPlane b{planeBytes(frame, 2, ch), frame.bytesPerLine(2), 1};
      if (frame.pixelFormat() == QVideoFrameFormat::Format_YV12) std::swap(a, b);
      out.planes = {y, a, b};
      break;
    }
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21: {
      const QByteArray chroma = planeBytes(frame, 1, ch);
      const int stride = frame.bytesPerLine(1);
      // Each view starts at its own first sample and steps two bytes per pixel.
      CameraPlane first{chroma, stride, 2};
      // Without its first byte, U V U V becomes V U V, so steps of two now land on the other
      // component. This view is one byte shorter than stride times rows, which a reader of the
      // last row has to respect.
      CameraPlane second{chroma.mid(1), stride, 2};
      if (frame.pixelFormat() == QVideoFrameFormat::Format_NV21) std::swap(first, second);
      out.planes = {{planeBytes(frame, 0, h), frame.bytesPerLine(0), 1}, first, second};
      break;
    }
    case QVideoFrameFormat::Format_YUYV:
    case QVideoFrameFormat::Format_UYVY: {
      // Packed 4:2:2: each four bytes hold two pixels; the chroma of even rows is kept.
      const bool yFirst = frame.pixelFormat() == QVideoFrameFormat::Format_YUYV;
      const int cw = (w + 1) / 2;
      QByteArray y(qsizetype(w) * h, '\0'), u(qsizetype(cw) * ch, '\0'), v(qsizetype(cw) * ch, '\0');
      for (int row = 0; row < h; ++row) {
        const uchar* line = frame.bits(0) + qsizetype(row) * frame.bytesPerLine(0);
        for (int pair = 0; pair < cw; ++pair) {
          const uchar* p = line + 4 * pair;
          // YUYV stores Y0 U Y1 V and UYVY stores U Y0 V Y1.
          const uchar y0 = yFirst ? p[0] : p[1], y1 = yFirst ? p[2] : p[3];
          y[qsizetype(row) * w + 2 * pair] = char(y0);
          // With an odd width the last pair holds one visible pixel: for w = 5, pair 2 would write
          // column 5, which is column 0 of the next row.
          if (2 * pair + 1 < w) y[qsizetype(row) * w + 2 * pair + 1] = char(y1);
          if (row % 2 == 0) {
            u[qsizetype(row / 2) * cw + pair] = char(yFirst ? p[1] : p[0]);
            v[qsizetype(row / 2) * cw + pair] = char(yFirst ? p[3] : p[2]);
          }
        }
      }
      out.planes = {{y, w, 1}, {u, cw, 1}, {v, cw, 1}};
      break;
    }
    default: {
      const QImage::Format rgb = QVideoFrameFormat::imageFormatFromPixelFormat(frame.pixelFormat());
      if (rgb != QImage::Format_Invalid) {
        // Wraps the mapped memory without copying it, so the conversion has to finish before
        // unmap().
        const QImage view(frame.bits(0), w, h, frame.bytesPerLine(0), rgb);
        out = i420From(view);
        frame.unmap();
        return out;
      }
      // Anything else (a compressed frame): Qt's own conversion, which needs the GUI.
      frame.unmap();
      if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return {};
      return i420From(source.toImage());
    }
  }
  frame.unmap();
  return out;
}

QCoro::Task<std::vector<CameraDescription>> QtCameraService::availableCameras() {
  std::vector<CameraDescription> cameras;
  for (const QCameraDevice& device : QMediaDevices::videoInputs()) {
    cameras.push_back({QString::fromUtf8(device.id()), device.description(), lensOf(device), 0});
  }
  co_return cameras;
}

// Looks the device up again by id. If it is no longer there, the controller gets a null device and
// its initialize() throws "No camera found". The requested image format is ignored, as the stream
// delivers YUV 4:2:0 planes.
std::unique_ptr<CameraController> QtCameraService::createController(
    const CameraDescription& camera, ResolutionPreset preset, ImageFormat) {
  QCameraDevice device;
  for (const QCameraDevice& d : QMediaDevices::videoInputs()) {
    if (QString::fromUtf8(d.id()) == camera.id) device = d;
  }
  return std::make_unique<QtCameraController>(device, preset);
}

}  // namespace mox::platform
