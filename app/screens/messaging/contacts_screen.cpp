/*
 * Draws the address book kept by ContactsLogic and sends the user's actions back to it. The screen
 * keeps no contact list of its own: typing, menu tiles and buttons call the logic, which reloads
 * and emits changed(), and _refresh then rebuilds the rows. Because a reload can replace the rows
 * at such a moment, click handlers hold copies of the contact or its ID, not references. A card's
 * menu is reached from its button or through the shared timer _hold, which eventFilter starts with
 * the ID of the card concerned.
 */
#include "messaging/contacts_screen.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "messaging/hub_logic.h"
#include "messaging/hub_widgets.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "ui_kit/banner.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;
using sdk::Contact;

namespace {

// The widest the search field and the list may grow; the add button is placed against the same
// width, so the three change together.
constexpr int kListWidth = 760;
constexpr std::chrono::milliseconds kLongPress{500};

// A contact's short ID, which gives up its middle rather than hold a narrow list wider than the
// window (the whole ID in its tool-tip).
QLabel* idLine(const QString& citizenId, QWidget* card) {
  auto* id = new ElidedLabel(1, card);
  id->setElideMode(Qt::ElideMiddle);
  id->setFont(Theme::monoFont(type::small));
  id->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::textSecondary)));
  id->setFullText(MessagesLogic::truncateId(citizenId));
  id->setToolTip(citizenId);
  return id;
}
// Ties a card to its contact. _card sets it, eventFilter reads it and copies it onto _hold, and
// the timer's handler looks the contact up by it; a widget without it opens no menu when pressed.
const char* kContactProperty = "contactId";

// Blocking is shown in the same style as an error; only unblocking counts as a success. A tone
// added later falls into the error style until it gets a case of its own.
Notice::Kind kindOf(ContactsLogic::Tone tone) {
  switch (tone) {
    case ContactsLogic::Tone::unblocked:
      return Notice::Kind::success;
    default:
      return Notice::Kind::error;
  }
}

// For the logic's tasks without a result; addContact yields a bool and so is detached directly
// where it is called.
void run(QCoro::Task<void> task) {
  platform::Background::detach(std::move(task), "CONTACTS");
}

}  // namespace

