// Listing, editing and negotiating against the real mox-node, the app's citizen trading with
// citizens who act through the command line: the listing sheet's checks, drafts and refusal and
// what a listing leaves on the node; an edit that changes the memo and the expiry; My Orders'
// buttons as orders move on; the app as seller agreeing a price in its inbox and releasing the
// escrow; the app as buyer accepting an offer and filling at it; a third citizen kept out of
// another buyer's thread.

#ifdef MOX_NODE_EXECUTABLE

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "exchange/my_orders_tab.h"
#include "exchange/negotiation_sheets.h"
#include "exchange_node_fixture.h"
#include "messaging/draft_manager.h"
#include "ui_kit/busy_indicator.h"

namespace mox::requeststest {
namespace {

using screens::exchange::ChatPanel;
using screens::exchange::InboxPanel;

constexpr qint64 kHourMs = 3'600'000;

class ExchangeTradeTest : public ExchangeNodeTest {
 protected:
  // One of the citizen's own listings as the node last sent it.
  std::optional<Json> ownListing(const QString& id) {
    logic()->loadMyListings();
    std::optional<Json> found;
    pumpUntil([&] {
      if (logic()->loadingListings() || !logic()->myListings()) return false;
      for (const auto& o : *logic()->myListings()) {
        if (QString::fromStdString(json::getString(o, "order_id")) == id) found = o;
      }
      return true;
    });
    return found;
  }
  QWidget* card(const QString& name) {
    QWidget* found = nullptr;
    EXPECT_TRUE(pumpUntil([&] {
      found = _screen->myOrders()->findChild<QWidget*>(name);
      return found && found->isVisible();
    }, 20s)) << name.toStdString();
    return found;
  }
  static QStringList buttonsOf(QWidget* card) {
    QStringList names;
    if (!card) return names;
    for (auto* b : card->findChildren<QPushButton*>()) {
      if (b->isVisibleTo(card)) names << b->text();
    }
    names.sort();
    return names;
  }
  static QString badgeOf(QWidget* card, const char* name) {
    auto* badge = card ? card->findChild<QLabel*>(QString::fromUtf8(name)) : nullptr;
    return badge ? badge->text() : QString();
  }
  // Types `text` over what the field holds, as a citizen would (every edit is seen).
  static void retype(QLineEdit* field, const char* text) {
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
  }
  void toMyOrders() {
    _screen->tabs()->setCurrentIndex(ExchangeLogic::myOrdersTab);
    pump(100ms);
  }
  // The chat on screen and its messages' texts as drawn.
  ChatPanel* chat() { return waitInSheet<ChatPanel>(QStringLiteral("exchange_chat")); }
  static bool hasCard(ChatPanel* chat, const char* name, const QString& text) {
    for (auto* label : chat->findChildren<QLabel*>(QString::fromUtf8(name))) {
      if (label->text() == text) return true;
    }
    return false;
  }
  static QStringList drawnTexts(ChatPanel* chat) {
    QStringList texts;
    for (auto* label : chat->messageList()->findChildren<QLabel*>()) {
      const QString name = label->objectName();
      if (name == "chat_text" || name == "offer_text" || name == "accept_text") {
        texts << label->text();
      }
    }
    return texts;
  }
  // A command-line citizen's balance in seeds, as its own wallet asks the node.
  static qint64 balanceOf(const CliWallet& w) {
    const auto r = cli(w, {"balance", "--json"});
    const auto reply = json::parse(r.out);
    return reply ? reply->value("balance_seeds", qint64(-1)) : -1;
  }
  void chatSend(const CliWallet& from, const QString& order, const Citizen& to,
                const std::string& text) {
    ok(cli(from, {"exchange", "chat-send", "--order", order.toStdString(), "--to", to.sid(),
                  text}));
  }
};

TEST_F(ExchangeTradeTest, TheListingSheetChecksKeepsDraftsAndLists) {
  const auto alice = enrolled();
  signInWithWallet(alice);
  openScreen(alice);

  // The amount's checks, each under its field; nothing reaches the node.
  logic()->showListOrderSheet(false);
  auto* amount = waitInSheet<QLineEdit>(QStringLiteral("listingAmountField"));
  ASSERT_NE(amount, nullptr);
  auto* description = inSheet<QPlainTextEdit>(QStringLiteral("listingDescField"));
  QTest::keyClicks(description, "1kg maize flour");
  for (const char* typed : {"0", "-1", "", "1,00", "nan", "inf"}) {
    retype(amount, typed);
    inSheet<QPushButton>(QStringLiteral("listOrderSubmit"))->click();
    pump(50ms);
    auto* error = inSheet<QLabel>(QStringLiteral("listing_amount_error"));
    EXPECT_TRUE(error->isVisible()) << typed;
    EXPECT_EQ(error->text(), "Enter a valid amount") << typed;
  }
  // More than the node takes in one order: its refusal under the amount, the fields kept.
  retype(amount, "10001");
  QTest::keyClicks(inSheet<QLineEdit>(QStringLiteral("listingPaymentField")), "SEPA");
  inSheet<QPushButton>(QStringLiteral("listOrderSubmit"))->click();
  auto* refusal = inSheet<QLabel>(QStringLiteral("listing_amount_error"));
  ASSERT_TRUE(pumpUntil([&] { return refusal->isVisible(); }, 30s)) << output();
  EXPECT_EQ(refusal->text(), "This is more than the largest order the node takes");
  EXPECT_EQ(amount->text(), "10001");
  EXPECT_EQ(description->toPlainText(), "1kg maize flour");
  EXPECT_EQ(inSheet<QLineEdit>(QStringLiteral("listingPaymentField"))->text(), "SEPA");

  // Closed, and the screen too: the drafts bring the amount and the description back.
  retype(amount, "12.5");
  shownSheet()->finish(ui::ModalLayer::kDismissed);
  openScreen(alice);
  ASSERT_TRUE(pumpUntil([] {
    return !sdk::DraftManager::isPending(ExchangeLogic::kAmountDraft) &&
           !sdk::DraftManager::isPending(ExchangeLogic::kDescriptionDraft);
  }));
  openScreen(alice);
  logic()->showListOrderSheet(true);
  amount = waitInSheet<QLineEdit>(QStringLiteral("serviceAmountField"));
  ASSERT_NE(amount, nullptr);
  EXPECT_EQ(amount->text(), "12.5");
  description = inSheet<QPlainTextEdit>(QStringLiteral("serviceDescField"));
  EXPECT_EQ(description->toPlainText(), "1kg maize flour");

  // A service for 30 days: the marker goes in front, the node keeps it 720 hours.
  description->clear();
  QTest::keyClicks(description, "Logo design");
  inSheet<QPushButton>(QStringLiteral("listingExpiry_30"))->click();
  inSheet<QPushButton>(QStringLiteral("listServiceSubmit"))->click();
  EXPECT_EQ(nextNotice(), "Order listed — awaiting a buyer");
  EXPECT_TRUE(pumpUntil([&] { return shownSheet() == nullptr; }));
  EXPECT_EQ(logic()->tab(), ExchangeLogic::myOrdersTab);
  ASSERT_TRUE(pumpUntil([&] { return logic()->myListings() && !logic()->myListings()->empty(); },
                        20s));
  const Json listed = logic()->myListings()->front();
  EXPECT_EQ(listed["memo"], "[SERVICE] Logo design");
  EXPECT_EQ(listed["mox_amount"], 12'500'000);
  EXPECT_EQ(listed["expires_at"].get<qint64>() - listed["created_at"].get<qint64>(), 720 * kHourMs);
  auto* service = card(QStringLiteral("myOrderCard_") +
                       QString::fromStdString(listed["order_id"].get<std::string>()));
  EXPECT_NE(service->findChild<QWidget*>(QStringLiteral("serviceChip")), nullptr);

  // Listed: empty fields, and no drafts for the next screen.
  EXPECT_TRUE(sdk::DraftManager::load(ExchangeLogic::kAmountDraft).isEmpty());
  EXPECT_TRUE(sdk::DraftManager::load(ExchangeLogic::kDescriptionDraft).isEmpty());
  openScreen(alice);
  logic()->showListOrderSheet(false);
  amount = waitInSheet<QLineEdit>(QStringLiteral("listingAmountField"));
  ASSERT_NE(amount, nullptr);
  EXPECT_TRUE(amount->text().isEmpty());
  EXPECT_TRUE(inSheet<QPlainTextEdit>(QStringLiteral("listingDescField"))->toPlainText().isEmpty());
}

TEST_F(ExchangeTradeTest, AnEditChangesTheNodeAndMyOrdersFollowsEachStatus) {
  const auto alice = enrolled();
  const auto bob = trader();
  signInWithWallet(alice);
  const QString own = listAs(alice, "ORD-EDIT-" + crypto::randomHex(4), 3 * kCoin, "2kg rice");
  openScreen(alice, {400, 720});
  toMyOrders();
  QWidget* listing = card(QStringLiteral("myOrderCard_") + own);
  EXPECT_EQ(buttonsOf(listing), (QStringList{"Cancel", "Edit", "Inquiries"}));
  EXPECT_EQ(badgeOf(listing, "myOrderBadge"), "Open");

  // The edit: a new memo and 14 more days, on the node.
  const Json before = ownListing(own).value_or(Json::object());
  // Asking the node ran the event loop, where a finished load may have rebuilt the cards.
  listing = card(QStringLiteral("myOrderCard_") + own);
  listing->findChild<QPushButton*>(QStringLiteral("myOrderEdit"))->click();
  auto* field = waitInSheet<QPlainTextEdit>(QStringLiteral("editDescriptionField"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->toPlainText(), "2kg rice");
  field->setPlainText(QStringLiteral("3kg rice"));
  inSheet<QPushButton>(QStringLiteral("editExtension_14"))->click();
  inSheet<QPushButton>(QStringLiteral("editSaveButton"))->click();
  EXPECT_EQ(nextNotice(), "Order updated");
  const Json after = ownListing(own).value_or(Json::object());
  EXPECT_EQ(after["memo"], "3kg rice");
  EXPECT_EQ(after["expires_at"].get<qint64>() - before["expires_at"].get<qint64>(),
            14 * 24 * kHourMs);

  // Filled by Bob: the seller's buttons; confirmed: completed.
  ok(cli(bob, {"exchange", "fill", "--order", own.toStdString()}));
  ASSERT_TRUE(pumpUntil([&] {
    listing = _screen->myOrders()->findChild<QWidget*>(QStringLiteral("myOrderCard_") + own);
    return badgeOf(listing, "myOrderBadge") == "Filled — awaiting delivery";
  }, 20s)) << output();
  EXPECT_EQ(buttonsOf(listing),
            (QStringList{"Chat with Buyer", "Confirm Payment Received", "Dispute"}));
  listing->findChild<QPushButton*>(QStringLiteral("myOrderConfirm"))->click();
  EXPECT_EQ(confirmDialog(), "Confirm Payment Received");
  EXPECT_EQ(nextNotice(), "Delivery confirmed — MOX released to buyer");
  ASSERT_TRUE(pumpUntil([&] {
    listing = _screen->myOrders()->findChild<QWidget*>(QStringLiteral("myOrderCard_") + own);
    return badgeOf(listing, "myOrderBadge") == "Completed";
  }, 20s)) << output();
  EXPECT_EQ(buttonsOf(listing), QStringList{"Inquiries"});

  // The app fills an order that ends seconds later: before its end a fill offers the seller's
  // chat and a dispute, after it a refund as well.
  const QString brief = listAs(bob.citizen, "ORD-BRIEF-" + crypto::randomHex(4), 2 * kCoin,
                               "cash", Json{{"expires_in_hours", 0.003}});
  logic()->fillOrder(Json{{"order_id", brief.toStdString()}});
  EXPECT_EQ(confirmDialog(), "Fill Order");
  EXPECT_EQ(nextNotice(), "Order filled — deliver the item to release escrow");
  QWidget* fill = card(QStringLiteral("filledCard_") + brief);
  ASSERT_TRUE(pumpUntil([&] {
    fill = _screen->myOrders()->findChild<QWidget*>(QStringLiteral("filledCard_") + brief);
    return fill && !buttonsOf(fill).isEmpty();
  }));
  EXPECT_EQ(buttonsOf(fill), (QStringList{"Message Seller", "Raise Dispute"}));
  EXPECT_EQ(badgeOf(fill, "filledBadge"), "Deliver item to seller");
  EXPECT_TRUE(fill->findChild<QLabel*>(QStringLiteral("filledOn"))->text().startsWith("Filled: "));
  pump(11s);
  logic()->loadMyFilledOrders();
  ASSERT_TRUE(pumpUntil([&] {
    fill = _screen->myOrders()->findChild<QWidget*>(QStringLiteral("filledCard_") + brief);
    return buttonsOf(fill).size() == 3;
  }, 20s));
  EXPECT_EQ(buttonsOf(fill), (QStringList{"Message Seller", "Raise Dispute", "Request Refund"}));
  fill->findChild<QPushButton*>(QStringLiteral("filledRefund"))->click();
  EXPECT_EQ(confirmDialog(), "Request Refund");
  EXPECT_EQ(nextNotice(), "Refund processed — MOX returned to seller");
  ASSERT_TRUE(pumpUntil([&] {
    fill = _screen->myOrders()->findChild<QWidget*>(QStringLiteral("filledCard_") + brief);
    return badgeOf(fill, "filledBadge") == "Refunded";
  }, 20s));
  EXPECT_TRUE(buttonsOf(fill).isEmpty());
}

TEST_F(ExchangeTradeTest, TheAppAsSellerAgreesInItsInboxAndReleasesTheEscrow) {
  const auto alice = enrolled();
  const auto bob = trader();
  signInWithWallet(alice);
  const QString order = listAs(alice, "ORD-SELL-" + crypto::randomHex(4), 10 * kCoin, "cash");
  chatSend(bob, order, alice, "[[OFFER]]950");
  openScreen(alice, {400, 720});
  toMyOrders();
  card(QStringLiteral("myOrderCard_") + order)
      ->findChild<QPushButton*>(QStringLiteral("myOrderInbox"))
      ->click();
  auto* unread = waitInSheet<QLabel>(QStringLiteral("inboxUnread"));
  ASSERT_NE(unread, nullptr);
  const QString thread = QStringLiteral("inboxThread_") + bob.citizen.id;
  ASSERT_NE(waitInSheet<QPushButton>(thread, 20s), nullptr) << output();
  EXPECT_TRUE(unread->isVisible());
  EXPECT_EQ(unread->text(), "1 new");
  inSheet<QPushButton>(thread)->click();

  // The inbox gives way to Bob's thread, as the seller: no fill button there.
  ChatPanel* panel = chat();
  ASSERT_NE(panel, nullptr);
  for (auto* inbox : _host->findChildren<InboxPanel*>()) EXPECT_FALSE(inbox->isVisible());
  EXPECT_TRUE(panel->logic()->args().isSellerView);
  EXPECT_EQ(panel->logic()->args().counterpartyId, bob.citizen.id);
  ASSERT_TRUE(pumpUntil([&] { return hasCard(panel, "offer_text", "Offer: 950 / MOX"); }))
      << output();
  auto* accept = panel->findChild<QPushButton*>(QStringLiteral("acceptOfferButton"));
  ASSERT_NE(accept, nullptr);
  accept->click();
  ASSERT_TRUE(pumpUntil([&] {
    return panel->findChild<QLabel*>(QStringLiteral("offer_agreed")) != nullptr &&
           panel->findChild<QLabel*>(QStringLiteral("chat_pending")) == nullptr;
  })) << output();
  EXPECT_FALSE(panel->fillButton()->isVisible());
  shownSheet()->finish(ui::ModalLayer::kDismissed);

  // Bob fills at the price the seller agreed to; the seller confirms the money came.
  ok(cli(bob, {"exchange", "fill", "--order", order.toStdString(), "--agreed", "950"}));
  QWidget* listing = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    listing = _screen->myOrders()->findChild<QWidget*>(QStringLiteral("myOrderCard_") + order);
    return listing && listing->findChild<QPushButton*>(QStringLiteral("myOrderConfirm"));
  }, 20s)) << output();
  const qint64 bobBefore = balanceOf(bob);
  listing->findChild<QPushButton*>(QStringLiteral("myOrderConfirm"))->click();
  EXPECT_EQ(confirmDialog(), "Confirm Payment Received");
  EXPECT_EQ(nextNotice(), "Delivery confirmed — MOX released to buyer");
  EXPECT_EQ(balanceOf(bob), bobBefore + 10 * kCoin - kCoin / 10);  // less the 1 % fee

