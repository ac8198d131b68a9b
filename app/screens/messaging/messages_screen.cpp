/*
 * Builds the messages hub: a tab bar over four stacked pages, a floating action button, and a
 * detail pane that appears on wide windows. User actions go to a MessagesLogic object; its change
 * signals come back to the _refresh methods, which rebuild the rows of a list from scratch instead
 * of patching them. A click on a row leads through openThread, openPost or openGroup to _openPage,
 * which either covers the hub or replaces the page beside the list. Sheets and reloads run as
 * detached coroutines, so they hold QPointers and test them after waiting. The constructor has to
 * build the pages before it connects the signals, and starts the logic last.
 */
#include "messaging/messages_screen.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

#include "messaging/contacts_screen.h"
#include "messaging/conversation_screen.h"
#include "messaging/forum_thread_page.h"
#include "messaging/group_channel_screen.h"
#include "messaging/hub_widgets.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "ui_kit/banner.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using json::Json;
using namespace mox::ui;

namespace {

// Passed both to centredScroll for the list columns and to placeFab for the action button, so the
// button is placed against the same column width as the rows.
constexpr int kListWidth = 760;
// From this width on the open conversation stands beside a list this wide.
constexpr int kSplitWidth = 900;
// An upper limit, not a fixed width: the panes share the window 1 to 2, so the stretch alone gives
// the list 300 of 900 pixels, and the limit takes hold from 1200 pixels on, where a third reaches
// 400.
constexpr int kSplitListWidth = 400;

// A scrolling list column of the tab; returns the layout rows go into.
QVBoxLayout* listIn(QWidget* page, const QString& objectName, QScrollArea** scrollOut = nullptr) {
  auto scroll = centredScroll(page, objectName, kListWidth);
  auto* rows = new QVBoxLayout(scroll.content);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(space::xxs);
  // Takes up the free height below the rows, so that a short list stays at the top instead of
  // spreading out. refill puts the same stretch back after clearing the layout.
  rows->addStretch(1);
  if (scrollOut) *scrollOut = scroll.scroll;
  return rows;
}

// Puts `rows` (built by `make`) into `layout`, before its closing stretch.
void refill(QVBoxLayout* layout, int count, const std::function<QWidget*(int)>& make) {
  // The old rows go before new ones are made, so nothing may keep a pointer to a row across a
  // refresh. With a count of 0 just the stretch is left.
  clearLayout(layout);
  for (int i = 0; i < count; ++i) layout->addWidget(make(i));
  layout->addStretch(1);
}

QWidget* refreshRow(QWidget* parent, const QString& objectName, std::function<void()> onClick) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(space::lg, space::xs, space::lg, 0);
  line->addStretch(1);
  auto* refresh = iconButton(row, QStringLiteral("refresh"), objectName,
                             QStringLiteral("Refresh"), 20);
  // The row is the context of the connection, so the handler is dropped together with the row. The
  // handler is moved in and may carry its own captures, such as the screen.
  QObject::connect(refresh, &QPushButton::clicked, row, std::move(onClick));
  line->addWidget(refresh);
  return row;
}

QLabel* sheetTitle(const QString& text, QWidget* parent) {
  return textLabel(text, TextRole::title, parent);
}

// Starts hidden and empty. The sheets hide it again when a new attempt begins and fill it before
// showing it when that attempt fails, so an old message does not stand beside a running spinner.
QLabel* errorLine(QWidget* parent, const QString& objectName) {
  auto* error = hub::tinted({}, colors::red, type::small, parent);
  error->setObjectName(objectName);
  error->setWordWrap(true);
  error->hide();
  return error;
}

// A primary button that turns into a spinner while something runs.
struct BusyButton {
  // Plain pointers to widgets owned by the parent. Copies of this struct therefore steer the same
  // button, and are usable just as long as the sheet holding it lives.
  QStackedWidget* slot;
  QPushButton* button;
  // Index 0 is the button and 1 the spinner, in the order busyButton adds them. The button is
  // disabled as well as covered, so a second submit cannot start while the first one runs.
  void setBusy(bool busy) const {
    slot->setCurrentIndex(busy ? 1 : 0);
    button->setEnabled(!busy);
  }
};

BusyButton busyButton(const QString& label, const QString& objectName, QWidget* parent) {
  auto* slot = new QStackedWidget(parent);
  auto* button = new QPushButton(label, slot);
  button->setObjectName(objectName);
  button->setMinimumHeight(44);
  Theme::setRole(button, ButtonRole::primary);
  // Has to be added before the spinner page: setBusy picks the pages by index, and the first page
  // added is also the one shown at the start.
  slot->addWidget(button);
  auto* waiting = new QWidget(slot);
  auto* centre = new QHBoxLayout(waiting);
  centre->setContentsMargins(0, 0, 0, 0);
  auto* spinner = new BusyIndicator(waiting, 24);
  spinner->setObjectName(objectName + QStringLiteral("Busy"));
  centre->addWidget(spinner, 0, Qt::AlignCenter);
  slot->addWidget(waiting);
  // The stack keeps the height of the button in both states, so the sheet does not jump when the
  // spinner takes its place.
  slot->setFixedHeight(44);
  return {slot, button};
}

// A row of a hub list: a round letter avatar, the name with a time at its right, and one
// line under it (an icon may lead it). The caller styles the parts and adds to `row`.
struct Tile {
  // `row` is the line that holds the name, not the outer layout with the avatar: a widget added to
  // it lands to the right of the name. `under` is the second line, where callers append a badge or
  // insert an icon in front.
  QPushButton* button;
  QHBoxLayout* row;
  QHBoxLayout* under;
  ElidedLabel* title;
  ElidedLabel* line;
};

