/*
 * Shows the vaults as cards next to a summary of the amounts and a proof-of-life line, with a busy
 * view while they load and a hint card when there are none. The constructor builds the fixed
 * widgets once; after that _refresh() copies the logic's state into them each time it signals a
 * change, and rebuilds the cards only when the list differs from the one last drawn. Pulling down
 * and Cancel call straight into InheritanceLogic, while the create button only emits a signal.
 * _layOut() depends on the width alone and switches between stacked and side-by-side columns.
 */
#include "recovery/vault_list_page.h"

#include <QBoxLayout>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>

#include <algorithm>

#include "recovery/inheritance_logic.h"
#include "recovery/vault_format.h"
#include "recovery/vault_widgets.h"
#include "ui_kit/pull_to_refresh.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;
using json::Json;

namespace {

constexpr double kCancelledOpacity = 0.45;

// One figure of the summary: the value in bold over its small grey label.
QWidget* summaryCell(const QString& label, const QColor& color, const QString& objectName,
                     QLabel** value, QWidget* parent) {
  // The value label is handed back through `value` and starts without text; _refresh() fills it
  // in.
  auto* cell = new QWidget(parent);
  auto* column = new QVBoxLayout(cell);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xxs);
  *value = new QLabel(cell);
  (*value)->setObjectName(objectName);
  (*value)->setTextFormat(Qt::PlainText);
  (*value)->setAlignment(Qt::AlignCenter);
  // A very large amount breaks before its unit rather than being cut.
  (*value)->setWordWrap(true);
  (*value)->setFont(Theme::font(type::body, 700));
  (*value)->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(color)));
  column->addWidget(*value);
  auto* caption = textLabel(label, TextRole::caption, cell);
  caption->setAlignment(Qt::AlignCenter);
  column->addWidget(caption);
  return cell;
}

// A thin upright rule between two figures; only its width is fixed, so its height follows the row.
QFrame* upright(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedWidth(1);
  line->setStyleSheet(
      QStringLiteral("background: %1; border: none;").arg(Theme::css(colors::divider)));
  return line;
}

}  // namespace

