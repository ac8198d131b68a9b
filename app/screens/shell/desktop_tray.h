#pragma once
// The app's place in the desktop's notification area. Closing the window only hides it (the
// wallet, its connection and the local node go on in the background); the tray icon brings it
// back; "Quit (stops your node)" stops the local node and ends the app.
//
// Where the desktop has no notification area there is nothing to bring a hidden window back
// with, so a close request there quits the same way instead of hiding.
//
// The window's context (WindowContext) holds the app's tray; it goes with the window, before the
// application object, and takes its icon and menu with it.

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/lifeline.h"

namespace mox::screens {

class LocalNode;

struct TrayMenuItem {
  QString key;  // empty for a separator
  QString label;
  bool enabled = true;
  bool isSeparator() const { return key.isEmpty(); }
};

// The platform's tray icon. Clicks come back through the two handlers.
class TrayBackend {
 public:
  enum class Click { left, right };
  virtual ~TrayBackend() = default;
  virtual bool available() const = 0;
  // Shows the icon; false when it cannot be set up.
  virtual bool setUp(const QIcon& icon, const QString& toolTip) = 0;
  virtual void setMenu(const std::vector<TrayMenuItem>& items) = 0;
  // A balloon from the icon; platforms without one show nothing.
  virtual void notify(const QString& title, const QString& body) {
    Q_UNUSED(title);
    Q_UNUSED(body);
  }
  virtual void destroy() = 0;

  std::function<void(Click)> onClick;
  std::function<void(const QString& key)> onMenuItem;
};

std::unique_ptr<TrayBackend> makeSystemTrayBackend();

class DesktopTray : public QObject {
  Q_OBJECT
 public:
  static inline const QString kToolTip = QStringLiteral("MOX Node");

  // `node` is what the menu shows and "Quit" stops; `backend` the platform's icon (the system
  // tray when none is given); `quit` what ends the app (QCoreApplication::quit when none).
  explicit DesktopTray(std::shared_ptr<LocalNode> node,
                       std::unique_ptr<TrayBackend> backend = nullptr,
                       std::function<void()> quit = {});
  // Takes the icon and its menu down.
  ~DesktopTray() override;

  // Once: takes over the window's close requests and sets up the icon and menu.
  // A tray that cannot be set up is logged; the app goes on without it.
  QCoro::Task<void> init(QWidget* window);

  // A system notification from the tray icon, while it shows.
  void notify(const QString& title, const QString& body);

  const std::vector<TrayMenuItem>& menu() const { return _menu; }
  bool initialised() const { return _initialised; }
  bool quitting() const { return _quitting; }
  bool trayShown() const { return _trayShown; }

  // The icon file beside the executable.
  static QString iconPath();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _rebuildMenu();
  void _showWindow();
  QCoro::Task<void> _quit();
  void _onClick(TrayBackend::Click click);
  void _onMenuItem(const QString& key);

  bool _initialised = false;
  bool _quitting = false;
  bool _trayShown = false;
  QPointer<QWidget> _window;
  std::shared_ptr<LocalNode> _node;
  std::unique_ptr<TrayBackend> _backend;
  std::vector<TrayMenuItem> _menu;
  std::function<void()> _quitHandler;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
