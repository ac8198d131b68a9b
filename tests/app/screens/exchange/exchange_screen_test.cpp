// The exchange screen offscreen with scripted services: Browse draws only the cards in view,
// waits, stays empty and acts through its cards (narrow) or the detail beside the list (wide);
// the order book waits, shows its chart only with fills, and keeps its figures while it
// refreshes, its spinner in the top bar; My Orders offers each card what its status allows; the
// listing sheet keeps its text and puts its errors under their fields; the chat sends on Enter
// and keeps a text it could not send; the inbox gives way to the chosen thread, or stands beside
// it on a wide window.

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>

#include "exchange/browse_tab.h"
#include "exchange/exchange_screen.h"
#include "exchange/my_orders_tab.h"
#include "exchange/negotiation_sheets.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/theme/theme.h"
#include "exchange/order_book_tab.h"
#include "platform/clock.h"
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
  // The sheet on screen, if any.
  ui::Sheet* sheet() const {
    for (auto* s : _host->findChildren<ui::Sheet*>()) {
      if (s->isVisible()) return s;
    }
    return nullptr;
  }
  template <class T>
  T* inSheet(const char* name) const {
    auto* s = sheet();
    return s ? s->findChild<T*>(QString::fromUtf8(name)) : nullptr;
  }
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

// However narrow the card, the seller's ID is shown whole: the buttons go below it when the
// row lacks the room, and never lie on it.
TEST_F(ExchangeScreenTest, ACardsButtonsNeverCutTheSellersId) {
  auto* screen = open({400, 720});
  market.feeds.fullList(Json{{"orders", Json::array({order("THEIRS", kSeller)})}});
  settle();
  auto* delegate = screen->browse()->delegate();
  const auto card = exchange::orderCard(screen->browse()->model()->order(0), kMe, 0);
  const int idWidth = QFontMetrics(ui::Theme::monoFont(ui::type::small)).horizontalAdvance(card.seller);
  int narrowHeight = 0;
  for (const int width : {300, 360, 420, 560, 900}) {
    SCOPED_TRACE(width);
    const auto g = delegate->geometry(card, width);
    EXPECT_GE(g.seller.width(), idWidth);
    for (const QRect& button : {g.fill, g.chat}) {
      ASSERT_FALSE(button.isNull());
      EXPECT_FALSE(button.intersects(g.seller));
      EXPECT_FALSE(button.intersects(g.expiry));
      EXPECT_GE(button.left(), 0);
      EXPECT_LE(button.right(), width);
      EXPECT_LE(button.bottom(), g.height);
    }
    if (width == 300) narrowHeight = g.height;
    // A wide card keeps them beside the ID, on one row.
    if (width == 900) {
      EXPECT_EQ(g.fill.top(), g.seller.top() + 2);
      EXPECT_LT(g.height, narrowHeight);
    }
  }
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

// The price strip and the tab bar stand exactly over the column of whichever tab shows, on a
// wide window as on a narrow one, and My Orders' scroll bar does not pull its column in.
TEST_F(ExchangeScreenTest, TheTabBarLinesUpWithEveryTabsColumn) {
  for (int i = 0; i < 8; ++i) market.listings->push_back(order("L" + std::to_string(i), kMe));
  market.book = Json{{"bids", Json::array({Json{{"price", 950}, {"total_mox", 10}, {"orders", 2}}})}};
  market.history = Json{{"fills", Json::array({Json{{"price", 950}, {"amount_seeds", 2'000'000},
                                                    {"filled_at", 1}}})}};
  auto* screen = open({1600, 720});
  market.feeds.fullList(manyOrders(3));
  // Each tab's outermost parts, which together span its column, and what shows it has come.
  struct Edges {
    const char* first;
    const char* second;
    std::function<bool()> ready;
  };
  auto* myOrdersBar = screen->myOrders()->list()->verticalScrollBar();
  const std::vector<Edges> edges{
      {"exchange_orders", "exchange_detail", [&] { return shown(screen, "exchange_orders"); }},
      // The listings overflow, so that the scroll bar is there.
      {"listOrderButton", "listServiceButton", [&] { return myOrdersBar->isVisible(); }},
      {"exchange_book_depth", "exchange_book_fills",
       [&] { return shown(screen, "exchange_book_depth"); }}};
  const auto span = [&](QWidget* w) {
    return std::pair(w->mapTo(host(), QPoint(0, 0)).x(),
                     w->mapTo(host(), QPoint(w->width(), 0)).x());
  };
  for (const int width : {1600, 1000, 700, 400}) {
    host()->resize(width, 720);
    for (int tab = 0; tab < 3; ++tab) {
      screen->pages()->setCurrentIndex(tab);
      ASSERT_TRUE(waitUntil(edges[tab].ready)) << width << " tab " << tab;
      settle();
      int left = width;
      int right = 0;
      for (const char* name : {edges[tab].first, edges[tab].second}) {
        auto* part = screen->findChild<QWidget*>(QString::fromUtf8(name));
        ASSERT_NE(part, nullptr) << name;
        if (!part->isVisible()) continue;
        left = std::min(left, span(part).first);
        right = std::max(right, span(part).second);
      }
      EXPECT_EQ(span(screen->tabs()), std::pair(left, right)) << width << " tab " << tab;
      EXPECT_EQ(span(screen->priceStrip()), std::pair(left, right)) << width << " tab " << tab;
    }
  }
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
  // Its spinner turns in the top bar, over none of the book's figures.
  auto* busy = screen->findChild<QWidget*>(QStringLiteral("exchange_book_refreshing"));
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->isVisible());
  const QRect busyAt(busy->mapTo(screen, QPoint()), busy->size());
  const QRect bookAt(screen->orderBook()->mapTo(screen, QPoint()), screen->orderBook()->size());
  EXPECT_FALSE(busyAt.intersects(bookAt));
  EXPECT_FALSE(shown(screen, "pullIndicator"));
  market.bookGate.open();
  ASSERT_TRUE(waitUntil([&] { return !screen->logic()->loadingBook(); }));
  settle();
  EXPECT_FALSE(busy->isVisible());
  EXPECT_EQ(kinds(), (std::vector<K>{K::header, K::depth, K::header, K::note}));
  EXPECT_FALSE(screen->priceStrip()->isVisible());
}

