#pragma once
// The app's messaging database, `mox_contacts.db` in the databases folder: contacts, the
// conversation list with unread counts, every direct message (its payload and, once opened,
// its text) and the outbox. Opened lazily on the SQLite worker, created or upgraded to
// version 6 on opening, and kept until closeDb (restore and reset close it before they replace
// or delete the file).
//
// Every operation is one job on the SqliteWorker, in call order, with bound values, and every
// operation that writes is one transaction: it happens whole or not at all. Database errors
// reach the caller as exceptions.

#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "messaging/contact_records.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace contacts_db_detail {
struct State;
}  // namespace contacts_db_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::contacts_db_detail::State>;

namespace mox::sdk {

class ContactsDb {
 public:
  // The state behind these functions (the open file, the envelope opener); the start-up owns one.
  using Instance = platform::Owned<contacts_db_detail::State>;

  static constexpr int kSchemaVersion = 6;
  static constexpr const char* kFileName = "mox_contacts.db";
  static constexpr qint64 kOutboxLifetimeMs = 604'800'000;  // seven days, recorded only

  // The file's path under the current databases folder.
  static QString path();

  static QCoro::Task<void> closeDb();

  // ---- messages and conversations
  // The message row and its conversation (preview: the stored opened text, else "[type]").
  static QCoro::Task<void> saveMessage(LocalMessage message);
  // A message that arrived: the sender as a contact (nickname, last contact now), the message
  // row, its conversation with `preview`, and one more unread.
  static QCoro::Task<void> fileIncomingMessage(LocalMessage message, QString senderNickname,
                                               QString preview);
  // Opens stored envelopes of one peer: for each envelope, in order, its text, or nothing where
  // it cannot be opened (yet). The messaging layer installs it, since it holds the connection
  // (the peer's key) and the own key; without one, envelopes stay as they are.
  using EnvelopeOpener = std::function<QCoro::Task<std::vector<std::optional<QString>>>(
      QString peerId, std::vector<QString> envelopes)>;
  static void setEnvelopeOpener(EnvelopeOpener opener);
  // The conversation's messages, oldest first. Messages holding an envelope and no opened text
  // (stored while no conversation was open) are handed to the opener; what it opens is written
  // back, so each is opened once. An opener failure leaves the messages sealed.
  static QCoro::Task<std::vector<LocalMessage>> getMessages(QString conversationId);
  // Sets the status (only forward: a delivered message never reads as relayed again) and the
  // given times.
  static QCoro::Task<void> updateMessageStatus(QString messageId, QString status,
                                               std::optional<qint64> deliveredAt = std::nullopt,
                                               std::optional<qint64> readAt = std::nullopt);
  static QCoro::Task<void> updateMessageReactions(QString messageId, Reactions reactions);
  static QCoro::Task<void> updateMessageDecrypted(QString messageId, QString text);
  static QCoro::Task<void> upsertConversation(QString conversationId, qint64 lastMessageAt,
                                              QString participantId, QString preview);
  static QCoro::Task<std::vector<Conversation>> getConversations();
  static QCoro::Task<void> incrementUnread(QString conversationId);
  static QCoro::Task<void> clearUnread(QString conversationId);
  // The conversation's messages and its row, from this device only (queued outbox rows stay).
  static QCoro::Task<void> deleteConversation(QString conversationId);

  // ---- contacts
  static QCoro::Task<void> recordInteraction(QString nickname, QString quendalId);
  static QCoro::Task<void> ensureContact(QString quendalId);
  static QCoro::Task<std::optional<Contact>> getContact(QString quendalId);
  static QCoro::Task<std::vector<Contact>> getContacts(QString query = {});
  static QCoro::Task<std::vector<Contact>> getBlockedContacts();
  static QCoro::Task<bool> isContactBlocked(QString quendalId);
  static QCoro::Task<void> blockContact(QString quendalId);
  static QCoro::Task<void> unblockContact(QString quendalId);
  static QCoro::Task<void> removeContact(QString quendalId);
  static QCoro::Task<void> toggleFavourite(QString quendalId);
  static QCoro::Task<void> updateContactLabel(QString quendalId, std::optional<QString> label);
  // Writes every contact listed under "contacts" in one transaction; a malformed element or an
  // unknown column fails the whole import and nothing is written.
  static QCoro::Task<void> importAll(json::Json data);

  // ---- outbox rows
  static QCoro::Task<void> addToOutbox(QString contentType, QString content, QString messageId,
                                       QString recipientId);
  static QCoro::Task<std::vector<json::Json>> getOutboxForRecipient(QString recipientId);
  static QCoro::Task<std::vector<json::Json>> getAllOutboxQueued();
  static QCoro::Task<void> markOutboxDelivered(QString messageId);
  static QCoro::Task<void> updateOutboxContent(QString messageId, QString content);

 private:
  friend struct ContactsDbTestAccess;
  // Runs `job` with the open database, as one job of the worker.
  static QCoro::Task<void> _withDatabase(std::function<void(sqlite::Database&)> job);
};

}  // namespace mox::sdk
