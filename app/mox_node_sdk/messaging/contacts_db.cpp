/*
 * Stores contacts, conversations, messages and queued outgoing messages in one SQLite file.
 * Operations copy their arguments into a job for the worker database: read runs a query, write
 * wraps the job in a transaction, and records are built from the returned rows back in the
 * coroutine. The schema is created or upgraded by prepare, which State hands to the worker
 * database. Saving a message again neither lowers its status rank nor replaces opened text with
 * nothing. getMessages also opens sealed messages through the installed opener and stores the
 * text.
 */
#include "messaging/contacts_db.h"

#include <QDir>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "messaging/message_encryptor.h"
#include "messaging/palm_name_engine.h"
#include "platform/app_paths.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/owned_state_impl.h"
#include "platform/worker_database.h"

namespace mox::sdk {
namespace {

using json::Json;
using sqlite::Database;
const QString kTag = QStringLiteral("CONTACTS");


// Used only for a file at version 0; older files go through upgrade instead. A column added here
// therefore needs a step there too, and a higher kSchemaVersion, or existing files will lack it.
constexpr const char* kCreateSchema = R"sql(
CREATE TABLE contacts (
  quendal_id TEXT PRIMARY KEY,
  nickname TEXT NOT NULL,
  custom_label TEXT DEFAULT NULL,
  first_contact_at INTEGER NOT NULL,
  last_contact_at INTEGER NOT NULL,
  is_favourite INTEGER DEFAULT 0,
  is_blocked INTEGER DEFAULT 0
);
CREATE TABLE conversations (
  id TEXT PRIMARY KEY,
  participant_id TEXT NOT NULL,
  last_message_preview TEXT DEFAULT NULL,
  last_message_at INTEGER DEFAULT NULL,
  unread_count INTEGER DEFAULT 0
);
CREATE TABLE messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  from_quendal_id TEXT NOT NULL,
  to_quendal_id TEXT DEFAULT NULL,
  content_type TEXT NOT NULL,
  encrypted_content TEXT NOT NULL,
  decrypted_content TEXT DEFAULT NULL,
  status TEXT DEFAULT 'sending',
  sent_at INTEGER NOT NULL,
  delivered_at INTEGER DEFAULT NULL,
  read_at INTEGER DEFAULT NULL,
  reply_to_id TEXT DEFAULT NULL,
  reactions TEXT DEFAULT '{}'
);
CREATE TABLE outbox (
  id TEXT PRIMARY KEY,
  to_quendal_id TEXT NOT NULL,
  encrypted_content TEXT NOT NULL,
  content_type TEXT NOT NULL,
  queued_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  retry_count INTEGER DEFAULT 0,
  last_retry_at INTEGER DEFAULT NULL,
  status TEXT DEFAULT 'queued'
);
CREATE INDEX idx_msg_conv ON messages(conversation_id, sent_at);
CREATE INDEX idx_outbox_to ON outbox(to_quendal_id, status);
)sql";

// The status order of MessageStatus::rank, for statements that must not move a status back.
#define MOX_STATUS_RANK(expr)                                   \
  "(CASE COALESCE(" expr                                        \
  ", 'sending') WHEN 'sending' THEN 0 WHEN 'delivered' THEN 2 " \
  "WHEN 'read' THEN 3 ELSE 1 END)"

// Adds a column that an earlier build may already have added; any other failure stands.
void addColumnOnce(Database& db, const char* sql) {
  // SQLite has no ADD COLUMN IF NOT EXISTS, so a column that is already there is recognised by the
  // error text.
  try {
    db.exec(sql);
  } catch (const sqlite::Error& error) {
    if (std::string_view(error.what()).find("duplicate column name") == std::string_view::npos) {
      throw;
    }
  }
}

