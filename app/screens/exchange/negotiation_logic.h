#pragma once
// The negotiation of one order between its seller and one buyer, and the seller's inbox of the
// buyers who wrote about an order.
//
// In the chat the two agree a price per coin before the buyer fills: "[[OFFER]]950" puts a price
// on the table, "[[ACCEPT]]950" agrees to one. The node forwards these as ordinary messages and
// fills at a price only when the seller agreed to it, so the chat offers the fill under the same
// rule: the newest acceptance that reached the node and came from the other party, or the
// citizen's own acceptance of an offer the other party made at that price. An acceptance still
// on its way, or one that failed, agrees nothing.
//
// A thread or an inbox the node did not answer says so, and so does a refusal: an empty list
// means only that nobody has written.

#include <QObject>
#include <QString>

#include <optional>
#include <vector>

#include "common/json/json.h"
#include "exchange/exchange_logic.h"
#include "platform/lifeline.h"

namespace mox::screens::exchange {

using json::Json;

inline const QString kOfferMarker = QStringLiteral("[[OFFER]]");
inline const QString kAcceptMarker = QStringLiteral("[[ACCEPT]]");

// A price as it travels after a marker and as the chat shows it: a whole number without a
// decimal point (950.0 gives "950"), any other as the shortest text that reads back the same.
QString priceStr(double price);
// The price of `content` when it begins with `marker` (case matters) and the rest is a number;
// nothing otherwise (the content is then plain text).
std::optional<double> parsePrice(const QString& content, const QString& marker);
// A content as a preview shows it: an offer or an acceptance in words, anything else as it is.
QString readable(const QString& content);
// A message's time: `created_at`, else the push's `ts`; nothing when neither is above 0.
std::optional<qint64> messageTime(const Json& message);
// The price both sides agreed to, read from the thread (oldest first) as the node reads it.
std::optional<double> agreedPrice(const std::vector<Json>& messages, const QString& myId);

// The inbox's texts: the age of a thread's last message ("" without one), a buyer's short ID,
// and the two letters of the avatar.
QString ago(qint64 ms, qint64 nowMs);
QString shortId(const QString& id);
QString avatarLetters(const QString& id);
struct ThreadView {
  QString buyerId;
  int unread = 0;
  QString reputation;  // "Rep 88 · 3 trades"
  QString preview;     // "You: …" when the seller wrote last
  QString age;
  QString shortBuyer;
  QString letters;
};
ThreadView threadView(const Json& thread, qint64 nowMs);
int totalUnread(const std::vector<Json>& threads);

struct ChatArgs {
  QString orderId;  // "direct_" + the counterparty when the chat has no order
  QString myId;
  QString counterpartyId;  // may be empty
  bool isSellerView = false;
};

class ExchangeChatLogic : public QObject {
  Q_OBJECT
 public:
  using NoticeTone = ExchangeLogic::NoticeTone;

  ExchangeChatLogic(ChatArgs args, ExchangeServices services, QObject* parent = nullptr);
  // Fetches the thread and listens to the pushed messages.
  void start();

  const ChatArgs& args() const { return _args; }
  // "Order " and the first eight characters of the order's id, upper case.
  QString orderLine() const;
  const std::vector<Json>& messages() const { return _messages; }
  bool loading() const { return _loading; }
  bool sending() const { return _sending; }
  bool filling() const { return _filling; }
  // Why the thread is not shown: no answer, cleared by the next one.
  QString loadError() const { return _loadError; }
  // The recipient of what the citizen sends: the counterparty, else the first other sender.
  QString resolvedCounterpartyId() const;
  std::optional<double> agreedPrice() const;
  // The buyer's fill at the agreed price: "Fill at agreed terms (950 / MOX)" when there is one.
  bool canFill() const;
  QString fillLabel() const;
  bool isOwn(const Json& message) const;

 public Q_SLOTS:
  // Fetches the thread again; nothing while a fetch runs.
  void load();
  // Sends typed text; true when a send started (only then is the input emptied).
  bool send(const QString& typed);
  bool makeOffer(double price);
  bool acceptOffer(double price);
  void fillAtAgreed();
  void takePush(const mox::json::Json& push);

 Q_SIGNALS:
  void changed();
  void notice(const QString& text, mox::screens::ExchangeLogic::NoticeTone tone);
  // The newest message should come into view (`animated` for one that arrived).
  void scrollToEnd(bool animated);
  // Filled at the agreed price: the chat closes.
  void filled();

 private:
  bool _sendContent(const QString& content);

  ChatArgs _args;
  ExchangeServices _services;
  std::vector<Json> _messages;
  bool _loading = false;
  bool _sending = false;
  bool _filling = false;
  QString _loadError;
  platform::Lifeline _lifeline;  // what a reply finds when it comes back
};

class SellerInboxLogic : public QObject {
  Q_OBJECT
 public:
  SellerInboxLogic(QString orderId, ExchangeServices services, QObject* parent = nullptr);

  const QString& orderId() const { return _orderId; }
  // The buyers' threads, the most recently active first.
  const std::vector<Json>& threads() const { return _threads; }
  bool loading() const { return _loading; }
  // No answer, or the node's refusal in plain words; cleared by the next list.
  QString error() const { return _error; }
  int totalUnread() const;

 public Q_SLOTS:
  void load();
  // The thread of `buyerId` was read (the node marks it so when the chat fetches it).
  void markRead(const QString& buyerId);

 Q_SIGNALS:
  void changed();

 private:
  QString _orderId;
  ExchangeServices _services;
  std::vector<Json> _threads;
  bool _loading = true;
  QString _error;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens::exchange
