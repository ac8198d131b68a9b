/*
 * Fills the table of page factories that a window opens its screens from, and builds the pages
 * whose endings must be wired to the navigator. Routes::standard stores lambdas that hold the
 * window's context by reference, so the context must outlive the table and the pages made from it.
 * Factories that lead on to another page look it up in context.routes at the moment it is opened.
 * The recovery and enrollment pages complete their services first, move them into the screen's
 * logic, and then connect the signals that end the flow.
 */
#include "shell/routes.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include <chrono>

#include <qcoro/qcorotimer.h>

#include "academy/academy_screen.h"
#include "academy/blueprint_screen.h"
#include "academy/pioneer_screen.h"
#include "biometrics/liveness_screen.h"
#include "biometrics/palm_unlock_screen.h"
#include "common/biometrics/palm_match.h"
#include "enrollment/enrollment_logic.h"
#include "enrollment/enrollment_recovery_logic.h"
#include "enrollment/enrollment_recovery_screen.h"
#include "enrollment/enrollment_screen.h"
#include "exchange/exchange_screen.h"
#include "governance/governance_screen.h"
#include "messaging/conversation_screen.h"
#include "messaging/messages_screen.h"
#include "node/node_status_screen.h"
#include "node/relay_pool_screen.h"
#include "pin/id_card_sheet.h"
#include "pin/pin_setup_screen.h"
#include "platform/preferences.h"
#include "recovery/backup_restore_screen.h"
#include "recovery/guardian_approval_sheet.h"
#include "recovery/guardian_setup_screen.h"
#include "recovery/inheritance_screen.h"
#include "recovery/recovery_screen.h"
#include "shell/app_links.h"
#include "shell/main_shell.h"
#include "shell/main_shell_logic.h"
#include "shell/pin_confirm_sheet.h"
#include "shell/security_pages.h"
#include "shell/window_context.h"
#include "ui_kit/navigator.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/economy_screen.h"
#include "wallet/login_confirm_screen.h"
#include "wallet/platform_register_screen.h"
#include "wallet/receive_screen.h"
#include "wallet/send_screen.h"
#include "wallet/site_pairing_screen.h"
#include "wallet/transaction_history_screen.h"