// Older builds could open a second conversation with the same participant: keep each
// participant's newest and move the others' messages into it.
void mergeDuplicateConversations(Database& db) {
  try {
    sqlite::Transaction step(db);
    // The order does the work: rows of one participant are adjacent, newest first, so the first of
    // each run is kept. SQLite sorts NULL last in descending order, so an undated conversation is
    // kept only if none of that participant's has a time.
    const auto rows = db.query(
        "SELECT id, participant_id, last_message_at FROM conversations "
        "ORDER BY participant_id ASC, last_message_at DESC");
    std::string participant;
    std::string kept;
    bool first = true;
    for (const Json& row : rows) {
      const std::string id = row.at("id").get<std::string>();
      const std::string who = row.at("participant_id").get<std::string>();
      // Example: rows (c1, A, 200), (c2, A, 100), (c3, B, 50) keep c1 and c3; c2's messages move
      // to c1 and c2 is deleted. The first flag is needed because an empty participant_id would
      // otherwise match the initial empty string.
      if (first || who != participant) {
        first = false;
        participant = who;
        kept = id;
        continue;
      }
      db.execute("UPDATE messages SET conversation_id = ?1 WHERE conversation_id = ?2", kept, id);
      db.execute("DELETE FROM conversations WHERE id = ?1", id);
    }
    step.commit();
  } catch (const std::exception& error) {
    // The merge is a tidy-up: a failure leaves the conversations as they were.
    platform::diag(kTag, QStringLiteral("duplicate conversations not merged: ") +
                             QString::fromUtf8(error.what()));
  }
}

// The steps add up and are not alternatives: from 3 adds display_name, alias and reactions but
// does not merge, while from 1 runs them all.
void upgrade(Database& db, int from) {
  if (from < 2) db.exec("ALTER TABLE contacts ADD COLUMN is_blocked INTEGER DEFAULT 0");
  // Kept for files that older builds read; nothing reads or writes these two any more.
  if (from < 4) addColumnOnce(db, "ALTER TABLE contacts ADD COLUMN display_name TEXT DEFAULT ''");
  if (from < 5) addColumnOnce(db, "ALTER TABLE contacts ADD COLUMN alias TEXT DEFAULT ''");
  if (from < 6) addColumnOnce(db, "ALTER TABLE messages ADD COLUMN reactions TEXT DEFAULT '{}'");
  if (from < 3) mergeDuplicateConversations(db);
}

// The columns an imported contact may carry: keys of a backup file become column names only
// through this list.
constexpr std::array<const char*, 7> kContactColumns = {
    "quendal_id",      "nickname",     "custom_label", "first_contact_at",
    "last_contact_at", "is_favourite", "is_blocked"};

// One row that does not fit its record throws, so the whole list fails rather than skipping it.
template <class Record>
std::vector<Record> records(const std::vector<Json>& rows) {
  std::vector<Record> out;
  out.reserve(rows.size());
  for (const Json& row : rows) out.push_back(Record::fromRow(row));
  return out;
}

std::string text(const QString& value) {
  return value.toStdString();
}

std::optional<std::string> text(const std::optional<QString>& value) {
  if (!value) return std::nullopt;
  return value->toStdString();
}

// A single migration step leads from any older version to the current one, so the starting version
// is read first and handed to the step. SQLite reports 0 for a file that never had a version set,
// which here means new.
void prepare(Database& db) {
  const int from = db.userVersion();
  sqlite::migrate(db, {sqlite::Migration{ContactsDb::kSchemaVersion, "", [from](Database& d) {
                                           if (from == 0) {
                                             d.exec(kCreateSchema);
                                           } else {
                                             upgrade(d, from);
                                           }
                                         }}});
}

}  // namespace
}  // namespace mox::sdk

namespace mox::sdk::contacts_db_detail {
struct State {
  platform::WorkerDatabase database{[] { return ContactsDb::path(); }, prepare};
  // Set and used on the app's event loop.
  ContactsDb::EnvelopeOpener envelopeOpener;
};
}  // namespace mox::sdk::contacts_db_detail

template class mox::platform::Owned<mox::sdk::contacts_db_detail::State>;

