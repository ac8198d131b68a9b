/*
 * Builds the pages that change the PIN or remove the wallet, and leads a restored wallet into the
 * main shell. Each page reports through signals or a callback, which are turned into navigation or
 * calls on the root controller. The root and the navigator are held weakly, since either may be
 * gone when a page finishes.
 */
#include "shell/security_pages.h"

#include <QPointer>

#include "pin/permissions_screen.h"
#include "pin/pin_setup_screen.h"
#include "pin/wallet_reset_screen.h"
#include "platform/background.h"
#include "platform/preferences.h"
#include "shell/root_controller.h"
#include "shell/routes.h"
#include "shell/window_context.h"
#include "ui_kit/navigator.h"

namespace mox::screens {

using platform::Preferences;
using ui::Navigator;

namespace {
const QString kPinHash = QStringLiteral("pin_hash");

}  // namespace

QWidget* changePinPage(WindowContext& context) {
  // Whoever sits at an unlocked app must not replace the PIN without knowing it.
  QPointer<RootController> root = context.root;
  // The second argument, the stored hash, is what lets the logic ask for the current PIN first. It
  // is read once, when the page is built.
  auto* logic = new PinSetupLogic(
      [root](QString hash) -> QCoro::Task<bool> {
        // Stored first, then cached: the preference is kept even if the root is gone.
        Preferences::setString(kPinHash, hash);
        if (root) root->updatePinCache(hash);
        co_return true;
      },
      Preferences::getString(kPinHash));
  auto* screen = new PinSetupScreen(QStringLiteral("Change PIN"),
                                    QStringLiteral("Set a new 6-digit PIN for this wallet."), logic);
  screen->setObjectName(QStringLiteral("change_pin_page"));
  QObject::connect(screen, &PinSetupScreen::finished, screen, [screen] {
    if (auto* navigator = Navigator::of(screen)) navigator->pop();
  });
  QObject::connect(logic, &PinSetupLogic::forgotPin, screen, [root] {
    if (root) root->onForgotPin();
  });
  return screen;
}

QWidget* walletResetPage(WindowContext& context, const QString& ownId) {
  auto* screen = ui::closedByBack(new WalletResetScreen(ownId));
  QPointer<RootController> root = context.root;
  QObject::connect(screen, &WalletResetScreen::removed, screen, [root] {
    // The restart is a coroutine that a slot cannot await, so it is detached and may outlast this
    // page.
    if (root) platform::Background::detach(root->startAfterRemoval(), "ROOT");
  });
  return screen;
}

void openMainShellAfterRestore(WindowContext& context, Navigator* navigator) {
  // The permissions step can end long after this call, so its callback checks whether the
  // navigator still exists.
  QPointer<Navigator> stack = navigator;
  auto* permissions = new PermissionsBundleScreen([stack, &context] {
    if (stack) stack->replaceAll(context.routes.mainShell(), Navigator::Fade{500});
  });
  navigator->replaceAll(permissions, Navigator::Fade{500});
}

}  // namespace mox::screens
