/*
 * Brings up the windowed app, from claiming the data folder to running the event loop.
 * `runWindowedApp` either passes its link to the instance already running or prepares the
 * application, stores the link and file in the context, and queues `WindowedApp::start` for the
 * first turn of the loop. The start is a detached coroutine that awaits its steps one by one and
 * ends by putting the root in the window. Since the window can go while a step is waiting, the
 * coroutine checks its lifeline token after each await before it touches a member again.
 */
#include "shell/windowed_start.h"

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

#include <qcoro/qcorotimer.h>

#include "messaging/message_key_manager.h"
#include "platform/app_paths.h"
#include "platform/background.h"
#include "platform/desktop_entry.h"
#include "platform/diag.h"
#include "platform/file_dialogs.h"
#include "platform/single_instance.h"
#include "relay/relay_connector.h"
#include "shell/app_links.h"
#include "shell/app_start.h"
#include "shell/desktop_file_dialogs.h"
#include "shell/desktop_tray.h"
#include "shell/quendal_app.h"
#include "shell/window_context.h"
#include "ui_kit/brand_mark.h"
#include "ui_kit/theme/theme.h"
#include "voice/mox_notification_service.h"
#include "voice/mox_voice_service.h"
#include "voice/notifier.h"

namespace mox::screens {

using platform::diagLine;

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("main_window"));
  setWindowTitle(QuendalApp::kTitle);
  setWindowIcon(QIcon(ui::BrandMark::logo()));
  setMinimumSize(ui::window::minimumWidth, ui::window::minimumHeight);
  setGeometry(10, 10, ui::window::defaultWidth, ui::window::defaultHeight);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
}

// Relies on the layout made in the constructor, which also makes the window the root's parent.
// Meant for one call: a second root would be laid out below the first.
void MainWindow::setRoot(QuendalApp* root) {
  _root = root;
  layout()->addWidget(root);
}

void MainWindow::bringToFront() {
  // `showNormal` is kept for the minimised case, because it would also shrink a maximised window.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

namespace {

// System notifications as balloons from the tray icon, while the tray lives (the notification
// service that holds this belongs to the runtime, which outlives the window).
class TrayNotifier final : public sdk::Notifier {
 public:
  explicit TrayNotifier(DesktopTray& tray) : _tray(&tray) {}
  QCoro::Task<void> requestPermission() override { co_return; }
  QCoro::Task<void> show(int, QString title, QString body) override {
    // The QPointer becomes null when the tray is destroyed, so a notification that comes later is
    // dropped.
    if (_tray) _tray->notify(title, body);
    co_return;
  }

 private:
  QPointer<DesktopTray> _tray;
};

// Runs detached and uses nothing of the window, so it needs no lifeline token. A failure is only
// logged, and the start does not wait for the result.
QCoro::Task<void> connectIgnoringFailure() {
  // Started here, it lets the event loop come round once before it sets up TLS and reads the
  // node lists: the window it starts beside draws its first frame meanwhile.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  try {
    co_await sdk::RelayConnector::connect();
  } catch (const std::exception& e) {
    diagLine(QStringLiteral("[APP] first connection failed: ") + QString::fromUtf8(e.what()));
  }
}

}  // namespace

WindowedApp::WindowedApp(sdk::AppServices& services)
    : _context(std::make_unique<WindowContext>(services)),
      _window(std::make_unique<MainWindow>()) {}

// The order matters: ending the lifeline first makes a suspended `_run` return at its next check,
// and the window goes before the context because the root inside it was built over that context.
WindowedApp::~WindowedApp() {
  _lifeline.end();
  _window.reset();
  _context.reset();
}

void WindowedApp::start() {
  platform::Background::detach(_run(_lifeline.token()), "APP");
}