ContactsScreen::ContactsScreen(ContactsLogic* logic, PageFor conversation, PageFor sendMox,
                               QWidget* parent)
    : QWidget(parent),
      _logic(logic),
      _conversation(std::move(conversation)),
      _sendMox(std::move(sendMox)) {
  setObjectName(QStringLiteral("contactsScreen"));
  // Ownership passes to the screen through Qt's parent link, so the logic is deleted together with
  // the screen.
  _logic->setParent(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* searchRow = new QWidget(this);
  auto* searchLine = new QHBoxLayout(searchRow);
  searchLine->setContentsMargins(space::lg, space::sm, space::lg, space::xs);
  _search = new QLineEdit(searchRow);
  _search->setObjectName(QStringLiteral("contactsSearch"));
  _search->setPlaceholderText(QStringLiteral("Search contacts…"));
  _search->addAction(Theme::icon(QStringLiteral("search"), 18, colors::textFaint),
                     QLineEdit::LeadingPosition);
  _search->setClearButtonEnabled(true);
  _search->setMinimumHeight(40);
  _search->setMaximumWidth(kListWidth);
  searchLine->addWidget(_search);
  column->addWidget(searchRow);
  // textChanged also fires when the clear button empties the field, so clearing brings the full
  // list back.
  connect(_search, &QLineEdit::textChanged, _logic, &ContactsLogic::setQuery);

  // The pages are added in the order by which _refresh addresses them: 0 loading, 1 empty, 2 the
  // list. Inserting a page before the last would shift those numbers.
  _body = new QStackedWidget(this);
  auto* loading = new BusyView(_body);
  loading->setObjectName(QStringLiteral("contactsLoading"));
  _body->addWidget(loading);
  auto* empty = new EmptyView(_body);
  empty->setObjectName(QStringLiteral("contactsEmpty"));
  empty->set(QStringLiteral("contacts"), QStringLiteral("No contacts yet"),
             QStringLiteral("Contacts are added automatically when you\nmessage or send MOX to "
                            "another citizen."));
  _body->addWidget(empty);
  auto scroll = centredScroll(_body, QStringLiteral("contactList"), kListWidth);
  _rows = new QVBoxLayout(scroll.content);
  _rows->setContentsMargins(0, 0, 0, 0);
  _rows->setSpacing(space::xs);
  _body->addWidget(scroll.scroll);
  column->addWidget(_body, 1);

  _add = hub::fab(QStringLiteral("person_add"), QStringLiteral("contactsAdd"),
                  QStringLiteral("Add contact"), this);
  connect(_add, &QPushButton::clicked, this, [this] { showAddSheet(); });

  _hold = new QTimer(this);
  _hold->setSingleShot(true);
  _hold->setInterval(kLongPress);
  connect(_hold, &QTimer::timeout, this, [this] {
    // The timer carries just an ID, so the contact is looked up in the list as it is now; an ID
    // that is no longer there opens nothing.
    const QString id = _hold->property(kContactProperty).toString();
    for (const auto& contact : _logic->contacts()) {
      if (contact.quendalId == id) showMenu(contact);
    }
  });

  // Both connections precede the first load, so its result and any notice reach the screen.
  connect(_logic, &ContactsLogic::changed, this, &ContactsScreen::_refresh);
  connect(_logic, &ContactsLogic::notice, this,
          [this](const QString& text, ContactsLogic::Tone tone,
                 std::chrono::milliseconds duration) {
            hub::say(this, text, duration, kindOf(tone));
          });
  // The logic starts out loading, so this first call shows the loading page until load() announces
  // a result.
  _refresh();
  run(_logic->load());
}

void ContactsScreen::resizeEvent(QResizeEvent*) {
  // The button is in no layout here, so it has to be placed anew at each change of size.
  hub::placeFab(_add, this, kListWidth);
}

// Rebuilds the rows, because the blocked cards exist only while the section is open.
void ContactsScreen::setBlockedExpanded(bool open) {
  _blockedOpen = open;
  _refresh();
}

// Watches the contact cards. The ID of the card goes onto _hold, so one timer serves all of them;
// except for the context menu, the events travel on to the card as usual.
bool ContactsScreen::eventFilter(QObject* watched, QEvent* event) {
  const QVariant id = watched->property(kContactProperty);
  if (!id.isValid()) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      _hold->setProperty(kContactProperty, id);
      _hold->start();
      break;
    case QEvent::MouseButtonRelease:
    // Letting go or moving off the card cancels a menu that is still pending.
    case QEvent::Leave:
      _hold->stop();
      break;
    case QEvent::ContextMenu:
      _hold->setProperty(kContactProperty, id);
      _hold->start(0);
      return true;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void ContactsScreen::_refresh() {
  // The card being pressed is about to be replaced, so a pending menu is dropped with it.
  _hold->stop();
  const auto& contacts = _logic->contacts();
  const auto& blocked = _logic->blocked();
  // True only until the first successful load, as the logic never raises it again; later reloads
  // keep the old rows on show until the new ones are ready.
  if (_logic->loading()) {
    _body->setCurrentIndex(0);
    return;
  }
  // Blocked contacts alone still bring up the list page, because the toggle that reveals them is
  // there.
  _body->setCurrentIndex(contacts.empty() && blocked.empty() ? 1 : 2);
  clearLayout(_rows);
  QWidget* list = _rows->parentWidget();
  const auto section = [&](bool favourites) {
    bool any = false;
    // A section without contacts gets no heading: with no favourites the list starts at All
    // Contacts.
    for (const auto& c : contacts) any = any || c.isFavourite == favourites;
    if (!any) return;
    _rows->addWidget(favourites ? _header(QStringLiteral("Favourites"), QStringLiteral("star"), list)
                                : _header(QStringLiteral("All Contacts"),
                                          QStringLiteral("people"), list));
    // The index is the place in the whole list, not in the section, so object names stay unique
    // over both passes. For the contacts favourite, plain, favourite the first pass makes
    // contactCard_0 and contactCard_2, the second contactCard_1.
    for (size_t i = 0; i < contacts.size(); ++i) {
      if (contacts[i].isFavourite == favourites) _rows->addWidget(_card(contacts[i], int(i), list));
    }
  };
  section(true);
  section(false);
  if (!blocked.empty()) {
    auto* toggle = hub::rowButton(QStringLiteral("contactsBlockedToggle"), list, 40);
    auto* line = new QHBoxLayout(toggle);
    line->setContentsMargins(space::xs, 0, space::xs, 0);
    line->setSpacing(space::xs);
    auto* icon = Theme::iconLabel(QStringLiteral("block"), 18, colors::red, toggle);
    passClicks(icon);
    line->addWidget(icon);
    auto* title = hub::tinted(QStringLiteral("BLOCKED (%1)").arg(blocked.size()), colors::red,
                              type::small, toggle, 700);
    passClicks(title);
    line->addWidget(title, 1);
    auto* chevron = Theme::iconLabel(_blockedOpen ? QStringLiteral("expand_less")
                                                  : QStringLiteral("expand_more"),
                                     20, colors::textFaint, toggle);
    passClicks(chevron);
    line->addWidget(chevron);
    // setBlockedExpanded rebuilds the rows, this button among them, so the call is put off until
    // the click has been dealt with.
    connect(toggle, &QPushButton::clicked, this,
            [this] { QTimer::singleShot(0, this, [this] { setBlockedExpanded(!_blockedOpen); }); });
    _rows->addWidget(toggle);
    if (_blockedOpen) {
      for (size_t i = 0; i < blocked.size(); ++i) {
        _rows->addWidget(_blockedCard(blocked[i], int(i), list));
      }
    }
  }
  // Takes up the spare height, so a short list stays at the top instead of spreading out.
  _rows->addStretch(1);
}

QWidget* ContactsScreen::_header(const QString& title, const QString& icon, QWidget* parent) {
  auto* header = new QWidget(parent);
  auto* line = new QHBoxLayout(header);
  line->setContentsMargins(space::xs, space::sm, space::xs, 0);
  line->setSpacing(space::xs);
  line->addWidget(Theme::iconLabel(icon, 16, colors::textFaint, header));
  line->addWidget(hub::tinted(title.toUpper(), colors::textFaint, type::small, header, 700), 1);
  return header;
}

QWidget* ContactsScreen::_card(const Contact& contact, int index, QWidget* parent) {
  const QString label = ContactsLogic::displayLabel(contact);
  auto* card = new Card(parent);
  card->setObjectName(QStringLiteral("contactCard_%1").arg(index));
  card->setProperty(kContactProperty, contact.quendalId);
  card->installEventFilter(this);
  auto* row = new QHBoxLayout;
  row->setSpacing(space::sm);
  card->body()->setContentsMargins(space::md, space::sm, space::sm, space::sm);
  card->body()->addLayout(row);
  row->addWidget(hub::letterAvatar(ContactsLogic::initial(label), colors::tealTint, colors::teal,
                                   44, card),
                 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* top = new QHBoxLayout;
  top->setSpacing(space::xxs);
  auto* name = new ElidedLabel(1, card);
  name->setObjectName(QStringLiteral("contactLabel"));
  name->setFullText(label);
  name->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: 600;")
                          .arg(Theme::css(colors::text))
                          .arg(type::bodyLarge));
  top->addWidget(name, 1);
  if (contact.isFavourite) {
    auto* star = Theme::iconLabel(QStringLiteral("star"), 16, colors::gold, card);
    star->setObjectName(QStringLiteral("contactFavourite"));
    top->addWidget(star);
  }
  texts->addLayout(top);
  // Same test as in displayLabel: the nickname gets a line of its own just when a label has taken
  // its place above. A contact nicknamed Fox and labelled Boss shows Boss and, below it, Fox;
  // without a label Fox appears once.
  if (contact.customLabel && !contact.customLabel->isEmpty()) {
    auto* nickname = hub::tinted(contact.nickname, colors::textFaint, type::small, card);
    nickname->setObjectName(QStringLiteral("contactNickname"));
    texts->addWidget(nickname);
  }
  auto* id = idLine(contact.quendalId, card);
  texts->addWidget(id);
  texts->addWidget(hub::tinted(QStringLiteral("Last contact ") +
                                   ContactsLogic::relativeTime(contact.lastContactAt,
                                                               platform::Clock::nowMs()),
                               colors::textFaint, type::caption, card));
  row->addLayout(texts, 1);
  auto* actions = new QVBoxLayout;
  actions->setSpacing(space::xxs);
  // Copied for the handlers below, which run later, when a reload may have made the reference to
  // the contact stale.
  const QString peer = contact.quendalId;
  if (_conversation) {
    auto* chat = iconButton(card, QStringLiteral("chat_bubble"),
                            QStringLiteral("contactChat_%1").arg(index), QStringLiteral("Message"),
                            18);
    chat->setIcon(Theme::icon(QStringLiteral("chat_bubble"), 18, colors::teal));
    connect(chat, &QPushButton::clicked, this,
            [this, peer] { hub::openPage(this, _conversation(peer)); });
    actions->addWidget(chat);
  }
  if (_sendMox) {
    auto* send = iconButton(card, QStringLiteral("arrow_upward"),
                            QStringLiteral("contactSend_%1").arg(index),
                            QStringLiteral("Send MOX"), 18);
    send->setIcon(Theme::icon(QStringLiteral("arrow_upward"), 18, colors::gold));
    connect(send, &QPushButton::clicked, this,
            [this, peer] { hub::openPage(this, _sendMox(peer)); });
    actions->addWidget(send);
  }
  auto* more = iconButton(card, QStringLiteral("more_horiz"),
                          QStringLiteral("contactMenu_%1").arg(index), QStringLiteral("More"), 18);
  connect(more, &QPushButton::clicked, this, [this, contact] { showMenu(contact); });
  actions->addWidget(more);
  row->addLayout(actions);
  return card;
}

// Builds a card without the contact property and the event filter, so holding it opens no menu;
// unblocking is its one action.
QWidget* ContactsScreen::_blockedCard(const Contact& contact, int index, QWidget* parent) {
  const QString label = ContactsLogic::displayLabel(contact);
  auto* card = new Card(parent);
  card->setObjectName(QStringLiteral("blockedCard_%1").arg(index));
  card->body()->setContentsMargins(space::md, space::sm, space::sm, space::sm);
  auto* row = new QHBoxLayout;
  row->setSpacing(space::sm);
  card->body()->addLayout(row);
  row->addWidget(
      hub::letterAvatar(ContactsLogic::initial(label), colors::redTint, colors::red, 40, card));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = new ElidedLabel(1, card);
  name->setFullText(label);
  name->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                          .arg(Theme::css(colors::textFaint))
                          .arg(type::body));
  texts->addWidget(name);
  auto* id = idLine(contact.quendalId, card);
  texts->addWidget(id);
  row->addLayout(texts, 1);
  auto* unblock = new QPushButton(QStringLiteral("Unblock"), card);
  unblock->setObjectName(QStringLiteral("contactUnblock_%1").arg(index));
  unblock->setIcon(Theme::icon(QStringLiteral("lock_open"), 16, colors::green));
  unblock->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::green)));
  Theme::setRole(unblock, ButtonRole::text);
  // The whole contact goes along, since the notice after unblocking needs its label as well as its
  // ID.
  connect(unblock, &QPushButton::clicked, this, [this, contact] { run(_logic->unblock(contact)); });
  row->addWidget(unblock);
  return card;
}

