/*
 * Holds the exchange screen's state and turns each load, push and action into a change of that
 * state. Public calls mostly start a coroutine and return at once; the coroutine awaits a function
 * from the injected services, checks its lifeline token before it writes a result into members,
 * then emits `changed()` for the views to redraw. The open-order list is not filled by replies but
 * by pushes, so a subscription must be out before it can arrive, with the feeds connected first.
 * The citizen's own lists are fetched, and a push that names the citizen as seller or buyer starts
 * that fetch again. Order actions share one path: confirmation, request, notice, fresh
 * subscription.
 */
#include "exchange/exchange_logic.h"

#include <QMetaType>

#include <algorithm>
#include <exception>

#include "exchange/exchange_format.h"
#include "messaging/draft_manager.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "relay/relay_connector.h"
#include "requests/exchange_requests.h"
#include "requests/wallet_requests.h"

namespace mox::screens {

namespace x = exchange;

namespace {
constexpr const char* kTag = "EXCHANGE";

// Lets a plain void slot begin coroutine work that no caller awaits. QCoro tasks start eagerly, so
// the code before the first suspension has already run when the task is handed over here.
void detach(QCoro::Task<void> task) {
  platform::Background::detach(std::move(task), kTag);
}

// Listings, edits and order actions are all judged by this one test. The replies built locally
// after an exception carry `success` false, so they take the same failure branch as a refusal from
// the node.
bool succeeded(const Json& reply) {
  return json::getBool(reply, "success");
}

}  // namespace

ExchangeServices ExchangeServices::real(sdk::AppServices&) {
  using sdk::ExchangeRequests;
  using sdk::RelayConnector;
  ExchangeServices s;
  s.isConnected = [] { return RelayConnector::isConnected(); };
  s.connect = []() -> QCoro::Task<void> { co_await RelayConnector::connect(); };
  s.subscribe = [] { return ExchangeRequests::subscribeExchange(); };
  s.unsubscribe = [] { ExchangeRequests::unsubscribeExchange(); };
  // The context object bounds the connections: Qt drops them when it is destroyed, so the
  // handlers, which capture the logic object, are not called after that.
  s.listen = [](QObject* context, Feeds feeds) {
    auto& streams = RelayConnector::streams();
    QObject::connect(&streams, &sdk::RelayStreams::exchangeStateStream, context, feeds.fullList);
    QObject::connect(&streams, &sdk::RelayStreams::exchangeUpdateStream, context, feeds.change);
    QObject::connect(&streams, &sdk::RelayStreams::relayConnected, context, feeds.newSession);
  };
  s.myListings = [](QString id) { return ExchangeRequests::myListings(std::move(id)); };
  s.myFills = [](QString id) { return ExchangeRequests::myFills(std::move(id)); };
  s.orderBook = [] { return ExchangeRequests::getOrderBook(); };
  s.priceHistory = [] { return ExchangeRequests::getPriceHistory(); };
  s.queryBalance = [](QString id) { return sdk::WalletRequests::queryBalance(std::move(id)); };
  s.fill = [](QString order, QString buyer) {
    return ExchangeRequests::fillExchangeOrder(std::move(order), std::move(buyer));
  };
  s.cancel = [](QString order, QString seller) {
    return ExchangeRequests::cancelExchangeOrder(std::move(order), std::move(seller));
  };
  s.confirmDelivery = [](QString order, QString seller) {
    return ExchangeRequests::confirmDelivery(std::move(order), std::move(seller));
  };
  s.requestRefund = [](QString order, QString buyer) {
    return ExchangeRequests::requestExchangeRefund(std::move(order), std::move(buyer));
  };
  s.raiseDispute = [](QString order, QString party) {
    return ExchangeRequests::raiseExchangeDispute(std::move(order), std::move(party));
  };
  s.loadDraft = [](QString key) { return sdk::DraftManager::load(key); };
  s.saveDraft = [](QString key, QString text) { sdk::DraftManager::save(key, text); };
  s.clearDrafts = [](QStringList keys) { sdk::DraftManager::clearAll(keys); };
  s.newOrderId = [] { return ExchangeRequests::makeOrderId(); };
  s.listOrder = [](QString id, QString seller, QString memo, int days, QString payment,
                   double coins) {
    // The argument order changes here: the id comes first in the service's signature but last in
    // the request. Both ids are strings, so a swap would compile.
    return ExchangeRequests::listExchangeOrder(std::move(seller), std::move(memo), days,
                                               std::move(payment), coins, std::move(id));
  };
  s.editOrder = [](QString id, QString seller, int days, QString description) {
    return ExchangeRequests::editExchangeOrder(std::move(id), std::move(seller), days,
                                               std::move(description));
  };
  // Uses the same request as `fill`, with the agreed price as a third argument.
  s.fillAtPrice = [](QString order, QString buyer, double price) {
    return ExchangeRequests::fillExchangeOrder(std::move(order), std::move(buyer), price);
  };
  s.chatMessages = [](QString order, std::optional<QString> buyer) {
    return ExchangeRequests::chatMessages(std::move(order), std::move(buyer));
  };
  s.chatSend = [](QString content, QString sender, QString order, QString recipient) {
    return ExchangeRequests::sendExchangeChatMessage(std::move(content), std::move(sender),
                                                     std::move(order), std::move(recipient));
  };
  s.chatThreads = [](QString order) { return ExchangeRequests::chatThreads(std::move(order)); };
  s.listenChat = [](QObject* context, std::function<void(const Json&)> onMessage) {
    QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::exchangeChatStream, context,
                     std::move(onMessage));
  };
  return s;
}

