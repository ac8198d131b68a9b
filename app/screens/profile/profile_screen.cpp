/*
 * Builds the profile page as cards of rows and keeps it in step with ProfileLogic. The constructor
 * creates the widgets once and wires them; after that `_redraw` copies the logic's state into them
 * on each `changed`. Input runs the other way: a click calls a setter, asks for a route or opens a
 * sheet, and the result comes back through `changed`. Rows are known by object name, which serves
 * as style selector, map key and search key, so a renamed row must be renamed everywhere it is
 * looked up. resizeEvent rearranges the same widgets for wide and narrow windows.
 */
#include "profile/profile_screen.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "profile/profile_logic.h"
#include "screens/biometrics/palm_avatar.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/format.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/switch.h"
#include "ui_kit/theme/theme.h"
#include "wallet/mox_currency.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

constexpr int kHeaderHeight = 64;
constexpr int kAvatar = 72;
constexpr int kSymbolTile = 36;

// The font is set before the width is fixed, because the size hint is measured with the current
// font; the other way round the bold text could be cut off.
QWidget* certChip(const QString& text, QWidget* parent) {
  auto* chip = new Chip(text, colors::gold, parent);
  QFont mono = Theme::monoFont(type::small);
  mono.setBold(true);
  chip->setFont(mono);
  chip->setFixedWidth(chip->sizeHint().width());
  return chip;
}

// `minHeight` lives in the style: a style's min-height wins over the widget's own minimum.
QString rowStyle(const QString& objectName, int minHeight = 0) {
  // Each arg() fills the lowest-numbered placeholders still left, wherever they stand in the text:
  // the name takes %1, the radius %2, the two colours %3 and %4, and the height %5. So
  // rowStyle(name, 44) yields "min-height: 44px". The rules select by object name, so they apply
  // only if the button carries exactly the name passed here.
  return QStringLiteral(
             "QPushButton#%1 { background: transparent; border: none; padding: 0;"
             " border-radius: %2px; text-align: left; min-height: %5px; }"
             "QPushButton#%1:hover { background: %3; }"
             "QPushButton#%1[focusRing=\"true\"] { border: 2px solid %4; }")
      .arg(objectName)
      .arg(radius::small)
      .arg(Theme::css(colors::raised), Theme::css(colors::teal))
      .arg(minHeight);
}

// Height of a currency row in pixels. The button's fixed height, the style's min-height and the
// step of WholeRowsScroll all use it and must agree, or the list would end in a cut row.
constexpr int kChoiceRow = 40;

// A list of rows of one height that shows only whole rows: the room left under the last whole
// row stays empty instead of holding half a row.
class WholeRowsScroll : public QScrollArea {
 public:
  WholeRowsScroll(int row, QWidget* parent) : QScrollArea(parent), _row(row) {}

 protected:
  void resizeEvent(QResizeEvent* event) override {
    // With a row of 40 and a height of 350, 350 % 40 leaves 30 as the bottom margin, and the
    // viewport shows 320, eight whole rows. An area no taller than one row keeps no margin, so
    // something stays visible. The sum counts the whole widget height, so it holds for a scroll
    // area without a frame.
    const int spare = _row > 0 && height() > _row ? height() % _row : 0;
    setViewportMargins(0, 0, 0, spare);
    QScrollArea::resizeEvent(event);
  }

 private:
  // Row height in pixels; zero or less turns the rounding off.
  int _row;
};

}  // namespace

