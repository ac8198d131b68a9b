#include "platform/devices/camera_service.h"

#include "platform/devices/qt_camera_service.h"

namespace mox::platform {

CameraDescription pickCamera(const std::vector<CameraDescription>& cameras, LensDirection lens) {
  if (cameras.empty()) throw CameraError("No camera found");
  for (const auto& camera : cameras) {
    if (camera.lens == lens) return camera;
  }
  return cameras.front();
}

std::shared_ptr<CameraService> cameraService() {
  if (Seat<CameraService>::filled()) return Seat<CameraService>::get();
  static const auto system = std::make_shared<QtCameraService>();
  return system;
}

}  // namespace mox::platform
