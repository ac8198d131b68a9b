#pragma once
// The root of the window: the page stack (splash first), the lock overlay above every page
// while locked, sheets and dialogs inside the same column, and the wiring of the root's
// decisions (RootController) to navigation. Links from the start and from later starts arrive
// here; the app's foreground and background changes drive the auto-lock. The window's context
// gives it its routes and links, and keeps it as the live root.

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "lock/pin_lock_overlay.h"
#include "shell/root_controller.h"
#include "shell/splash_controller.h"
#include "shell/splash_screen.h"

namespace mox::ui {
class DesktopFrame;
class Navigator;
}  // namespace mox::ui

namespace mox::screens {

class PinLockLogic;
class WindowContext;

class QuendalApp : public QWidget {
  Q_OBJECT
 public:
  static inline const QString kTitle = QStringLiteral("MOX Node");

  struct Options {
    bool startLocked = false;
    QString pinHash;
    RootServices rootServices = RootServices::real();
    // None: the app's (SplashServices::real over the context's file).
    std::optional<SplashServices> splashServices;
    // Makes the lock overlay's logic (tests give it a fast PIN check).
    std::function<PinLockLogic*()> makeLockLogic;
    // Follow the application's foreground state (off in tests, which drive it by hand).
    bool followAppState = true;
  };

  QuendalApp(WindowContext& context, Options options, QWidget* parent = nullptr);
  ~QuendalApp() override;

  RootController* controller() const { return _controller; }
  ui::Navigator* navigator() const { return _navigator; }
  QWidget* layerHost() const { return _layers; }
  PinLockOverlay* lockOverlay() const { return _overlay; }
  SplashScreen* splash() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Puts a new splash first: at construction on the empty stack, after a wallet removal in
  // place of every page (it then starts at once).
  void _startAtSplash(bool replaceAll);
  void _startDeepLinks();
  void _setLockShown(bool locked);
  // Runs `step` after the current frame, if the page stack still exists then.
  void _afterFrame(std::function<void()> step);
  void _routeFromSplash(SplashScreen* splash, QWidget* target, int fadeMs);

  WindowContext& _context;
  Options _options;
  SplashServices _splashServices;
  RootController* _controller = nullptr;
  ui::DesktopFrame* _frame = nullptr;
  QWidget* _layers = nullptr;
  ui::Navigator* _navigator = nullptr;
  QPointer<PinLockOverlay> _overlay;
  QPointer<SplashScreen> _splash;
};

}  // namespace mox::screens