namespace mox::sdk {
namespace {

platform::WorkerDatabase& database() {
  return ContactsDb::Instance::current().database;
}

// One job of the worker that only reads.
template <class T>
QCoro::Task<T> read(std::function<T(Database&)> job) {
  T result = co_await database().run<T>(std::move(job));
  co_return result;
}

// One job of the worker, one transaction: the statements of an operation land together.
QCoro::Task<void> write(std::function<void(Database&)> job) {
  // If job throws, commit is not reached and the exception goes on to the caller of write, so an
  // operation is stored whole or not at all.
  std::function<void(Database&)> whole = [job = std::move(job)](Database& d) {
    sqlite::Transaction transaction(d);
    job(d);
    transaction.commit();
  };
  co_await database().run<void>(std::move(whole));
}

// The message row; a replacement never wipes text already opened and never moves the status
// back.
void writeMessage(Database& d, const Json& row) {
  // On a repeated id, an incoming 'sent' (1) leaves a stored 'read' (3) alone, while 'sent'
  // replaces 'queued', as both rank 1. COALESCE keeps opened text and times when the new row has
  // null there. Reactions, sender and sealed content are taken from the new row as they come.
  d.execute(
      "INSERT INTO messages (id, conversation_id, from_quendal_id, to_quendal_id, "
      "content_type, encrypted_content, decrypted_content, status, sent_at, delivered_at, "
      "read_at, reply_to_id, reactions) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12, ?13) ON CONFLICT(id) DO UPDATE SET conversation_id = excluded.conversation_id, "
      "from_quendal_id = excluded.from_quendal_id, to_quendal_id = excluded.to_quendal_id, "
      "content_type = excluded.content_type, encrypted_content = excluded.encrypted_content, "
      "decrypted_content = COALESCE(excluded.decrypted_content, messages.decrypted_content), "
      "status = CASE WHEN " MOX_STATUS_RANK("excluded.status") " >= " MOX_STATUS_RANK(
          "messages.status") " THEN excluded.status ELSE messages.status END, "
                             "sent_at = excluded.sent_at, "
                             "delivered_at = COALESCE(excluded.delivered_at, messages.delivered_at), "
                             "read_at = COALESCE(excluded.read_at, messages.read_at), "
                             "reply_to_id = excluded.reply_to_id, reactions = excluded.reactions",
      row.at("id"), row.at("conversation_id"), row.at("from_quendal_id"), row.at("to_quendal_id"),
      row.at("content_type"), row.at("encrypted_content"), row.at("decrypted_content"),
      row.at("status"), row.at("sent_at"), row.at("delivered_at"), row.at("read_at"),
      row.at("reply_to_id"), row.at("reactions"));
}

// Insert and update are separate so that an existing conversation keeps its unread_count: the
// insert does nothing when the id exists, and the update then sets the other fields in both cases.
// Time and preview are written as the caller gives them.
void writeConversation(Database& d, const std::string& id, const std::string& participant,
                       std::int64_t lastMessageAt, const std::string& preview) {
  d.execute(
      "INSERT OR IGNORE INTO conversations (id, participant_id, unread_count) VALUES (?1, ?2, 0)",
      id, participant);
  d.execute(
      "UPDATE conversations SET participant_id = ?2, last_message_preview = ?3, "
      "last_message_at = ?4 WHERE id = ?1",
      id, participant, preview, lastMessageAt);
}

// A known contact gets the new nickname and last contact time; first_contact_at, custom_label and
// the flags stay. For a new one ?3 fills both times, so they start equal.
void writeInteraction(Database& d, const std::string& nickname, const std::string& id,
                      std::int64_t now) {
  d.execute(
      "INSERT INTO contacts (quendal_id, nickname, first_contact_at, last_contact_at) "
      "VALUES (?1, ?2, ?3, ?3) ON CONFLICT(quendal_id) DO UPDATE SET "
      "nickname = excluded.nickname, last_contact_at = excluded.last_contact_at",
      id, nickname, now);
}

}  // namespace

QString ContactsDb::path() {
  return QDir(platform::AppPaths::moxDatabasesDir()).filePath(QString::fromLatin1(kFileName));
}

QCoro::Task<void> ContactsDb::closeDb() {
  co_await database().close();
}

// Runs the job without the transaction that write adds; a job that needs one must open it itself.
QCoro::Task<void> ContactsDb::_withDatabase(std::function<void(Database&)> job) {
  co_await database().run<void>(std::move(job));
}

// ---- messages and conversations ---------------------------------------------------------

QCoro::Task<void> ContactsDb::saveMessage(LocalMessage message) {
  const Json row = message.toRow();
  const std::string participant = text(message.toQuendalId.value_or(message.fromQuendalId));
  // Shown when no opened text is stored: content type image gives [image].
  const std::string fallbackPreview = "[" + text(message.contentType) + "]";
  const std::int64_t sentAt = message.sentAt;
  const std::string conversationId = text(message.conversationId);
  std::function<void(Database&)> job = [row, participant, fallbackPreview, sentAt,
                                        conversationId](Database& d) {
    // The message goes first because the query below must see the merged row: if this record has
    // no text, the row may still hold text opened earlier.
    writeMessage(d, row);
    // The preview shows the opened text as stored, which may be older than this record.
    const auto stored =
        d.queryOne("SELECT decrypted_content FROM messages WHERE id = ?1", row.at("id"));
    std::string preview = fallbackPreview;
    if (stored && (*stored)["decrypted_content"].is_string()) {
      preview = (*stored)["decrypted_content"].get<std::string>();
    }
    writeConversation(d, conversationId, participant, sentAt, preview);
  };
  co_await write(std::move(job));
}

QCoro::Task<void> ContactsDb::fileIncomingMessage(LocalMessage message, QString senderNickname,
                                                  QString preview) {
  const Json row = message.toRow();
  const std::int64_t now = platform::Clock::nowMs();
  std::function<void(Database&)> job = [row, sender = text(message.fromQuendalId),
                                        nickname = text(senderNickname),
                                        conversationId = text(message.conversationId),
                                        sentAt = std::int64_t(message.sentAt),
                                        preview = text(preview), now](Database& d) {
    // Contact, message, conversation and count share one transaction, so an unread count does not
    // appear without its message.
    writeInteraction(d, nickname, sender, now);
    writeMessage(d, row);
    writeConversation(d, conversationId, sender, sentAt, preview);
    // Must follow writeConversation, since the UPDATE needs the row: a new conversation is
    // inserted with 0 and becomes 1 here.
    d.execute("UPDATE conversations SET unread_count = COALESCE(unread_count, 0) + 1 WHERE id = ?1",
              conversationId);
  };
  co_await write(std::move(job));
}

// Replaces the opener for later loads; a getMessages call that has already copied the old one goes
// on with it.
void ContactsDb::setEnvelopeOpener(EnvelopeOpener opener) {
  ContactsDb::Instance::current().envelopeOpener = std::move(opener);
}

QCoro::Task<std::vector<LocalMessage>> ContactsDb::getMessages(QString conversationId) {
  std::function<std::vector<Json>(Database&)> job = [id = text(conversationId)](Database& d) {
    return d.query("SELECT * FROM messages WHERE conversation_id = ?1 ORDER BY sent_at ASC", id);
  };
  const auto rows = co_await read<std::vector<Json>>(std::move(job));
  std::vector<LocalMessage> messages = records<LocalMessage>(rows);
  const EnvelopeOpener opener = Instance::current().envelopeOpener;
  // Without an opener the sealed messages are returned as they are, with no text.
  if (!opener) co_return messages;

  // Sealed messages grouped by the other side of the conversation, so each peer's key is
  // looked up once per load.
  const QString ownId = platform::Preferences::getString(QStringLiteral("quendal_id"));
  std::map<QString, std::vector<std::size_t>> sealedByPeer;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const LocalMessage& m = messages[i];
    if (m.decryptedContent || !MessageEncryptor::isEncryptedEnvelope(text(m.encryptedContent))) {
      continue;
    }
    // The peer is the other side whichever way the message went: with own ID MOX-A, both MOX-A to
    // MOX-B and MOX-B to MOX-A fall under MOX-B. An own message without a recipient falls under
    // the own ID.
    const QString peer =
        m.fromQuendalId == ownId && m.toQuendalId ? *m.toQuendalId : m.fromQuendalId;
    sealedByPeer[peer].push_back(i);
  }
  std::vector<std::pair<std::string, std::string>> openedTexts;  // id, text
  // One opener call per peer. Indexes are kept so that each result can be put back into its place
  // in messages.
  for (const auto& [peer, indexes] : sealedByPeer) {
    std::vector<QString> envelopes;
    for (const std::size_t i : indexes) envelopes.push_back(messages[i].encryptedContent);
    std::vector<std::optional<QString>> opened;
    // Caught per peer, so one peer's failure does not stop the others' messages from being opened.
    try {
      auto opening = opener(peer, std::move(envelopes));
      std::vector<std::optional<QString>> result = co_await std::move(opening);
      opened = std::move(result);
    } catch (const std::exception& error) {
      // Not opened this time; the next load tries again.
      platform::diag(kTag, QStringLiteral("messages of %1 not opened: %2")
                               .arg(peer, QString::fromUtf8(error.what())));
      continue;
    }
    // Results match envelopes by position. A shorter answer leaves the remaining messages sealed,
    // and an empty entry leaves that one sealed, to be tried at the next load.
    for (std::size_t k = 0; k < indexes.size() && k < opened.size(); ++k) {
      if (!opened[k]) continue;
      LocalMessage& m = messages[indexes[k]];
      m.decryptedContent = opened[k];
      openedTexts.emplace_back(text(m.id), text(*opened[k]));
    }
  }
  if (openedTexts.empty()) co_return messages;
  // Only where no text has been written meanwhile: a message is opened once.
  std::function<void(Database&)> writeBack = [openedTexts](Database& d) {
    for (const auto& [id, value] : openedTexts) {
      d.execute(
          "UPDATE messages SET decrypted_content = ?2 WHERE id = ?1 AND decrypted_content IS NULL",
          id, value);
    }
  };
  co_await write(std::move(writeBack));
  co_return messages;
}