// ---- sheets

Sheet* ContactsScreen::showMenu(const Contact& contact) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("contactMenu"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xxs);
  auto* title = new ElidedLabel(1, content);
  title->setFullText(ContactsLogic::displayLabel(contact));
  Theme::setRole(title, TextRole::title);
  column->addWidget(title);
  column->addSpacing(space::xs);
  // Opened before the tiles are made, because each tile's handler needs the sheet in order to
  // close it.
  Sheet* sheet = Sheet::open(this, content);
  QPointer<Sheet> open = sheet;
  // The lambda itself borrows local variables and is used only within this call; the click handler
  // it connects copies open and action, as it runs after the function has returned.
  const auto tile = [&](const QString& name, const QString& icon, const QString& label,
                        const QColor& color, std::function<void()> action) {
    auto* row = hub::rowButton(name, content, 48);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(space::sm, 0, space::sm, 0);
    line->setSpacing(space::sm);
    auto* glyph = Theme::iconLabel(icon, 20, color, row);
    passClicks(glyph);
    line->addWidget(glyph);
    // The gold tile keeps plain text beside its gold star, while the red ones are red throughout.
    auto* text = hub::tinted(label, color == colors::gold ? colors::text : color, type::body, row);
    passClicks(text);
    line->addWidget(text, 1);
    connect(row, &QPushButton::clicked, this, [open, action] {
      // Finished first, so that the label sheet is opened after the menu has been told to close.
      if (open) open->finish(ModalLayer::kDismissed);
      action();
    });
    column->addWidget(row);
  };
  const QString id = contact.quendalId;
  QPointer<ContactsScreen> self = this;
  tile(QStringLiteral("contactMenuLabel"), QStringLiteral("label"), QStringLiteral("Edit label"),
       colors::text, [self, contact] {
         if (self) self->showEditLabelSheet(contact);
       });
  // Wording and star follow the contact as it was when the menu opened; the action just toggles by
  // ID.
  tile(QStringLiteral("contactMenuFavourite"),
       contact.isFavourite ? QStringLiteral("star") : QStringLiteral("star_border"),
       contact.isFavourite ? QStringLiteral("Remove from favourites")
                           : QStringLiteral("Add to favourites"),
       colors::gold, [self, id] {
         if (self) run(self->_logic->toggleFavourite(id));
       });
  tile(QStringLiteral("contactMenuBlock"), QStringLiteral("block"), QStringLiteral("Block contact"),
       colors::red, [self, contact] {
         if (self) run(self->_logic->block(contact));
       });
  tile(QStringLiteral("contactMenuRemove"), QStringLiteral("delete"),
       QStringLiteral("Remove contact"), colors::red, [self, id] {
         if (self) run(self->_logic->remove(id));
       });
  return sheet;
}

