/*
 * Stores outgoing rows in the database and moves them to the node when their recipient shows up.
 * Queueing writes a row, then goes through `_addWatch`; a handshake signal clears the watch set
 * and reaches `_addWatch` again through `retryAll`. A presence signal runs `onCitizenOnline`,
 * which reads that recipient's rows under a lock and passes them one by one to `_retryMessage`.
 * These paths share one `State`, so its owner must exist before any of them runs. Until `attach`
 * supplies a link, rows are stored but no frame leaves.
 */
#include "messaging/outbox_manager.h"

#include <QSet>

#include <exception>
#include <map>
#include <vector>

#include "messaging/contact_records.h"
#include "messaging/contacts_db.h"
#include "messaging/message_encryptor.h"
#include "messaging/message_key_manager.h"
#include "platform/async_mutex.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"

namespace mox::sdk::outbox_manager_detail {
struct State {
  // Coroutines copy this pointer before they await, so a link replaced by `attach` in the meantime
  // stays alive until they finish with it.
  std::shared_ptr<RelayLink> activeLink;
  std::vector<QMetaObject::Connection> linkConnections;
  // Recipients whose watch was written to the node and whose presence notice has not come yet.
  QSet<QString> watchedRecipients;
  // One pass at a time per recipient, so overlapping notices never send a row twice.
  std::map<QString, std::shared_ptr<platform::AsyncMutex>> passLocks;
  OutboxEvents events;

  // The link is shared and can outlive this state, while its handlers look the state up when they
  // fire. Cutting the connections here keeps a late signal from running them after the state is
  // gone.
  ~State() {
    for (const auto& connection : linkConnections) QObject::disconnect(connection);
  }
};
}  // namespace mox::sdk::outbox_manager_detail

template class mox::platform::Owned<mox::sdk::outbox_manager_detail::State>;

namespace mox::sdk {
namespace {

using json::Json;

outbox_manager_detail::State& state() {
  return OutboxManager::Instance::current();
}

void log(const QString& message) {
  platform::diagLine(QStringLiteral("[OUTBOX] ") + message);
}

QString errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// The first call for a recipient finds an empty pointer in the map and fills it; later calls get
// the same mutex. Entries are not removed while the state lives, so two passes for one recipient
// cannot end up with different locks.
std::shared_ptr<platform::AsyncMutex> passLockFor(const QString& recipient) {
  auto& lock = state().passLocks[recipient];
  if (!lock) lock = std::make_shared<platform::AsyncMutex>();
  return lock;
}

using platform::jsonText;

// After a handshake the new node knows none of our watches: forget them and register every
// recipient with waiting rows again.
QCoro::Task<void> rearmAfterHandshake() {
  // Must come before `retryAll`: `_addWatch` returns early for a recipient still in the set, and
  // the new node would then get no watch for it.
  state().watchedRecipients.clear();
  co_await OutboxManager::retryAll();
}

// Opens one peer's stored envelopes with the active link's key look-up; nothing where a key
// is missing or an envelope does not open.
QCoro::Task<std::vector<std::optional<QString>>> openStoredEnvelopes(
    QString peerId, std::vector<QString> envelopes) {
  // The result has the size and order of the input, and a failed envelope leaves its own slot
  // empty. With three envelopes of which the second does not open, the caller gets text, nothing,
  // text.
  std::vector<std::optional<QString>> opened(envelopes.size());
  auto link = state().activeLink;
  if (!link) co_return opened;
  auto lookup = link->lookupMessagingKey(peerId);
  const std::optional<QString> peerKey = co_await std::move(lookup);
  if (!peerKey || peerKey->isEmpty()) co_return opened;
  auto reading = MessageKeyManager::getPrivateKeyBytes();
  std::optional<crypto::Bytes> ownKey = co_await std::move(reading);
  if (!ownKey) co_return opened;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    const auto text = MessageEncryptor::decryptEnvelope(
        envelopes[i].toStdString(), crypto::asBytes(*ownKey), peerKey->toStdString());
    if (text) opened[i] = QString::fromStdString(*text);
  }
  // Overwrites this copy of the private key, since freeing the buffer alone would leave the bytes
  // in memory.
  crypto::wipe(*ownKey);
  co_return opened;
}

}  // namespace

