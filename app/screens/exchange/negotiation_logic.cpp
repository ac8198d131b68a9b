/*
 * Runs the price negotiation over an order: the chat between buyer and seller, and the seller's
 * inbox of threads. Offers and acceptances are ordinary messages whose text starts with a marker,
 * so the agreed price is not stored but worked out from the thread each time. The logic objects
 * start their requests as detached coroutines, check after the wait whether they still exist, and
 * report through changed and notice. A sent message appears in the thread at once and is confirmed
 * or marked failed when the reply arrives.
 */
#include "exchange/negotiation_logic.h"

#include <cmath>
#include <exception>

#include "exchange/exchange_format.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "ui_kit/format.h"

namespace mox::screens::exchange {

namespace {

constexpr const char* kTag = "EXCHANGE";
// Marks put on the chat's own records of messages being sent. A failed send gets the second mark
// and keeps the first, and either one bars the message from counting as an acceptance.
constexpr const char* kPending = "_pending";
constexpr const char* kFailed = "_failed";

QString fromId(const Json& message) {
  return textAt(message, "from_id").value_or(QString());
}

QString contentOf(const Json& message) {
  return textAt(message, "content").value_or(QString());
}

// Only a JSON true counts; a missing mark, a null or the number 1 does not.
bool marked(const Json& message, const char* mark) {
  const Json* value = json::find(message, mark);
  return value && value->is_boolean() && value->get<bool>();
}

// An empty error text counts as none, so the user gets the fallback and not a blank notice.
QString replyError(const Json& reply, const QString& fallback) {
  const auto error = textAt(reply, "error");
  return error && !error->isEmpty() ? plainError(*error) : fallback;
}

// Gives a thrown exception the shape of a refused request, so that callers handle both on one
// path.
Json noAnswer() {
  return Json{{"success", false}, {"error", ExchangeLogic::kNoResponse.toStdString()}};
}

}  // namespace

// ---- prices and texts

QString priceStr(double price) {
  return ui::fmt::priceFigure(price);
}

// The marker has to open the message; a text that mentions it further on has no price. If the
// marker is followed by 12.5, the result is 12.5.
std::optional<double> parsePrice(const QString& content, const QString& marker) {
  if (!content.startsWith(marker, Qt::CaseSensitive)) return std::nullopt;
  return readDecimal(content.mid(marker.size()));
}

// Prefers created_at and turns to ts when the first is missing, not finite or not positive: 0 and
// 1700 give 1700. Fractions are cut off.
std::optional<qint64> messageTime(const Json& message) {
  for (const char* key : {"created_at", "ts"}) {
    const auto value = numberAt(message, key);
    if (value && std::isfinite(*value) && *value > 0) return static_cast<qint64>(*value);
  }
  return std::nullopt;
}

// Walks from the newest message to the oldest and returns the first acceptance that holds, so a
// later agreement replaces an earlier one. Newest means last in the vector; timestamps play no
// part. Say the other party offers 10, the citizen accepts 10 and then accepts 9: the 9 has no
// matching offer and is passed over, and the result is 10.
std::optional<double> agreedPrice(const std::vector<Json>& messages, const QString& myId) {
  const auto delivered = [](const Json& m) { return !marked(m, kPending) && !marked(m, kFailed); };
  const auto other = [&myId](const Json& m) {
    const QString from = fromId(m);
    return !from.isEmpty() && from != myId;
  };
  for (size_t i = messages.size(); i-- > 0;) {
    const Json& m = messages[i];
    const auto price = parsePrice(contentOf(m), kAcceptMarker);
    if (!price || !delivered(m)) continue;
    if (other(m)) return price;
    // Reached when the sender is not the other party: a message without a sender belongs to nobody
    // and is skipped here.
    if (fromId(m) != myId) continue;
    // The citizen's own acceptance agrees only to what the other party offered before it.
    for (size_t j = i; j-- > 0;) {
      if (other(messages[j]) && parsePrice(contentOf(messages[j]), kOfferMarker) == price) {
        return price;
      }
    }
  }
  return std::nullopt;
}

// Used for previews. A text that starts with a marker but yields no price is shown as it was
// written.
QString readable(const QString& content) {
  if (const auto offer = parsePrice(content, kOfferMarker)) {
    return QStringLiteral("Offer: ") + ui::fmt::pricePerCoin(*offer);
  }
  if (const auto accept = parsePrice(content, kAcceptMarker)) {
    return QStringLiteral("Agreed: ") + ui::fmt::pricePerCoin(*accept);
  }
  return content;
}

QString ago(qint64 ms, qint64 nowMs) {
  // Zero stands for an unknown time, as threadView passes it for a missing last_ts; it gives an
  // empty text instead of an age counted from 1970.
  if (ms <= 0) return {};
  return ui::fmt::ageShort(ms, nowMs);
}

QString shortId(const QString& id) {
  return ui::fmt::shortenMiddle(id, 16, 12, 4);
}

QString avatarLetters(const QString& id) {
  // The two characters after a citizen ID's "MOX-".
  if (id.size() < 6) return QStringLiteral("?");
  // For example, MOX-a1b2 gives A1. The length check above makes sure that both characters exist.
  return id.mid(4, 2).toUpper();
}

ThreadView threadView(const Json& thread, qint64 nowMs) {
  ThreadView v;
  v.buyerId = textAt(thread, "buyer_id").value_or(QString());
  const double unread = numberAt(thread, "unread").value_or(0);
  v.unread = std::isfinite(unread) ? static_cast<int>(std::trunc(unread)) : 0;
  const double score = numberAt(thread, "reputation_score").value_or(100);
  const double trades = numberAt(thread, "trades_completed").value_or(0);
  v.reputation = QStringLiteral("Rep ") +
                 QString::number(std::isfinite(score) ? std::llround(score) : 0) +
                 QStringLiteral(" · ") +
                 QString::number(std::isfinite(trades) ? static_cast<qint64>(trades) : 0) +
                 QStringLiteral(" trades");
  const Json* fromMe = json::find(thread, "last_from_me");
  const bool mine = fromMe && fromMe->is_boolean() && fromMe->get<bool>();
  v.preview = (mine ? QStringLiteral("You: ") : QString()) +
              readable(textAt(thread, "last_content").value_or(QString()));
  const double last = numberAt(thread, "last_ts").value_or(0);
  v.age = ago(std::isfinite(last) ? static_cast<qint64>(last) : 0, nowMs);
  v.shortBuyer = shortId(v.buyerId);
  v.letters = avatarLetters(v.buyerId);
  return v;
}

int totalUnread(const std::vector<Json>& threads) {
  int total = 0;
  // Goes through threadView so that the total treats odd numbers just as the rows do; the time of
  // 0 affects only the age, which is not used here.
  for (const auto& t : threads) total += threadView(t, 0).unread;
  return total;
}

// ---- the chat

ExchangeChatLogic::ExchangeChatLogic(ChatArgs args, ExchangeServices services, QObject* parent)
    : QObject(parent), _args(std::move(args)), _services(std::move(services)) {
  // Lets the tone travel through queued signal connections, which need a registered type.
  qRegisterMetaType<NoticeTone>();
}

void ExchangeChatLogic::start() {
  load();
  // The listener is optional; without one the thread changes through load and the citizen's own
  // messages.
  if (_services.listenChat) {
    _services.listenChat(this, [this](const Json& push) { takePush(push); });
  }
}

QString ExchangeChatLogic::orderLine() const {
  return QStringLiteral("Order ") + _args.orderId.left(8).toUpper();
}

bool ExchangeChatLogic::isOwn(const Json& message) const {
  return fromId(message) == _args.myId;
}

// Falls back to the first sender in the thread who is not the citizen. The result is empty until
// somebody else has written, and _sendContent then refuses to send.
QString ExchangeChatLogic::resolvedCounterpartyId() const {
  if (!_args.counterpartyId.isEmpty()) return _args.counterpartyId;
  for (const auto& m : _messages) {
    const QString from = fromId(m);
    if (!from.isEmpty() && from != _args.myId) return from;
  }
  return {};
}

std::optional<double> ExchangeChatLogic::agreedPrice() const {
  return exchange::agreedPrice(_messages, _args.myId);
}

bool ExchangeChatLogic::canFill() const {
  // The fill is the buyer's step, so the seller's view does not offer it even when a price is
  // agreed.
  return !_args.isSellerView && agreedPrice().has_value();
}

QString ExchangeChatLogic::fillLabel() const {
  const auto price = agreedPrice();
  if (!price) return {};
  return QStringLiteral("Fill at agreed terms (") + ui::fmt::pricePerCoin(*price) +
         QStringLiteral(")");
}

void ExchangeChatLogic::load() {
  // One fetch at a time: a call during a running one is dropped, not queued.
  if (_loading) return;
  _loading = true;
  Q_EMIT changed();
  // The lambda captures nothing on purpose. Captures live in the lambda object, which is gone once
  // this function returns, while the coroutine may still be waiting; parameters are copied into
  // the coroutine's own frame.
  const auto run = [](ExchangeChatLogic* self, platform::Lifeline::Token alive,
                      ExchangeServices services, ChatArgs args) -> QCoro::Task<void> {
    std::optional<std::vector<Json>> thread;
    try {
      const auto buyer = args.counterpartyId.isEmpty() ? std::nullopt
                                                       : std::optional(args.counterpartyId);
      thread = co_await services.chatMessages(args.orderId, buyer);
    } catch (const std::exception&) {
      // counts as no answer
    }
    // The object may have been destroyed during the wait, so this check has to come before the
    // first use of self. The same holds after each wait below.
    if (!alive) co_return;
    self->_loading = false;
    if (thread) {
      self->_messages = std::move(*thread);
      self->_loadError.clear();
    } else {
      // The messages already shown stay in place; a failed fetch sets only the error.
      self->_loadError = ExchangeLogic::kNoResponse;
    }
    Q_EMIT self->changed();
    if (thread) Q_EMIT self->scrollToEnd(false);
  };
  platform::Background::detach(run(this, _lifeline.token(), _services, _args), kTag);
}

// Adds a pushed message if it belongs to this order and, where a counterparty is given, comes from
// them. A message whose msg_id is already in the thread is not added twice but still scrolls to
// the end.
void ExchangeChatLogic::takePush(const Json& push) {
  if (textAt(push, "order_id").value_or(QString()) != _args.orderId) return;
  // In one buyer's thread, other buyers of the same order have no say.
  if (!_args.counterpartyId.isEmpty() && fromId(push) != _args.counterpartyId) return;
  const QString id = textAt(push, "msg_id").value_or(QString());
  for (const auto& m : _messages) {
    if (textAt(m, "msg_id").value_or(QString()) == id) {
      Q_EMIT scrollToEnd(true);
      return;
    }
  }
  Json record = Json::object();
  // Copying named fields keeps anything else in the push out of the record, including the _pending
  // and _failed marks.
  for (const char* key : {"msg_id", "order_id", "from_id", "to_id", "content", "created_at", "ts"}) {
    if (const Json* value = json::find(push, key)) record[key] = *value;
  }
  _messages.push_back(std::move(record));
  Q_EMIT changed();
  Q_EMIT scrollToEnd(true);
}

bool ExchangeChatLogic::send(const QString& typed) {
  const QString text = typed.trimmed();
  if (text.isEmpty()) return false;
  return _sendContent(text);
}

bool ExchangeChatLogic::makeOffer(double price) {
  if (!std::isfinite(price) || price <= 0) return false;
  return _sendContent(kOfferMarker + priceStr(price));
}

bool ExchangeChatLogic::acceptOffer(double price) {
  return _sendContent(kAcceptMarker + priceStr(price));
}

// Returns true once the send has started, not when it has arrived; the outcome follows through
// changed and, on failure, a notice. Offers, acceptances and plain texts pass through here, so
// _sending allows one of them at a time.
bool ExchangeChatLogic::_sendContent(const QString& content) {
  if (content.isEmpty() || _sending) return false;
  const QString to = resolvedCounterpartyId();
  if (to.isEmpty()) {
    Q_EMIT notice(QStringLiteral("No inquiries yet — wait for a buyer to message first."),
                  NoticeTone::failure);
    return false;
  }
  _sending = true;
  const qint64 now = platform::Clock::nowMs();
  // A temporary ID such as OPT-1700, by which the coroutine finds the record again; positions in
  // the vector may have shifted by then.
  const QString optimistic = QStringLiteral("OPT-") + QString::number(now);
  _messages.push_back(Json{{"msg_id", optimistic.toStdString()},
                           {"order_id", _args.orderId.toStdString()},
                           {"from_id", _args.myId.toStdString()},
                           {"to_id", to.toStdString()},
                           {"content", content.toStdString()},
                           {"created_at", now},
                           {kPending, true}});
  Q_EMIT changed();
  Q_EMIT scrollToEnd(true);
  const auto run = [](ExchangeChatLogic* self, platform::Lifeline::Token alive,
                      ExchangeServices services, ChatArgs args, QString text, QString peer,
                      QString placeholderId) -> QCoro::Task<void> {
    Json reply;
    try {
      reply = co_await services.chatSend(text, args.myId, args.orderId, peer);
    } catch (const std::exception&) {
      reply = noAnswer();
    }
    if (!alive) co_return;
    const bool ok = json::getBool(reply, "success");
    // The thread may have been fetched again meanwhile: then there is no record to update.
    for (auto& m : self->_messages) {
      if (textAt(m, "msg_id").value_or(QString()) != placeholderId) continue;
      if (ok) {
        // Taking over the node's ID lets takePush recognise a later push of the same message as a
        // duplicate. If the reply has no ID, the temporary one stays.
        m["msg_id"] = textAt(reply, "msg_id").value_or(placeholderId).toStdString();
        m.erase(kPending);
      } else {
        m[kFailed] = true;
      }
      break;
    }
    self->_sending = false;
    Q_EMIT self->changed();
    if (!ok) {
      Q_EMIT self->notice(replyError(reply, QStringLiteral("Send failed")), NoticeTone::failure);
    }
  };
  platform::Background::detach(
      run(this, _lifeline.token(), _services, _args, content, to, optimistic), kTag);
  return true;
}

// The price is fixed when the request starts, so messages that arrive while it runs do not alter
// what is sent. _filling blocks a second fill until the reply is in.
void ExchangeChatLogic::fillAtAgreed() {
  const auto price = agreedPrice();
  if (_filling || !canFill() || !price) return;
  _filling = true;
  Q_EMIT changed();
  const auto run = [](ExchangeChatLogic* self, platform::Lifeline::Token alive,
                      ExchangeServices services, ChatArgs args,
                      double agreed) -> QCoro::Task<void> {
    Json reply;
    try {
      reply = co_await services.fillAtPrice(args.orderId, args.myId, agreed);
    } catch (const std::exception&) {
      reply = noAnswer();
    }
    if (!alive) co_return;
    self->_filling = false;
    Q_EMIT self->changed();
    if (json::getBool(reply, "success")) {
      Q_EMIT self->notice(
          QStringLiteral("Filled at the agreed price — arrange the fiat payment with the seller."),
          NoticeTone::success);
      Q_EMIT self->filled();
    } else {
      Q_EMIT self->notice(replyError(reply, QStringLiteral("Fill failed")), NoticeTone::failure);
    }
  };
  platform::Background::detach(run(this, _lifeline.token(), _services, _args, *price), kTag);
}

// ---- the inbox

SellerInboxLogic::SellerInboxLogic(QString orderId, ExchangeServices services, QObject* parent)
    : QObject(parent), _orderId(std::move(orderId)), _services(std::move(services)) {}

int SellerInboxLogic::totalUnread() const {
  return exchange::totalUnread(_threads);
}

void SellerInboxLogic::load() {
  _loading = true;
  Q_EMIT changed();
  const auto run = [](SellerInboxLogic* self, platform::Lifeline::Token alive,
                      ExchangeServices services, QString orderId) -> QCoro::Task<void> {
    Json reply;
    try {
      reply = co_await services.chatThreads(orderId);
    } catch (const std::exception&) {
      reply = noAnswer();
    }
    if (!alive) co_return;
    self->_loading = false;
    // A successful reply without a threads array gives an empty inbox, whereas a refusal keeps the
    // previous threads and sets the error.
    if (json::getBool(reply, "success")) {
      std::vector<Json> threads;
      if (const Json* list = json::find(reply, "threads"); list && list->is_array()) {
        for (const auto& t : *list) {
          // Entries that are not objects are dropped because markRead later writes a field into
          // the thread by its key.
          if (t.is_object()) threads.push_back(t);
        }
      }
      self->_threads = std::move(threads);
      self->_error.clear();
    } else {
      self->_error = replyError(reply, ExchangeLogic::kNoResponse);
    }
    Q_EMIT self->changed();
  };
  platform::Background::detach(run(this, _lifeline.token(), _services, _orderId), kTag);
}

// Clears the count in the local copy and sends nothing to the node. A thread already at zero emits
// no signal, so repeated calls cause no redraw.
void SellerInboxLogic::markRead(const QString& buyerId) {
  for (auto& t : _threads) {
    if (textAt(t, "buyer_id").value_or(QString()) == buyerId && threadView(t, 0).unread > 0) {
      t["unread"] = 0;
      Q_EMIT changed();
    }
  }
}

}  // namespace mox::screens::exchange
