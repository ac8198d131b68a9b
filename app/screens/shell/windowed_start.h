#pragma once
// The windowed app's start, in its fixed order: one instance per user and data folder (a later
// start hands its link over and ends), the tray (and system notifications through it), the
// messaging keys, the voice cues, the start settings and the lock decision, the services joined
// to the connection, a first connection attempt in the background, and the root in a window
// titled "MOX Node" at 1280 × 720.

#include <QStringList>
#include <QWidget>

class QApplication;

namespace mox::screens {

class QuendalApp;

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

struct WindowedStartOptions {
  // Write the desktop entry that makes this executable the handler of the app's links.
  bool registerLinkHandler = true;
};

// Starts the windowed app inside `app` and runs its event loop; the process's exit code. A
// start that handed its link to a running instance returns 0 at once.
int runWindowedApp(QApplication& app, const QStringList& arguments,
                   WindowedStartOptions options = {});

}  // namespace mox::screens
