/*
 * Draws a group channel as a column of message bubbles above a compose bar, with messages and
 * flags held by a GroupChannelLogic it owns. Typed text goes to the logic through _send, and
 * signals bring the result back: a reset rebuilds the rows, an append adds one, a change swaps one
 * in place. The rows keep a rule: layout item 0 is a stretch and message i sits at item i + 1.
 * Adding a member and leaving run as detached coroutines that hold the screen by QPointer, because
 * it can close while they wait.
 */
#include "messaging/group_channel_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "messaging/hub_logic.h"
#include "messaging/hub_widgets.h"
#include "platform/background.h"
#include "ui_kit/banner.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/compose_input.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using json::Json;
using namespace mox::ui;

namespace {

constexpr int kReadingWidth = 760;
const QColor kOthers{0x1A, 0x33, 0x5C};

}  // namespace

GroupChannelScreen::GroupChannelScreen(const QString& ownId, const QString& groupId,
                                       const QString& groupName, qint64 memberCount, HubNet net,
                                       QWidget* parent)
    : QWidget(parent),
      _logic(new GroupChannelLogic(ownId, groupId, groupName, memberCount, std::move(net), this)) {
  setObjectName(QStringLiteral("groupChannelScreen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(_buildBar());

  _body = new QStackedWidget(this);
  // _refresh selects these pages by number, in the order they are added: 0 busy, 1 load error, 2
  // empty, 3 thread.
  auto* loading = new BusyView(_body);
  loading->setObjectName(QStringLiteral("groupLoading"));
  _body->addWidget(loading);
  _error = textLabel(QString(), TextRole::secondary, _body);
  _error->setObjectName(QStringLiteral("groupLoadError"));
  _error->setAlignment(Qt::AlignCenter);
  _body->addWidget(_error);
  auto* empty = textLabel(QStringLiteral("No messages yet.\nSay hello to the group!"),
                          TextRole::secondary, _body);
  empty->setObjectName(QStringLiteral("groupEmpty"));
  empty->setAlignment(Qt::AlignCenter);
  _body->addWidget(empty);
  auto scroll = centredScroll(_body, QStringLiteral("groupThread"), kReadingWidth);
  _scroll = scroll.scroll;
  _rows = new QVBoxLayout(scroll.content);
  _rows->setContentsMargins(0, space::sm, 0, space::sm);
  _rows->setSpacing(space::xs);
  // The leading stretch takes the spare height, so a few messages sit at the bottom, next to the
  // compose bar.
  _rows->addStretch(1);
  _body->addWidget(_scroll);
  column->addWidget(_body, 1);
  column->addWidget(_buildComposeBar());

  connect(_logic, &GroupChannelLogic::changed, this, &GroupChannelScreen::_refresh);
  connect(_logic, &GroupChannelLogic::messagesReset, this, [this] {
    _rebuild();
    _scrollToEnd();
  });
  connect(_logic, &GroupChannelLogic::messageAppended, this, [this](int index) {
    // The new message is the last one, so adding at the end keeps rows and messages in the same
    // order. The refresh then swaps the empty view for the thread if this was the first message.
    _rows->addWidget(_bubble(index));
    _refresh();
    _scrollToEnd();
  });
  connect(_logic, &GroupChannelLogic::messageChanged, this, [this](int index) {
    QLayoutItem* item = _rows->itemAt(index + 1);  // after the leading stretch
    if (!item || !item->widget()) return;
    QWidget* old = item->widget();
    // Message 2 lives at item 3: the new bubble is inserted there, which moves the old one to item
    // 4, and the old one is then removed by pointer, so its shifted index does not matter.
    // deleteLater keeps it alive until control is back in the event loop.
    _rows->insertWidget(index + 1, _bubble(index));
    _rows->removeWidget(old);
    old->deleteLater();
  });
  // The field is emptied on this signal and not in _send, because the logic ignores blank text and
  // a send during another one, and then the typed text has to stay.
  connect(_logic, &GroupChannelLogic::sendStarted, this, [this] { _input->clear(); });
  _refresh();
  // Started after the connections are made: loadHistory runs up to its first suspension inside
  // this call and already emits `changed`.
  _logic->start();
}

// A stretch has no widget and is skipped, so entry i of the list belongs to message i.
QList<QWidget*> GroupChannelScreen::bubbles() const {
  QList<QWidget*> list;
  for (int i = 0; i < _rows->count(); ++i) {
    if (QWidget* w = _rows->itemAt(i)->widget()) list << w;
  }
  return list;
}

QWidget* GroupChannelScreen::_buildBar() {
  const auto top = hub::pageBar(this, QStringLiteral("groupBar"), QStringLiteral("groupTitle"),
                                QStringLiteral("groupMembers"));
  QWidget* bar = top.bar;
  QHBoxLayout* row = top.row;
  top.title->setFullText(_logic->groupName());
  top.subtitle->setText(QString::number(_logic->memberCount()) + QStringLiteral(" members"));
  top.subtitle->show();
  auto* add = iconButton(bar, QStringLiteral("person_add"), QStringLiteral("groupAddMember"),
                         QStringLiteral("Add member"));
  connect(add, &QPushButton::clicked, this, [this] { showAddMemberDialog(); });
  row->addWidget(add);
  auto* menu = iconButton(bar, QStringLiteral("more_vert"), QStringLiteral("groupMenu"),
                          QStringLiteral("More"));
  connect(menu, &QPushButton::clicked, this, [this, menu] {
    // popup() returns at once, so the menu cannot be a local variable; it deletes itself when it
    // closes.
    auto* popup = new QMenu(this);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    QAction* leave = popup->addAction(Theme::icon(QStringLiteral("logout"), 18, colors::red),
                                      QStringLiteral("Leave group"));
    connect(leave, &QAction::triggered, this,
            [this] { platform::Background::detach(confirmLeave(), "GROUPS"); });
    popup->popup(menu->mapToGlobal(QPoint(0, menu->height())));
  });
  row->addWidget(menu);
  return bar;
}

// Creates _input and _sendSlot, which _refresh and the sendStarted handler use, so it has to run
// before the constructor's first _refresh.
QWidget* GroupChannelScreen::_buildComposeBar() {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("groupCompose"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(space::md, space::xs, space::md, space::sm);
  row->setSpacing(space::xs);
  _input = new QPlainTextEdit(bar);
  _input->setObjectName(QStringLiteral("groupInput"));
  _input->setPlaceholderText(QStringLiteral("Message ") + _logic->groupName() +
                             QStringLiteral("…"));
  makeComposeInput(_input, [this] { _send(); });
  row->addWidget(_input, 1);
  _sendSlot = new QStackedWidget(bar);
  _sendSlot->setFixedSize(44, 44);
  auto* send = iconButton(_sendSlot, QStringLiteral("send"), QStringLiteral("groupSend"),
                          QStringLiteral("Send"), 22);
  send->setIcon(Theme::icon(QStringLiteral("send"), 22, colors::teal));
  connect(send, &QPushButton::clicked, this, &GroupChannelScreen::_send);
  _sendSlot->addWidget(send);
  auto* busy = new BusyIndicator(_sendSlot, 22);
  busy->setObjectName(QStringLiteral("groupSending"));
  _sendSlot->addWidget(busy);
  row->addWidget(_sendSlot, 0, Qt::AlignBottom);
  return bar;
}

void GroupChannelScreen::_send() {
  platform::Background::detach(_logic->send(_input->toPlainText()), "GROUPS");
}

void GroupChannelScreen::_refresh() {
  if (_logic->loading()) {
    _body->setCurrentIndex(0);
  } else if (!_logic->loadError().isEmpty()) {
    _error->setText(_logic->loadError());
    _body->setCurrentIndex(1);
  } else {
    _body->setCurrentIndex(_logic->messages().empty() ? 2 : 3);
  }
  _sendSlot->setCurrentIndex(_logic->sending() ? 1 : 0);
}

void GroupChannelScreen::_rebuild() {
  clearLayout(_rows);
  // The stretch has to be back at item 0 before the rows are added, or the + 1 in the
  // messageChanged handler would hit the wrong bubble.
  _rows->addStretch(1);
  for (int i = 0; i < int(_logic->messages().size()); ++i) _rows->addWidget(_bubble(i));
  _refresh();
}

QWidget* GroupChannelScreen::_bubble(int index) {
  const Json& m = _logic->messages()[size_t(index)];
  const bool own = _logic->isOwnMessage(m);
  auto* line = new QWidget(_rows->parentWidget());
  line->setObjectName(QStringLiteral("groupBubble_%1").arg(index));
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(space::md, 0, space::md, 0);
  // A stretch on the left pushes own messages to the right edge; for others it is added after the
  // bubble and keeps them on the left.
  if (own) row->addStretch(1);
  auto* bubble = new QFrame(line);
  bubble->setObjectName(QStringLiteral("bubble"));
  // The name in the selector must match the object name. It also keeps the background off the
  // labels inside, which are QFrames as well and would match a bare QFrame rule.
  bubble->setStyleSheet(QStringLiteral("QFrame#bubble { background: %1; border-radius: %2px; }")
                            .arg(Theme::css(own ? colors::tealTint : kOthers))
                            .arg(radius::card));
  bubble->setMaximumWidth(520);
  auto* column = new QVBoxLayout(bubble);
  column->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
  column->setSpacing(2);
  if (!own) {
    auto* sender = hub::tinted(_logic->senderName(textOf(m, "sender_id")), colors::gold,
                               type::small, bubble, 600);
    sender->setObjectName(QStringLiteral("bubbleSender"));
    column->addWidget(sender);
  }
  auto* text = new QLabel(textOf(m, "content"), bubble);
  text->setObjectName(QStringLiteral("bubbleText"));
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                          .arg(Theme::css(colors::text))
                          .arg(type::body));
  column->addWidget(text);
  auto* meta = new QHBoxLayout;
  meta->setSpacing(space::xxs);
  meta->addStretch(1);
  meta->addWidget(
      hub::tinted(GroupChannelLogic::formatTime(m), colors::textFaint, type::caption, bubble));
  if (own) {
    QString icon = QStringLiteral("done");
    QColor color = colors::teal;
    QString state = QStringLiteral("sent");
    // `_error` is tested before `_pending`, so a failure shows whatever the other flag says. A
    // message with neither set keeps the tick chosen above.
    if (json::getBool(m, "_error")) {
      icon = QStringLiteral("error_outline");
      color = colors::red;
      state = QStringLiteral("error");
    } else if (json::getBool(m, "_pending")) {
      icon = QStringLiteral("schedule");
      color = colors::textFaint;
      state = QStringLiteral("pending");
    }
    auto* mark = Theme::iconLabel(icon, 14, color, bubble);
    mark->setObjectName(QStringLiteral("bubbleStatus"));
    mark->setProperty("state", state);
    mark->setToolTip(state == QLatin1String("error") ? QStringLiteral("Not delivered")
                                                     : QString());
    meta->addWidget(mark);
  }
  column->addLayout(meta);
  // Bubble and stretch share the width 4 to 1: of 500 pixels the bubble gets 400; of 700 its share
  // would be 560, and the limit of 520 holds.
  row->addWidget(bubble, 4);
  if (!own) row->addStretch(1);
  return line;
}

void GroupChannelScreen::_scrollToEnd() {
  QPointer<QScrollArea> scroll = _scroll;
  // Waits for the event loop: a row added just now is not laid out yet, so the scroll bar's
  // maximum would still be the old one.
  QTimer::singleShot(0, this, [scroll] {
    if (!scroll) return;
    auto* bar = scroll->verticalScrollBar();
    // Both ends are read once: from 300 with a maximum of 900 the view glides to 900, even if the
    // maximum grows meanwhile. The animation is a child of the scroll area, so it goes with it if
    // the page closes first.
    auto* animation = new QVariantAnimation(scroll);
    animation->setStartValue(bar->value());
    animation->setEndValue(bar->maximum());
    animation->setDuration(200);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(animation, &QVariantAnimation::valueChanged, bar,
                     [bar](const QVariant& v) { bar->setValue(v.toInt()); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

Sheet* GroupChannelScreen::showAddMemberDialog() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("addMemberDialog"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  column->addWidget(textLabel(QStringLiteral("Add Member"), TextRole::title, content));
  auto* field = new QLineEdit(content);
  field->setObjectName(QStringLiteral("addMemberId"));
  field->setPlaceholderText(QStringLiteral("MOX-XXXX…"));
  field->setFont(Theme::monoFont(type::body));
  field->setMinimumHeight(44);
  column->addWidget(field);
  auto* buttons = new QHBoxLayout;
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), content);
  cancel->setObjectName(QStringLiteral("addMemberCancel"));
  Theme::setRole(cancel, ButtonRole::outlined);
  auto* add = new QPushButton(QStringLiteral("Add"), content);
  add->setObjectName(QStringLiteral("addMemberConfirm"));
  Theme::setRole(add, ButtonRole::primary);
  for (auto* b : {cancel, add}) b->setMinimumHeight(44);
  buttons->addWidget(cancel, 1);
  buttons->addWidget(add, 1);
  column->addLayout(buttons);
  Sheet* sheet = Sheet::open(this, content);
  field->setFocus();
  QPointer<Sheet> open = sheet;
  connect(cancel, &QPushButton::clicked, this, [open] {
    if (open) open->finish(ModalLayer::kDismissed);
  });
  const auto confirm = [this, open, field] {
    // Read before the sheet is finished, because the field lives inside it. Blank text just closes
    // the sheet.
    const QString answer = field->text().trimmed();
    if (open) open->finish(ModalLayer::kDismissed);
    if (answer.isEmpty()) return;
    // The sheet is already closed by now, so the outcome is told in a notice on the screen. The
    // typed ID is passed as a parameter to stay in the coroutine frame across the await, which the
    // lambda object itself does not outlive.
    platform::Background::detach(
        [](QPointer<GroupChannelScreen> self, QString member) -> QCoro::Task<void> {
          if (!self) co_return;
          auto adding = self->_logic->addMember(member);
          const auto failure = co_await std::move(adding);
          if (!self) co_return;
          if (failure) {
            hub::say(self, QStringLiteral("Failed: ") + *failure, std::chrono::seconds(4),
                     Notice::Kind::error);
          } else {
            hub::say(self, QStringLiteral("Member added"), std::chrono::seconds(4),
                     Notice::Kind::success);
          }
        }(this, answer),
        "GROUPS");
  };
  connect(add, &QPushButton::clicked, this, confirm);
  connect(field, &QLineEdit::returnPressed, this, confirm);
  return sheet;
}

QCoro::Task<void> GroupChannelScreen::confirmLeave() {
  // Taken before the first await: the screen may be destroyed while the dialog is open, and a bare
  // `this` could not tell.
  QPointer<GroupChannelScreen> self = this;
  Dialog::Options options;
  options.title = QStringLiteral("Leave Group?");
  options.text = QStringLiteral("You will leave \"") + _logic->groupName() +
                 QStringLiteral("\" and no longer receive messages.");
  options.confirmLabel = QStringLiteral("Leave");
  options.cancelLabel = QStringLiteral("Cancel");
  options.destructive = true;
  const bool yes = co_await Dialog::ask(this, options);
  if (!yes || !self) co_return;
  // If the request throws, the exception leaves this coroutine and the page is not popped; it
  // closes after the request has returned.
  co_await _logic->leave();
  if (!self) co_return;
  if (auto* navigator = Navigator::of(self)) navigator->pop();
}

}  // namespace mox::screens
