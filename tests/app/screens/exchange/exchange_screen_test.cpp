// The exchange screen offscreen with scripted services: Browse draws only the cards in view,
// waits, stays empty and acts through its cards (narrow) or the detail beside the list (wide);
// the order book waits, shows its chart only with fills, and keeps its figures while it
// refreshes.

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "exchange/browse_tab.h"
#include "exchange/exchange_screen.h"
#include "exchange/order_book_tab.h"
#include "exchange/spark_line.h"
#include "scripted_market.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/swipe_pages.h"

namespace mox::screens::testing {
namespace {

using exchange::BookRow;
using mox::testing::waitUntil;

class ExchangeScreenTest : public mox::testing::WidgetFixture {
 protected:
  ExchangeScreen* open(QSize size) {
    _host = std::make_unique<QWidget>();
    ui::setModalHost(_host.get());
    auto* column = new QVBoxLayout(_host.get());
    column->setContentsMargins(0, 0, 0, 0);
    auto* screen = new ExchangeScreen(kMe, 0, market.services());
    column->addWidget(screen);
    _host->resize(size);
    _host->show();
    settle();
    return screen;
  }
  QWidget* host() const { return _host.get(); }
  static void settle() { waitUntil([] { return false; }, 60); }
  static bool shown(QWidget* root, const char* name) {
    auto* w = root->findChild<QWidget*>(QString::fromUtf8(name));
    return w && w->isVisible();
  }
  // The dialog on screen (a finished one goes hidden before it is deleted).
  ui::Dialog* dialog() const {
    for (auto* d : _host->findChildren<ui::Dialog*>()) {
      if (d->isVisible()) return d;
    }
    return nullptr;
  }

  ScriptedMarket market;

 private:
  std::unique_ptr<QWidget> _host;
};

Json manyOrders(int count) {
  Json orders = Json::array();
  for (int i = 0; i < count; ++i) orders.push_back(order("ORD-" + std::to_string(i), kSeller));
  return Json{{"orders", orders}};
}

TEST_F(ExchangeScreenTest, BrowseDrawsOnlyTheCardsInView) {
  auto* screen = open({400, 720});
  market.feeds.fullList(manyOrders(100));
  settle();
  auto* delegate = screen->browse()->delegate();
  delegate->takePaintedRows();
  screen->browse()->list()->viewport()->repaint();
  auto painted = delegate->takePaintedRows();
  EXPECT_TRUE(painted.contains(0));
  EXPECT_LE(painted.size(), 8u);
  auto* bar = screen->browse()->list()->verticalScrollBar();
  bar->setValue(bar->maximum());
  screen->browse()->list()->viewport()->repaint();
  painted = delegate->takePaintedRows();
  EXPECT_TRUE(painted.contains(99));
  EXPECT_FALSE(painted.contains(0));
}

TEST_F(ExchangeScreenTest, BrowseWaitsThenShowsNoOrdersWithRefresh) {
  auto* screen = open({400, 720});
  EXPECT_TRUE(shown(screen, "exchange_browse_loading"));
  market.feeds.fullList(Json{{"orders", Json::array()}});
  settle();
  EXPECT_TRUE(shown(screen, "exchange_browse_empty"));
  auto* refresh = screen->findChild<QPushButton*>(QStringLiteral("exchange_browse_refresh"));
  const int subscribes = market.subscribes;
  refresh->click();
  settle();
  EXPECT_EQ(market.subscribes, subscribes + 1);
  EXPECT_TRUE(shown(screen, "exchange_browse_loading"));
}

TEST_F(ExchangeScreenTest, ACardsButtonActsAfterItsDialog) {
  auto* screen = open({400, 720});
  market.feeds.fullList(Json{{"orders", Json::array({order("THEIRS", kSeller),
                                                     order("MINE", kMe)})}});
  settle();
  auto* list = screen->browse()->list();
  auto* delegate = screen->browse()->delegate();
  const auto buttonAt = [&](int row, bool fill) {
    const QRect item = list->visualRect(list->model()->index(row, 0));
    const auto card = exchange::orderCard(screen->browse()->model()->order(row), kMe, 0);
    const auto g = delegate->geometry(card, item.width());
    return item.topLeft() + (fill ? g.fill : g.cancel).center();
  };

  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, buttonAt(0, true));
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(), "Fill Order");
  EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("dialog_quote"))->text(),
            "\"1kg maize flour\"");
  dialog()->confirmButton()->click();
  ASSERT_TRUE(waitUntil([&] { return ui::Notice::current(host()) != nullptr; }));
  EXPECT_EQ(market.sent, (std::vector<std::pair<std::string, QString>>{{"fill", "THEIRS"}}));
  EXPECT_EQ(ui::Notice::current(host())->text(),
            "Order filled — deliver the item to release escrow");

  // The own order's "Cancel", declined: nothing goes out.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, buttonAt(1, false));
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(),
            "Cancel Order");
  dialog()->cancelButton()->click();
  settle();
  EXPECT_EQ(market.sent.size(), 1u);
  // A click on the card beside its buttons does nothing.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualRect(list->model()->index(0, 0)).topLeft() + QPoint(30, 30));
  settle();
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(ExchangeScreenTest, AWideWindowShowsTheSelectedOrderBesideTheList) {
  auto* screen = open({1280, 720});
  market.feeds.fullList(Json{{"orders", Json::array({order("THEIRS", kSeller,
                                                           {{"payment_method", "SEPA"}}),
                                                     order("MINE", kMe)})}});
  settle();
  ASSERT_TRUE(screen->browse()->wide());
  EXPECT_TRUE(shown(screen, "exchange_detail_fill"));
  EXPECT_FALSE(shown(screen, "exchange_detail_cancel"));
  EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("exchange_detail_payment"))->text(),
            "Accepts: SEPA");
  auto* list = screen->browse()->list();
  list->setCurrentIndex(list->model()->index(1, 0));
  settle();
  EXPECT_FALSE(shown(screen, "exchange_detail_fill"));
  ASSERT_TRUE(shown(screen, "exchange_detail_cancel"));
  screen->findChild<QPushButton*>(QStringLiteral("exchange_detail_cancel"))->click();
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  dialog()->confirmButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !market.sent.empty(); }));
  EXPECT_EQ(market.sent.back(), std::pair(std::string("cancel"), QStringLiteral("MINE")));
}