QStringList buttonsOf(QWidget* card) {
  QStringList names;
  for (auto* b : card->findChildren<QPushButton*>()) {
    if (b->isVisibleTo(card)) names << b->text();
  }
  names.sort();
  return names;
}

TEST_F(ExchangeScreenTest, MyOrdersOffersWhatEachStatusAllows) {
  market.listingsGate.close();
  auto* screen = open({400, 720});
  screen->tabs()->setCurrentIndex(ExchangeLogic::myOrdersTab);
  settle();
  // Before the first lists: a spinner under each title, and both list buttons usable.
  EXPECT_TRUE(shown(screen, "my_listings_loading"));
  EXPECT_TRUE(screen->findChild<QPushButton*>(QStringLiteral("listServiceButton"))->isEnabled());
  market.listings = std::vector<Json>{order("OPEN", kMe), order("SOLD", kMe, {{"status", "filled"}}),
                                      order("DONE", kMe, {{"status", "confirmed"}})};
  market.fills = std::vector<Json>{order("GOT", kSeller, {{"status", "filled"},
                                                          {"expires_at", 1}})};
  market.listingsGate.open();
  screen->logic()->loadMyFilledOrders();
  ASSERT_TRUE(waitUntil([&] { return shown(screen, "myOrderCard_OPEN"); }));
  const auto card = [&](const char* name) {
    return screen->findChild<QWidget*>(QString::fromUtf8(name));
  };
  EXPECT_EQ(buttonsOf(card("myOrderCard_OPEN")), (QStringList{"Cancel", "Edit", "Inquiries"}));
  EXPECT_EQ(buttonsOf(card("myOrderCard_SOLD")),
            (QStringList{"Chat with Buyer", "Confirm Payment Received", "Dispute"}));
  EXPECT_EQ(buttonsOf(card("myOrderCard_DONE")), QStringList{"Inquiries"});
  EXPECT_EQ(buttonsOf(card("filledCard_GOT")),
            (QStringList{"Message Seller", "Raise Dispute", "Request Refund"}));

  // Each button reaches the state: the edit sheet, the inbox, the chat with the seller.
  card("myOrderCard_OPEN")->findChild<QPushButton*>(QStringLiteral("myOrderEdit"))->click();
  ASSERT_TRUE(waitUntil([&] { return inSheet<QWidget>("exchange_edit_sheet") != nullptr; }));
  EXPECT_EQ(inSheet<QPlainTextEdit>("editDescriptionField")->toPlainText(), "1kg maize flour");
  sheet()->finish(ui::ModalLayer::kDismissed);
  settle();
  card("filledCard_GOT")->findChild<QPushButton*>(QStringLiteral("filledMessage"))->click();
  ASSERT_TRUE(waitUntil([&] { return inSheet<QWidget>("exchange_chat") != nullptr; }));
  EXPECT_EQ(inSheet<exchange::ChatPanel>("exchange_chat")->logic()->args().orderId, "GOT");
  EXPECT_EQ(market.threadBuyers.back(), kSeller);
}

