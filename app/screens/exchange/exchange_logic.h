#pragma once
// The exchange screen's state: three pictures of the escrow market kept up to date — the open
// orders of every citizen (a full list from the node after each subscription, then single
// changes pushed live), the citizen's own listings and fills, and the order book with its recent
// fills — and every action that changes an order (fill, cancel, confirm payment received,
// refund, dispute), each behind a confirmation, ending in a notice and a fresh subscription.
//
// The tab views only draw what this holds and call back into it. A list keeps what it showed
// when the node does not answer; a balance the node answers is shown as it is, 0 included.
// Requests of one kind that are out at the same time each get their own answer (the node
// repeats the order id). Nothing that resumes after the state has gone touches it.

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"
#include "runtime/app_services.h"

namespace mox::screens {

using json::Json;

struct ExchangeServices {
  std::function<bool()> isConnected;
  // Opens a session when none is open; its outcome is not looked at.
  std::function<QCoro::Task<void>()> connect;
  // Asks the node for the full open-order list and the live changes after it.
  std::function<QCoro::Task<void>()> subscribe;
  std::function<void()> unsubscribe;
  // The node's pushes, delivered while `context` lives: full open-order lists, single order
  // changes, and each new session.
  struct Feeds {
    std::function<void(const Json&)> fullList;
    std::function<void(const Json&)> change;
    std::function<void()> newSession;
  };
  std::function<void(QObject* context, Feeds feeds)> listen;

  // Nothing when no answer came.
  std::function<QCoro::Task<std::optional<std::vector<Json>>>(QString ownId)> myListings;
  std::function<QCoro::Task<std::optional<std::vector<Json>>>(QString ownId)> myFills;
  std::function<QCoro::Task<std::optional<Json>>()> orderBook;
  std::function<QCoro::Task<std::optional<Json>>()> priceHistory;
  std::function<QCoro::Task<std::optional<qint64>>(QString ownId)> queryBalance;

  // Replies of the actions; without an answer {"success": false, "error": "No response from
  // relay"}.
  std::function<QCoro::Task<Json>(QString orderId, QString buyerId)> fill;
  std::function<QCoro::Task<Json>(QString orderId, QString sellerId)> cancel;
  std::function<QCoro::Task<Json>(QString orderId, QString sellerId)> confirmDelivery;
  std::function<QCoro::Task<Json>(QString orderId, QString buyerId)> requestRefund;
  std::function<QCoro::Task<Json>(QString orderId, QString partyId)> raiseDispute;

  std::function<QString(QString key)> loadDraft;
  // Kept half a second after the last change; clearing drops a pending save too.
  std::function<void(QString key, QString text)> saveDraft;
  std::function<void(QStringList keys)> clearDrafts;

  // A listing under an id of the lister's own, tried up to three times with that id.
  std::function<QString()> newOrderId;
  std::function<QCoro::Task<Json>(QString orderId, QString sellerId, QString memo, int days,
                                  QString payment, double amountCoins)>
      listOrder;
  std::function<QCoro::Task<Json>(QString orderId, QString sellerId, int extendDays,
                                  QString description)>
      editOrder;
  // A fill at a price agreed in the order's chat.
  std::function<QCoro::Task<Json>(QString orderId, QString buyerId, double price)> fillAtPrice;

  // The negotiation chat: a thread (nothing when no answer came), a message's reply, the
  // threads' reply as it came, and the pushed messages while `context` lives.
  std::function<QCoro::Task<std::optional<std::vector<Json>>>(QString orderId,
                                                              std::optional<QString> buyerId)>
      chatMessages;
  std::function<QCoro::Task<Json>(QString content, QString senderId, QString orderId,
                                  QString recipientId)>
      chatSend;
  std::function<QCoro::Task<Json>(QString orderId)> chatThreads;
  std::function<void(QObject* context, std::function<void(const Json&)> onMessage)> listenChat;

  // The app's services as `services` hands them out for this run.
  static ExchangeServices real(sdk::AppServices& services);
};

// What a confirmation asks: the dialog's title, its text (a quoted description in italics
// between two lines for a fill), the decline and confirm labels and the confirm colour.
struct ActionPrompt {
  enum class Tone { gold, red, teal, darkRed };
  QString action;  // "fill", "cancel", "confirm", "refund", "dispute"
  QString title;
  QString text;
  std::optional<QString> quote;
  QString textAfter;
  QString decline;
  QString confirm;
  Tone tone = Tone::gold;
};

class ExchangeLogic : public QObject {
  Q_OBJECT
 public:
  enum Tab { browseTab = 0, myOrdersTab = 1, orderBookTab = 2 };
  enum class NoticeTone { success, failure, dispute };

  static inline const QString kAmountDraft = QStringLiteral("draft_exchange_amount");
  static inline const QString kDescriptionDraft = QStringLiteral("draft_exchange_description");
  static inline const QString kNoResponse = QStringLiteral("No response from relay");

  ExchangeLogic(QString myId, qint64 balanceSeeds, ExchangeServices services,
                QObject* parent = nullptr);
  ~ExchangeLogic() override;

  // The confirmation of each action (the screen's dialog); true to go ahead.
  void setAsk(std::function<QCoro::Task<bool>(ActionPrompt)> ask) { _ask = std::move(ask); }
  // Runs the start: balance, feeds, subscription, own lists, drafts, order book.
  void start();

  const QString& myId() const { return _myId; }
  qint64 liveBalanceSeeds() const { return _liveBalanceSeeds; }
  int tab() const { return _tab; }

