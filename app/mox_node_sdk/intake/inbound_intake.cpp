/*
 * Turns the notices a node pushes into stored records: transfers go to the wallet and the
 * transaction list, messages to the messages database, and a paid request is marked in its store.
 * `attach` ties one lambda to the relay stream; it hands each notice to `runNotice` as a
 * background task, which picks the handler by the notice's type. A handler reads the frame, drops
 * it if sender, amount or id is missing, stores it and then signals through the IntakeEvents hub.
 * The subscription and the hub sit together in the owned State, so an Instance must exist before
 * these functions are called.
 */
#include "intake/inbound_intake.h"

#include <QObject>

#include <cmath>
#include <memory>

#include "messaging/contact_records.h"
#include "messaging/contacts_db.h"
#include "messaging/message_encryptor.h"
#include "messaging/message_events.h"
#include "messaging/palm_name_engine.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "platform/qt_text.h"
#include "relay/relay_connector.h"
#include "wallet/payment_request_store.h"
#include "wallet/transaction_store.h"
#include "wallet/wallet_engine.h"

namespace mox::sdk::inbound_intake_detail {
struct State {
  // Serves as the connection's context object and as the attached flag: null means not attached.
  std::unique_ptr<QObject> subscription;
  IntakeEvents events;
};
}  // namespace mox::sdk::inbound_intake_detail

// The template is instantiated here, where State is complete; the header only forward-declares
// State and marks the instantiation extern.
template class mox::platform::Owned<mox::sdk::inbound_intake_detail::State>;

namespace mox::sdk {

using platform::diagLine;

namespace {

std::unique_ptr<QObject>& subscription() {
  return InboundIntake::Instance::current().subscription;
}

using platform::jsonText;
using platform::toQ;
using platform::toStd;

// Gives nothing for a missing key or for a value that is not a JSON number, numeric strings
// included. A fraction is cut toward zero: 12.9 reads as 12.
std::optional<qint64> integer(const Json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_number()) return std::nullopt;
  return it->is_number_float() ? static_cast<qint64>(it->get<double>()) : it->get<qint64>();
}

// Takes the notice by value because the coroutine can outlive the reference the signal passed. A
// type not named here is ignored.
QCoro::Task<void> runNotice(Json notice) {
  const std::string type = notice.value("type", "");
  if (type == "MOX_TRANSFER_RECEIVED") {
    co_await InboundIntake::handleTransferReceived(std::move(notice));
  } else if (type == "MESSAGE_INCOMING") {
    co_await InboundIntake::handleMessageIncoming(std::move(notice));
  } else if (type == "MOX_REQUEST_PAID_NOTIFY") {
    // Marked here, whether or not the receive page is open to hear of it.
    auto marking = PaymentRequestStore::markPaid(jsonText(notice, "request_id"),
                                                 jsonText(notice, "payer_id"));
    co_await std::move(marking);
  }
}

}  // namespace

void InboundIntake::attach() {
  auto& context = subscription();
  if (context) return;
  context = std::make_unique<QObject>();
  // The context object ties the connection's life to the subscription: once it is destroyed, Qt
  // drops the connection.
  QObject::connect(
      &RelayConnector::streams(), &RelayStreams::incomingMessages, context.get(),
      [](const Json& notice) { platform::Background::detach(runNotice(notice), "INTAKE"); });
}

void InboundIntake::detach() {
  // Stops further notices from arriving; nothing here cancels one already being handled.
  subscription().reset();
}

IntakeEvents& InboundIntake::events() {
  return Instance::current().events;
}