namespace mox::screens {

using namespace mox::ui;

// The page is returned without a parent, so whoever opens it must give it one or delete it.
QWidget* placeholderPage(const QString& objectName, const QString& title) {
  auto* page = new QWidget;
  page->setObjectName(objectName);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new AppBar(title, true, page);
  // The navigator is looked up when the arrow is pressed, because the page sits on no stack while
  // it is being built; without a navigator the press does nothing.
  QObject::connect(bar, &AppBar::backRequested, page, [page] {
    if (auto* navigator = Navigator::of(page)) navigator->pop();
  });
  column->addWidget(bar);
  auto* empty = new EmptyView(page);
  empty->set(QStringLiteral("hourglass_empty"), QStringLiteral("Not available yet"),
             QStringLiteral("This part of MOX Node arrives in a coming update."));
  // The stretch of 1 hands the note all the height the bar leaves over.
  column->addWidget(empty, 1);
  return page;
}

QWidget* placeholderTab(const QString& objectName, const QString& title, const QString& icon,
                        const QString& heading, const QString& description) {
  auto* page = new QWidget;
  page->setObjectName(objectName);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(space::lg, 0, space::lg, space::xl);
  column->setSpacing(0);
  auto* header = new QLabel(title, page);
  header->setTextFormat(Qt::PlainText);
  header->setFixedHeight(64);
  Theme::setRole(header, TextRole::headline);
  column->addWidget(header);
  auto* empty = new EmptyView(page);
  // The inner view gets a name of its own derived from the tab's, so the two can be found
  // separately: "vault" gives "vault_placeholder".
  empty->setObjectName(objectName + QStringLiteral("_placeholder"));
  empty->set(icon, heading, description);
  column->addWidget(empty, 1);
  return page;
}

namespace {

// Waits for one connection attempt, whatever its outcome.
QCoro::Task<void> settled(std::function<QCoro::Task<bool>()> connect) {
  try {
    // The function was taken by value and so lives in this coroutine's frame until the awaited
    // task ends, which a coroutine lambda's captures depend on. The bool result is dropped because
    // only the end of the attempt matters here.
    co_await connect();
  } catch (const std::exception&) {
    // The wait is over either way; the request that follows reports its own failure.
  }
}

// The shell's connection for a tab built with it: until the shell's start has made its own
// attempt to connect, the tab waits for that attempt instead of opening one of its own; later
// waits join the connection's attempt in progress, or make one.
QCoro::Task<void> shellConnection(QPointer<MainShellLogic> shell) {
  while (shell && !shell->ready()) co_await QCoro::sleepFor(std::chrono::milliseconds(100));
  // The shell can be deleted during one of the 100 ms sleeps; the QPointer is then null, which
  // ends the loop above and must be told apart from a shell that became ready. A shell ready after
  // 250 ms is noticed at the third wake-up, at about 300 ms.
  if (!shell) co_return;
  co_await settled(shell->services().connect);
}

}  // namespace

// Only services the caller left empty are filled in here, so a caller that brings its own
// pendingFile or pinChanged keeps it.
QWidget* recoveryPage(WindowContext& context, const RecoveryStart& start,
                      RecoveryServices services, RecoveryTimings timings) {
  if (!services.pendingFile) {
    services.pendingFile = [&context]() -> QCoro::Task<std::optional<QByteArray>> {
      co_return context.file.takePendingFile();
    };
  }
  if (!services.pinChanged) {
    // The root is read when the PIN changes, not when the page is built, and a missing root just
    // skips the cache update.
    services.pinChanged = [&context](QString hash) {
      if (context.root) context.root->updatePinCache(hash);
    };
  }
  // Step::first needs no line of its own: it keeps this default and starts at the list of methods.
  // A default RecoveryStart{}, as the enrollment wizard sends, therefore enters at methods with no
  // file.
  auto entry = RecoveryLogic::Entry::methods;
  if (start.step == RecoveryStart::Step::fileInterrupted)
    entry = RecoveryLogic::Entry::fileInterrupted;
  if (start.step == RecoveryStart::Step::restorePin) entry = RecoveryLogic::Entry::pinStep;
  // The services are moved away here, so both fallbacks above have to be in place before this
  // point. The file is copied from `start` whichever step was chosen.
  auto* screen =
      new RecoveryScreen(new RecoveryLogic(entry, start.file, std::move(services), timings));
  // The screen is the connection's context, so the captured pointer cannot be used after the
  // screen is destroyed.
  QObject::connect(screen, &RecoveryScreen::handOver, screen, [&context, screen] {
    if (auto* navigator = Navigator::of(screen)) openMainShellAfterRestore(context, navigator);
  });
  return screen;
}

QWidget* enrollmentPage(WindowContext& context, EnrollmentServices services,
                        EnrollmentTimings timings) {
  // A PIN chosen in the wizard guards the app from then on, not only after the next start.
  QPointer<RootController> lockRoot = context.root;
  // The original function is copied out before the field is overwritten; a wrapper that read the
  // field again would call itself. It stores the hash first and then refreshes the root's cache.
  // An empty storePinHash is left empty.
  if (auto store = services.storePinHash) {
    services.storePinHash = [lockRoot, store](QString hash) {
      store(hash);
      if (lockRoot) lockRoot->updatePinCache(hash);
    };
  }
  // The wizard's logic takes the services over here, so the PIN wrapper must already be installed.
  auto* wizard = new EnrollmentScreen(new EnrollmentLogic(std::move(services), timings),
                                      context.routes.liveness);
  // Two endings: with needsPin false the main shell replaces the whole stack at once; with true a
  // PIN page goes on top of the wizard and the shell follows only after a PIN is saved.
  QObject::connect(wizard->logic(), &EnrollmentLogic::finished, wizard, [&context, wizard](bool needsPin) {
    // Held as a QPointer because the PIN page's handler below keeps it and runs much later, when
    // the navigator may be gone.
    QPointer<Navigator> navigator = Navigator::of(wizard);
    if (!navigator) return;
    if (!needsPin) {
      navigator->replaceAll(context.routes.mainShell(), Navigator::Fade{500});
      return;
    }
    QPointer<RootController> root = context.root;
    auto* logic = new PinSetupLogic([root](QString hash) -> QCoro::Task<bool> {
      // This is the preference the splash reads to tell whether an enrolled wallet lacks its PIN.
      // It is written before the cache update, and it is written even when the root no longer
      // exists.
      platform::Preferences::setString(QStringLiteral("pin_hash"), hash);
      if (root) root->updatePinCache(hash);
      co_return true;
    });
    auto* pin = new PinSetupScreen(QStringLiteral("Secure Your Wallet"),
                                   QStringLiteral("Set a PIN to protect your wallet on this device."),
                                   logic);
    pin->setObjectName(QStringLiteral("enroll_secure_pin"));
    // Without a PIN the citizen stays on the welcome and may try again.
    QObject::connect(pin, &PinSetupScreen::finished, pin, [&context, navigator](bool saved) {
      if (!navigator) return;
      if (saved) {
        // Replacing the whole stack also removes the wizard that still lies under the PIN page.
        navigator->replaceAll(context.routes.mainShell(), Navigator::Fade{500});
      } else {
        navigator->pop();
      }
    });
    // Pushed rather than replaced, so that the pop after an unsaved PIN has the wizard to return
    // to.
    navigator->push(pin, Navigator::Fade{250});
  });
  QObject::connect(wizard->logic(), &EnrollmentLogic::recoveryRequested, wizard, [&context, wizard] {
    if (auto* navigator = Navigator::of(wizard)) {
      navigator->replaceAll(context.routes.recovery(RecoveryStart{}), Navigator::Fade{500});
    }
  });
  return wizard;
}

// The interrupted enrollment's page: into the main shell once finished, or the wizard afresh.
QWidget* enrollmentRecoveryPage(WindowContext& context) {
  // The logic is handed to the screen and reached again through screen->logic(). Both connections
  // use the screen as context and end with it.
  auto* screen = new EnrollmentRecoveryScreen(new EnrollmentRecoveryLogic());
  QObject::connect(screen->logic(), &EnrollmentRecoveryLogic::homeRequested, screen,
                   [&context, screen] {
                     if (auto* navigator = Navigator::of(screen)) {
                       navigator->replace(context.routes.mainShell(), ui::Navigator::Fade{600});
                     }
                   });
  QObject::connect(screen->logic(), &EnrollmentRecoveryLogic::wizardRequested, screen,
                   [&context, screen] {
                     if (auto* navigator = Navigator::of(screen)) {
                       navigator->replace(context.routes.enrollment(), ui::Navigator::Fade{500});
                     }
                   });
  return screen;
}

// Every field is assigned unconditionally except palmUnlock, which can stay empty, so its user
// must test it before calling.
Routes Routes::standard(WindowContext& context) {
  Routes r;
  r.mainShell = [&context] { return new MainShell(context); };
  r.enrollmentRecovery = [&context] { return enrollmentRecoveryPage(context); };
  r.enrollment = [&context] { return enrollmentPage(context); };
  r.recovery = [&context](const RecoveryStart& start) { return recoveryPage(context, start); };
  r.send = [](const SendRequest& request) {
    // The braces fill the inputs by position, so the order of these seven values must match
    // SendInputs. A missing memo or request ID becomes an empty string, and from here on the page
    // cannot tell "absent" from "empty".
    SendInputs inputs{request.ownId,     request.balanceSeeds,     request.lockedSeeds,
                      request.recipientId, request.amountCoins,    request.memo.value_or(QString()),
                      request.requestId.value_or(QString())};
    inputs.escrowSeeds = request.escrowSeeds;
    return closedByBack(new SendMoxScreen(inputs));
  };
  // The link's host is not passed on: the page shows the site the node holds for the session.
  r.loginConfirm = [](const QString& sessionId, const QString& challenge, const QString&) {
    return closedByBack(new LoginConfirmScreen(new LoginConfirmLogic(sessionId, challenge)));
  };
  r.idCard = [](const QString& id) { return new IdCardSheet(id); };
  // No palm template measured so far tells palms apart: until one does, the lock offers the
  // PIN only and palm unlock stays unreachable.
  if (biometrics::kPalmUnlockOffered) r.palmUnlock = openPalmUnlock;

  r.messagesTab = [&context](MainShellLogic* shell) {
    // The ID is copied into the lambdas below, so they need no access to the shell after the tab
    // is built. It stays the ID the shell had at that moment.
    const QString ownId = shell->ownId();
    HubPages pages;
    // The conversation route is assigned further down in this function; that works because it is
    // looked up only when a peer is opened.
    pages.conversation = [&context, ownId](const QString& peer) {
      return context.routes.conversation(ownId, peer);
    };
    pages.sendMox = [&context, ownId](const QString& peer) {
      // Only the two IDs are set. Balance, amount, memo and the remaining fields keep the defaults
      // of SendRequest.
      SendRequest request;
      request.ownId = ownId;
      request.recipientId = peer;
      return context.routes.send(request);
    };
    return new MessagesScreen(ownId, HubNet::relay(), std::move(pages));
  };
  r.conversation = [&context](const QString& ownId, const QString& peerId) {
    auto* screen = new MoxLinkScreen(ownId, peerId);
    // Same bare request as from the Messages tab: the peer becomes the recipient and nothing is
    // filled in about the amount.
    screen->setSendMox([&context, ownId](const QString& peer) {
      SendRequest request;
      request.ownId = ownId;
      request.recipientId = peer;
      return context.routes.send(request);
    });
    return screen;
  };
  r.vaultTab = [](MainShellLogic* shell) {
    // The current ID and balance go in through the constructor, since the signals connected below
    // report later changes only. Dropping either half would leave the tab with stale or missing
    // values.
    auto* screen = new InheritanceScreen(shell->ownId(), shell->balanceSeeds());
    InheritanceLogic* logic = screen->logic();
    // The logic is the receiver, so these connections end when either the shell or the tab's logic
    // is destroyed.
    QObject::connect(shell, &MainShellLogic::ownIdChanged, logic, &InheritanceLogic::setCitizenId);
    QObject::connect(shell, &MainShellLogic::balanceChanged, logic, &InheritanceLogic::setBalance);
    return screen;
  };
  r.governanceTab = [&context](MainShellLogic* shell) {
    return new GovernanceScreen(shell->ownId(), GovernanceServices::real(context.services));
  };
  r.academyTab = [&context](MainShellLogic* shell) {
    // The tab reaches the node through the shell's own connection.
    auto services = AcademyServices::real(context.services);
    // These two replacements must come before the services are moved into the AcademyLogic below.
    services.isConnected = shell->services().isConnected;
    // The shell is held weakly, because a wait for the connection may still be running when the
    // shell is deleted; shellConnection then returns without connecting.
    services.connect = [shell = QPointer<MainShellLogic>(shell)] { return shellConnection(shell); };
    auto* screen = new AcademyScreen(new AcademyLogic(shell->ownId(), std::move(services)));
    // The page is made anew through the pioneer route on each call, with the ID as it was when the
    // tab was built.
    screen->setCertificationPage(
        [&context, ownId = shell->ownId()] { return context.routes.pioneer(ownId); });
    return screen;
  };

  r.receive = [](const QString& ownId) { return closedByBack(new ReceiveMoxScreen(ownId)); };
  r.exchange = [&context](const QString& ownId, qint64 balanceSeeds) {
    // The balance is the value at the time of opening; unlike the vault tab, no signal is
    // connected here to follow later changes.
    return closedByBack(
        new ExchangeScreen(ownId, balanceSeeds, ExchangeServices::real(context.services)));
  };
  r.nodeStatus = [&context] {
    return closedByBack(new NodeStatusScreen(NodeStatusServices::real(context.services)));
  };
  r.economy = [] { return closedByBack(new EconomySnapshotScreen()); };
  r.liveness = [](const QString& ownId) { return livenessPage(ownId); };
  r.transactionHistory = [] { return closedByBack(new TransactionHistoryScreen()); };
  // No closedByBack here: changePinPage pops itself when its screen finishes, and walletResetPage
  // below applies closedByBack on its own.
  r.changePin = [&context] { return changePinPage(context); };
  // This route and guardianApproval open their sheet over the given widget themselves and return
  // no page, so there is nothing for the caller to push. The answer arrives through `done`.
  r.confirmCurrentPin = [](QWidget* over, std::function<void(bool)> done) {
    confirmCurrentPinSheet(over, std::move(done));
  };
  r.connectExternalSite = [] { return closedByBack(new SitePairingScreen()); };
  r.platformRegister = [] { return closedByBack(new PlatformRegisterScreen()); };
  r.guardianSetup = [](const QString& ownId) {
    return closedByBack(new GuardianSetupScreen(new GuardianSetupLogic(ownId)));
  };
  r.guardianApproval = [](QWidget* over, const QString& ownId, const QString& citizenId) {
    GuardianApprovalSheet::open(over, ownId, citizenId);
  };
  r.backupRestore = [](const QString& ownId) {
    return closedByBack(new BackupRestoreScreen(new BackupRestoreLogic(ownId)));
  };
  r.walletReset = [&context](const QString& ownId) { return walletResetPage(context, ownId); };
  // Reached from the academy tab's certification page as well as directly, so a change here shows
  // in both places.
  r.pioneer = [&context](const QString& ownId) {
    return closedByBack(
        new PioneerScreen(new PioneerLogic(ownId, PioneerServices::real(context.services))));
  };
  r.relayPool = [] { return closedByBack(new RelayPoolScreen()); };
  r.blueprint = [] { return closedByBack(new BlueprintViewerScreen()); };
  return r;
}

}  // namespace mox::screens
