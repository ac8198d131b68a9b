/*
 * Shows the node status page and keeps it in step with its logic object. The constructor builds
 * the cards once and connects to `changed`; each such signal runs `_redraw`, which chooses between
 * the loading, error and content views. For content, the connection, statistics, operator and
 * known-node cards are emptied and rebuilt from the logic's getters. Placement is separate: on a
 * resize, `_arrange` and `_placeGrid` move the existing widgets between columns without rebuilding
 * them.
 */
#include "node/node_status_screen.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "node/full_node_card.h"
#include "node/node_format.h"
#include "node/node_widgets.h"
#include "node/update_card.h"
#include "platform/clock.h"
#include "ui_kit/banner.h"
#include "ui_kit/format.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/state_views.h"

namespace mox::screens {

using namespace mox::ui;
using nodeui::text;

namespace {

// The widest the content grows while the page has a single column.
constexpr int kMaxContentWidth = 720;
// A page this wide sets the node's own cards in a second column beside the connection and the
// statistics, up to the wider width.
constexpr int kTwoColumnsFrom = 1000;
constexpr int kWideContentWidth = 1160;
// Known nodes listed by name; the rest are summed up in one "+ N more nodes" line.
constexpr int kKnownRows = 8;
// Narrower pages stack the statistics in one column.
constexpr int kTwoColumnWidth = 460;

// Empties a section's layout (the section widget stays where it is).
void clear(QWidget* section) {
  // The section must already have a layout. `takeAt` hands the item to the caller, so both the
  // item and its widget are deleted here, and the widget takes its children along. Deletion is
  // immediate, so a handler of a widget inside a section must not trigger a refill of that section
  // while it runs.
  auto* layout = section->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();  // sections hold widgets only
    delete item;
  }
}

// A radius of half the side turns the square into a circle: size 10 gives 5px, size 8 gives 4px.
QWidget* dot(const QColor& color, QWidget* parent, int size = 10) {
  auto* d = new QWidget(parent);
  d->setFixedSize(size, size);
  d->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;")
                       .arg(Theme::css(color))
                       .arg(size / 2));
  return d;
}

// Falls back to the screen itself when there is no modal host. Failures stay for 4 seconds and
// other messages for 2, leaving more time to read what went wrong.
void showNotice(QWidget* screen, const QString& message, bool failure) {
  QWidget* host = modalHostFor(screen);
  Notice::show(host ? host : screen, message, std::chrono::seconds(failure ? 4 : 2),
               failure ? Notice::Kind::error : Notice::Kind::info);
}

}  // namespace

