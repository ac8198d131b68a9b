/*
 * Shows the order book as lists of open bids grouped by price and recent fills, with a chart of
 * the fills' prices. When the logic reports a change, the tab picks the loading, content or error
 * page, turns bids and fills into ready-made display lines, and then builds lists of typed rows
 * that point into those lines by index. The delegates read the same lines through a pointer, so
 * lines and rows must be renewed together, lines first. A narrow tab puts everything in one
 * scrolling list with the chart as its first row; a wide one splits depth and fills into two lists
 * and shows the chart as a widget above the fills.
 */
#include "exchange/order_book_tab.h"

#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "exchange/exchange_logic.h"
#include "exchange/tab_frame.h"
#include "platform/clock.h"
#include "ui_kit/pull_to_refresh.h"
#include "ui_kit/state_views.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::exchange {

using namespace mox::ui;

namespace {

constexpr int kHeaderHeight = 40;
constexpr int kDepthHeight = 40;
constexpr int kFillHeight = 36;
constexpr int kNoteHeight = 56;
constexpr int kChartMargin = 12;
// Height of the chart widget beside the depth list; the chart drawn as a list row takes
// kChartHeight instead.
constexpr int kWideChartHeight = 220;

QColor faint(QColor color, int alpha) {
  color.setAlpha(alpha);
  return color;
}

QFont captionFont() {
  QFont font = Theme::font(type::caption, 700);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  return font;
}

// The rows are for reading only, so the list takes neither selection nor keyboard focus.
QListView* bookList(QWidget* parent, const QString& name) {
  auto* list = rowList(parent, name);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setFocusPolicy(Qt::NoFocus);
  return list;
}

}  // namespace

// Draws the framed chart for both the list row and the wide panel. The painter may belong to a
// list view in the middle of painting, so its state is saved and restored around the changes made
// here, the moved origin included.
void paintPriceChart(QPainter& p, const QRect& area, const SparkLinePainter& line) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards puts the 1 px border on whole pixels and keeps it inside the area.
  const QRectF box = QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(colors::border, 1));
  p.setBrush(colors::surface);
  p.drawRoundedRect(box, radius::control, radius::control);
  const QRect inner = area.adjusted(kChartMargin, kChartMargin, -kChartMargin, -kChartMargin);
  p.setFont(captionFont());
  p.setPen(colors::textFaint);
  const int caption = QFontMetrics(captionFont()).height();
  p.drawText(QRect(inner.left(), inner.top(), inner.width(), caption),
             Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("24h PRICE CHART"));
  // The line gets what is left under the caption: an area 220 high leaves 196 inside the margins,
  // and a 15 px caption then leaves 181 less the gap. A very low area gives a height of 0, not a
  // negative one.
  const QRect plot(inner.left(), inner.top() + caption + space::xxs, inner.width(),
                   std::max(0, inner.height() - caption - space::xxs));
  // The line's painter is given only a size and draws from the origin, so the origin moves to the
  // plot's corner.
  p.translate(plot.topLeft());
  line.paint(p, plot.size());
  p.restore();
}

// ---- the rows

int OrderBookModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant OrderBookModel::data(const QModelIndex& index, int role) const {
  // The delegate takes its rows straight from the model, so accessible text is the only role
  // answered here.
  if (!index.isValid() || role != Qt::AccessibleTextRole) return {};
  return row(index.row()).text;
}

// Replaces all rows in one reset, which drops the view's layout; a caller that wants to keep the
// scroll position has to save it first.
void OrderBookModel::setRows(std::vector<BookRow> rows) {
  beginResetModel();
  _rows = std::move(rows);
  endResetModel();
}

OrderBookDelegate::OrderBookDelegate(const BookLines* lines, OrderBookModel* model,
                                     QObject* parent)
    : QStyledItemDelegate(parent), _lines(lines), _model(model) {}

