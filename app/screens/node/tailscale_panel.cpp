#include "node/tailscale_panel.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "node/node_widgets.h"
#include "node_control/node_controller.h"
#include "node_control/tailscale.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;
using nodeui::text;
using sdk::Tailscale;

TailscalePanelServices TailscalePanelServices::real(sdk::AppServices& services) {
  TailscalePanelServices s;
  Tailscale& tailscale = services.tailscale;
  s.isInstalled = [&tailscale] { return tailscale.isTailscaleInstalled(); };
  s.installInstructions = [&tailscale] { return tailscale.settings().installInstructions; };
  s.install = [&tailscale] { return tailscale.installTailscale(); };
  s.isLoggedIn = [&tailscale] { return tailscale.isTailscaleLoggedIn(); };
  s.signIn = [&tailscale] { return tailscale.tailscaleUp(); };
  s.signInUrl = [&node = services.node] { return node.tailscaleSignInUrl(); };
  s.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  return s;
}

TailscalePanelLogic::TailscalePanelLogic(TailscalePanelServices services, QObject* parent)
    : QObject(parent), _services(std::move(services)) {}

QCoro::Task<void> TailscalePanelLogic::installTailscale() {
  const auto alive = _lifeline.token();
  // Copies: the card (and its services) may go while the install runs; the install goes on.
  const auto install = _services.install;
  const auto isLoggedIn = _services.isLoggedIn;
  _installingTailscale = true;
  Q_EMIT changed();
  try {
    auto installing = install();
    co_await std::move(installing);
    auto asking = isLoggedIn();
    const bool signedIn = co_await std::move(asking);
    if (alive) _needsTailscaleSignIn = !signedIn;
  } catch (const std::exception& e) {
    if (alive) Q_EMIT notice(QString::fromUtf8(e.what()), true);
  }
  if (!alive) co_return;
  _installingTailscale = false;
  Q_EMIT changed();
}

void TailscalePanelLogic::checkAgain() {
  Q_EMIT changed();
  if (!installed()) Q_EMIT notice(QString::fromUtf8(kStillMissingText), true);
}

QCoro::Task<void> TailscalePanelLogic::tailscaleSignIn() {
  if (_signingIn) co_return;
  const auto alive = _lifeline.token();
  const auto signIn = _services.signIn;
  _signingIn = true;
  Q_EMIT changed();
  try {
    auto running = signIn();
    co_await std::move(running);
    if (alive) {
      _needsTailscaleSignIn = false;
      _openedSignInUrl.clear();
      Q_EMIT notice(QString::fromUtf8(kConnectedText), false);
    }
  } catch (const std::exception& e) {
    if (alive) Q_EMIT notice(QString::fromUtf8(e.what()), true);
  }
  if (!alive) co_return;
  _signingIn = false;
  Q_EMIT changed();
}

void TailscalePanelLogic::offerSignInUrl() {
  const QString url = signInUrl();
  if (url.isEmpty() || url == _openedSignInUrl) return;
  _openedSignInUrl = url;
  // After the panel that shows the link has been drawn.
  QTimer::singleShot(0, this, [this, url] { _services.openUrl(QUrl(url)); });
}

void TailscalePanelLogic::openSignInUrl() {
  const QString url = signInUrl();
  if (!url.isEmpty()) _services.openUrl(QUrl(url));
}

TailscaleBlock* TailscaleBlock::make(TailscalePanelLogic* logic, QWidget* parent) {
  if (!logic->installed()) return new TailscaleBlock(logic, true, parent);
  if (logic->needsSignIn()) return new TailscaleBlock(logic, false, parent);
  return nullptr;
}

