#pragma once
// The escrow market, opened from the home tab with the citizen's ID and the balance it knew: a
// top bar (back, "Exchange", refresh, and a spinner beside it while the order book refreshes),
// the price line of the recent fills when there are any, and the tabs Browse, My Orders and
// Order Book, turned by their titles or by dragging the page sideways. Confirmations and notices
// of the order actions show over the screen, and so do the listing and edit sheets, the
// negotiation chat and the seller's inbox.

#include <QWidget>

#include "exchange/exchange_logic.h"

namespace mox::ui {
class BusyIndicator;
class SwipePages;
class TabStrip;
}  // namespace mox::ui

namespace mox::screens {

namespace exchange {
class BrowseTab;
class MyOrdersTab;
class OrderBookTab;
class SparkLine;
}  // namespace exchange

class ExchangeScreen : public QWidget {
  Q_OBJECT
 public:
  ExchangeScreen(QString myId, qint64 balanceSeeds, ExchangeServices services,
                 QWidget* parent = nullptr);

  ExchangeLogic* logic() const { return _logic; }
  ui::TabStrip* tabs() const { return _tabs; }
  ui::SwipePages* pages() const { return _pages; }
  exchange::BrowseTab* browse() const { return _browse; }
  exchange::MyOrdersTab* myOrders() const { return _myOrders; }
  exchange::OrderBookTab* orderBook() const { return _book; }
  exchange::SparkLine* priceStrip() const { return _strip; }

  static constexpr int kStripHeight = 28;

 Q_SIGNALS:
  void backRequested();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QCoro::Task<bool> _ask(ActionPrompt prompt);
  void _showNotice(const QString& text, ExchangeLogic::NoticeTone tone);
  void _refreshStrip();
  void _showBookRefresh();

  ExchangeLogic* _logic;
  QWidget* _header = nullptr;
  ui::TabStrip* _tabs = nullptr;
  ui::SwipePages* _pages = nullptr;
  exchange::BrowseTab* _browse = nullptr;
  exchange::MyOrdersTab* _myOrders = nullptr;
  exchange::OrderBookTab* _book = nullptr;
  exchange::SparkLine* _strip = nullptr;
  std::vector<Json> _stripFills;
  ui::BusyIndicator* _bookBusy = nullptr;
};

}  // namespace mox::screens
