/*
 * Builds the sign-in approval page as a stack of two views, the request card and the success view,
 * and keeps both in step with the logic object. Clicks go out either to the logic, which does the
 * approving, or as backRequested, which asks the owner to close the page. State comes back one
 * way: the logic emits changed, and _refresh reads its getters again and picks the view. The
 * constructor builds the widgets, connects that signal, draws once and then starts the site
 * lookup, in that order.
 */
#include "wallet/login_confirm_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

constexpr int kMaxWidth = 560;

}  // namespace

// The logic's pointer must not be null: it is reparented and read while the widgets are built.
LoginConfirmScreen::LoginConfirmScreen(LoginConfirmLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("login_confirm_page"));
  // The whole window: the bar along its top, the request in a readable column in its middle.
  DesktopFrame::setWideScreen(this);
  // As a Qt child the logic is deleted with the page, so the caller must not delete it or share it
  // with a second page.
  _logic->setParent(this);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("MOX Login Request"), true, this);
  connect(bar, &AppBar::backRequested, this, &LoginConfirmScreen::backRequested);
  fill->addWidget(bar);
  // The order of adding matters: the request card becomes index 0 and the success view index 1,
  // the numbers _refresh switches between.
  _views = new QStackedWidget(this);
  fill->addWidget(_views, 1);

  // ---- the request card
  auto card = centredScroll(_views, QStringLiteral("login_confirm_scroll"), kMaxWidth);
  auto* column = new QVBoxLayout(card.content);
  column->setContentsMargins(0, space::lg, 0, space::lg);
  column->setSpacing(space::md);
  // The request and its two answers stay together, the room left above and below them.
  column->addStretch(1);
  column->addWidget(roundBadge(QStringLiteral("login"), colors::gold, card.content, 72), 0,
                    Qt::AlignHCenter);
  auto* request = new Card(card.content);
  request->setObjectName(QStringLiteral("login_confirm_card"));
  request->body()->addWidget(
      textLabel(QStringLiteral("A website is requesting sign-in"), TextRole::bodyStrong, request));
  auto* siteRow = new QHBoxLayout;
  siteRow->setSpacing(space::xs);
  siteRow->addWidget(Theme::iconLabel(QStringLiteral("public"), 20, colors::gold, request));
  // Starts empty; the constructor's closing _refresh gives it its first text and colour.
  _site = textLabel(QString(), TextRole::title, request);
  _site->setObjectName(QStringLiteral("login_confirm_site"));
  _site->setWordWrap(true);
  siteRow->addWidget(_site, 1);
  _siteBusy = new BusyIndicator(request, 18, 2);
  siteRow->addWidget(_siteBusy);
  request->body()->addLayout(siteRow);
  auto* sessionRow = new QHBoxLayout;
  sessionRow->setSpacing(space::xs);
  sessionRow->addWidget(
      Theme::iconLabel(QStringLiteral("fingerprint"), 20, colors::textSecondary, request));
  // Set once here and not touched by _refresh, unlike the site label above it.
  auto* session = textLabel(_logic->sessionText(), TextRole::mono, request);
  session->setObjectName(QStringLiteral("login_confirm_session"));
  sessionRow->addWidget(session, 1);
  request->body()->addLayout(sessionRow);
  column->addWidget(request);
  column->addWidget(noteBox(QStringLiteral("login_confirm_note"), QStringLiteral("shield"),
                            QStringLiteral("Approving will sign in to this site using your "
                                           "Quendal ID. Your private key never leaves your "
                                           "device."),
                            colors::green, colors::tealTint, card.content));
  _message = wrappedLabel(QString(), TextRole::body, card.content);
  _message->setObjectName(QStringLiteral("login_confirm_message"));
  _message->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::red)));
  column->addWidget(_message);
  column->addSpacing(space::xs);
  _approve = new BusyButton(QStringLiteral("check"), QStringLiteral("Approve Sign-In"),
                            QStringLiteral("login_confirm_approve"), card.content);
  // The returned task is dropped on purpose: a QCoro task runs without being awaited, and its
  // progress comes back through changed.
  connect(_approve, &QPushButton::clicked, _logic, [this] { _logic->approve(); });
  column->addWidget(_approve);
  auto* deny = new QPushButton(QStringLiteral("Deny"), card.content);
  deny->setObjectName(QStringLiteral("login_confirm_deny"));
  deny->setIcon(Theme::icon(QStringLiteral("cancel"), 18, colors::red));
  Theme::setRole(deny, ButtonRole::outlined);
  deny->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; border-color: %1; }").arg(Theme::css(colors::red)));
  // Deny shares the signal of the bar's back control and of Escape, and makes no call on the
  // logic.
  connect(deny, &QPushButton::clicked, this, &LoginConfirmScreen::backRequested);
  column->addWidget(deny);
  column->addStretch(1);
  _views->addWidget(card.scroll);

  // ---- the success view
  auto* success = new QWidget(_views);
  success->setObjectName(QStringLiteral("login_confirm_success"));
  auto* done = new QVBoxLayout(success);
  done->setContentsMargins(space::lg, space::lg, space::lg, space::lg);
  done->setSpacing(space::md);
  done->addStretch(1);
  done->addWidget(roundBadge(QStringLiteral("check"), colors::green, success, 88), 0,
                  Qt::AlignHCenter);
  auto* heading = textLabel(QStringLiteral("Sign-In Approved"), TextRole::headline, success);
  heading->setObjectName(QStringLiteral("login_confirm_success_title"));
  heading->setAlignment(Qt::AlignHCenter);
  done->addWidget(heading);
  _successText = wrappedLabel(QString(), TextRole::body, success);
  _successText->setObjectName(QStringLiteral("login_confirm_success_text"));
  _successText->setAlignment(Qt::AlignHCenter);
  done->addWidget(_successText);
  auto* doneButton = new QPushButton(QStringLiteral("Done"), success);
  doneButton->setObjectName(QStringLiteral("login_confirm_done"));
  doneButton->setMinimumWidth(200);
  Theme::setRole(doneButton, ButtonRole::primary);
  connect(doneButton, &QPushButton::clicked, this, &LoginConfirmScreen::backRequested);
  done->addWidget(doneButton, 0, Qt::AlignHCenter);
  // One part of stretch above and two below: with 300 pixels to spare, 100 go above the badge and
  // 200 below the button.
  done->addStretch(2);
  _views->addWidget(success);

  // Connected before start, so a change emitted while the lookup begins already reaches the page.
  connect(_logic, &LoginConfirmLogic::changed, this, &LoginConfirmScreen::_refresh);
  _refresh();
  _logic->start();
}

// Can run any number of times: it derives the whole display from the logic's current state and
// keeps nothing of its own.
void LoginConfirmScreen::_refresh() {
  _views->setCurrentIndex(_logic->approved() ? 1 : 0);
  _site->setText(_logic->siteText());
  _site->setStyleSheet(
      QStringLiteral("color: %1;")
          .arg(Theme::css(_logic->site().isEmpty() ? colors::textSecondary : colors::text)));
  _siteBusy->setVisible(_logic->lookingUp());
  _message->setText(_logic->message());
  // A hidden label takes no room in the column, so an empty message leaves no gap above the
  // button.
  _message->setVisible(!_logic->message().isEmpty());
  _approve->setBusy(_logic->busy());
  // Comes after setBusy and is skipped while busy, so it cannot re-enable a button whose approval
  // is still running. Otherwise the button waits for the lookup: looking up gives disabled, lookup
  // over gives enabled.
  if (!_logic->busy()) _approve->setEnabled(!_logic->lookingUp());
  _successText->setText(_logic->successText());
}

// Escape is consumed here; other keys go to the base class so that normal key handling continues.
void LoginConfirmScreen::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Q_EMIT backRequested();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace mox::screens