// The balance passed in is what the screen shows until `_fetchBalance` gets its first answer.
ExchangeLogic::ExchangeLogic(QString myId, qint64 balanceSeeds, ExchangeServices services,
                             QObject* parent)
    : QObject(parent), _myId(std::move(myId)), _services(std::move(services)) {
  // Registered so that `notice`, which carries this enum, can also travel over queued connections,
  // where Qt has to copy the argument by its metatype.
  qRegisterMetaType<NoticeTone>();
  _liveBalanceSeeds = balanceSeeds;
}

ExchangeLogic::~ExchangeLogic() {
  // Ended before anything else, so that a coroutine resuming from here on finds its token dead and
  // leaves the members alone.
  _lifeline.end();
  // A subscription lives on the connection, not on this screen: end it.
  if (_services.unsubscribe) _services.unsubscribe();
}

// The order matters. The feeds are connected before the subscription goes out, since the full list
// comes back as a push and would be missed without a handler. Drafts are put back before the order
// book load, whose immediate `changed()` then shows them, because `_loadDrafts` emits nothing
// itself.
void ExchangeLogic::start() {
  refreshLiveBalance();
  _services.listen(this, {[this](const Json& m) { takeFullList(m); },
                          [this](const Json& m) { takeChange(m); }, [this] { takeNewSession(); }});
  detach(_resubscribe());
  loadMyListings();
  loadMyFilledOrders();
  _loadDrafts();
  loadOrderBook();
}

// ---- the live feed

void ExchangeLogic::takeFullList(const Json& message) {
  // Collected aside and then swapped in whole, so orders missing from the new list disappear. A
  // message without an `orders` array gives an empty list and still ends the wait.
  std::vector<Json> orders;
  if (const Json* list = json::find(message, "orders"); list && list->is_array()) {
    // Browse holds open orders only.
    for (const auto& order : *list) {
      if (order.is_object() && x::isOpen(order)) orders.push_back(order);
    }
  }
  _orders = std::move(orders);
  _loadingOrders = false;
  Q_EMIT changed();
}

