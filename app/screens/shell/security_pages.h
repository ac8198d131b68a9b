#pragma once
// The profile's pages that guard the wallet itself: changing the PIN (the current one first)
// and removing the wallet from this computer. Both close themselves on their page stack; a new
// PIN reaches the root's cached hash at once, and a removed wallet starts the app over.

#include <QString>
#include <QWidget>

namespace mox::ui {
class Navigator;
}

namespace mox::screens {

class WindowContext;

QWidget* changePinPage(WindowContext& context);
QWidget* walletResetPage(WindowContext& context, const QString& ownId);
// The hand-over after a restored wallet: every page gives way to the permissions screen, and
// that, once done, to the main shell.
void openMainShellAfterRestore(WindowContext& context, ui::Navigator* navigator);

}  // namespace mox::screens