  const std::vector<Json>& orders() const { return _orders; }
  bool loadingOrders() const { return _loadingOrders; }
  // Nothing until a list came; a failed fetch keeps the last one and says so.
  const std::optional<std::vector<Json>>& myListings() const { return _listings.orders; }
  const std::optional<std::vector<Json>>& myFills() const { return _fills.orders; }
  bool loadingListings() const { return _listings.fetching; }
  bool loadingFills() const { return _fills.fetching; }
  // The error of the last fetch that got no answer, cleared by the next answer.
  QString listingsError() const { return _listings.error; }
  QString fillsError() const { return _fills.error; }
  const std::vector<Json>& bids() const { return _bids; }
  const std::vector<Json>& fills() const { return _history; }
  bool loadingBook() const { return _loadingBook; }
  QString bookError() const { return _bookError; }
  // Orders with an action on its way.
  bool busy(const QString& orderId) const { return _busy.contains(orderId); }
  const ExchangeServices& services() const { return _services; }

  // The listing sheet's three fields. They live as long as the screen, so what was typed into
  // a sheet closed without listing is there when it opens again; the citizen's edits of the
  // amount and the description are kept as drafts, which the screen's start puts back.
  const QString& amountText() const { return _amountText; }
  const QString& descriptionText() const { return _descriptionText; }
  const QString& paymentText() const { return _paymentText; }
  void editAmount(const QString& text);
  void editDescription(const QString& text);
  void editPayment(const QString& text);

  // A listing as the sheet prepared it.
  struct Listing {
    QString memo;
    int days = 7;
    QString payment;
    double amountCoins = 0;
  };
  // Places it: nothing when it is listed (the drafts and fields are emptied, the market
  // refreshed, a notice shown and My Orders brought up), else the error to show. The request
  // runs on when the sheet that asked is closed.
  QCoro::Task<std::optional<QString>> placeListing(Listing listing);
  // Saves an own open listing's description and extends its expiry by `days`; nothing when
  // saved (the market refreshed, a notice shown), else the error to show.
  QCoro::Task<std::optional<QString>> editOrder(QString orderId, int days, QString description);

  // What the tabs ask the screen to open.
  void showListOrderSheet(bool serviceMode = false);
  void showEditOrderSheet(const Json& order);
  // The order's negotiation with `counterpartyId`; without an order, the direct thread.
  void openChat(const QString& counterpartyId, const std::optional<QString>& orderId,
                bool isSellerView = false);
  void openSellerInbox(const QString& orderId);

  // The texts of an action's notices and confirmation.
  static ActionPrompt prompt(const QString& action, const Json& order);
  static QString disputeNotice(const Json& reply);

 public Q_SLOTS:
  void setTab(int tab);
  // Asks the node again for the full open-order list; Browse waits for it.
  void resubscribeOrders();
  void loadMyListings();
  void loadMyFilledOrders();
  // One order-book load at a time: a request while one runs is absorbed by it.
  void loadOrderBook();
  void refreshLiveBalance();

  // The order actions; each asks first and sends nothing when declined or without an id.
  void fillOrder(const mox::json::Json& order);
  void cancelOrder(const mox::json::Json& order);
  void confirmDeliveryFlow(const QString& orderId);
  void requestRefund(const mox::json::Json& order);
  void raiseDispute(const mox::json::Json& order);

  // The node's pushes (the real feeds call these).
  void takeFullList(const mox::json::Json& message);
  void takeChange(const mox::json::Json& message);
  void takeNewSession();

 Q_SIGNALS:
  void changed();
  void tabChanged(int tab);
  void notice(const QString& text, mox::screens::ExchangeLogic::NoticeTone tone);
  void listingSheetRequested(bool serviceMode);
  void editSheetRequested(const mox::json::Json& order);
  void chatRequested(const QString& counterpartyId, const QString& orderId, bool isSellerView);
  void inboxRequested(const QString& orderId);

 private:
  QCoro::Task<void> _resubscribe();
  // One of the citizen's own lists: what came last, whether a fetch is on its way (and another
  // was asked for meanwhile), and the failure of the last fetch.
  struct OwnList {
    std::optional<std::vector<Json>> orders;
    bool fetching = false;
    bool again = false;
    QString error;
  };
  QCoro::Task<void> _fetchOwn(OwnList& list,
                              std::function<QCoro::Task<std::optional<std::vector<Json>>>(QString)>
                                  fetch);
  QCoro::Task<void> _fetchBook();
  QCoro::Task<void> _fetchBalance();
  QCoro::Task<void> _act(QString action, Json order);
  QCoro::Task<void> _ensureSession();
  void _loadDrafts();

  QString _myId;
  ExchangeServices _services;
  std::function<QCoro::Task<bool>(ActionPrompt)> _ask;
  qint64 _liveBalanceSeeds = 0;
  int _tab = browseTab;
  std::vector<Json> _orders;
  bool _loadingOrders = true;
  OwnList _listings;
  OwnList _fills;
  std::vector<Json> _bids;
  std::vector<Json> _history;
  bool _loadingBook = false;
  QString _bookError;
  QSet<QString> _busy;
  QString _amountText;
  QString _descriptionText;
  QString _paymentText;
  // Last, so that it ends first: work still waiting then leaves this object alone.
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens

Q_DECLARE_METATYPE(mox::screens::ExchangeLogic::NoticeTone)