// Needs a logic that is not null. It does not call start(), so the page shows whatever the logic
// holds at this moment and fills in as `changed` arrives.
ProfileScreen::ProfileScreen(ProfileLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("profile_screen"));
  // The page becomes the logic's owner and deletes it along with itself; the caller must not
  // delete it separately while the page lives.
  logic->setParent(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* header = new QWidget(this);
  header->setFixedHeight(kHeaderHeight);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(space::lg, 0, space::md, 0);
  headerRow->addWidget(textLabel(QStringLiteral("Profile"), TextRole::headline, header));
  headerRow->addStretch(1);
  outer->addWidget(header);

  const auto page = centredScroll(this, QStringLiteral("profileScroll"), kMaxContentWidth);
  auto* scroll = page.scroll;
  auto* viewport = page.viewport;
  auto* content = page.content;
  // Kept because resizeEvent changes the page margins on this layout.
  _centre = page.centre;
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(space::lg);

  // ---- identity
  auto* identity = new Card(content);
  identity->setObjectName(QStringLiteral("profileIdentity"));
  // Kept as a member and typed as a plain QBoxLayout, because resizeEvent turns it vertical on
  // narrow screens.
  auto* identityRow = new QBoxLayout(QBoxLayout::LeftToRight);
  _identityRow = identityRow;
  identityRow->setSpacing(space::md);
  // Created without a name or ID; the `_redraw` at the end of the constructor supplies both.
  auto* avatar = new PalmAvatar(QString(), QString(), kAvatar, identity);
  _avatar = avatar;
  identityRow->addWidget(avatar, 0, Qt::AlignTop);
  auto* who = new QVBoxLayout;
  who->setSpacing(space::xxs);
  _name = textLabel(QString(), TextRole::title, identity);
  _name->setObjectName(QStringLiteral("profileName"));
  who->addWidget(_name);
  auto* idRow = new QHBoxLayout;
  idRow->setSpacing(space::xxs);
  _citizenId = textLabel(QString(), TextRole::mono, identity);
  _citizenId->setObjectName(QStringLiteral("profileCitizenId"));
  _citizenId->setFont(Theme::monoFont(type::body));
  _citizenId->setTextInteractionFlags(Qt::TextSelectableByMouse);
  idRow->addWidget(_citizenId);
  auto* copy = iconButton(identity, QStringLiteral("content_copy"), QStringLiteral("profileCopyId"),
                          QStringLiteral("Copy your Quendal ID"), 16);
  connect(copy, &QPushButton::clicked, this, &ProfileScreen::_copyId);
  idRow->addWidget(copy);
  idRow->addStretch(1);
  who->addLayout(idRow);
  who->addWidget(textLabel(QStringLiteral("MOX Network Citizen"), TextRole::caption, identity));
  // An empty holder: `_redraw` fills it with one chip per earned certification and hides it when
  // there are none.
  _certChips = new QWidget(identity);
  _certChips->setObjectName(QStringLiteral("profileCertChips"));
  auto* chips = new QHBoxLayout(_certChips);
  chips->setContentsMargins(0, space::xxs, 0, 0);
  chips->setSpacing(space::xs);
  who->addWidget(_certChips);
  identityRow->addLayout(who, 1);
  identity->body()->setContentsMargins(space::lg, space::md, space::lg, space::md);
  identity->body()->addLayout(identityRow);
  stack->addWidget(identity);

  // ---- settings, in two columns on wide windows (the first column reads first)
  _columns = new QBoxLayout(QBoxLayout::TopToBottom);
  _columns->setSpacing(space::lg);
  auto* first = new QVBoxLayout;
  first->setSpacing(space::lg);
  auto* second = new QVBoxLayout;
  second->setSpacing(space::lg);
  _columns->addLayout(first, 1);
  _columns->addLayout(second, 1);
  stack->addLayout(_columns);
  stack->addStretch(1);
  const QColor plain = colors::textSecondary;

  Section security = _section(QStringLiteral("SECURITY"), first);
  _row(security, QStringLiteral("profileChangePin"), QStringLiteral("pin"),
       QStringLiteral("Change PIN"), QStringLiteral("Update your 6-digit unlock PIN"), true, plain);
  _requirePin = _toggle(security, QStringLiteral("profileRequirePin"), QStringLiteral("lock"),
                        QStringLiteral("Require PIN"), QString());
  // The logic may refuse the click. With a PIN set, switching off writes nothing: `changed` makes
  // `_redraw` put the switch back to on, and `pinConfirmationNeeded` leaves the question to its
  // listener.
  connect(_requirePin, &Switch::clicked, _logic, &ProfileLogic::setPinEnabled);
  _autoLock = _toggle(security, QStringLiteral("profileAutoLock"), QStringLiteral("lock_clock"),
                      QStringLiteral("Auto-lock"), QStringLiteral("Lock app when you switch away"));
  connect(_autoLock, &Switch::clicked, _logic, &ProfileLogic::setAutoLock);
  // Made by hand and kept in a member so that `_redraw` can hide it together with its row.
  // Otherwise two dividers would meet between "Auto-lock" and "Read receipts" while the row is
  // hidden.
  _autoLockAfterDivider = divider(security.box);
  security.rows->addWidget(_autoLockAfterDivider);
  _autoLockAfter = _row(security, QStringLiteral("profileAutoLockAfter"), QStringLiteral("timer"),
                        QStringLiteral("Auto-lock after"), QString(), true, plain);
  // _row added its own divider before the row; the one above stands in for it when shown.
  _readReceipts = _toggle(security, QStringLiteral("profileReadReceipts"),
                          QStringLiteral("mark_chat_read"), QStringLiteral("Read receipts"),
                          QStringLiteral("Let contacts know you have read their messages"));
  connect(_readReceipts, &Switch::clicked, _logic, &ProfileLogic::setReadReceipts);
  _row(security, QStringLiteral("profileProofOfLife"), QStringLiteral("favorite"),
       QStringLiteral("Proof of Life"),
       QStringLiteral("Confirm you are active so your vaults stay locked to you. Logging in "
                      "refreshes this automatically."),
       true, plain);
  _livenessReminders = _toggle(security, QStringLiteral("profileLivenessReminders"),
                               QStringLiteral("event_available"),
                               QStringLiteral("Liveness reminders"),
                               QStringLiteral("Remind me when liveness is due"));
  connect(_livenessReminders, &Switch::clicked, _logic, &ProfileLogic::setAutoLiveness);
  _row(security, QStringLiteral("profileVerifyExternalSite"), QStringLiteral("verified_user"),
       QStringLiteral("Verify My MOX ID with External Site"),
       QStringLiteral("One-time proof of identity to a MOX-enabled website. MOX does not share "
                      "your data afterwards."),
       true, plain);
  _row(security, QStringLiteral("profileRegisterPlatform"), QStringLiteral("add_business"),
       QStringLiteral("Register a Platform"),
       QStringLiteral("Own a website? Let people sign in with their MOX ID. Registered from your "
                      "wallet — no server setup."),
       true, plain);

  Section notifications = _section(QStringLiteral("NOTIFICATIONS"), first);
  _voice = _toggle(notifications, QStringLiteral("profileVoice"),
                   QStringLiteral("record_voice_over"), QStringLiteral("Voice notifications"),
                   QString());
  // setVoiceEnabled is a coroutine. The lambda drops the returned task, and the work started by
  // the call carries on without it.
  connect(_voice, &Switch::clicked, _logic, [this](bool on) { _logic->setVoiceEnabled(on); });

  Section recovery = _section(QStringLiteral("RECOVERY"), second);
  _row(recovery, QStringLiteral("profileGuardianSetup"), QStringLiteral("group"),
       QStringLiteral("Guardian Setup"), QStringLiteral("Nominate 3 trusted citizens"), true, plain);
  _row(recovery, QStringLiteral("profileBackupRestore"), QStringLiteral("backup"),
       QStringLiteral("Backup & Restore"),
       QStringLiteral("Full encrypted backup — keys, contacts, wallet"), true, colors::gold);
  _row(recovery, QStringLiteral("profileSeedPhrase"), QStringLiteral("vpn_key"),
       QStringLiteral("Seed Phrase"), QStringLiteral("View your 12-word recovery phrase"), true,
       plain);

  Section danger = _section(QStringLiteral("DANGER ZONE"), second);
  _row(danger, QStringLiteral("profileRemoveWallet"), QStringLiteral("delete_forever"),
       QStringLiteral("Remove Wallet From This Device"),
       QStringLiteral("Erase your wallet from this device before selling, giving it away, or "
                      "starting over. Your seed phrase is the only way back — save it first."),
       true, colors::red);

  Section academy = _section(QStringLiteral("ACADEMY"), second);
  // Has no parent yet; `_row` puts it into the row, which then owns it. The sync spinner below is
  // handed over in the same way.
  _certsTrailing = new QWidget;
  _certsTrailing->setObjectName(QStringLiteral("profileCertBadges"));
  auto* badges = new QHBoxLayout(_certsTrailing);
  badges->setContentsMargins(0, 0, 0, 0);
  badges->setSpacing(space::xxs);
  passClicks(_certsTrailing);
  _row(academy, QStringLiteral("profileCertifications"), QStringLiteral("workspace_premium"),
       QStringLiteral("Certifications"), QString(), true, plain, _certsTrailing);

  Section display = _section(QStringLiteral("DISPLAY"), second);
  _row(display, QStringLiteral("profileDisplayCurrency"), QStringLiteral("payments"),
       QStringLiteral("Display Currency"), QString(), true, plain);

  Section network = _section(QStringLiteral("NETWORK"), second);
  _row(network, QStringLiteral("profileRelayPool"), QStringLiteral("hub"),
       QStringLiteral("Relay Pool"), QStringLiteral("View connected relays and their status"),
       true, plain);
  _syncSpinner = new BusyIndicator(nullptr, 20, 2);
  _syncSpinner->setObjectName(QStringLiteral("profileSyncing"));
  _row(network, QStringLiteral("profileSyncNow"), QStringLiteral("sync"), QStringLiteral("Sync Now"),
       QStringLiteral("Reconnect and refresh the ledger"), true, plain, _syncSpinner);

  Section about = _section(QStringLiteral("ABOUT"), second);
  // Not an action: the row is a plain widget without hover, click or chevron.
  _row(about, QStringLiteral("profileVersion"), QStringLiteral("info"), QStringLiteral("Version"),
       QString(), false, plain);
  _row(about, QStringLiteral("profileBlueprint"), QStringLiteral("menu_book"),
       QStringLiteral("MOX Network Blueprint"),
       QStringLiteral("How the protocol works — in plain language"), true, plain);
  // Side by side, the shorter column keeps its sections together at the top instead of
  // spreading them down to the other's length.
  first->addStretch(1);
  second->addStretch(1);

  // Row actions.
  const auto onClick = [this, viewport](const QString& name, std::function<void()> action) {
    if (auto* button = viewport->findChild<QPushButton*>(name)) {
      connect(button, &QPushButton::clicked, this, std::move(action));
    }
  };
  // Returns a closure that holds the route by value, so it can be stored in the connection and
  // used long after this constructor has returned.
  const auto route = [this](ProfileRoute r) { return [this, r] { _logic->open(r); }; };
  onClick(QStringLiteral("profileChangePin"), route(ProfileRoute::changePin));
  // The delay and currency pickers and the seed phrase reminder open over this page, so they are
  // called directly and not requested through `navigate`.
  onClick(QStringLiteral("profileAutoLockAfter"), [this] { showAutoLockPicker(); });
  onClick(QStringLiteral("profileProofOfLife"), route(ProfileRoute::liveness));
  onClick(QStringLiteral("profileVerifyExternalSite"), route(ProfileRoute::connectExternalSite));
  onClick(QStringLiteral("profileRegisterPlatform"), route(ProfileRoute::platformRegister));
  onClick(QStringLiteral("profileGuardianSetup"), route(ProfileRoute::guardianSetup));
  onClick(QStringLiteral("profileBackupRestore"), route(ProfileRoute::backupRestore));
  onClick(QStringLiteral("profileSeedPhrase"), [this] { showSeedReminder(); });
  onClick(QStringLiteral("profileRemoveWallet"), route(ProfileRoute::walletReset));
  onClick(QStringLiteral("profileCertifications"), route(ProfileRoute::pioneer));
  onClick(QStringLiteral("profileDisplayCurrency"), [this] { showCurrencyPicker(); });
  onClick(QStringLiteral("profileRelayPool"), route(ProfileRoute::relayPool));
  // The row stays clickable during a sync; the logic ignores the extra clicks.
  onClick(QStringLiteral("profileSyncNow"), [this] { _logic->syncNow(); });
  onClick(QStringLiteral("profileBlueprint"), route(ProfileRoute::blueprint));

  connect(_logic, &ProfileLogic::syncFinished, this, [this](bool ok, const QString& text) {
    // The notice goes on the modal host when there is one, and otherwise on the page itself.
    QWidget* host = modalHostFor(this);
    Notice::show(host ? host : this, text, std::chrono::seconds(2),
                 ok ? Notice::Kind::success : Notice::Kind::error);
  });

  outer->addWidget(scroll, 1);
  // These two lines come last because `_redraw` uses the switches, labels and map entries created
  // above without checking them for null.
  connect(_logic, &ProfileLogic::changed, this, &ProfileScreen::_redraw);
  _redraw();
}