void ExchangeLogic::takeChange(const Json& message) {
  const QString event = x::textAt(message, "event").value_or(QString());
  const Json* order = json::find(message, "order");
  // Changes are matched by order id, so one without a text id cannot be applied and is dropped
  // before anything is touched.
  if (!order || !order->is_object() || !x::textAt(*order, "order_id")) return;
  const QString id = x::orderId(*order);
  const auto same = [&id](const Json& o) { return x::orderId(o) == id; };
  const bool open = x::isOpen(*order);
  if (event == QLatin1String("removed") ||
      ((event == QLatin1String("new") || event == QLatin1String("updated")) && !open)) {
    // A trade that has moved on is no longer on the market.
    std::erase_if(_orders, same);
  } else if (event == QLatin1String("new") || event == QLatin1String("updated")) {
    // A "new" for an id already held replaces it in place, so a repeated push makes no second
    // card. An "updated" for an unknown id is ignored: with A and B held, "updated" C leaves A and
    // B, while "new" C gives C, A, B.
    auto it = std::find_if(_orders.begin(), _orders.end(), same);
    if (it != _orders.end()) {
      *it = *order;
    } else if (event == QLatin1String("new")) {
      _orders.insert(_orders.begin(), *order);
    }
  }
  Q_EMIT changed();
  const QString seller = x::textAt(*order, "seller_id").value_or(QString());
  const QString buyer = x::textAt(*order, "filled_by").value_or(QString());
  // Checked for whatever event came, "removed" included: an order leaving the market may be one
  // the citizen sold or filled, and its card in My Orders has to follow.
  if (seller == _myId || buyer == _myId) {
    loadMyListings();
    loadMyFilledOrders();
  }
}

// Unlike `resubscribeOrders`, this leaves the loading flag alone, so after a reconnect Browse
// keeps showing the orders it had until the full list replaces them.
void ExchangeLogic::takeNewSession() {
  // A subscription lives on one connection: the new one needs its own.
  detach(_services.subscribe());
}

void ExchangeLogic::resubscribeOrders() {
  // Raised before the request goes out; `takeFullList` is what lowers it again, not the end of the
  // subscribe call.
  _loadingOrders = true;
  Q_EMIT changed();
  detach(_resubscribe());
}

QCoro::Task<void> ExchangeLogic::_resubscribe() {
  co_await _services.subscribe();
}

// ---- the loads

QCoro::Task<void> ExchangeLogic::_ensureSession() {
  if (!_services.isConnected()) co_await _services.connect();
}

void ExchangeLogic::loadMyListings() {
  detach(_fetchOwn(_listings, _services.myListings));
}

void ExchangeLogic::loadMyFilledOrders() {
  detach(_fetchOwn(_fills, _services.myFills));
}

QCoro::Task<void> ExchangeLogic::_fetchOwn(
    OwnList& list, std::function<QCoro::Task<std::optional<std::vector<Json>>>(QString)> fetch) {
  // One fetch of a list at a time: replies of one kind name no request, so two fetches in
  // flight would both take the first reply, and a list asked for after a change could show the
  // list from before it. A load asked for meanwhile runs once this one ends.
  if (list.fetching) {
    // A flag, not a count: three calls during one fetch lead to a single further round, which is
    // enough because that round starts after all of them.
    list.again = true;
    co_return;
  }
  const auto alive = _lifeline.token();
  list.fetching = true;
  Q_EMIT changed();
  do {
    // Cleared before the request, not after the reply. A call that comes while this round waits
    // sets it again and earns another round; clearing it later would lose that call.
    list.again = false;
    std::optional<std::vector<Json>> got;
    try {
      co_await _ensureSession();
      got = co_await fetch(_myId);
    } catch (const std::exception&) {
      // counts as no answer: the list stays
    }
    if (!alive) co_return;
    // An answered empty list counts as an answer and replaces the old one. Without an answer the
    // old list stays and the error is shown beside it.
    if (got) {
      list.orders = std::move(got);
      list.error.clear();
    } else {
      list.error = kNoResponse;
    }
  } while (list.again);
  // Lowered only after the last round, so the views see one continuous load however many rounds
  // ran.
  list.fetching = false;
  Q_EMIT changed();
}