// The buyer's refund is offered the moment the order's expiry passes, not at the next reload.
TEST_F(ExchangeScreenTest, TheRefundAppearsWhenTheExpiryPasses) {
  const qint64 expiry = platform::Clock::nowMs() + 400;
  market.fills = std::vector<Json>{order("SOON", kSeller, {{"status", "filled"},
                                                           {"expires_at", expiry}})};
  auto* screen = open({400, 720});
  screen->tabs()->setCurrentIndex(ExchangeLogic::myOrdersTab);
  screen->logic()->loadMyFilledOrders();
  ASSERT_TRUE(waitUntil([&] { return shown(screen, "filledCard_SOON"); }));
  // The cards the rebuild replaced wait for their deferred deletion, which the test's own
  // event pumping never reaches: look through every card of the order.
  const auto refund = [&]() -> QPushButton* {
    for (auto* card : screen->findChildren<QWidget*>(QStringLiteral("filledCard_SOON"))) {
      if (auto* button = card->findChild<QPushButton*>(QStringLiteral("filledRefund"))) {
        return button;
      }
    }
    return nullptr;
  };
  if (platform::Clock::nowMs() <= expiry) {
    EXPECT_EQ(refund(), nullptr) << "not before the expiry";
  }
  const int loads = market.fillFetches;
  ASSERT_TRUE(waitUntil([&] { return refund() && refund()->isVisible(); }, 3000));
  EXPECT_GT(platform::Clock::nowMs(), expiry);
  EXPECT_EQ(market.fillFetches, loads) << "without asking the node again";
}

