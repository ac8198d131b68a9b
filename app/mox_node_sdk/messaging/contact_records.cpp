/*
 * Converts between database rows held as JSON objects and the typed messaging records. The column
 * helpers check each value's type while reading; each fromRow builds its record from them and
 * throws RecordError at the first value that does not fit. toRow goes the other way for messages,
 * writing absent values as null. The reaction map is kept as JSON text inside one column, and its
 * content is read leniently.
 */
#include "messaging/contact_records.h"

namespace mox::sdk {
namespace {

using json::Json;

// A missing key and a stored NULL both come back as null, so the helpers treat them alike. The
// result refers into row or to a static, so row must outlive it.
const Json& column(const Json& row, const char* name) {
  static const Json null;
  const Json* value = json::find(row, name);
  return value ? *value : null;
}

QString requiredText(const Json& row, const char* name) {
  const Json& value = column(row, name);
  if (!value.is_string()) throw RecordError(std::string("column ") + name + " is not text");
  return QString::fromStdString(value.get<std::string>());
}

std::optional<QString> optionalText(const Json& row, const char* name) {
  const Json& value = column(row, name);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw RecordError(std::string("column ") + name + " is not text");
  return QString::fromStdString(value.get<std::string>());
}

// Null, true and 1.0 all fail: only a JSON integer passes.
qint64 requiredInt(const Json& row, const char* name) {
  const Json& value = column(row, name);
  if (!value.is_number_integer()) {
    throw RecordError(std::string("column ") + name + " is not an integer");
  }
  return value.get<qint64>();
}

std::optional<qint64> optionalInt(const Json& row, const char* name) {
  const Json& value = column(row, name);
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer()) {
    throw RecordError(std::string("column ") + name + " is not an integer");
  }
  return value.get<qint64>();
}

// QString needs its own branch to become std::string; the other type used here, qint64, goes into
// the JSON value as it is.
template <class T>
Json orNull(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, QString>) {
    return value->toStdString();
  } else {
    return *value;
  }
}

}  // namespace

// For MOX-A and MOX-B both argument orders give MOX-A::MOX-B.
QString ConversationUtils::conversationId(const QString& a, const QString& b) {
  // QString compares UTF-16 code units, the order both apps use.
  return a < b ? a + QStringLiteral("::") + b : b + QStringLiteral("::") + a;
}

// Equal ranks may replace each other: a message can go from queued to sent, both 1, but not from
// delivered (2) back to failed (1). The SQL in contacts_db.cpp repeats this order, so change both
// together.
int MessageStatus::rank(const QString& status) {
  if (status == sending) return 0;
  if (status == delivered) return 2;
  if (status == read) return 3;
  return 1;
}

// Null, empty or damaged text gives no reactions. One bad entry drops the whole map, so a partial
// result is never returned: {"x":["A"],"y":3} yields an empty map.
Reactions LocalMessage::reactionsFromText(const std::optional<std::string>& text) {
  Reactions result;
  if (!text || text->empty() || *text == "{}") return result;
  const auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  for (const auto& [emoji, ids] : parsed->items()) {
    if (!ids.is_array()) return {};
    QStringList list;
    for (const auto& id : ids) {
      if (!id.is_string()) return {};
      list.append(QString::fromStdString(id.get<std::string>()));
    }
    result.insert(QString::fromStdString(emoji), list);
  }
  return result;
}

// An empty map becomes {}, the same text as the column's default.
std::string LocalMessage::reactionsToText(const Reactions& reactions) {
  Json object = Json::object();
  for (auto it = reactions.cbegin(); it != reactions.cend(); ++it) {
    Json ids = Json::array();
    for (const QString& id : it.value()) ids.push_back(id.toStdString());
    object[it.key().toStdString()] = std::move(ids);
  }
  return json::compact(object);
}

LocalMessage LocalMessage::fromRow(const Json& row) {
  LocalMessage m;
  m.id = requiredText(row, "id");
  m.conversationId = requiredText(row, "conversation_id");
  m.fromQuendalId = requiredText(row, "from_quendal_id");
  m.toQuendalId = optionalText(row, "to_quendal_id");
  m.contentType = requiredText(row, "content_type");
  m.encryptedContent = requiredText(row, "encrypted_content");
  m.decryptedContent = optionalText(row, "decrypted_content");
  m.status = optionalText(row, "status").value_or(MessageStatus::sending);
  m.sentAt = requiredInt(row, "sent_at");
  m.deliveredAt = optionalInt(row, "delivered_at");
  m.readAt = optionalInt(row, "read_at");
  m.replyToId = optionalText(row, "reply_to_id");
  const auto reactions = optionalText(row, "reactions");
  m.reactions =
      reactionsFromText(reactions ? std::optional(reactions->toStdString()) : std::nullopt);
  return m;
}

// Fills all 13 message columns; writeMessage in contacts_db.cpp reads each with at(), so a key
// left out here would make the save throw.
Json LocalMessage::toRow() const {
  Json row = Json::object();
  row["id"] = id.toStdString();
  row["conversation_id"] = conversationId.toStdString();
  row["from_quendal_id"] = fromQuendalId.toStdString();
  row["to_quendal_id"] = orNull(toQuendalId);
  row["content_type"] = contentType.toStdString();
  row["encrypted_content"] = encryptedContent.toStdString();
  row["decrypted_content"] = orNull(decryptedContent);
  row["status"] = status.toStdString();
  row["sent_at"] = sentAt;
  row["delivered_at"] = orNull(deliveredAt);
  row["read_at"] = orNull(readAt);
  row["reply_to_id"] = orNull(replyToId);
  row["reactions"] = reactionsToText(reactions);
  return row;
}

Contact Contact::fromRow(const Json& row) {
  Contact c;
  c.quendalId = requiredText(row, "quendal_id");
  c.nickname = requiredText(row, "nickname");
  c.customLabel = optionalText(row, "custom_label");
  // The value is not kept; the call only makes a row with a missing or non-integer time fail.
  requiredInt(row, "first_contact_at");
  c.lastContactAt = requiredInt(row, "last_contact_at");
  // Null and any integer but 1 mean not a favourite.
  c.isFavourite = optionalInt(row, "is_favourite").value_or(0) == 1;
  optionalInt(row, "is_blocked");
  return c;
}

Conversation Conversation::fromRow(const Json& row) {
  Conversation c;
  c.id = requiredText(row, "id");
  c.participantId = requiredText(row, "participant_id");
  c.lastMessagePreview = optionalText(row, "last_message_preview");
  c.lastMessageAt = optionalInt(row, "last_message_at");
  c.unreadCount = optionalInt(row, "unread_count").value_or(0);
  return c;
}

}  // namespace mox::sdk