void ExchangeLogic::loadOrderBook() {
  // Works as a guard because `_fetchBook` raises the flag before its first suspension, thus before
  // this call returns.
  if (_loadingBook) return;
  detach(_fetchBook());
}

QCoro::Task<void> ExchangeLogic::_fetchBook() {
  const auto alive = _lifeline.token();
  _loadingBook = true;
  Q_EMIT changed();
  std::optional<Json> book;
  std::optional<Json> history;
  try {
    co_await _ensureSession();
    book = co_await _services.orderBook();
    if (!alive) co_return;
    // Asked for even when the book got no answer, since the two halves are taken over separately.
    // If this call throws, `book` already holds its reply and the bids are still replaced below.
    history = co_await _services.priceHistory();
  } catch (const std::exception&) {
    // counts as no answer: both lists stay
  }
  if (!alive) co_return;
  _loadingBook = false;
  // Picks the object rows out of a reply. A reply whose key is missing or holds no array gives an
  // empty list, which differs from no reply at all, where the old rows stay.
  const auto rows = [](const std::optional<Json>& reply, const char* key) {
    std::vector<Json> out;
    const Json* list = reply ? json::find(*reply, key) : nullptr;
    if (list && list->is_array()) {
      for (const auto& row : *list) {
        if (row.is_object()) out.push_back(row);
      }
    }
    return out;
  };
  if (book) _bids = rows(book, "bids");
  if (history) _history = rows(history, "fills");
  // One missing half is enough for the error: with the book answered and the history not, the bids
  // are new, the fills are the old ones and the error is set.
  _bookError = book && history ? QString() : kNoResponse;
  Q_EMIT changed();
}

void ExchangeLogic::refreshLiveBalance() {
  detach(_fetchBalance());
}

QCoro::Task<void> ExchangeLogic::_fetchBalance() {
  const auto alive = _lifeline.token();
  try {
    co_await _ensureSession();
    const std::optional<qint64> seeds = co_await _services.queryBalance(_myId);
    // An answered balance is shown as it is, 0 included; no answer keeps the figure.
    if (!alive || !seeds) co_return;
    _liveBalanceSeeds = *seeds;
    Q_EMIT changed();
  } catch (const std::exception&) {
    // the figure stays
  }
}

void ExchangeLogic::_loadDrafts() {
  if (!_services.loadDraft) return;
  const QString amount = _services.loadDraft(kAmountDraft);
  const QString description = _services.loadDraft(kDescriptionDraft);
  // Written straight to the field, since going through `editAmount` would save the draft just
  // read. An empty draft leaves the field as it is.
  if (!amount.isEmpty()) _amountText = amount;
  if (!description.isEmpty()) _descriptionText = description;
}

// ---- the listing and edit sheets

void ExchangeLogic::editAmount(const QString& text) {
  // Unchanged text is no edit, so a sheet that writes the stored text back into its field causes
  // no save.
  if (text == _amountText) return;
  _amountText = text;
  if (_services.saveDraft) _services.saveDraft(kAmountDraft, text);
}

void ExchangeLogic::editDescription(const QString& text) {
  if (text == _descriptionText) return;
  _descriptionText = text;
  if (_services.saveDraft) _services.saveDraft(kDescriptionDraft, text);
}

// Not kept as a draft, so unlike the other two fields it is lost with the screen.
void ExchangeLogic::editPayment(const QString& text) {
  _paymentText = text;
}

void ExchangeLogic::showListOrderSheet(bool serviceMode) {
  refreshLiveBalance();
  Q_EMIT listingSheetRequested(serviceMode);
}

