#pragma once
// The order book: the open orders grouped by price with a bar for each level's share of the
// largest, the recent fills, and a chart of their prices. Rows are drawn by a delegate as they
// come into view. A spinner while the first book is on its way; afterwards the last figures stay
// while a refresh runs (pull, wheel or F5), its spinner in the screen's top bar.
//
// On a wide window the depth and the fills stand side by side, the chart above the fills.

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <set>
#include <vector>

#include "exchange/exchange_format.h"
#include "exchange/spark_line.h"

class QListView;
class QStackedWidget;

namespace mox::ui {
class ErrorBanner;
class PullToRefresh;
}  // namespace mox::ui

namespace mox::screens {

class ExchangeLogic;

namespace exchange {

// The framed chart: its caption and the spark line under it.
void paintPriceChart(QPainter& painter, const QRect& area, const SparkLinePainter& line);

struct BookRow {
  enum class Kind { chart, header, depth, fill, note };
  Kind kind = Kind::note;
  int index = 0;  // into the depth or fill lines
  QString text;   // of a header or a note
};

class OrderBookModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  void setRows(std::vector<BookRow> rows);
  const BookRow& row(int i) const { return _rows.at(static_cast<size_t>(i)); }

 private:
  std::vector<BookRow> _rows;
};

struct BookLines {
  std::vector<DepthLine> depth;
  std::vector<FillLine> fills;
  SparkLinePainter chart;
};

class OrderBookDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  OrderBookDelegate(const BookLines* lines, OrderBookModel* model, QObject* parent);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  std::set<int> takePaintedRows();

  static constexpr int kChartHeight = 80;

 private:
  const BookLines* _lines;
  OrderBookModel* _model;
  mutable std::set<int> _painted;
};

// The framed chart as a widget of its own (the wide layout's, taller).
class PriceChartPanel : public SparkLine {
  Q_OBJECT
 public:
  explicit PriceChartPanel(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class OrderBookTab : public QWidget {
  Q_OBJECT
 public:
  explicit OrderBookTab(ExchangeLogic* logic, QWidget* parent = nullptr);

  const BookLines& lines() const { return _lines; }
  bool wide() const { return _wide; }
  QListView* depthList() const { return _depthList; }
  QListView* fillList() const { return _fillList; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  void _rebuildRows();
  void _setWide(bool wide);

  ExchangeLogic* _logic;
  BookLines _lines;
  std::vector<Json> _shownBids;
  std::vector<Json> _shownFills;
  QStackedWidget* _states = nullptr;
  ui::ErrorBanner* _error = nullptr;
  ui::PullToRefresh* _pull = nullptr;
  QWidget* _content = nullptr;
  QListView* _depthList = nullptr;
  QListView* _fillList = nullptr;
  OrderBookModel* _depthModel = nullptr;
  OrderBookModel* _fillModel = nullptr;
  PriceChartPanel* _chart = nullptr;
  QWidget* _fillColumn = nullptr;
  bool _wide = false;
};

}  // namespace exchange
}  // namespace mox::screens