// The heading and card start without a parent. Adding `block` to a column that already belongs to
// the page's layout makes Qt parent them to the page's content, which is also what lets the
// constructor find the rows by name. The result pairs the card, as parent for new rows, with the
// layout they are added to.
ProfileScreen::Section ProfileScreen::_section(const QString& title, QVBoxLayout* column) {
  auto* block = new QVBoxLayout;
  block->setSpacing(space::xs);
  auto* heading = textLabel(title, TextRole::caption, nullptr);
  heading->setFont(Theme::font(type::small, 700));
  heading->setStyleSheet(QStringLiteral("color: %1; letter-spacing: 1px;")
                             .arg(Theme::css(colors::gold)));
  block->addWidget(heading);
  auto* card = new Card;
  card->body()->setContentsMargins(space::xs, space::xs, space::xs, space::xs);
  // No spacing between rows: the dividers alone separate them.
  card->body()->setSpacing(0);
  block->addWidget(card);
  column->addLayout(block);
  return {card, card->body()};
}

// Builds symbol tile, title, subtitle, optional trailing widget and, for an action, a chevron,
// then appends the row to the section, so call order is display order. The object name must be
// unique on the page: it is the key in `_symbols` and `_subtitles`, and the subtitle and chevron
// names are derived from it.
QWidget* ProfileScreen::_row(Section& section, const QString& objectName, const QString& symbol,
                             const QString& title, const QString& subtitle, bool action,
                             const QColor& symbolColor, QWidget* trailing) {
  // A thin divider between rows, none before the first.
  if (section.rows->count() > 0 && objectName != QLatin1String("profileAutoLockAfter")) {
    section.rows->addWidget(divider(section.box));
  }
  QWidget* row = nullptr;
  if (action) {
    auto* button = new RowButton(section.box);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(rowStyle(objectName));
    row = button;
  } else {
    row = new QWidget(section.box);
  }
  row->setObjectName(objectName);
  row->setAccessibleName(title);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(space::sm, space::sm, space::sm, space::sm);
  line->setSpacing(space::sm);
  auto* tile = Theme::iconLabel(symbol, 20, symbolColor, row);
  tile->setFixedSize(kSymbolTile, kSymbolTile);
  tile->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: %3px;")
                          .arg(Theme::css(symbolColor), Theme::css(colors::raised))
                          .arg(radius::small));
  passClicks(tile);
  _symbols[objectName] = tile;
  line->addWidget(tile, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* titleLabel = textLabel(title, TextRole::bodyStrong, row);
  titleLabel->setWordWrap(true);
  passClicks(titleLabel);
  texts->addWidget(titleLabel);
  // Created even for an empty subtitle, because `_redraw` writes texts such as the version or the
  // chosen delay into it later.
  auto* sub = textLabel(subtitle, TextRole::caption, row);
  sub->setObjectName(objectName + QStringLiteral("_subtitle"));
  sub->setWordWrap(true);
  passClicks(sub);
  texts->addWidget(sub);
  _subtitles[objectName] = sub;
  line->addLayout(texts, 1);
  if (trailing) {
    // The row takes ownership, so callers may create the trailing widget without a parent.
    trailing->setParent(row);
    line->addWidget(trailing, 0, Qt::AlignVCenter);
  }
  if (action) {
    auto* chevron = Theme::iconLabel(QStringLiteral("chevron_right"), 20, colors::textFaint, row);
    // `_redraw` finds the certifications chevron by this derived name.
    chevron->setObjectName(objectName + QStringLiteral("_chevron"));
    passClicks(chevron);
    line->addWidget(chevron, 0, Qt::AlignVCenter);
  }
  section.rows->addWidget(row);
  return row;
}