void ExchangeLogic::showEditOrderSheet(const Json& order) {
  Q_EMIT editSheetRequested(order);
}

void ExchangeLogic::openChat(const QString& counterpartyId, const std::optional<QString>& orderId,
                             bool isSellerView) {
  // Without an order the thread gets a made-up id: counterparty "abc" gives "direct_abc".
  const QString thread = orderId ? *orderId : QStringLiteral("direct_") + counterpartyId;
  Q_EMIT chatRequested(counterpartyId, thread, isSellerView);
}

void ExchangeLogic::openSellerInbox(const QString& orderId) {
  Q_EMIT inboxRequested(orderId);
}

QCoro::Task<std::optional<QString>> ExchangeLogic::placeListing(Listing listing) {
  const auto alive = _lifeline.token();
  // What the coroutine needs once it has waited is its own: the screen may close meanwhile.
  const ExchangeServices services = _services;
  const QString myId = _myId;
  // Made once, before the first try, so that repeated tries name the same listing and the check
  // for an existing id below can recognise it.
  const QString id = services.newOrderId();
  Json reply;
  try {
    if (!services.isConnected()) co_await services.connect();
    reply = co_await services.listOrder(id, myId, listing.memo, listing.days, listing.payment,
                                        listing.amountCoins);
    // A retry whose first try was recorded but not answered may be refused for the id it
    // shares with it: the listing is there when the citizen's own listings hold that id.
    if (!succeeded(reply) && x::textAt(reply, "error") == QStringLiteral("ORDER_ID_EXISTS")) {
      const auto mine = co_await services.myListings(myId);
      // If the own listings get no answer, `mine` is empty and the refusal stands, so the citizen
      // sees an error rather than an unproven success. If the id is found, the refusal is swapped
      // for a success reply and the normal path goes on.
      const bool ours = mine && std::any_of(mine->begin(), mine->end(), [&id](const Json& o) {
                          return x::orderId(o) == id;
                        });
      if (ours) reply = Json{{"success", true}, {"order_id", id.toStdString()}};
    }
  } catch (const std::exception&) {
    reply = Json{{"success", false}, {"error", kNoResponse.toStdString()}};
  }
  if (!succeeded(reply)) {
    const auto error = x::textAt(reply, "error");
    co_return error && !error->isEmpty() ? x::plainError(*error) : QStringLiteral("Listing failed");
  }
  // The listing exists: its drafts go, whether the screen is still there or not.
  if (services.clearDrafts) services.clearDrafts({kAmountDraft, kDescriptionDraft});
  // Returns nothing, meaning success, even with the screen gone: the listing was placed, only the
  // refresh is left out.
  if (!alive) co_return std::nullopt;
  // Emptied directly, because `editAmount` and `editDescription` would save empty drafts right
  // after these were cleared.
  _amountText.clear();
  _descriptionText.clear();
  _paymentText.clear();
  resubscribeOrders();
  Q_EMIT notice(QStringLiteral("Order listed — awaiting a buyer"), NoticeTone::success);
  // Reloads the own lists even when My Orders is already the current tab, which brings the new
  // listing in.
  setTab(myOrdersTab);
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> ExchangeLogic::editOrder(QString orderId, int days,
                                                             QString description) {
  const auto alive = _lifeline.token();
  const ExchangeServices services = _services;
  Json reply;
  try {
    reply = co_await services.editOrder(orderId, _myId, days, description);
  } catch (const std::exception&) {
    reply = Json{{"success", false}, {"error", kNoResponse.toStdString()}};
  }
  // A refusal with an absent or empty error text would leave the sheet with nothing to show, so a
  // fixed sentence takes its place.
  if (!succeeded(reply)) {
    const auto error = x::textAt(reply, "error");
    co_return error && !error->isEmpty() ? x::plainError(*error) : QStringLiteral("Update failed");
  }
  if (!alive) co_return std::nullopt;
  // This refreshes the open market only. The citizen's own listings reload when `takeChange`
  // receives a change carrying their seller id.
  resubscribeOrders();
  Q_EMIT notice(QStringLiteral("Order updated"), NoticeTone::success);
  co_return std::nullopt;
}

void ExchangeLogic::setTab(int tab) {
  // Values outside 0 to 2 are ignored and the current tab stays.
  if (tab < browseTab || tab > orderBookTab) return;
  const bool moved = tab != _tab;
  _tab = tab;
  // Signalled only on a real move, while the loads below run on every call, so choosing the
  // current tab again works as a refresh.
  if (moved) Q_EMIT tabChanged(tab);
  if (tab == myOrdersTab) {
    loadMyListings();
    loadMyFilledOrders();
  } else if (tab == orderBookTab) {
    loadOrderBook();
  }
}

// ---- the actions

ActionPrompt ExchangeLogic::prompt(const QString& action, const Json& order) {
  ActionPrompt p;
  p.action = action;
  p.decline = QStringLiteral("Cancel");
  if (action == QLatin1String("fill")) {
    p.title = QStringLiteral("Fill Order");
    p.text = QStringLiteral("You are agreeing to provide:");
    // Quotes the description with any service marker left in, unlike the card, which shows it
    // without.
    p.quote = QLatin1Char('"') + x::rawDescription(order) + QLatin1Char('"');
    p.textAfter = QStringLiteral("In exchange for ") +
                  x::fmtMoxFromSeeds(json::find(order, "mox_amount")) +
                  QStringLiteral(" held in escrow.");
    p.confirm = QStringLiteral("Fill Order");
    p.tone = ActionPrompt::Tone::gold;
  } else if (action == QLatin1String("cancel")) {
    p.title = QStringLiteral("Cancel Order");
    p.text = QStringLiteral("Your escrowed MOX will be refunded immediately.");
    p.decline = QStringLiteral("Keep it");
    p.confirm = QStringLiteral("Cancel Order");
    p.tone = ActionPrompt::Tone::red;
  } else if (action == QLatin1String("confirm")) {
    p.title = QStringLiteral("Confirm Payment Received");
    p.text = QStringLiteral(
        "Confirming releases the escrowed MOX to the buyer. Only confirm once you have received "
        "the agreed item or payment.");
    p.confirm = QStringLiteral("Confirm");
    p.tone = ActionPrompt::Tone::teal;
  } else if (action == QLatin1String("refund")) {
    p.title = QStringLiteral("Request Refund");
    p.text = QStringLiteral(
        "The delivery window has passed. Requesting a refund will return the escrowed MOX to the "
        "seller.");
    p.confirm = QStringLiteral("Request Refund");
    // The last branch below takes whatever is not named above it, just as the last step in `_act`
    // does; a new action needs its own branch in both places, or it asks for and files a dispute.
    p.tone = ActionPrompt::Tone::teal;
  } else {
    p.title = QStringLiteral("Raise Dispute");
    p.text = QStringLiteral(
        "This will lock the escrowed MOX and open a case in the Justice Council. A panel of "
        "citizen jurors will review the evidence and decide the outcome.\n\nA 10 MOX bond is "
        "required to file.");
    p.confirm = QStringLiteral("Raise Dispute");
    p.tone = ActionPrompt::Tone::darkRed;
  }
  return p;
}

QString ExchangeLogic::disputeNotice(const Json& reply) {
  // A `case_id` that is absent, null or not text counts as empty and gives the general sentence;
  // "C7" gives "Dispute filed — case C7 assigned to Justice Council".
  const QString caseId = x::textAt(reply, "case_id").value_or(QString());
  if (caseId.isEmpty()) return QStringLiteral("Dispute filed — Justice Council will review");
  return QStringLiteral("Dispute filed — case ") + caseId +
         QStringLiteral(" assigned to Justice Council");
}

void ExchangeLogic::fillOrder(const Json& order) {
  detach(_act(QStringLiteral("fill"), order));
}
void ExchangeLogic::cancelOrder(const Json& order) {
  detach(_act(QStringLiteral("cancel"), order));
}
void ExchangeLogic::confirmDeliveryFlow(const QString& orderId) {
  // A record with the id alone is enough: the "confirm" prompt reads no field of the order, and
  // `_act` takes only the id from it.
  detach(_act(QStringLiteral("confirm"), Json{{"order_id", orderId.toStdString()}}));
}
void ExchangeLogic::requestRefund(const Json& order) {
  detach(_act(QStringLiteral("refund"), order));
}
void ExchangeLogic::raiseDispute(const Json& order) {
  detach(_act(QStringLiteral("dispute"), order));
}

// Action and order are taken by value because the coroutine outlives the slot that started it;
// references to the caller's order could dangle while the dialog is open.
QCoro::Task<void> ExchangeLogic::_act(QString action, Json order) {
  const auto alive = _lifeline.token();
  const ActionPrompt asked = prompt(action, order);
  bool confirmed = false;
  // Without a dialog set, `confirmed` stays false and nothing is sent, so an action cannot go out
  // unasked.
  if (_ask) confirmed = co_await _ask(asked);
  if (!alive || !confirmed) co_return;
  const QString id = x::orderId(order);
  if (id.isEmpty()) co_return;

  struct Step {
    std::function<QCoro::Task<Json>(QString, QString)> send;
    const char* success;
    const char* fallback;
  };
  // The step holds its own copy of the service function, which stays in the coroutine while the
  // request runs. The dispute's success text is empty because `disputeNotice` builds that sentence
  // from the reply.
  const Step step = action == QLatin1String("fill")
                        ? Step{_services.fill, "Order filled — deliver the item to release escrow",
                               "Fill failed"}
                    : action == QLatin1String("cancel")
                        ? Step{_services.cancel, "Order cancelled — MOX refunded", "Cancel failed"}
                    : action == QLatin1String("confirm")
                        ? Step{_services.confirmDelivery,
                               "Delivery confirmed — MOX released to buyer", "Confirmation failed"}
                    : action == QLatin1String("refund")
                        ? Step{_services.requestRefund, "Refund processed — MOX returned to seller",
                               "Refund failed"}
                        : Step{_services.raiseDispute, "", "Dispute filing failed"};
  // Marks the order from sending to reply, not while the dialog is open, so a declined action
  // never shows as busy.
  _busy.insert(id);
  Q_EMIT changed();
  Json reply;
  try {
    reply = co_await step.send(id, _myId);
  } catch (const std::exception&) {
    reply = Json{{"success", false}, {"error", kNoResponse.toStdString()}};
  }
  if (!alive) co_return;
  // Lifted before the outcome is looked at, so the card is usable again after a refusal as well.
  _busy.remove(id);
  Q_EMIT changed();
  if (!succeeded(reply)) {
    const auto error = x::textAt(reply, "error");
    // The texts are plain UTF-8 literals, some with a long dash, so they are decoded with
    // `fromUtf8`; a Latin-1 conversion would garble them.
    Q_EMIT notice(error && !error->isEmpty() ? x::plainError(*error)
                                             : QString::fromUtf8(step.fallback),
                  NoticeTone::failure);
    co_return;
  }
  const bool dispute = action == QLatin1String("dispute");
  Q_EMIT notice(dispute ? disputeNotice(reply) : QString::fromUtf8(step.success),
                dispute ? NoticeTone::dispute : NoticeTone::success);
  resubscribeOrders();
  // After a refund or dispute the fills are fetched directly. The other actions rely on
  // `takeChange` to reload the own lists when the node pushes the changed order.
  if (dispute || action == QLatin1String("refund")) loadMyFilledOrders();
}

}  // namespace mox::screens
