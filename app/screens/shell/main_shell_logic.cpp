/*
 * Keeps the shell's state and runs its connection work without touching a widget. start() reads
 * the stored values, installs the handlers, waits for one connection attempt and then publishes
 * everything together, with readyChanged last. Later changes pass through _setTab, setBalance and
 * _pollConnection, which emit only when the value really differs. The object may be destroyed
 * during any wait, so its member coroutines take a lifeline token first and check it before they
 * use the object again.
 */
#include "shell/main_shell_logic.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

#include "messaging/message_events.h"
#include "messaging/outbox_manager.h"
#include "platform/background.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "relay/relay_connector.h"
#include "requests/messaging_requests.h"
#include "requests/wallet_requests.h"
#include "shell/inbound_dispatcher.h"
#include "shell/window_context.h"
#include "voice/mox_notification_service.h"
#include "wallet/transaction_store.h"
#include "wallet/wallet_engine.h"

namespace mox::screens {
namespace {

using platform::Preferences;
using sdk::RelayConnector;

// Rethrows to get at the message, as an exception_ptr cannot be read directly. The pointer must
// not be null, which the caller checks.
QString errorText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace

ShellServices ShellServices::real(WindowContext& context) {
  ShellServices s;
  s.storedBalance = [] { return sdk::WalletEngine::getBalance(); };
  s.storeBalance = [](qint64 seeds) -> QCoro::Task<void> {
    // The store takes a double, which holds whole seeds exactly up to 2^53.
    co_await sdk::WalletEngine::updateBalance(static_cast<double>(seeds));
  };
  s.connect = [] { return RelayConnector::connect(); };
  s.queryBalance = [](QString id) { return sdk::WalletRequests::queryBalance(std::move(id)); };
  s.syncHistory = [](QString id) { sdk::WalletRequests::syncTransactionHistory(std::move(id)); };
  s.prefetchPalmName = [] { sdk::MessagingRequests::getPalmName(); };
  // The node is captured by reference, so the context must outlive these services.
  s.autoStartNode = [&node = context.services.node](const sdk::NodeChoice& choice, QString id) {
    platform::Background::detach(
        node.maybeAutoStart(choice.autoRun, choice.reachMode, std::move(id), choice.staticHost),
        "NODE");
  };
  s.requestNotificationPermission = [] { sdk::MoxNotificationService::requestPermission(); };
  s.retryOutbox = [] { sdk::OutboxManager::retryAll(); };
  s.enrollmentInProgress = [] { return RelayConnector::enrollmentInProgress(); };
  s.isConnected = [] { return RelayConnector::isConnected(); };
  s.installOnConnected = [](std::function<void()> handler) {
    RelayConnector::setOnConnected(std::move(handler));
  };
  s.installOnLedgerSync = [](std::function<void(double, const json::Json&)> handler) {
    sdk::WalletRequests::setOnLedgerSync(std::move(handler));
  };
  // Shared with the context, so shells made from the same window agree on which one started last.
  s.live = context.liveShell;
  return s;
}

MainShellLogic::MainShellLogic(ShellServices services, QObject* parent)
    : QObject(parent), _services(std::move(services)) {
  _dispatcher = new InboundDispatcher(this);
  // Only the interval is set here; polling begins in start(), once the first attempt has ended.
  _connectionPoll.setInterval(kConnectionPoll);
  connect(&_connectionPoll, &QTimer::timeout, this, &MainShellLogic::_pollConnection);
}

MainShellLogic::~MainShellLogic() {
  // Ended first, so that waiting coroutines and guarded callbacks already find the shell gone
  // during the rest of the teardown.
  _lifeline.end();
  // The slot names another shell if one started later, and its handlers must stay. It does not
  // name this one either if start() never ran.
  if (*_services.live != this) return;
  *_services.live = nullptr;
  // The connection's handlers lead into this shell: they go with it.
  if (_installedHandlers) {
    _services.installOnConnected({});
    _services.installOnLedgerSync({});
  }
}

// Does not write the preference back. With nothing stored the default 0 gives Home.
void MainShellLogic::restoreLastTab() {
  _setTab(clampTab(Preferences::getInt(kLastTabPreference, 0)));
}

// Clamped as 64 bits before narrowing: 4294967296 gives 5, where narrowing first would have given
// 0.
int MainShellLogic::clampTab(qint64 index) {
  return static_cast<int>(std::clamp<qint64>(index, 0, kTabCount - 1));
}

QCoro::Task<void> MainShellLogic::start() {
  if (_started) co_return;
  _started = true;
  *_services.live = this;
  const auto alive = _lifeline.token();

  // The ID, tab and balance wait in locals until the attempt has ended, so the getters keep their
  // defaults until then.
  const QString ownId = Preferences::getString(QStringLiteral("quendal_id"));
  const int tab = clampTab(Preferences::getInt(kLastTabPreference, 0));
  double stored = 0;
  try {
    stored = co_await _services.storedBalance();
  } catch (const std::exception& e) {
    // An unreadable balance is only logged: the figure stays 0 and the start goes on.
    platform::diagLine(QStringLiteral("[SHELL] stored balance unreadable: ") +
                       QString::fromUtf8(e.what()));
  }
  if (!alive) co_return;
  _services.prefetchPalmName();

  // Handlers on the connection hold only a guarded pointer: a late callback finds no shell.
  _services.installOnConnected(_lifeline.guard([this] { _services.retryOutbox(); }));
  _services.installOnLedgerSync(
      _lifeline.guard([this](double balance, const json::Json& transactions) {
        onLedgerSync(balance, transactions);
      }));
  // Tells the destructor that there are handlers to remove; a shell destroyed during the wait
  // above has none.
  _installedHandlers = true;
  connect(&RelayConnector::streams(), &sdk::RelayStreams::seedsChangedStream, this,
          [this](qint64 seeds) {
            // A spent-out wallet reads 0 after a confirmed transfer; only nonsense is ignored.
            if (seeds >= 0) setBalance(seeds);
          });
  connect(&RelayConnector::streams(), &sdk::RelayStreams::relayConnected, this,
          &MainShellLogic::_pollConnection);
  // Wired before the connection attempt, so that what arrives while it runs already has a
  // listener.
  _dispatcher->wire();

  std::exception_ptr failure;
  try {
    co_await _services.connect();
  } catch (...) {
    // A failed attempt does not stop the shell: the failure is logged and the tabs appear all the
    // same. The attempt's result is not used either; isConnected() is asked below.
    failure = std::current_exception();
  }
  if (!alive) co_return;
  if (failure) platform::diagLine(QStringLiteral("[SHELL] connect failed: ") + errorText(failure));

  _ownId = ownId;
  // The fraction is cut and a negative figure becomes 0: 12.9 is shown as 12, -5 as 0.
  _balanceSeeds = std::max<qint64>(0, static_cast<qint64>(stored));
  _currentTab = tab;
  // Set before the signals, because receivers such as the shell's _place ask ready().
  _ready = true;
  _connected = _services.isConnected();
  _connectionPoll.start();
  // Emitted even when a value equals its default, so receivers start from a full picture.
  // readyChanged comes last, since the tabs are built from the values announced before it.
  Q_EMIT ownIdChanged(_ownId);
  Q_EMIT balanceChanged(_balanceSeeds);
  Q_EMIT tabChanged(_currentTab);
  Q_EMIT connectedChanged(_connected);
  Q_EMIT readyChanged(true);

  refreshBalance();
  if (!_ownId.isEmpty()) _services.autoStartNode(sdk::NodeChoice::load(), _ownId);
  _services.requestNotificationPermission();
}

void MainShellLogic::_setTab(int index) {
  index = clampTab(index);
  // Done before the comparison below, so choosing Messages while it is already showing clears the
  // count too.
  if (index == static_cast<int>(ShellTab::messages)) clearUnread();
  if (index == _currentTab) return;
  _currentTab = index;
  Q_EMIT tabChanged(index);
}

void MainShellLogic::selectTab(int index) {
  _setTab(index);
  // Stores the clamped _currentTab, not the index passed in.
  _saveTab(_currentTab);
}

void MainShellLogic::showTab(int index) {
  _setTab(index);
}

void MainShellLogic::_saveTab(int index) const {
  Preferences::setInt(kLastTabPreference, index);
}

void MainShellLogic::onLifecycle(Lifecycle state) {
  switch (state) {
    case Lifecycle::paused:
    case Lifecycle::hidden:
    case Lifecycle::detached:
      // Also stores a tab that a banner opened through showTab, which had not been stored until
      // now.
      _saveTab(_currentTab);
      return;
    case Lifecycle::resumed:
      // No new connection attempt is started while an enrolment is running.
      if (_services.enrollmentInProgress()) return;
      // The function is a parameter and not a capture: parameters are kept in the coroutine's
      // frame, while captures would vanish with this temporary lambda at the first wait.
      [](std::function<QCoro::Task<bool>()> attempt) -> QCoro::Task<void> {
        try {
          co_await attempt();
        } catch (const std::exception&) {
          // The next return or the connection's own retry tries again.
        }
      }(_services.connect);
      return;
    case Lifecycle::inactive:
      return;
  }
}

QCoro::Task<void> MainShellLogic::refreshBalance() {
  if (_ownId.isEmpty()) co_return;
  const auto alive = _lifeline.token();
  // Copied into the coroutine's frame, so an answer can still be stored if the shell goes during
  // the store's wait. The token then decides whether it is shown.
  auto query = _services.queryBalance;
  auto store = _services.storeBalance;
  std::optional<qint64> answer;
  try {
    answer = co_await query(_ownId);
  } catch (const std::exception&) {
    co_return;
  }
  // No answer keeps what is shown; an answer of 0 is a real 0.
  if (!alive || !answer || *answer < 0) co_return;
  try {
    co_await store(*answer);
  } catch (const std::exception&) {
    // The figure still shows; the store reports its own trouble.
  }
  if (alive) setBalance(*answer);
}

QCoro::Task<void> MainShellLogic::onLedgerSync(double balanceCoins, json::Json transactions) {
  const auto alive = _lifeline.token();
  auto store = _services.storeBalance;
  auto syncHistory = _services.syncHistory;
  // Here a balance of 0 or less changes neither the store nor the figure shown, unlike in
  // refreshBalance, where 0 is taken.
  if (balanceCoins > 0) {
    // 1.5 coins become 1,500,000 seeds. Rounding keeps a product that lands just below a whole
    // number from losing a seed.
    const auto seeds = static_cast<qint64>(std::llround(balanceCoins * 1'000'000.0));
    co_await store(seeds);
    if (alive) setBalance(seeds);
  }
  if (!transactions.is_array() || transactions.empty()) co_return;
  // Read from the preferences, because the ledger handler can run before start() has set _ownId,
  // and without the shell after a wait.
  const QString ownId = Preferences::getString(QStringLiteral("quendal_id"));
  const auto before = co_await sdk::TransactionStore::load();
  std::vector<json::Json> records(transactions.begin(), transactions.end());
  co_await sdk::TransactionStore::mergeAll(std::move(records), ownId);
  const auto after = co_await sdk::TransactionStore::load();
  // Compared whole rather than counted: a full list keeps its length when it takes new rows.
  if (after != before) sdk::MessageEvents::notifyTransactionsChanged();
  if (!ownId.isEmpty()) syncHistory(ownId);
}

// An equal value stops here, which keeps the balance from echoing between the shell and Home.
void MainShellLogic::setBalance(qint64 seeds) {
  if (seeds == _balanceSeeds) return;
  _balanceSeeds = seeds;
  Q_EMIT balanceChanged(seeds);
}

void MainShellLogic::countUnread() {
  if (_currentTab == static_cast<int>(ShellTab::messages)) return;
  ++_unread;
  Q_EMIT unreadChanged(_unread);
}

void MainShellLogic::clearUnread() {
  if (_unread == 0) return;
  _unread = 0;
  Q_EMIT unreadChanged(0);
}

// Reached from the timer and from the relayConnected signal; whichever comes second finds no
// difference and emits nothing.
void MainShellLogic::_pollConnection() {
  const bool now = _services.isConnected();
  if (now == _connected) return;
  _connected = now;
  Q_EMIT connectedChanged(now);
}

}  // namespace mox::screens
