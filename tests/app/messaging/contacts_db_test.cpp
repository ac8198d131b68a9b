// The messaging database: schema creation and upgrades, messages, conversations, contacts and
// outbox rows, on a real SQLite file in a temporary folder.

#include <QDir>

#include <algorithm>
#include <functional>

#include "common/sqlite/sqlite.h"
#include "messaging/messaging_fixture.h"
#include "messaging/palm_name_engine.h"
#include "platform/app_paths.h"
#include "platform/clock.h"
#include "platform/preferences.h"

namespace mox::sdk {
namespace {

using json::Json;
using sqlite::Database;
using testing::runTask;

// Drives ContactsDb through its coroutine calls, each run to its end by runTask, and drops to raw
// SQL through ContactsDbTestAccess for what those calls do not show: the schema, rows they would
// not write, and failures provoked on purpose.
class ContactsDbTest : public testing::MessagingFixture {
 protected:
  static std::vector<std::string> columns(const std::string& table) {
    return ContactsDbTestAccess::run<std::vector<std::string>>([table](Database& d) {
      std::vector<std::string> names;
      for (const Json& row : d.query("SELECT name FROM pragma_table_info(?1)", table)) {
        names.push_back(row["name"]);
      }
      return names;
    });
  }
  // The conversation ID comes out the same whichever side sends, so a message and its reply share
  // one conversation. Status, opened text and reactions keep the record's defaults, and a test
  // sets only the ones it is about.
  static LocalMessage message(const QString& id, const QString& from, const QString& to,
                              qint64 sentAt) {
    LocalMessage m;
    m.id = id;
    m.conversationId = ConversationUtils::conversationId(from, to);
    m.fromQuendalId = from;
    m.toQuendalId = to;
    m.contentType = QStringLiteral("text");
    m.encryptedContent = QStringLiteral(R"({"v":2,"nonce":"00","ct":"00"})");
    m.sentAt = sentAt;
    return m;
  }
  // Keeps the order of the input, so comparing the result checks the sorting as well as who is
  // listed.
  static std::vector<QString> ids(const std::vector<Contact>& contacts) {
    std::vector<QString> out;
    for (const auto& c : contacts) out.push_back(c.quendalId);
    return out;
  }
};

// A new file is laid out directly at the current version, without display_name and alias in
// contacts. Upgraded files do have those two, so queries must name their columns and not count on
// one layout.
TEST_F(ContactsDbTest, NewFileIsCreatedAtVersionSix) {
  EXPECT_EQ(ContactsDbTestAccess::run<int>([](Database& d) { return d.userVersion(); }), 6);
  EXPECT_EQ(columns("contacts"),
            (std::vector<std::string>{"quendal_id", "nickname", "custom_label", "first_contact_at",
                                      "last_contact_at", "is_favourite", "is_blocked"}));
  EXPECT_EQ(columns("messages").back(), "reactions");
  EXPECT_EQ(columns("messages").size(), 13u);
  EXPECT_EQ(columns("outbox").size(), 9u);
  // The name filter leaves out the sqlite_autoindex entries that SQLite makes by itself for TEXT
  // primary keys.
  const auto indexes = ContactsDbTestAccess::run<std::vector<Json>>([](Database& d) {
    return d.query(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
        "ORDER BY name");
  });
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_EQ(indexes[0]["name"], "idx_msg_conv");
  EXPECT_EQ(indexes[1]["name"], "idx_outbox_to");
  EXPECT_TRUE(QFileInfo::exists(platform::AppPaths::moxDatabasesDir() + "/mox_contacts.db"));
}

// Builds the file an older build left behind: its tables, one contact, two conversations of
// one participant (the duplicate that versions before 3 could create) and a message in each.
void writeFixture(const QString& path, int version, bool displayNameAlready) {
  // Writes with plain SQL and not through ContactsDb, which would bring the file up to date at
  // once.
  Database d = Database::open(path.toStdString());
  std::string contacts =
      "CREATE TABLE contacts (quendal_id TEXT PRIMARY KEY, nickname TEXT NOT NULL, "
      "custom_label TEXT, first_contact_at INTEGER NOT NULL, last_contact_at INTEGER NOT NULL, "
      "is_favourite INTEGER DEFAULT 0";
  // Each column appears from the version that introduced it, in the order the upgrades append
  // them: version 1 has six columns, version 5 has nine. With version 3 and displayNameAlready the
  // column exists before the step that adds it, so that step meets a duplicate column.
  if (version >= 2) contacts += ", is_blocked INTEGER DEFAULT 0";
  if (version >= 4 || displayNameAlready) contacts += ", display_name TEXT DEFAULT ''";
  if (version >= 5) contacts += ", alias TEXT DEFAULT ''";
  d.exec(contacts + ");");
  // These three tables are the same for every version built here. Messages has twelve columns and
  // no reactions, so even a version 5 file has something left to gain. Nothing makes
  // participant_id unique, which is what lets the duplicate conversations in.
  d.exec(
      "CREATE TABLE conversations (id TEXT PRIMARY KEY, participant_id TEXT NOT NULL, "
      "last_message_preview TEXT, last_message_at INTEGER, unread_count INTEGER DEFAULT 0);"
      "CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, "
      "from_quendal_id TEXT NOT NULL, to_quendal_id TEXT, content_type TEXT NOT NULL, "
      "encrypted_content TEXT NOT NULL, decrypted_content TEXT, status TEXT DEFAULT 'sending', "
      "sent_at INTEGER NOT NULL, delivered_at INTEGER, read_at INTEGER, reply_to_id TEXT);"
      "CREATE TABLE outbox (id TEXT PRIMARY KEY, to_quendal_id TEXT NOT NULL, "
      "encrypted_content TEXT NOT NULL, content_type TEXT NOT NULL, queued_at INTEGER NOT NULL, "
      "expires_at INTEGER NOT NULL, retry_count INTEGER DEFAULT 0, last_retry_at INTEGER, "
      "status TEXT DEFAULT 'queued');");
  // Columns are named because their number depends on the version; is_blocked, where it exists,
  // falls back to its default of 0.
  d.execute(
      "INSERT INTO contacts (quendal_id, nickname, first_contact_at, last_contact_at) "
      "VALUES ('MOX-PEER', 'Old Friend', 1, 2)");
  d.execute("INSERT INTO conversations VALUES ('old', 'MOX-PEER', 'hi', 100, 0)");
  d.execute("INSERT INTO conversations VALUES ('new', 'MOX-PEER', 'hello', 200, 1)");
  d.execute(
      "INSERT INTO messages (id, conversation_id, from_quendal_id, content_type, "
      "encrypted_content, sent_at) VALUES ('m1', 'old', 'MOX-PEER', 'text', 'x', 100)");
  d.execute(
      "INSERT INTO messages (id, conversation_id, from_quendal_id, content_type, "
      "encrypted_content, sent_at) VALUES ('m2', 'new', 'MOX-PEER', 'text', 'y', 200)");
  // The stamp tells the upgrade where to start. Without it the file would report 0, SQLite's value
  // for a database never stamped, and not the version under test.
  d.setUserVersion(version);
}

TEST_F(ContactsDbTest, EveryOlderVersionUpgradesToSix) {
  struct Case {
    int version;
    bool displayNameAlready;  // an earlier build added the column already: its failure is ignored
  };
  for (const Case c :
       {Case{1, false}, Case{2, false}, Case{3, true}, Case{4, false}, Case{5, false}}) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    // The order matters: the connection is closed before its file is deleted and replaced, so that
    // the next ContactsDb call opens the old file afresh. With the connection left open, the
    // checks would run against the database of the previous round.
    runTask(ContactsDb::closeDb());
    QFile::remove(ContactsDb::path());
    writeFixture(ContactsDb::path(), c.version, c.displayNameAlready);

    // This is the first access since closeDb, so opening the file and upgrading it happen here.
    EXPECT_EQ(ContactsDbTestAccess::run<int>([](Database& d) { return d.userVersion(); }), 6);
    const auto contactColumns = columns("contacts");
    // Looks for the names one by one instead of comparing the whole list, because the order of
    // columns may differ with the starting version.
    for (const char* name : {"is_blocked", "display_name", "alias"}) {
      EXPECT_NE(std::find(contactColumns.begin(), contactColumns.end(), name), contactColumns.end())
          << name;
    }
    EXPECT_EQ(columns("messages").back(), "reactions");

    const auto contact = runTask(ContactsDb::getContact("MOX-PEER"));
    ASSERT_TRUE(contact);
    EXPECT_EQ(contact->nickname, "Old Friend");
    EXPECT_FALSE(runTask(ContactsDb::isContactBlocked("MOX-PEER")));

    const auto conversations = ContactsDbTestAccess::run<std::vector<Json>>(
        [](Database& d) { return d.query("SELECT id FROM conversations ORDER BY id"); });
    // Only files from before version 3 pass through the merging step. In 'old' (last message at
    // 100) and 'new' (at 200) the later one survives, and m1 must be moved over to it or it would
    // belong to no conversation.
    if (c.version < 3) {
      // Merged into the participant's newest conversation, with the older one's messages.
      ASSERT_EQ(conversations.size(), 1u);
      EXPECT_EQ(conversations[0]["id"], "new");
      const auto merged = runTask(ContactsDb::getMessages("new"));
      ASSERT_EQ(merged.size(), 2u);
      EXPECT_EQ(merged[0].id, "m1");
      EXPECT_TRUE(merged[0].reactions.isEmpty());
    } else {
      // Files already at version 3 or above are not merged again, so both rows stay in the table.
      EXPECT_EQ(conversations.size(), 2u);
    }
  }
}

TEST_F(ContactsDbTest, SavingMessagesKeepsConversationsCurrent) {
  LocalMessage first = message("m1", "MOX-ME", "MOX-YOU", 1000);
  // An image without opened text has nothing to quote, so the conversation's preview becomes the
  // type in brackets.
  first.contentType = "image";
  runTask(ContactsDb::saveMessage(first));
  auto conversations = runTask(ContactsDb::getConversations());
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(conversations[0].id, "MOX-ME::MOX-YOU");
  EXPECT_EQ(conversations[0].participantId, "MOX-YOU");
  EXPECT_EQ(conversations[0].lastMessagePreview, "[image]");
  EXPECT_EQ(conversations[0].unreadCount, 0);

  LocalMessage reply = message("m2", "MOX-YOU", "MOX-ME", 2000);
  // Without a recipient the message still reaches the right conversation, because message() had
  // already worked out conversationId.
  reply.toQuendalId.reset();
  reply.decryptedContent = "hi there";
  reply.reactions.insert("👍", {"MOX-ME"});
  runTask(ContactsDb::saveMessage(reply));
  // Saving a message leaves the unread count alone; counting is a separate call. Two calls
  // therefore give 2, although only one reply was saved.
  runTask(ContactsDb::incrementUnread("MOX-ME::MOX-YOU"));
  runTask(ContactsDb::incrementUnread("MOX-ME::MOX-YOU"));
  conversations = runTask(ContactsDb::getConversations());
  EXPECT_EQ(conversations[0].lastMessagePreview, "hi there");
  EXPECT_EQ(conversations[0].lastMessageAt, 2000);
  EXPECT_EQ(conversations[0].unreadCount, 2);
  runTask(ContactsDb::clearUnread("MOX-ME::MOX-YOU"));
  EXPECT_EQ(runTask(ContactsDb::getConversations())[0].unreadCount, 0);

  const auto messages = runTask(ContactsDb::getMessages("MOX-ME::MOX-YOU"));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].id, "m1");
  EXPECT_EQ(messages[0].status, "sending");
  EXPECT_EQ(messages[1].reactions.value("👍"), QStringList{"MOX-ME"});

  // Replacing a message takes the record's reactions but never its missing opened text.
  reply.decryptedContent.reset();
  reply.reactions.clear();
  runTask(ContactsDb::saveMessage(reply));
  const auto replaced = runTask(ContactsDb::getMessages("MOX-ME::MOX-YOU"))[1];
  EXPECT_TRUE(replaced.reactions.isEmpty());
  EXPECT_EQ(replaced.decryptedContent, "hi there");
}