QSize OrderBookDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  // The delegate's parent has to be the list it serves, since the row width comes from that list's
  // viewport; with another kind of parent the width is 0.
  auto* view = qobject_cast<QListView*>(parent());
  const int width = view ? view->viewport()->width() : 0;
  switch (_model->row(index.row()).kind) {
    case BookRow::Kind::chart:
      // The extra height stays empty under the chart, because paint draws only kChartHeight from
      // the top of the row.
      return {width, kChartHeight + space::sm};
    case BookRow::Kind::header:
      return {width, kHeaderHeight};
    case BookRow::Kind::depth:
      return {width, kDepthHeight};
    case BookRow::Kind::fill:
      return {width, kFillHeight};
    case BookRow::Kind::note:
      return {width, kNoteHeight};
  }
  return {};
}

void OrderBookDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  // Notes which rows were really drawn, for takePaintedRows to hand out.
  _painted.insert(index.row());
  const BookRow& row = _model->row(index.row());
  const QRect r = option.rect;
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  switch (row.kind) {
    case BookRow::Kind::chart:
      paintPriceChart(*p, QRect(r.left(), r.top(), r.width(), kChartHeight), _lines->chart);
      break;
    case BookRow::Kind::header:
      p->setFont(captionFont());
      p->setPen(colors::textFaint);
      p->drawText(r.adjusted(space::xxs, 0, 0, -space::xs), Qt::AlignLeft | Qt::AlignBottom,
                  row.text);
      break;
    case BookRow::Kind::note:
      p->setFont(Theme::font(type::body));
      p->setPen(colors::textSecondary);
      p->drawText(r, Qt::AlignCenter, row.text);
      break;
    case BookRow::Kind::depth: {
      const DepthLine& line = _lines->depth.at(static_cast<size_t>(row.index));
      const QRectF band = QRectF(r).adjusted(0, 3, 0, -3);
      // The level's share of the deepest level, behind the line.
      if (line.share > 0) {
        p->setPen(Qt::NoPen);
        // An alpha of 34 out of 255, about 13 percent, keeps the text over the band readable. A
        // share of 0.5 on a row 400 wide gives a band of 200.
        p->setBrush(faint(colors::green, 34));
        p->drawRoundedRect(QRectF(band.left(), band.top(), band.width() * line.share,
                                  band.height()),
                           radius::small, radius::small);
      }
      const QRect text = r.adjusted(space::sm, 0, -space::sm, 0);
      p->setFont(Theme::monoFont(type::body));
      p->setPen(colors::green);
      p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, line.price);
      const QString count = QStringLiteral("  ") + line.count;
      // The count is measured in the font it is drawn with, so the amount can end exactly where
      // the count begins. The two leading spaces are part of that width and form the gap between
      // them.
      const int countWidth = QFontMetrics(Theme::font(type::small)).horizontalAdvance(count);
      p->setFont(Theme::font(type::small));
      p->setPen(colors::textFaint);
      p->drawText(text, Qt::AlignRight | Qt::AlignVCenter, count);
      p->setFont(Theme::monoFont(type::body));
      p->setPen(colors::text);
      p->drawText(text.adjusted(0, 0, -countWidth, 0), Qt::AlignRight | Qt::AlignVCenter,
                  line.amount);
      break;
    }
    case BookRow::Kind::fill: {
      const FillLine& line = _lines->fills.at(static_cast<size_t>(row.index));
      const QRect text = r.adjusted(space::sm, 0, -space::sm, 0);
      p->setPen(QPen(colors::divider, 1));
      p->drawLine(text.bottomLeft(), text.bottomRight());
      const int timeWidth = 56;
      p->setFont(Theme::font(type::small));
      p->setPen(colors::textFaint);
      p->drawText(QRect(text.left(), text.top(), timeWidth, text.height()),
                  Qt::AlignLeft | Qt::AlignVCenter, line.time);
      p->setFont(Theme::font(type::body));
      p->setPen(colors::textSecondary);
      const int amountWidth = QFontMetrics(p->font()).horizontalAdvance(line.amount);
      p->drawText(text, Qt::AlignRight | Qt::AlignVCenter, line.amount);
      p->setFont(Theme::monoFont(type::body));
      p->setPen(colors::gold);
      // The price gets the room between the time and the amount and is elided to fit: 300 of text
      // width with an amount of 80 leaves 164 less the gap. On a very narrow row the width stops
      // at 0.
      const QRect middle(text.left() + timeWidth, text.top(),
                         std::max(0, text.width() - timeWidth - amountWidth - space::sm),
                         text.height());
      p->drawText(middle, Qt::AlignLeft | Qt::AlignVCenter,
                  QFontMetrics(p->font()).elidedText(line.price, Qt::ElideRight, middle.width()));
      break;
    }
  }
  p->restore();
}