OutboxEvents* OutboxManager::citizenOnlineStream() {
  // Points into the state, so the pointer is valid only as long as the state lives.
  return &state().events;
}

void OutboxManager::attach(std::shared_ptr<RelayLink> link) {
  auto& s = state();
  // Old connections go first; otherwise attaching the same link twice would run each handler twice
  // per signal, and a replaced link could still trigger passes.
  for (const auto& connection : s.linkConnections) QObject::disconnect(connection);
  s.linkConnections.clear();
  s.activeLink = std::move(link);
  ContactsDb::setEnvelopeOpener(s.activeLink ? ContactsDb::EnvelopeOpener(openStoredEnvelopes)
                                             : ContactsDb::EnvelopeOpener());
  if (!s.activeLink) return;
  RelayLink* raw = s.activeLink.get();
  // The link is also the context object, so Qt drops the connection when the link is destroyed.
  // The handler cannot await, hence the detached coroutine. Attaching sends nothing by itself: a
  // handshake that completed earlier is not replayed here.
  s.linkConnections.push_back(QObject::connect(raw, &RelayLink::handshakeCompleted, raw, [] {
    platform::Background::detach(rearmAfterHandshake(), "OUTBOX");
  }));
  s.linkConnections.push_back(QObject::connect(
      raw, &RelayLink::citizenOnline, raw,
      [](const QString& id) { platform::Background::detach(onCitizenOnline(id), "OUTBOX"); }));
}

QCoro::Task<void> OutboxManager::queueMessage(QString contentType, QString payload,
                                              QString messageId, QString recipientId) {
  // The row is stored before the watch is requested, so a notice that comes at once already finds
  // it. If storing throws, no watch is requested.
  co_await ContactsDb::addToOutbox(contentType, payload, messageId, recipientId);
  co_await _addWatch(recipientId);
  log(QStringLiteral("Queued ") + messageId + QStringLiteral(" for ") + recipientId);
}

QCoro::Task<void> OutboxManager::queueAwaitingKey(QString messageId, QString text,
                                                  QString recipientId, QString contentType) {
  // The marker in front of the text is what `_retryMessage` tests to tell unsealed rows from
  // envelopes: "hi" is stored as "__AWAITING_KEY__:hi".
  co_await ContactsDb::addToOutbox(contentType, QString::fromLatin1(kAwaitingKeyMarker) + text,
                                   messageId, recipientId);
  co_await _addWatch(recipientId);
  log(QStringLiteral("Queued ") + messageId + QStringLiteral(" awaiting E2E key from ") +
      recipientId);
}

QCoro::Task<void> OutboxManager::retryAll() {
  std::vector<Json> rows;
  std::exception_ptr failure;
  try {
    rows = co_await ContactsDb::getAllOutboxQueued();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log(QStringLiteral("Watch add error: ") + errorText(failure));
    co_return;
  }
  // One watch covers all rows of a recipient, so rows for A, B, A give two calls, in the order
  // first seen.
  QStringList recipients;
  for (const Json& row : rows) {
    const QString to = jsonText(row, "to_quendal_id");
    if (!recipients.contains(to)) recipients.append(to);
  }
  for (const QString& to : recipients) co_await _addWatch(to);
}