QCoro::Task<void> ContactsDb::updateMessageStatus(QString messageId, QString status,
                                                  std::optional<qint64> deliveredAt,
                                                  std::optional<qint64> readAt) {
  std::function<void(Database&)> job = [id = text(messageId), status = text(status), deliveredAt,
                                        readAt](Database& d) {
    // The rank check guards the whole row: a late 'delivered' (2) for a message already 'read' (3)
    // changes nothing, the times included. An equal rank passes, so a repeated 'read' can still
    // set readAt. A time not given keeps the stored one, and an unknown id matches no row.
    d.execute(
        "UPDATE messages SET status = ?2, delivered_at = COALESCE(?3, delivered_at), "
        "read_at = COALESCE(?4, read_at) WHERE id = ?1 AND " MOX_STATUS_RANK(
            "?2") " >= " MOX_STATUS_RANK("status"),
        id, status, deliveredAt, readAt);
  };
  co_await write(std::move(job));
}

// Replaces the whole map; callers pass every reaction that should remain, not just the new one.
QCoro::Task<void> ContactsDb::updateMessageReactions(QString messageId, Reactions reactions) {
  std::function<void(Database&)> job =
      [id = text(messageId), value = LocalMessage::reactionsToText(reactions)](Database& d) {
        d.execute("UPDATE messages SET reactions = ?2 WHERE id = ?1", id, value);
      };
  co_await write(std::move(job));
}

