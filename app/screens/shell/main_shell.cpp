/*
 * Joins the shell's logic to its widgets. The constructor builds the navigation, the empty tab
 * stack and the waiting page, connects the logic's signals and only then starts the logic; the
 * tabs themselves are created when readyChanged arrives. A tab choice travels from the rail to the
 * logic and comes back as tabChanged, so _showTab follows the logic and does not decide anything.
 * Pages that Home and Profile ask for are made by the context's routes and pushed on that tab's
 * stack, with a callback that tells the tab's logic when the page is popped.
 */
#include "shell/main_shell.h"

#include <QLabel>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "home/home_tab.h"
#include "profile/profile_screen.h"
#include "shell/inbound_dispatcher.h"
#include "shell/nav_rail.h"
#include "shell/routes.h"
#include "shell/window_context.h"
#include "ui_kit/banner.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/notice.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

// Used by the notice banner alone. Neutral leaves the switch and shares the final return, so a
// value outside the enum gets the plain surface as well.
QColor toneBackground(BannerRequest::Tone tone) {
  switch (tone) {
    case BannerRequest::Tone::positive:
      return colors::tealTint;
    case BannerRequest::Tone::duty:
      return colors::goldTint;
    case BannerRequest::Tone::neutral:
      break;
  }
  return colors::surface;
}

}  // namespace

// Only the shell's services need the window's context; home and profile keep the defaults from
// their member initialisers.
MainShell::Options MainShell::Options::real(WindowContext& context) {
  Options options;
  options.shell = ShellServices::real(context);
  return options;
}

MainShell::MainShell(WindowContext& context, QWidget* parent)
    : MainShell(context, Options::real(context), parent) {}

// The context is kept by reference and must outlive the shell. The options are kept too, because
// the home and profile services are used later, in _buildTabs.
MainShell::MainShell(WindowContext& context, Options options, QWidget* parent)
    : QWidget(parent), _context(context), _options(std::move(options)) {
  setObjectName(QStringLiteral("main_shell"));
  DesktopFrame::setWideScreen(this);
  setAutoFillBackground(true);
  // The logic gets a copy of the services, but the copy shares the same live slot, since that is a
  // shared pointer.
  _logic = new MainShellLogic(_options.shell, this);

  _rail = new NavRail(this);
  _rail->hide();
  _content = new QWidget(this);
  _content->setObjectName(QStringLiteral("shell_content"));
  auto* fill = new QVBoxLayout(_content);
  fill->setContentsMargins(0, 0, 0, 0);
  _tabs = new QStackedWidget(_content);
  fill->addWidget(_tabs);

  // Until the first connection attempt has ended: a gold spinner on the plain page.
  _waiting = new QWidget(this);
  _waiting->setObjectName(QStringLiteral("shell_waiting"));
  auto* centre = new QVBoxLayout(_waiting);
  centre->addStretch(1);
  auto* spinner = new BusyIndicator(_waiting, 40, 3);
  spinner->setColor(colors::gold);
  centre->addWidget(spinner, 0, Qt::AlignHCenter);
  centre->addSpacing(space::md);
  auto* waitingText = new QLabel(QStringLiteral("Connecting to the MOX Network…"), _waiting);
  Theme::setRole(waitingText, TextRole::secondary);
  centre->addWidget(waitingText, 0, Qt::AlignHCenter);
  centre->addStretch(1);

  connect(_rail, &NavRail::selected, this, [this](int index) {
    // The tab already showing goes back to its first page.
    if (index == _logic->currentTab() && _stacks[static_cast<size_t>(index)]) {
      // With three pages on the stack this pops two and leaves the tab's own screen. The null
      // check above matters until the tabs are built.
      auto* stack = _stacks[static_cast<size_t>(index)];
      while (stack->depth() > 1) stack->pop();
    }
    // For the tab already showing this emits no tabChanged, yet it still clears the unread count
    // on Messages and stores the index.
    _logic->selectTab(index);
  });
  connect(_logic, &MainShellLogic::tabChanged, this, &MainShell::_showTab);
  connect(_logic, &MainShellLogic::unreadChanged, this,
          [this](int count) { _rail->setBadge(static_cast<int>(ShellTab::messages), count); });
  // The first connectedChanged comes before readyChanged, while _home is still null; _buildTabs
  // therefore hands Home the state itself.
  connect(_logic, &MainShellLogic::connectedChanged, this, [this](bool connected) {
    _rail->setConnected(connected);
    if (_home) _home->setConnected(connected);
  });
  connect(_logic, &MainShellLogic::ownIdChanged, _rail, &NavRail::setOwnId);
  // The tabs are built while the content is still hidden. _place must come after the logic is
  // ready, because before that it sizes nothing but the waiting page.
  connect(_logic, &MainShellLogic::readyChanged, this, [this](bool ready) {
    if (!ready) return;
    _buildTabs();
    _waiting->hide();
    _rail->show();
    _content->show();
    _place();
  });
  connect(_logic->dispatcher(), &InboundDispatcher::banner, this, &MainShell::_showBanner);
  connect(_logic->dispatcher(), &InboundDispatcher::claimFinished, this,
          [this](bool credited, const QString& text) {
            Notice::show(_content, text, InboundDispatcher::kClaimNoticeTime,
                         credited ? Notice::Kind::success : Notice::Kind::error);
          });
  if (_options.followLifecycle) {
    if (RootController* root = _context.root) {
      // The logic hears of the change first, then Home on a return to the foreground. Home is
      // skipped while the tabs do not exist yet.
      connect(root, &RootController::lifecycle, this, [this](Lifecycle state) {
        _logic->onLifecycle(state);
        if (state == Lifecycle::resumed && _home) _home->logic()->onResumed();
      });
    }
  }
  for (int i = 0; i < MainShellLogic::kTabCount; ++i) {
    // Qt's digit keys have consecutive codes, so i = 0 gives Ctrl+1 and i = 5 gives Ctrl+6.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | (Qt::Key_1 + i)), this);
    // The shortcut works while focus is in the shell or one of its children, so it does not fire
    // for another part of the window.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this, i] {
      // Before ready there are no stacks to show, and a tab chosen then would be stored but
      // replaced on screen by the one start() has already read.
      if (_logic->ready()) _logic->selectTab(i);
    });
  }
  _content->hide();
  _place();
  // Must stay last: the coroutine runs at once up to its first real wait, so its signals may be
  // emitted inside this call and need the connections above.
  _logic->start();
}