TEST_F(ExchangeScreenTest, TheListingSheetKeepsItsTextAndShowsErrorsUnderTheirFields) {
  auto* screen = open({400, 720});
  screen->logic()->showListOrderSheet(true);
  ASSERT_TRUE(waitUntil([&] { return inSheet<QLineEdit>("serviceAmountField") != nullptr; }));
  auto* amount = inSheet<QLineEdit>("serviceAmountField");
  QTest::keyClicks(amount, "1,00");
  QTest::keyClick(amount, Qt::Key_Return);
  settle();
  EXPECT_TRUE(inSheet<QLabel>("listing_amount_error")->isVisible());
  EXPECT_EQ(inSheet<QLabel>("listing_amount_error")->text(), "Enter a valid amount");
  EXPECT_EQ(market.drafts[ExchangeLogic::kAmountDraft], "1,00");
  amount->clear();
  QTest::keyClicks(amount, "25");
  auto* description = inSheet<QPlainTextEdit>("serviceDescField");
  QTest::keyClicks(description, "Logo");
  QTest::keyClick(description, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(description, "design");
  EXPECT_EQ(description->toPlainText(), "Logo\ndesign");
  inSheet<QPushButton>("listingExpiry_30")->click();
  // Closed without listing and opened again: the text stays, the expiry does not.
  sheet()->finish(ui::ModalLayer::kDismissed);
  settle();
  screen->logic()->showListOrderSheet(false);
  ASSERT_TRUE(waitUntil([&] { return inSheet<QLineEdit>("listingAmountField") != nullptr; }));
  EXPECT_EQ(inSheet<QLineEdit>("listingAmountField")->text(), "25");
  EXPECT_EQ(inSheet<QPlainTextEdit>("listingDescField")->toPlainText(), "Logo\ndesign");
  EXPECT_FALSE(inSheet<QLabel>("listing_amount_error")->isVisible());
  // Enter in the description lists; the node's refusal of the amount stands under the amount.
  market.listReplies = {Json{{"success", false}, {"error", "INSUFFICIENT_BALANCE"}}};
  QTest::keyClick(inSheet<QPlainTextEdit>("listingDescField"), Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return inSheet<QLabel>("listing_amount_error")->isVisible(); }));
  EXPECT_EQ(inSheet<QLabel>("listing_amount_error")->text(),
            "Not enough MOX in your wallet for this order");
  EXPECT_FALSE(inSheet<QLabel>("listing_error")->isVisible());
  ASSERT_EQ(market.listed.size(), 1u);
  EXPECT_EQ(market.listed[0].days, 7);
  // Listed: the sheet goes, My Orders comes.
  market.listReplies = {Json{{"success", true}}};
  inSheet<QPushButton>("listOrderSubmit")->click();
  ASSERT_TRUE(waitUntil([&] { return sheet() == nullptr; }));
  EXPECT_EQ(screen->logic()->tab(), ExchangeLogic::myOrdersTab);
  screen->logic()->showListOrderSheet(false);
  ASSERT_TRUE(waitUntil([&] { return inSheet<QLineEdit>("listingAmountField") != nullptr; }));
  EXPECT_TRUE(inSheet<QLineEdit>("listingAmountField")->text().isEmpty());
}

TEST_F(ExchangeScreenTest, TheChatSendsOnEnterAndKeepsWhatItCouldNotSend) {
  market.thread = std::vector<Json>{
      Json{{"msg_id", "M1"}, {"order_id", "ORD-1"}, {"from_id", kSeller.toStdString()},
           {"content", "[[OFFER]]950"}, {"created_at", 1000}}};
  auto* screen = open({400, 720});
  screen->logic()->openChat(kSeller, QStringLiteral("ORD-1"));
  ASSERT_TRUE(waitUntil([&] { return inSheet<QWidget>("offerCard") != nullptr; }));
  auto* chat = inSheet<exchange::ChatPanel>("exchange_chat");
  EXPECT_FALSE(chat->fillButton()->isVisible());
  auto* input = chat->input();
  QTest::keyClicks(input, "first line");
  QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(input, "second");
  market.sendGate.close();
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_TRUE(input->toPlainText().isEmpty());
  ASSERT_EQ(market.chatSent, std::vector<QString>{"first line\nsecond"});
  // A second message while the first waits stays in the input.
  QTest::keyClicks(input, "wait for me");
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_EQ(input->toPlainText(), "wait for me");
  EXPECT_EQ(market.chatSent.size(), 1u);
  market.sendGate.open();
  ASSERT_TRUE(waitUntil([&] { return !chat->logic()->sending(); }));
  QTest::keyClick(input, Qt::Key_Return);
  EXPECT_TRUE(input->toPlainText().isEmpty());
  settle();

  // Accepting the seller's offer brings the fill at that price.
  inSheet<QPushButton>("acceptOfferButton")->click();
  ASSERT_TRUE(waitUntil([&] { return chat->fillButton()->isVisible(); }));
  EXPECT_EQ(chat->logic()->fillLabel(), "Fill at agreed terms (950 / MOX)");
  EXPECT_NE(inSheet<QLabel>("offer_agreed"), nullptr);
  // The newest message is in view.
  auto* bar = chat->messageList()->verticalScrollBar();
  EXPECT_TRUE(waitUntil([&] { return bar->value() == bar->maximum(); }));
  chat->fillButton()->click();
  ASSERT_TRUE(waitUntil([&] { return sheet() == nullptr; }));
  EXPECT_EQ(market.pricedFills.back(), std::pair(QStringLiteral("ORD-1"), 950.0));
}