// Overwrites existing text, unlike the write-back in getMessages, and does not touch the
// conversation's preview.
QCoro::Task<void> ContactsDb::updateMessageDecrypted(QString messageId, QString decrypted) {
  std::function<void(Database&)> job = [id = text(messageId),
                                        value = text(decrypted)](Database& d) {
    d.execute("UPDATE messages SET decrypted_content = ?2 WHERE id = ?1", id, value);
  };
  co_await write(std::move(job));
}

QCoro::Task<void> ContactsDb::upsertConversation(QString conversationId, qint64 lastMessageAt,
                                                 QString participantId, QString preview) {
  std::function<void(Database&)> job = [id = text(conversationId),
                                        participant = text(participantId),
                                        at = std::int64_t(lastMessageAt),
                                        preview = text(preview)](Database& d) {
    writeConversation(d, id, participant, at, preview);
  };
  co_await write(std::move(job));
}

QCoro::Task<std::vector<Conversation>> ContactsDb::getConversations() {
  // The inner query finds each participant's newest time and the join keeps the row that has it.
  // Both halves leave out exchange chats, or one with a newer time would hide the participant's
  // direct conversation. A conversation without a time does not join, since NULL equals nothing,
  // and two with the same newest time both appear. LIKE would treat the _ of the prefix as a
  // wildcard; substr compares it literally.
  std::function<std::vector<Json>(Database&)> job = [](Database& d) {
    // Exchange chats ("xchg_" + order id) have their own list.
    return d.query(
        "SELECT c.* FROM conversations c JOIN ("
        "  SELECT participant_id, MAX(last_message_at) AS newest FROM conversations"
        "  WHERE substr(id, 1, 5) <> 'xchg_' GROUP BY participant_id) g"
        " ON c.participant_id = g.participant_id AND c.last_message_at = g.newest"
        " WHERE substr(c.id, 1, 5) <> 'xchg_' ORDER BY c.last_message_at DESC");
  };
  const auto rows = co_await read<std::vector<Json>>(std::move(job));
  co_return records<Conversation>(rows);
}

