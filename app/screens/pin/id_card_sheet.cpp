/*
 * Builds a card with an avatar and a citizen ID that one click copies. The constructor draws it
 * complete with the name at hand, then starts _askOwnName, which updates only the avatar if a name
 * arrives. The ID is set once and is not passed to either service function.
 */
#include "pin/id_card_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "biometrics/palm_avatar.h"
#include "requests/messaging_requests.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

IdCardServices IdCardServices::real() {
  IdCardServices s;
  s.cachedOwnName = [] { return sdk::MessagingRequests::cachedOwnPalmName(); };
  // The lookup runs inside a coroutine to fit the task type; an exception from it surfaces at the
  // co_await in _askOwnName.
  s.ownName = []() -> QCoro::Task<QString> { co_return sdk::MessagingRequests::getPalmName(); };
  return s;
}

IdCardSheet::IdCardSheet(const QString& citizenId, IdCardServices services, QWidget* parent)
    : QWidget(parent), _citizenId(citizenId), _services(std::move(services)) {
  setObjectName(QStringLiteral("id_card"));
  // Either a missing function or an empty cached name leads to the default, so the avatar starts
  // with a name.
  if (_services.cachedOwnName) _name = _services.cachedOwnName();
  if (_name.isEmpty()) _name = kDefaultName;

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, space::md);
  column->setSpacing(space::sm);
  _avatar = new PalmAvatar(_name, _citizenId, 80, this);
  _avatar->setObjectName(QStringLiteral("id_card_avatar"));
  column->addWidget(_avatar, 0, Qt::AlignHCenter);
  auto* caption = new QLabel(QStringLiteral("MOX Network Citizen"), this);
  Theme::setRole(caption, TextRole::secondary);
  caption->setAlignment(Qt::AlignHCenter);
  column->addWidget(caption);

  // The whole box is the copy control.
  _copyBox = new RowButton(this);
  _copyBox->setObjectName(QStringLiteral("id_card_copy"));
  _copyBox->setCursor(Qt::PointingHandCursor);
  _copyBox->setToolTip(QStringLiteral("Copy the Quendal ID"));
  _copyBox->setStyleSheet(QStringLiteral("QPushButton#id_card_copy { background: %1; border: 1px "
                                         "solid %2; border-radius: 10px; padding: 10px 14px; }")
                              .arg(Theme::css(colors::raised), Theme::css(colors::border)));
  auto* row = new QHBoxLayout(_copyBox);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(space::sm);
  auto* value = new QLabel(_citizenId, _copyBox);
  value->setObjectName(QStringLiteral("id_card_id"));
  // The ID comes from a link, so characters that look like markup must be shown as they are.
  value->setTextFormat(Qt::PlainText);
  value->setFont(Theme::monoFont(type::bodyLarge));
  // Lets a click on the label reach the button beneath it; the icon does the same.
  value->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(value, 1);
  auto* icon = Theme::iconLabel(QStringLiteral("content_copy"), 18, colors::teal, _copyBox);
  icon->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(icon);
  column->addWidget(_copyBox, 0, Qt::AlignHCenter);
  connect(_copyBox, &QPushButton::clicked, this, &IdCardSheet::_copy);

  // Started last because the task may finish without ever suspending and then uses _avatar at
  // once.
  if (_services.ownName) _askOwnName();
}

QCoro::Task<void> IdCardSheet::_askOwnName() {
  const auto alive = _lifeline.token();
  // A copy: the card, and the function it holds, may be gone when the answer comes.
  const auto ask = _services.ownName;
  QString name;
  try {
    auto job = ask();
    name = co_await std::move(job);
  } catch (const std::exception&) {
    co_return;  // the name drawn so far stays
  }
  // The alive test comes first, since _name and _avatar belong to the card. An empty answer leaves
  // the current name in place.
  if (!alive || name.isEmpty()) co_return;
  _name = name;
  _avatar->setIdentity(_name, _citizenId);
}

void IdCardSheet::_copy() {
  Notice::copied(this, _citizenId, QStringLiteral("Quendal ID copied"));
}

}  // namespace mox::screens
