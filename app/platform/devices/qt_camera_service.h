#pragma once
// The desktop's cameras through Qt Multimedia (GStreamer on Linux): QMediaDevices lists them,
// a QCamera in a QMediaCaptureSession runs one, a QVideoSink receives its frames (the stream and
// the preview) and QImageCapture writes still pictures into a temporary folder. Torch, zoom and
// focus are applied where the camera supports them; most webcams support none.

#include <QSize>
#include <QVideoFrame>

#include <vector>

#include "platform/devices/camera_service.h"

namespace mox::platform {

class QtCameraService : public CameraService {
 public:
  QCoro::Task<std::vector<CameraDescription>> availableCameras() override;
  std::unique_ptr<CameraController> createController(const CameraDescription& camera,
                                                     ResolutionPreset preset,
                                                     ImageFormat format) override;
};

// The resolution each preset asks for.
QSize presetResolution(ResolutionPreset preset);
// Index of the size nearest to `target` (by the sum of the differences of width and height;
// the first of equals), -1 for an empty list.
int nearestResolution(const std::vector<QSize>& sizes, QSize target);

// A frame as three planes in YUV 4:2:0 order. Planar 4:2:0 goes on as it is (YV12 with its
// chroma planes swapped back), NV12 and NV21 as the luma plane and two views of the interleaved
// chroma plane (each one byte apart, two bytes per pixel); any other format is converted to
// I420. An empty frame (no planes) when the frame cannot be read.
CameraFrame cameraFrameFrom(const QVideoFrame& frame);
// A picture as an I420 frame (BT.601 studio range, as cameras produce it).
CameraFrame i420From(const QImage& picture);

}  // namespace mox::platform