  logic()->setTab(ExchangeLogic::orderBookTab);
  ASSERT_TRUE(pumpUntil([&] { return !logic()->fills().empty() && !logic()->loadingBook(); }));
  EXPECT_EQ(logic()->fills().front()["price"], 950.0);
}

TEST_F(ExchangeTradeTest, TheAppAsBuyerAcceptsTheSellersOfferAndFillsAtIt) {
  const auto alice = enrolled();
  const auto carol = trader();
  signInWithWallet(alice);
  const QString order = list(carol, "5");
  openScreen(alice);
  ASSERT_TRUE(pumpUntil([&] { return inBrowse(order); })) << output();

  // "Chat" beside the chosen order.
  auto* view = _screen->browse()->list();
  view->setCurrentIndex(_screen->browse()->model()->index(_screen->browse()->model()->rowOf(order)));
  _screen->findChild<QPushButton*>(QStringLiteral("exchange_detail_chat"))->click();
  ChatPanel* panel = chat();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->logic()->args().orderId, order);
  EXPECT_FALSE(panel->logic()->args().isSellerView);
  ASSERT_TRUE(pumpUntil([&] { return !panel->logic()->loading(); }));
  QTest::keyClicks(panel->input(), "Would you take 950?");
  QTest::keyClick(panel->input(), Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return !panel->logic()->sending(); })) << output();
  chatSend(carol, order, alice, "[[OFFER]]950");
  ASSERT_TRUE(pumpUntil([&] { return hasCard(panel, "offer_text", "Offer: 950 / MOX"); }))
      << output();
  // The newest message is in view.
  auto* bar = panel->messageList()->verticalScrollBar();
  EXPECT_TRUE(pumpUntil([&] { return bar->value() == bar->maximum(); }));

  // An acceptance the node has not answered, then one it never answers: no fill.
  sdk::RequestKit::setWaitCap(700ms);
  const auto restore = qScopeGuard([] {
    node->signal(SIGCONT);
    sdk::RequestKit::setWaitCap(std::nullopt);
  });
  node->signal(SIGSTOP);
  panel->findChild<QPushButton*>(QStringLiteral("acceptOfferButton"))->click();
  pump(100ms);
  EXPECT_TRUE(panel->logic()->sending());
  EXPECT_NE(panel->findChild<QLabel*>(QStringLiteral("chat_pending")), nullptr);
  EXPECT_FALSE(panel->fillButton()->isVisible());
  ASSERT_TRUE(pumpUntil([&] { return !panel->logic()->sending(); }, 5s));
  EXPECT_NE(panel->findChild<QLabel*>(QStringLiteral("chat_failed")), nullptr);
  EXPECT_FALSE(panel->fillButton()->isVisible());
  node->signal(SIGCONT);
  sdk::RequestKit::setWaitCap(std::nullopt);
  pump(500ms);

  // Accepted for real: the fill at that price, which the node takes.
  auto* accept = panel->findChild<QPushButton*>(QStringLiteral("acceptOfferButton"));
  ASSERT_NE(accept, nullptr);
  accept->click();
  ASSERT_TRUE(pumpUntil([&] { return panel->fillButton()->isVisible(); }, 20s)) << output();
  EXPECT_EQ(panel->fillButton()->accessibleName(), "Fill at agreed terms (950 / MOX)");
  QString notice;
  auto* host = _host.get();
  panel->fillButton()->click();
  ASSERT_TRUE(pumpUntil([&] {
    if (auto* shown = ui::Notice::current(host)) notice = shown->text();
    return shownSheet() == nullptr;
  }, 30s)) << output();
  EXPECT_EQ(notice, "Filled at the agreed price — arrange the fiat payment with the seller.");
  ASSERT_TRUE(pumpUntil([&] {
    const auto& fills = logic()->myFills();
    return fills && std::any_of(fills->begin(), fills->end(), [&](const Json& o) {
             return QString::fromStdString(json::getString(o, "order_id")) == order &&
                    o["agreed_price_per_mox"] == 950.0 && o["status"] == "filled";
           });
  }, 20s)) << output();
}

