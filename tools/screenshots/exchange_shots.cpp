// The exchange: Browse waiting, empty and with orders of every kind (another's, an own listing,
// a service, a long description), the confirmation of each order action and a notice, and the
// order book waiting, failing, with depth and fills, and without fills; with scripted services.

#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <memory>

#include "exchange/browse_tab.h"
#include "exchange/exchange_screen.h"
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

const QString kMe = QStringLiteral("MOX-3747A08FFF7719DD");

constexpr qint64 kHourMs = 3'600'000;

Json sampleOrders() {
  const qint64 now = platform::Clock::nowMs();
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

Json sampleBook() {
  return Json{{"bids", Json::array({Json{{"price", 1010.0}, {"total_mox", 42.5}, {"orders", 3}},
                                    Json{{"price", 985.5}, {"total_mox", 120}, {"orders", 7}},
                                    Json{{"price", 950}, {"total_mox", 8}, {"orders", 1}},
                                    Json{{"price", 0.5}, {"total_mox", 64}, {"orders", 4}}})}};
}

Json sampleFills() {
  const qint64 now = platform::Clock::nowMs();
  const double prices[] = {1012, 1008, 995, 1001, 980, 962, 970, 955, 948, 951};
  Json fills = Json::array();
  for (int i = 0; i < 10; ++i) {
    fills.push_back(Json{{"price", prices[i]},
                         {"amount_seeds", (i + 2) * 1'250'000},
                         {"filled_at", now - i * 7 * kHourMs}});
  }
  return Json{{"fills", fills}};
}

// What the node answers in a shot: `orders` (nothing: the list never comes), the book and its
// fills (nothing: no answer; `holdBook`: still on its way).
struct Script {
  std::optional<Json> orders = sampleOrders();
  std::optional<Json> book = sampleBook();
  std::optional<Json> fills = sampleFills();
  bool holdBook = false;
  // The first book comes; a refresh after it stays on its way.
  bool holdRefresh = false;
  Json reply = Json{{"success", true}};
};

// The answers are coroutines of their own, given what they answer by value: a lambda's
// captures are gone once the screen that held it closes while the answer still waits.
struct Feeds {
  QPointer<QObject> listener;
  ExchangeServices::Feeds feeds;
};

QCoro::Task<void> deliverOrders(std::shared_ptr<Feeds> hub, std::optional<Json> orders) {
  if (!orders) co_await never();
  if (!hub->listener) co_return;
  QTimer::singleShot(0, hub->listener, [hub, orders] { hub->feeds.fullList(*orders); });
}

QCoro::Task<std::optional<Json>> answer(std::optional<Json> value, bool hold) {
  if (hold) co_await never();
  co_return value;
}

ExchangeServices services(Script script) {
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
  s.myListings = [](QString) -> QCoro::Task<std::optional<std::vector<Json>>> {
    co_return std::vector<Json>{};
  };
  s.myFills = s.myListings;
  s.orderBook = [book = script.book, hold = script.holdBook, refresh = script.holdRefresh,
                 calls = std::make_shared<int>(0)] {
    return answer(book, hold || (refresh && (*calls)++ > 0));
  };
  s.priceHistory = [fills = script.fills] { return answer(fills, false); };
  s.queryBalance = [](QString) -> QCoro::Task<std::optional<qint64>> { co_return 1'250'000'000; };
  s.fill = s.cancel = s.confirmDelivery = s.requestRefund = s.raiseDispute =
      [reply = script.reply](QString, QString) {
        return [](Json answer) -> QCoro::Task<Json> { co_return answer; }(reply);
      };
  s.loadDraft = [](QString) { return QString(); };
  return s;
}

QWidget* exchange(QSize size, Script script = {}) {
  auto* screen = new ExchangeScreen(kMe, 1'250'000'000, services(std::move(script)));
  // The home tab opens it beside the navigation, in the window's width.
  ui::DesktopFrame::setWideScreen(screen);
  return stage(size, screen);
}

ExchangeScreen* screenIn(QWidget* window) {
  return window->findChild<ExchangeScreen*>();
}

// Confirms the dialog the action shows, as the citizen would.
void confirmSoon(QWidget* window) {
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

}  // namespace

void addExchangeShots(std::vector<Shot>& shots) {
  const QString name = QStringLiteral("exchange");
  shots.push_back({name, QStringLiteral("browse"), [](QSize size) { return exchange(size); }, {}});
  shots.push_back({name, QStringLiteral("browse_own"), [](QSize size) { return exchange(size); },
                   [](QWidget* window) {
                     auto* list = screenIn(window)->browse()->list();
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
                     script.orders = Json{{"orders", Json::array()}};
                     script.fills = Json{{"fills", Json::array()}};
                     return exchange(size, script);
                   },
                   {}});
  // Each action's confirmation, and the notice after a fill.
  const std::vector<std::pair<const char*, int>> dialogs{
      {"fill_dialog", 0}, {"cancel_dialog", 1}, {"confirm_dialog", 2}, {"refund_dialog", 3},
      {"dispute_dialog", 4}};
  for (const auto& [state, action] : dialogs) {
    shots.push_back({name, QString::fromUtf8(state), [](QSize size) { return exchange(size); },
                     [action](QWidget* window) {
                       auto* logic = screenIn(window)->logic();
                       const auto orders = sampleOrders()["orders"];
                       switch (action) {
                         case 0:
                           logic->fillOrder(orders[0]);
                           break;
                         case 1:
                           logic->cancelOrder(orders[1]);
                           break;
                         case 2:
                           logic->confirmDeliveryFlow(QStringLiteral("ORD-2"));
                           break;
                         case 3:
                           logic->requestRefund(orders[0]);
                           break;
                         default:
                           logic->raiseDispute(orders[0]);
                       }
                     }});
  }
  shots.push_back({name, QStringLiteral("notice"), [](QSize size) { return exchange(size); },
                   [](QWidget* window) {
                     screenIn(window)->logic()->fillOrder(sampleOrders()["orders"][0]);
                     confirmSoon(window);
                   }});
  shots.push_back({name, QStringLiteral("dispute_notice"),
                   [](QSize size) {
                     Script script;
                     script.reply = Json{{"success", true}, {"case_id", "CASE-7F3A9C21D04E88B5"}};
                     return exchange(size, script);
                   },
                   [](QWidget* window) {
                     screenIn(window)->logic()->raiseDispute(sampleOrders()["orders"][0]);
                     confirmSoon(window);
                   }});
  shots.push_back({name, QStringLiteral("my_orders"), [](QSize size) { return exchange(size); },
                   [](QWidget* window) {
                     toTab(window, ExchangeLogic::myOrdersTab);
                   }});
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
                     screenIn(window)->logic()->loadOrderBook();
                   }});
  shots.push_back({name, QStringLiteral("order_book_no_fills"),
                   [](QSize size) {
                     Script script;
                     script.fills = Json{{"fills", Json::array()}};
                     return exchange(size, script);
                   },
                   toOrderBook});
  shots.push_back({name, QStringLiteral("order_book_error"),
                   [](QSize size) {
                     Script script;
                     script.book = std::nullopt;
                     script.fills = std::nullopt;
                     return exchange(size, script);
                   },
                   toOrderBook});
}

}  // namespace mox::shots
