#pragma once
// A camera for tests and screenshots: still pictures and stream frames made from pictures the
// test hands it (played in order, the last one repeated), and switches for the ways a real
// camera fails: no camera at all, a start that fails, a stream that never delivers, a picture
// that comes late or never.

#include <QImage>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "platform/devices/camera_service.h"

namespace mox::platform {

struct FakeCameraSwitches {
  bool noCamera = false;         // the listing is empty
  bool listingFails = false;     // the listing throws
  QString startError;            // initialise throws this, when not empty
  bool silentStream = false;     // a started stream never delivers a frame
  // How long a picture takes; a picture still pending refuses the next request.
  std::chrono::milliseconds pictureDelay{0};
  bool torchFails = true;        // like most webcams: no torch, no zoom, no focus control
};

class FakeCameraService : public CameraService {
 public:
  FakeCameraService();

  FakeCameraSwitches switches;
  // Pictures the camera shows, in order; the last one stays once the others are used.
  void play(std::vector<QImage> pictures);
  void setCameras(std::vector<CameraDescription> cameras) { _cameras = std::move(cameras); }

  // What the controllers were asked for.
  int controllersMade() const { return _made; }
  int controllersAlive() const { return _alive; }
  int picturesTaken() const { return _taken; }
  int picturesRefused() const { return _refused; }
  ResolutionPreset lastPreset() const { return _lastPreset; }
  // The torch as last set on a camera that has one (switches.torchFails false).
  bool torchLit() const { return _torchLit; }
  CameraDescription lastCamera() const { return _lastCamera; }
  // The folder the pictures are written to (nothing should stay in it).
  QString pictureFolder() const { return _folder.path(); }
  QStringList leftoverPictures() const;

  QCoro::Task<std::vector<CameraDescription>> availableCameras() override;
  std::unique_ptr<CameraController> createController(const CameraDescription& camera,
                                                     ResolutionPreset preset,
                                                     ImageFormat format) override;

  // ---- for the controllers
  QImage nextPicture();
  QString pictureFile();
  void countTaken() { ++_taken; }
  void countRefused() { ++_refused; }
  void countAlive(int change) { _alive += change; }
  void setTorchLit(bool on) { _torchLit = on; }

 private:
  std::vector<CameraDescription> _cameras;
  std::deque<QImage> _pictures;
  QImage _last;
  QTemporaryDir _folder;
  int _files = 0;
  int _made = 0;
  int _alive = 0;
  int _taken = 0;
  int _refused = 0;
  bool _torchLit = false;
  ResolutionPreset _lastPreset = ResolutionPreset::low;
  CameraDescription _lastCamera;
};

}  // namespace mox::platform
