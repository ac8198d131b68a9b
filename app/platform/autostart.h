#pragma once
// Start-on-login for the app: the node's uptime counts only while the app runs, so a citizen who
// serves the network can have the app start with the desktop session. Whether it is on is
// whether the platform's start entry exists: nothing else is stored.
//
// Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/mox-node.desktop (default
// ~/.config/autostart). Windows: the shell link MOX.lnk in the user's Startup folder, made
// through the shell's link object (no script runs). Tests install their own with
// ScopedAutostart.

#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "platform/seat.h"

namespace mox::platform {

// Why the start entry could not be made; the text is for the citizen.
struct AutostartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  // The entry's path; nothing when the platform names no folder for it.
  virtual std::optional<QString> entryPath() const = 0;
  // Makes the entry start `executable` (in its folder, without arguments). Throws
  // AutostartError.
  virtual QCoro::Task<void> enable(QString executable) = 0;
  // Removes the entry; never fails.
  virtual QCoro::Task<void> disable();
  bool isEnabled() const;
};

// The XDG autostart entry of the desktop session.
class XdgAutostart final : public Autostart {
 public:
  static inline const QString kFileName = QStringLiteral("mox-node.desktop");
  // The autostart folder: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
  static QString folder();
  // The entry's text for an executable at `executable`.
  static QString text(const QString& executable);
  std::optional<QString> entryPath() const override;
  QCoro::Task<void> enable(QString executable) override;
};

// The Startup-folder shell link. The folder comes from `appData` (the APPDATA variable), so the
// path rule holds on every platform; the link itself can only be written on Windows.
class WindowsStartupShortcut final : public Autostart {
 public:
  static inline const QString kFileName = QStringLiteral("MOX.lnk");
  static constexpr const char* kDescription = "MOX — auto-start to keep the node uptime streak";
  static constexpr const char* kNoFolderText = "Could not resolve the Windows Startup folder.";
  explicit WindowsStartupShortcut(QString appData) : _appData(std::move(appData)) {}
  // APPDATA\Microsoft\Windows\Start Menu\Programs\Startup; nothing without APPDATA.
  std::optional<QString> folder() const;
  std::optional<QString> entryPath() const override;
  QCoro::Task<void> enable(QString executable) override;

 private:
  QString _appData;
};

// The entry in the seat (platform/seat.h): the platform's own (platformAutostart), which the
// services' owner puts there, or a test's.
std::shared_ptr<Autostart> autostart();
std::shared_ptr<Autostart> platformAutostart();

using ScopedAutostart = Seated<Autostart>;

}  // namespace mox::platform