TEST_F(ExchangeTradeTest, TheInboxListsEveryBuyerAndAThreadKeepsToItsBuyer) {
  const auto alice = enrolled();
  const auto bob = trader();
  const auto carol = trader();
  signInWithWallet(alice);
  const QString order = listAs(alice, "ORD-TWO-" + crypto::randomHex(4), 4 * kCoin, "cash");
  chatSend(bob, order, alice, "hello");
  chatSend(bob, order, alice, "[[OFFER]]900");
  chatSend(carol, order, alice, "mine for 1000?");
  openScreen(alice, {1600, 1000});
  toMyOrders();
  logic()->openSellerInbox(order);

  // Wide: the inbox and the thread side by side; the latest buyer first, each with its count.
  const QString bobThread = QStringLiteral("inboxThread_") + bob.citizen.id;
  const QString carolThread = QStringLiteral("inboxThread_") + carol.citizen.id;
  ASSERT_NE(waitInSheet<QPushButton>(bobThread, 20s), nullptr) << output();
  auto* inbox = inSheet<InboxPanel>(QStringLiteral("exchange_inbox"));
  const auto& threads = inbox->logic()->threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0]["buyer_id"], carol.citizen.sid());
  EXPECT_EQ(threads[0]["unread"], 1);
  EXPECT_EQ(threads[1]["buyer_id"], bob.citizen.sid());
  EXPECT_EQ(threads[1]["unread"], 2);
  EXPECT_EQ(inSheet<QLabel>(QStringLiteral("inboxUnread"))->text(), "3 new");
  auto* unreadBadge = inSheet<QPushButton>(bobThread)->findChild<QLabel*>(QStringLiteral("thread_unread"));
  ASSERT_NE(unreadBadge, nullptr);
  EXPECT_EQ(unreadBadge->text(), "2");

  inSheet<QPushButton>(bobThread)->click();
  ChatPanel* panel = chat();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(inbox->isVisible());
  ASSERT_TRUE(pumpUntil([&] { return drawnTexts(panel).size() == 2; })) << output();
  EXPECT_EQ(drawnTexts(panel), (QStringList{"hello", "Offer: 900 / MOX"}));

  // Carol writes again, then Bob: only Bob's reaches his thread.
  chatSend(carol, order, alice, "[[ACCEPT]]900");
  chatSend(bob, order, alice, "still there?");
  ASSERT_TRUE(pumpUntil([&] { return drawnTexts(panel).size() == 3; })) << output();
  pump(300ms);
  EXPECT_EQ(drawnTexts(panel), (QStringList{"hello", "Offer: 900 / MOX", "still there?"}));
  EXPECT_FALSE(panel->logic()->agreedPrice().has_value());
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