MainShell::~MainShell() = default;

// Defined here because turning the QPointer into a plain pointer needs the complete type, which
// the header only declares. Null before the tabs are built.
HomeTab* MainShell::home() const {
  return _home;
}

ProfileScreen* MainShell::profile() const {
  return _profile;
}

// Called from readyChanged, when the ID, balance and current tab are already set in the logic. It
// must run once, as each run would add another set of screens to _tabs.
void MainShell::_buildTabs() {
  Routes& routes = _context.routes;
  const QString ownId = _logic->ownId();

  auto* homeLogic = new HomeLogic(
      ownId, _logic->balanceSeeds(),
      [shell = QPointer<MainShellLogic>(_logic)](qint64 seeds) {
        if (shell) shell->setBalance(seeds);
      },
      _options.home);
  _home = new HomeTab(homeLogic);
  _home->setConnected(_logic->connected());
  connect(_logic, &MainShellLogic::balanceChanged, homeLogic, &HomeLogic::setBalance);
  connect(homeLogic, &HomeLogic::navigate, this, &MainShell::_openHome);

  auto* profileLogic = new ProfileLogic(ownId, _options.profile);
  _profile = new ProfileScreen(profileLogic);
  connect(profileLogic, &ProfileLogic::navigate, this, &MainShell::_openProfile);
  connect(profileLogic, &ProfileLogic::pinConfirmationNeeded, this, [this, profileLogic] {
    // The PIN confirmation answers later, possibly after the profile's logic has been destroyed,
    // so the callback checks a guarded pointer.
    QPointer<ProfileLogic> target = profileLogic;
    _context.routes.confirmCurrentPin(this, [target](bool confirmed) {
      if (target && confirmed) target->confirmPinDisabled();
    });
  });
  connect(profileLogic, &ProfileLogic::syncFinished, this, [this](bool ok) {
    // A sync that reached the node also brings the balance and the history up to date.
    if (!ok) return;
    // refreshBalance checks for an empty ID itself; syncHistory is a plain service call, so the
    // check is made here.
    _logic->refreshBalance();
    if (!_logic->ownId().isEmpty()) _logic->services().syncHistory(_logic->ownId());
  });

  // The position is the tab index used throughout: it must match ShellTab and the rail's entries,
  // from home at 0 to profile at 5.
  const std::array<QWidget*, MainShellLogic::kTabCount> screens = {
      _home,
      routes.messagesTab(_logic),
      routes.vaultTab(_logic),
      routes.governanceTab(_logic),
      routes.academyTab(_logic),
      _profile,
  };
  for (size_t i = 0; i < screens.size(); ++i) {
    auto* stack = new Navigator(_tabs);
    stack->setObjectName(QStringLiteral("tab_stack_%1").arg(i));
    // The tab's screen is the bottom page of its stack, the one that remains when the rail pops
    // back to depth 1.
    stack->push(screens[i], Navigator::Fade{0});
    _stacks[i] = stack;
    _tabs->addWidget(stack);
  }
  _rail->setOwnId(ownId);
  _rail->setConnected(_logic->connected());
  _rail->setBadge(static_cast<int>(ShellTab::messages), _logic->unread());
  // The tabChanged from start() came before the stacks existed and moved only the rail's mark, so
  // the page is brought up here.
  _showTab(_logic->currentTab());
  // Both logics start after their signals are connected and their screens placed, so a signal
  // emitted while starting finds its receiver.
  homeLogic->start();
  profileLogic->start();
}

