/*
 * Shows wallet transactions as a column of card buttons, with one transaction's details in a sheet
 * or in a side pane. The logic object holds the data: its changed signal runs _refresh, which
 * picks the layout from the current width and then shows the loading state, the empty state or one
 * card per transaction. _card and _detail build widgets from a TxView, while showDetail and
 * _choose put the details in place. _twoPanes and _narrow record the layout last drawn, so
 * resizeEvent rebuilds only when a width limit is crossed.
 */
#include "wallet/transaction_history_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "platform/clock.h"
#include "ui_kit/banner.h"
#include "ui_kit/format.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;
using Logic = TransactionHistoryLogic;

namespace {

constexpr int kDetailPaneWidth = 460;

struct TypeLook {
  QString icon;
  QColor color;
};

// A type not listed here still gets a neutral look, so a card can be drawn for whatever the store
// holds.
TypeLook lookOf(const QString& type) {
  if (type == QLatin1String("sent")) return {QStringLiteral("arrow_upward"), colors::red};
  if (type == QLatin1String("received")) return {QStringLiteral("arrow_downward"), colors::green};
  if (type == QLatin1String("enrollment_reward")) return {QStringLiteral("star"), colors::gold};
  return {QStringLiteral("swap_horiz"), colors::textFaint};
}

QColor statusColor(const QString& status) {
  if (status == QLatin1String("confirmed")) return colors::green;
  if (status == QLatin1String("pending")) return colors::amber;
  if (status == QLatin1String("failed")) return colors::red;
  return colors::textFaint;
}

// The dot and the status word as stored.
QWidget* statusLine(const QString& status, QWidget* parent) {
  auto* line = new QWidget(parent);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(space::xxs);
  const QColor color = statusColor(status);
  auto* dot = new QLabel(line);
  dot->setFixedSize(8, 8);
  // Half of the 8 pixel side as the radius makes the square label a round dot.
  dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(Theme::css(color)));
  row->addWidget(dot, 0, Qt::AlignVCenter);
  auto* word = textLabel(status, TextRole::caption, line);
  word->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(color)));
  row->addWidget(word);
  passClicks(line);
  return line;
}

}  // namespace