// The switch itself gets the given name and the row around it the same name with "_row", so a
// search for "profileVoice" finds the switch and "profileVoice_row" the row.
Switch* ProfileScreen::_toggle(Section& section, const QString& objectName, const QString& symbol,
                               const QString& title, const QString& subtitle) {
  auto* toggle = new Switch;
  toggle->setObjectName(objectName);
  toggle->setAccessibleName(title);
  QWidget* row = _row(section, objectName + QStringLiteral("_row"), symbol, title, subtitle, false,
                      colors::textSecondary, toggle);
  // `_row` filed the labels under the "_row" name. The second entry lets `_redraw` use the
  // switch's name, as it does for "profileVoice" and "profileRequirePin".
  _subtitles[objectName] = _subtitles[row->objectName()];
  _symbols[objectName] = _symbols[row->objectName()];
  return toggle;
}

// Draws the whole page from the logic's current state and changes nothing in the logic, so it can
// run at any time after construction. It runs on each `changed` and when the page turns narrow or
// wide again.
void ProfileScreen::_redraw() {
  const ProfileLogic& l = *_logic;
  _name->setText(l.identityName());
  _citizenId->setText(l.ownId().isEmpty() ? QStringLiteral("—") : l.ownId());
  // The cast relies on the constructor having stored a PalmAvatar in `_avatar`.
  static_cast<PalmAvatar*>(_avatar)->setIdentity(l.identityName(), l.ownId());

  const QStringList certs = l.certifications().labels();
  for (QWidget* holder : {_certChips, _certsTrailing}) {
    auto* row = static_cast<QHBoxLayout*>(holder->layout());
    // takeAt gives up the layout item but leaves its widget alive, so both are deleted, or old
    // chips would pile up with each redraw. The stretch item has no widget, and deleting null does
    // nothing.
    while (QLayoutItem* item = row->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    for (const QString& text : certs) row->addWidget(certChip(text, holder));
    // The stretch keeps the header's chips to the left. The badges in the row get none, so they
    // take just the width they need.
    if (holder == _certChips) row->addStretch(1);
    holder->setVisible(!certs.isEmpty());
  }
  // With badges at its end the certifications row shows them instead of a chevron. A narrow
  // screen has no room for them there: the header above already shows them.
  _certsTrailing->setVisible(!certs.isEmpty() && !_narrow);
  if (auto* chevron = findChild<QLabel*>(QStringLiteral("profileCertifications_chevron"))) {
    chevron->setVisible(certs.isEmpty() || _narrow);
  }

  const auto setSwitch = [](Switch* s, bool on) {
    // Keeps setChecked from emitting while the state is drawn. Otherwise a redraw could be taken
    // for a click and be written back through a setter, which would emit `changed` again.
    const QSignalBlocker quiet(s);
    s->setChecked(on);
  };
  setSwitch(_requirePin, l.pinEnabled());
  setSwitch(_autoLock, l.autoLockEnabled());
  setSwitch(_readReceipts, l.readReceipts());
  setSwitch(_livenessReminders, l.autoLiveness());
  setSwitch(_voice, l.voiceEnabled());

  // Three cases: the lock is off; it is on and a PIN exists; it is on but no PIN has been chosen
  // yet.
  _subtitles[QStringLiteral("profileRequirePin")]->setText(
      !l.pinEnabled() ? QStringLiteral("PIN disabled — app opens without a PIN")
      : l.pinSet()    ? QStringLiteral("App is protected by a PIN")
                      : QStringLiteral("No PIN set yet — choose one with Change PIN"));
  _subtitles[QStringLiteral("profileVoice")]->setText(
      l.voiceEnabled()
          ? QStringLiteral("Spoken alerts for messages, transfers and more — even when locked")
          : QStringLiteral("Hear a spoken alert when something happens. Off by default."));
  QLabel* voiceSymbol = _symbols[QStringLiteral("profileVoice")];
  // The symbol is the icon font's name for it, so without that font the label is left empty
  // instead of showing the name as a word.
  voiceSymbol->setText(Theme::iconsAvailable() ? (l.voiceEnabled()
                                                      ? QStringLiteral("record_voice_over")
                                                      : QStringLiteral("voice_over_off"))
                                               : QString());
  _subtitles[QStringLiteral("profileAutoLockAfter")]->setText(l.autoLockLabel());
  _autoLockAfter->setVisible(l.showAutoLockAfter());
  _autoLockAfterDivider->setVisible(l.showAutoLockAfter());
  _subtitles[QStringLiteral("profileCertifications")]->setText(l.certsSubtitle());
  _subtitles[QStringLiteral("profileDisplayCurrency")]->setText(l.currencySubtitle());
  _subtitles[QStringLiteral("profileVersion")]->setText(l.versionText());
  _syncSpinner->setVisible(l.syncing());
}

void ProfileScreen::_copyId() {
  // An empty ID is drawn as a dash, which must not end up on the clipboard.
  if (_logic->ownId().isEmpty()) return;
  Notice::copied(this, _logic->ownId(), QStringLiteral("Quendal ID copied"));
}

// Builds one button per choice, opens the sheet, and connects the buttons only then, because their
// handlers need the sheet in order to close it. The open sheet is returned to the caller.
Sheet* ProfileScreen::showAutoLockPicker() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("profileAutoLockPicker"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xxs);
  column->addWidget(textLabel(QStringLiteral("Auto-lock after"), TextRole::title, content));
  column->addSpacing(space::xs);
  std::vector<std::pair<QPushButton*, qint64>> buttons;
  const auto& choices = ProfileLogic::autoLockChoices();
  for (size_t i = 0; i < choices.size(); ++i) {
    const auto& [text, ms] = choices[i];
    // Numbered by position in autoLockChoices(): 0 is "Immediately" and 5 is "Never". Reordering
    // the choices moves these names.
    const QString name = QStringLiteral("profileAutoLockChoice_%1").arg(i);
    auto* choice = new QPushButton(content);
    choice->setObjectName(name);
    choice->setStyleSheet(rowStyle(name, 44));
    choice->setCursor(Qt::PointingHandCursor);
    auto* line = new QHBoxLayout(choice);
    line->setContentsMargins(space::sm, 0, space::sm, 0);
    auto* caption = textLabel(text, TextRole::body, choice);
    passClicks(caption);
    line->addWidget(caption, 1);
    // Marks the stored delay. A delay outside the list, such as 45'000, leaves every choice
    // unmarked, and "Never" is not marked either, since it is not stored as a delay.
    if (ms == _logic->autoLockMs()) {
      auto* check = Theme::iconLabel(QStringLiteral("check"), 20, colors::gold, choice);
      check->setObjectName(QStringLiteral("profileAutoLockChecked"));
      passClicks(check);
      line->addWidget(check);
    }
    column->addWidget(choice);
    buttons.emplace_back(choice, ms);
  }
  Sheet* sheet = Sheet::open(this, content);
  // Turns null if the sheet is deleted. The handlers call the logic first, and a listener of
  // `changed` may have closed the sheet by the time they reach finish().
  QPointer<Sheet> open = sheet;
  for (const auto& [button, ms] : buttons) {
    // `ms = ms` copies the value into the handler; a structured binding cannot be captured by its
    // plain name in C++17, and the vector it refers to is gone once this method returns.
    connect(button, &QPushButton::clicked, this, [this, ms = ms, open] {
      _logic->setAutoLockMs(ms);
      if (open) open->finish(ModalLayer::kDismissed);
    });
  }
  return sheet;
}