Tile tile(const QString& objectName, QWidget* parent, const QString& name, const QString& fallback,
          const QColor& fill, const QColor& ink, const QString& prefix) {
  auto* button = hub::rowButton(objectName, parent, 64);
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
  row->setSpacing(space::sm);
  // The avatar shows the first character in upper case, so "anna" gives "A". An empty name has no
  // first character and takes the fallback letter instead.
  row->addWidget(hub::letterAvatar(name.isEmpty() ? fallback : name.left(1).toUpper(), fill, ink,
                                   44, button));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* top = new QHBoxLayout;
  auto* title = new ElidedLabel(1, button);
  // The prefix keeps the object names of the lists apart: "conversation" gives "conversationName"
  // and "group" gives "groupName".
  title->setObjectName(prefix + QStringLiteral("Name"));
  title->setFullText(name);
  passClicks(title);
  // The title takes the spare width, which pushes whatever the caller adds later, such as the
  // time, to the right edge and lets a long name be cut short first.
  top->addWidget(title, 1);
  texts->addLayout(top);
  auto* under = new QHBoxLayout;
  under->setSpacing(space::xxs);
  auto* line = new ElidedLabel(1, button);
  passClicks(line);
  under->addWidget(line, 1);
  texts->addLayout(under);
  row->addLayout(texts, 1);
  // The second member is `top`, not the local `row`: callers add to the name's line. The values
  // must stay in the order of the struct's fields, since two of them have the same type and a swap
  // would still compile.
  return {button, top, under, title, line};
}

QString textStyle(const QColor& color, int size, int weight = 400) {
  return QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
      .arg(Theme::css(color))
      .arg(size)
      .arg(weight);
}

}  // namespace

// Supplies the standard page factories. Each closure copies the own ID, and where needed the net,
// because it runs long after this call has returned. sendMox gets no value here; the constructor
// hands on whatever the caller put there.
HubPages HubPages::defaults(const QString& ownId, const HubNet& net) {
  HubPages pages;
  pages.conversation = [ownId](const QString& peer) { return new MoxLinkScreen(ownId, peer); };
  pages.groupChannel = [ownId, net](const Json& group) {
    // A group record without a name is titled "Group", and one without a member count opens with
    // 0. The count is read as a double and then cut to a whole number, so 12.0 becomes 12.
    return new GroupChannelScreen(ownId, textOf(group, "group_id"),
                                  json::find(group, "name") ? textOf(group, "name")
                                                            : QStringLiteral("Group"),
                                  qint64(json::optDouble(group, "member_count").value_or(0)), net);
  };
  pages.forumThread = [ownId, net](const Json& post, const QString& authorName,
                                   std::function<void()> changed) {
    // The thread's logic is created here and handed to its page. openPost later looks for it among
    // the page's children to keep the author's name current.
    return new ForumThreadPage(
        new ForumThreadLogic(ownId, post, authorName, std::move(changed), net));
  };
  return pages;
}

MessagesScreen::MessagesScreen(const QString& ownId, HubNet net, HubPages pages, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("messages_tab"));
  // Made before `net` is moved into the logic below; afterwards the defaults would be built from a
  // moved-from value. Each factory is replaced on its own, so a caller may supply one page and
  // keep the standard ones for the rest.
  const HubPages fallback = HubPages::defaults(ownId, net);
  if (!pages.conversation) pages.conversation = fallback.conversation;
  if (!pages.groupChannel) pages.groupChannel = fallback.groupChannel;
  if (!pages.forumThread) pages.forumThread = fallback.forumThread;
  _pages = std::move(pages);
  _logic = new MessagesLogic(ownId, std::move(net), this);

  // On a wide window the list and the open conversation stand side by side; narrower, the
  // conversation covers the hub as a page of its own.
  auto* split = new QHBoxLayout(this);
  split->setContentsMargins(0, 0, 0, 0);
  split->setSpacing(0);
  _listPane = new QWidget(this);
  _listPane->setObjectName(QStringLiteral("messagesListPane"));
  split->addWidget(_listPane, 1);
  _detail = new Navigator(this);
  _detail->setObjectName(QStringLiteral("messagesDetail"));
  _detail->setStyleSheet(QStringLiteral("#messagesDetail { border-left: 1px solid %1; }")
                             .arg(Theme::css(colors::border)));
  auto* choose = new EmptyView(_detail);
  choose->setObjectName(QStringLiteral("messagesDetailEmpty"));
  choose->set(QStringLiteral("forum"), QStringLiteral("No conversation open"),
              QStringLiteral("Choose a conversation on the left, or start a new one."));
  // The placeholder is the bottom page of the detail pane and is remembered as _detailRoot. Going
  // back to it with popUntil is how _openPage and resizeEvent close the open conversation.
  _detail->push(choose, Navigator::Fade{0});
  _detailRoot = choose;
  // The explicit hide is what makes splitView() answer false at first. Without it the screen would
  // count as split before its width has been looked at.
  _detail->hide();
  split->addWidget(_detail, 2);

  auto* column = new QVBoxLayout(_listPane);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = textLabel(QStringLiteral("Messages"), TextRole::headline, this);
  header->setObjectName(QStringLiteral("messagesTitle"));
  header->setFixedHeight(64);
  header->setContentsMargins(space::lg, 0, space::lg, 0);
  column->addWidget(header);

  _tabBar = new QTabBar(this);
  _tabBar->setObjectName(QStringLiteral("messagesTabs"));
  // The order of the labels must match the order in which pages are added to _tabs and the tab
  // numbers of MessagesLogic, because the index travels unchanged from the bar through the logic
  // to the stack.
  for (const char* label : {"MOX Speak", "Contacts", "MOX Enclave", "Groups"}) {
    _tabBar->addTab(QString::fromUtf8(label));
  }
  _tabBar->setExpanding(true);
  _tabBar->setDrawBase(false);
  _tabBar->setUsesScrollButtons(false);
  _tabBar->setElideMode(Qt::ElideRight);
  _tabBar->setStyleSheet(
      QStringLiteral("QTabBar::tab { background: transparent; color: %1; padding: 10px 6px;"
                     " border: none; border-bottom: 2px solid transparent; font-weight: 600; }"
                     "QTabBar::tab:selected { color: %2; border-bottom: 2px solid %2; }")
          .arg(Theme::css(colors::textSecondary), Theme::css(colors::gold)));
  column->addWidget(_tabBar);

  _tabs = new QStackedWidget(this);
  _tabs->addWidget(_buildSpeakTab());
  // The contacts page brings its own logic, so the refresh methods here do not touch it. It
  // receives a copy of the conversation factory, which is why _pages has to be complete before
  // this point.
  _contacts = new ContactsScreen(new ContactsLogic(ownId), _pages.conversation, _pages.sendMox,
                                 _tabs);
  _tabs->addWidget(_contacts);
  _tabs->addWidget(_buildForumTab());
  _tabs->addWidget(_buildGroupsTab());
  column->addWidget(_tabs, 1);

  // Belongs to the screen rather than to the list pane and is created after both panes, so it is
  // stacked above them. Its position has to be set by hand with placeFab, since it is in no
  // layout.
  _fab = hub::fab(QStringLiteral("edit"), QStringLiteral("messagesAction"),
                  QStringLiteral("New message"), this);
  _listPane->installEventFilter(this);
  // One button serves three tabs, and the tab is asked for at the moment of the click. The
  // contacts tab falls to the default branch, where _refreshFab also hides the button.
  connect(_fab, &QPushButton::clicked, this, [this] {
    switch (_logic->tab()) {
      case MessagesLogic::speakTab:
        showNewConversationSheet();
        break;
      case MessagesLogic::enclaveTab:
        showNewPostSheet();
        break;
      case MessagesLogic::groupsTab:
        showNewGroupSheet();
        break;
      default:
        break;
    }
  });

  // The bar does not switch the pages itself. It tells the logic, and the page and the action
  // button change when tabChanged comes back, so the logic's tab and the visible page stay in
  // step.
  connect(_tabBar, &QTabBar::currentChanged, _logic, &MessagesLogic::setTab);
  connect(_logic, &MessagesLogic::tabChanged, this, [this](int tab) {
    _tabs->setCurrentIndex(tab);
    _refreshFab();
  });
  connect(_logic, &MessagesLogic::conversationsChanged, this,
          &MessagesScreen::_refreshConversations);
  // Conversation titles and post authors are looked up with contactName while their rows are
  // built, so a new name needs both lists rebuilt. Group tiles carry the name from their own
  // record and are left alone.
  connect(_logic, &MessagesLogic::namesChanged, this, [this] {
    _refreshConversations();
    _refreshForum();
  });
  // Whether the enclave is active can change with the forum data, and the visibility of the post
  // button depends on it, so the button is refreshed along with the posts.
  connect(_logic, &MessagesLogic::forumChanged, this, [this] {
    _refreshForum();
    _refreshFab();
  });
  connect(_logic, &MessagesLogic::groupsChanged, this, &MessagesScreen::_refreshGroups);
  // Draws the starting state by hand, as no signal has arrived yet. start() comes after this, so
  // that whatever it emits finds the connections made and the widgets in place.
  _refreshConversations();
  _refreshForum();
  _refreshGroups();
  _refreshFab();
  _logic->start();
}

