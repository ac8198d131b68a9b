// The exchange: Browse waiting, empty and with orders of every kind (another's, an own listing,
// a service, a long description), the confirmation of each order action and a notice, the order
// book waiting, failing, with depth and fills, and without fills; My Orders with a listing and a
// fill in each status, waiting, empty and failing; the listing sheet (new order and service,
// with errors, refused, listing), the edit sheet; the negotiation chat with offers, an
// acceptance and the fill, sending, failed, empty and failing, and its offer dialog; the seller
// inbox with its buyers, empty, refused, and beside the open thread on a wide window. With
// scripted services.

#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QElapsedTimer>
#include <QTimer>

#include <memory>

#include <QLineEdit>
#include <QPlainTextEdit>

#include "exchange/browse_tab.h"
#include "exchange/exchange_screen.h"
#include "exchange/negotiation_sheets.h"
#include "platform/clock.h"
#include "shots.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/swipe_pages.h"

namespace mox::shots {
namespace {

using json::Json;
using screens::ExchangeLogic;
using screens::ExchangeScreen;
using screens::ExchangeServices;

// The citizen whose exchange is pictured. sampleOrders gives ORD-2 this seller id and the chat
// threads use it for the citizen's own lines, while ExchangeScreen is built with it. If these
// drift apart, the own listing and own messages turn into somebody else's.
const QString kMe = QStringLiteral("MOX-3747A08FFF7719DD");
// The same id is written out again as the seller of ORD-1 in sampleOrders, and openChat opens
// ORD-1 with this seller. Change both places together, or the conversation belongs to a seller who
// does not own the order.
const std::string kSellerId = "MOX-87DCDE7FA6DF23E1";
// This buyer writes sellerThread, heads sampleThreads and gives the inbox_thread shot the object
// name of the card it clicks.
const std::string kBuyerA = "MOX-C41D7E0B93A2F581";
const std::string kBuyerB = "MOX-5D2E8C41B09A77F3";

// 60 * 60 * 1000. The 64-bit type keeps products of hours in 64 bits, as a 32-bit int would
// overflow from 597 hours on.
constexpr qint64 kHourMs = 3'600'000;

// Positions matter here. The action dialogs take order 0 as another citizen's and order 1 as the
// citizen's own, and browse_own selects row 1. Put new kinds of order at the end.
Json sampleOrders() {
  const qint64 now = platform::Clock::nowMs();
  // Expiry counts from the moment of the call, so the orders are still running whenever the
  // pictures are taken. For ORD-1, 6 * 24 is 144 hours, which puts expires_at 518,400,000 ms after
  // now.
  const auto order = [now](const char* id, const char* seller, qint64 seeds, const char* memo,
                           const char* pay, double rep, qint64 hours) {
    return Json{{"order_id", id},
                {"seller_id", seller},
                {"mox_amount", seeds},
                {"status", "open"},
                {"memo", memo},
                {"payment_method", pay},
                {"seller_reputation_score", rep},
                {"source_relay_id", "node_4b1d9e0c7a2f"},
                {"expires_at", now + hours * kHourMs}};
  };
  // The bytes from kMe.toUtf8() are a temporary that lives until the end of this whole return
  // expression, long enough for the order call that reads them. Keeping the constData() pointer in
  // a variable first would leave it dangling.
  return Json{
      {"orders",
       Json::array(
           {order("ORD-1", "MOX-87DCDE7FA6DF23E1", 250'000'000, "1kg maize flour, delivered",
                  "Mobile money", 92, 6 * 24),
            order("ORD-2", kMe.toUtf8().constData(), 12'500'000, "Bank transfer to a Lisbon IBAN",
                  "SEPA", 100, 30),
            order("ORD-3", "MOX-2C9E41B7A0D35F6811AA", 40'000'000,
                  "[SERVICE] Plumbing repair, 1hr · cert: Plumbing", "Cash", 64, 5),
            order("ORD-4", "MOX-9A0F33C2D1E45B78", 999'999,
                  "Data bundle 2GB on any network, sent to your number the same day; a second "
                  "bundle at half price if you buy before the end of the month",
                  "", 31, 2 * 24),
            order("ORD-5", "MOX-5D2E8C41B09A77F3", 3'000'000, "Fresh eggs, a tray of 30",
                  "Cash on collection, Mobile money, Bank transfer, or a swap for vegetables",
                  81, 12)})}};
}

// Bids only, highest price first. The values mix whole numbers and fractions (120 beside 42.5),
// and the last price, 0.5, lies far under the other three, so the depth is drawn across a very
// wide range.
Json sampleBook() {
  return Json{{"bids", Json::array({Json{{"price", 1010.0}, {"total_mox", 42.5}, {"orders", 3}},
                                    Json{{"price", 985.5}, {"total_mox", 120}, {"orders", 7}},
                                    Json{{"price", 950}, {"total_mox", 8}, {"orders", 1}},
                                    Json{{"price", 0.5}, {"total_mox", 64}, {"orders", 4}}})}};
}

// Ten trades, newest first, seven hours apart: the last one, at i = 9, was filled 63 hours ago.
// With the prices mostly falling down the list, the history rises towards the present.
Json sampleFills() {
  const qint64 now = platform::Clock::nowMs();
  const double prices[] = {1012, 1008, 995, 1001, 980, 962, 970, 955, 948, 951};
  Json fills = Json::array();
  // The bound is the length of prices, written by hand. A price added above needs it raised, and
  // one removed needs it lowered, or the loop reads past the array.
  for (int i = 0; i < 10; ++i) {
    // For i = 3 this gives price 1001, 5 * 1,250,000 = 6,250,000 seeds, and a time 21 hours back.
    // Starting from i + 2 makes the smallest amount 2,500,000, so no trade is zero.
    fills.push_back(Json{{"price", prices[i]},
                         {"amount_seeds", (i + 2) * 1'250'000},
                         {"filled_at", now - i * 7 * kHourMs}});
  }
  return Json{{"fills", fills}};
}

// A listing of the citizen's own. hours may be zero or negative, which puts the expiry at or
// before now; updated_at stays 26 hours back whatever the status.
Json own(const char* id, qint64 seeds, const char* memo, const char* status, qint64 hours) {
  const qint64 now = platform::Clock::nowMs();
  return Json{{"order_id", id},          {"seller_id", kMe.toStdString()},
              {"mox_amount", seeds},     {"status", status},
              {"memo", memo},            {"expires_at", now + hours * kHourMs},
              {"updated_at", now - 26 * kHourMs}};
}

// One listing for each status used here. The open one has to stay first, because the edit sheet
// shots open element 0, and its id, ORD-L1, is the order the inbox shots ask for. ORD-L4, with -5
// hours, expired 18,000,000 ms ago.
std::vector<Json> sampleListings() {
  return {own("ORD-L1", 250'000'000, "1kg maize flour, delivered", "open", 6 * 24),
          own("ORD-L2", 40'000'000, "[SERVICE] Logo design, two drafts", "filled", 30),
          own("ORD-L3", 12'500'000, "Bank transfer to a Lisbon IBAN", "confirmed", 0),
          own("ORD-L4", 3'000'000, "Fresh eggs, a tray of 30", "cancelled", -5),
          own("ORD-L5", 8'000'000, "Data bundle 2GB", "disputed", 2)};
}

// Orders the citizen is filling, all from kSellerId and filled three days ago. ORD-F1 and ORD-F2
// are both "filled" and differ in expiry: the first has 20 hours left, the second ran out an hour
// ago, so the same status is drawn on both sides of the deadline.
std::vector<Json> sampleOwnFills() {
  const qint64 now = platform::Clock::nowMs();
  // expiresIn is in milliseconds, unlike the hours that own() and the order lambda take, so
  // callers multiply by kHourMs themselves.
  const auto fill = [now](const char* id, qint64 seeds, const char* memo, const char* status,
                          qint64 expiresIn) {
    return Json{{"order_id", id},
                {"seller_id", kSellerId},
                {"mox_amount", seeds},
                {"status", status},
                {"memo", memo},
                {"source_relay_id", "node_4b1d9e0c7a2f"},
                {"filled_at", now - 3 * 24 * kHourMs},
                {"expires_at", now + expiresIn}};
  };
  return {fill("ORD-F1", 5'000'000, "Cash on collection", "filled", 20 * kHourMs),
          fill("ORD-F2", 2'000'000, "[SERVICE] Plumbing repair, 1hr", "filled", -kHourMs),
          fill("ORD-F3", 1'500'000, "Mobile money", "refunded", -kHourMs),
          fill("ORD-F4", 9'000'000, "SEPA transfer", "confirmed", -kHourMs)};
}

// A larger agoMinutes means an older line: 26 * 60 is 1,560 minutes, or a day and two hours back.
// The clock is read anew for each line, so only the minutes set the order, and a thread has to
// list its lines oldest first to match its times.
Json chatLine(const char* id, const std::string& from, const char* content, qint64 agoMinutes) {
  return Json{{"msg_id", id},
              {"order_id", "ORD-1"},
              {"from_id", from},
              {"content", content},
              {"created_at", platform::Clock::nowMs() - agoMinutes * 60'000}};
}

// The buyer's side of a negotiation: the two offers, the buyer's acceptance of the seller's,
// and a word after it.
std::vector<Json> buyerThread() {
  const std::string me = kMe.toStdString();
  // Offers and acceptances travel as ordinary message text, a marker followed by the price, and M5
  // accepts the 950 that M4 offered. Other shots cut this list short by count: three lines end on
  // the citizen's own offer, four on the seller's unanswered one. Insert a line and those counts
  // must change too.
  return {chatLine("M1", kSellerId, "Hello! Still available — how do you pay?", 26 * 60),
          chatLine("M2", me, "Bank transfer today. Would you take 900 per MOX?", 40),
          chatLine("M3", me, "[[OFFER]]900", 39),
          chatLine("M4", kSellerId, "[[OFFER]]950", 12),
          chatLine("M5", me, "[[ACCEPT]]950", 10),
          chatLine("M6", kSellerId, "Great, send the reference with the payment.", 2)};
}

// The seller's side, with one buyer: an offer still open.
std::vector<Json> sellerThread() {
  const std::string me = kMe.toStdString();
  // It ends with the offer that sampleThreads shows as kBuyerA's last message, with the same text
  // and the same seven minutes, so the inbox card and the opened thread agree.
  return {chatLine("S1", kBuyerA, "Hi, is the maize flour still there?", 55),
          chatLine("S2", me, "Yes, 1kg bags. Collection or delivery?", 50),
          chatLine("S3", kBuyerA, "Delivery please.", 8),
          chatLine("S4", kBuyerA, "[[OFFER]]950", 7)};
}

// Three cards, newest first: seven minutes, three hours and two days old. The second has nothing
// unread, a last message from the citizen and a text long enough to test the card's width. The
// third leaves out reputation, trades and last_from_me, so the card is also drawn from a reply
// that lacks them.
Json sampleThreads() {
  const qint64 now = platform::Clock::nowMs();
  return Json{{"success", true},
              {"threads",
               Json::array({Json{{"buyer_id", kBuyerA},
                                 {"unread", 2},
                                 {"reputation_score", 92.4},
                                 {"trades_completed", 7},
                                 {"last_from_me", false},
                                 {"last_content", "[[OFFER]]950"},
                                 {"last_ts", now - 7 * 60'000}},
                            Json{{"buyer_id", kBuyerB},
                                 {"unread", 0},
                                 {"reputation_score", 61},
                                 {"trades_completed", 1},
                                 {"last_from_me", true},
                                 {"last_content", "I can do Friday, would that work for you and "
                                                  "your family?"},
                                 {"last_ts", now - 3 * kHourMs}},
                            Json{{"buyer_id", "MOX-0F9A3C2D1E45B786"},
                                 {"unread", 1},
                                 {"last_content", "Is this still open?"},
                                 {"last_ts", now - 2 * 24 * kHourMs}}})}};
}

// What the node answers in a shot: `orders` (nothing: the list never comes), the book and its
// fills (nothing: no answer; `holdBook`: still on its way).
struct Script {
  // The defaults are worked out again for every Script built, so their times are fresh for each
  // picture. No value means the list stays on its way; an empty "orders" array is an answer, and
  // gives the empty state instead.
  std::optional<Json> orders = sampleOrders();
  // No value here still ends the request, with nothing in it, which is how the failing order book
  // is made. To keep it waiting, set holdBook and leave the value alone.
  std::optional<Json> book = sampleBook();
  std::optional<Json> fills = sampleFills();
  bool holdBook = false;
  // The first book comes; a refresh after it stays on its way.
  bool holdRefresh = false;
  // One reply shared by filling, filling at a price, cancelling, confirming delivery, asking for a
  // refund and raising a dispute. A shot drives a single action, so it can put what that action
  // needs, such as a case_id, in here.
  Json reply = Json{{"success", true}};
  // My Orders (nothing: no answer; `holdOwn`: still on its way).
  std::optional<std::vector<Json>> listings = sampleListings();
  // An empty vector is an answer without fills, while no value is a failed request; the empty and
  // error shots of My Orders differ in just that.
  std::optional<std::vector<Json>> myFills = sampleOwnFills();
  // Holds the listings and the fills together, as both services read this flag.
  bool holdOwn = false;
  // The listing and edit requests.
  Json listReply = Json{{"success", true}};
  // Holds new listings only. The edit request has no flag of its own and is answered at once.
  bool holdList = false;
  Json editReply = Json{{"success", true}};
  // The chat (nothing: no answer) and the inbox's reply.
  std::optional<std::vector<Json>> thread = buyerThread();
  // Takes precedence over the thread: while it is set, the messages do not arrive whatever the
  // thread contains.
  bool holdThread = false;
  Json chatReply = Json{{"success", true}, {"msg_id", "XMSG-9"}};
  bool holdSend = false;
  Json threads = sampleThreads();
  bool holdThreads = false;
};

// The answers are coroutines of their own, given what they answer by value: a lambda's
// captures are gone once the screen that held it closes while the answer still waits.
struct Feeds {
  // Turns null by itself when the listening object is destroyed, so a late delivery can tell that
  // nobody is left to receive it.
  QPointer<QObject> listener;
  ExchangeServices::Feeds feeds;
};

// Plays the subscription: the orders do not come back as its result but through the feed that
// listen stored in the hub. listen therefore has to be called first; without a listener this ends
// and delivers nothing.
QCoro::Task<void> deliverOrders(std::shared_ptr<Feeds> hub, std::optional<Json> orders) {
  if (!orders) co_await never();
  if (!hub->listener) co_return;
  // The zero timer lets the subscribe call return before the list arrives, as it would from a
  // network. The listener is the timer's context, so its destruction cancels the delivery, and the
  // captured hub keeps the feeds alive until then.
  QTimer::singleShot(0, hub->listener, [hub, orders] { hub->feeds.fullList(*orders); });
}

// Answers with the given value, or stays suspended if hold is set. The value is a parameter, so it
// lives in the coroutine's own frame and does not depend on the lambda that made the call.
template <class T>
QCoro::Task<T> answer(T value, bool hold) {
  if (hold) co_await never();
  co_return value;
}

// Builds the whole service table from one script. The lambdas copy what they need out of it, so
// the script may go once this returns. They ignore their arguments: the same listings, thread or
// reply come back whichever id, amount or price is asked for.
ExchangeServices services(Script script) {
  // Shared by subscribe and listen: listen writes the receiver into it and subscribe delivers
  // through it.
  auto feeds = std::make_shared<Feeds>();
  ExchangeServices s;
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<void> { co_return; };
  s.subscribe = [feeds, orders = script.orders] { return deliverOrders(feeds, orders); };
  s.unsubscribe = [] {};
  s.listen = [feeds](QObject* listener, ExchangeServices::Feeds f) {
    feeds->listener = listener;
    feeds->feeds = std::move(f);
  };
  s.myListings = [listings = script.listings, hold = script.holdOwn](QString) {
    return answer(listings, hold);
  };
  s.myFills = [fills = script.myFills, hold = script.holdOwn](QString) {
    return answer(fills, hold);
  };
  // The counter sits behind a shared pointer so that copies of this function count together, and
  // so that a lambda whose captures are const can still change it.
  s.orderBook = [book = script.book, hold = script.holdBook, refresh = script.holdRefresh,
                 calls = std::make_shared<int>(0)] {
    // With holdRefresh the first call compares 0 > 0 and is answered, the second compares 1 > 0
    // and waits, as do later ones. With holdBook the test stops before the counter, so every call
    // waits.
    return answer(book, hold || (refresh && (*calls)++ > 0));
  };
  // The history is not held back, so in the loading shot the fills arrive while the book is still
  // on its way.
  s.priceHistory = [fills = script.fills] { return answer(fills, false); };
  // The same amount that exchange() gives the screen at the start. Keep the two equal, or the
  // balance changes once this answer is in.
  s.queryBalance = [](QString) -> QCoro::Task<std::optional<qint64>> { co_return 1'250'000'000; };
  s.fill = s.cancel = s.confirmDelivery = s.requestRefund = s.raiseDispute =
      [reply = script.reply](QString, QString) {
        // The inner lambda captures nothing and takes the reply as a parameter, so the coroutine
        // owns its copy. Were the outer lambda itself the coroutine, it would read the reply from
        // a closure that may be gone by then.
        return [](Json answer) -> QCoro::Task<Json> { co_return answer; }(reply);
      };
  s.loadDraft = [](QString) { return QString(); };
  // Drafts are dropped, so what one shot types cannot turn up in the sheet or chat of the next.
  s.saveDraft = [](QString, QString) {};
  s.clearDrafts = [](QStringList) {};
  s.newOrderId = [] { return QStringLiteral("ORD-SHOT-1"); };
  s.listOrder = [reply = script.listReply, hold = script.holdList](QString, QString, QString, int,
                                                                   QString, double) {
    return answer(reply, hold);
  };
  s.editOrder = [reply = script.editReply](QString, QString, int, QString) {
    return answer(reply, false);
  };
  s.fillAtPrice = [reply = script.reply](QString, QString, double) { return answer(reply, false); };
  s.chatMessages = [thread = script.thread, hold = script.holdThread](QString,
                                                                     std::optional<QString>) {
    return answer(thread, hold);
  };
  s.chatSend = [reply = script.chatReply, hold = script.holdSend](QString, QString, QString,
                                                                  QString) {
    return answer(reply, hold);
  };
  s.chatThreads = [threads = script.threads, hold = script.holdThreads](QString) {
    return answer(threads, hold);
  };
  // The callback is not kept, so no message arrives live and a thread holds what chatMessages
  // returned plus what the screen adds itself.
  s.listenChat = [](QObject*, std::function<void(const Json&)>) {};
  return s;
}

// Makes a complete window for one shot. Without a script it uses the defaults, where every request
// is answered with sample data.
QWidget* exchange(QSize size, Script script = Script()) {
  auto* screen = new ExchangeScreen(kMe, 1'250'000'000, services(std::move(script)));
  // The home tab opens it beside the navigation, in the window's width.
  return besideNavigation(size, screen);
}

// Gives null for a window without an exchange screen. The helpers below use the result unchecked,
// so they are for windows made by exchange().
ExchangeScreen* screenIn(QWidget* window) {
  return window->findChild<ExchangeScreen*>();
}

// Confirms the dialog the action shows, as the citizen would.
void confirmSoon(QWidget* window) {
  // The click comes 20 ms later from the event loop, after the calling step has returned, so
  // events must keep running before the picture is taken. If no confirm button exists by then,
  // nothing is clicked and the dialog or page stays as it was. The timer goes with the window.
  QTimer::singleShot(20, window, [window] {
    for (auto* button : window->findChildren<QPushButton*>(QStringLiteral("dialog_confirm"))) {
      button->click();
    }
  });
}

// Straight to a tab, without the page's glide, so the picture shows it settled.
void toTab(QWidget* window, int tab) {
  screenIn(window)->pages()->setCurrentIndex(tab);
}
void toOrderBook(QWidget* window) {
  toTab(window, ExchangeLogic::orderBookTab);
}
void toMyOrders(QWidget* window) {
  toTab(window, ExchangeLogic::myOrdersTab);
}

// Waits a moment for what the services answered at once to be drawn.
void drawn(int ms = 80) {
  // Runs the event loop in slices of at most 10 ms until the time is up, so zero timers, resumed
  // coroutines and repaints all get their turn before the next step looks for a widget. It takes
  // the full time even if everything settles early.
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Finds the first child of this type and name that is on screen. Hidden pages or sheets may hold a
// widget of the same name, which a plain findChild could return first. Visibility also depends on
// the parents, so the window has to be showing already.
template <class T>
T* shown(QWidget* window, const char* name) {
  for (auto* w : window->findChildren<T*>(QString::fromUtf8(name))) {
    if (w->isVisible()) return w;
  }
  // Many callers click the result without a check, so a renamed button, or a step run before
  // drawn(), crashes the run instead of giving a wrong picture.
  return nullptr;
}

// The listing sheet with what a citizen typed.
void listingTyped(QWidget* window, bool service, const char* amount, const char* description,
                  const char* payment) {
  auto* logic = screenIn(window)->logic();
  // The values go in through the logic before the sheet is shown, so it opens already filled. The
  // service flag picks which of the two sheets opens, and with it the name of the submit button to
  // look for.
  logic->editAmount(QString::fromUtf8(amount));
  logic->editDescription(QString::fromUtf8(description));
  logic->editPayment(QString::fromUtf8(payment));
  logic->showListOrderSheet(service);
  drawn();
}

// Waits before it returns, so a caller can look up the input, the accept button or the panel
// straight away. With a held thread it returns just the same, leaving the chat in its waiting
// state.
void openChat(QWidget* window) {
  screenIn(window)->logic()->openChat(QString::fromStdString(kSellerId), QStringLiteral("ORD-1"));
  drawn();
}

// My Orders, the two sheets, the chat and the inbox.
void addSheetShots(std::vector<Shot>& shots) {
  const QString name = QStringLiteral("exchange");
  // Turns a small change to the script into a window factory. Each call starts from a new Script,
  // so a change made for one shot cannot reach another and the sample times are taken when the
  // window is made.
  const auto with = [](auto change) {
    return [change](QSize size) {
      Script script;
      change(script);
      return exchange(size, script);
    };
  };
  const auto plain = [](QSize size) { return exchange(size); };
  shots.push_back({name, QStringLiteral("my_orders"), plain, [](QWidget* window) {
                     toMyOrders(window);
                     drawn();
                   }});
  shots.push_back({name, QStringLiteral("my_orders_fills"), plain, [](QWidget* window) {
                     toMyOrders(window);
                     drawn();
                     // Further down: the orders the citizen is filling.
                     if (auto* fills = shown<QWidget>(window, "my_fills")) {
                       auto* scroll = screenIn(window)->findChild<QScrollArea*>(
                           QStringLiteral("myOrdersList"));
                       // Brings the fills section to the top with 8 pixels of space above it. The
                       // scroll bar limits the value to its range, so a short list just scrolls as
                       // far as it can. Without a visible section the picture stays at the top.
                       scroll->verticalScrollBar()->setValue(fills->y() - 8);
                     }
                   }});
  // No wait after the tab change, as there is no answer to wait for.
  shots.push_back({name, QStringLiteral("my_orders_loading"),
                   with([](Script& s) { s.holdOwn = true; }), toMyOrders});
  shots.push_back({name, QStringLiteral("my_orders_empty"), with([](Script& s) {
                     s.listings = std::vector<Json>{};
                     s.myFills = std::vector<Json>{};
                   }),
                   [](QWidget* window) {
                     toMyOrders(window);
                     drawn();
                   }});
  shots.push_back({name, QStringLiteral("my_orders_error"), with([](Script& s) {
                     s.listings = std::nullopt;
                     s.myFills = std::nullopt;
                   }),
                   [](QWidget* window) {
                     toMyOrders(window);
                     drawn();
                   }});

  shots.push_back({name, QStringLiteral("listing_sheet"), plain, [](QWidget* window) {
                     toMyOrders(window);
                     screenIn(window)->logic()->showListOrderSheet(false);
                     drawn();
                   }});
  shots.push_back({name, QStringLiteral("listing_sheet_service_errors"), plain,
                   [](QWidget* window) {
                     toMyOrders(window);
                     // The scripted service would accept this listing, so the errors in the
                     // picture have to come from the sheet's own checks of "1,000" and the two
                     // empty fields.
                     listingTyped(window, true, "1,000", "", "");
                     shown<QPushButton>(window, "listServiceSubmit")->click();
                     drawn();
                   }});
  shots.push_back({name, QStringLiteral("listing_sheet_refused"), with([](Script& s) {
                     // The refusal comes from the script and not from the 10001 typed below, which
                     // is there to make the picture plausible. The entries must pass the sheet's
                     // own checks, or the request is not sent and this error does not show.
                     s.listReply = Json{{"success", false}, {"error", "ORDER_TOO_LARGE"}};
                   }),
                   [](QWidget* window) {
                     toMyOrders(window);
                     listingTyped(window, false, "10001", "Bank transfer to a Lisbon IBAN",
                                  "SEPA, Mobile money");
                     shown<QPushButton>(window, "listOrderSubmit")->click();
                     drawn();
                   }});
  shots.push_back({name, QStringLiteral("listing_sheet_listing"),
                   with([](Script& s) { s.holdList = true; }), [](QWidget* window) {
                     toMyOrders(window);
                     listingTyped(window, true, "25", "Plumbing repair, 1hr · cert: Plumbing",
                                  "Cash");
                     // The expiry is picked before submitting, because the request then stays
                     // unanswered and the picture is of the sheet in that state.
                     shown<QPushButton>(window, "listingExpiry_30")->click();
                     shown<QPushButton>(window, "listServiceSubmit")->click();
                     drawn();
                   }});
  shots.push_back({name, QStringLiteral("listing_notice"), plain, [](QWidget* window) {
                     listingTyped(window, false, "2.5", "1kg maize flour", "");
                     shown<QPushButton>(window, "listOrderSubmit")->click();
                     // Longer than the usual wait: the reply has to come in and the sheet give way
                     // to the notice before the picture.
                     drawn(400);
                   }});
  shots.push_back({name, QStringLiteral("edit_sheet"), plain, [](QWidget* window) {
                     toMyOrders(window);
                     // Element 0 is ORD-L1, the open listing. It is built anew here, so its times
                     // differ by moments from the one in the list, but the id is the same.
                     screenIn(window)->logic()->showEditOrderSheet(sampleListings()[0]);
                     drawn();
                   }});
  shots.push_back({name, QStringLiteral("edit_sheet_refused"), with([](Script& s) {
                     s.editReply =
                         Json{{"success", false}, {"error", "ORDER_NOT_FOUND_OR_NOT_EDITABLE"}};
                   }),
                   [](QWidget* window) {
                     toMyOrders(window);
                     screenIn(window)->logic()->showEditOrderSheet(sampleListings()[0]);
                     drawn();
                     // The extension is chosen first so that the refused save carries a change.
                     // The refusal itself is scripted and does not depend on it.
                     shown<QPushButton>(window, "editExtension_30")->click();
                     shown<QPushButton>(window, "editSaveButton")->click();
                     drawn();
                   }});

  shots.push_back({name, QStringLiteral("chat"), plain, openChat});
  shots.push_back({name, QStringLiteral("chat_sending"), with([](Script& s) {
                     s.holdSend = true;
                     // Keeps M1 to M3, so the thread ends with the citizen's own offer of 900,
                     // without the later acceptance.
                     s.thread->resize(3);
                   }),
                   [](QWidget* window) {
                     openChat(window);
                     auto* input = shown<QPlainTextEdit>(window, "chatInput");
                     input->setPlainText(QStringLiteral("And the reference for the transfer?"));
                     shown<QPushButton>(window, "chatSendButton")->click();
                     // Typed after the click on purpose: the first text is on its way by now, and
                     // this one shows the field in use while a message is still being sent. Set
                     // before the click, it would be sent in place of the first.
                     input->setPlainText(QStringLiteral("I will pay tonight"));
                     drawn();
                   }});
  shots.push_back({name, QStringLiteral("chat_failed"), with([](Script& s) {
                     s.chatReply = Json{{"success", false}, {"error", "ORDER_UNAVAILABLE"}};
                     // Keeps M1 to M4 and so leaves the seller's 950 open. With M5 still there the
                     // offer would already be accepted, and the accept button clicked below might
                     // not be shown.
                     s.thread->resize(4);
                   }),
                   [](QWidget* window) {
                     openChat(window);
                     shown<QPushButton>(window, "acceptOfferButton")->click();
                     drawn(200);
                   }});
  shots.push_back({name, QStringLiteral("chat_empty"),
                   with([](Script& s) { s.thread = std::vector<Json>{}; }), openChat});
  shots.push_back({name, QStringLiteral("chat_loading"),
                   with([](Script& s) { s.holdThread = true; }), openChat});
  shots.push_back({name, QStringLiteral("chat_error"),
                   with([](Script& s) { s.thread = std::nullopt; }), openChat});
  shots.push_back({name, QStringLiteral("offer_dialog"), plain, [](QWidget* window) {
                     openChat(window);
                     auto* chat = shown<screens::exchange::ChatPanel>(window, "exchange_chat");
                     chat->promptOffer();
                     drawn();
                     auto* price = shown<QLineEdit>(window, "offerPriceField");
                     // A price of zero is sent on purpose, so the picture shows how the dialog
                     // answers a price it cannot use.
                     price->setText(QStringLiteral("0"));
                     shown<QPushButton>(window, "offer_send")->click();
                     drawn();
                   }});

  // The chat service ignores which buyer is asked for, so the seller's thread has to be put in
  // here; the default is the citizen's side as a buyer.
  shots.push_back({name, QStringLiteral("inbox"), with([](Script& s) { s.thread = sellerThread(); }),
                   [](QWidget* window) {
                     toMyOrders(window);
                     screenIn(window)->logic()->openSellerInbox(QStringLiteral("ORD-L1"));
                     drawn();
                   }});
  shots.push_back({name, QStringLiteral("inbox_thread"),
                   with([](Script& s) { s.thread = sellerThread(); }), [](QWidget* window) {
                     toMyOrders(window);
                     screenIn(window)->logic()->openSellerInbox(QStringLiteral("ORD-L1"));
                     drawn();
                     // The card's object name ends in the buyer's id. If the card is missing, the
                     // step goes on and the picture is of the inbox with no thread opened.
                     if (auto* card = shown<QPushButton>(
                             window, ("inboxThread_" + kBuyerA).c_str())) {
                       card->click();
                     }
                     drawn(150);
                   }});
  shots.push_back({name, QStringLiteral("inbox_empty"), with([](Script& s) {
                     // A successful reply with no threads in it, as against the refused shot,
                     // where success is false and an error is given.
                     s.threads = Json{{"success", true}, {"threads", Json::array()}};
                   }),
                   [](QWidget* window) {
                     screenIn(window)->logic()->openSellerInbox(QStringLiteral("ORD-L1"));
                     drawn();
                   }});
  shots.push_back({name, QStringLiteral("inbox_refused"), with([](Script& s) {
                     s.threads = Json{{"success", false}, {"error", "NOT_THE_SELLER"}};
                   }),
                   [](QWidget* window) {
                     screenIn(window)->logic()->openSellerInbox(QStringLiteral("ORD-L1"));
                     drawn();
                   }});
  shots.push_back({name, QStringLiteral("inbox_loading"),
                   with([](Script& s) { s.holdThreads = true; }), [](QWidget* window) {
                     screenIn(window)->logic()->openSellerInbox(QStringLiteral("ORD-L1"));
                     drawn();
                   }});
}

}  // namespace

void addExchangeShots(std::vector<Shot>& shots) {
  const QString name = QStringLiteral("exchange");
  shots.push_back({name, QStringLiteral("browse"), [](QSize size) { return exchange(size); }, {}});
  shots.push_back({name, QStringLiteral("browse_own"), [](QSize size) { return exchange(size); },
                   [](QWidget* window) {
                     auto* list = screenIn(window)->browse()->list();
                     // Row 1 is ORD-2, the citizen's own listing, as long as the list keeps the
                     // order of sampleOrders.
                     list->setCurrentIndex(list->model()->index(1, 0));
                   }});
  shots.push_back({name, QStringLiteral("browse_loading"),
                   [](QSize size) {
                     Script script;
                     script.orders = std::nullopt;
                     return exchange(size, script);
                   },
                   {}});
  shots.push_back({name, QStringLiteral("browse_empty"),
                   [](QSize size) {
                     Script script;
                     // An empty list rather than no value: with no value the page would go on
                     // waiting, as in browse_loading.
                     script.orders = Json{{"orders", Json::array()}};
                     script.fills = Json{{"fills", Json::array()}};
                     return exchange(size, script);
                   },
                   {}});
  // Each action's confirmation, and the notice after a fill.
  const std::vector<std::pair<const char*, int>> dialogs{
      {"fill_dialog", 0}, {"cancel_dialog", 1}, {"confirm_dialog", 2}, {"refund_dialog", 3},
      {"dispute_dialog", 4}};
  // The action number is captured by value, since the step runs long after this loop has ended.
  // These shots do not confirm, so the dialog itself is what stays on screen.
  for (const auto& [state, action] : dialogs) {
    shots.push_back({name, QString::fromUtf8(state), [](QSize size) { return exchange(size); },
                     [action](QWidget* window) {
                       auto* logic = screenIn(window)->logic();
                       // Copied out of the temporary on purpose. A reference to the "orders"
                       // element would dangle as soon as this statement ends.
                       const auto orders = sampleOrders()["orders"];
                       switch (action) {
                         case 0:
                           logic->fillOrder(orders[0]);
                           break;
                         case 1:
                           // Order 1, because cancelling is for the citizen's own listing;
                           // filling, refund and dispute use order 0, which belongs to someone
                           // else.
                           logic->cancelOrder(orders[1]);
                           break;
                         case 2:
                           logic->confirmDeliveryFlow(QStringLiteral("ORD-2"));
                           break;
                         case 3:
                           logic->requestRefund(orders[0]);
                           break;
                         // Action 4, the dispute, is the one number left for this case. A sixth
                         // dialog needs a case of its own, or it would open the dispute too.
                         default:
                           logic->raiseDispute(orders[0]);
                       }
                     }});
  }
  shots.push_back({name, QStringLiteral("notice"), [](QSize size) { return exchange(size); },
                   [](QWidget* window) {
                     screenIn(window)->logic()->fillOrder(sampleOrders()["orders"][0]);
                     // Set up after the action has started, so the timer finds its dialog. The
                     // default reply is a success, which leads to the notice.
                     confirmSoon(window);
                   }});
  shots.push_back({name, QStringLiteral("dispute_notice"),
                   [](QSize size) {
                     Script script;
                     // The dispute answers with the shared reply, so the case number is added to
                     // it here.
                     script.reply = Json{{"success", true}, {"case_id", "CASE-7F3A9C21D04E88B5"}};
                     return exchange(size, script);
                   },
                   [](QWidget* window) {
                     screenIn(window)->logic()->raiseDispute(sampleOrders()["orders"][0]);
                     confirmSoon(window);
                   }});
  addSheetShots(shots);
  shots.push_back(
      {name, QStringLiteral("order_book"), [](QSize size) { return exchange(size); }, toOrderBook});
  shots.push_back({name, QStringLiteral("order_book_loading"),
                   [](QSize size) {
                     Script script;
                     script.holdBook = true;
                     return exchange(size, script);
                   },
                   toOrderBook});
  shots.push_back({name, QStringLiteral("order_book_refreshing"),
                   [](QSize size) {
                     Script script;
                     script.holdRefresh = true;
                     return exchange(size, script);
                   },
                   [](QWidget* window) {
                     toOrderBook(window);
                     // This has to be the second request for the book, because the counter in
                     // services() answers the first and holds those after it. The picture then has
                     // the old book on screen while the new one is awaited.
                     screenIn(window)->logic()->loadOrderBook();
                   }});
  shots.push_back({name, QStringLiteral("order_book_no_fills"),
                   [](QSize size) {
                     Script script;
                     // The book keeps its bids, so only the history part of the page is empty.
                     script.fills = Json{{"fills", Json::array()}};
                     return exchange(size, script);
                   },
                   toOrderBook});
  shots.push_back({name, QStringLiteral("order_book_error"),
                   [](QSize size) {
                     Script script;
                     // Both requests end without a value, so neither the depth nor the history has
                     // anything to draw.
                     script.book = std::nullopt;
                     script.fills = std::nullopt;
                     return exchange(size, script);
                   },
                   toOrderBook});
}

}  // namespace mox::shots