// Works in the order wallet, contact, transaction list, signal. The first two catch their own
// exceptions, so a failure there does not keep the transfer out of the list.
QCoro::Task<void> InboundIntake::handleTransferReceived(Json notice) {
  QString sender = jsonText(notice, "from_id");
  if (sender.isEmpty()) sender = jsonText(notice, "from_quendal_id");
  // Seeds are what the node counts in; coins only when seeds are absent.
  qint64 seeds = integer(notice, "amount_seeds").value_or(0);
  if (seeds <= 0) {
    auto coins = notice.find("amount");
    if (coins != notice.end() && coins->is_number()) {
      // One coin is 1,000,000 seeds, so 1.25 coins become 1,250,000. Rounding instead of cutting
      // keeps a product that lands just below a whole number from losing a seed.
      seeds = std::llround(coins->get<double>() * 1'000'000.0);
    }
  }
  if (sender.isEmpty() || seeds <= 0) co_return;
  const QString hash = jsonText(notice, "tx_hash").trimmed();
  const QString txId = jsonText(notice, "tx_id");

  // The wallet's own record: credited at once only with the node's transfer id.
  try {
    co_await WalletEngine::initialise();
    IncomingTransfer transfer;
    transfer.fromId = sender;
    // The transfer id stands in for a missing hash. With neither, the wallet is not called, but
    // the transaction list still gets its record.
    transfer.txHash = hash.isEmpty() ? txId : hash;
    transfer.amountSeeds = seeds;
    transfer.source = TransferSource::NodeConnection;
    transfer.nodeTxId = txId;
    if (!transfer.txHash.isEmpty()) co_await WalletEngine::receiveMOX(transfer);
  } catch (const std::exception& error) {
    diagLine(QString::fromUtf8("[TX] wallet record of a received transfer failed: ") +
             QString::fromUtf8(error.what()));
  }

  // Senders with this prefix get no contact entry; their transfers are listed like the others.
  if (!sender.startsWith(QString::fromUtf8("MOX-SHIELD"))) {
    try {
      co_await ContactsDb::recordInteraction(PalmNameEngine::fallbackName(sender), sender);
    } catch (const std::exception& error) {
      // The interaction list is a convenience: the transfer is still recorded.
      diagLine(QString::fromUtf8("[TX] contact of a received transfer not recorded: ") +
               QString::fromUtf8(error.what()));
    }
  }
  // Only a hash can reveal a repeat, so a notice without one is recorded each time it comes. Both
  // sides are trimmed so that stray spaces do not hide a match. A repeat ends here, before the
  // save and the signals.
  if (!hash.isEmpty()) {
    for (const auto& record : co_await TransactionStore::load()) {
      if (jsonText(record, "tx_hash").trimmed() == hash) {
        diagLine(QString::fromUtf8("[TX] _handleTransferReceived: dup tx_hash ") + hash +
                 QString::fromUtf8(" ignored"));
        co_return;
      }
    }
  }
  const qint64 now = platform::Clock::nowMs();
  Json record = Json::object();
  // Without a hash the id is made from the local clock, for example `rx-1700000000000`, and
  // `tx_hash` below stays empty.
  record["tx_id"] = toStd(hash.isEmpty() ? QString::fromUtf8("rx-") + QString::number(now) : hash);
  record["type"] = "received";
  record["amount_seeds"] = seeds;
  record["counterparty_id"] = toStd(sender);
  record["tx_hash"] = toStd(hash);
  // The node's time wins; the local clock fills in when the notice carries none.
  record["timestamp"] = integer(notice, "timestamp").value_or(now);
  record["status"] = "confirmed";
  record["relay_id"] = toStd(RelayConnector::currentRelayId());
  record["answered_by"] = "";
  // These are copied only when filled, so a record without the key means the notice gave no value.
  for (const char* key : {"source", "order_id", "memo"}) {
    const QString value = jsonText(notice, key);
    if (!value.isEmpty()) record[key] = toStd(value);
  }
  // Saved before either signal, so a listener that reloads the list finds the new record.
  co_await TransactionStore::save(std::move(record));
  MessageEvents::notifyTransactionsChanged();
  Q_EMIT events().transferRecorded({sender, seeds, hash, jsonText(notice, "source")});
}