std::set<int> OrderBookDelegate::takePaintedRows() {
  // Returns the rows painted since the last call and leaves the set empty for the next round.
  return std::exchange(_painted, {});
}

PriceChartPanel::PriceChartPanel(QWidget* parent) : SparkLine(parent) {
  setObjectName(QStringLiteral("exchange_price_chart"));
  setFixedHeight(kWideChartHeight);
}

void PriceChartPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintPriceChart(painter, rect(), SparkLine::painter());
}

// ---- the tab

OrderBookTab::OrderBookTab(ExchangeLogic* logic, QWidget* parent) : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("exchange_order_book"));
  _states = tabStates(this, QStringLiteral("exchange_book_loading"));

  _content = new QWidget(_states);
  auto* row = new QHBoxLayout(_content);
  row->setSpacing(space::lg);
  _depthModel = new OrderBookModel(this);
  _fillModel = new OrderBookModel(this);
  _depthList = bookList(_content, QStringLiteral("exchange_book_depth"));
  _depthList->setModel(_depthModel);
  _depthList->setItemDelegate(new OrderBookDelegate(&_lines, _depthModel, _depthList));
  row->addWidget(_depthList, 1);
  _fillColumn = new QWidget(_content);
  auto* fillColumn = new QVBoxLayout(_fillColumn);
  fillColumn->setContentsMargins(0, space::sm, 0, 0);
  fillColumn->setSpacing(space::xs);
  _chart = new PriceChartPanel(_fillColumn);
  fillColumn->addWidget(_chart);
  _fillList = bookList(_fillColumn, QStringLiteral("exchange_book_fills"));
  _fillList->setModel(_fillModel);
  _fillList->setItemDelegate(new OrderBookDelegate(&_lines, _fillModel, _fillList));
  fillColumn->addWidget(_fillList, 1);
  row->addWidget(_fillColumn, 1);
  _pull = new PullToRefresh(_content, _states);
  _pull->watch(_depthList);
  _pull->watch(_fillList);
  // Becomes page 1 and the error page after it page 2, behind the loading page at 0. _refresh
  // chooses pages by these numbers, so the order of adding matters.
  _states->addWidget(_pull);

  auto* errorPage = new QWidget(_states);
  auto* errorColumn = new QVBoxLayout(errorPage);
  errorColumn->setContentsMargins(space::md, space::lg, space::md, space::lg);
  _error = new ErrorBanner(errorPage);
  _error->setObjectName(QStringLiteral("exchange_book_error"));
  _error->setTitle(QStringLiteral("Order book unavailable"));
  _error->setRetryLabel(QStringLiteral("Try again"));
  _error->setMaximumWidth(kNarrowColumn);
  // Stretches of 2 and 3 hold the banner a little above the middle: 500 of free height splits into
  // 200 above and 300 below.
  errorColumn->addStretch(2);
  errorColumn->addWidget(_error, 0, Qt::AlignHCenter);
  errorColumn->addStretch(3);
  _states->addWidget(errorPage);

  connect(_pull, &PullToRefresh::refreshRequested, logic, &ExchangeLogic::loadOrderBook);
  connect(_error, &ErrorBanner::retry, logic, &ExchangeLogic::loadOrderBook);
  connect(logic, &ExchangeLogic::changed, this, &OrderBookTab::_refresh);
  // Runs once all widgets and models exist, because it rebuilds the rows of both lists. It also
  // gives an empty book its headers and notes, which the first _refresh then finds in place.
  _setWide(false);
  _refresh();
}