VaultListPage::VaultListPage(InheritanceLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("vault_list_page"));
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  _states = new QStackedWidget(this);
  fill->addWidget(_states);
  auto* busy = new BusyView(_states);
  busy->setObjectName(QStringLiteral("vault_list_loading"));
  // The busy view must be added first: _refresh() picks the stack's pages by number, 0 for this
  // one and 1 for the scrolled content.
  _states->addWidget(busy);

  auto page = centredScroll(nullptr, QStringLiteral("vault_list_scroll"), kMaxWidth);
  // In place before the page is filled (see ui::centredScroll).
  _pull = new PullToRefresh(page.scroll, _states);
  _pull->setObjectName(QStringLiteral("vault_list_pull"));
  _pull->watch(page.scroll);
  _states->addWidget(_pull);
  // The pull only starts the load. Its refreshing state is set in _refresh() from vaultsLoading(),
  // so it ends when the logic reports a change with the load finished.
  connect(_pull, &PullToRefresh::refreshRequested, _logic, [this] { _logic->loadAllocations(); });
  _content = page.content;
  // The direction given here is only a start; _layOut() sets it anew at each resize.
  _columns = new QBoxLayout(QBoxLayout::TopToBottom, _content);
  _columns->setContentsMargins(0, space::md, 0, space::md);
  _columns->setSpacing(space::md);

  // The summary and why vaults are safe; beside the vaults on a wide window.
  _side = new QWidget(_content);
  auto* side = new QVBoxLayout(_side);
  side->setContentsMargins(0, 0, 0, 0);
  side->setSpacing(space::md);
  auto* summary = new Card(_side);
  summary->setObjectName(QStringLiteral("vault_summary"));
  auto* cells = new QHBoxLayout;
  cells->setSpacing(space::xxs);
  // Each figure has a stretch of 1, so they share the row's width, while the rules between them
  // keep their single pixel.
  cells->addWidget(summaryCell(QStringLiteral("Available"), colors::green,
                               QStringLiteral("vault_available"), &_available, summary),
                   1);
  cells->addWidget(upright(summary));
  cells->addWidget(summaryCell(QStringLiteral("In Vault"), colors::gold,
                               QStringLiteral("vault_in_vault"), &_inVault, summary),
                   1);
  cells->addWidget(upright(summary));
  cells->addWidget(summaryCell(QStringLiteral("Total"), colors::textSecondary,
                               QStringLiteral("vault_total"), &_total, summary),
                   1);
  summary->body()->addLayout(cells);
  side->addWidget(summary);

  auto* will = new Card(_side);
  will->setObjectName(QStringLiteral("vault_will_card"));
  will->body()->setSpacing(space::sm);
  auto* willTitle = new QHBoxLayout;
  willTitle->setSpacing(space::xs);
  willTitle->addWidget(Theme::iconLabel(QStringLiteral("shield"), 22, colors::teal, will));
  auto* heading =
      textLabel(QStringLiteral("Your funds can never be lost"), TextRole::bodyStrong, will);
  heading->setWordWrap(true);
  willTitle->addWidget(heading, 1);
  will->body()->addLayout(willTitle);
  auto* about = textLabel(
      QStringLiteral("Lock MOX for your family with a claim key and private clues only they "
                     "would know. While you stay active your vaults are untouchable. If you are "
                     "gone for 20 years with no proof-of-life, the network broadcasts your vaults "
                     "so your family can search by name and claim them with the clues. Return any "
                     "time and your funds are instantly yours again — even if they were "
                     "stewarded, they are restored in full."),
      TextRole::secondary, will);
  about->setWordWrap(true);
  will->body()->addWidget(about);
  auto* proof = new QHBoxLayout;
  proof->setSpacing(space::xs);
  // Icon and text stay blank here, because both depend on the connection and are set together in
  // _refresh().
  _proofIcon = new QLabel(will);
  _proofIcon->setFixedWidth(20);
  // Aligned to the top so that the icon stays beside the first line when the text wraps.
  proof->addWidget(_proofIcon, 0, Qt::AlignTop);
  _proofText = textLabel(QString(), TextRole::caption, will);
  _proofText->setObjectName(QStringLiteral("vault_proof_of_life"));
  _proofText->setWordWrap(true);
  proof->addWidget(_proofText, 1);
  will->body()->addLayout(proof);
  side->addWidget(will);
  // Takes up the spare height, so the two cards stay at the top when the column is taller than
  // they are.
  side->addStretch(1);
  _columns->addWidget(_side);

  // The vaults, or the way to the first one.
  auto* vaults = new QWidget(_content);
  auto* vaultColumn = new QVBoxLayout(vaults);
  vaultColumn->setContentsMargins(0, 0, 0, 0);
  vaultColumn->setSpacing(0);
  // This card and the grid below share one column, and _refresh() shows one or the other depending
  // on whether there are vaults.
  _empty = new Card(vaults);
  _empty->setObjectName(QStringLiteral("vault_empty"));
  // The cast gives access to body(); it holds because the object was created as a Card just above,
  // and must change with it if another type is used.
  auto* emptyBody = static_cast<Card*>(_empty)->body();
  emptyBody->setContentsMargins(space::lg, space::xl, space::lg, space::xl);
  emptyBody->setSpacing(space::sm);
  emptyBody->addWidget(Theme::iconLabel(QStringLiteral("lock"), 48, colors::textFaint, _empty), 0,
                       Qt::AlignHCenter);
  auto* none = textLabel(QStringLiteral("No vaults yet"), TextRole::title, _empty);
  none->setAlignment(Qt::AlignCenter);
  emptyBody->addWidget(none);
  auto* hint =
      textLabel(QStringLiteral("Tap + to create your first vault"), TextRole::secondary, _empty);
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  emptyBody->addWidget(hint);
  auto* create = new QPushButton(Theme::icon(QStringLiteral("add"), 20, colors::textOnAccent),
                                 QStringLiteral("Create New Vault"), _empty);
  create->setObjectName(QStringLiteral("vault_create_first"));
  Theme::setRole(create, ButtonRole::primary);
  // Signal to signal: the page opens no form itself, and whoever listens to newVaultRequested
  // decides what happens.
  connect(create, &QPushButton::clicked, this, &VaultListPage::newVaultRequested);
  emptyBody->addSpacing(space::xs);
  emptyBody->addWidget(create, 0, Qt::AlignHCenter);
  vaultColumn->addWidget(_empty);
  _grid = new vault::CardGrid(vaults);
  _grid->setObjectName(QStringLiteral("vault_cards"));
  vaultColumn->addWidget(_grid);
  vaultColumn->addStretch(1);
  // Only the vaults have a stretch, so side by side they take the width that the fixed side column
  // leaves.
  _columns->addWidget(vaults, 1);


  connect(_logic, &InheritanceLogic::changed, this, &VaultListPage::_refresh);
  // Draws what the logic already holds, since its changed signal need not come again after the
  // page is made.
  _refresh();
}

// Read back from the layout rather than stored, so it is false until _layOut() has first found the
// page wide enough.
bool VaultListPage::sideBySide() const {
  return _columns->direction() == QBoxLayout::LeftToRight;
}

void VaultListPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _layOut();
}

void VaultListPage::_layOut() {
  // The page's width less a margin on both sides, capped at the same kMaxWidth that the scroll
  // area was given, so wider windows add nothing to the columns.
  const int content = std::min(width() - 2 * space::lg, kMaxWidth);
  const bool wide = content >= kSideBySide;
  _columns->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  // setFixedWidth() sets the minimum and the maximum together. Passing QWIDGETSIZE_MAX frees the
  // maximum but also raises the minimum to that size, so the next line must bring it back to 0, or
  // the stacked column would demand an enormous width.
  _side->setFixedWidth(wide ? kSideColumn : QWIDGETSIZE_MAX);
  if (!wide) _side->setMinimumWidth(0);
  // Side by side, the cards lose the side column and the gap before it. That gap is the spacing
  // set on _columns, so the two must be changed together.
  const int cardsWidth = wide ? content - kSideColumn - space::md : content;
  _grid->fitColumns(cardsWidth, kMinCardWidth, 3);
}