// Only an existing conversation is counted; COALESCE makes a NULL count start from 0.
QCoro::Task<void> ContactsDb::incrementUnread(QString conversationId) {
  std::function<void(Database&)> job = [id = text(conversationId)](Database& d) {
    d.execute("UPDATE conversations SET unread_count = COALESCE(unread_count, 0) + 1 WHERE id = ?1",
              id);
  };
  co_await write(std::move(job));
}

QCoro::Task<void> ContactsDb::clearUnread(QString conversationId) {
  std::function<void(Database&)> job = [id = text(conversationId)](Database& d) {
    d.execute("UPDATE conversations SET unread_count = 0 WHERE id = ?1", id);
  };
  co_await write(std::move(job));
}

// The schema declares no foreign keys, so the messages must be deleted explicitly. The contact and
// any outbox rows stay.
QCoro::Task<void> ContactsDb::deleteConversation(QString conversationId) {
  std::function<void(Database&)> job = [id = text(conversationId)](Database& d) {
    d.execute("DELETE FROM messages WHERE conversation_id = ?1", id);
    d.execute("DELETE FROM conversations WHERE id = ?1", id);
  };
  co_await write(std::move(job));
}

// ---- contacts ---------------------------------------------------------------------------

QCoro::Task<void> ContactsDb::recordInteraction(QString nickname, QString quendalId) {
  // Taken before the job is handed over, so waiting for the worker does not shift the contact
  // time.
  const std::int64_t now = platform::Clock::nowMs();
  std::function<void(Database&)> job = [name = text(nickname), id = text(quendalId),
                                        now](Database& d) { writeInteraction(d, name, id, now); };
  co_await write(std::move(job));
}

// Only IDs that start with MOX- and are not the citizen's own get a row. The fallback name is used
// only on insert; a known contact keeps its nickname and just gets a new last_contact_at, unlike
// recordInteraction, which also replaces the nickname.
QCoro::Task<void> ContactsDb::ensureContact(QString quendalId) {
  const QString ownId = platform::Preferences::getString(QStringLiteral("quendal_id"));
  if (quendalId.isEmpty() || !quendalId.startsWith(QStringLiteral("MOX-")) || quendalId == ownId) {
    co_return;
  }
  const std::int64_t now = platform::Clock::nowMs();
  const std::string nickname = text(PalmNameEngine::fallbackName(quendalId));
  std::function<void(Database&)> job = [id = text(quendalId), nickname, now](Database& d) {
    d.execute(
        "INSERT INTO contacts (quendal_id, nickname, custom_label, first_contact_at, "
        "last_contact_at, is_favourite, is_blocked) VALUES (?1, ?2, NULL, ?3, ?3, 0, 0) "
        "ON CONFLICT(quendal_id) DO UPDATE SET last_contact_at = excluded.last_contact_at",
        id, nickname, now);
  };
  co_await write(std::move(job));
}

// Blocked contacts are returned too; Contact carries no such flag, so ask isContactBlocked.
QCoro::Task<std::optional<Contact>> ContactsDb::getContact(QString quendalId) {
  std::function<std::optional<Json>(Database&)> job = [id = text(quendalId)](Database& d) {
    return d.queryOne("SELECT * FROM contacts WHERE quendal_id = ?1", id);
  };
  const auto row = co_await read<std::optional<Json>>(std::move(job));
  if (!row) co_return std::nullopt;
  co_return Contact::fromRow(*row);
}

QCoro::Task<std::vector<Contact>> ContactsDb::getContacts(QString query) {
  const std::string q = text(query);
  std::function<std::vector<Json>(Database&)> job = [q](Database& d) {
    // A NULL is_blocked counts as not blocked in both queries, as the column allows NULL.
    // Favourites come first, then the latest contact.
    if (q.empty()) {
      return d.query(
          "SELECT * FROM contacts WHERE is_blocked IS NULL OR is_blocked = 0 "
          "ORDER BY is_favourite DESC, last_contact_at DESC");
    }
    // What the citizen typed is matched literally: % and _ are not wildcards here.
    const std::string pattern = "%" + sqlite::escapeLike(q) + "%";
    // One pattern is tried on nickname, label and ID; a NULL label just does not match. Typing 50%
    // searches for %50\%%, that is, the text 50% anywhere. The doubled backslash is C++ escaping;
    // SQL sees a single one.
    return d.query(
        "SELECT * FROM contacts WHERE (is_blocked IS NULL OR is_blocked = 0) AND ("
        "nickname LIKE ?1 ESCAPE '\\' OR custom_label LIKE ?1 ESCAPE '\\' OR "
        "quendal_id LIKE ?1 ESCAPE '\\') ORDER BY is_favourite DESC, last_contact_at DESC",
        pattern);
  };
  const auto rows = co_await read<std::vector<Json>>(std::move(job));
  co_return records<Contact>(rows);
}

