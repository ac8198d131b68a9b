#include "runtime/app_runtime.h"

#include <qcoro/qcorotimer.h>

#include "platform/diag.h"
#include "platform/system_secure_store.h"
#include "relay/discovery_hooks.h"
#include "relay/relay_connector_link.h"

namespace mox::sdk {

namespace {
const QString kTag = QStringLiteral("APP");
}  // namespace

namespace {

// Fills the seat of T with `make()`'s occupant for the owner's life, unless it is filled.
template <class T, class Make>
void fillEmpty(std::optional<platform::Seated<T>>& owner, Make make) {
  if (!platform::Seat<T>::filled()) owner.emplace(make());
}

}  // namespace

AppRuntime::AppRuntime() {
  if (!platform::Seat<platform::SecureStore>::filled()) {
    _secureStore.emplace(std::make_shared<platform::SystemSecureStore>());
  }
  fillEmpty<platform::ProcessRunner>(_processRunner,
                                     [] { return std::make_shared<platform::QProcessRunner>(); });
  fillEmpty<platform::ProgramFinder>(
      _programFinder, [] { return std::make_shared<platform::SystemProgramFinder>(); });
  fillEmpty<platform::Autostart>(_autostart, [] { return platform::platformAutostart(); });
  _nodeController.setTailscaleHooks(_tailscale.hooks());
  // A wallet removal stops this installation's node before it deletes the node's folder.
  WalletResetService::setNodeStopper([this] { return _nodeController.stop(); });
}

AppRuntime::~AppRuntime() {
  // A node the app started as its child ends with the app rather than keep its ports.
  _nodeController.endProcessesNow();
  RelayConnector::shutdown();
  PoolSockets::closeAll();
  OutboxManager::attach(nullptr);
  InboundIntake::detach();
  if (!platform::Background::settle(kSettleLimit)) {
    platform::diag(kTag, QStringLiteral("%1 piece(s) of started work still running at the end")
                             .arg(platform::Background::running()));
  }
  // Every job handed in so far runs now; none runs against the state that goes next.
  platform::SqliteWorker::current().stop();
}

void AppRuntime::wire() {
  RelayHooks hooks;
  fillDiscoveryHooks(hooks);
  PoolSockets::fillHooks(hooks);
  WalletRequests::fillHooks(hooks);
  MessagingRequests::fillHooks(hooks);
  RelayConnector::setHooks(std::move(hooks));
  InboundIntake::attach();
  OutboxManager::attach(std::make_shared<RelayConnectorLink>());
}

QCoro::Task<void> AppRuntime::initialiseKeys(std::function<void(const QString&)> report,
                                             std::chrono::milliseconds retry) {
  for (;;) {
    QString failure;
    try {
      co_await KeyManager::initialise();
      co_await MessageKeyManager::initialise();
      co_return;
    } catch (const platform::SecureStoreError& error) {
      failure = QString::fromUtf8(error.what());
    }
    const QString line =
        QStringLiteral("The secure store did not answer (%1); trying again in %2 s")
            .arg(failure)
            .arg(std::chrono::duration<double>(retry).count());
    platform::diag(kTag, line);
    if (report) report(line);
    co_await QCoro::sleepFor(retry);
  }
}

}  // namespace mox::sdk