// Works like the auto-lock picker, with a scrolling list: the buttons are collected first and
// connected once the sheet exists. The current currency is highlighted and scrolled into view.
Sheet* ProfileScreen::showCurrencyPicker() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("profileCurrencyPicker"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xs);
  column->addWidget(textLabel(QStringLiteral("Display Currency"), TextRole::title, content));
  auto* scroll = new WholeRowsScroll(kChoiceRow, content);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Room for at least eight rows, 8 * 40 = 320 pixels.
  scroll->setMinimumHeight(8 * kChoiceRow);
  auto* list = new QWidget;
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, space::xs, 0);
  // No spacing here and no top or bottom margin above: row tops must fall on multiples of
  // kChoiceRow for the list to end on a whole row.
  rows->setSpacing(0);
  std::vector<std::pair<QPushButton*, QString>> buttons;
  QPushButton* current = nullptr;
  for (const auto& currency : sdk::MoxCurrency::allCurrencies()) {
    const QString code = QString::fromStdString(json::getString(currency, "code"));
    const QString name = QStringLiteral("profileCurrency_%1").arg(code);
    auto* choice = new QPushButton(list);
    choice->setObjectName(name);
    choice->setStyleSheet(rowStyle(name, kChoiceRow));
    choice->setCursor(Qt::PointingHandCursor);
    choice->setFixedHeight(kChoiceRow);
    auto* line = new QHBoxLayout(choice);
    line->setContentsMargins(space::sm, 0, space::sm, 0);
    line->setSpacing(space::sm);
    const bool selected = code == _logic->currencyCode();
    auto* symbol = textLabel(QString::fromStdString(json::getString(currency, "symbol")),
                         TextRole::secondary, choice);
    // One width for all symbols, so the names start at the same place whether the symbol has one
    // character or several.
    symbol->setFixedWidth(40);
    auto* text = textLabel(code + QStringLiteral(" — ") +
                           QString::fromStdString(json::getString(currency, "name")),
                       TextRole::body, choice);
    if (selected) {
      text->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;")
                              .arg(Theme::css(colors::gold)));
    }
    passClicks(symbol);
    passClicks(text);
    line->addWidget(symbol);
    line->addWidget(text, 1);
    if (selected) {
      auto* check = Theme::iconLabel(QStringLiteral("check"), 20, colors::gold, choice);
      passClicks(check);
      line->addWidget(check);
      // Stays null when the logic's code is not in the list; the scroll step at the end is then
      // skipped.
      current = choice;
    }
    rows->addWidget(choice);
    buttons.emplace_back(choice, code);
  }
  scroll->setWidget(list);
  column->addWidget(scroll, 1);
  Sheet* sheet = Sheet::open(this, content);
  QPointer<Sheet> open = sheet;
  for (const auto& [button, code] : buttons) {
    connect(button, &QPushButton::clicked, this, [this, code = code, open] {
      _logic->setCurrency(code);
      if (open) open->finish(ModalLayer::kDismissed);
    });
  }
  // Done after opening, because scrolling to a row depends on the positions the layout gives it.
  if (current) scroll->ensureWidgetVisible(current);
  return sheet;
}