namespace {

// A button that turns into a disabled "waiting" form with a small spinner beside its label.
QPushButton* actionButton(QWidget* parent, const QString& objectName, const QString& icon,
                          const QString& label, bool busy, const QString& busyLabel) {
  auto* button = new QPushButton(parent);
  button->setObjectName(objectName);
  Theme::setRole(button, ButtonRole::primary);
  if (!busy) {
    button->setText(label);
    button->setIcon(Theme::icon(icon, 18, colors::textOnAccent));
    return button;
  }
  button->setEnabled(false);
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(space::md, 0, space::md, 0);
  row->setSpacing(space::sm);
  auto* spinner = new BusyIndicator(button, 16, 2);
  spinner->setObjectName(objectName + QStringLiteral("Busy"));
  row->addWidget(spinner);
  auto* waiting = text(busyLabel, TextRole::bodyStrong, button);
  waiting->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(waiting);
  button->setText(QString());
  button->setAccessibleName(busyLabel);
  button->setMinimumWidth(row->sizeHint().width());
  return button;
}

}  // namespace

TailscaleBlock::TailscaleBlock(TailscalePanelLogic* logic, bool install, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  if (install && !logic->installInstructions().isEmpty()) {
    setObjectName(QStringLiteral("tailscaleInstall"));
    column->addWidget(text(QStringLiteral("Tailscale gives your home node a free public address "
                                          "with no router setup. It is not installed yet."),
                           TextRole::body, this, true));
    auto* how = text(logic->installInstructions(), TextRole::body, this, true);
    how->setObjectName(QStringLiteral("tailscaleInstallInstructions"));
    how->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(how);
    auto* button = actionButton(this, QStringLiteral("tailscaleCheckAgain"),
                                QStringLiteral("refresh"), QStringLiteral("Check again"), false,
                                QString());
    connect(button, &QPushButton::clicked, logic, [logic] { logic->checkAgain(); });
    column->addWidget(button, 0, Qt::AlignLeft);
    return;
  }
  if (install) {
    setObjectName(QStringLiteral("tailscaleInstall"));
    column->addWidget(text(
        QStringLiteral("Tailscale gives your home node a free public address with no router "
                       "setup. It is not installed yet — tap to install it (you will approve one "
                       "Windows prompt), then sign in to your own Tailscale account once."),
        TextRole::body, this, true));
    auto* button = actionButton(this, QStringLiteral("tailscaleInstallButton"),
                                QStringLiteral("download"), QStringLiteral("Install Tailscale"),
                                logic->installing(), QStringLiteral("Installing…"));
    connect(button, &QPushButton::clicked, logic, [logic] { logic->installTailscale(); });
    column->addWidget(button, 0, Qt::AlignLeft);
    return;
  }

  setObjectName(QStringLiteral("tailscaleSignIn"));
  logic->offerSignInUrl();
  column->addWidget(text(
      logic->signingIn()
          ? QStringLiteral("A browser tab is opening for you to sign in to your own Tailscale "
                           "account. Approve adding this device, then come back — the node "
                           "continues automatically.")
          : QStringLiteral("Sign in to Tailscale with your own account (Google, Microsoft, "
                           "GitHub, or email). It opens in your browser — MOX never sees your "
                           "login."),
      TextRole::body, this, true));
  auto* button = actionButton(this, QStringLiteral("tailscaleSignInButton"),
                              QStringLiteral("login"), QStringLiteral("Sign in to Tailscale"),
                              logic->signingIn(), QStringLiteral("Waiting for sign-in…"));
  connect(button, &QPushButton::clicked, logic, [logic] { logic->tailscaleSignIn(); });
  column->addWidget(button, 0, Qt::AlignLeft);
  // Under the button rather than beside it: both fit side by side only on a wide window.
  if (!logic->signInUrl().isEmpty()) {
    auto* open = new QPushButton(QStringLiteral("Open Tailscale sign-in"), this);
    open->setObjectName(QStringLiteral("tailscaleOpenSignIn"));
    Theme::setRole(open, ButtonRole::text);
    open->setIcon(Theme::icon(QStringLiteral("open_in_new"), 16, colors::gold));
    connect(open, &QPushButton::clicked, logic, [logic] { logic->openSignInUrl(); });
    column->addWidget(open, 0, Qt::AlignLeft);
  }
}

}  // namespace mox::screens
