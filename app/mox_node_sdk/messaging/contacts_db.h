#pragma once
// The app's messaging database, `mox_contacts.db` in the databases folder: contacts, the
// conversation list with unread counts, every direct message (its payload and, once opened,
// its text) and the outbox. Opened lazily on the SQLite worker, created or upgraded to
// version 6 on opening, and kept until closeDb (restore and reset close it before they replace
// or delete the file).
//
// Every operation runs its statements on the SqliteWorker, in call order, with bound values.
// Database errors reach the caller as exceptions.

#include <QString>

#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "messaging/contact_records.h"
#include "platform/sqlite_worker.h"

namespace mox::sdk {

class ContactsDb {
 public:
  static constexpr int kSchemaVersion = 6;
  static constexpr const char* kFileName = "mox_contacts.db";
  static constexpr qint64 kOutboxLifetimeMs = 604'800'000;  // seven days, recorded only

  // The file's path under the current databases folder.
  static QString path();

  // Runs `job` on the worker with the open database (opening it first when needed); for
  // statements of a screen's own, such as deleting a conversation with its messages.
  template <class T>
  static QCoro::Task<T> db(std::function<T(sqlite::Database&)> job);
  static QCoro::Task<void> closeDb();

  // ---- messages and conversations
  static QCoro::Task<void> saveMessage(LocalMessage message);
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
  // The open database; must run on the worker.
  static sqlite::Database& _open(const std::string& path);
};

template <class T>
QCoro::Task<T> ContactsDb::db(std::function<T(sqlite::Database&)> job) {
  // Built as a named object: g++ 12 destroys temporaries of a co_await expression twice.
  std::function<T()> bound = [file = path().toStdString(), job = std::move(job)]() -> T {
    return job(_open(file));
  };
  if constexpr (std::is_void_v<T>) {
    co_await platform::SqliteWorker::instance().run<T>(std::move(bound));
  } else {
    T result = co_await platform::SqliteWorker::instance().run<T>(std::move(bound));
    co_return result;
  }
}

}  // namespace mox::sdk