// The index goes into _stacks without a range check, so it must be 0 to 5; the logic clamps it
// before emitting tabChanged.
void MainShell::_showTab(int index) {
  _rail->setCurrent(index);
  auto* stack = _stacks[static_cast<size_t>(index)];
  if (!stack) return;
  _tabs->setCurrentWidget(stack);
  if (QWidget* top = stack->top()) top->setFocus(Qt::OtherFocusReason);
}

// Takes over the page: before the tabs exist it is deleted and onPopped is not called. A tab
// outside 0 to 5 makes at() throw.
void MainShell::openOnTab(int tab, QWidget* page, Navigator::OnPopped onPopped) {
  auto* stack = _stacks.at(static_cast<size_t>(tab));
  if (!stack) {
    page->deleteLater();
    return;
  }
  // showTab rather than selectTab, so opening a page does not store the tab there and then; going
  // to the background still stores whichever tab is showing.
  _logic->showTab(tab);
  stack->push(page, Navigator::Fade{200}, std::move(onPopped));
}

// Turns a route into a page and opens it over the Home tab. The figures are read at the moment of
// the call, so a page gets the ID and balance as they stood when it was opened.
void MainShell::_openHome(HomeRoute route) {
  Routes& routes = _context.routes;
  const QString ownId = _logic->ownId();
  QWidget* page = nullptr;
  switch (route) {
    case HomeRoute::send: {
      SendRequest request;
      request.ownId = ownId;
      request.balanceSeeds = _logic->balanceSeeds();
      // The vault and escrow amounts are held by Home's logic, not the shell's; without a Home
      // they count as 0.
      request.lockedSeeds = _home ? _home->logic()->vaultSeeds() : 0;
      request.escrowSeeds = _home ? _home->logic()->escrowSeeds() : 0;
      page = routes.send(request);
      break;
    }
    case HomeRoute::receive:
      page = routes.receive(ownId);
      break;
    case HomeRoute::exchange:
      page = routes.exchange(ownId, _logic->balanceSeeds());
      break;
    case HomeRoute::nodeStatus:
      page = routes.nodeStatus();
      break;
    case HomeRoute::economy:
      page = routes.economy();
      break;
    case HomeRoute::liveness:
      page = routes.liveness(ownId);
      break;
    case HomeRoute::history:
      page = routes.transactionHistory();
      break;
  }
  // A route that yields no page opens nothing, and Home then gets no returnedFrom call.
  if (!page) return;
  QPointer<HomeTab> home = _home;
  // The popped page's result is ignored; Home's logic learns just which route ended. The pointer
  // is guarded because the page may outlast Home while the shell is torn down.
  openOnTab(static_cast<int>(ShellTab::home), page, [home, route](const QVariant&) {
    if (home) home->logic()->returnedFrom(route);
  });
}

// The same path as _openHome, but on the Profile tab and reporting back to the profile's logic.
void MainShell::_openProfile(ProfileRoute route) {
  Routes& routes = _context.routes;
  const QString ownId = _logic->ownId();
  QWidget* page = nullptr;
  switch (route) {
    case ProfileRoute::changePin:
      page = routes.changePin();
      break;
    case ProfileRoute::liveness:
      page = routes.liveness(ownId);
      break;
    case ProfileRoute::connectExternalSite:
      page = routes.connectExternalSite();
      break;
    case ProfileRoute::platformRegister:
      page = routes.platformRegister();
      break;
    case ProfileRoute::guardianSetup:
      page = routes.guardianSetup(ownId);
      break;
    case ProfileRoute::backupRestore:
      page = routes.backupRestore(ownId);
      break;
    case ProfileRoute::walletReset:
      page = routes.walletReset(ownId);
      break;
    case ProfileRoute::pioneer:
      page = routes.pioneer(ownId);
      break;
    case ProfileRoute::relayPool:
      page = routes.relayPool();
      break;
    case ProfileRoute::blueprint:
      page = routes.blueprint();
      break;
  }
  if (!page) return;
  QPointer<ProfileScreen> profile = _profile;
  openOnTab(static_cast<int>(ShellTab::profile), page, [profile, route](const QVariant&) {
    if (profile) profile->logic()->returnedFrom(route);
  });
}

