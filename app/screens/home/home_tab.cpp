/*
 * Draws the wallet's home page from a HomeLogic and turns clicks and keys into calls on it. The
 * constructor builds the lasting widgets once and keeps pointers to those that change later. From
 * then on the logic's changed signal runs _redraw, which reads the logic afresh, overwrites texts,
 * colours and visibility, and rebuilds the certification chips and transaction rows. The refresh
 * and eye buttons do not touch the widgets themselves; their effect shows once the logic signals.
 * Two things stay outside that path: the connection chip, set through setConnected, and the
 * arrangement of columns and buttons, set by resizeEvent from the width.
 */
#include "home/home_tab.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "home/home_logic.h"
#include "platform/clock.h"
#include "platform/qt_text.h"
#include "ui_kit/banner.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/format.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

// In pixels; the header keeps this height while the scrolling page below takes the rest.
constexpr int kHeaderHeight = 64;


// Grey leaves the switch and gets the faint text colour at the end, as would a value outside the
// enum. With no default label, a compiler that checks switches can point out a tone added later.
QColor toneColor(HomeLogic::LivenessPill::Tone tone) {
  switch (tone) {
    case HomeLogic::LivenessPill::Tone::green:
      return colors::green;
    case HomeLogic::LivenessPill::Tone::amber:
      return colors::amber;
    case HomeLogic::LivenessPill::Tone::red:
      return colors::red;
    case HomeLogic::LivenessPill::Tone::grey:
      break;
  }
  return colors::textFaint;
}

// Same shape as toneColor, but for the tones of transaction rows, which have gold where the
// liveness pill has amber.
QColor rowColor(HomeLogic::RecentRow::Tone tone) {
  switch (tone) {
    case HomeLogic::RecentRow::Tone::red:
      return colors::red;
    case HomeLogic::RecentRow::Tone::green:
      return colors::green;
    case HomeLogic::RecentRow::Tone::gold:
      return colors::gold;
    case HomeLogic::RecentRow::Tone::grey:
      break;
  }
  return colors::textFaint;
}

// The width is fixed from the size hint, so it must be taken after the bold monospace font is set;
// measured earlier, it would belong to another font and could cut the label.
QWidget* certChip(const QString& text, QWidget* parent) {
  auto* chip = new Chip(text, colors::gold, parent);
  QFont mono = Theme::monoFont(type::small);
  mono.setBold(true);
  chip->setFont(mono);
  chip->setFixedWidth(chip->sizeHint().width());
  return chip;
}

}  // namespace

