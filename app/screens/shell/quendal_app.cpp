/*
 * Builds the window's page stack and turns the root controller's signals into pages, sheets and
 * the lock overlay. Pages live in the navigator and the overlay is its sibling on the same host
 * widget, so locking covers the pages without removing them. Construction order matters: the
 * signals are connected first, then the starting lock state is drawn, then a waiting link is
 * handled, and the splash starts last. From there the splash logic picks the page that replaces
 * it, while link and recovery navigation is put off until control is back in the event loop.
 */
#include "shell/quendal_app.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "lock/pin_lock_logic.h"
#include "lock/pin_lock_overlay.h"
#include "shell/app_links.h"
#include "shell/main_shell.h"
#include "shell/main_shell_logic.h"
#include "shell/routes.h"
#include "shell/splash_screen.h"
#include "shell/window_context.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"

namespace mox::screens {

using namespace mox::ui;
using Fade = Navigator::Fade;

namespace {
// Lifecycle::detached is not produced here; a state outside the four cases counts as inactive,
// which the controller treats as leaving.
Lifecycle lifecycleOf(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return Lifecycle::resumed;
    case Qt::ApplicationInactive:
      return Lifecycle::inactive;
    case Qt::ApplicationHidden:
      return Lifecycle::hidden;
    case Qt::ApplicationSuspended:
      return Lifecycle::paused;
  }
  return Lifecycle::inactive;
}
}  // namespace

QuendalApp::QuendalApp(WindowContext& context, Options options, QWidget* parent)
    : QWidget(parent),
      _context(context),
      _options(std::move(options)),
      _splashServices(_options.splashServices.value_or(SplashServices::real(context.file))) {
  setObjectName(QStringLiteral("quendal_app"));
  setWindowTitle(kTitle);
  _controller =
      new RootController(_options.startLocked, _options.pinHash, _options.rootServices, this);
  _context.root = _controller;

  _layers = new QWidget;
  _layers->setObjectName(QStringLiteral("root_layers"));
  setModalHost(_layers);
  // The host has no layout for the navigator and the overlay, so the filter sizes both whenever it
  // is resized.
  _layers->installEventFilter(this);
  _navigator = new Navigator(_layers);
  _frame = new DesktopFrame(_layers, this);
  // A screen laid out for the whole window (the main shell) gets it while it is on top.
  connect(_navigator, &Navigator::topChanged, this,
          [this](QWidget* top) { _frame->setWide(DesktopFrame::isWideScreen(top)); });
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(_frame);

  // The splash is the first page; its route replaces it.
  _startAtSplash(false);
  Routes& routes = _context.routes;

  // What the root decides, drawn and navigated.
  connect(_controller, &RootController::lockedChanged, this, &QuendalApp::_setLockShown);
  connect(_controller, &RootController::showIdCard, this, [this, &routes](const QString& id) {
    _afterFrame([this, id, &routes] { Sheet::open(_layers, routes.idCard(id)); });
  });
  connect(_controller, &RootController::openLoginConfirm, this,
          [this, &routes](const QString& s, const QString& c, const QString& host) {
            _afterFrame(
                [this, s, c, host, &routes] { _navigator->push(routes.loginConfirm(s, c, host)); });
          });
  connect(_controller, &RootController::openSend, this,
          [this, &routes](const SendRequest& request) {
            _afterFrame(
                [this, request, &routes] { _navigator->push(routes.send(request), Fade{250}); });
          });
  connect(_controller, &RootController::openRecovery, this, [this, &routes] {
    _afterFrame([this, &routes] {
      _navigator->replaceAll(routes.recovery({RecoveryStart::Step::first, std::nullopt}),
                             Fade{300});
    });
  });
  connect(_controller, &RootController::restoreLastTab, this, [this] {
    // With no live shell there is no tab to restore and the signal is dropped.
    if (MainShellLogic* shell = *_context.liveShell) shell->restoreLastTab();
  });

  if (_options.followAppState) {
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { _controller->onLifecycle(lifecycleOf(state)); });
  }
  connect(_controller, &RootController::startOver, this, [this] {
    _afterFrame([this] { _startAtSplash(true); });
  });
  // lockedChanged reports changes only, so a window that starts locked needs its overlay put up by
  // hand.
  _setLockShown(_controller->locked());
  _startDeepLinks();
  _splash->controller()->start();
}

QuendalApp::~QuendalApp() = default;

SplashScreen* QuendalApp::splash() const {
  return _splash;
}