// Accepts three payload forms: a sealed envelope, which is stored unopened; a JSON object with its
// own text and perhaps an order id; and anything else, taken whole as the message text.
QCoro::Task<void> InboundIntake::handleMessageIncoming(Json notice) {
  const QString payload = jsonText(notice, "encrypted_payload");
  const QString messageId = jsonText(notice, "message_id");
  QString contentType = jsonText(notice, "message_type");
  if (contentType.isEmpty()) contentType = QString::fromUtf8("text");
  const qint64 sentAt = integer(notice, "sent_at").value_or(platform::Clock::nowMs());
  const bool encrypted = MessageEncryptor::isEncryptedEnvelope(toStd(payload));

  QString sender;
  QString body;
  QString order;
  if (encrypted) {
    sender = jsonText(notice, "from_quendal_id");
    body = QString::fromUtf8("[Encrypted message]");
  } else if (auto parsed = json::parse(toStd(payload)); parsed && parsed->is_object()) {
    sender = jsonText(*parsed, "from");
    body = jsonText(*parsed, "text");
    order = jsonText(*parsed, "exchange_order_id");
  } else {
    sender = jsonText(notice, "from_quendal_id");
    body = payload;
  }
  // An order id inside the payload takes precedence; the frame's own serves for sealed or bare
  // payloads and for JSON without one.
  if (order.isEmpty()) order = jsonText(notice, "exchange_order_id");
  // Without a sender there is no conversation to file under, so the notice is dropped before any
  // database call.
  if (sender.isEmpty() || messageId.isEmpty()) co_return;
  try {
    // Leaving here means a blocked sender's message is neither stored nor signalled.
    if (co_await ContactsDb::isContactBlocked(sender)) co_return;
  } catch (const std::exception& error) {
    // An unreadable block list blocks nobody.
    diagLine(QString::fromUtf8("[MSG] block list unreadable: ") + QString::fromUtf8(error.what()));
  }

  const QString ownId = co_await RelayConnector::ownCitizenId();
  LocalMessage message;
  message.id = messageId;
  message.fromQuendalId = sender;
  message.toQuendalId = ownId;
  message.contentType = contentType;
  message.encryptedContent = payload;
  message.status = MessageStatus::delivered;
  // `sentAt` is the node's time where the notice gives one, while `deliveredAt` is the moment of
  // arrival on this device.
  message.sentAt = sentAt;
  message.deliveredAt = platform::Clock::nowMs();
  try {
    if (!order.isEmpty()) {
      // A trade chat lives in its order's conversation and nowhere else.
      message.conversationId = QString::fromUtf8("xchg_") + order;
      message.decryptedContent = body;
      co_await ContactsDb::saveMessage(message);
      // Leaves before the preview, the unread handling and the change notice, which concern direct
      // conversations only.
      co_return;
    }
    message.conversationId = ConversationUtils::conversationId(sender, ownId);
    // Only unsealed text fills the readable field; a sealed message or another content type keeps
    // just its payload in `encryptedContent`.
    if (!encrypted && contentType == QString::fromUtf8("text")) message.decryptedContent = body;
    QString preview;
    if (encrypted) {
      preview = QString::fromUtf8("[Encrypted message]");
    } else if (contentType == QString::fromUtf8("text") && !body.isEmpty()) {
      preview = body;
    } else {
      // An unsealed message of type `image` previews as `[image]`, and a text message with an
      // empty body as `[text]`.
      preview = QString::fromUtf8("[") + contentType + QString::fromUtf8("]");
    }
    // Filing has to come before clearUnread, or this message would still count as unread in a
    // conversation that is open.
    co_await ContactsDb::fileIncomingMessage(message, PalmNameEngine::fallbackName(sender),
                                             preview);
    // The open conversation shows the message as it arrives: nothing is left unread.
    if (sender == MessageEvents::openConversationPeerId()) {
      co_await ContactsDb::clearUnread(message.conversationId);
    }
    MessageEvents::notifyConversationChanged();
  } catch (const std::exception& error) {
    diagLine(QString::fromUtf8("[MSG] storing an incoming message failed: ") +
             QString::fromUtf8(error.what()));
  }
  // Announced even when filing failed: the citizen still learns that something arrived. A trade
  // chat belongs to its order's screen and is never announced here.
  if (order.isEmpty())
    Q_EMIT events().messageFiled({sender, messageId, body, contentType, encrypted});
}

}  // namespace mox::sdk