TransactionHistoryScreen::TransactionHistoryScreen(TransactionHistoryLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic ? logic : new TransactionHistoryLogic()) {
  // The screen becomes the parent of the logic, whether passed in or made here, so Qt deletes it
  // along with the screen.
  _logic->setParent(this);
  setObjectName(QStringLiteral("history_page"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Transaction History"), true, this);
  connect(bar, &AppBar::backRequested, this, &TransactionHistoryScreen::backRequested);
  auto* refresh = bar->addAction(QStringLiteral("refresh"), QStringLiteral("history_refresh"),
                                 QStringLiteral("Refresh"));
  // The click only starts a load; the list is redrawn when the logic emits changed.
  connect(refresh, &QPushButton::clicked, this, [this] { _logic->load(); });
  column->addWidget(bar);

  _state = new StateStack(this);
  auto scroll = centredScroll(this, QStringLiteral("history_scroll"), kWalletPageWidth);
  _list = scroll.content;
  _rows = new QVBoxLayout(_list);
  _rows->setContentsMargins(space::md, space::xs, space::md, space::lg);
  _rows->setSpacing(space::xs);
  _state->setContent(scroll.scroll);
  // On a wide page the chosen card's details stand beside the list, the two centred together.
  _panes = new QHBoxLayout;
  _panes->setContentsMargins(0, 0, 0, 0);
  _panes->setSpacing(0);
  // The order of the items added to _panes matters: _refresh sets stretches by index, where 0 is
  // the left side, 1 the list, 2 the detail pane and 3 the right side. An item put in between
  // would shift them.
  _panes->addStretch(0);
  // The list takes its reading width before the sides take the rest.
  _panes->addWidget(_state, 100);
  _pane = new QScrollArea(this);
  _pane->setObjectName(QStringLiteral("history_detail_pane"));
  _pane->setWidgetResizable(true);
  _pane->setFrameShape(QFrame::NoFrame);
  _pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _pane->setFixedWidth(kDetailPaneWidth);
  _pane->hide();
  _panes->addWidget(_pane);
  _panes->addStretch(0);
  column->addLayout(_panes, 1);

  // Connected before load() runs, so a change reported while it is still running is not missed.
  // The direct _refresh() call draws the state the logic is in before that.
  connect(_logic, &TransactionHistoryLogic::changed, this, &TransactionHistoryScreen::_refresh);
  _refresh();
  _logic->load();
}

// Answers for the width at this moment, whereas _twoPanes says which layout is on screen; the two
// differ between a resize and the next _refresh.
bool TransactionHistoryScreen::_wantsTwoPanes() const {
  return width() >= kWalletTwoColumnsFrom;
}

void TransactionHistoryScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A page as narrow as a phone's column gives its cards the whole width.
  const int side = width() < kWalletNarrowPage ? 0 : space::md;
  _rows->setContentsMargins(side, space::xs, side, space::lg);
  // Cards fix their margins when they are built, so crossing a limit needs a rebuild, and any
  // other resize is left to the layouts. Going from 1100 to 1050 pixels wide rebuilds nothing;
  // going from 1010 to 990 drops the side pane and rebuilds.
  if (_wantsTwoPanes() != _twoPanes || (width() < kWalletNarrowPage) != _narrow) _refresh();
}

void TransactionHistoryScreen::_refresh() {
  // Both flags are set before any card is built, because _card reads _narrow and the choice at the
  // end reads _twoPanes.
  _twoPanes = _wantsTwoPanes();
  _narrow = width() < kWalletNarrowPage;
  // Two panes: the list keeps its reading width and the space left over goes to the sides.
  _panes->setStretch(0, _twoPanes ? 1 : 0);
  _panes->setStretch(3, _twoPanes ? 1 : 0);
  // The list's stretch of 100 against 1 for each side would give it nearly all the free width;
  // this cap is what leaves the rest to the sides. One pane lifts the cap again.
  _state->setMaximumWidth(_twoPanes ? kWalletPageWidth + 2 * space::lg : QWIDGETSIZE_MAX);
  // Hidden first, so the early returns for loading and for an empty list leave no old details
  // standing; _choose shows the pane again.
  _pane->hide();
  if (_logic->loading()) {
    _state->showLoading(QStringLiteral("Loading transactions…"));
    return;
  }
  const auto& list = _logic->transactions();
  if (list.empty()) {
    _state->showEmpty(QStringLiteral("receipt_long"), QStringLiteral("No transactions yet"),
                      QStringLiteral("Send MOX or enroll to see your history"));
    return;
  }
  clearLayout(_rows);
  // The index becomes part of the card's object name, history_tx_0 onwards, by which _choose finds
  // the card again.
  for (size_t i = 0; i < list.size(); ++i) _rows->addWidget(_card(list[i], static_cast<int>(i)));
  // Takes up the spare height, so a short list stays at the top with its cards at their natural
  // height.
  _rows->addStretch(1);
  _state->showContent();
  // The choice is kept as a position, and the list may have shrunk since: with 7 chosen and 5
  // transactions left, the last one, 4, is taken. The list is not empty here, so the upper bound
  // is never below 0, as std::clamp requires.
  if (_twoPanes) _choose(std::clamp(_chosen, 0, static_cast<int>(list.size()) - 1));
}

// Marks one card as chosen and fills the side pane with its details. An index outside the list
// changes nothing. It relies on the cards having been built from the current list, since it looks
// them up by name.
void TransactionHistoryScreen::_choose(int index) {
  const auto& list = _logic->transactions();
  if (index < 0 || index >= static_cast<int>(list.size())) return;
  _chosen = index;
  for (int i = 0; i < static_cast<int>(list.size()); ++i) {
    auto* card = _list->findChild<QPushButton*>(QStringLiteral("history_tx_%1").arg(i));
    if (!card) continue;
    card->setProperty("chosen", i == index);
    // Qt does not look at style sheet rules again when a dynamic property changes; unpolishing and
    // polishing makes the chosen rule take effect or go away.
    card->style()->unpolish(card);
    card->style()->polish(card);
  }
  // Made without a parent because setWidget hands it to the scroll area.
  auto* holder = new QWidget;
  auto* frame = new QVBoxLayout(holder);
  // Level with the list's first card, which stands below the scroll's and the list's own top
  // margins.
  frame->setContentsMargins(0, 2 * space::xs, space::lg, space::lg);
  auto* box = new Card(holder);
  box->setObjectName(QStringLiteral("history_detail_box"));
  box->body()->addWidget(_detail(list[static_cast<size_t>(index)]));
  frame->addWidget(box);
  frame->addStretch(1);
  _pane->setWidget(holder);  // the pane deletes the details shown before
  _pane->show();
}

// Builds one card: the badge on the left, title, counterparty and age in the middle, amounts and
// status on the right. The index serves only for the object name and for choosing the card in two
// panes.
QWidget* TransactionHistoryScreen::_card(const TxView& tx, int index) {
  const TypeLook look = lookOf(tx.type);
  auto* card = cardButton(QStringLiteral("history_tx_%1").arg(index), _list);
  auto* row = new QHBoxLayout(card);
  // A page as narrow as a phone's column keeps the card's insides tight, so the date and the
  // largest seed count still show whole beside each other.
  const bool narrow = _narrow;
  row->setContentsMargins(narrow ? space::xs : space::sm, space::sm, narrow ? space::sm : space::md,
                          space::sm);
  row->setSpacing(narrow ? space::xs : space::sm);
  row->addWidget(roundBadge(look.icon, look.color, card));

  // The amounts on the right keep their width; the texts in the middle give way to them, so a
  // narrow window never pushes the card past its right margin.
  const auto giving = [card](const QString& text, TextRole role) {
    auto* label = new ElidedLabel(1, card);
    Theme::setRole(label, role);
    label->setTipWhenCut(true);
    label->setFullText(text);
    return label;
  };
  auto* middle = new QVBoxLayout;
  middle->setSpacing(2);
  middle->addWidget(giving(Logic::title(tx), TextRole::bodyStrong));
  const QString label = Logic::counterpartyLabel(tx.counterpartyId);
  // On a narrow window the ID gives way (the detail sheet shows it whole), not the card's edge.
  auto* who = new ElidedLabel(1, card);
  Theme::setRole(who, TextRole::secondary);
  // Only a real ID is set in the monospace face; the label of a system account reads as ordinary
  // text.
  if (!Logic::isSystemAccount(tx.counterpartyId)) who->setFont(Theme::monoFont(type::small));
  who->setFullText(label.isEmpty() ? QStringLiteral("—") : label);
  middle->addWidget(who);
  // The age is worked out once, while the card is built, so it stands still until the next
  // _refresh.
  middle->addWidget(
      giving(fmt::ageLong(tx.timestampMs, platform::Clock::nowMs()), TextRole::caption));
  // Only the middle column has a stretch, so it takes the width that the badge and the amounts
  // leave over.
  row->addLayout(middle, 1);

  auto* right = new QVBoxLayout;
  right->setSpacing(2);
  auto* amount = textLabel(fmt::moxAmount(tx.amountSeeds), TextRole::bodyStrong, card);
  amount->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(look.color)));
  amount->setAlignment(Qt::AlignRight);
  right->addWidget(amount);
  auto* seeds = textLabel(fmt::seedCount(tx.amountSeeds), TextRole::caption, card);
  seeds->setAlignment(Qt::AlignRight);
  right->addWidget(seeds);
  right->addWidget(statusLine(tx.status, card), 0, Qt::AlignRight);
  row->addLayout(right);
  // findChildren goes through the whole tree below the card but sees only what exists already, so
  // this has to come after the last child is added.
  for (auto* child : card->findChildren<QWidget*>()) passClicks(child);
  // Added to the card's present style sheet rather than replacing it. The object name in the
  // selector ties the rule to this card, and the property test makes it apply only while _choose
  // has marked the card.
  card->setStyleSheet(
      card->styleSheet() +
      QStringLiteral("QPushButton#%1[chosen=\"true\"] { background: %2;"
                     " border: 1px solid %3; }")
          .arg(card->objectName(), Theme::css(colors::raised), Theme::css(colors::gold)));
  // The transaction is captured by value, because the reference points into the logic's list,
  // which may have changed by the time of the click. _twoPanes is read at the click, so the card
  // follows the layout then on screen.
  connect(card, &QPushButton::clicked, this, [this, tx, index] {
    if (_twoPanes) {
      _choose(index);
    } else {
      showDetail(tx);
    }
  });
  return card;
}

