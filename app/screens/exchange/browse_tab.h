#pragma once
// Browse: the network's open orders as cards, newest first, with what the citizen may do with
// each — fill (or hire, for a service) another citizen's order, cancel an own open one. Cards are
// drawn by a delegate, so only those in view cost anything however long the list. A spinner
// while the list is on its way, an empty state with "Refresh" when there is none, and
// pull-to-refresh over the list.
//
// On a wide window the selected order is shown whole beside the list, with its actions as
// ordinary buttons; on a narrow one the cards carry the buttons.

#include <QAbstractListModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "common/json/json.h"
#include "exchange/exchange_format.h"

class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;

namespace mox::ui {
class BusyIndicator;
class Chip;
class PullToRefresh;
}  // namespace mox::ui

namespace mox::screens {

class ExchangeLogic;

namespace exchange {

class OrderListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  void setOrders(std::vector<Json> orders);
  const Json& order(int row) const { return _orders.at(static_cast<size_t>(row)); }
  const std::vector<Json>& orders() const { return _orders; }
  // The row of an order id, or -1.
  int rowOf(const QString& orderId) const;

 private:
  std::vector<Json> _orders;
};

// Where everything of one card lies, for a card `width` wide.
struct CardGeometry {
  int height = 0;
  QRect amount, badge, chip, description, payment, seller, expiry, relay, fill, chat, cancel;
  int descriptionLines = 0;
};

class OrderCardDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  // `cardButtons`: whether the cards carry their actions (the narrow layout).
  OrderCardDelegate(const ExchangeLogic* logic, OrderListModel* model, QListView* view);
  void setCardButtons(bool on) { _cardButtons = on; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  CardGeometry geometry(const OrderCardView& card, int width) const;
  // The rows painted since the last call (what a long list really built).
  std::set<int> takePaintedRows();

 Q_SIGNALS:
  void action(int row, mox::screens::exchange::CardAction action);

 private:
  std::optional<CardAction> _hit(const QStyleOptionViewItem& option, const QModelIndex& index,
                                 QPoint at) const;

  const ExchangeLogic* _logic;
  OrderListModel* _model;
  QListView* _view;
  bool _cardButtons = true;
  std::optional<std::pair<int, CardAction>> _pressed;
  std::optional<std::pair<int, CardAction>> _hovered;
  mutable std::set<int> _painted;
};

// The selected order, whole, with its actions (the wide layout's side).
class OrderDetail : public QWidget {
  Q_OBJECT
 public:
  explicit OrderDetail(QWidget* parent = nullptr);
  // Nothing: the hint to pick an order.
  void showOrder(const std::optional<Json>& order, const OrderCardView& card, bool busy);

 Q_SIGNALS:
  void action(mox::screens::exchange::CardAction action);

 private:
  QStackedWidget* _pages = nullptr;
  QLabel* _amount = nullptr;
  ui::Chip* _badge = nullptr;
  ui::Chip* _service = nullptr;
  QLabel* _description = nullptr;
  QLabel* _payment = nullptr;
  QLabel* _seller = nullptr;
  QLabel* _expiry = nullptr;
  QLabel* _relay = nullptr;
  QPushButton* _fill = nullptr;
  QPushButton* _chat = nullptr;
  QPushButton* _cancel = nullptr;
  ui::BusyIndicator* _busy = nullptr;
};

class BrowseTab : public QWidget {
  Q_OBJECT
 public:
  explicit BrowseTab(ExchangeLogic* logic, QWidget* parent = nullptr);

  QListView* list() const { return _list; }
  OrderCardDelegate* delegate() const { return _delegate; }
  OrderListModel* model() const { return _model; }
  bool wide() const { return _wide; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  void _refreshDetail();
  void _act(const Json& order, CardAction action);
  void _setWide(bool wide);
  void _placeColumns();

  ExchangeLogic* _logic;
  QStackedWidget* _states = nullptr;
  QWidget* _content = nullptr;
  ui::PullToRefresh* _pull = nullptr;
  QListView* _list = nullptr;
  OrderListModel* _model = nullptr;
  OrderCardDelegate* _delegate = nullptr;
  OrderDetail* _detail = nullptr;
  bool _wide = false;
};

}  // namespace exchange
}  // namespace mox::screens
