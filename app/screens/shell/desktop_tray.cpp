/*
 * Keeps the app reachable from a system tray icon while its window is hidden, and shuts it down in
 * order on request. DesktopTray filters the window's close events: with an icon showing it hides
 * the window, otherwise it starts the quit coroutine. Clicks and menu choices travel from the
 * backend through its two handlers to DesktopTray, which shows the window or quits. init() has to
 * run first, since it installs the filter and the handlers. Quitting stops the node, then takes
 * down the icon, closes the window and ends the app.
 */
#include "shell/desktop_tray.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QMenu>
#include <QSystemTrayIcon>

#include "platform/background.h"
#include "platform/diag.h"
#include "shell/local_node.h"

namespace mox::screens {
namespace {

// Owns the Qt icon and its menu. Until setUp succeeds _icon is null, and setMenu and notify do
// nothing.
class SystemTrayBackend final : public TrayBackend {
 public:
  bool available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }

  bool setUp(const QIcon& icon, const QString& toolTip) override {
    if (!available()) return false;
    if (icon.isNull()) return false;
    _icon = std::make_unique<QSystemTrayIcon>(icon);
    _icon->setToolTip(toolTip);
    QObject::connect(_icon.get(), &QSystemTrayIcon::activated, _icon.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (!onClick) return;
                       if (reason == QSystemTrayIcon::Trigger) onClick(Click::left);
                       if (reason == QSystemTrayIcon::Context) onClick(Click::right);
                     });
    _icon->show();
    return true;
  }

  void setMenu(const std::vector<TrayMenuItem>& items) override {
    if (!_icon) return;
    auto menu = std::make_unique<QMenu>();
    for (const auto& item : items) {
      if (item.isSeparator()) {
        menu->addSeparator();
        continue;
      }
      QAction* action = menu->addAction(item.label);
      action->setEnabled(item.enabled);
      // The key is copied because the item belongs to the caller's vector. The menu is the
      // connection's context object, so replacing the menu drops its connections with it.
      const QString key = item.key;
      QObject::connect(action, &QAction::triggered, menu.get(), [this, key] {
        if (onMenuItem) onMenuItem(key);
      });
    }
    // The icon does not own its context menu, so it is switched to the new one before the move
    // below deletes the old one.
    _icon->setContextMenu(menu.get());
    _menu = std::move(menu);
  }

  void notify(const QString& title, const QString& body) override {
    if (_icon) _icon->showMessage(title, body, QSystemTrayIcon::Information);
  }

  void destroy() override {
    if (_icon) _icon->hide();
    _icon.reset();
    _menu.reset();
  }

 private:
  // Declared before _icon so that it is destroyed after it: members go in reverse order, and the
  // icon still refers to the menu. destroy() keeps the same order.
  std::unique_ptr<QMenu> _menu;
  std::unique_ptr<QSystemTrayIcon> _icon;
};

}  // namespace

std::unique_ptr<TrayBackend> makeSystemTrayBackend() {
  return std::make_unique<SystemTrayBackend>();
}

DesktopTray::DesktopTray(std::shared_ptr<LocalNode> node, std::unique_ptr<TrayBackend> backend,
                         std::function<void()> quit)
    : _node(std::move(node)), _backend(std::move(backend)), _quitHandler(std::move(quit)) {}

DesktopTray::~DesktopTray() {
  // Ended first, so that a quit still waiting for the node finds its token dead and leaves the
  // members alone.
  _lifeline.end();
  if (_window) _window->removeEventFilter(this);
  if (_backend) _backend->destroy();
}

QString DesktopTray::iconPath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/assets/tray_icon.ico");
}

QCoro::Task<void> DesktopTray::init(QWidget* window) {
  if (_initialised) co_return;
  _initialised = true;
  _window = window;
  // The filter goes in before the tray is tried: if setup fails, a close request still reaches
  // eventFilter, which then quits instead of hiding.
  if (window) window->installEventFilter(this);
  if (!_backend) _backend = makeSystemTrayBackend();
  _backend->onClick = [this](TrayBackend::Click click) { _onClick(click); };
  _backend->onMenuItem = [this](const QString& key) { _onMenuItem(key); };
  QString failure;
  if (!_backend->available()) {
    failure = QStringLiteral("no system tray on this desktop");
  } else if (!QFileInfo::exists(iconPath())) {
    failure = QStringLiteral("icon not found: ") + iconPath();
  } else if (!_backend->setUp(QIcon(iconPath()), kToolTip)) {
    failure = QStringLiteral("the tray icon could not be shown");
  }
  if (!failure.isEmpty()) {
    platform::diagLine(QStringLiteral("[tray] setup failed (continuing without tray): ") + failure);
    co_return;
  }
  _trayShown = true;
  _rebuildMenu();
}

void DesktopTray::notify(const QString& title, const QString& body) {
  if (_trayShown && _backend) _backend->notify(title, body);
}

void DesktopTray::_rebuildMenu() {
  // Sampled as the menu is built, which happens after setup and whenever the window is hidden; the
  // label does not follow the node in between.
  const bool serving = _node->serving();
  _menu = {
      {QStringLiteral("show"), QStringLiteral("Open MOX Node"), true},
      {},
      {QStringLiteral("node"),
       serving ? QStringLiteral("● Full node: serving") : QStringLiteral("○ Full node: off"),
       false},
      {},
      {QStringLiteral("quit"), QStringLiteral("Quit (stops your node)"), true},
  };
  if (_trayShown && _backend) _backend->setMenu(_menu);
}

void DesktopTray::_showWindow() {
  if (!_window) return;
  if (_window->isMinimized()) _window->showNormal();
  _window->show();
  _window->raise();
  _window->activateWindow();
}

QCoro::Task<void> DesktopTray::_quit() {
  // Set before the wait, so that close events arriving while the node stops pass through
  // eventFilter without starting another quit.
  _quitting = true;
  const auto alive = _lifeline.token();
  const auto node = _node;  // the stop may outlast the tray
  try {
    co_await node->stop();
  } catch (const std::exception& e) {
    platform::diagLine(QStringLiteral("[tray] node stop failed: ") + QString::fromUtf8(e.what()));
  }
  if (!alive) co_return;
  if (_backend) _backend->destroy();
  _trayShown = false;
  if (_window) {
    _window->removeEventFilter(this);
    _window->close();
  }
  if (_quitHandler) {
    _quitHandler();
  } else {
    QCoreApplication::quit();
  }
}

void DesktopTray::_onClick(TrayBackend::Click click) {
  // The right button opens the menu by itself and leaves the window where it is.
  if (click == TrayBackend::Click::left) _showWindow();
}

void DesktopTray::_onMenuItem(const QString& key) {
  if (key == QLatin1String("show")) _showWindow();
  if (key == QLatin1String("quit")) platform::Background::detach(_quit(), "tray");
}

bool DesktopTray::eventFilter(QObject* watched, QEvent* event) {
  if (watched != _window || event->type() != QEvent::Close) return false;
  if (_quitting) return false;
  // Ignoring the event refuses the close, and returning true below keeps it from the window, whose
  // own handler could accept it.
  event->ignore();
  if (_trayShown) {
    _window->hide();
    _rebuildMenu();
  } else {
    // Nothing would bring a hidden window back: leave properly instead.
    platform::Background::detach(_quit(), "tray");
  }
  return true;
}

}  // namespace mox::screens
