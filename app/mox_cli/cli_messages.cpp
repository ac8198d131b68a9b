// contacts and msg (send one sealed text message, or list the local conversations).

#include <chrono>

#include <qcoro/qcorotimer.h>

#include "common/protocol/codebook.h"
#include "messaging/contact_records.h"
#include "messaging/contacts_db.h"
#include "messaging/message_encryptor.h"
#include "messaging/message_key_manager.h"
#include "mox_cli/cli_client.h"
#include "mox_cli/mox_cli.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"

namespace mox::cli {
namespace {

using json::Json;
using platform::Preferences;

// Sends one end-to-end encrypted text message, or prints contacts and conversations from the local
// database. Sending runs over a CliWS connection: ask the node for the recipient's public key,
// encrypt with the own private key, sign the request, send it and judge the reply. The whole
// sequence gets a second attempt on a new connection if the first fails. Listing reads ContactsDb
// only and needs no node. Text that came from other people is cleaned before it reaches the
// terminal.
constexpr int kKeyWaitSeconds = 8;
constexpr int kSendWaitSeconds = 15;
constexpr auto kRetryPause = std::chrono::milliseconds(400);

using platform::toStd;

const QString kRule = QString(72, QChar(0x2500));

}  // namespace

// Reads the local contacts once and prints them as a JSON array or a table. An empty list is "[]"
// in JSON and a sentence in text, both with exit code 0.
QCoro::Task<int> MoxCLI::_cmdContacts(bool json) {
  auto reading = sdk::ContactsDb::getContacts();
  std::vector<sdk::Contact> contacts = co_await std::move(reading);
  if (json) {
    Json list = Json::array();
    for (const auto& c : contacts) {
      list.push_back(Json{{"quendal_id", toStd(c.quendalId)},
                          {"name", toStd(c.nickname)},
                          {"favourite", c.isFavourite}});
    }
    outJson(list);
    co_return 0;
  }
  if (contacts.empty()) {
    out("No contacts yet.");
    co_return 0;
  }
  out(toStd(padRight(QStringLiteral("Quendal ID"), 28) + QStringLiteral(" Name")));
  out(toStd(QString(50, QChar(0x2500))));
  // The star or the two blanks take two columns, so the ID is padded to 26 to fill the 28 columns
  // of the heading.
  for (const auto& c : contacts) {
    out(toStd((c.isFavourite ? QStringLiteral("★ ") : QStringLiteral("  ")) +
              padRight(cleanRemote(c.quendalId), 26) + QStringLiteral(" ") +
              cleanRemote(c.nickname)));
  }
  co_return 0;
}

QCoro::Task<int> MoxCLI::_cmdMsg(Args args, bool json) {
  const QString typed = optionText(args, "to");
  // A bare msg lists, and --list wins even when --to is present, so nothing is sent by a command
  // that asks for a listing.
  if (flag(args, "list") || (!hasOption(args, "to") && !hasOption(args, "with"))) {
    auto listing = _cmdMsgList(args, json);
    const int code = co_await std::move(listing);
    co_return code;
  }
  if (typed.isEmpty()) {
    _err("Usage: --cli msg --to <quendal_id> \"<message text>\"", json);
    co_return 1;
  }
  const QString text = optionText(args, "_msg_text");
  if (text.isEmpty()) {
    _err("No message text provided. Usage: --cli msg --to <id> \"<text>\"", json);
    co_return 1;
  }
  const QString id = Preferences::getString(QStringLiteral("quendal_id")).trimmed();
  const auto recipient = _checkRecipient(typed, id, json);
  // Returns without a message of its own, so _checkRecipient has to report why it refused the ID;
  // it is given the json flag for that.
  if (!recipient) co_return 1;
  const QString to = *recipient;
  if (id.isEmpty()) {
    _err("Wallet not set up.", json);
    co_return 1;
  }
  auto resolving = _resolveNodeUrl(args);
  const QString url = co_await std::move(resolving);
  // Made once, outside the loop, so that both attempts carry the same message ID. The first may
  // have reached the relay although its answer was lost, and a new ID would make the repeat look
  // like a different message.
  const std::string messageId = makeId(platform::Clock::nowMs());
  std::string failure;
  // Any failure leads to the second attempt: an exception, a missing key, no answer or a refusal.
  // Success leaves the loop at its end, after the connection is closed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) co_await QCoro::sleepFor(kRetryPause);
    // Each attempt has its own client, so the second never continues on a connection that failed.
    CliWS client(_clock);
    bool sent = false;
    try {
      auto connecting = client.connect(url);
      co_await std::move(connecting);
      // The messaging-key query travels under its op code: the node routes it by that.
      const auto code = protocol::encode("PUBLIC_KEY_QUERY");
      Json query = Json::object();
      query["type"] = code ? std::string(*code) : std::string("PUBLIC_KEY_QUERY");
      query["target_id"] = toStd(to);
      query["target_quendal_id"] = toStd(to);
      auto asking = client.sendAndWait(query, {"PUBLIC_KEY_RESULT"}, kKeyWaitSeconds);
      std::optional<Json> keyReply = co_await std::move(asking);
      // A timeout and a reply without a key both give the empty string, which the check before
      // encrypting catches.
      const std::string peerKey =
          keyReply ? json::getString(*keyReply, "x25519_public_key_hex") : std::string();
      auto readingOwn = sdk::MessageKeyManager::getPrivateKeyBytes();
      std::optional<crypto::Bytes> ownKey = co_await std::move(readingOwn);
      std::optional<std::string> envelope;
      // Encryption needs both sides, the recipient's public key and the own private key; without
      // either one the envelope stays empty and nothing is sent.
      if (!peerKey.empty() && ownKey) {
        envelope = sdk::MessageEncryptor::encrypt(*ownKey, toStd(text), peerKey);
      }
      if (!envelope) {
        failure = "Encryption failed. Message not sent.";
      } else {
        Json request = Json::object();
        request["type"] = "MESSAGE_SEND";
        request["from_quendal_id"] = toStd(id);
        request["to_quendal_id"] = toStd(to);
        request["message_id"] = messageId;
        request["encrypted_payload"] = *envelope;
        request["message_type"] = "text";
        request["conversation_id"] = toStd(sdk::ConversationUtils::conversationId(id, to));
        // Signing comes after the last field is set: a field added or changed later would not be
        // covered by the signature.
        auto signing = signInPlace(request, _clock);
        co_await std::move(signing);
        // Two reply types are accepted, and the ReplyKey ties the answer to this message ID.
        auto sending = client.sendAndWait(request, {"MESSAGE_SEND_RESULT", "MESSAGE_ACK"},
                                          kSendWaitSeconds, ReplyKey{"message_id", messageId});
        std::optional<Json> reply = co_await std::move(sending);
        if (!reply) {
          failure = "No relay response — message state unknown.";
        } else {
          const std::string status = json::getString(*reply, "status");
          const auto success = json::find(*reply, "success");
          // A reply is taken as success by its flag or by its status, so one that says "queued"
          // without a success member still counts.
          if ((success && *success == true) || status == "delivered" || status == "queued") {
            sent = true;
            if (json) {
              outJson(
                  Json{{"ok", true}, {"message_id", messageId}, {"status", cleanRemote(status)}});
            } else {
              // Text output shortens the message ID to 12 characters for reading; the JSON output
              // has it in full.
              out("ok  message_id=" + messageId.substr(0, 12) + "  status=" + cleanRemote(status) +
                  "  to=" + toStd(to));
            }
          } else {
            const std::string error = json::getString(*reply, "error");
            failure = "Message rejected: " + cleanRemote(error.empty() ? status : error);
          }
        }
      }
    } catch (const std::exception& e) {
      failure = std::string("Send failed: ") + e.what();
    }
    // Outside the try block, since co_await is not allowed in a catch handler, and before the
    // return, so that success closes the connection too.
    auto closing = client.close();
    co_await std::move(closing);
    if (sent) co_return 0;
  }
  // Holds the reason of the last attempt; that of the first has been overwritten.
  _err(failure, json);
  co_return 1;
}