// `services` is moved into the logic in the initializer list, so the body must go through
// `_logic->services()`, as the update card does.
NodeStatusScreen::NodeStatusScreen(NodeStatusServices services, QWidget* parent)
    : QWidget(parent), _logic(new NodeStatusLogic(std::move(services), this)) {
  setObjectName(QStringLiteral("node_status_page"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Node Status"), true, this);
  connect(bar, &AppBar::backRequested, this, &NodeStatusScreen::backRequested);
  auto* refresh = bar->addAction(QStringLiteral("refresh"), QStringLiteral("nodeStatusRefresh"),
                                 QStringLiteral("Refresh"));
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on without being
  // awaited.
  connect(refresh, &QPushButton::clicked, this, [this] { _logic->loadStats(); });
  outer->addWidget(bar);

  _states = new StateStack(this);
  _states->setObjectName(QStringLiteral("nodeStatusStates"));
  connect(_states, &StateStack::retry, this, [this] { _logic->loadStats(); });
  outer->addWidget(_states, 1);

  const auto page = centredScroll(this, QStringLiteral("nodeStatusScroll"), kMaxContentWidth);
  page.centre->setContentsMargins(space::lg, space::md, space::lg, space::lg);
  _content = page.content;
  auto* columns = new QHBoxLayout(page.content);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(space::lg);
  _left = new QVBoxLayout;
  _left->setSpacing(space::lg);
  columns->addLayout(_left, 1);
  _right = new QVBoxLayout;
  _right->setSpacing(space::lg);
  columns->addLayout(_right, 1);
  // All cards first go into the left column; the `_arrange` call further down takes them out again
  // and deals them to their proper columns.
  auto* stack = _left;

  _connection = new Card(page.content);
  _connection->setObjectName(QStringLiteral("nodeConnectionCard"));
  stack->addWidget(_connection);

  _statsSection = new QWidget(page.content);
  auto* statsColumn = new QVBoxLayout(_statsSection);
  statsColumn->setContentsMargins(0, 0, 0, 0);
  statsColumn->setSpacing(space::sm);
  statsColumn->addWidget(text(QStringLiteral("Network Statistics"), TextRole::title,
                              _statsSection));
  _grid = new QGridLayout;
  _grid->setSpacing(space::sm);
  statsColumn->addLayout(_grid);
  stack->addWidget(_statsSection);

  _operator = new Card(page.content);
  _operator->setObjectName(QStringLiteral("nodeOperatorCard"));
  stack->addWidget(_operator);
  _known = new Card(page.content);
  _known->setObjectName(QStringLiteral("nodeKnownNodes"));
  stack->addWidget(_known);
  _fullNode = new FullNodeCard(_logic, page.content);
  stack->addWidget(_fullNode);
  _updateCard = new UpdateCard(new UpdateLogic(_logic->services().updates, this), page.content);
  stack->addWidget(_updateCard);
  _updated = text(QString(), TextRole::caption, page.content);
  _updated->setObjectName(QStringLiteral("nodeStatusUpdated"));
  _updated->setAlignment(Qt::AlignHCenter);
  stack->addWidget(_updated);
  _arrange();
  _states->setContent(page.scroll);

  // These connections must come before `start()`, because `loadStats` emits `changed` before its
  // first wait.
  connect(_logic, &NodeStatusLogic::changed, this, &NodeStatusScreen::_redraw);
  connect(_logic, &NodeStatusLogic::notice, this,
          [this](const QString& message, bool failure) { showNotice(this, message, failure); });
  // The logic begins in its loading state without statistics, so this first call puts up the
  // loading view.
  _redraw();
  _logic->start();
}

// Both early returns require that no statistics are held. Once a load has succeeded, a refresh or
// a failed reload therefore leaves the content on screen instead of replacing it with a spinner or
// an error.
void NodeStatusScreen::_redraw() {
  const auto& stats = _logic->stats();
  if (_logic->loading() && !stats) {
    _states->showLoading(QStringLiteral("Loading network statistics…"));
    return;
  }
  if (!_logic->error().isEmpty() && !stats) {
    _states->showError(QStringLiteral("Node unavailable"), _logic->error());
    return;
  }
  _fillConnection();
  _fillStats();
  _fillKnownNodes();
  // The age is worked out at this moment, so the text moves on only with the next redraw.
  _updated->setText(_logic->lastUpdatedMs() ? QStringLiteral("Updated ") +
                                                  fmt::ageSeconds(_logic->lastUpdatedMs(),
                                                                  platform::Clock::nowMs())
                                            : QString());
  _updated->setVisible(_logic->lastUpdatedMs().has_value());
  _states->showContent();
}

// The cast holds because the constructor creates `_connection` as a `Card`. The card is rebuilt on
// each content redraw, so a new session replaces the name, the id and the copy button together.
void NodeStatusScreen::_fillConnection() {
  auto* card = static_cast<Card*>(_connection);
  clear(card);
  card->body()->setContentsMargins(space::lg, space::md, space::lg, space::md);
  card->body()->setSpacing(space::xs);
  const NodeSession session = _logic->session();
  const bool connected = session.connected;
  const QColor tone = connected ? colors::teal : colors::red;
  // The selector names the card's object name, which keeps the border off the child widgets.
  // Offline, the border is the neutral colour while the dot and the state text turn red.
  card->setStyleSheet(QStringLiteral("#nodeConnectionCard { border: 1px solid %1; }")
                          .arg(Theme::css(connected ? colors::teal : colors::border)));
  auto* row = new QWidget(card);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(space::xs);
  line->addWidget(dot(tone, row));
  auto* state = text(connected ? QStringLiteral("Connected") : QStringLiteral("Offline"),
                     TextRole::bodyStrong, row);
  state->setObjectName(QStringLiteral("nodeConnectionState"));
  nodeui::setColor(state, tone);
  line->addWidget(state);
  line->addStretch(1);
  // The transport only means something while connected ("none" would read as a state).
  if (connected && !session.scheme.isEmpty()) {
    auto* scheme = new Chip(session.scheme.toUpper(), colors::textFaint, row);
    scheme->setObjectName(QStringLiteral("nodeConnectionScheme"));
    line->addWidget(scheme);
  }
  card->body()->addWidget(row);
  auto* name = text(session.nickname, TextRole::title, card);
  name->setObjectName(QStringLiteral("nodeConnectionName"));
  card->body()->addWidget(name);
  const QString relayId = session.relayId;
  if (!relayId.isEmpty()) {
    auto* idRow = new QWidget(card);
    auto* ids = new QHBoxLayout(idRow);
    ids->setContentsMargins(0, 0, 0, 0);
    ids->setSpacing(space::xxs);
    // Whole where the card has room; shortened with "…" only where it has not.
    auto* id = new ElidedLabel(1, idRow);
    Theme::setRole(id, TextRole::mono);
    id->setFullText(relayId);
    id->setToolTip(relayId);
    id->setObjectName(QStringLiteral("nodeRelayId"));
    ids->addWidget(id, 1);
    auto* copy = iconButton(idRow, QStringLiteral("content_copy"), QStringLiteral("nodeCopyId"),
                            QStringLiteral("Copy the node ID"), 16);
    // The id is captured by value, so the button copies the full id this row was built with, even
    // where the label shows it shortened.
    connect(copy, &QPushButton::clicked, this, [this, relayId] {
      QApplication::clipboard()->setText(relayId);
      showNotice(this, QStringLiteral("Node ID copied"), false);
    });
    ids->addWidget(copy);
    card->body()->addWidget(idRow);
  }
}

// Rebuilds the statistics cards and the operator card from one copy of the statistics. Without
// statistics an empty object stands in, so the formatting functions still get an object to read.
void NodeStatusScreen::_fillStats() {
  // Qt takes a deleted widget out of its layout by itself, so the grid needs no separate clean-up.
  for (QWidget* old : _statCards) delete old;
  _statCards.clear();
  const json::Json stats = _logic->stats().value_or(json::Json::object());
  for (const auto& stat : nodefmt::statCards(stats)) {
    auto* card = new Card(_statsSection);
    card->setObjectName(QStringLiteral("nodeStat"));
    card->body()->setContentsMargins(space::md, space::sm, space::md, space::sm);
    card->body()->setSpacing(space::xxs);
    auto* head = new QHBoxLayout;
    head->setSpacing(space::xs);
    head->addWidget(Theme::iconLabel(stat.icon, 18, colors::gold, card));
    head->addWidget(text(stat.label, TextRole::secondary, card), 1);
    card->body()->addLayout(head);
    auto* value = text(stat.value, TextRole::title, card);
    value->setObjectName(QStringLiteral("nodeStatValue"));
    value->setAccessibleName(stat.label);
    card->body()->addWidget(value);
    _statCards.push_back(card);
  }
  // No real layout has zero columns, so this forces `_placeGrid` past its early return. Without it
  // the new cards would never enter the grid when the column count is unchanged.
  _gridColumns = 0;
  _placeGrid();

  auto* op = static_cast<Card*>(_operator);
  clear(op);
  // Asked of the statistics, not of the card: a page not shown yet has no visible card, and
  // would leave it empty once shown.
  const bool registered = nodefmt::isRegisteredOperator(stats);
  op->setVisible(registered);
  // The card was emptied above and is now hidden, so nothing of a former registration lingers.
  if (!registered) return;
  op->body()->setContentsMargins(space::lg, space::md, space::lg, space::md);
  op->body()->setSpacing(space::xs);
  auto* heading = new QWidget(op);
  auto* line = new QHBoxLayout(heading);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(space::xs);
  line->addWidget(Theme::iconLabel(QStringLiteral("verified"), 20, colors::teal, heading));
  line->addWidget(text(QStringLiteral("Operator Node"), TextRole::title, heading));
  line->addStretch(1);
  line->addWidget(new Chip(QStringLiteral("REGISTERED"), colors::teal, heading));
  op->body()->addWidget(heading);
  for (const auto& [label, value] : nodefmt::operatorRows(stats)) {
    op->body()->addWidget(nodeui::infoRow(label, value, op));
  }
}

// Cards fill the grid row by row. At a page width of 460 there are two columns, and the card with
// index 3 lands in row 1, column 1; at 459 there is one column and it lands in row 3, column 0.
// The width tested is that of the whole page, not of the statistics section.
void NodeStatusScreen::_placeGrid() {
  const int columns = width() >= kTwoColumnWidth ? 2 : 1;
  if (columns == _gridColumns) return;
  _gridColumns = columns;
  // `removeWidget` only takes the card out of the layout; the widget lives on and is added again
  // at its new cell.
  for (QWidget* card : _statCards) _grid->removeWidget(card);
  for (size_t i = 0; i < _statCards.size(); ++i) {
    _grid->addWidget(_statCards[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
  }
}

// Both calls return early while their column count stays the same, so dragging the window edge
// moves widgets only when a threshold is crossed.
void NodeStatusScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _arrange();
  _placeGrid();
}

// One column on a narrow page; on a wide one the connection and the statistics on the left,
// the node's own cards (operator, known nodes, full node, updates) on the right.
void NodeStatusScreen::_arrange() {
  // A width of 999 gives one column, 1000 gives two. `_arranged` lets the first call through even
  // if `_twoColumns` already matches.
  const bool wide = width() >= kTwoColumnsFrom;
  if (_arranged && wide == _twoColumns) return;
  _arranged = true;
  _twoColumns = wide;
  // Deleting a layout item does not delete its widget, which still belongs to its parent. The
  // stretches added at the end are items too, so they go here and do not pile up with each change.
  for (QVBoxLayout* layout : {_left, _right}) {
    while (QLayoutItem* item = layout->takeAt(0)) delete item;  // the cards stay
  }
  _left->addWidget(_connection);
  _left->addWidget(_statsSection);
  // On a narrow page these cards follow the statistics in the left column, and the right one stays
  // empty.
  QVBoxLayout* cards = wide ? _right : _left;
  for (QWidget* card :
       {_operator, _known, static_cast<QWidget*>(_fullNode), static_cast<QWidget*>(_updateCard)}) {
    cards->addWidget(card);
  }
  _left->addWidget(_updated);
  _left->addStretch(1);
  // The stretches take up the spare height, so the shorter column keeps its cards at the top.
  if (wide) _right->addStretch(1);
  _content->setMaximumWidth(wide ? kWideContentWidth : kMaxContentWidth);
}

// The heading counts all known nodes while the rows stop at the limit. With 11 nodes the card says
// "11 nodes", lists 8 and ends with "+ 3 more nodes". With none, the card is emptied and hidden.
void NodeStatusScreen::_fillKnownNodes() {
  auto* card = static_cast<Card*>(_known);
  clear(card);
  const auto nodes = _logic->knownNodes();
  card->setVisible(!nodes.empty());
  if (nodes.empty()) return;
  card->body()->setContentsMargins(space::lg, space::md, space::lg, space::md);
  card->body()->setSpacing(space::xs);
  auto* heading = new QWidget(card);
  auto* line = new QHBoxLayout(heading);
  line->setContentsMargins(0, 0, 0, 0);
  line->addWidget(text(QStringLiteral("Known Nodes"), TextRole::title, heading));
  line->addStretch(1);
  auto* count = text(QStringLiteral("%1 nodes").arg(nodes.size()), TextRole::secondary, heading);
  count->setObjectName(QStringLiteral("nodeKnownCount"));
  line->addWidget(count);
  card->body()->addWidget(heading);
  // The names bind by position, so their order must follow the fields of `KnownNodeRow`; swapping
  // the two flags there would still compile.
  for (const auto& [name, connected, failing] : _logic->knownNodeRows(kKnownRows)) {
    auto* row = new QWidget(card);
    row->setObjectName(QStringLiteral("nodeKnownRow"));
    auto* rowLine = new QHBoxLayout(row);
    rowLine->setContentsMargins(0, space::xxs, 0, space::xxs);
    rowLine->setSpacing(space::xs);
    // Connected wins over failing, here and in the chip below: the session's own node shows teal
    // even after three failures.
    rowLine->addWidget(dot(connected ? colors::teal : (failing ? colors::red : colors::textFaint),
                           row, 8));
    auto* label = text(name, connected ? TextRole::bodyStrong : TextRole::body, row);
    rowLine->addWidget(label, 1);
    if (connected) {
      rowLine->addWidget(new Chip(QStringLiteral("CONNECTED"), colors::teal, row));
    } else if (failing) {
      rowLine->addWidget(new Chip(QStringLiteral("FAILING"), colors::red, row));
    }
    card->body()->addWidget(row);
  }
  // `size()` is unsigned, so this test also keeps the subtraction below from wrapping round when
  // there are fewer nodes than rows.
  if (nodes.size() > kKnownRows) {
    auto* more = text(QStringLiteral("+ %1 more nodes").arg(nodes.size() - kKnownRows),
                      TextRole::caption, card);
    more->setObjectName(QStringLiteral("nodeKnownMore"));
    card->body()->addWidget(more);
  }
}

}  // namespace mox::screens
