/*
 * Shows one forum post with its replies and a reply field, as a view over a ForumThreadLogic that
 * holds the post, the replies and the loading and sending flags. The constructor builds the fixed
 * parts from the post, connects to the logic's signals, then starts the load. From there `changed`
 * leads to _refresh, which picks the visible stack pages and rebuilds the reply rows. User actions
 * go the other way: refresh and send call the logic in detached coroutines.
 */
#include "messaging/forum_thread_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "messaging/hub_logic.h"
#include "messaging/hub_widgets.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "ui_kit/banner.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using json::Json;
using namespace mox::ui;

namespace {

constexpr int kReadingWidth = 760;

// Reads `created_at` as milliseconds since the epoch, to be compared with Clock::nowMs(). A
// missing value is passed on as no value and not as 0, which would count the age from 1970.
QString ageOf(const Json& map) {
  const auto at = json::optDouble(map, "created_at");
  return MessagesLogic::relTime(at ? std::optional<qint64>(qint64(*at)) : std::nullopt,
                                platform::Clock::nowMs());
}

// The row has no parent until the caller adds it to a layout. The two labels belong to the widget
// given to byline and are handed back so that their text can be changed later.
struct Byline {
  QHBoxLayout* line;
  QLabel* avatar;
  ElidedLabel* who;
};

// An avatar letter, a name and a time on one line.
Byline byline(QWidget* parent, const QString& letter, const QString& name, const QString& when,
              bool mono) {
  auto* line = new QHBoxLayout;
  line->setSpacing(space::xs);
  auto* avatar = hub::letterAvatar(letter, colors::raised, colors::gold, 24, parent);
  line->addWidget(avatar);
  auto* who = new ElidedLabel(1, parent);
  who->setObjectName(QStringLiteral("byline"));
  who->setFullText(name);
  who->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                         .arg(Theme::css(colors::textSecondary))
                         .arg(type::small));
  if (mono) who->setFont(Theme::monoFont(type::small));
  line->addWidget(who, 1);
  if (!when.isEmpty()) line->addWidget(hub::tinted(when, colors::textFaint, type::small, parent));
  return {line, avatar, who};
}

QLabel* bodyText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // With QLabel's default automatic format, text that looks like HTML would be rendered; this
  // shows it as typed.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                           .arg(Theme::css(colors::text))
                           .arg(type::body));
  return label;
}

}  // namespace

ForumThreadPage::ForumThreadPage(ForumThreadLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("forumThreadPage"));
  // The page becomes the logic's parent and deletes it with itself, so the caller must not delete
  // it or use it after the page is gone.
  _logic->setParent(this);
  const Json& post = _logic->post();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  const auto top = hub::pageBar(this, QStringLiteral("threadBar"), QStringLiteral("threadTitle"),
                                QStringLiteral("threadSubtitle"));
  QWidget* bar = top.bar;
  QHBoxLayout* barRow = top.row;
  top.title->setFullText(textOf(post, "title"));
  auto* refresh = iconButton(bar, QStringLiteral("refresh"), QStringLiteral("threadRefresh"),
                             QStringLiteral("Refresh"));
  connect(refresh, &QPushButton::clicked, this,
          [this] { platform::Background::detach(_logic->loadReplies(), "FORUM"); });
  barRow->addWidget(refresh);
  column->addWidget(bar);

  _body = new QStackedWidget(this);
  // The order of adding fixes the indices _refresh uses: 0 for this busy view, 1 for the thread.
  auto* loading = new BusyView(_body);
  loading->setObjectName(QStringLiteral("threadLoading"));
  _body->addWidget(loading);
  auto scroll = centredScroll(_body, QStringLiteral("threadScroll"), kReadingWidth);
  auto* content = new QVBoxLayout(scroll.content);
  content->setContentsMargins(0, 0, 0, 0);
  content->setSpacing(space::sm);
  auto* heading = textLabel(textOf(post, "title"), TextRole::headline, scroll.content);
  heading->setWordWrap(true);
  content->addWidget(heading);
  // Without a known name the text is a shortened ID, hence monospace. The age is worked out here
  // once, and a later author change leaves it as it is.
  const Byline author = byline(scroll.content, _logic->authorInitial(), _logic->authorText(),
                               ageOf(post), _logic->authorName().isEmpty());
  _authorAvatar = author.avatar;
  _authorText = author.who;
  content->addLayout(author.line);
  content->addWidget(divider(scroll.content));
  auto* text = bodyText(textOf(post, "content"), scroll.content);
  text->setObjectName(QStringLiteral("threadContent"));
  content->addWidget(text);
  content->addSpacing(space::sm);
  // Replies get a widget and layout of their own, so _refresh can clear them without touching the
  // post above.
  auto* replies = new QWidget(scroll.content);
  _replies = new QVBoxLayout(replies);
  _replies->setContentsMargins(0, 0, 0, 0);
  _replies->setSpacing(space::xs);
  content->addWidget(replies);
  content->addStretch(1);
  _body->addWidget(scroll.scroll);
  column->addWidget(_body, 1);

  auto* compose = new QWidget(this);
  auto* composeRow = new QHBoxLayout(compose);
  composeRow->setContentsMargins(space::md, space::xs, space::md, space::sm);
  composeRow->setSpacing(space::xs);
  _input = new QLineEdit(compose);
  _input->setObjectName(QStringLiteral("replyInput"));
  _input->setPlaceholderText(QStringLiteral("Write a reply…"));
  _input->setMinimumHeight(44);
  connect(_input, &QLineEdit::returnPressed, this, &ForumThreadPage::sendReply);
  composeRow->addWidget(_input, 1);
  _sendSlot = new QStackedWidget(compose);
  _sendSlot->setFixedSize(44, 44);
  auto* send = iconButton(_sendSlot, QStringLiteral("send"), QStringLiteral("replySend"),
                          QStringLiteral("Send reply"), 22);
  send->setIcon(Theme::icon(QStringLiteral("send"), 22, colors::teal));
  connect(send, &QPushButton::clicked, this, &ForumThreadPage::sendReply);
  _sendSlot->addWidget(send);
  _sendSlot->addWidget(new BusyIndicator(_sendSlot, 22));
  composeRow->addWidget(_sendSlot);
  column->addWidget(compose);

  connect(_logic, &ForumThreadLogic::changed, this, &ForumThreadPage::_refresh);
  // The field is emptied on this signal and not in sendReply, so the typed text stays until the
  // logic reports the reply as sent.
  connect(_logic, &ForumThreadLogic::replySent, this, [this] { _input->clear(); });
  connect(_logic, &ForumThreadLogic::authorChanged, this, [this] {
    _authorAvatar->setText(_logic->authorInitial());
    _authorText->setFullText(_logic->authorText());
    // A name reads in the body font; only the shortened ID is set in monospace.
    _authorText->setFont(_logic->authorName().isEmpty() ? Theme::monoFont(type::small)
                                                        : QFont());
  });
  _refresh();
  // Comes last: a QCoro task starts running inside the call, so signals it emits before its first
  // suspension need the widgets and connections above.
  platform::Background::detach(_logic->loadReplies(), "FORUM");
}