MessagesScreen::~MessagesScreen() = default;

bool MessagesScreen::splitView() const {
  // isHidden() reports whether the pane itself was hidden, not whether it can be seen right now.
  // The answer therefore stays right while another screen covers this one; isVisible() would turn
  // false then.
  return !_detail->isHidden();
}

void MessagesScreen::resizeEvent(QResizeEvent*) {
  // Work is done just when the limit of 900 is crossed. Going from 950 to 1000 changes nothing,
  // while going from 1000 to 899 hides the pane, frees the list from its maximum width and closes
  // the open page.
  const bool split = width() >= kSplitWidth;
  if (split != splitView()) {
    _detail->setVisible(split);
    _listPane->setMaximumWidth(split ? kSplitListWidth : QWIDGETSIZE_MAX);
    // Narrowed: the conversation beside the list closes (the list shows which was open).
    if (!split) _detail->popUntil(_detailRoot);
  }
  // The action button follows the list pane's own resizing (eventFilter).
}

// The list takes its split width only once the layout has run after the window widened: the
// action button follows the list's own size, or it would stand across the open conversation.
bool MessagesScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _listPane && event->type() == QEvent::Resize) {
    hub::placeFab(_fab, _listPane, kListWidth);
  }
  // The event is passed on rather than swallowed, so the list pane still handles its own resize
  // after the button has been moved.
  return QWidget::eventFilter(watched, event);
}

void MessagesScreen::_refreshFab() {
  switch (_logic->tab()) {
    case MessagesLogic::speakTab:
      _fab->setIcon(Theme::icon(QStringLiteral("edit"), 26, colors::textOnAccent));
      _fab->setToolTip(QStringLiteral("New message"));
      _fab->setVisible(true);
      break;
    case MessagesLogic::enclaveTab:
      _fab->setIcon(Theme::icon(QStringLiteral("add"), 28, colors::textOnAccent));
      _fab->setToolTip(QStringLiteral("New post"));
      // Posting is offered just while the enclave is active, which leaves the button hidden on the
      // locked page. The other two tabs show theirs regardless of what has loaded.
      _fab->setVisible(_logic->enclaveActive());
      break;
    case MessagesLogic::groupsTab:
      _fab->setIcon(Theme::icon(QStringLiteral("group_add"), 26, colors::textOnAccent));
      _fab->setToolTip(QStringLiteral("New group"));
      _fab->setVisible(true);
      break;
    default:
      _fab->setVisible(false);
  }
  // The button has an icon and no text, so the tooltip set above doubles as its name for screen
  // readers. It must be copied after the switch or it would name the previous tab's action.
  _fab->setAccessibleName(_fab->toolTip());
  hub::placeFab(_fab, _listPane, kListWidth);
}

// ---- MOX Speak

QWidget* MessagesScreen::_buildSpeakTab() {
  _speak = new QStackedWidget(this);
  _speak->setObjectName(QStringLiteral("speakTab"));
  auto* empty = new EmptyView(_speak);
  empty->setObjectName(QStringLiteral("speakEmpty"));
  empty->set(QStringLiteral("forum"), QStringLiteral("No conversations yet"),
             QStringLiteral("Tap the pencil button to start\na secure conversation."));
  _speak->addWidget(empty);
  auto* page = new QWidget(_speak);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  QScrollArea* scroll = nullptr;
  _conversationRows = listIn(page, QStringLiteral("conversationList"), &scroll);
  column->addWidget(scroll);
  _speak->addWidget(page);
  return _speak;
}

