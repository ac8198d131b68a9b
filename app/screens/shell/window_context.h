#pragma once
// What the window adds to the app's services context (sdk::AppServices): the routes between its
// screens, the links handed to the running window, the file the app was opened with, the tray,
// and the live root and main shell. The windowed start makes one over the runtime's services and
// keeps it while the window lives; it goes before the runtime and the application object (the
// tray's icon and menu with it). Each test that builds the window's pieces makes its own.
//
// A screen gets its services through its route: the route's factory (Routes::standard) hands
// the context's `services` to the screen's `XServices::real(...)`, and the logic keeps the
// struct it got.

#include <QPointer>

#include <memory>

#include "runtime/app_services.h"
#include "shell/app_links.h"
#include "shell/desktop_tray.h"
#include "shell/routes.h"

namespace mox::screens {

class MainShellLogic;
class RootController;

class WindowContext {
 public:
  // `node` is what the tray shows and stops (the services' node controller when none is given).
  explicit WindowContext(sdk::AppServices& services, std::shared_ptr<LocalNode> node = nullptr);
  ~WindowContext();
  WindowContext(const WindowContext&) = delete;
  WindowContext& operator=(const WindowContext&) = delete;

  sdk::AppServices& services;
  Routes routes;
  AppLinks links;
  MoxFileIntent file;
  DesktopTray tray;
  // The window's root while it lives; the PIN pages reach its cached hash through it.
  QPointer<RootController> root;
  // The main shell's logic that started last: it holds the connection's handlers, and an
  // unlock shows its stored tab again. Shared with the shells' services.
  std::shared_ptr<QPointer<MainShellLogic>> liveShell =
      std::make_shared<QPointer<MainShellLogic>>();
};

}  // namespace mox::screens