// Builds the page but does not call the logic's start(); it shows whatever the logic holds at that
// moment. The logic must not be null, since it is used at once and by every later redraw.
HomeTab::HomeTab(HomeLogic* logic, QWidget* parent) : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("home_tab"));
  // The tab becomes the logic's QObject parent and deletes it along with itself. The logic must
  // therefore be allocated with new and live in the same thread as the tab, and no one else should
  // hold it longer than the tab.
  logic->setParent(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // ---- header: title, connection, refresh
  auto* header = new QWidget(this);
  header->setFixedHeight(kHeaderHeight);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(space::lg, 0, space::md, 0);
  headerRow->setSpacing(space::sm);
  headerRow->addWidget(textLabel(QStringLiteral("Home"), TextRole::headline, header));
  headerRow->addStretch(1);
  _connection = new Chip(QString(), colors::red, header);
  _connection->setObjectName(QStringLiteral("homeConnection"));
  _connection->setIcon(QStringLiteral("circle"));
  headerRow->addWidget(_connection);
  _spinner = new BusyIndicator(header, 20, 2);
  _spinner->setObjectName(QStringLiteral("homeRefreshing"));
  headerRow->addWidget(_spinner);
  _refresh = iconButton(header, QStringLiteral("refresh"), QStringLiteral("homeRefresh"),
                        QStringLiteral("Refresh (F5)"));
  // The returned task is dropped on purpose of the call's shape: a QCoro task starts at once and
  // runs on without its handle. The result comes back through the changed signal.
  connect(_refresh, &QPushButton::clicked, this, [this] { _logic->refreshBalance(); });
  headerRow->addWidget(_refresh);
  outer->addWidget(header);

  const auto page = centredScroll(this, QStringLiteral("homeScroll"), kMaxContentWidth);
  auto* scroll = page.scroll;
  auto* content = page.content;
  _centre = page.centre;
  // Starts as a single column; resizeEvent turns the same layout sideways when there is room, so
  // no widget has to move to another parent.
  _columns = new QBoxLayout(QBoxLayout::TopToBottom, content);
  _columns->setContentsMargins(0, 0, 0, 0);
  _columns->setSpacing(space::lg);
  auto* left = new QVBoxLayout;
  left->setSpacing(space::md);
  // The stretch factors 3 here and 2 for the transactions card share the width in the two-column
  // form: of 1000 free pixels, about 600 go left and 400 right, as far as minimum sizes allow.
  _columns->addLayout(left, 3);

  // ---- balance card
  auto* card = new Card(content);
  card->setObjectName(QStringLiteral("homeScreenBalanceCard"));
  // The selector names the object because QLabel is a QFrame too: a bare QFrame rule would give
  // every label inside the card the gradient and border. The object name set above must stay equal
  // to the one in the rule. The border is gold at alpha 70 of 255, roughly 27 percent.
  card->setStyleSheet(
      QStringLiteral("QFrame#homeScreenBalanceCard { background: qlineargradient(x1:0, y1:0,"
                     " x2:1, y2:1, stop:0 %1, stop:1 %2); border: 1px solid %3;"
                     " border-radius: %4px; }")
          .arg(Theme::css(colors::raised), Theme::css(colors::surface),
               Theme::css(QColor(colors::gold.red(), colors::gold.green(), colors::gold.blue(),
                                 70)))
          .arg(radius::card));
  card->body()->setContentsMargins(space::lg, space::md, space::md, space::lg);
  _card = card;
  card->body()->setSpacing(space::xxs);
  auto* titleRow = new QHBoxLayout;
  _title = textLabel(QString(), TextRole::title, card);
  _title->setObjectName(QStringLiteral("homeCardTitle"));
  titleRow->addWidget(_title, 1);
  _eye = iconButton(card, QStringLiteral("visibility"), QStringLiteral("homeBalanceToggle"),
                    QStringLiteral("Show or hide the balance"), 20);
  connect(_eye, &QPushButton::clicked, this, [this] { _logic->toggleBalanceVisible(); });
  titleRow->addWidget(_eye);
  card->body()->addLayout(titleRow);
  auto* idRow = new QHBoxLayout;
  idRow->setSpacing(space::xxs);
  _citizenId = textLabel(QString(), TextRole::mono, card);
  _citizenId->setObjectName(QStringLiteral("homeCitizenId"));
  idRow->addWidget(_citizenId);
  auto* copy = iconButton(card, QStringLiteral("content_copy"), QStringLiteral("homeCopyId"),
                          QStringLiteral("Copy your Quendal ID"), 16);
  connect(copy, &QPushButton::clicked, this, &HomeTab::_copyId);
  idRow->addWidget(copy);
  idRow->addStretch(1);
  card->body()->addLayout(idRow);
  card->body()->addSpacing(space::sm);
  auto* amountRow = new QHBoxLayout;
  amountRow->setSpacing(space::xs);
  _balance = textLabel(QString(), TextRole::hero, card);
  _balance->setObjectName(QStringLiteral("homeBalance"));
  amountRow->addWidget(_balance, 0, Qt::AlignBottom);
  // The unit is a label of its own so that _redraw can hide it while the balance is masked; both
  // sit on the bottom edge because their text sizes differ.
  _unit = textLabel(QStringLiteral("MOX"), TextRole::title, card);
  _unit->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
  amountRow->addWidget(_unit, 0, Qt::AlignBottom);
  amountRow->addStretch(1);
  card->body()->addLayout(amountRow);
  _seeds = textLabel(QString(), TextRole::secondary, card);
  _seeds->setObjectName(QStringLiteral("homeSeedsLine"));
  card->body()->addWidget(_seeds);
  _local = textLabel(QString(), TextRole::secondary, card);
  _local->setObjectName(QStringLiteral("homeLocalValue"));
  card->body()->addWidget(_local);
  auto* pills = new QBoxLayout(QBoxLayout::LeftToRight);
  // Kept, like _actions, _sendReceive and _links below, so that resizeEvent can change its
  // direction.
  _pills = pills;
  pills->setSpacing(space::xs);
  _vault = new Chip(QString(), colors::gold, card);
  _vault->setObjectName(QStringLiteral("homeVaultPill"));
  _vault->setIcon(QStringLiteral("lock"));
  _escrow = new Chip(QString(), colors::teal, card);
  _escrow->setObjectName(QStringLiteral("homeEscrowPill"));
  _escrow->setIcon(QStringLiteral("shield"));
  pills->addWidget(_vault, 0, Qt::AlignLeft);
  pills->addWidget(_escrow, 0, Qt::AlignLeft);
  pills->addStretch(1);
  card->body()->addSpacing(space::xs);
  card->body()->addLayout(pills);
  // The chips get a container widget so that the whole row, with its top margin, can be hidden
  // when no certification is held.
  _certRow = new QWidget(card);
  _certRow->setObjectName(QStringLiteral("homeCertifications"));
  auto* certs = new QHBoxLayout(_certRow);
  certs->setContentsMargins(0, space::xs, 0, 0);
  certs->setSpacing(space::xs);
  card->body()->addWidget(_certRow);
  left->addWidget(card);

  // ---- money actions
  auto* actions = new QBoxLayout(QBoxLayout::LeftToRight);
  _actions = actions;
  actions->setSpacing(space::sm);
  auto* sendReceive = new QBoxLayout(QBoxLayout::LeftToRight);
  _sendReceive = sendReceive;
  sendReceive->setSpacing(space::sm);
  auto* send = new QPushButton(QStringLiteral("Send MOX"), content);
  send->setObjectName(QStringLiteral("homeSendButton"));
  send->setIcon(Theme::icon(QStringLiteral("arrow_upward"), 20, colors::textOnAccent));
  Theme::setRole(send, ButtonRole::primary);
  connect(send, &QPushButton::clicked, this, [this] { _logic->open(HomeRoute::send); });
  auto* receive = new QPushButton(QStringLiteral("Receive"), content);
  receive->setObjectName(QStringLiteral("homeReceiveButton"));
  receive->setIcon(Theme::icon(QStringLiteral("arrow_downward"), 20, colors::gold));
  Theme::setRole(receive, ButtonRole::outlined);
  connect(receive, &QPushButton::clicked, this, [this] { _logic->open(HomeRoute::receive); });
  _exchange = new QPushButton(QStringLiteral("Exchange"), content);
  _exchange->setObjectName(QStringLiteral("openExchange"));
  _exchange->setIcon(Theme::icon(QStringLiteral("swap_horiz"), 20, colors::gold));
  Theme::setRole(_exchange, ButtonRole::outlined);
  connect(_exchange, &QPushButton::clicked, this, [this] { _logic->open(HomeRoute::exchange); });
  // The badge is a child of the Exchange button but sits in no layout, so its place is computed by
  // hand in _redraw and in resizeEvent.
  _exchangeBadge = new QLabel(_exchange);
  _exchangeBadge->setObjectName(QStringLiteral("homeExchangeBadge"));
  _exchangeBadge->setAlignment(Qt::AlignCenter);
  _exchangeBadge->setFont(Theme::font(type::caption, 700));
  _exchangeBadge->setStyleSheet(
      QStringLiteral("background: %1; color: %2; border-radius: 9px; padding: 0 5px;")
          .arg(Theme::css(colors::gold), Theme::css(colors::textOnAccent)));
  // Twice the 9 pixel corner radius in the style above, which makes the ends half circles.
  // Changing one calls for changing the other.
  _exchangeBadge->setFixedHeight(18);
  passClicks(_exchangeBadge);
  sendReceive->addWidget(send, 1);
  sendReceive->addWidget(receive, 1);
  // Send and Receive share two parts and Exchange takes one, so the three come out about equally
  // wide: of 600 pixels, 400 go to the pair and 200 to Exchange, less the spacing.
  actions->addLayout(sendReceive, 2);
  actions->addWidget(_exchange, 1);
  left->addLayout(actions);

  // ---- network and economy
  auto* links = new QBoxLayout(QBoxLayout::LeftToRight);
  _links = links;
  links->setSpacing(space::sm);
  // Builds one two-line link button and adds it to the links row. The reference captures are sound
  // only because the lambda is called inside the constructor and not stored.
  const auto addLink = [&](const QString& name, const QString& icon, const QColor& tint,
                           const QString& top, const QString& bottom, HomeRoute route) {
    auto* linkButton = cardButton(name, content, 64);
    auto* row = new QHBoxLayout(linkButton);
    row->setContentsMargins(space::md, space::sm, space::md, space::sm);
    row->setSpacing(space::sm);
    auto* glyph = Theme::iconLabel(icon, 20, tint, linkButton);
    passClicks(glyph);
    row->addWidget(glyph);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* first = textLabel(top, TextRole::bodyStrong, linkButton);
    auto* second = textLabel(bottom, TextRole::caption, linkButton);
    second->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
    passClicks(first);
    passClicks(second);
    texts->addWidget(first);
    texts->addWidget(second);
    row->addLayout(texts, 1);
    // The route is captured by value, since the click comes long after this parameter is gone.
    connect(linkButton, &QPushButton::clicked, this, [this, route] { _logic->open(route); });
    links->addWidget(linkButton, 1);
  };
  addLink(QStringLiteral("homeNetworkChip"), QStringLiteral("circle"), colors::green,
          QStringLiteral("MOX Network"), QStringLiteral("View Dashboard →"),
          HomeRoute::nodeStatus);
  addLink(QStringLiteral("homeEconomyChip"), QStringLiteral("insights"), colors::gold,
          QStringLiteral("MOX Economy — live"), QStringLiteral("Where the 50M is →"),
          HomeRoute::economy);
  left->addLayout(links);

  // ---- liveness reminder
  _liveness = new QPushButton(content);
  _liveness->setObjectName(QStringLiteral("homeLivenessPill"));
  connect(_liveness, &QPushButton::clicked, this, [this] { _logic->open(HomeRoute::liveness); });
  left->addWidget(_liveness, 0, Qt::AlignLeft);
  // Takes up the spare height, so the left column stays packed at the top when the transactions
  // card beside it is taller.
  left->addStretch(1);

  // ---- recent transactions
  auto* recent = new Card(content);
  recent->setObjectName(QStringLiteral("homeRecentCard"));
  recent->body()->setContentsMargins(space::md, space::sm, space::xs, space::md);
  auto* recentHead = new QHBoxLayout;
  recentHead->addWidget(textLabel(QStringLiteral("Recent Transactions"), TextRole::title, recent), 1);
  auto* all = new QPushButton(QStringLiteral("View All"), recent);
  all->setObjectName(QStringLiteral("homeViewAll"));
  Theme::setRole(all, ButtonRole::text);
  connect(all, &QPushButton::clicked, this, [this] { _logic->open(HomeRoute::history); });
  recentHead->addWidget(all);
  recent->body()->addLayout(recentHead);
  _recentEmpty = textLabel(QStringLiteral("No transactions yet. Coins you send and receive appear "
                                      "here."),
                       TextRole::secondary, recent);
  _recentEmpty->setObjectName(QStringLiteral("homeRecentEmpty"));
  _recentEmpty->setWordWrap(true);
  recent->body()->addWidget(_recentEmpty);
  _recentRows = new QVBoxLayout;
  _recentRows->setSpacing(0);
  recent->body()->addLayout(_recentRows);
  recent->body()->addStretch(1);
  _columns->addWidget(recent, 2);

  outer->addWidget(scroll, 1);

  // A signal sent before this connection is missed, which is why _redraw is called directly below.
  // That call must come last, as it uses nearly all the widgets made above.
  connect(logic, &HomeLogic::changed, this, &HomeTab::_redraw);
  // The page reads as offline until setConnected is called with true; a redraw never alters this
  // chip.
  setConnected(false);
  _redraw();
}

