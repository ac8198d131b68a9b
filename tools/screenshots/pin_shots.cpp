// Choosing the PIN, the permissions page and removing the wallet.

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "lock/pin_attempts.h"
#include "pin/permissions_screen.h"
#include "pin/pin_setup_screen.h"
#include "pin/wallet_reset_screen.h"
#include "platform/preferences.h"
#include "shots.h"

namespace mox::shots {
namespace {

using platform::Preferences;
using screens::PinSetupLogic;
using screens::PinSetupScreen;
using screens::WalletResetScreen;
using screens::WalletResetServices;

PinSetupScreen* setupScreen(const QString& currentHash = {}, bool saveHangs = false) {
  auto* logic = new PinSetupLogic(
      [saveHangs](QString) -> QCoro::Task<bool> {
        // With saveHangs set, the save is awaited forever, so the page stays as it looks while the
        // PIN is being stored. Otherwise the save succeeds at once.
        if (saveHangs) co_return co_await never<bool>();
        co_return true;
      },
      currentHash, [](QString pin, QString) -> QCoro::Task<QString> { co_return pin; },
      [](QString, QString, QString) -> QCoro::Task<bool> { co_return false; });
  return new PinSetupScreen(QStringLiteral("Secure Your Wallet"),
                            QStringLiteral("Set a PIN to protect your wallet on this device."),
                            logic);
}

// findChild searches descendants only, so the widget given here must contain the page rather than
// be the page. Without a PinSetupScreen inside, the call would go through a null pointer.
PinSetupLogic* setupOf(QWidget* window) {
  return window->findChild<PinSetupScreen*>()->logic();
}

void type(PinSetupLogic* logic, const QString& digits) {
  // Feeds the logic directly, one digit at a time and in order, without key events.
  // QChar::digitValue gives -1 for a character that is not a digit, so pass digits only.
  for (const QChar d : digits) logic->onDigit(d.digitValue());
}

QWidget* resetPage(QSize size) {
  // Stored before the screen is constructed, so a read of the hash at any later point finds a PIN
  // set.
  Preferences::setString(QStringLiteral("pin_hash"), QStringLiteral("hash"));
  WalletResetServices s;
  // Refuses whatever PIN is typed. That is why 135790 can serve both the ready shot, which never
  // submits it, and the wrong_pin shot, which does.
  s.verifyPin = [](QString, QString, QString) -> QCoro::Task<bool> { co_return false; };
  s.confirm = []() -> QCoro::Task<bool> { co_return false; };
  s.resetDevice = []() -> QCoro::Task<sdk::DeviceResetReport> { co_return {}; };
  return onProfileTab(size, new WalletResetScreen(QStringLiteral("MOX-7F3A9C21D04E88B5"), s));
}

// Fills all three parts of the form: the tick, the PIN and the typed word. It does not submit, so
// a caller can show the completed form or click the button afterwards. The object names must match
// those the screen gives its fields, as each lookup is used without a null check.
void fillReset(QWidget* window, const QString& pin) {
  window->findChild<QCheckBox*>(QStringLiteral("reset_ack"))->setChecked(true);
  window->findChild<QLineEdit*>(QStringLiteral("reset_pin"))->setText(pin);
  window->findChild<QLineEdit*>(QStringLiteral("reset_word"))->setText(QStringLiteral("REMOVE"));
}

}  // namespace

// Each shot pairs a function that builds the window for a given size with one that drives it into
// the wanted state; an empty second function leaves the page as built. The PIN shots differ mainly
// in how many digits they type.
void addPinShots(std::vector<Shot>& shots) {
  const auto setup = [](QSize size) { return stage(size, setupScreen()); };
  shots.push_back({QStringLiteral("pin_setup"), QStringLiteral("enter"), setup,
                   [](QWidget* w) { type(setupOf(w), QStringLiteral("24")); }});
  shots.push_back({QStringLiteral("pin_setup"), QStringLiteral("refused"), setup,
                   [](QWidget* w) { type(setupOf(w), QStringLiteral("123456")); }});
  // The string is 246801, the PIN the saving shot also uses, plus one more digit. The trailing 3
  // is therefore entered after a full first PIN.
  shots.push_back({QStringLiteral("pin_setup"), QStringLiteral("confirm"), setup,
                   [](QWidget* w) { type(setupOf(w), QStringLiteral("2468013")); }});
  // Types 246801 twice, as choice and confirmation, against a save that never returns.
  shots.push_back({QStringLiteral("pin_setup"), QStringLiteral("saving"),
                   [](QSize size) { return stage(size, setupScreen({}, true)); },
                   [](QWidget* w) { type(setupOf(w), QStringLiteral("246801246801")); }});
  shots.push_back({QStringLiteral("pin_setup"), QStringLiteral("current_lockout"),
                   [](QSize size) {
                     // Puts the end of the lockout 24'000 ms, or 24 seconds, after the clock that
                     // PinAttempts itself reads. It is written before the page is built, so a read
                     // in a constructor sees it too.
                     Preferences::setInt(QStringLiteral("pin_lockout_until"),
                                         screens::PinAttempts::nowMs() + 24'000);
                     return stage(size, setupScreen(QStringLiteral("hash")));
                   },
                   {}});

  shots.push_back({QStringLiteral("permissions"), QStringLiteral("idle"),
                   [](QSize size) {
                     return stage(size, new screens::PermissionsBundleScreen(
                                            [] {}, screens::PermissionServices::desktop(), false));
                   },
                   {}});
  shots.push_back(
      {QStringLiteral("permissions"), QStringLiteral("blocked"),
       [](QSize size) {
         screens::PermissionServices s = screens::PermissionServices::desktop();
         // Refuses photos for good and grants every other permission, so the page has both
         // outcomes to show.
         s.request = [](QString p) -> QCoro::Task<screens::PermissionAnswer> {
           co_return p == QLatin1String("photos") ? screens::PermissionAnswer::permanentlyDenied
                                                  : screens::PermissionAnswer::granted;
         };
         // Replaced with a no-op, so asking for permissions here does not mark an external
         // activity as open.
         s.setExternalActivity = [](bool) {};
         auto* screen = new screens::PermissionsBundleScreen([] {}, s, false);
         // The requests are started while building, before the page is staged, so this shot needs
         // no drive function.
         screen->logic()->requestAll();
         return stage(size, screen);
       },
       {}});

  shots.push_back({QStringLiteral("wallet_reset"), QStringLiteral("empty"), resetPage, {}});
  shots.push_back({QStringLiteral("wallet_reset"), QStringLiteral("ready"), resetPage,
                   [](QWidget* w) { fillReset(w, QStringLiteral("135790")); }});
  shots.push_back({QStringLiteral("wallet_reset"), QStringLiteral("wrong_pin"), resetPage,
                   [](QWidget* w) {
                     fillReset(w, QStringLiteral("135790"));
                     // QAbstractButton::click does nothing on a disabled button, so the form has
                     // to be filled first.
                     w->findChild<QPushButton*>(QStringLiteral("reset_submit"))->click();
                   }});
  // Does not go through resetPage: the screen gets its default services and this shot stores no
  // hash. The drive leaves the PIN field alone and types the word in lower case, where fillReset
  // uses capitals.
  shots.push_back({QStringLiteral("wallet_reset"), QStringLiteral("confirm"),
                   [](QSize size) {
                     auto* window =
                         onProfileTab(size, new WalletResetScreen(QStringLiteral("MOX-1")));
                     return window;
                   },
                   [](QWidget* w) {
                     w->findChild<QCheckBox*>(QStringLiteral("reset_ack"))->setChecked(true);
                     w->findChild<QLineEdit*>(QStringLiteral("reset_word"))
                         ->setText(QStringLiteral("remove"));
                     w->findChild<QPushButton*>(QStringLiteral("reset_submit"))->click();
                   }});
}

}  // namespace mox::shots
