#pragma once
// The screenshot tool's catalogue: every screen in each of its states, as a function that
// builds it offscreen at a given window size. Each area of screens adds its shots in a file of
// its own and one line in allShots().

#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "shell/main_shell_logic.h"

namespace mox::screens {
class WindowContext;
}

namespace mox::shots {

struct Shot {
  QString screen;
  QString state;
  // Builds the top-level widget for a window of `size`.
  std::function<QWidget*(QSize size)> make;
  // Runs once the widget is shown and laid out, before the picture is taken.
  std::function<void(QWidget* window)> settle;
};

// The made-up citizens the shots show: the window's own, and the people it talks to.
inline const QString kOwn = QStringLiteral("MOX-7F3A9C21D04E88B5");
inline const QString kAmber = QStringLiteral("MOX-B41C07D2E99A3F10");
inline const QString kReed = QStringLiteral("MOX-0D5E6F7A8B9C1D2E");
inline const QString kSol = QStringLiteral("MOX-77AA12CC34EE56FF");

// Lets the event loop run for `ms`, so that timers and queued work settle before a picture.
void settleFor(int ms);

// Runs `task` to its end: the shots' set-up awaits the same services the screens use.
template <class T>
void wait(QCoro::Task<T> task) {
  QCoro::waitFor(task);
}

// What the shots' services that never answer wait on. Nothing comes until the tool ends; then
// every such wait returns (an empty answer), so that the work waiting on it ends with the tool
// instead of holding its exit up.
QCoro::Task<void> never();
template <class T>
QCoro::Task<T> never() {
  co_await never();
  co_return T{};
}

// The window's context over the tool's services (the routes, the node controller, ...).
screens::WindowContext& windowContext();

// A window of `size` drawing `screen` in the app's column, as the root does (the screen fills
// the column; sheets and dialogs opened inside cover the column).
QWidget* stage(QSize size, QWidget* screen);
// The area inside a stage that sheets, dialogs and notices use.
QWidget* stageHost(QWidget* stage);
// The main shell filled with made-up data, on `tab`, in a stage of `size`.
QWidget* filledShell(QSize size, int tab);
// A page the profile opens, where the main shell puts it: beside the navigation, in the rest of
// the window.
QWidget* onProfileTab(QSize size, QWidget* page);
// A page another tab opens (send, history, the node from home; a conversation from messages):
// every tab puts its pages in the same place as the profile's, with that tab lit in the rail.
QWidget* onTab(QSize size, QWidget* page, screens::ShellTab tab);
// The width the navigation takes in a window of `size`.
int railWidth(QSize size);
inline QWidget* besideNavigation(QSize size, QWidget* page,
                                 screens::ShellTab tab = screens::ShellTab::home) {
  return onTab(size, page, tab);
}

void addShellShots(std::vector<Shot>& shots);
void addMainShellShots(std::vector<Shot>& shots);
void addKitShots(std::vector<Shot>& shots);
void addPinShots(std::vector<Shot>& shots);
void addWalletShots(std::vector<Shot>& shots);
void addNodeShots(std::vector<Shot>& shots);
void addMessagingShots(std::vector<Shot>& shots);
void addThreadShots(std::vector<Shot>& shots);
void addAcademyShots(std::vector<Shot>& shots);
void addCertificationShots(std::vector<Shot>& shots);
void addExchangeShots(std::vector<Shot>& shots);
void addRecoveryShots(std::vector<Shot>& shots);
void addBackupShots(std::vector<Shot>& shots);
void addVaultShots(std::vector<Shot>& shots);
void addGovernanceShots(std::vector<Shot>& shots);
void addSiteLoginShots(std::vector<Shot>& shots);
void addJusticeShots(std::vector<Shot>& shots);
void addBiometricsShots(std::vector<Shot>& shots);
void addEnrollmentShots(std::vector<Shot>& shots);
void addEnrollmentStepShots(std::vector<Shot>& shots);

// Writes the academy tour's pictures into `dir` from the shots of the screens they show (only
// the files named in `only`, when it names any); a picture whose screen is not built gets no
// file. Reports markers that miss their element, and then answers 3.
int captureTourPictures(const QString& dir, const QStringList& only = {});

inline std::vector<Shot> allShots() {
  std::vector<Shot> shots;
  addShellShots(shots);
  addMainShellShots(shots);
  addKitShots(shots);
  addPinShots(shots);
  addWalletShots(shots);
  addNodeShots(shots);
  addMessagingShots(shots);
  addThreadShots(shots);
  addAcademyShots(shots);
  addCertificationShots(shots);
  addExchangeShots(shots);
  addRecoveryShots(shots);
  addBackupShots(shots);
  addSiteLoginShots(shots);
  addVaultShots(shots);
  addGovernanceShots(shots);
  addJusticeShots(shots);
  addBiometricsShots(shots);
  addEnrollmentShots(shots);
  addEnrollmentStepShots(shots);
  return shots;
}

}  // namespace mox::shots