void MessagesScreen::_refreshConversations() {
  const auto& list = _logic->conversations();
  // Page 0 is the empty view and page 1 the list, in the order _buildSpeakTab adds them. There is
  // no loading page: a list that has not been filled yet looks the same as one without
  // conversations.
  _speak->setCurrentIndex(list.empty() ? 0 : 1);
  refill(_conversationRows, int(list.size()),
         [this](int i) { return _conversationTile(i, _conversationRows->parentWidget()); });
}

// Builds one row from the conversation at `index`. Unread messages change the weight and colour of
// the name, time and preview together. The time and the badge are left out when their text comes
// back empty, so no blank label takes up room.
QWidget* MessagesScreen::_conversationTile(int index, QWidget* parent) {
  const auto& c = _logic->conversations()[size_t(index)];
  const QString name = _logic->contactName(c.participantId);
  const bool unread = c.unreadCount > 0;
  Tile t = tile(QStringLiteral("conversationTile_%1").arg(index), parent, name,
                QStringLiteral("?"), colors::tealTint, colors::teal,
                QStringLiteral("conversation"));
  t.title->setStyleSheet(textStyle(colors::text, type::bodyLarge, unread ? 700 : 500));
  const QString when = MessagesLogic::relTime(c.lastMessageAt, platform::Clock::nowMs());
  if (!when.isEmpty()) {
    auto* time = hub::tinted(when, unread ? colors::gold : colors::textFaint, type::small,
                             t.button, unread ? 700 : 400);
    time->setObjectName(QStringLiteral("conversationTime"));
    passClicks(time);
    t.row->addWidget(time);
  }
  t.line->setObjectName(QStringLiteral("conversationPreview"));
  t.line->setFullText(c.lastMessagePreview.value_or(QString()));
  t.line->setStyleSheet(textStyle(unread ? colors::text : colors::textSecondary, type::body));
  const QString count = MessagesLogic::unreadBadge(c.unreadCount);
  if (!count.isEmpty()) {
    auto* mark = hub::badge(count, t.button);
    mark->setObjectName(QStringLiteral("conversationBadge"));
    t.under->addWidget(mark);
  }
  // A copy, because `c` refers into the logic's list, which may have been replaced by the time the
  // row is clicked.
  const QString peer = c.participantId;
  connect(t.button, &QPushButton::clicked, this, [this, peer] { openThread(peer); });
  return t.button;
}

void MessagesScreen::openThread(const QString& peerId) {
  if (!_pages.conversation) return;
  // The callback runs when the page closes, possibly after this screen and its logic are gone. The
  // QPointer then reads null and the reload is skipped.
  QPointer<MessagesLogic> logic = _logic;
  const auto reload = [logic] {
    if (logic) platform::Background::detach(logic->loadConversations(), "HUB");
  };
  // Tiles, the new message sheet and the recent contacts open conversations through here, so
  // closing one reloads the list whichever way it was opened.
  _openPage(_pages.conversation(peerId), reload);
}

Sheet* MessagesScreen::showNewConversationSheet() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("newConversationSheet"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  column->addWidget(sheetTitle(QStringLiteral("New Message"), content));
  auto* field = hub::idField(QStringLiteral("MOX-XXXXXXXXXXXXXXXX"),
                             QStringLiteral("newConversationId"), content);
  column->addWidget(field);
  // What is wrong with the ID stands under it, where the citizen is typing.
  auto* fault = fieldError(QStringLiteral("newConversationIdError"), content);
  column->addWidget(fault);
  // textEdited fires for typing but not for text set by code, so the message under the field
  // disappears as soon as the citizen starts to correct the ID.
  connect(field, &QLineEdit::textEdited, fault, [fault] { showFieldError(fault, QString()); });
  auto* recent = new QWidget(content);
  recent->setObjectName(QStringLiteral("recentContacts"));
  auto* recentRows = new QVBoxLayout(recent);
  recentRows->setContentsMargins(0, 0, 0, 0);
  recentRows->setSpacing(0);
  recent->hide();
  column->addWidget(recent);
  auto* open = new QPushButton(QStringLiteral("Open Conversation"), content);
  open->setObjectName(QStringLiteral("openConversation"));
  open->setMinimumHeight(44);
  Theme::setRole(open, ButtonRole::primary);
  column->addWidget(open);

  Sheet* sheet = Sheet::open(this, content);
  QPointer<Sheet> alive = sheet;
  field->setFocus();
  // Runs for the button and for the return key. An ID that cannot be read leaves the sheet open
  // with the message under the field. Otherwise the ID is already held as a value of its own, so
  // the sheet with its field can close before the conversation opens.
  const auto submit = [this, field, fault, alive] {
    const auto id = MessagesLogic::citizenIdFrom(field->text());
    if (!id) {
      showFieldError(fault, MessagesLogic::kInvalidId);
      return;
    }
    if (alive) alive->finish(ModalLayer::kDismissed);
    openThread(*id);
  };
  connect(open, &QPushButton::clicked, this, submit);
  connect(field, &QLineEdit::returnPressed, this, submit);

  // The first contacts, once the store has answered.
  QPointer<QWidget> recentBox = recent;
  // The lambda captures nothing and takes what it needs as parameters. Parameters are copied into
  // the coroutine and live until it ends, while captures would vanish with the temporary lambda at
  // its first wait.
  platform::Background::detach(
      [](QPointer<MessagesScreen> self, QPointer<Sheet> openSheet,
         QPointer<QWidget> box) -> QCoro::Task<void> {
        auto reading = MessagesLogic::recentContacts();
        const auto contacts = co_await std::move(reading);
        // The citizen may have closed the sheet or left the screen during the wait, so the
        // pointers are tested before a widget is touched. Without contacts the box simply stays
        // hidden.
        if (!self || !openSheet || !box || contacts.empty()) co_return;
        // The cast relies on the box having been given a QVBoxLayout where it was created; another
        // kind of layout there has to be changed here too.
        auto* rows = static_cast<QVBoxLayout*>(box->layout());
        rows->addWidget(textLabel(QStringLiteral("Recent contacts"), TextRole::secondary, box));
        for (size_t i = 0; i < contacts.size(); ++i) {
          const auto& contact = contacts[i];
          auto* row = hub::rowButton(QStringLiteral("recentContact_%1").arg(i), box, 48);
          auto* texts = new QVBoxLayout(row);
          texts->setContentsMargins(space::sm, space::xxs, space::sm, space::xxs);
          texts->setSpacing(0);
          // The citizen's own label wins over the nickname, but an empty label counts as none, so
          // the row does not end up without a name.
          auto* label = textLabel(contact.customLabel && !contact.customLabel->isEmpty()
                                      ? *contact.customLabel
                                      : contact.nickname,
                                  TextRole::body, row);
          passClicks(label);
          texts->addWidget(label);
          auto* id = textLabel(MessagesLogic::truncateId(contact.quendalId), TextRole::mono, row);
          id->setFont(Theme::monoFont(type::small));
          passClicks(id);
          texts->addWidget(id);
          rows->addWidget(row);
          // Copied for the click handler, since the contact list belongs to the coroutine and is
          // gone once it finishes.
          const QString peer = contact.quendalId;
          QObject::connect(row, &QPushButton::clicked, self, [self, openSheet, peer] {
            if (openSheet) openSheet->finish(ModalLayer::kDismissed);
            if (self) self->openThread(peer);
          });
        }
        box->show();
      }(this, alive, recentBox),
      "HUB");
  return sheet;
}