// The width is fixed again after each text change, because a fixed width does not follow the text:
// the one measured for "Offline" would be too narrow for the longer network text.
void HomeTab::setConnected(bool connected) {
  _connection->setText(connected ? QStringLiteral("MOX Network · WSS") : QStringLiteral("Offline"));
  _connection->setColor(connected ? colors::teal : colors::red);
  _connection->setFixedWidth(_connection->sizeHint().width());
}

// Brings the whole page in line with the logic. It reads through a const reference, so drawing
// cannot change the state or set off another changed signal by way of the logic's non-const
// actions.
void HomeTab::_redraw() {
  const HomeLogic& l = *_logic;
  _spinner->setVisible(l.refreshing());
  // Only the button is blocked during a refresh. F5 still reaches the logic, which has its own
  // flag for a request that arrives while one runs.
  _refresh->setEnabled(!l.refreshing());
  _title->setText(l.cardTitle());
  _eye->setIcon(Theme::icon(
      l.balanceVisible() ? QStringLiteral("visibility") : QStringLiteral("visibility_off"), 20,
      colors::textSecondary));
  _citizenId->setText(l.ownId().isEmpty() ? QStringLiteral("—") : fmt::idHub(l.ownId()));
  // The tooltip carries the full ID, whatever form the label shows; the copy button takes it from
  // the logic as well.
  _citizenId->setToolTip(l.ownId());
  _balance->setText(l.balanceText());
  _unit->setVisible(l.balanceVisible());
  // The logic returns an empty string for a line that does not apply, such as the seeds line at
  // one coin or more. Hiding the label then also frees its room in the layout.
  const auto setLine = [](QLabel* line, const QString& text) {
    line->setText(text);
    line->setVisible(!text.isEmpty());
  };
  setLine(_seeds, l.seedsLine());
  setLine(_local, l.localValueLine());
  // As setLine, but the chip's fixed width must be measured again after the new text is in.
  const auto setPill = [](Chip* pill, const QString& text) {
    pill->setText(text);
    pill->setVisible(!text.isEmpty());
    pill->setFixedWidth(pill->sizeHint().width());
  };
  setPill(_vault, l.vaultPill());
  setPill(_escrow, l.escrowPill());

  // The cast holds because the constructor gives _certRow a QHBoxLayout; a change of type there
  // must be followed here.
  auto* certs = static_cast<QHBoxLayout*>(_certRow->layout());
  clearLayout(certs);
  const QStringList labels = l.certifications().labels();
  for (const QString& text : labels) certs->addWidget(certChip(text, _certRow));
  // Added anew after the chips on each redraw, since it has to come behind them to keep them at
  // the left.
  certs->addStretch(1);
  _certRow->setVisible(!labels.isEmpty());

  const int unseen = l.unseenExchangeEvents();
  _exchangeBadge->setVisible(unseen > 0);
  _exchangeBadge->setText(QString::number(unseen));
  // The size must follow the text before the move, because the position is worked out from the
  // badge's width. The right edge stays put and a longer number grows to the left: on a button 200
  // wide, a badge 24 wide starts at 176 less space::xs.
  _exchangeBadge->adjustSize();
  _exchangeBadge->move(_exchange->width() - _exchangeBadge->width() - space::xs, space::xxs);

  const auto pill = l.livenessPill();
  const QColor tone = toneColor(pill.tone);
  _liveness->setText(pill.text);
  _liveness->setIcon(Theme::icon(pill.opensCheck ? QStringLiteral("chevron_right")
                                                 : QStringLiteral("favorite"),
                                 16, tone));
  // Reversing the direction puts the icon behind the text, so the chevron stands at the right end
  // when the pill opens the check; the heart stays in front otherwise.
  _liveness->setLayoutDirection(pill.opensCheck ? Qt::RightToLeft : Qt::LeftToRight);
  _liveness->setEnabled(pill.opensCheck);
  _liveness->setCursor(pill.opensCheck ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // Disabled only means "nothing to open": the pill keeps its colour.
  _liveness->setStyleSheet(
      QStringLiteral("QPushButton#homeLivenessPill, QPushButton#homeLivenessPill:disabled {"
                     " min-height: 32px; padding: 0 14px; border-radius: 16px; font-size: %4px;"
                     " font-weight: 600; background: %1; color: %2; border: 1px solid %3; }"
                     "QPushButton#homeLivenessPill[focusRing=\"true\"] { border: 2px solid %5; }")
          .arg(Theme::css(QColor(tone.red(), tone.green(), tone.blue(), 34)), Theme::css(tone),
               Theme::css(QColor(tone.red(), tone.green(), tone.blue(), 110)))
          .arg(type::small)
          .arg(Theme::css(colors::teal)));
  _redrawRecent();
}

// Rebuilds the rows from nothing on each redraw instead of matching old rows to new records. No
// pointer to a row may therefore be kept from one redraw to the next.
void HomeTab::_redrawRecent() {
  clearLayout(_recentRows);
  // Read once, so that the ages of all rows are counted from the same moment.
  const qint64 now = platform::Clock::nowMs();
  const auto& records = _logic->recent();
  _recentEmpty->setVisible(records.empty());
  for (size_t i = 0; i < records.size(); ++i) {
    // shownRow and not the static recentRow: it adds the counterpart's palm name and masks the
    // amount while the balance is hidden.
    const auto row = _logic->shownRow(records[i], now);
    const QColor tone = rowColor(row.tone);
    // Made without a parent; addWidget at the end of the loop hands it to the widget that owns the
    // layout.
    auto* button = new RowButton;
    // Numbered from zero in the order of the records, so the first row is homeRecent_0. The name
    // and amount labels carry the same number.
    button->setObjectName(QStringLiteral("homeRecent_%1").arg(i));
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none;"
                                         " border-radius: %1px; padding: 0; text-align: left;"
                                         " min-height: 56px; }"
                                         "QPushButton:hover { background: %2; }"
                                         "QPushButton[focusRing=\"true\"] { border: 2px solid %3; }")
                              .arg(radius::small)
                              .arg(Theme::css(colors::raised), Theme::css(colors::teal)));
    auto* line = new QHBoxLayout(button);
    line->setContentsMargins(space::xs, space::xs, space::sm, space::xs);
    line->setSpacing(space::sm);
    auto* badge = Theme::iconLabel(row.icon, 20, tone, button);
    // 36 pixels square with a radius of 18 gives a circle. Its fill is the row's tone at alpha 36
    // of 255, about 14 percent, behind the icon in the full tone.
    badge->setFixedSize(36, 36);
    badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 18px;")
                             .arg(Theme::css(tone),
                                  Theme::css(QColor(tone.red(), tone.green(), tone.blue(), 36))));
    passClicks(badge);
    line->addWidget(badge);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    // A long ID gives way on a narrow window (ends with "…") instead of widening the page.
    // A citizen reads by palm name, as in the banners, with the shortened ID beside the age.
    if (!row.name.isEmpty()) {
      auto* name = textLabel(row.name, TextRole::bodyStrong, button);
      name->setObjectName(QStringLiteral("homeRecentName_%1").arg(i));
      passClicks(name);
      texts->addWidget(name);
    }
    auto* who = new ElidedLabel(1, button);
    // An ID reads in the monospace face; a name the row gives instead ("Enrollment Reward")
    // reads as text.
    const bool id = row.who.startsWith(QLatin1String("MOX-")) && !row.who.contains(' ');
    // Below a palm name the ID is secondary and takes the caption size; standing alone it is the
    // row's main line and takes the body size. "MOX-" followed by text with a space in it counts
    // as a name, not an ID.
    if (id) {
      who->setFont(Theme::monoFont(row.name.isEmpty() ? type::body : type::caption));
    } else {
      Theme::setRole(who, row.name.isEmpty() ? TextRole::bodyStrong : TextRole::secondary);
    }
    if (!row.name.isEmpty()) {
      who->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::textSecondary)));
    }
    // The age appears once at most. With a name, an age of "2h" joins the ID as "MOX-1 · 2h";
    // without a name it gets its own label further down; an empty age leaves the text alone in
    // both cases.
    who->setFullText(row.age.isEmpty() || row.name.isEmpty()
                         ? row.who
                         : row.who + QStringLiteral(" · ") + row.age);
    // Taken from the record itself and not from the row, whose text may be the shortened ID.
    who->setToolTip(platform::jsonText(records[i], "counterparty_id"));
    passClicks(who);
    texts->addWidget(who);
    if (!row.age.isEmpty() && row.name.isEmpty()) {
      auto* age = textLabel(row.age, TextRole::caption, button);
      passClicks(age);
      texts->addWidget(age);
    }
    line->addLayout(texts, 1);
    auto* amount = textLabel(row.amount, TextRole::bodyStrong, button);
    amount->setObjectName(QStringLiteral("homeRecentAmount_%1").arg(i));
    amount->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(tone)));
    passClicks(amount);
    line->addWidget(amount);
    // Each row opens the history as a whole, not its own transaction. The lambda captures neither
    // the record nor the index, so it stays valid when the logic replaces its list.
    connect(button, &QPushButton::clicked, this, [this] { _logic->open(HomeRoute::history); });
    _recentRows->addWidget(button);
  }
}