void ProfileScreen::showSeedReminder() {
  Dialog::open(this, {QStringLiteral("Seed Phrase"),
                      QStringLiteral("Your 12-word seed phrase is the master key to your wallet. "
                                     "It is stored only on this device. Write it down and keep it "
                                     "safe — no one else has a copy and it cannot be recovered if "
                                     "lost."),
                      QStringLiteral("Understood"), QString(), false});
}

void ProfileScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Measures the room left between the page margins: the width less one space::lg on each side.
  const bool two = width() - 2 * space::lg >= kTwoColumnWidth;
  // Acts only when the threshold is crossed, so dragging the window edge does not rebuild the
  // layout at each step. Changing the direction keeps the same widgets in place within their
  // columns.
  if (two != _twoColumns) {
    _twoColumns = two;
    _columns->setDirection(two ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  }
  // A narrow screen puts the avatar above the name and ID, and keeps slimmer page margins.
  const bool narrow = width() < kNarrowWidth;
  if (narrow != _narrow) {
    // Set before `_redraw` below, which reads it to choose between the badges and the chevron in
    // the certifications row.
    _narrow = narrow;
    _identityRow->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    const int side = narrow ? space::md : space::lg;
    _centre->setContentsMargins(side, space::xs, side, space::xl);
    _redraw();
  }
}

}  // namespace mox::screens