QCoro::Task<std::vector<Contact>> ContactsDb::getBlockedContacts() {
  std::function<std::vector<Json>(Database&)> job = [](Database& d) {
    return d.query("SELECT * FROM contacts WHERE is_blocked = 1 ORDER BY last_contact_at DESC");
  };
  const auto rows = co_await read<std::vector<Json>>(std::move(job));
  co_return records<Contact>(rows);
}

QCoro::Task<bool> ContactsDb::isContactBlocked(QString quendalId) {
  // False for an unknown contact and for a NULL flag; the type check comes before the comparison
  // with 1.
  std::function<bool(Database&)> job = [id = text(quendalId)](Database& d) {
    const auto row = d.queryOne("SELECT is_blocked FROM contacts WHERE quendal_id = ?1", id);
    return row && (*row)["is_blocked"].is_number_integer() && (*row)["is_blocked"] == 1;
  };
  co_return co_await read<bool>(std::move(job));
}

// Blocking also drops the favourite mark, and unblocking does not bring it back. The UPDATE needs
// an existing row; for an ID without one nothing is stored.
QCoro::Task<void> ContactsDb::blockContact(QString quendalId) {
  std::function<void(Database&)> job = [id = text(quendalId)](Database& d) {
    d.execute("UPDATE contacts SET is_blocked = 1, is_favourite = 0 WHERE quendal_id = ?1", id);
  };
  co_await write(std::move(job));
}

QCoro::Task<void> ContactsDb::unblockContact(QString quendalId) {
  std::function<void(Database&)> job = [id = text(quendalId)](Database& d) {
    d.execute("UPDATE contacts SET is_blocked = 0 WHERE quendal_id = ?1", id);
  };
  co_await write(std::move(job));
}

// The contact's label and flags, the block included, go with the row; conversations and messages
// stay.
QCoro::Task<void> ContactsDb::removeContact(QString quendalId) {
  std::function<void(Database&)> job = [id = text(quendalId)](Database& d) {
    d.execute("DELETE FROM contacts WHERE quendal_id = ?1", id);
  };
  co_await write(std::move(job));
}

// The flip happens inside one statement, so no value is read beforehand that could be stale. NULL
// and 0 become 1, and 1 becomes 0.
QCoro::Task<void> ContactsDb::toggleFavourite(QString quendalId) {
  std::function<void(Database&)> job = [id = text(quendalId)](Database& d) {
    d.execute(
        "UPDATE contacts SET is_favourite = CASE WHEN is_favourite = 1 THEN 0 ELSE 1 END "
        "WHERE quendal_id = ?1",
        id);
  };
  co_await write(std::move(job));
}

// Passing no label stores NULL, which clears it; an empty string is stored as given.
QCoro::Task<void> ContactsDb::updateContactLabel(QString quendalId, std::optional<QString> label) {
  std::function<void(Database&)> job = [id = text(quendalId), value = text(label)](Database& d) {
    d.execute("UPDATE contacts SET custom_label = ?2 WHERE quendal_id = ?1", id, value);
  };
  co_await write(std::move(job));
}

