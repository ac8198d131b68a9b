#include "shell/routes.h"

#include <QLabel>
#include <QVBoxLayout>

#include "shell/main_shell.h"
#include "ui_kit/navigator.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

QWidget* placeholderPage(const QString& objectName, const QString& title) {
  auto* page = new QWidget;
  page->setObjectName(objectName);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new AppBar(title, true, page);
  QObject::connect(bar, &AppBar::backRequested, page, [page] {
    for (QWidget* w = page->parentWidget(); w; w = w->parentWidget()) {
      if (auto* navigator = qobject_cast<Navigator*>(w)) {
        navigator->pop();
        return;
      }
    }
  });
  column->addWidget(bar);
  auto* empty = new EmptyView(page);
  empty->set(QStringLiteral("hourglass_empty"), QStringLiteral("Not available yet"),
             QStringLiteral("This part of MOX Node arrives in a coming update."));
  column->addWidget(empty, 1);
  return page;
}

Routes Routes::placeholders() {
  Routes r;
  r.mainShell = [] { return new MainShell(); };
  r.enrollmentRecovery = [] {
    return placeholderPage(QStringLiteral("enrollment_recovery_page"),
                           QStringLiteral("Finish enrolment"));
  };
  r.recovery = [](const RecoveryStart&) {
    return placeholderPage(QStringLiteral("recovery_page"), QStringLiteral("Recover wallet"));
  };
  r.send = [](const SendRequest&) {
    return placeholderPage(QStringLiteral("send_page"), QStringLiteral("Send MOX"));
  };
  r.loginConfirm = [](const QString&, const QString&, const QString&) {
    return placeholderPage(QStringLiteral("login_confirm_page"), QStringLiteral("Approve sign-in"));
  };
  r.idCard = [](const QString& id) {
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("id_card"));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, space::md);
    column->setSpacing(space::xs);
    auto* caption = new QLabel(QStringLiteral("MOX Network Citizen"), card);
    Theme::setRole(caption, TextRole::secondary);
    caption->setAlignment(Qt::AlignHCenter);
    auto* value = new QLabel(id, card);
    value->setObjectName(QStringLiteral("id_card_id"));
    value->setTextFormat(Qt::PlainText);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setFont(Theme::monoFont(type::bodyLarge));
    value->setAlignment(Qt::AlignHCenter);
    column->addWidget(caption);
    column->addWidget(value);
    return card;
  };
  return r;
}

Routes& Routes::current() {
  static Routes routes = placeholders();
  return routes;
}

}  // namespace mox::screens
