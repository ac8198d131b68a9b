/*
 * Chooses a camera, applies focus and zoom as far as the device allows, and collects finished
 * pictures from disk. It also hands out the camera service, falling back to one system instance
 * that is made on first need and then kept.
 */
#include "platform/devices/camera_service.h"

#include <QFile>

#include <algorithm>

#include "platform/devices/qt_camera_service.h"

namespace mox::platform {

CameraDescription pickCamera(const std::vector<CameraDescription>& cameras, LensDirection lens) {
  if (cameras.empty()) throw CameraError("No camera found");
  for (const auto& camera : cameras) {
    if (camera.lens == lens) return camera;
  }
  return cameras.front();
}

void setFocusAndZoom(CameraController& camera, double zoom) {
  try {
    camera.setAutoFocus();
  } catch (const std::exception&) {
  }
  // A separate try block, so that a camera without focus control still gets its zoom.
  try {
    const double low = camera.minZoom();
    // std::clamp needs an upper bound no lower than the lower one, which the inner max ensures.
    // With a range of 1 to 1, a zoom of 2 becomes 1.
    camera.setZoom(std::clamp(zoom, low, std::max(low, camera.maxZoom())));
  } catch (const std::exception&) {
  }
}

QByteArray takePictureFile(const QString& path) {
  QFile file(path);
  QByteArray bytes;
  if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
  file.close();
  QFile::remove(path);
  return bytes;
}

std::shared_ptr<CameraService> cameraService() {
  if (Seat<CameraService>::filled()) return Seat<CameraService>::get();
  static const auto system = std::make_shared<QtCameraService>();
  return system;
}

}  // namespace mox::platform