// ---- MOX Enclave

QWidget* MessagesScreen::_buildForumTab() {
  // The order in which the four pages are added is the numbering _refreshForum uses: 0 loading, 1
  // locked, 2 live without posts, 3 the posts. A page inserted in between shifts the ones after
  // it.
  _forum = new QStackedWidget(this);
  _forum->setObjectName(QStringLiteral("forumTab"));
  auto* loading = new BusyView(_forum);
  loading->setObjectName(QStringLiteral("forumLoading"));
  _forum->addWidget(loading);

  auto* locked = new QWidget(_forum);
  locked->setObjectName(QStringLiteral("forumLocked"));
  auto* lockedColumn = new QVBoxLayout(locked);
  lockedColumn->setContentsMargins(space::xl, space::xl, space::xl, space::xl);
  lockedColumn->setSpacing(space::xs);
  lockedColumn->addStretch(1);
  auto* lockIcon = Theme::iconLabel(QStringLiteral("lock"), 34, colors::gold, locked);
  lockIcon->setObjectName(QStringLiteral("forumLockIcon"));
  lockIcon->setAlignment(Qt::AlignCenter);
  lockIcon->setFixedSize(72, 72);
  // The radius is half of the fixed 72 pixels, which turns the square label into a circle. Change
  // both together.
  lockIcon->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 36px;")
                              .arg(Theme::css(colors::gold), Theme::css(colors::goldTint)));
  lockedColumn->addWidget(lockIcon, 0, Qt::AlignHCenter);
  auto* lockedTitle = textLabel(QStringLiteral("MOX Enclave"), TextRole::title, locked);
  lockedTitle->setAlignment(Qt::AlignHCenter);
  lockedColumn->addWidget(lockedTitle);
  auto* lockedText = textLabel(QStringLiteral("MOX Enclave is activated by citizen governance.\n"
                                              "Visit the Constitution tab and vote to bring it "
                                              "live."),
                               TextRole::secondary, locked);
  lockedText->setAlignment(Qt::AlignHCenter);
  lockedText->setWordWrap(true);
  lockedColumn->addWidget(lockedText);
  auto* needed = hub::tinted(QStringLiteral("Only 2 citizens needed to activate."), colors::gold,
                             type::body, locked, 600);
  needed->setAlignment(Qt::AlignHCenter);
  needed->setWordWrap(true);
  lockedColumn->addWidget(needed);
  auto* check = new QPushButton(QStringLiteral("Pull down or tap to check relay"), locked);
  check->setObjectName(QStringLiteral("forumCheck"));
  check->setIcon(Theme::icon(QStringLiteral("refresh"), 18, colors::gold));
  Theme::setRole(check, ButtonRole::text);
  connect(check, &QPushButton::clicked, this,
          [this] { platform::Background::detach(_logic->loadForum(), "HUB"); });
  lockedColumn->addWidget(check, 0, Qt::AlignHCenter);
  lockedColumn->addStretch(1);
  _forum->addWidget(locked);

  const auto reload = [this] { platform::Background::detach(_logic->loadForum(), "HUB"); };
  auto* empty = new QWidget(_forum);
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->setContentsMargins(0, 0, 0, 0);
  // The empty page needs a refresh row of its own, because the one above the posts sits on another
  // page of the stack and cannot be reached from here.
  emptyColumn->addWidget(refreshRow(empty, QStringLiteral("forumRefreshEmpty"), reload));
  auto* emptyView = new EmptyView(empty);
  emptyView->setObjectName(QStringLiteral("forumEmpty"));
  emptyView->set(QStringLiteral("forum"), QStringLiteral("MOX Enclave is live!"),
                 QStringLiteral("No posts yet. Be the first citizen to open the Enclave."));
  emptyColumn->addWidget(emptyView, 1);
  _forum->addWidget(empty);

  auto* list = new QWidget(_forum);
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(0, 0, 0, 0);
  listColumn->setSpacing(0);
  listColumn->addWidget(refreshRow(list, QStringLiteral("forumRefresh"), reload));
  QScrollArea* scroll = nullptr;
  _postRows = listIn(list, QStringLiteral("postList"), &scroll);
  _postRows->setSpacing(space::sm);
  listColumn->addWidget(scroll, 1);
  _forum->addWidget(list);
  return _forum;
}