// Both buttons end in setLabel: Clear passes no label, Save passes the text, which the logic
// trims, so saving a blank field clears the label too. The list follows with the reload.
Sheet* ContactsScreen::showEditLabelSheet(const Contact& contact) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("editLabelSheet"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  column->addWidget(textLabel(QStringLiteral("Edit Label"), TextRole::title, content));
  auto* fallback = textLabel(QStringLiteral("Default: ") + contact.nickname, TextRole::secondary,
                             content);
  fallback->setWordWrap(true);
  column->addWidget(fallback);
  auto* input = new QLineEdit(contact.customLabel.value_or(QString()), content);
  input->setObjectName(QStringLiteral("editLabelInput"));
  input->setPlaceholderText(QStringLiteral("Custom label (optional)"));
  input->setMinimumHeight(44);
  column->addWidget(input);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(space::sm);
  auto* clear = new QPushButton(QStringLiteral("Clear"), content);
  clear->setObjectName(QStringLiteral("editLabelClear"));
  clear->setMinimumHeight(44);
  Theme::setRole(clear, ButtonRole::outlined);
  auto* save = new QPushButton(QStringLiteral("Save"), content);
  save->setObjectName(QStringLiteral("editLabelSave"));
  save->setMinimumHeight(44);
  Theme::setRole(save, ButtonRole::primary);
  buttons->addWidget(clear, 1);
  buttons->addWidget(save, 1);
  column->addLayout(buttons);
  Sheet* sheet = Sheet::open(this, content);
  input->setFocus();
  QPointer<Sheet> open = sheet;
  const QString id = contact.quendalId;
  connect(clear, &QPushButton::clicked, this, [this, open, id] {
    if (open) open->finish(ModalLayer::kDismissed);
    run(_logic->setLabel(id, std::nullopt));
  });
  const auto saveLabel = [this, open, input, id] {
    // Read before the sheet is finished, since the field belongs to the sheet's content.
    const QString text = input->text();
    if (open) open->finish(ModalLayer::kDismissed);
    run(_logic->setLabel(id, text));
  };
  connect(save, &QPushButton::clicked, this, saveLabel);
  connect(input, &QLineEdit::returnPressed, this, saveLabel);
  return sheet;
}