void VaultListPage::_refresh() {
  const InheritanceLogic& l = *_logic;
  _states->setCurrentIndex(l.vaultsLoading() ? 0 : 1);
  _pull->setRefreshing(l.vaultsLoading());
  // The amounts and the proof-of-life line are updated even during a load, so they are current
  // when the content page comes back.
  _available->setText(vault::formatMox(l.availableSeeds()));
  _inVault->setText(vault::formatMox(l.lockedSeeds()));
  _total->setText(vault::formatMox(l.balanceSeeds()));
  const bool connected = l.connected();
  _proofIcon->setPixmap(
      Theme::icon(connected ? QStringLiteral("favorite") : QStringLiteral("warning_amber"), 18,
                  connected ? colors::green : colors::amber)
          .pixmap(18, 18));
  _proofText->setText(QStringLiteral("Last proof-of-life: ") +
                      (connected ? QStringLiteral("today (you are logged in)")
                                 : QStringLiteral("reconnect to refresh")));
  _proofText->setStyleSheet(
      QStringLiteral("color: %1;").arg(Theme::css(connected ? colors::green : colors::amber)));

  // During a load the cards and `_drawn` stay as they were, and the hint card is not switched on
  // before the list is known.
  if (l.vaultsLoading()) return;
  const std::vector<Json> shown = l.shownVaults();
  _empty->setVisible(shown.empty());
  _grid->setVisible(!shown.empty());
  // The records are compared whole and in order, so a change to one field or to the sequence
  // redraws the cards, while a change elsewhere in the logic leaves the widgets alone. `_drewOnce`
  // lets the first pass through even when both lists are empty.
  if (_drewOnce && shown == _drawn) return;
  _drewOnce = true;
  _drawn = shown;
  QList<QWidget*> cards;
  for (const Json& v : shown) cards << _card(v);
  _grid->setCards(cards);
}

// The parameter has the same name as the namespace. Before `::` the language looks only for
// namespaces and types, so vault::text(vault, "id") still finds the function.
QWidget* VaultListPage::_card(const Json& vault) {
  const QString id = vault::text(vault, "id");
  const QString status = vault::text(vault, "status");
  // Made without a parent, so the caller must pass the card on; _refresh() does so through
  // setCards().
  auto* card = new Card;
  card->setObjectName(QStringLiteral("vault_card_") + id);
  // Carries the full id, as the visible row shows only its first characters.
  card->setProperty("vault_id", id);
  card->body()->setSpacing(space::xs);
  auto* top = new QHBoxLayout;
  top->addWidget(vault::statusChipFor(vault, card));
  top->addStretch(1);
  auto* amount = new QLabel(vault::formatMox(vault::whole(vault, "amount_seeds")), card);
  amount->setObjectName(QStringLiteral("vault_amount"));
  amount->setTextFormat(Qt::PlainText);
  amount->setFont(Theme::font(type::title, 700));
  top->addWidget(amount);
  card->body()->addLayout(top);
  card->body()->addWidget(vault::infoRow(
      QStringLiteral("event"), vault::releasesText(vault::whole(vault, "release_date")),
      colors::textSecondary, card, QStringLiteral("vault_releases")));
  // A statement that is missing, empty or not text adds no row at all.
  const QString statement = vault::text(vault, "public_statement");
  if (!statement.isEmpty()) {
    card->body()->addWidget(vault::infoRow(QStringLiteral("notes"), statement,
                                           colors::textSecondary, card,
                                           QStringLiteral("vault_statement")));
  }
  card->body()->addWidget(vault::infoRow(QStringLiteral("fingerprint"), vault::shortId(id),
                                         colors::textFaint, card,
                                         QStringLiteral("vault_id_prefix")));
  // Spare height collects here, which keeps Cancel at the foot of a card that is taller than its
  // contents.
  card->body()->addStretch(1);
  // Only a locked vault offers Cancel; every other status, unknown ones included, leaves the card
  // without a button.
  if (status == QLatin1String("locked")) {
    auto* cancel = new QPushButton(Theme::icon(QStringLiteral("cancel"), 18, colors::red),
                                   QStringLiteral("Cancel"), card);
    cancel->setObjectName(QStringLiteral("vault_cancel"));
    Theme::setRole(cancel, ButtonRole::text);
    cancel->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; }").arg(Theme::css(colors::red)));
    // The id is captured by value because `vault` refers to an element of a list local to
    // _refresh(), which is gone by the time of a click. With the logic as context, the connection
    // also ends if the logic is destroyed.
    connect(cancel, &QPushButton::clicked, _logic,
            [logic = _logic, id] { logic->cancelAllocation(id); });
    card->body()->addWidget(cancel, 0, Qt::AlignRight);
  }
  if (status == QLatin1String("cancelled")) {
    // The effect covers the card with all its children, so chip, amount and rows fade together.
    // setGraphicsEffect() gives the card ownership of it.
    auto* dim = new QGraphicsOpacityEffect(card);
    dim->setOpacity(kCancelledOpacity);
    card->setGraphicsEffect(dim);
  }
  return card;
}

}  // namespace mox::screens
