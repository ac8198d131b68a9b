#pragma once
// The main shell's logic: which of the six tabs shows (remembered across runs), the citizen's
// ID and balance as the tabs show them, the unread count on the Messages tab, and the app's
// background work tied to the connection while the shell lives: the outbox retry after each
// handshake, the wallet and history update after each ledger sync, the live balance, the first
// connection, the local node's auto-start and the notification permission.
//
// Every connection and callback the shell installs ends with it: the callbacks it puts on the
// connection are removed when it goes (if no later shell replaced them), and its signal
// connections use it as their context.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "node_control/node_controller.h"
#include "platform/lifeline.h"
#include "shell/root_controller.h"

namespace mox::screens {

class InboundDispatcher;
class MainShellLogic;
class WindowContext;

enum class ShellTab { home = 0, messages = 1, vault = 2, governance = 3, academy = 4, profile = 5 };

// What the shell calls; the defaults are the app's real services. Tests replace what the node or
// the machine cannot give them.
struct ShellServices {
  std::function<QCoro::Task<double>()> storedBalance;
  std::function<QCoro::Task<void>(qint64 seeds)> storeBalance;
  // One connection attempt; true when connected. May throw (the shell ignores it).
  std::function<QCoro::Task<bool>()> connect;
  // The node's balance for a citizen in seeds; nothing when no answer came.
  std::function<QCoro::Task<std::optional<qint64>>(QString citizenId)> queryBalance;
  // Started without waiting; failures are its own business.
  std::function<void(QString ownId)> syncHistory;
  std::function<void()> prefetchPalmName;
  std::function<void(const sdk::NodeChoice& choice, QString ownId)> autoStartNode;
  std::function<void()> requestNotificationPermission;
  std::function<void()> retryOutbox;
  std::function<bool()> enrollmentInProgress;
  std::function<bool()> isConnected;
  // Put the shell's handlers on the connection (an empty handler removes them).
  std::function<void(std::function<void()>)> installOnConnected;
  std::function<void(std::function<void(double balanceCoins, const json::Json& transactions)>)>
      installOnLedgerSync;
  // The shell's logic that started last among those given these services: it alone holds the
  // connection's handlers, and an unlock shows its stored tab again.
  std::shared_ptr<QPointer<MainShellLogic>> live = std::make_shared<QPointer<MainShellLogic>>();

  // The app's services, through the window's context.
  static ShellServices real(WindowContext& context);
};

class MainShellLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kTabCount = 6;
  static constexpr std::chrono::milliseconds kConnectionPoll{1'000};
  static inline const QString kLastTabPreference = QStringLiteral("last_tab_index");

  explicit MainShellLogic(ShellServices services, QObject* parent = nullptr);
  ~MainShellLogic() override;

  // After an unlock: shows the stored tab again.
  void restoreLastTab();
  // A stored tab index as a tab: below 0 is Home, above 5 is Profile.
  static int clampTab(qint64 index);

  int currentTab() const { return _currentTab; }
  QString ownId() const { return _ownId; }
  qint64 balanceSeeds() const { return _balanceSeeds; }
  bool ready() const { return _ready; }
  int unread() const { return _unread; }
  bool connected() const { return _connected; }
  InboundDispatcher* dispatcher() const { return _dispatcher; }
  ShellServices& services() { return _services; }

  // Runs once: reads the settings and the stored balance, installs the connection's handlers,
  // wires the dispatcher, waits for one connection attempt, then shows the tabs.
  QCoro::Task<void> start();
  // The navigation's choice: shows the tab and stores it. Messages clears the unread count.
  void selectTab(int index);
  // A banner's choice: shows the tab without storing it.
  void showTab(int index);
  void onLifecycle(Lifecycle state);
  QCoro::Task<void> refreshBalance();
  QCoro::Task<void> onLedgerSync(double balanceCoins, json::Json transactions);
  // The balance the tabs show; the home tab hands a fresher one back through this.
  void setBalance(qint64 seeds);
  // One more unread message, unless the Messages tab is showing.
  void countUnread();
  void clearUnread();

 Q_SIGNALS:
  void readyChanged(bool ready);
  void tabChanged(int index);
  void balanceChanged(qint64 seeds);
  void unreadChanged(int count);
  void ownIdChanged(const QString& id);
  void connectedChanged(bool connected);

 private:
  void _setTab(int index);
  void _saveTab(int index) const;
  void _pollConnection();

  ShellServices _services;
  InboundDispatcher* _dispatcher = nullptr;
  QTimer _connectionPoll;
  int _currentTab = 0;
  QString _ownId;
  qint64 _balanceSeeds = 0;
  bool _ready = false;
  int _unread = 0;
  bool _connected = false;
  bool _started = false;
  bool _installedHandlers = false;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