void MessagesScreen::_refreshForum() {
  const auto& posts = _logic->posts();
  // The order of the tests matters: loading comes before the lock, and the lock before the posts.
  // While a reload runs with five posts known, page 0 shows; afterwards an active enclave gives
  // page 3, or page 2 if the posts are gone.
  if (_logic->forumLoading()) {
    _forum->setCurrentIndex(0);
  } else if (!_logic->enclaveActive()) {
    _forum->setCurrentIndex(1);
  } else {
    _forum->setCurrentIndex(posts.empty() ? 2 : 3);
  }
  // The cards are rebuilt whichever page is showing, so their indices match the logic's list when
  // the page with the posts comes up.
  refill(_postRows, int(posts.size()),
         [this](int i) { return _postCard(i, _postRows->parentWidget()); });
}

QWidget* MessagesScreen::_postCard(int index, QWidget* parent) {
  const Json& post = _logic->posts()[size_t(index)];
  auto* card = cardButton(QStringLiteral("postCard_%1").arg(index), parent, 72);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(space::md, space::sm, space::md, space::sm);
  column->setSpacing(space::xs);
  auto* title = new ElidedLabel(2, card);
  title->setObjectName(QStringLiteral("postTitle"));
  title->setFullText(textOf(post, "title"));
  title->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: 600;")
                           .arg(Theme::css(colors::text))
                           .arg(type::bodyLarge));
  passClicks(title);
  column->addWidget(title);
  const QString author = _logic->contactName(textOf(post, "author_id"));
  auto* byline = new QHBoxLayout;
  byline->setSpacing(space::xs);
  byline->addWidget(hub::letterAvatar(author.isEmpty() ? QStringLiteral("?")
                                                       : author.left(1).toUpper(),
                                      colors::raised, colors::gold, 22, card));
  auto* name = new ElidedLabel(1, card);
  name->setObjectName(QStringLiteral("postAuthor"));
  name->setFullText(author);
  name->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                          .arg(Theme::css(colors::textSecondary))
                          .arg(type::small));
  passClicks(name);
  byline->addWidget(name, 1);
  const auto created = json::optDouble(post, "created_at");
  // The time arrives as a double; milliseconds since 1970 are far below 2^53, so the conversion to
  // a whole number loses nothing. A post without a time passes nullopt on, and an empty text adds
  // no label.
  const QString when = MessagesLogic::relTime(
      created ? std::optional<qint64>(qint64(*created)) : std::nullopt, platform::Clock::nowMs());
  if (!when.isEmpty()) {
    auto* time = hub::tinted(when, colors::textFaint, type::small, card);
    passClicks(time);
    byline->addWidget(time);
  }
  column->addLayout(byline);
  const auto replies = qint64(json::optDouble(post, "reply_count").value_or(0));
  // A missing reply count reads as 0, and such a card gets no reply line at all.
  if (replies > 0) {
    auto* line = new QHBoxLayout;
    line->setSpacing(space::xxs);
    auto* icon = Theme::iconLabel(QStringLiteral("chat_bubble_outline"), 14, colors::teal, card);
    passClicks(icon);
    line->addWidget(icon);
    auto* count = hub::tinted(
        MessagesLogic::countOf(replies, QStringLiteral("reply"), QStringLiteral("replies")),
        colors::teal, type::small, card);
    count->setObjectName(QStringLiteral("postReplies"));
    passClicks(count);
    line->addWidget(count);
    line->addStretch(1);
    column->addLayout(line);
  }
  connect(card, &QPushButton::clicked, this, [this, index] { openPost(index); });
  return card;
}

void MessagesScreen::openPost(int index) {
  // The index comes from a card or a caller and is checked against the list as it stands now,
  // which may be shorter than when the card was drawn. An index out of range does nothing.
  if (!_pages.forumThread || index < 0 || index >= int(_logic->posts().size())) return;
  // Copied rather than referenced: a reload started from the open page can replace the list this
  // record came from.
  const Json post = _logic->posts()[size_t(index)];
  const QString authorId = textOf(post, "author_id");
  const QString author = _logic->contactName(authorId);
  QPointer<MessagesLogic> logic = _logic;
  QWidget* page = _pages.forumThread(post, author, [logic] {
    if (logic) platform::Background::detach(logic->loadForum(), "HUB");
  });
  // The page names the author by the hub's rule, also when a better name arrives while it is
  // open (a palm name before a nickname).
  if (auto* thread = page ? page->findChild<ForumThreadLogic*>() : nullptr) {
    // The thread is the context, so the connection ends with the page. If the page has no such
    // child, as a page from a caller's factory may not, the post still opens and its author's name
    // is just not updated.
    connect(_logic, &MessagesLogic::namesChanged, thread, [logic, thread, authorId] {
      if (logic) thread->setAuthorName(logic->contactName(authorId));
    });
  }
  // No callback for closing: the forum is reloaded through the function given to the page above,
  // when the page itself calls it.
  _openPage(page, {});
}