TEST_F(ExchangeScreenTest, TheOrderBookWaitsThenChartsOnlyWithFills) {
  market.bookGate.close();
  market.book = Json{{"bids", Json::array({Json{{"price", 950}, {"total_mox", 10}, {"orders", 2}}})}};
  market.history = Json{{"fills", Json::array({Json{{"price", 950}, {"amount_seeds", 2'000'000},
                                                    {"filled_at", 1}}})}};
  auto* screen = open({400, 720});
  screen->tabs()->setCurrentIndex(ExchangeLogic::orderBookTab);
  settle();
  EXPECT_EQ(screen->logic()->tab(), ExchangeLogic::orderBookTab);
  EXPECT_TRUE(shown(screen, "exchange_book_loading"));
  EXPECT_FALSE(screen->priceStrip()->isVisible());
  market.bookGate.open();
  ASSERT_TRUE(waitUntil([&] { return shown(screen, "exchange_book_depth"); }));
  const auto kinds = [&] {
    std::vector<BookRow::Kind> out;
    auto* model = screen->orderBook()->depthList()->model();
    for (int i = 0; i < model->rowCount(); ++i) {
      out.push_back(static_cast<exchange::OrderBookModel*>(model)->row(i).kind);
    }
    return out;
  };
  using K = BookRow::Kind;
  // One fill: the chart panel with its caption (an empty plot), and the strip under the title.
  EXPECT_EQ(kinds(), (std::vector<K>{K::chart, K::header, K::depth, K::header, K::fill}));
  EXPECT_TRUE(screen->priceStrip()->isVisible());

  // Refreshing with figures present keeps them in view.
  market.bookGate.close();
  market.history = Json{{"fills", Json::array()}};
  screen->logic()->loadOrderBook();
  settle();
  EXPECT_TRUE(shown(screen, "exchange_book_depth"));
  EXPECT_FALSE(shown(screen, "exchange_book_loading"));
  market.bookGate.open();
  ASSERT_TRUE(waitUntil([&] { return !screen->logic()->loadingBook(); }));
  settle();
  EXPECT_EQ(kinds(), (std::vector<K>{K::header, K::depth, K::header, K::note}));
  EXPECT_FALSE(screen->priceStrip()->isVisible());
}

}  // namespace
}  // namespace mox::screens::testing