// Fills the banner's look and its tap action by kind. The tap comes after this call has returned,
// so the actions copy what they need from the request instead of keeping the reference.
void MainShell::_showBanner(const BannerRequest& request) {
  Banner::Options options;
  QPointer<MainShellLogic> shell = _logic;
  std::function<void()> onTap;
  switch (request.kind) {
    case BannerRequest::Kind::message:
      options.objectName = QStringLiteral("banner_message");
      options.icon = request.icon;
      options.accent = colors::gold;
      options.background = colors::raised;
      options.headline = request.title;
      options.body = request.text;
      options.bodyLines = 2;
      options.duration = InboundDispatcher::kMessageBannerTime;
      onTap = [this, shell, peer = request.peerId] {
        if (!shell) return;
        shell->showTab(static_cast<int>(ShellTab::messages));
        shell->clearUnread();
        // The sender's conversation opens over the Messages tab.
        const auto& open = _context.routes.conversation;
        // Without a sender or a conversation route the tap ends on the Messages tab.
        if (!peer.isEmpty() && open) {
          openOnTab(static_cast<int>(ShellTab::messages), open(shell->ownId(), peer));
        }
      };
      break;
    case BannerRequest::Kind::issuance: {
      options.objectName = QStringLiteral("banner_issuance");
      options.icon = request.icon;
      options.accent = colors::gold;
      options.background = colors::goldTint;
      options.headline = QStringLiteral("MOX Allocation Ready");
      options.headlineColor = colors::gold;
      options.body = request.text + QStringLiteral(" waiting — tap to claim");
      options.chevron = true;
      options.duration = InboundDispatcher::kIssuanceBannerTime;
      QPointer<InboundDispatcher> dispatcher = _logic->dispatcher();
      // Copied for the tap, and claimed through a guarded pointer because the banner may still be
      // up when the dispatcher is gone.
      const QStringList epochs = request.epochIds;
      onTap = [dispatcher, epochs] {
        if (dispatcher) dispatcher->claim(epochs);
      };
      break;
    }
    case BannerRequest::Kind::notice:
      options.objectName = QStringLiteral("banner_notice");
      options.icon = request.icon.isEmpty() ? QStringLiteral("account_balance_wallet") : request.icon;
      options.accent = colors::green;
      options.background = toneBackground(request.tone);
      options.headline = request.text;
      options.headlineColor = colors::green;
      options.body = QStringLiteral("From ") + request.title;
      options.duration = InboundDispatcher::kNoticeBannerTime;
      // The chevron appears only when the request names a citizen whose approval the tap can lead
      // to.
      options.chevron = !request.approvalFor.isEmpty();
      onTap = [this, shell, citizen = request.approvalFor] {
        if (!shell) return;
        const auto& approve = _context.routes.guardianApproval;
        // Approval needs both a citizen and a route for it, and leaves the current tab as it is.
        // Otherwise the tap shows Home.
        if (!citizen.isEmpty() && approve) {
          approve(_content, shell->ownId(), citizen);
          return;
        }
        shell->showTab(static_cast<int>(ShellTab::home));
      };
      break;
  }
  auto* banner = Banner::show(_content, options);
  // The shell is the connection's context, so an action that uses `this` is disconnected when the
  // shell is destroyed.
  connect(banner, &Banner::tapped, this, onTap);
}

// Lays out by hand, without a layout on the shell itself. A width of 719 gives the slim rail and
// 720 the sidebar; the content takes what is left to the right. Before ready only the waiting page
// is sized, and the ready handler calls this again.
void MainShell::_place() {
  const QRect all = rect();
  _waiting->setGeometry(all);
  if (!_logic->ready()) return;
  const bool compact = width() < kCompactWidth;
  _rail->setCompact(compact);
  const int railWidth = compact ? NavRail::kRailWidth : NavRail::kSideWidth;
  _rail->setGeometry(0, 0, railWidth, height());
  _content->setGeometry(railWidth, 0, width() - railWidth, height());
}

void MainShell::resizeEvent(QResizeEvent*) {
  _place();
}


}  // namespace mox::screens