// Runs both ways of storing a message through the same failure, as each writes to more than one
// table and must do so in one transaction.
TEST_F(ContactsDbTest, AMessageLandsWithItsConversationOrNotAtAll) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<void>(LocalMessage)> save;
  };
  const std::vector<Case> cases = {
      {"saved", [](LocalMessage m) { return ContactsDb::saveMessage(std::move(m)); }},
      {"filed on arrival",
       [](LocalMessage m) {
         return ContactsDb::fileIncomingMessage(std::move(m), "Nick Name", "preview");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The conversation's half of the operation fails after the message row was written.
    ContactsDbTestAccess::exec([](Database& d) {
      // RAISE(ABORT) undoes only the statement that failed and leaves an enclosing transaction
      // open with its earlier writes. The message row disappears only if the code under test rolls
      // back itself.
      d.exec(
          "CREATE TRIGGER refuse BEFORE INSERT ON conversations "
          "BEGIN SELECT RAISE(ABORT, 'conversation refused'); END");
    });
    EXPECT_THROW(runTask(c.save(message("m1", "MOX-YOU", "MOX-ME", 1000))), sqlite::Error);
    // Adds up both tables because filing on arrival also writes the sender's contact, which must
    // vanish along with the message.
    const auto left = ContactsDbTestAccess::run<int>([](Database& d) {
      return int(d.queryOne("SELECT (SELECT COUNT(*) FROM messages) + "
                            "(SELECT COUNT(*) FROM contacts) AS n")
                     .value()["n"]
                     .get<std::int64_t>());
    });
    EXPECT_EQ(left, 0);

    ContactsDbTestAccess::exec([](Database& d) { d.exec("DROP TRIGGER refuse"); });
    // The same message goes in once the trigger is gone, which shows that the failed attempt left
    // neither a row nor an open transaction in the way.
    runTask(c.save(message("m1", "MOX-YOU", "MOX-ME", 1000)));
    ASSERT_EQ(runTask(ContactsDb::getConversations()).size(), 1u);
    ContactsDbTestAccess::exec([](Database& d) {
      // Both cases use the ID m1 and expect to find empty tables after the failure. Rows left by
      // the first case would be counted as leftovers of the second.
      d.exec("DELETE FROM messages; DELETE FROM conversations; DELETE FROM contacts");
    });
  }
}

TEST_F(ContactsDbTest, AnArrivingMessageIsFiledWithItsSenderAndOneUnread) {
  // The clock is set apart from the sending time to tell the two sources apart: the conversation
  // takes the message's sentAt, 4000, while the contact's last contact is the local time of
  // arrival, 5000.
  platform::ScopedFakeClock clock(5000);
  LocalMessage arrived = message("m9", "MOX-YOU", "MOX-ME", 4000);
  arrived.decryptedContent = "hello";
  runTask(ContactsDb::fileIncomingMessage(arrived, "Quiet Heron", "hello"));
  const auto conversations = runTask(ContactsDb::getConversations());
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(conversations[0].participantId, "MOX-YOU");
  EXPECT_EQ(conversations[0].lastMessagePreview, "hello");
  EXPECT_EQ(conversations[0].lastMessageAt, 4000);
  EXPECT_EQ(conversations[0].unreadCount, 1);
  const auto contact = runTask(ContactsDb::getContact("MOX-YOU"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->nickname, "Quiet Heron");
  EXPECT_EQ(contact->lastContactAt, 5000);
  EXPECT_EQ(runTask(ContactsDb::getMessages(arrived.conversationId)).size(), 1u);
}

TEST_F(ContactsDbTest, StatusOnlyMovesForward) {
  runTask(ContactsDb::saveMessage(message("m1", "MOX-ME", "MOX-YOU", 1)));
  // Reads the row again on each call, so every check sees what is stored and not an earlier copy.
  const auto status = [] { return runTask(ContactsDb::getMessages("MOX-ME::MOX-YOU"))[0]; };

  runTask(ContactsDb::updateMessageStatus("m1", "queued"));
  EXPECT_EQ(status().status, "queued");
  runTask(ContactsDb::updateMessageStatus("m1", "relayed"));
  EXPECT_EQ(status().status, "relayed");
  runTask(ContactsDb::updateMessageStatus("m1", "delivered", 50));
  EXPECT_EQ(status().deliveredAt, 50);
  runTask(ContactsDb::updateMessageStatus("m1", "offline"));
  EXPECT_EQ(status().status, "delivered") << "a late offline answer never undoes delivery";
  // Passing no delivery time means "leave it as it is": the 50 stored earlier must survive the
  // step to read.
  runTask(ContactsDb::updateMessageStatus("m1", "read", std::nullopt, 70));
  EXPECT_EQ(status().status, "read");
  EXPECT_EQ(status().readAt, 70);
  EXPECT_EQ(status().deliveredAt, 50);
  // Saving the record again, as sent, keeps what the row had learned.
  runTask(ContactsDb::saveMessage(message("m1", "MOX-ME", "MOX-YOU", 1)));
  EXPECT_EQ(status().status, "read");
  EXPECT_EQ(status().readAt, 70);
  runTask(ContactsDb::updateMessageStatus("nope", "read"));  // no row: nothing happens
}

TEST_F(ContactsDbTest, ConversationListShowsEachParticipantOnceWithoutExchangeChats) {
  // MOX-A has two conversations, and the one at 300 stands for both. The xchg_ row has the latest
  // time, 999, so it would head the list if its prefix did not exclude it.
  runTask(ContactsDb::upsertConversation("a-old", 100, "MOX-A", "old"));
  runTask(ContactsDb::upsertConversation("a-new", 300, "MOX-A", "new"));
  runTask(ContactsDb::upsertConversation("b", 200, "MOX-B", "b"));
  runTask(ContactsDb::upsertConversation("xchg_order1", 999, "MOX-C", "trade"));
  ContactsDbTestAccess::exec([](Database& d) {
    // Inserted by hand to leave last_message_at NULL, which upsertConversation with its time
    // argument would not do. A conversation without a message stays off the list.
    d.execute("INSERT INTO conversations (id, participant_id) VALUES ('silent', 'MOX-D')");
  });
  const auto list = runTask(ContactsDb::getConversations());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a-new");
  EXPECT_EQ(list[1].id, "b");
}

TEST_F(ContactsDbTest, ContactsAreNamedBlockedAndFound) {
  // The user's own ID must be stored first, since ensureContact can refuse it only by comparing
  // with this setting. The other refused values are empty or lack the upper-case MOX- prefix.
  platform::Preferences::setString("quendal_id", "MOX-ME");
  for (const char* ignored : {"", "MOX-ME", "PV-123", "mox-lower"}) {
    runTask(ContactsDb::ensureContact(ignored));
  }
  EXPECT_TRUE(runTask(ContactsDb::getContacts()).empty());

  platform::ScopedFakeClock clock(1000);
  runTask(ContactsDb::ensureContact("MOX-AAA"));
  const auto created = runTask(ContactsDb::getContact("MOX-AAA"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->nickname, PalmNameEngine::fallbackName("MOX-AAA"));
  EXPECT_FALSE(created->customLabel);
  // The steps of 10 give every contact its own time: MOX-BBB 1010, MOX-CCC 1020, and MOX-AAA,
  // first seen at 1000, is refreshed to 1030. The list, latest contact first, can then have only
  // one order.
  clock.advance(10);
  runTask(ContactsDb::recordInteraction("100%_Real", "MOX-BBB"));
  clock.advance(10);
  runTask(ContactsDb::recordInteraction("Carol", "MOX-CCC"));
  clock.advance(10);
  runTask(ContactsDb::ensureContact("MOX-AAA"));
  EXPECT_EQ(runTask(ContactsDb::getContact("MOX-AAA"))->lastContactAt, 1030);

  EXPECT_EQ(ids(runTask(ContactsDb::getContacts())),
            (std::vector<QString>{"MOX-AAA", "MOX-CCC", "MOX-BBB"}));
  // MOX-BBB has the oldest contact time, so only the favourite flag can bring it to the front.
  runTask(ContactsDb::toggleFavourite("MOX-BBB"));
  EXPECT_EQ(ids(runTask(ContactsDb::getContacts())).front(), "MOX-BBB");
  // Toggling an unknown ID changes no row and must not create one.
  runTask(ContactsDb::toggleFavourite("MOX-NONE"));
  EXPECT_FALSE(runTask(ContactsDb::getContact("MOX-NONE")));

  // Typed % and _ are literal; matching ignores ASCII case and also reads labels and IDs.
  runTask(ContactsDb::updateContactLabel("MOX-CCC", QString("Aunt Carol")));
  EXPECT_EQ(ids(runTask(ContactsDb::getContacts("0%_r"))), std::vector<QString>{"MOX-BBB"});
  EXPECT_TRUE(runTask(ContactsDb::getContacts("%x")).empty())
      << "as a wildcard it would match every ID";
  EXPECT_EQ(ids(runTask(ContactsDb::getContacts("aunt"))), std::vector<QString>{"MOX-CCC"});
  EXPECT_EQ(ids(runTask(ContactsDb::getContacts("aaa"))), std::vector<QString>{"MOX-AAA"});
  runTask(ContactsDb::updateContactLabel("MOX-CCC", std::nullopt));
  EXPECT_FALSE(runTask(ContactsDb::getContact("MOX-CCC"))->customLabel);

  // MOX-BBB is still a favourite here, and blocking costs it that flag as well as its place in the
  // normal list.
  runTask(ContactsDb::blockContact("MOX-BBB"));
  EXPECT_TRUE(runTask(ContactsDb::isContactBlocked("MOX-BBB")));
  EXPECT_FALSE(runTask(ContactsDb::isContactBlocked("MOX-NONE")));
  EXPECT_EQ(ids(runTask(ContactsDb::getBlockedContacts())), std::vector<QString>{"MOX-BBB"});
  EXPECT_EQ(ids(runTask(ContactsDb::getContacts())), (std::vector<QString>{"MOX-AAA", "MOX-CCC"}));
  runTask(ContactsDb::unblockContact("MOX-BBB"));
  EXPECT_FALSE(runTask(ContactsDb::getContact("MOX-BBB"))->isFavourite)
      << "unblocking does not restore the favourite flag";

  // The column allows NULL, and in SQL both NOT and subtraction turn NULL into NULL again. The
  // toggle has to read NULL as "not a favourite", or such a contact could never become one.
  ContactsDbTestAccess::exec([](Database& d) {
    d.execute("UPDATE contacts SET is_favourite = NULL WHERE quendal_id = 'MOX-AAA'");
  });
  runTask(ContactsDb::toggleFavourite("MOX-AAA"));
  EXPECT_TRUE(runTask(ContactsDb::getContact("MOX-AAA"))->isFavourite);
  runTask(ContactsDb::removeContact("MOX-AAA"));
  EXPECT_FALSE(runTask(ContactsDb::getContact("MOX-AAA")));
}

TEST_F(ContactsDbTest, ImportWritesAllOrNothing) {
  const Json good = {{"quendal_id", "MOX-1"},
                     {"nickname", "One"},
                     {"first_contact_at", 1},
                     {"last_contact_at", 2},
                     {"is_favourite", 1}};
  // Each bad row is imported after a good one, so an import that wrote row by row without undoing
  // would leave MOX-1 behind. The keys of a row act as column names, which SQL cannot bind as
  // parameters; a key that is not a known column must therefore fail the whole import.
  const std::vector<std::pair<const char*, Json>> refused = {
      {"unknown column", Json{{"quendal_id", "MOX-2"}, {"nickname); DROP TABLE contacts;--", "x"}}},
      {"not a map", Json("MOX-2")},
      {"nested value", Json{{"quendal_id", "MOX-2"}, {"nickname", Json::array()}}},
      {"missing required column", Json{{"quendal_id", "MOX-2"}}},
  };
  for (const auto& [what, bad] : refused) {
    EXPECT_ANY_THROW(runTask(ContactsDb::importAll(Json{{"contacts", {good, bad}}}))) << what;
    EXPECT_TRUE(runTask(ContactsDb::getContacts()).empty()) << what;
  }
  // A backup without a contacts entry is valid and imports nothing.
  runTask(ContactsDb::importAll(Json::object()));
  // The good row now goes in alone, so the refusals above were due to the bad rows beside it.
  runTask(ContactsDb::importAll(Json{{"contacts", {good}}}));
  const auto imported = runTask(ContactsDb::getContact("MOX-1"));
  ASSERT_TRUE(imported);
  EXPECT_TRUE(imported->isFavourite);
}

TEST_F(ContactsDbTest, OutboxRowsAreReplacedByIdAndListedOldestFirst) {
  platform::ScopedFakeClock clock(5000);
  runTask(ContactsDb::addToOutbox("text", "first", "m1", "MOX-A"));
  clock.advance(10);
  runTask(ContactsDb::addToOutbox("text", "other", "m2", "MOX-B"));
  clock.advance(10);
  // Adding m1 again replaces its row and restarts its time: queued_at moves from 5000 to 5020, and
  // expires_at is counted from there. That also puts it behind m2, queued at 5010, in the list of
  // all rows.
  runTask(ContactsDb::addToOutbox("text", "again", "m1", "MOX-A"));
  const auto forA = runTask(ContactsDb::getOutboxForRecipient("MOX-A"));
  ASSERT_EQ(forA.size(), 1u);
  EXPECT_EQ(forA[0]["encrypted_content"], "again");
  EXPECT_EQ(forA[0]["queued_at"], 5020);
  EXPECT_EQ(forA[0]["expires_at"], 5020 + 604'800'000);
  EXPECT_EQ(forA[0]["status"], "queued");
  const auto all = runTask(ContactsDb::getAllOutboxQueued());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], "m2");

  runTask(ContactsDb::updateOutboxContent("m2", "sealed"));
  // A delivered row no longer shows up in either listing, which is why m2 is still at index 0
  // below.
  runTask(ContactsDb::markOutboxDelivered("m1"));
  EXPECT_TRUE(runTask(ContactsDb::getOutboxForRecipient("MOX-A")).empty());
  EXPECT_EQ(runTask(ContactsDb::getAllOutboxQueued())[0]["encrypted_content"], "sealed");
}

TEST(ConversationUtilsTest, NamesAConversationAlikeFromBothSides) {
  EXPECT_EQ(ConversationUtils::conversationId("MOX-B", "MOX-A"), "MOX-A::MOX-B");
  EXPECT_EQ(ConversationUtils::conversationId("MOX-A", "MOX-B"), "MOX-A::MOX-B");
  // IDs are ordered by character code, where 'B' (66) comes before 'a' (97). An order that ignored
  // case or followed the locale would put MOX-a first, and two devices that sorted differently
  // would name the same conversation differently.
  EXPECT_EQ(ConversationUtils::conversationId("MOX-a", "MOX-B"), "MOX-B::MOX-a");
}

}  // namespace
}  // namespace mox::sdk
