#include "shell/windowed_start.h"

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

#include "device/wallet_reset_service.h"
#include "intake/inbound_intake.h"
#include "messaging/message_key_manager.h"
#include "messaging/outbox_manager.h"
#include "node_control/node_controller.h"
#include "platform/app_paths.h"
#include "platform/desktop_entry.h"
#include "platform/file_dialogs.h"
#include "platform/diag.h"
#include "platform/single_instance.h"
#include "relay/discovery_hooks.h"
#include "relay/pool_sockets.h"
#include "relay/relay_connector.h"
#include "relay/relay_connector_link.h"
#include "requests/messaging_requests.h"
#include "requests/wallet_requests.h"
#include "shell/app_links.h"
#include "shell/app_start.h"
#include "shell/desktop_file_dialogs.h"
#include "shell/desktop_tray.h"
#include "shell/quendal_app.h"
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
  setWindowIcon(QIcon(ui::BrandMark::logoPath()));
  setMinimumSize(ui::window::minimumWidth, ui::window::minimumHeight);
  setGeometry(10, 10, ui::window::defaultWidth, ui::window::defaultHeight);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
}

void MainWindow::setRoot(QuendalApp* root) {
  _root = root;
  layout()->addWidget(root);
}

void MainWindow::bringToFront() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

namespace {

// System notifications as balloons from the tray icon.
class TrayNotifier final : public sdk::Notifier {
 public:
  QCoro::Task<void> requestPermission() override { co_return; }
  QCoro::Task<void> show(int, QString title, QString body) override {
    DesktopTray::instance().notify(title, body);
    co_return;
  }
};

// Joins the services as the running app needs them, once, before the first connection: node
// discovery and the relay pool behind the connection, the request families' frame handlers,
// the intake that files what the node pushes, the outbox on the connection, and the wallet
// removal stopping this installation's node before it deletes the node's folder.
void wireServices() {
  sdk::RelayHooks hooks;
  sdk::fillDiscoveryHooks(hooks);
  sdk::PoolSockets::fillHooks(hooks);
  sdk::WalletRequests::fillHooks(hooks);
  sdk::MessagingRequests::fillHooks(hooks);
  sdk::RelayConnector::setHooks(std::move(hooks));
  sdk::InboundIntake::attach();
  sdk::OutboxManager::attach(std::make_shared<sdk::RelayConnectorLink>());
  sdk::WalletResetService::setNodeStopper([] { return sdk::NodeController::instance().stop(); });
}

QCoro::Task<void> connectIgnoringFailure() {
  try {
    co_await sdk::RelayConnector::connect();
  } catch (const std::exception& e) {
    diagLine(QStringLiteral("[APP] first connection failed: ") + QString::fromUtf8(e.what()));
  }
}

// Steps 2 to 9 of the start, each awaited before the next.
QCoro::Task<void> startSequence(MainWindow* window) {
  co_await DesktopTray::instance().init(window);
  if (DesktopTray::instance().trayShown()) {
    sdk::MoxNotificationService::initialise(std::make_shared<TrayNotifier>());
  }
  try {
    co_await sdk::MessageKeyManager::initialise();
  } catch (const std::exception& e) {
    diagLine(QStringLiteral("[APP] messaging keys unavailable: ") + QString::fromUtf8(e.what()));
  }
  co_await sdk::MoxVoiceService::init();
  StartSettings settings;
  const StartDecision decision = AppStart::readAndDecide(&settings);
  wireServices();
  connectIgnoringFailure();
  QuendalApp::Options options;
  options.startLocked = decision.startLocked;
  options.pinHash = settings.pinHash;
  window->setRoot(new QuendalApp(std::move(options), window));
  window->bringToFront();
}

}  // namespace

int runWindowedApp(QApplication& app, const QStringList& arguments, WindowedStartOptions options) {
  const auto link = AppLinks::linkIn(arguments.mid(1));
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
    case platform::SingleInstance::Outcome::failed:
      break;
  }

  app.setQuitOnLastWindowClosed(false);
  app.setApplicationDisplayName(QuendalApp::kTitle);
  app.setApplicationVersion(QStringLiteral(MOX_APP_VERSION));
  ui::Theme::apply(app);
  platform::setFileDialogs(std::make_shared<DesktopFileDialogs>());
  AppLinks::instance().setInitialLink(link);
  MoxFileIntent::setFromArguments(arguments.mid(1));

  auto window = std::make_unique<MainWindow>();
  if (instance.instance) {
    QObject::connect(instance.instance.get(), &platform::SingleInstance::messageReceived,
                     window.get(), [w = window.get()](const QString& message) {
                       w->bringToFront();
                       if (message == platform::SingleInstance::kActivate) return;
                       const QUrl url(message, QUrl::StrictMode);
                       if (url.isValid()) AppLinks::instance().deliver(url);
                     });
  }
  if (options.registerLinkHandler) {
    platform::DesktopEntry::install(QCoreApplication::applicationFilePath());
  }
  QTimer::singleShot(0, window.get(), [w = window.get()] { startSequence(w); });
  const int code = app.exec();
  window.reset();
  return code;
}

}  // namespace mox::screens