TEST_F(ExchangeScreenTest, TheInboxGivesWayToTheThreadOrStandsBesideIt) {
  market.threadsReply = Json{
      {"success", true},
      {"threads", Json::array({Json{{"buyer_id", kBuyer.toStdString()}, {"unread", 1},
                                    {"last_content", "[[OFFER]]950"}, {"last_ts", 1}}})}};
  auto* screen = open({400, 720});
  screen->logic()->openSellerInbox(QStringLiteral("ORD-1"));
  const QString card = QStringLiteral("inboxThread_") + kBuyer;
  ASSERT_TRUE(waitUntil([&] { return inSheet<QPushButton>(card.toUtf8().constData()); }));
  EXPECT_EQ(inSheet<QLabel>("inboxUnread")->text(), "1 new");
  inSheet<QPushButton>(card.toUtf8().constData())->click();
  ASSERT_TRUE(waitUntil([&] { return inSheet<exchange::ChatPanel>("exchange_chat") != nullptr; }));
  settle();
  EXPECT_EQ(host()->findChildren<ui::Sheet*>().size(), 1u);
  const auto& args = inSheet<exchange::ChatPanel>("exchange_chat")->logic()->args();
  EXPECT_EQ(args.counterpartyId, kBuyer);
  EXPECT_TRUE(args.isSellerView);
  sheet()->finish(ui::ModalLayer::kDismissed);
  settle();

  // Wide: one sheet holds both, the thread opens beside the list and its unread count goes.
  host()->resize(1600, 1000);
  settle();
  screen->logic()->openSellerInbox(QStringLiteral("ORD-1"));
  ASSERT_TRUE(waitUntil([&] { return inSheet<QPushButton>(card.toUtf8().constData()); }));
  EXPECT_NE(inSheet<QWidget>("negotiation_hint"), nullptr);
  inSheet<QPushButton>(card.toUtf8().constData())->click();
  ASSERT_TRUE(waitUntil([&] { return inSheet<exchange::ChatPanel>("exchange_chat") != nullptr; }));
  EXPECT_TRUE(inSheet<exchange::InboxPanel>("exchange_inbox")->isVisible());
  ASSERT_TRUE(waitUntil([&] { return !inSheet<QLabel>("inboxUnread")->isVisible(); }));
  // The inbox's change after the thread opened leaves the hint under the thread, not over it.
  EXPECT_FALSE(inSheet<QWidget>("negotiation_hint")->isVisible());
  EXPECT_GT(sheet()->findChild<QFrame*>(QStringLiteral("modal_panel"))->width(), 900);
}

// Wide, with nobody writing yet: the list says so and nothing beside it asks to choose a buyer.
TEST_F(ExchangeScreenTest, AWideEmptyInboxAsksToChooseNobody) {
  market.threadsReply = Json{{"success", true}, {"threads", Json::array()}};
  auto* screen = open({1600, 1000});
  screen->logic()->openSellerInbox(QStringLiteral("ORD-1"));
  ASSERT_TRUE(waitUntil([&] {
    auto* empty = inSheet<QWidget>("inbox_empty");
    return empty && empty->isVisible();
  }));
  EXPECT_FALSE(inSheet<QWidget>("negotiation_hint")->isVisible());
}

}  // namespace
}  // namespace mox::screens::testing
