// The Messages tab's logic: the display rules as tables, and the conversations, groups and
// forum against the real messaging database with the node's answers scripted (no answer and
// refusals among them); the new-group sheet when the node refuses.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>

#include <qcoro/qcorotimer.h>

#include "messaging/contacts_db.h"
#include "messaging/contacts_screen.h"
#include "messaging/forum_thread_page.h"
#include "messaging/hub_logic.h"
#include "messaging/messages_screen.h"
#include "platform/background.h"
#include "screens/messaging/scripted_net.h"
#include "support/widget_test.h"
#include "ui_kit/banner.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/node_words.h"
#include "ui_kit/notice.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using mox::testing::waitUntil;
using sdk::ContactsDb;

using testing::kOwn;
// The member rules below type mox- and sixteen small b's and expect this very ID, so kPeer must
// keep that value.
const QString kBen = testing::kPeer;
const QString kCia = testing::kOther;
// A fixed present in epoch milliseconds. The time table counts back from it, and the group ID
// pattern holds it as its stamp.
constexpr qint64 kNow = 1'750'000'000'000;

// The cases sit on both sides of each step. 59 s is still "just now" and 60 s is a minute; 3599 s
// rounds down to 59 minutes; 23 h 59 min stays at 23 hours. A time five minutes ahead, as from a
// clock that runs fast, reads "just now", and a missing time gives no text.
TEST(HubRules, RelativeTime) {
  const std::vector<std::pair<std::optional<qint64>, QString>> cases = {
      {kNow - 59'000, "just now"},
      {kNow - 60'000, "1m ago"},
      {kNow - 3'599'000, "59m ago"},
      {kNow - 3'600'000, "1h ago"},
      {kNow - (23 * 60 + 59) * 60'000LL, "23h ago"},
      {kNow - 24 * 3'600'000LL, "1d ago"},
      {kNow + 5 * 60'000, "just now"},
      {std::nullopt, ""},
  };
  for (const auto& [then, text] : cases) EXPECT_EQ(MessagesLogic::relTime(then, kNow), text);
}

TEST(HubRules, ShortIdsBadgesAndCounts) {
  // Eighteen characters still fit. The twenty-character ID below is cut to its first twelve and
  // last six, which with the ellipsis makes nineteen.
  EXPECT_EQ(MessagesLogic::truncateId(QStringLiteral("MOX-0123456789ABCD")),
            QStringLiteral("MOX-0123456789ABCD"));
  EXPECT_EQ(MessagesLogic::truncateId(QStringLiteral("MOX-0123456789ABCDEF")),
            QStringLiteral("MOX-01234567…ABCDEF"));
  // Zero and negative counts show no badge, 99 is the highest number written out, and from 100 on
  // the text stays the same.
  for (const auto& [count, text] : std::vector<std::pair<qint64, QString>>{
           {-1, ""}, {0, ""}, {1, "1"}, {99, "99"}, {100, "99+"}, {4000, "99+"}}) {
    EXPECT_EQ(MessagesLogic::unreadBadge(count), text) << count;
  }
  EXPECT_EQ(MessagesLogic::countOf(1, "member", "members"), "1 member");
  EXPECT_EQ(MessagesLogic::countOf(0, "member", "members"), "0 members");
  EXPECT_EQ(MessagesLogic::countOf(2, "reply", "replies"), "2 replies");
}

// An ID is the prefix and exactly sixteen hex digits, once trimmed and put in upper case. The bad
// ones have fifteen digits, seventeen, a hyphen among them, the letter G, another layout, nothing
// at all, or the prefix alone.
TEST(HubRules, CitizenIdsAsTyped) {
  EXPECT_EQ(MessagesLogic::citizenIdFrom(QStringLiteral("  mox-0123456789abcdef ")),
            QStringLiteral("MOX-0123456789ABCDEF"));
  for (const char* bad : {"MOX-0123456789ABCDE", "MOX-0123456789ABCDEF0", "MOX-01234567-9ABCDEF",
                          "MOX-0123456789ABCDEG", "MOX-US310-1234ABCD", "", "MOX-"}) {
    EXPECT_FALSE(MessagesLogic::citizenIdFrom(QString::fromUtf8(bad))) << bad;
  }
  QStringList members;
  // The ID is put in its standard form before it is compared, so the lower-case entry and kBen
  // count as the same member. The third try is one digit short. A false result leaves the list as
  // it was.
  EXPECT_TRUE(MessagesLogic::addMember(members, QStringLiteral(" mox-bbbbbbbbbbbbbbbb ")));
  EXPECT_FALSE(MessagesLogic::addMember(members, kBen));  // already listed
  EXPECT_FALSE(MessagesLogic::addMember(members, QStringLiteral("MOX-BBBBBBBBBBBBBBB")));
  EXPECT_EQ(members, QStringList{kBen});
}

TEST(HubRules, GroupIdsCarryRandomBits) {
  const QString a = MessagesLogic::newGroupId(kNow);
  const QString b = MessagesLogic::newGroupId(kNow);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^GRP-1750000000000-[0-9A-F]{8}$")).match(a).hasMatch())
      << a.toStdString();
  // Both IDs carry the same stamp, so the eight hex digits at the end are what keeps two groups
  // made in the same millisecond apart.
  EXPECT_NE(a, b);
}

// The node as a test scripts it: one answer per request kind (nothing: no answer in time).
struct ScriptedHub {
  std::optional<std::vector<Json>> groups = std::vector<Json>{};
  // This and the next two start empty, so a test that forgets to script one sees a request without
  // an answer, not a success.
  std::optional<Json> created;
  std::optional<Json> forum;
  std::optional<Json> posted;
  QHash<QString, QString> palmNames;
  // Asked for, not yet known: `learn` answers them.
  std::vector<std::pair<QString, std::function<void()>>> asked;
  // Both counters go up when a request is made, before any delay, so a load still on its way is
  // already counted.
  int groupLoads = 0;
  int forumLoads = 0;
  std::vector<Json> createRequests;
  // Lists are answered as they stood when asked, this long after.
  std::chrono::milliseconds listDelay{0};

  HubNet net() {
    HubNet n;
    // A name already known calls back at once, inside the call. Otherwise the callback is parked
    // until learn() delivers the name.
    n.prefetchPalmName = [this](QString id, std::function<void()> known) {
      if (palmNames.contains(id)) {
        known();
      } else {
        asked.emplace_back(id, std::move(known));
      }
    };
    n.cachedPalmName = [this](QString id) { return palmNames.value(id); };
    // For kCia the nickname is the ID itself, which gives the tests a case where the derived words
    // say nothing new; everyone else gets the same two words.
    n.nickname = [](QString id) {
      return id == kCia ? id : QStringLiteral("Quiet-Harbor");
    };
    n.listGroups = [this](QString) -> QCoro::Task<std::optional<std::vector<Json>>> {
      ++groupLoads;
      auto answer = groups;
      if (listDelay.count() > 0) co_await QCoro::sleepFor(listDelay);
      co_return answer;
    };
    n.createGroup = [this](QString creator, QString id, QStringList members,
                           QString name) -> QCoro::Task<std::optional<Json>> {
      // The request is kept in JSON form before the answer is given, so refused and unanswered
      // attempts are recorded as well.
      Json request{{"created_by", creator.toStdString()},
                   {"group_id", id.toStdString()},
                   {"name", name.toStdString()},
                   {"member_ids", Json::array()}};
      for (const auto& m : members) request["member_ids"].push_back(m.toStdString());
      createRequests.push_back(request);
      co_return created;
    };
    n.listForum = [this]() -> QCoro::Task<std::optional<Json>> {
      ++forumLoads;
      auto answer = forum;
      if (listDelay.count() > 0) co_await QCoro::sleepFor(listDelay);
      co_return answer;
    };
    n.createPost = [this](QString, QString, QString) -> QCoro::Task<std::optional<Json>> {
      co_return posted;
    };
    n.forumReplies = [](QString) -> QCoro::Task<std::optional<std::vector<Json>>> {
      co_return std::vector<Json>{};
    };
    return n;
  }
  // The node's answer about `id` arrives.
  void learn(const QString& id, const QString& palmName) {
    // The name is stored before the callbacks run, because a callback may look it up through
    // cachedPalmName.
    palmNames[id] = palmName;
    // The list is emptied before it is walked, so a callback that asks again adds to a fresh list
    // and doesn't disturb this loop. Callbacks parked for other IDs are let go without a call.
    for (auto& [who, known] : std::exchange(asked, {})) {
      if (who == id) known();
    }
  }
};

// Runs MessagesLogic on the real contacts database with a scripted node. Conversations and
// contacts come from rows the tests write; groups and forum posts come from node.
class HubLogicTest : public mox::testing::WidgetFixture {
 protected:
  // The database is closed after the background work has settled, because a reload still running
  // may be reading it.
  void TearDown() override {
    logic.reset();
    platform::Background::settle(std::chrono::seconds(5));
    runTask(ContactsDb::closeDb());
    WidgetFixture::TearDown();
  }
  // Builds the logic without asking it to load, so each test prepares the database and the node
  // first and then calls the loads it needs.
  MessagesLogic& make() {
    logic = std::make_unique<MessagesLogic>(kOwn, node.net());
    return *logic;
  }
  // Writes the conversation row straight to the database, as if a message had been stored. The
  // row's ID is derived from both participants, and the logic sees it at its next load.
  static void converse(const QString& peer, qint64 at, const QString& preview) {
    runTask(ContactsDb::upsertConversation(sdk::ConversationUtils::conversationId(kOwn, peer), at,
                                           peer, preview));
  }

  // Declared before logic and so destroyed after it, since the functions logic holds point here.
  ScriptedHub node;
  std::unique_ptr<MessagesLogic> logic;
};

TEST_F(HubLogicTest, NamesFollowTheirRules) {
  const QString forum = MessagesLogic::kForumId;
  const QString dee = QStringLiteral("MOX-DDDDDDDDDDDDDDDD");
  // All four get a recorded name, "Nick " and the last character of their ID. The labels and the
  // palm name added below then show what ranks above it.
  for (const QString& id : {forum, kBen, kCia, dee}) {
    runTask(ContactsDb::recordInteraction(QStringLiteral("Nick ") + id.right(1), id));
    converse(id, kNow, QStringLiteral("hi"));
  }
  runTask(ContactsDb::updateContactLabel(kBen, QStringLiteral("Ben from the co-op")));
  runTask(ContactsDb::updateContactLabel(kCia, QStringLiteral("Cia")));
  node.palmNames[kBen] = QStringLiteral("Amber Falcon");
  auto& hub = make();
  runTask(hub.loadConversations());
  // The forum keeps its fixed name even though an interaction recorded another one for its ID.
  EXPECT_EQ(hub.contactName(forum), "The Network");
  EXPECT_EQ(hub.contactName(kBen), "Amber Falcon");  // a palm name beats the label
  EXPECT_EQ(hub.contactName(kCia), "Cia");
  // With no palm name and no label, the recorded name is next in line.
  EXPECT_EQ(hub.contactName(dee), "Nick D");
  // Not a participant: the derived words, or the short ID when they say nothing new.
  EXPECT_EQ(hub.contactName(QStringLiteral("MOX-EEEEEEEEEEEEEEEE")), "Quiet-Harbor");
  runTask(ContactsDb::removeContact(kCia));
  runTask(hub.loadConversations());
  // Removing the contact took its label and recorded name away, and nickname() gives kCia back
  // unchanged, so the short ID is what remains.
  EXPECT_EQ(hub.contactName(kCia), MessagesLogic::truncateId(kCia));
}

TEST_F(HubLogicTest, AnIncomingMessageReloadsOnlyWithASender) {
  auto& hub = make();
  runTask(hub.loadConversations());
  QSignalSpy reloads(&hub, &MessagesLogic::conversationsChanged);
  hub.onIncoming(Json{{"type", "MESSAGE_INCOMING"}, {"encrypted_payload", "{}"}});
  // Waits the full 700 ms for a reload that must not come, because the message above names no
  // sender.
  EXPECT_FALSE(waitUntil([&] { return reloads.count() > 0; }, 700));
  // The row goes in before the message is announced: the reload it causes reads the database, and
  // that is where the conversation checked below comes from.
  converse(kBen, kNow, QStringLiteral("sealed"));
  hub.onIncoming(Json{{"type", "MESSAGE_INCOMING"},
                      {"encrypted_payload", R"({"v":2,"box":"…"})"},
                      {"from_quendal_id", kBen.toStdString()}});
  ASSERT_TRUE(waitUntil([&] { return reloads.count() == 1; }));
  ASSERT_EQ(hub.conversations().size(), 1u);
  EXPECT_EQ(hub.conversations()[0].participantId, kBen);
}

TEST_F(HubLogicTest, GroupsLoadAndCreation) {
  auto& hub = make();
  // No answer reads as no groups.
  node.groups.reset();
  runTask(hub.loadGroups());
  EXPECT_TRUE(hub.groups().empty());
  EXPECT_FALSE(hub.groupsLoading());

  // A refusal keeps the sheet open with the node's reason; so does no answer.
  node.created = Json{{"success", false}, {"error", "SIGNATURE_REQUIRED"}};
  // The refusal code becomes a sentence with "Failed: " in front. Any returned text means failure;
  // nullopt means the group was made.
  EXPECT_EQ(runTask(hub.createGroup(QStringLiteral(" Seed Swap "), {kBen, kCia})),
            "Failed: the node has not confirmed who you are yet. Try again in a moment.");
  node.created.reset();
  EXPECT_EQ(runTask(hub.createGroup(QStringLiteral("Seed Swap"), {})),
            "Failed: no answer from the node. Try again.");

  node.created = Json{{"success", true}, {"group_id", "GRP-1"}};
  node.groups = std::vector<Json>{{{"group_id", "GRP-1"}, {"name", "Seed Swap"}, {"member_count", 3}}};
  const int before = node.groupLoads;
  EXPECT_EQ(runTask(hub.createGroup(QStringLiteral(" Seed Swap "), {kBen, kCia})), std::nullopt);
  // createGroup() returns before the new list has arrived, so the test waits for it. One success
  // causes exactly one more load.
  ASSERT_TRUE(waitUntil([&] { return hub.groups().size() == 1; }));
  EXPECT_EQ(node.groupLoads, before + 1);
  const Json& sent = node.createRequests.back();
  EXPECT_EQ(sent["name"], "Seed Swap");
  EXPECT_EQ(sent["created_by"], kOwn.toStdString());
  // The creator goes in created_by and isn't repeated among the members, who keep the order in
  // which they were given.
  EXPECT_EQ(sent["member_ids"], (Json{kBen.toStdString(), kCia.toStdString()}));
}

// A wide window shows the open conversation beside the list; a narrow one opens it as a page over
// the hub, and narrowing closes the one beside the list.
TEST_F(HubLogicTest, AWideHubOpensTheConversationBesideTheList) {
  HubPages pages;
  // Stands in for the conversation page. The label's text is the peer's ID, so the test can read
  // which conversation is open.
  pages.conversation = [](const QString& peer) {
    auto* page = new QLabel(peer);
    page->setObjectName(QStringLiteral("conversationPage"));
    return page;
  };
  ui::Navigator stack;
  auto* screen = new MessagesScreen(kOwn, node.net(), pages);
  stack.push(screen, ui::Navigator::Fade{0});
  stack.resize(1500, 900);
  stack.show();
  ASSERT_TRUE(screen->splitView());
  auto* detail = screen->findChild<QWidget*>(QStringLiteral("messagesDetail"));
  auto* list = screen->findChild<QWidget*>(QStringLiteral("messagesListPane"));
  ASSERT_TRUE(detail && list);
  EXPECT_TRUE(screen->findChild<QWidget*>(QStringLiteral("messagesDetailEmpty"))->isVisible());

  screen->openThread(kBen);
  screen->openThread(kCia);  // the second takes the first one's place
  // The wait covers the moment in which the first page may still exist beside the second. It ends
  // when one page is left, it shows kCia and it is visible.
  ASSERT_TRUE(waitUntil([&] {
    const auto open = detail->findChildren<QLabel*>(QStringLiteral("conversationPage"));
    return open.size() == 1 && open[0]->text() == kCia && open[0]->isVisible();
  }));
  EXPECT_EQ(stack.depth(), 1) << "the conversation went over the hub instead of beside it";
  EXPECT_TRUE(list->isVisible());
  EXPECT_LE(list->width(), 420);
  EXPECT_FALSE(list->geometry().intersects(detail->geometry()));
  // The list's action button stands inside the list, not across the conversation.
  auto* action = screen->findChild<QWidget*>(QStringLiteral("messagesAction"));
  EXPECT_LE(action->geometry().right(), list->geometry().right());

  // Shrinks the window from 1500 to 700 pixels, which must end the split view. The test doesn't
  // fix the width at which that happens.
  stack.resize(700, 700);
  ASSERT_TRUE(waitUntil([&] { return !screen->splitView(); }));
  EXPECT_FALSE(detail->isVisible());
  ASSERT_TRUE(waitUntil([&] {
    return detail->findChildren<QLabel*>(QStringLiteral("conversationPage")).isEmpty();
  }));
  screen->openThread(kBen);
  // The hub itself is depth 1. In a narrow window the conversation is pushed over it, which makes
  // 2.
  EXPECT_EQ(stack.depth(), 2);
}

TEST_F(HubLogicTest, ARefusedGroupKeepsTheSheetWithWhatWasTypedAndSaysWhy) {
  MessagesScreen screen(kOwn, node.net());
  // Set before the sheet opens, so that the sheet has this screen as its host.
  ui::setModalHost(&screen);
  screen.resize(640, 720);
  screen.show();
  screen.tabBar()->setCurrentIndex(MessagesLogic::groupsTab);
  // A QPointer turns null when the sheet is deleted, which is how the test below sees that it has
  // closed.
  QPointer<ui::Sheet> sheet = screen.showNewGroupSheet();
  auto* name = sheet->findChild<QLineEdit*>(QStringLiteral("newGroupName"));
  auto* error = sheet->findChild<QLabel*>(QStringLiteral("newGroupError"));
  auto* create = sheet->findChild<QPushButton*>(QStringLiteral("newGroupCreate"));
  QTest::keyClicks(name, QStringLiteral("Seed Swap"));

  node.created = Json{{"success", false}, {"error", "GROUP_ALREADY_EXISTS"}};
  QTest::mouseClick(create, Qt::LeftButton);
  // isHidden() tells whether the label itself was hidden, whatever the state of the widgets around
  // it.
  ASSERT_TRUE(waitUntil([&] { return !error->isHidden(); }));
  EXPECT_EQ(error->text(), "Failed: a group with this ID already exists. Try again.");
  EXPECT_TRUE(sheet);
  EXPECT_EQ(name->text(), "Seed Swap");
  EXPECT_TRUE(create->isEnabled()) << "the spinner gives the button back";

  node.created = Json{{"success", true}, {"group_id", "GRP-2"}};
  // Nothing is typed again: the second attempt goes out with the name the refusal left in the
  // field.
  QTest::mouseClick(create, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !sheet; }));
  // The refused attempt and the accepted one each made one request, so a click sends one and not
  // more.
  EXPECT_EQ(node.createRequests.size(), 2u);
}

TEST_F(HubLogicTest, AMistypedIdIsSaidUnderItsFieldAndNothingCoversThePage) {
  MessagesScreen screen(kOwn, node.net());
  ui::setModalHost(&screen);
  screen.resize(640, 720);
  screen.show();
  // One row for each sheet that asks for a citizen ID. The sheet is given as a function because it
  // must be opened inside the loop, after the one before it has closed.
  struct Case {
    std::function<ui::Sheet*()> open;
    const char* field;
    const char* error;
    const char* submit;
  };
  const Case cases[] = {
      {[&] { return screen.showNewConversationSheet(); }, "newConversationId",
       "newConversationIdError", "openConversation"},
      {[&] { return screen.contacts()->showAddSheet(); }, "addContactId", "addContactIdError",
       "addContactSave"},
  };
  for (const auto& c : cases) {
    // Adds the field's name to any failure message, since both rows run through the same lines.
    SCOPED_TRACE(c.field);
    QPointer<ui::Sheet> sheet = c.open();
    auto* field = sheet->findChild<QLineEdit*>(QString::fromUtf8(c.field));
    auto* error = sheet->findChild<QLabel*>(QString::fromUtf8(c.error));
    ASSERT_NE(error, nullptr);
    // Four digits where sixteen are needed, so submitting has to show the error.
    QTest::keyClicks(field, QStringLiteral("MOX-12AB"));
    QTest::mouseClick(sheet->findChild<QPushButton*>(QString::fromUtf8(c.submit)), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !error->isHidden(); }));
    EXPECT_EQ(error->text(), MessagesLogic::kInvalidId);
    // Both positions are translated to the screen's coordinates before they are compared, as the
    // two widgets may have different parents. The top of the error must not lie above the bottom
    // of the field. The wait gives the layout time to move.
    EXPECT_TRUE(waitUntil([&] {
      return error->mapTo(&screen, QPoint(0, 0)).y() >=
             field->mapTo(&screen, QPoint(0, field->height())).y();
    })) << "under the field";
    EXPECT_EQ(ui::Notice::current(&screen), nullptr) << "no toast over the page";
    EXPECT_TRUE(sheet) << "the sheet stays with what was typed";
    // Typing again takes the fault away.
    QTest::keyClicks(field, QStringLiteral("C"));
    EXPECT_TRUE(error->isHidden());
    // Closes the sheet and waits until it is gone, so the next row starts on a clear page.
    sheet->finish(ui::ModalLayer::kDismissed);
    ASSERT_TRUE(waitUntil([&] { return !sheet; }));
  }
}