// Two listings in one: with --with the messages of one conversation, otherwise all conversations.
// The limit, 20 unless given, applies to messages only.
QCoro::Task<int> MoxCLI::_cmdMsgList(Args args, bool json) {
  const int limit = static_cast<int>(parseInteger(optionText(args, "limit")).value_or(20));
  const QString id = Preferences::getString(QStringLiteral("quendal_id")).trimmed();
  const QString with = optionText(args, "with");
  if (!with.isEmpty()) {
    auto reading = sdk::ContactsDb::getMessages(sdk::ConversationUtils::conversationId(id, with));
    std::vector<sdk::LocalMessage> messages = co_await std::move(reading);
    // Keeps the last entries: of 50 messages with limit 20 the first 30 are erased. A limit of 0
    // leaves none, a negative one keeps all. The size test is needed because end() minus a larger
    // limit would point before the start of the vector.
    if (limit >= 0 && static_cast<std::size_t>(limit) < messages.size()) {
      messages.erase(messages.begin(), messages.end() - limit);
    }
    auto previewOf = [](const sdk::LocalMessage& m) {
      // A message without decrypted text shows its encrypted content instead, so the row is never
      // left out.
      return cleanRemote(msgPreview(m.decryptedContent.value_or(m.encryptedContent)));
    };
    if (json) {
      Json list = Json::array();
      for (const auto& m : messages) {
        list.push_back(Json{{"id", toStd(cleanRemote(m.id))},
                            {"from", toStd(cleanRemote(m.fromQuendalId))},
                            {"status", toStd(cleanRemote(m.status))},
                            {"sent_at", m.sentAt},
                            {"preview", toStd(previewOf(m))}});
      }
      outJson(list);
      co_return 0;
    }
    if (messages.empty()) {
      out("No messages with " + toStd(with));
      co_return 0;
    }
    out(toStd(padRight(QStringLiteral("Date"), 20) + QStringLiteral(" ") +
              padRight(QStringLiteral("From"), 10) + QStringLiteral(" ") +
              padRight(QStringLiteral("Status"), 12) + QStringLiteral(" Preview")));
    out(toStd(kRule));
    for (const auto& m : messages) {
      // Skips the four characters of "MOX-" and takes the next eight, so MOX-0123456789ABCDEF
      // appears as 01234567 and fits the ten columns.
      const QString from =
          m.fromQuendalId == id ? QStringLiteral("me") : cleanRemote(m.fromQuendalId).mid(4, 8);
      out(toStd(padRight(localDateTime(m.sentAt).left(16), 20) + QStringLiteral(" ") +
                padRight(from, 10) + QStringLiteral(" ") + padRight(cleanRemote(m.status), 12) +
                QStringLiteral(" ") + previewOf(m)));
    }
    co_return 0;
  }
  auto reading = sdk::ContactsDb::getConversations();
  std::vector<sdk::Conversation> conversations = co_await std::move(reading);
  if (json) {
    Json list = Json::array();
    for (const auto& c : conversations) {
      Json row = Json::object();
      row["conversation_id"] = toStd(c.id);
      row["participant"] = toStd(cleanRemote(c.participantId));
      row["unread"] = c.unreadCount;
      // Absent values become null, so each row has the same keys.
      row["last_message_at"] = c.lastMessageAt ? Json(*c.lastMessageAt) : Json();
      row["preview"] =
          c.lastMessagePreview ? Json(toStd(cleanRemote(*c.lastMessagePreview))) : Json();
      list.push_back(std::move(row));
    }
    outJson(list);
    co_return 0;
  }
  if (conversations.empty()) {
    out("No conversations yet.");
    co_return 0;
  }
  out(toStd(padRight(QStringLiteral("Participant"), 28) + QStringLiteral(" ") +
            padRight(QStringLiteral("Unread"), 8) + QStringLiteral(" Preview")));
  out(toStd(kRule));
  for (const auto& c : conversations) {
    // A conversation without unread messages gets a blank cell, which makes the others stand out.
    const QString unread =
        c.unreadCount >= 1 ? QStringLiteral("(%1)").arg(c.unreadCount) : QString();
    out(toStd(padRight(cleanRemote(c.participantId), 28) + QStringLiteral(" ") +
              padRight(unread, 8) + QStringLiteral(" ") +
              cleanRemote(c.lastMessagePreview.value_or(QString()))));
  }
  co_return 0;
}

}  // namespace mox::cli