// The ID is tested here with the same function addContact uses, so a bad one is reported under the
// field and the sheet stays open with the typed text, instead of a notice appearing after it has
// closed.
Sheet* ContactsScreen::showAddSheet() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("addContactSheet"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  column->addWidget(textLabel(QStringLiteral("Add Contact"), TextRole::title, content));
  auto* input = hub::idField(QStringLiteral("MOX-XXXXXXXXXXXXXXXX"),
                             QStringLiteral("addContactId"), content);
  column->addWidget(input);
  // What is wrong with the ID stands under it, where the citizen is typing.
  auto* fault = fieldError(QStringLiteral("addContactIdError"), content);
  column->addWidget(fault);
  // textEdited fires for the user's typing only, so the complaint goes with the first correction.
  connect(input, &QLineEdit::textEdited, fault, [fault] { showFieldError(fault, QString()); });
  auto* save = new QPushButton(QStringLiteral("Save Contact"), content);
  save->setObjectName(QStringLiteral("addContactSave"));
  save->setMinimumHeight(44);
  Theme::setRole(save, ButtonRole::primary);
  column->addWidget(save);
  Sheet* sheet = Sheet::open(this, content);
  input->setFocus();
  QPointer<Sheet> open = sheet;
  const auto submit = [this, open, input, fault] {
    // Only a well-formed ID closes the sheet and reaches the book.
    if (!MessagesLogic::citizenIdFrom(input->text())) {
      showFieldError(fault, MessagesLogic::kInvalidId);
      return;
    }
    if (open) open->finish(ModalLayer::kDismissed);
    platform::Background::detach(_logic->addContact(input->text()), "CONTACTS");
  };
  connect(save, &QPushButton::clicked, this, submit);
  connect(input, &QLineEdit::returnPressed, this, submit);
  return sheet;
}

}  // namespace mox::screens