void ForumThreadPage::sendReply() {
  // The coroutine is a lambda without captures. Captures would die with the temporary lambda at
  // the end of this statement, while parameters are kept in the coroutine frame until it ends.
  platform::Background::detach(
      [](QPointer<ForumThreadPage> self, QString text) -> QCoro::Task<void> {
        if (!self) co_return;
        auto sending = self->_logic->sendReply(text);
        const auto failure = co_await std::move(sending);
        // The page may be closed while the reply travels, so `self` is tested again before the
        // failure text is shown on it.
        if (self && failure) {
          hub::say(self, *failure, std::chrono::seconds(4), Notice::Kind::error);
        }
      }(this, _input->text()),
      "FORUM");
}

void ForumThreadPage::_refresh() {
  _body->setCurrentIndex(_logic->loading() ? 0 : 1);
  _sendSlot->setCurrentIndex(_logic->sending() ? 1 : 0);
  // While loading, the old rows stay in place behind the busy view; they are replaced when a later
  // `changed` finds the loading finished. The stack indices are set before this return because
  // they must follow the flags in both cases.
  if (_logic->loading()) return;
  clearLayout(_replies);
  QWidget* parent = _replies->parentWidget();
  const auto& replies = _logic->replies();
  if (replies.empty()) {
    auto* none = textLabel(QStringLiteral("No replies yet. Start the conversation."),
                           TextRole::secondary, parent);
    none->setObjectName(QStringLiteral("threadNoReplies"));
    none->setWordWrap(true);
    _replies->addWidget(none);
    return;
  }
  auto* count = hub::tinted(MessagesLogic::countOf(qint64(replies.size()), QStringLiteral("reply"),
                                                   QStringLiteral("replies")),
                            colors::textFaint, type::small, parent, 700);
  count->setObjectName(QStringLiteral("threadReplyCount"));
  _replies->addWidget(count);
  for (size_t i = 0; i < replies.size(); ++i) {
    const Json& reply = replies[i];
    auto* card = new Card(parent);
    card->setObjectName(QStringLiteral("replyCard_%1").arg(i));
    card->body()->setContentsMargins(space::md, space::sm, space::md, space::sm);
    const QString author = textOf(reply, "author_id");
    // A reply shows its author as a shortened ID, hence the fixed `true` for monospace. Just the
    // row is used: replies are rebuilt and not updated in place, so no pointers to their labels
    // are kept.
    card->body()->addLayout(byline(card, ForumThreadLogic::replyInitial(author),
                                   ForumThreadLogic::truncateId(author), ageOf(reply), true)
                                .line);
    auto* text = bodyText(textOf(reply, "content"), card);
    text->setObjectName(QStringLiteral("replyText"));
    card->body()->addWidget(text);
    _replies->addWidget(card);
  }
}

}  // namespace mox::screens
