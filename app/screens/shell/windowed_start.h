#pragma once
// The windowed app's start, in its fixed order: one instance per user and data folder (a later
// start hands its link over and ends), the tray (and system notifications through it), the
// messaging keys, the voice cues, the start settings and the lock decision, a first connection
// attempt in the background, and the root in a window titled "MOX Node" at 1280 × 720. The
// services were joined to the connection by the runtime (AppRuntime::wire) before.

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/lifeline.h"
#include "runtime/app_services.h"

class QApplication;

namespace mox::screens {

class QuendalApp;
class WindowContext;

// The top-level window. Closing it is the tray's business (DesktopTray); it never ends the app
// by itself.
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  void setRoot(QuendalApp* root);
  QuendalApp* root() const { return _root; }
  // Shows the window (restored when minimised) and brings it to the front.
  void bringToFront();

 private:
  QuendalApp* _root = nullptr;
};

// The window and its context over the runtime's services, and the start that fills it. It goes
// before the runtime (and the application object): a start step still waiting then (a secure
// store that has not answered, the tray) stops at its next step without touching either; the
// runtime's end waits for it (the start is work the services count).
class WindowedApp {
 public:
  explicit WindowedApp(sdk::AppServices& services);
  ~WindowedApp();
  WindowedApp(const WindowedApp&) = delete;
  WindowedApp& operator=(const WindowedApp&) = delete;

  // Runs the start's steps in the background, each awaited before the next.
  void start();
  // True once the root is in the window.
  bool started() const { return _started; }

  WindowContext& context() const { return *_context; }
  MainWindow* window() const { return _window.get(); }

 private:
  QCoro::Task<void> _run(platform::Lifeline::Token alive);

  std::unique_ptr<WindowContext> _context;
  std::unique_ptr<MainWindow> _window;
  bool _started = false;
  platform::Lifeline _lifeline;
};

struct WindowedStartOptions {
  // Write the desktop entry that makes this executable the handler of the app's links.
  bool registerLinkHandler = true;
};

// Starts the windowed app inside `app` over the runtime's `services` and runs its event loop;
// the process's exit code. A start that handed its link to a running instance returns 0 at once.
int runWindowedApp(QApplication& app, sdk::AppServices& services, const QStringList& arguments,
                   WindowedStartOptions options = {});

}  // namespace mox::screens