// Steps 2 to 9 of the start, each awaited before the next.
QCoro::Task<void> WindowedApp::_run(platform::Lifeline::Token alive) {
  DesktopTray& tray = _context->tray;
  co_await tray.init(_window.get());
  // `this`, the context and the window may all have been destroyed during the await, `tray` with
  // them.
  if (!alive) co_return;
  if (tray.trayShown()) {
    sdk::MoxNotificationService::initialise(std::make_shared<TrayNotifier>(tray));
  }
  // Missing keys do not stop the start; the window still opens without them.
  try {
    co_await sdk::MessageKeyManager::initialise();
  } catch (const std::exception& e) {
    diagLine(QStringLiteral("[APP] messaging keys unavailable: ") + QString::fromUtf8(e.what()));
  }
  if (!alive) co_return;
  co_await sdk::MoxVoiceService::init();
  if (!alive) co_return;
  // Nothing is awaited from here to the end, so the check above covers all remaining uses of the
  // context and the window.
  StartSettings settings;
  const StartDecision decision = AppStart::readAndDecide(&settings);
  platform::Background::detach(connectIgnoringFailure(), "APP");
  QuendalApp::Options options;
  options.startLocked = decision.startLocked;
  options.pinHash = settings.pinHash;
  // The window is the root's parent and so deletes it.
  _window->setRoot(new QuendalApp(*_context, std::move(options), _window.get()));
  _window->bringToFront();
  _started = true;
}

int runWindowedApp(QApplication& app, sdk::AppServices& services, const QStringList& arguments,
                   WindowedStartOptions options) {
  // The first argument is the program's own name, so it is skipped here and for the file below.
  const auto link = AppLinks::linkIn(arguments.mid(1));
  // A running instance receives either the encoded link or `kActivate`, which lets it tell a link
  // from a plain second launch.
  auto instance = platform::SingleInstance::acquire(
      platform::SingleInstance::keyForDataRoot(platform::AppPaths::root()),
      link ? link->toString(QUrl::FullyEncoded) : platform::SingleInstance::kActivate);
  switch (instance.outcome) {
    case platform::SingleInstance::Outcome::handedOver:
      diagLine(QStringLiteral("[APP] handed over to the running window"));
      return 0;
    case platform::SingleInstance::Outcome::busy:
      // Two windows on one data folder would share its databases: leave the running one be.
      diagLine(QStringLiteral("[APP] another window runs on this data folder; not starting"));
      return 0;
    case platform::SingleInstance::Outcome::primary:
    // When the claim itself failed the app still starts, only without an instance to listen on;
    // hence the null test further down.
    case platform::SingleInstance::Outcome::failed:
      break;
  }

  // A hidden or closed window must not end the event loop, as the tray stays in use without it.
  app.setQuitOnLastWindowClosed(false);
  app.setApplicationDisplayName(QuendalApp::kTitle);
  app.setApplicationVersion(QStringLiteral(MOX_APP_VERSION));
  ui::Theme::apply(app);
  // The save-as and open dialogs of the desktop, for the app's life in the window.
  platform::ScopedFileDialogs dialogs(std::make_shared<DesktopFileDialogs>());
  // Declared after `instance` and `dialogs`, so it is destroyed before both when the loop ends.
  WindowedApp windowed(services);
  WindowContext& context = windowed.context();
  // Link and file are in place before the start is queued, so they are there when the root is
  // built.
  context.links.setInitialLink(link);
  context.file.setFromArguments(arguments.mid(1));

  MainWindow* window = windowed.window();
  if (instance.instance) {
    // With `window` as the receiver the connection ends with the window, which goes before the
    // context captured by reference.
    QObject::connect(instance.instance.get(), &platform::SingleInstance::messageReceived, window,
                     [window, &context](const QString& message) {
                       window->bringToFront();
                       if (message == platform::SingleInstance::kActivate) return;
                       // Text that does not parse strictly as a URL is ignored, though the window
                       // has already come to the front.
                       const QUrl url(message, QUrl::StrictMode);
                       if (url.isValid()) context.links.deliver(url);
                     });
  }
  if (options.registerLinkHandler) {
    platform::DesktopEntry::install(QCoreApplication::applicationFilePath());
  }
  // The start's awaits need a running event loop, so it begins on the first turn inside `exec`.
  // `windowed` outlives that call, which makes the captured reference valid.
  QTimer::singleShot(0, window, [&windowed] { windowed.start(); });
  return app.exec();
}

}  // namespace mox::screens