// Contacts not in the list stay as they are, and a missing or null list changes nothing. The work
// has two passes: the whole list is checked here, then the job inserts it in one transaction.
QCoro::Task<void> ContactsDb::importAll(Json data) {
  // Checked before anything is written, so a bad element leaves the table untouched.
  Json list = Json::array();
  if (const Json* contacts = json::find(data, "contacts"); contacts && !contacts->is_null()) {
    if (!contacts->is_array()) throw RecordError("contacts is not a list");
    list = *contacts;
  }
  for (const Json& element : list) {
    if (!element.is_object()) throw RecordError("a contact is not a map");
    for (const auto& [key, value] : element.items()) {
      if (std::find_if(kContactColumns.begin(), kContactColumns.end(),
                       [&key](const char* c) { return key == c; }) == kContactColumns.end()) {
        throw RecordError("unknown contact column: " + key);
      }
      if (value.is_object() || value.is_array()) {
        throw RecordError("contact column " + key + " is not a plain value");
      }
    }
  }
  std::function<void(Database&)> job = [list](Database& d) {
    for (const Json& element : list) {
      std::string columns;
      std::string placeholders;
      std::vector<const Json*> values;
      // Walks the fixed column list, not the element's keys, so the SQL text is built only from
      // these constants. An element with nickname and quendal_id gives the columns quendal_id,
      // nickname with ?1, ?2. The pointers in values refer into list, which the job owns.
      for (const char* column : kContactColumns) {
        const Json* value = json::find(element, column);
        if (!value) continue;
        if (!columns.empty()) {
          columns += ", ";
          placeholders += ", ";
        }
        columns += column;
        values.push_back(value);
        placeholders += "?" + std::to_string(values.size());
      }
      // An empty map passes the checks above and is caught here; the throw comes before the
      // commit, so contacts already inserted by this import are not kept.
      if (values.empty()) throw RecordError("a contact has no columns");
      // OR REPLACE removes an existing row with the same ID first: a column the element lacks gets
      // its default, not the old value, so without custom_label the label becomes NULL.
      auto statement = d.prepare("INSERT OR REPLACE INTO contacts (" + columns + ") VALUES (" +
                                 placeholders + ")");
      // SQLite numbers parameters from 1, the vector from 0.
      for (std::size_t i = 0; i < values.size(); ++i) statement.bind(int(i + 1), *values[i]);
      while (statement.step()) {
      }
    }
  };
  co_await write(std::move(job));
}

// ---- outbox rows --------------------------------------------------------------------------

QCoro::Task<void> ContactsDb::addToOutbox(QString contentType, QString content, QString messageId,
                                          QString recipientId) {
  const std::int64_t now = platform::Clock::nowMs();
  std::function<void(Database&)> job = [type = text(contentType), body = text(content),
                                        id = text(messageId), to = text(recipientId),
                                        now](Database& d) {
    // Queueing the same message id again replaces its row: retry_count returns to 0, the status to
    // 'queued', and the lifetime starts anew from now.
    d.execute(
        "INSERT OR REPLACE INTO outbox (id, to_quendal_id, encrypted_content, content_type, "
        "queued_at, expires_at, retry_count, last_retry_at, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, NULL, 'queued')",
        id, to, body, type, now, now + kOutboxLifetimeMs);
  };
  co_await write(std::move(job));
}

// Oldest first; rowid puts rows queued in the same millisecond in insertion order. expires_at is
// returned with the row but not checked here.
QCoro::Task<std::vector<Json>> ContactsDb::getOutboxForRecipient(QString recipientId) {
  std::function<std::vector<Json>(Database&)> job = [to = text(recipientId)](Database& d) {
    return d.query(
        "SELECT * FROM outbox WHERE to_quendal_id = ?1 AND status = 'queued' "
        "ORDER BY queued_at ASC, rowid ASC",
        to);
  };
  co_return co_await read<std::vector<Json>>(std::move(job));
}

QCoro::Task<std::vector<Json>> ContactsDb::getAllOutboxQueued() {
  std::function<std::vector<Json>(Database&)> job = [](Database& d) {
    return d.query(
        "SELECT * FROM outbox WHERE status = 'queued' ORDER BY queued_at ASC, rowid ASC");
  };
  co_return co_await read<std::vector<Json>>(std::move(job));
}

// The row is kept with its new status and so drops out of both queued queries.
QCoro::Task<void> ContactsDb::markOutboxDelivered(QString messageId) {
  std::function<void(Database&)> job = [id = text(messageId)](Database& d) {
    d.execute("UPDATE outbox SET status = 'delivered' WHERE id = ?1", id);
  };
  co_await write(std::move(job));
}

// Swaps only the content: queue time, expiry, retry count and status stay, so the message keeps
// its place in the queue.
QCoro::Task<void> ContactsDb::updateOutboxContent(QString messageId, QString content) {
  std::function<void(Database&)> job = [id = text(messageId), body = text(content)](Database& d) {
    d.execute("UPDATE outbox SET encrypted_content = ?2 WHERE id = ?1", id, body);
  };
  co_await write(std::move(job));
}

}  // namespace mox::sdk