TEST_F(HubLogicTest, ForumLoadsAndLiveUpdates) {
  auto& hub = make();
  const Json first{{"post_id", "POST-1"}, {"title", "Seed swap"}, {"author_id", kBen.toStdString()}};
  // Posts but no active switch: the forum stays locked, and live updates are dropped.
  node.forum = Json{{"posts", {first}}};
  runTask(hub.loadForum());
  EXPECT_FALSE(hub.enclaveActive());
  // Dropped because the forum isn't active, so the count on the next line stays at 1.
  hub.onIncoming(Json{{"type", "ENCLAVE_NEW_POST"}, {"post", {{"post_id", "POST-2"}}}});
  EXPECT_EQ(hub.posts().size(), 1u);

  node.forum = Json{{"posts", {first}}, {"enclave_active", true}};
  runTask(hub.loadForum());
  ASSERT_TRUE(hub.enclaveActive());
  hub.onIncoming(Json{{"type", "ENCLAVE_NEW_POST"}, {"post", first}});  // already listed
  hub.onIncoming(Json{{"type", "ENCLAVE_NEW_POST"}, {"post", {{"post_id", "POST-2"}}}});
  ASSERT_EQ(hub.posts().size(), 2u);
  // A pushed post goes to the front, which moves POST-1 to index 1 for the checks that follow.
  EXPECT_EQ(hub.posts()[0]["post_id"], "POST-2");
  // No listed post has this ID, so nothing may change. The reply after it belongs to POST-1, whose
  // missing count is taken as 0 and becomes 1.
  hub.onIncoming(Json{{"type", "ENCLAVE_NEW_REPLY"}, {"reply", {{"post_id", "POST-9"}}}});
  hub.onIncoming(Json{{"type", "ENCLAVE_NEW_REPLY"}, {"reply", {{"post_id", "POST-1"}}}});
  EXPECT_EQ(hub.posts()[1]["reply_count"], 1);
  // The other post must not gain a count, not even a zero.
  EXPECT_FALSE(json::find(hub.posts()[0], "reply_count"));

  // No answer keeps what is shown.
  node.forum.reset();
  runTask(hub.loadForum());
  EXPECT_TRUE(hub.enclaveActive());
  EXPECT_EQ(hub.posts().size(), 2u);

  EXPECT_EQ(runTask(hub.createPost(QStringLiteral("t"), QStringLiteral("x"))), "Post failed");
  node.posted = Json{{"success", false}, {"error", "ENCLAVE_NOT_ACTIVE"}};
  // The citizen reads the node's refusal in words, not as its code.
  EXPECT_EQ(runTask(hub.createPost(QStringLiteral("t"), QStringLiteral("x"))),
            ui::nodeWords(QStringLiteral("ENCLAVE_NOT_ACTIVE")));
  // The comparison above would also hold if nodeWords() handed the code back unchanged; this makes
  // sure that the text really is no code.
  EXPECT_FALSE(ui::isNodeCode(*runTask(hub.createPost(QStringLiteral("t"), QStringLiteral("x")))));
  node.posted = Json{{"success", true}};
  // A successful post asks for the forum once more in the background, so the count is taken before
  // and waited for after.
  const int loads = node.forumLoads;
  EXPECT_EQ(runTask(hub.createPost(QStringLiteral("t"), QStringLiteral("x"))), std::nullopt);
  EXPECT_TRUE(waitUntil([&] { return node.forumLoads == loads + 1; }));
}