// Opens the same details as the side pane in a sheet, with a Close button below them, and returns
// the sheet to the caller.
Sheet* TransactionHistoryScreen::showDetail(const TxView& tx) {
  auto* content = _detail(tx);
  // The cast is unchecked: it holds because _detail gives its widget a QVBoxLayout, and changing
  // that layout's type there means changing this line too.
  auto* column = static_cast<QVBoxLayout*>(content->layout());
  auto* close = new QPushButton(QStringLiteral("Close"), content);
  close->setObjectName(QStringLiteral("history_detail_close"));
  Theme::setRole(close, ButtonRole::outlined);
  column->addSpacing(space::xs);
  column->addWidget(close);
  Sheet* sheet = Sheet::open(this, content);
  connect(close, &QPushButton::clicked, sheet, [sheet] { sheet->finish(0); });
  return sheet;
}

// Returns a widget without a parent, so the caller must hand it on: _choose puts it in a card,
// showDetail in a sheet. Rows whose value is empty are left out, apart from the status.
QWidget* TransactionHistoryScreen::_detail(const TxView& tx) {
  const TypeLook look = lookOf(tx.type);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("history_detail"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);

  auto* head = new QHBoxLayout;
  head->setSpacing(space::sm);
  head->addWidget(roundBadge(look.icon, look.color, content));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(textLabel(Logic::title(tx), TextRole::title, content));
  titles->addWidget(textLabel(fmt::exactDate(tx.timestampMs), TextRole::caption, content));
  head->addLayout(titles, 1);
  column->addLayout(head);
  column->addWidget(divider(content));

  auto* amounts = new QHBoxLayout;
  auto* amount = textLabel(fmt::moxAmount(tx.amountSeeds), TextRole::display, content);
  amount->setObjectName(QStringLiteral("history_detail_amount"));
  amount->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(look.color)));
  amounts->addWidget(amount);
  amounts->addWidget(textLabel(fmt::seedCount(tx.amountSeeds), TextRole::secondary, content), 1,
                     Qt::AlignBottom);
  column->addLayout(amounts);

  DetailRows rows(content, column);
  rows.add(QStringLiteral("Status"), statusLine(tx.status, content));
  // Only this type counts as outgoing. The others, unknown ones included, get the incoming labels,
  // Source or From.
  const bool sent = tx.type == QLatin1String("sent");
  if (!tx.counterpartyId.isEmpty()) {
    // A system account is shown by its label as plain text; any other counterparty gets its full
    // ID in a row that can be copied.
    if (Logic::isSystemAccount(tx.counterpartyId)) {
      rows.addText(sent ? QStringLiteral("To") : QStringLiteral("Source"),
                   Logic::counterpartyLabel(tx.counterpartyId));
    } else {
      rows.addCopyable(sent ? QStringLiteral("Recipient ID") : QStringLiteral("From"),
                       tx.counterpartyId);
    }
  }
  if (!tx.memo.isEmpty()) rows.addCopyable(QStringLiteral("Memo"), tx.memo, false);
  if (!tx.txHash.isEmpty()) rows.addCopyable(QStringLiteral("TX Hash"), tx.txHash);
  // The ID gets a row of its own only when it differs from the hash, so the same value is not
  // listed twice.
  if (!tx.txId.isEmpty() && tx.txId != tx.txHash)
    rows.addCopyable(QStringLiteral("TX ID"), tx.txId);
  if (!tx.relayId.isEmpty()) {
    rows.addText(QStringLiteral("Relay"), fmt::idHalves(tx.relayId, 28), true);
  }
  if (!tx.answeredBy.isEmpty()) {
    rows.addText(QStringLiteral("Confirmed by"), fmt::idHalves(tx.answeredBy, 28), true);
  }
  return content;
}

}  // namespace mox::screens