Sheet* MessagesScreen::showNewPostSheet() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("newPostSheet"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  column->addWidget(sheetTitle(QStringLiteral("New Enclave Post"), content));
  auto* title = new QLineEdit(content);
  title->setObjectName(QStringLiteral("newPostTitle"));
  title->setPlaceholderText(QStringLiteral("Title"));
  title->setMinimumHeight(44);
  column->addWidget(title);
  auto* text = new QPlainTextEdit(content);
  text->setObjectName(QStringLiteral("newPostText"));
  text->setPlaceholderText(QStringLiteral("What's on your mind?"));
  // Room for four lines of text plus 24 pixels for the frame and margins: with a line spacing of
  // 18 that makes 18 * 4 + 24 = 96.
  text->setFixedHeight(QFontMetrics(text->font()).lineSpacing() * 4 + 24);
  column->addWidget(text);
  auto* error = errorLine(content, QStringLiteral("newPostError"));
  column->addWidget(error);
  const BusyButton post = busyButton(QStringLiteral("Post"), QStringLiteral("newPostSubmit"),
                                     content);
  column->addWidget(post.slot);
  Sheet* sheet = Sheet::open(this, content);
  title->setFocus();
  QPointer<Sheet> alive = sheet;
  connect(post.button, &QPushButton::clicked, this, [this, title, text, error, post, alive] {
    const QString heading = title->text().trimmed();
    const QString body = text->toPlainText().trimmed();
    // A title or text made of blanks counts as empty after trimming. Nothing is sent then, and the
    // sheet stays as it is without a message.
    if (heading.isEmpty() || body.isEmpty()) return;
    post.setBusy(true);
    error->hide();
    // As with the recent contacts, the coroutine gets its values as parameters so that they
    // outlast the handler. The trimmed texts are copies, so typing on during the wait does not
    // change the post being sent.
    platform::Background::detach(
        [](QPointer<MessagesLogic> logic, QPointer<Sheet> openSheet, QLabel* errorLabel,
           BusyButton postButton, QString postHeading, QString postBody) -> QCoro::Task<void> {
          if (!logic) co_return;
          auto posting = logic->createPost(postHeading, postBody);
          const auto failure = co_await std::move(posting);
          // The error label and the button belong to the sheet, so its pointer guards them too. If
          // the sheet was closed meanwhile, the result is dropped; closing it does not call the
          // post back.
          if (!openSheet) co_return;
          postButton.setBusy(false);
          // createPost hands back a text when it failed and nothing on success. On failure the
          // sheet remains with the title and text still in it, ready for another try.
          if (!failure) {
            openSheet->finish(ModalLayer::kDismissed);
            co_return;
          }
          errorLabel->setText(*failure);
          errorLabel->show();
        }(_logic, alive, error, post, heading, body),
        "HUB");
  });
  return sheet;
}

// ---- Groups

