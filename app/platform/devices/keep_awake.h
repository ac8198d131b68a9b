#pragma once
// Keeps the display from dimming and locking while a camera screen is open: held for the life
// of the returned object. On Linux through the desktop's screen saver service on the session
// bus (org.freedesktop.ScreenSaver Inhibit/UnInhibit), when there is one; on Windows through
// SetThreadExecutionState. Where neither is available it does nothing.

#include <QString>

#include <memory>

namespace mox::platform {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
};

std::unique_ptr<KeepAwake> keepDisplayAwake(const QString& reason);

}  // namespace mox::platform
