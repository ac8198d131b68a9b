#pragma once
// The camera as the biometric screens use it: list the cameras, open one with a resolution
// preset, watch it, take still pictures to files, stream frames, set focus, zoom and torch,
// show its picture, release it. `QtCameraService` serves it on the desktop (Qt Multimedia);
// `FakeCameraService` plays pictures from files for tests and screenshots.
//
// The service in the seat is the one the screens use; nobody filling it means the system's.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/seat.h"

namespace mox::platform {

struct CameraError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class LensDirection { front, back, other };

struct CameraDescription {
  QString id;
  QString name;
  LensDirection lens = LensDirection::other;
  int sensorOrientation = 0;  // degrees; desktop cameras report none
};

// low: nearest to 640 × 480; medium: nearest to 1280 × 720.
enum class ResolutionPreset { low, medium };
enum class ImageFormat { yuv420, jpeg };

struct CameraPlane {
  QByteArray bytes;
  int bytesPerRow = 0;
  int bytesPerPixel = 1;  // 2 for a view of interleaved chroma
};

// One stream frame: luma, then the two chroma planes.
struct CameraFrame {
  int width = 0;
  int height = 0;
  std::vector<CameraPlane> planes;
};

class CameraController : public QObject {
  Q_OBJECT
 public:
  using FrameHandler = std::function<void(const CameraFrame&)>;

  // Opens the camera; throws CameraError with the reason when it cannot.
  virtual QCoro::Task<void> initialize() = 0;
  virtual bool isInitialized() const = 0;
  // The size of the pictures the preview shows, once known.
  virtual std::optional<QSize> previewSize() const = 0;

  // Best effort: each throws CameraError when the camera cannot do it.
  virtual void setAutoFocus() = 0;
  virtual double minZoom() const = 0;
  virtual double maxZoom() const = 0;
  virtual void setZoom(double level) = 0;
  virtual void setTorch(bool on) = 0;

  virtual void startImageStream(FrameHandler handler) = 0;
  virtual QCoro::Task<void> stopImageStream() = 0;
  virtual bool isStreaming() const = 0;

  // A JPEG file in a temporary folder, which the caller deletes. Throws CameraError when the
  // camera is not ready, when a picture is already being taken ("busy") or when it fails.
  virtual QCoro::Task<QString> takePicture() = 0;

  // The last picture the camera showed (null before the first).
  virtual QImage previewImage() const = 0;

  // Releases the camera; the controller is of no further use.
  virtual QCoro::Task<void> dispose() = 0;

 Q_SIGNALS:
  // Any change: initialised, preview size, a new preview picture, an error.
  void changed();
};

class CameraService {
 public:
  virtual ~CameraService() = default;
  // Throws CameraError when the cameras cannot be listed.
  virtual QCoro::Task<std::vector<CameraDescription>> availableCameras() = 0;
  virtual std::unique_ptr<CameraController> createController(const CameraDescription& camera,
                                                             ResolutionPreset preset,
                                                             ImageFormat format) = 0;
};

// The first camera facing `lens`, else the first camera; throws CameraError when there is none.
CameraDescription pickCamera(const std::vector<CameraDescription>& cameras, LensDirection lens);

// Automatic focus and `zoom` limited to the camera's range, each best effort: most desktop
// cameras have neither, and a scan works without them.
void setFocusAndZoom(CameraController& camera, double zoom);

// The bytes of a picture file the camera wrote, which is deleted (empty when unreadable).
QByteArray takePictureFile(const QString& path);

// The service in the seat, or the system's (Qt Multimedia) when nobody filled it.
std::shared_ptr<CameraService> cameraService();

class ScopedCameraService : public Seated<CameraService> {
 public:
  using Seated::Seated;
};

}  // namespace mox::platform