QWidget* MessagesScreen::_buildGroupsTab() {
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("groupsTab"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The refresh row stands above the state stack rather than inside one of its pages, so it can be
  // used while loading, with no groups and with a full list alike.
  column->addWidget(refreshRow(page, QStringLiteral("groupsRefresh"), [this] {
    platform::Background::detach(_logic->loadGroups(), "HUB");
  }));
  _groups = new StateStack(page);
  _groups->setObjectName(QStringLiteral("groupsState"));
  auto* list = new QWidget;
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(0, 0, 0, 0);
  QScrollArea* scroll = nullptr;
  _groupRows = listIn(list, QStringLiteral("groupList"), &scroll);
  listColumn->addWidget(scroll);
  _groups->setContent(list);
  column->addWidget(_groups, 1);
  return page;
}

void MessagesScreen::_refreshGroups() {
  const auto& groups = _logic->groups();
  // Loading is tested first, so a reload hides the groups already known until it is done. The
  // tiles are still rebuilt below, and showContent() then brings up a finished list.
  if (_logic->groupsLoading()) {
    _groups->showLoading();
  } else if (groups.empty()) {
    _groups->showEmpty(QStringLiteral("groups"), QStringLiteral("No groups yet"),
                       QStringLiteral("Tap the + button to create\na group conversation."));
  } else {
    _groups->showContent();
  }
  refill(_groupRows, int(groups.size()),
         [this](int i) { return _groupTile(i, _groupRows->parentWidget()); });
}

QWidget* MessagesScreen::_groupTile(int index, QWidget* parent) {
  const Json& group = _logic->groups()[size_t(index)];
  // A record without a name becomes "Group". The fallback letter "G" passed to the tile is needed
  // for the other case, a name that is present but empty.
  const QString name =
      json::find(group, "name") ? textOf(group, "name") : QStringLiteral("Group");
  Tile t = tile(QStringLiteral("groupTile_%1").arg(index), parent, name, QStringLiteral("G"),
                colors::goldTint, colors::gold, QStringLiteral("group"));
  t.title->setStyleSheet(textStyle(colors::text, type::bodyLarge, 600));
  if (const auto at = json::optDouble(group, "last_message_at")) {
    auto* time = hub::tinted(MessagesLogic::relTime(qint64(*at), platform::Clock::nowMs()),
                             colors::textFaint, type::small, t.button);
    passClicks(time);
    t.row->addWidget(time);
  }
  auto* icon = Theme::iconLabel(QStringLiteral("group"), 14, colors::textFaint, t.button);
  passClicks(icon);
  // Inserted at the front, because tile() has already put the summary line into this layout;
  // adding the icon would place it at the right end.
  t.under->insertWidget(0, icon);
  const auto members = qint64(json::optDouble(group, "member_count").value_or(0));
  QString line =
      MessagesLogic::countOf(members, QStringLiteral("member"), QStringLiteral("members"));
  // The last message follows the member count after a dot. A group without one shows the count
  // alone, with no separator left hanging.
  const QString last = textOf(group, "last_message");
  if (!last.isEmpty()) line += QStringLiteral("  ·  ") + last;
  t.line->setObjectName(QStringLiteral("groupSummary"));
  t.line->setFullText(line);
  t.line->setStyleSheet(textStyle(colors::textSecondary, type::small));
  connect(t.button, &QPushButton::clicked, this, [this, index] { openGroup(index); });
  return t.button;
}

void MessagesScreen::openGroup(int index) {
  if (!_pages.groupChannel || index < 0 || index >= int(_logic->groups().size())) return;
  QPointer<MessagesLogic> logic = _logic;
  // The group record is read from the list at once, while the callback for closing holds just a
  // guarded pointer to the logic and reloads the groups.
  _openPage(_pages.groupChannel(_logic->groups()[size_t(index)]), [logic] {
    if (logic) platform::Background::detach(logic->loadGroups(), "HUB");
  });
}

// The one way in for conversations, threads and groups. A null page, as a factory may return, is
// ignored. The choice between covering the hub and using the pane is made at the moment of
// opening.
void MessagesScreen::_openPage(QWidget* page, std::function<void()> onClosed) {
  if (!page) return;
  if (!splitView()) {
    hub::openPage(this, page, std::move(onClosed));
    return;
  }
  // One page beside the list at a time: the one open gives way (and the list it came from
  // reloads, as when it is closed).
  _detail->popUntil(_detailRoot);
  // Pushed after the previous page has been popped, so the stack holds the placeholder and this
  // one page. The callback may be empty, as it is for forum threads, and is therefore tested
  // before the call.
  _detail->push(page, Navigator::Fade{120}, [onClosed](const QVariant&) {
    if (onClosed) onClosed();
  });
}

Sheet* MessagesScreen::showNewGroupSheet() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("newGroupSheet"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  column->addWidget(sheetTitle(QStringLiteral("New Group"), content));
  auto* name = new QLineEdit(content);
  name->setObjectName(QStringLiteral("newGroupName"));
  name->setPlaceholderText(QStringLiteral("Group name"));
  name->setMinimumHeight(44);
  column->addWidget(name);
  auto* addRow = new QHBoxLayout;
  auto* member = hub::idField(QStringLiteral("Add member MOX-XXXX…"),
                              QStringLiteral("newGroupMember"), content);
  addRow->addWidget(member, 1);
  auto* add = iconButton(content, QStringLiteral("person_add"), QStringLiteral("newGroupAdd"),
                         QStringLiteral("Add member"));
  addRow->addWidget(add);
  column->addLayout(addRow);
  auto* chips = new QWidget(content);
  chips->setObjectName(QStringLiteral("newGroupMembers"));
  auto* chipGrid = new QGridLayout(chips);
  chipGrid->setContentsMargins(0, 0, 0, 0);
  chipGrid->setSpacing(space::xs);
  chips->hide();
  column->addWidget(chips);
  auto* error = errorLine(content, QStringLiteral("newGroupError"));
  column->addWidget(error);
  const BusyButton create =
      busyButton(QStringLiteral("Create Group"), QStringLiteral("newGroupCreate"), content);
  column->addWidget(create.slot);

  // Shared, because the list must outlive this function: the add and remove handlers and the
  // create button work on the same list long after the sheet has been opened.
  auto members = std::make_shared<QStringList>();
  auto redraw = std::make_shared<std::function<void()>>();
  // The drawing holds itself only weakly (its remove buttons hold it): a function that owned
  // itself would never be freed.
  *redraw = [chips, chipGrid, members, weakRedraw = std::weak_ptr(redraw)] {
    const auto self = weakRedraw.lock();
    if (!self) return;
    // Draws the chips anew from the list on every change, so the numbers in their object names and
    // their places in the grid follow the current order, without gaps after a removal.
    clearLayout(chipGrid);
    for (int i = 0; i < members->size(); ++i) {
      const QString id = members->at(i);
      auto* chip = new QFrame(chips);
      chip->setObjectName(QStringLiteral("memberChip_%1").arg(i));
      chip->setStyleSheet(QStringLiteral("QFrame#memberChip_%1 { background: %2;"
                                         " border-radius: 14px; }")
                              .arg(i)
                              .arg(Theme::css(colors::raised)));
      chip->setFixedHeight(30);
      auto* line = new QHBoxLayout(chip);
      line->setContentsMargins(space::sm, 0, 0, 0);
      line->setSpacing(0);
      // Shows the first eight characters, so "MOX-ABCD1234" appears as "MOX-ABCD…". Plain text
      // keeps characters such as "<" in the ID from being read as markup.
      auto* label = new QLabel(id.left(8) + QStringLiteral("…"), chip);
      label->setTextFormat(Qt::PlainText);
      label->setFont(Theme::monoFont(type::small));
      label->setToolTip(id);  // the whole ID on hover
      chip->setToolTip(id);
      line->addWidget(label);
      auto* remove = iconButton(chip, QStringLiteral("close"),
                                QStringLiteral("memberChipRemove_%1").arg(i),
                                QStringLiteral("Remove"), 14);
      QObject::connect(remove, &QPushButton::clicked, chips, [members, self, id] {
        members->removeAll(id);
        // The redraw clears the grid, including the button whose click is being handled here.
        // Queuing it lets the signal finish first. The captured `self` keeps the function alive
        // until the queued call has run.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self] { (*self)(); },
                                  Qt::QueuedConnection);
      });
      line->addWidget(remove);
      // Two chips to a row: chip 3 goes to row 1, column 1, and chip 4 starts row 2 at column 0.
      chipGrid->addWidget(chip, i / 2, i % 2);
    }
    // Hidden with no members left, so the empty grid takes no space between the field and the
    // button.
    chips->setVisible(!members->isEmpty());
  };
  const auto addMember = [member, members, redraw] {
    // MessagesLogic decides whether the ID may join the list. If it refuses, the typed text stays
    // in the field for correction and the chips are not redrawn; if it accepts, the field is
    // cleared for the next member.
    if (!MessagesLogic::addMember(*members, member->text())) return;
    member->clear();
    (*redraw)();
  };
  connect(add, &QPushButton::clicked, this, addMember);
  connect(member, &QLineEdit::returnPressed, this, addMember);

  Sheet* sheet = Sheet::open(this, content);
  name->setFocus();
  QPointer<Sheet> alive = sheet;
  connect(create.button, &QPushButton::clicked, this, [this, name, error, create, alive, members] {
    const QString groupName = name->text().trimmed();
    // A name is required, and without one the click does nothing. An empty member list is not held
    // back here; it goes to createGroup as it is.
    if (groupName.isEmpty()) return;
    create.setBusy(true);
    error->hide();
    // The member list is passed by value, so chips added or removed while the group is being
    // created do not alter the request under way.
    platform::Background::detach(
        [](QPointer<MessagesLogic> logic, QPointer<Sheet> openSheet, QLabel* errorLabel,
           BusyButton createButton, QString newName, QStringList memberIds) -> QCoro::Task<void> {
          if (!logic) co_return;
          auto creating = logic->createGroup(newName, memberIds);
          const auto failure = co_await std::move(creating);
          // Tested before the button and the error label are touched, since both are gone with the
          // sheet. The group may still have been created when the sheet was closed early; just the
          // answer is dropped.
          if (!openSheet) co_return;
          createButton.setBusy(false);
          if (!failure) {
            openSheet->finish(ModalLayer::kDismissed);
            co_return;
          }
          // The sheet stays with what was typed, and says why.
          errorLabel->setText(*failure);
          errorLabel->show();
        }(_logic, alive, error, create, groupName, *members),
        "HUB");
  });
  return sheet;
}

}  // namespace mox::screens