QCoro::Task<void> OutboxManager::onCitizenOnline(QString quendalId) {
  log(quendalId + QStringLiteral(" came online — retrying outbox…"));
  // Done before any row is sent, so that a failed send can register a fresh watch through
  // `_addWatch` instead of being turned away as already watched.
  state().watchedRecipients.remove(quendalId);
  Q_EMIT citizenOnlineStream()->citizenOnline(quendalId);

  const auto lock = passLockFor(quendalId);
  // Held until the coroutine ends, across all sends of this pass; a second notice waits here and
  // then reads what is left.
  auto guard = co_await lock->lock();
  std::vector<Json> rows;
  std::exception_ptr failure;
  try {
    // Read under the lock: a pass that just finished has already marked its rows delivered.
    rows = co_await ContactsDb::getOutboxForRecipient(quendalId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log(QStringLiteral("Retry error: ") + errorText(failure));
    co_return;
  }
  // Awaiting each row before the next keeps the order of the query. `_retryMessage` catches its
  // own errors, so one failing row does not stop those behind it.
  for (const Json& row : rows) co_await _retryMessage(row);
}

// Tries one row once. The row leaves the queue only after a successful reply; any other way out
// leaves it for a later notice.
QCoro::Task<void> OutboxManager::_retryMessage(Json row) {
  const QString id = jsonText(row, "id");
  const QString to = jsonText(row, "to_quendal_id");
  std::exception_ptr failure;
  try {
    auto link = state().activeLink;
    if (!link) co_return;
    // The outcome is not checked: with the link still closed, `sendAndWait` gives nothing and the
    // row takes the failure branch below.
    if (!link->isConnected()) co_await link->ensureConnected();
    QString content = jsonText(row, "encrypted_content");
    const QString marker = QString::fromLatin1(kAwaitingKeyMarker);
    if (content.startsWith(marker)) {
      const QString text = content.mid(marker.size());
      const auto peerKey = co_await link->lookupMessagingKey(to);
      if (!peerKey || peerKey->isEmpty()) {
        // The notice that led here used up the watch, so a new one is needed for the next chance
        // to find the key.
        co_await _addWatch(to);
        co_return;
      }
      const auto ownKey = co_await MessageKeyManager::getPrivateKeyBytes();
      if (!ownKey) co_return;
      const auto sealed = MessageEncryptor::encrypt(crypto::asBytes(*ownKey), text.toStdString(),
                                                    peerKey->toStdString());
      if (!sealed) co_return;
      content = QString::fromStdString(*sealed);
      // Saved before sending, so the row no longer holds plain text and a repeat after a lost
      // reply sends the same envelope without another key look-up.
      co_await ContactsDb::updateOutboxContent(id, content);
    }

    Json frame = Json::object();
    frame["type"] = "MESSAGE_SEND";
    frame["to_quendal_id"] = to.toStdString();
    frame["encrypted_payload"] = content.toStdString();
    frame["message_type"] = json::getString(row, "content_type");
    frame["message_id"] = id.toStdString();
    // Matching on the message ID keeps a reply to another message from being taken for this one.
    const auto reply =
        co_await link->sendAndWait(std::move(frame), QStringLiteral("MESSAGE_SEND_RESULT"),
                                   kSendTimeout, QStringLiteral("message_id"), id);
    if (reply && json::getBool(*reply, "success")) {
      // The outbox row is settled first: if the status update after it throws, the message is
      // still not sent again.
      co_await ContactsDb::markOutboxDelivered(id);
      co_await ContactsDb::updateMessageStatus(id, MessageStatus::delivered,
                                               platform::Clock::nowMs());
      Json unwatch = Json::object();
      unwatch["type"] = "WATCH_REMOVE";
      unwatch["watching_quendal_id"] = to.toStdString();
      link->sendRaw(std::move(unwatch));
      // Comes after the status was written, so a listener that reloads the message now sees it as
      // delivered.
      Q_EMIT citizenOnlineStream()->citizenOnline(to);
      log(QStringLiteral("Delivered ") + id);
    } else {
      // Reached both when the node reports failure and when no reply came within the ten seconds.
      co_await _addWatch(to);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log(QStringLiteral("Retry error: ") + errorText(failure));
}

QCoro::Task<void> OutboxManager::_addWatch(QString quendalId) {
  if (state().watchedRecipients.contains(quendalId)) co_return;
  // Inserted before the first await, so an overlapping call for the same recipient returns early
  // instead of writing a second frame. The entry is provisional until `written` is known.
  state().watchedRecipients.insert(quendalId);
  bool written = false;
  std::exception_ptr failure;
  try {
    auto link = state().activeLink;
    if (link) {
      if (!link->isConnected()) co_await link->ensureConnected();
      Json frame = Json::object();
      frame["type"] = "WATCH_ADD";
      frame["watching_quendal_id"] = quendalId.toStdString();
      const QString ownId = platform::Preferences::getString(QStringLiteral("quendal_id"));
      if (!ownId.isEmpty()) frame["watcher_quendal_id"] = ownId.toStdString();
      // Stays false without a link or after an exception, and the entry is then taken back at the
      // end.
      written = link->sendRaw(std::move(frame));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log(QStringLiteral("Watch add error: ") + errorText(failure));
  // A watch that never reached the node must be sent again at the next handshake or attempt.
  if (!written) state().watchedRecipients.remove(quendalId);
}

}  // namespace mox::sdk
