#pragma once
// The screens the root, the splash and the main shell open, as factories. Each area's screens
// install their own factory in Routes::standard when they exist; until then a route opens a
// plain page that says the screen is not available yet, so every path can be walked. A factory
// hands the window's context (its `services` above all) to the screen it makes.
//
// Pages the main shell's tabs open go on that tab's own page stack, beside the navigation: they
// get the content area (about 1040 × 720 at the window's default size, as narrow as the window
// allows at its minimum) and keep their reading width themselves.

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "enrollment/enrollment_logic.h"
#include "lock/pin_lock_overlay.h"
#include "recovery/recovery_logic.h"
#include "shell/root_controller.h"

namespace mox::screens {

class MainShellLogic;
class WindowContext;

struct RecoveryStart {
  // `restorePin`: a restored wallet that was left without its new PIN gets it now.
  enum class Step { first, fileInterrupted, restorePin };
  Step step = Step::first;
  // Bytes of a file the system opened the app with.
  std::optional<QByteArray> file;
};

struct Routes {
  std::function<QWidget*()> mainShell;
  std::function<QWidget*()> enrollmentRecovery;
  // The enrollment wizard, from its first slide.
  std::function<QWidget*()> enrollment;
  std::function<QWidget*(const RecoveryStart&)> recovery;
  std::function<QWidget*(const SendRequest&)> send;
  std::function<QWidget*(const QString& sessionId, const QString& challenge, const QString& host)>
      loginConfirm;
  // The content of the citizen-ID card sheet.
  std::function<QWidget*(const QString& citizenId)> idCard;
  // Empty while palm unlock is not offered (no palm template yet tells palms apart): the lock
  // then offers the PIN only.
  PinLockOverlay::PalmUnlock palmUnlock;

  // ---- the main shell's tabs. The shell's logic gives the own ID, the balance, the unread
  // count and their changes. (Home and Profile are the shell's own.)
  using TabFactory = std::function<QWidget*(MainShellLogic* shell)>;
  TabFactory messagesTab;
  // The one-to-one conversation with `peerId`, opened on the Messages tab.
  std::function<QWidget*(const QString& ownId, const QString& peerId)> conversation;
  TabFactory vaultTab;
  TabFactory governanceTab;
  TabFactory academyTab;

  // ---- pages the home tab opens (Send MOX uses `send` above, with the balance and the seeds
  // locked in vaults)
  std::function<QWidget*(const QString& ownId)> receive;
  std::function<QWidget*(const QString& ownId, qint64 balanceSeeds)> exchange;
  std::function<QWidget*()> nodeStatus;
  std::function<QWidget*()> economy;
  std::function<QWidget*(const QString& ownId)> liveness;
  std::function<QWidget*()> transactionHistory;

  // ---- pages the profile opens (Proof of Life uses `liveness` above)
  // PIN setup titled "Change PIN"; it stores the new hash and updates the root's PIN cache.
  std::function<QWidget*()> changePin;
  // Asks for the current PIN over the screen that holds `over`; `done(true)` only when it was
  // given right. Used before the PIN is switched off.
  using PinConfirmation = std::function<void(QWidget* over, std::function<void(bool)> done)>;
  PinConfirmation confirmCurrentPin;
  std::function<QWidget*()> connectExternalSite;
  std::function<QWidget*()> platformRegister;
  std::function<QWidget*(const QString& ownId)> guardianSetup;
  // Opens the approval of a recovery over the screen that holds `over`, with `citizenId`
  // (who asked for it) chosen when given.
  std::function<void(QWidget* over, const QString& ownId, const QString& citizenId)>
      guardianApproval;
  std::function<QWidget*(const QString& ownId)> backupRestore;
  std::function<QWidget*(const QString& ownId)> walletReset;
  std::function<QWidget*(const QString& ownId)> pioneer;
  std::function<QWidget*()> relayPool;
  std::function<QWidget*()> blueprint;

  // The app's routes, over `context` (placeholders until the screens are installed).
  static Routes standard(WindowContext& context);
};

// The recovery screen as the app opens it: the file the system handed over and the root's PIN
// cache joined to the given services, and the hand-over to the main shell.
QWidget* recoveryPage(WindowContext& context, const RecoveryStart& start,
                      RecoveryServices services = RecoveryServices::real(),
                      RecoveryTimings timings = {});

// The enrollment wizard as the app opens it, and its ends: the main shell once the citizen is
// registered (after a PIN is set, when none was chosen in the wizard), or wallet recovery for a
// palm that is already registered.
QWidget* enrollmentPage(WindowContext& context, EnrollmentServices services = EnrollmentServices::real(),
                        EnrollmentTimings timings = {});

// A page with a back arrow and a note that the screen is not available yet.
QWidget* placeholderPage(const QString& objectName, const QString& title);
// A tab whose screens come later: its title and what it will hold.
QWidget* placeholderTab(const QString& objectName, const QString& title, const QString& icon,
                        const QString& heading, const QString& description);

}  // namespace mox::screens