// A list answered before a push reached the node arrives after the push: it must not undo it.
TEST_F(HubLogicTest, AListThatCrossesAPushIsAskedForAgain) {
  auto& hub = make();
  node.forum = Json{{"posts", {{{"post_id", "POST-1"}, {"reply_count", 0}}}}, {"enclave_active", true}};
  runTask(hub.loadForum());
  // Set after the first load, which had to be immediate. From here each list takes 200 ms, which
  // leaves room for a push to cross it.
  node.listDelay = std::chrono::milliseconds(200);

  // Bob's reply lands while the list is on its way.
  platform::Background::detach(hub.loadForum(), "TEST");
  ASSERT_TRUE(hub.forumLoading());
  node.forum = Json{{"posts", {{{"post_id", "POST-1"}, {"reply_count", 1}}}}, {"enclave_active", true}};
  hub.onIncoming(Json{{"type", "ENCLAVE_NEW_REPLY"}, {"reply", {{"post_id", "POST-1"}}}});
  // A load asked for meanwhile (after posting, say) is folded into the one more.
  platform::Background::detach(hub.loadForum(), "TEST");
  ASSERT_TRUE(waitUntil([&] { return !hub.forumLoading(); }));
  // The first load, the one the push crossed and the one more make three. The load asked for in
  // between adds none of its own.
  EXPECT_EQ(node.forumLoads, 3);
  ASSERT_EQ(hub.posts().size(), 1u);
  // The crossed list said 0 and the push made it 1. The repeated list also says 1 and replaces the
  // count, so the reply is not counted twice.
  EXPECT_EQ(hub.posts()[0]["reply_count"], 1);

  // Likewise the group list when a group message arrives while it is on its way.
  platform::Background::detach(hub.loadGroups(), "TEST");
  ASSERT_TRUE(hub.groupsLoading());
  node.groups = std::vector<Json>{{{"group_id", "GRP-1"}, {"last_message", "squash"}}};
  // Asked for while the first load is still out, so it has no request of its own at that moment
  // but makes the logic ask again when the answer is in.
  platform::Background::detach(hub.loadGroups(), "TEST");
  ASSERT_TRUE(waitUntil([&] { return !hub.groupsLoading(); }));
  // Two loads: the first had copied the empty list, the second brings GRP-1. Without the second
  // the group would be missing.
  EXPECT_EQ(node.groupLoads, 2);
  ASSERT_EQ(hub.groups().size(), 1u);
  EXPECT_EQ(hub.groups()[0]["last_message"], "squash");
}

