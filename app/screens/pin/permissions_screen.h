#pragma once
// The one place where the app asks for the device permissions it can use (microphone, camera,
// notifications, photos), so that the citizen meets the system's questions once. The desktop
// has no runtime permission prompts: its requester answers "granted" and the screen moves on
// right after its first frame. `onDone` runs at most once, whichever way the screen is left.

#include <QObject>
#include <QWidget>

#include <functional>

#include <qcoro/qcorotask.h>

#include "platform/lifeline.h"

class QPushButton;
class QLabel;

namespace mox::ui {
class BusyIndicator;
}

namespace mox::screens {

enum class PermissionAnswer { granted, denied, restricted, permanentlyDenied };

struct PermissionServices {
  std::function<QCoro::Task<PermissionAnswer>(QString permission)> request;
  std::function<QCoro::Task<void>()> openSettings;
  // Marks a system dialog or settings page as open, so leaving the window does not lock.
  std::function<void(bool open)> setExternalActivity;

  static PermissionServices desktop();
};

class PermissionsLogic : public QObject {
  Q_OBJECT
 public:
  static const QStringList& permissions();

  PermissionsLogic(std::function<void()> onDone, PermissionServices services,
                   QObject* parent = nullptr);

  bool requesting() const { return _requesting; }
  bool blocked() const { return _blocked; }

  QCoro::Task<void> requestAll();
  void skip();
  QCoro::Task<void> openSettings();
  void done();

 Q_SIGNALS:
  void changed();

 private:
  std::function<void()> _onDone;
  PermissionServices _services;
  bool _requesting = false;
  bool _blocked = false;
  bool _done = false;
  platform::Lifeline _lifeline;
};

class PermissionsBundleScreen : public QWidget {
  Q_OBJECT
 public:
  explicit PermissionsBundleScreen(std::function<void()> onDone,
                                   PermissionServices services = PermissionServices::desktop(),
                                   bool moveOnAtOnce = true, QWidget* parent = nullptr);
  PermissionsLogic* logic() const { return _logic; }

 private:
  void _refresh();

  PermissionsLogic* _logic;
  QWidget* _actions = nullptr;
  QWidget* _blockedPanel = nullptr;
  QPushButton* _allow = nullptr;
  QPushButton* _skip = nullptr;
  ui::BusyIndicator* _spinner = nullptr;
};

}  // namespace mox::screens