void OrderBookTab::_refresh() {
  const auto& bids = _logic->bids();
  const auto& fills = _logic->fills();
  // A refresh under way shows in the screen's top bar: the pull's own indicator would turn over
  // the chart's corner.
  if (_logic->loadingBook() && bids.empty()) {
    _states->setCurrentIndex(0);
    return;
  }
  // An error takes the page only when there is nothing to show; bids or fills from an earlier load
  // stay on screen. Loading is tested first, so a retry from the error page switches to the
  // loading page.
  if (!_logic->bookError().isEmpty() && bids.empty() && fills.empty()) {
    _error->setMessage(_logic->bookError());
    _states->setCurrentIndex(2);
    return;
  }
  _states->setCurrentIndex(1);
  // The logic's signal can come without new bids or fills; the rows, their layout and the scroll
  // position are then left alone.
  if (bids == _shownBids && fills == _shownFills && _depthModel->rowCount() > 0) return;
  _shownBids = bids;
  _shownFills = fills;
  _lines.depth = depthLines(bids);
  // Read once, so that all fill lines are worked out against the same moment.
  const qint64 now = platform::Clock::nowMs();
  _lines.fills.clear();
  for (const auto& fill : fills) _lines.fills.push_back(fillLine(fill, now));
  _lines.chart = SparkLinePainter(
      std::make_shared<const std::vector<double>>(pricePoints(fills)), colors::goldSeed);
  _rebuildRows();
}

// Builds the rows from _lines and the current width mode, without asking the logic. With 2 bids
// and 3 fills, a narrow tab gets 8 rows in the depth list (chart, header, 2, header, 3) and none
// in the other; a wide tab gets 3 and 4.
void OrderBookTab::_rebuildRows() {
  std::vector<BookRow> depth;
  std::vector<BookRow> fills;
  if (!_wide && !_lines.fills.empty()) depth.push_back({BookRow::Kind::chart, 0, {}});
  depth.push_back({BookRow::Kind::header, 0, QStringLiteral("OPEN ORDER DEPTH")});
  if (_lines.depth.empty()) depth.push_back({BookRow::Kind::note, 0, QStringLiteral("No open orders")});
  for (size_t i = 0; i < _lines.depth.size(); ++i) {
    depth.push_back({BookRow::Kind::depth, static_cast<int>(i), {}});
  }
  // From here on the fills go to their own list when wide, or below the depth rows when narrow.
  auto& tail = _wide ? fills : depth;
  tail.push_back({BookRow::Kind::header, 0, QStringLiteral("RECENT FILLS")});
  if (_lines.fills.empty()) tail.push_back({BookRow::Kind::note, 0, QStringLiteral("No fills yet")});
  for (size_t i = 0; i < _lines.fills.size(); ++i) {
    tail.push_back({BookRow::Kind::fill, static_cast<int>(i), {}});
  }
  // The reader stays where they were.
  const int depthAt = _depthList->verticalScrollBar()->value();
  const int fillsAt = _fillList->verticalScrollBar()->value();
  _depthModel->setRows(std::move(depth));
  _fillModel->setRows(std::move(fills));
  // Lays the new rows out at once, so that the scroll bars have their new range before the old
  // values are put back. A value past the end of a shorter list is clamped to its end.
  _depthList->doItemsLayout();
  _fillList->doItemsLayout();
  _depthList->verticalScrollBar()->setValue(depthAt);
  _fillList->verticalScrollBar()->setValue(fillsAt);
  const bool chart = _wide && !_lines.fills.empty();
  _chart->setVisible(chart);
  // Without the chart the fills' title stands level with the depth's.
  _fillColumn->layout()->setContentsMargins(0, chart ? space::sm : 0, 0, 0);
  _chart->setPainter(_lines.chart);
}

void OrderBookTab::_setWide(bool wide) {
  _wide = wide;
  _fillColumn->setVisible(wide);
  _rebuildRows();
}

void OrderBookTab::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool wide = width() >= kWideFrom;
  // Rows are rebuilt only when the width crosses the limit, not on each step of a resize; the
  // centring depends on the exact width and is renewed every time.
  if (wide != _wide) _setWide(wide);
  centreColumns(_content, width());
}

}  // namespace mox::screens::exchange