// The thread page names its author by the hub's rule: a palm name that arrives while the page is
// open replaces the derived words it opened with.
TEST_F(HubLogicTest, ThreadPageTakesThePalmNameThatArrivesLater) {
  node.forum = Json{{"posts", {{{"post_id", "POST-1"},
                                {"title", "Seed swap"},
                                {"author_id", kBen.toStdString()}}}},
                    {"enclave_active", true}};
  ui::Navigator window;
  ui::setModalHost(&window);
  auto* hub = new MessagesScreen(kOwn, node.net());
  window.push(hub, ui::Navigator::Fade{0});
  window.resize(1040, 720);
  window.show();
  // openPost() takes a position in the loaded list, so the forum has to be loaded before it is
  // called.
  runTask(hub->logic()->loadForum());
  ASSERT_EQ(hub->logic()->posts().size(), 1u);

  hub->openPost(0);
  // Looked for under the window and not under the hub, because the thread page opens over the hub.
  auto* page = window.findChild<ForumThreadPage*>(QStringLiteral("forumThreadPage"));
  ASSERT_NE(page, nullptr);
  auto* byline = page->findChild<ui::ElidedLabel*>(QStringLiteral("byline"));
  ASSERT_NE(byline, nullptr);
  // No palm name is known yet, so the page shows the words from nickname(), and its request for
  // the name waits in node.asked.
  EXPECT_EQ(byline->fullText(), "Quiet-Harbor");

  // Runs the parked callback directly, so the name and the byline have to be right on the very
  // next lines, without a wait.
  node.learn(kBen, QStringLiteral("Amber Falcon"));
  EXPECT_EQ(page->logic()->authorName(), "Amber Falcon");
  EXPECT_EQ(byline->fullText(), "Amber Falcon");
  // The initial follows the name shown, A for Amber, and must change together with it.
  EXPECT_EQ(page->logic()->authorInitial(), "A");
  mox::testing::saveAtWindowSizes(&window, QStringLiteral("hub_thread_palm_name"),
                                  std::chrono::milliseconds(150));
}

}  // namespace
}  // namespace mox::screens