void HomeTab::_copyId() {
  // Without an ID the card shows "—"; leaving here keeps an empty text from being announced as
  // copied.
  if (_logic->ownId().isEmpty()) return;
  Notice::copied(this, _logic->ownId(), QStringLiteral("Quendal ID copied"));
}

// Works out two independent forms from the width, two columns and narrow, and touches the layouts
// only when one of them flips, not on every pixel of a drag.
void HomeTab::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The side margins are taken off first, so the threshold applies to the content. If space::lg
  // were 24 and kTwoColumnWidth 900, a tab 948 wide would get two columns and one 947 wide a
  // single column.
  const bool two = width() - 2 * space::lg >= kTwoColumnWidth;
  if (two != _twoColumns) {
    _twoColumns = two;
    _columns->setDirection(two ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  }
  // A narrow tab stacks what stands side by side: the three money actions, the two links and the
  // locked pills, one under the other.
  const bool narrow = width() < kNarrowWidth;
  // A width of exactly kNarrowWidth still counts as wide. Both directions and margins are set on
  // each flip, so widening the tab undoes everything that narrowing did.
  if (narrow != _narrow) {
    _narrow = narrow;
    const auto direction = narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
    _actions->setDirection(direction);
    _sendReceive->setDirection(direction);
    _links->setDirection(direction);
    _pills->setDirection(direction);
    const int side = narrow ? space::md : space::lg;
    _centre->setContentsMargins(side, space::xs, side, space::xl);
    _card->body()->setContentsMargins(side, space::md, narrow ? space::sm : space::md, space::lg);
  }
  _exchangeBadge->move(_exchange->width() - _exchangeBadge->width() - space::xs, space::xxs);
}

void HomeTab::keyPressEvent(QKeyEvent* event) {
  // F5 is tested by itself because the platform's standard refresh key can be another one, such as
  // Command+R on macOS. Returning without the base call leaves the event accepted, so it does not
  // travel on to the parent widget.
  if (event->key() == Qt::Key_F5 || event->matches(QKeySequence::Refresh)) {
    _logic->refreshBalance();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace mox::screens