void QuendalApp::_startAtSplash(bool replaceAll) {
  auto* splashLogic = new SplashController(_splashServices);
  _splash = new SplashScreen(splashLogic);
  if (replaceAll) {
    // Nothing from before (the profile, the removal page) can be returned to.
    _navigator->replaceAll(_splash, Fade{300});
  } else {
    _navigator->push(_splash, Fade{0});
  }
  Routes& routes = _context.routes;
  // The handlers keep their own splash, not _splash, so a late decision from an earlier splash
  // cannot replace a newer one.
  QPointer<SplashScreen> splash = _splash;
  connect(splashLogic, &SplashController::goHome, this,
          [this, splash, &routes] { _routeFromSplash(splash, routes.mainShell(), 600); });
  connect(splashLogic, &SplashController::goEnrollmentRecovery, this,
          [this, splash, &routes] { _routeFromSplash(splash, routes.enrollmentRecovery(), 500); });
  connect(splashLogic, &SplashController::goRecover, this, [this, splash, &routes] {
    _routeFromSplash(splash, routes.recovery({RecoveryStart::Step::first, std::nullopt}), 500);
  });
  connect(splashLogic, &SplashController::goRecoverFilePicker, this, [this, splash, &routes] {
    _routeFromSplash(splash, routes.recovery({RecoveryStart::Step::fileInterrupted, std::nullopt}),
                     500);
  });
  connect(splashLogic, &SplashController::goRestorePin, this, [this, splash, &routes] {
    _routeFromSplash(splash, routes.recovery({RecoveryStart::Step::restorePin, std::nullopt}), 500);
  });
  connect(splashLogic, &SplashController::goRecoverWithFile, this,
          [this, splash, &routes](const QByteArray& bytes) {
            _routeFromSplash(splash, routes.recovery({RecoveryStart::Step::first, bytes}), 500);
          });
  // Started only after the handlers are connected, so a decision made at once is not lost. On
  // first construction the constructor makes this call itself, after its own connections.
  if (replaceAll) splashLogic->start();
}

// The caller has already built the target, so a dropped route must delete it here or it would
// leak.
void QuendalApp::_routeFromSplash(SplashScreen* splash, QWidget* target, int fadeMs) {
  // The route belongs to a splash that is still on top; anything else drops it.
  if (!splash || _navigator->top() != splash) {
    target->deleteLater();
    return;
  }
  _navigator->replace(target, Fade{fadeMs});
}

// Needs the controller's signals connected beforehand: a link is handled as soon as it is taken,
// and some schemes emit before the call returns.
void QuendalApp::_startDeepLinks() {
  AppLinks& links = _context.links;
  if (auto initial = links.takeInitialLink()) _controller->handleDeepLink(*initial);
  connect(&links, &AppLinks::linkReceived, this,
          [this](const QUrl& link) { _controller->handleDeepLink(link); });
}

// A zero timer runs the step once control is back in the event loop, and not at all if this object
// is gone by then. A page or sheet added by the step may land above the lock, so the overlay is
// raised again afterwards.
void QuendalApp::_afterFrame(std::function<void()> step) {
  QPointer<Navigator> navigator = _navigator;
  QTimer::singleShot(0, this, [this, navigator, step = std::move(step)] {
    if (!navigator) return;
    step();
    // What a link opens while locked stays beneath the lock.
    if (_overlay) _overlay->raise();
  });
}

void QuendalApp::_setLockShown(bool locked) {
  if (!locked) {
    if (_overlay) {
      _overlay->hide();
      _overlay->deleteLater();
    }
    // deleteLater keeps the old overlay alive until the event loop runs, so the pointer is cleared
    // now; otherwise a lock arriving before then would find it set and show nothing.
    _overlay = nullptr;
    return;
  }
  if (_overlay) return;
  // A new overlay each time: its counters start again with every lock.
  PinLockLogic* logic = _options.makeLockLogic ? _options.makeLockLogic() : new PinLockLogic();
  _overlay = new PinLockOverlay(logic, _context.routes.palmUnlock, _layers);
  connect(logic, &PinLockLogic::unlocked, _controller, &RootController::onUnlocked);
  connect(logic, &PinLockLogic::forgotPin, _controller, &RootController::onForgotPin);
  _overlay->setGeometry(_layers->rect());
  _overlay->show();
  _overlay->raise();
  _overlay->setFocus(Qt::OtherFocusReason);
}

bool QuendalApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _layers && event->type() == QEvent::Resize) {
    _navigator->setGeometry(_layers->rect());
    if (_overlay) _overlay->setGeometry(_layers->rect());
  }
  // Returning false lets the host handle the event as usual.
  return false;
}

}  // namespace mox::screens
