// A group's channel and a forum thread without their drawing, with the node's answers scripted:
// history order, pushed messages of the group only and once, a send's marks for each outcome
// (acknowledged, refused, unanswered), adding members, and replies to a post.

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotimer.h>

#include "messaging/forum_thread_logic.h"
#include "messaging/group_channel_logic.h"
#include "messaging/group_channel_screen.h"
#include "platform/background.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using mox::testing::waitUntil;

// The four characters after the prefix, A1B2, come back inside the message ID pattern that
// GroupRules checks, so a different ID here needs a different pattern there.
const QString kOwn = QStringLiteral("MOX-A1B2C3D4E5F60718");
const QString kBen = QStringLiteral("MOX-BBBBBBBBBBBBBBBB");

// Stands in for the node. The functions from net() keep a pointer to this struct and read its
// fields when called, so a test can change an answer after the logic is built. For the same reason
// the struct must outlive whatever holds the HubNet.
struct ScriptedGroup {
  // Starts as an answer with nothing in it. An empty optional means something else: no answer
  // came.
  std::optional<std::vector<Json>> history = std::vector<Json>{};
  bool throwHistory = false;
  std::vector<std::optional<Json>> acks;  // one per send, in order
  std::optional<Json> added;
  QStringList addedIds;
  std::vector<QString> sentIds;
  std::optional<std::vector<Json>> replies = std::vector<Json>{};
  std::optional<Json> replied;
  int replyLoads = 0;
  std::chrono::milliseconds ackDelay{0};
  std::chrono::milliseconds historyDelay{0};

  HubNet net() {
    HubNet n;
    n.groupHistory = [this](QString) -> QCoro::Task<std::optional<std::vector<Json>>> {
      // Thrown inside a coroutine, so the error reaches the caller where it awaits the task, not
      // where it makes the call.
      if (throwHistory) throw std::runtime_error("not a list");
      // Copied before the wait, so the answer is the history as it stood when asked, whatever the
      // test changes meanwhile.
      auto answer = history;
      if (historyDelay.count() > 0) co_await QCoro::sleepFor(historyDelay);
      co_return answer;
    };
    n.sendGroupMessage = [this](QString, QString, QString id) -> QCoro::Task<std::optional<Json>> {
      // Noted before the delay, so a test can count a send whose answer is still outstanding.
      sentIds.push_back(id);
      if (ackDelay.count() > 0) co_await QCoro::sleepFor(ackDelay);
      // An exhausted queue and a scripted nullopt come to the same thing: the send gets no answer.
      auto ack = acks.empty() ? std::nullopt : acks.front();
      if (!acks.empty()) acks.erase(acks.begin());
      co_return ack;
    };
    n.addGroupMember = [this](QString, QString id) -> QCoro::Task<std::optional<Json>> {
      addedIds << id;
      co_return added;
    };
    n.forumReplies = [this](QString) -> QCoro::Task<std::optional<std::vector<Json>>> {
      ++replyLoads;
      co_return replies;
    };
    n.replyToPost = [this](QString, QString, QString) -> QCoro::Task<std::optional<Json>> {
      co_return replied;
    };
    return n;
  }
};

class GroupForumLogicTest : public mox::testing::WidgetFixture {
 protected:
  // The logic objects go first, then the background work is settled while node is still alive,
  // because running tasks may still read and write it. The base fixture comes last.
  void TearDown() override {
    channel.reset();
    thread.reset();
    platform::Background::settle(std::chrono::seconds(5));
    WidgetFixture::TearDown();
  }
  // Returns once the first history load is over, so node.history has to be set before the call.
  // The wait uses EXPECT because a fatal ASSERT can't stand in a function that returns a value.
  GroupChannelLogic& openChannel() {
    channel = std::make_unique<GroupChannelLogic>(kOwn, QStringLiteral("GRP-1"),
                                                  QStringLiteral("Seed Swap"), 3, node.net());
    channel->start();
    EXPECT_TRUE(waitUntil([&] { return !channel->loading(); }));
    return *channel;
  }
  // Declared before the logic objects, so it is destroyed after them; their HubNet functions point
  // into it.
  ScriptedGroup node;
  std::unique_ptr<GroupChannelLogic> channel;
  std::unique_ptr<ForumThreadLogic> thread;
};

TEST(GroupRules, IdsTimesAndShortIds) {
  const QString id = GroupChannelLogic::newMessageId(1'750'000'000'123, kOwn);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^GM-1750000000123-A1B2-[0-9A-F]{4}$")).match(id).hasMatch())
      << id.toStdString();
  // Stamp and sender are equal, so the last four hex digits alone must tell the two IDs apart.
  EXPECT_NE(id, GroupChannelLogic::newMessageId(1'750'000'000'123, kOwn));
  // The prefix and the last four characters remain. The eight-character ID on the next line has
  // nothing to cut and stays whole.
  EXPECT_EQ(GroupChannelLogic::shortenId(kBen), "MOX-…BBBB");
  EXPECT_EQ(GroupChannelLogic::shortenId(QStringLiteral("MOX-1234")), "MOX-1234");
  EXPECT_EQ(GroupChannelLogic::formatTime(Json{{"msg_id", "x"}}), "");
  // Built from local time and turned into epoch milliseconds, so 09:07 is expected in whatever
  // time zone the test runs.
  const QDateTime at(QDate(2026, 3, 5), QTime(9, 7));
  EXPECT_EQ(GroupChannelLogic::formatTime(Json{{"ts", at.toMSecsSinceEpoch()}}), "09:07");
  // Twenty characters become the first eleven, an ellipsis and the last five.
  EXPECT_EQ(ForumThreadLogic::truncateId(QStringLiteral("MOX-0123456789ABCDEF")),
            QStringLiteral("MOX-0123456…BCDEF"));
  // Nothing follows the prefix here, so a question mark stands in. In the next case the c after
  // the prefix is taken and put in upper case.
  EXPECT_EQ(ForumThreadLogic::replyInitial(QStringLiteral("MOX")), "?");
  EXPECT_EQ(ForumThreadLogic::replyInitial(QStringLiteral("MOX-c123")), "C");
}

TEST_F(GroupForumLogicTest, ASenderIsNamedByPalmNameWhereOneIsKnown) {
  auto& channel = openChannel();
  EXPECT_EQ(channel.senderName(kBen), "MOX-…BBBB") << "no palm names known";
  const QString carl = QStringLiteral("MOX-CCCCCCCCCCCCCCCC");
  // net() sets no palm name lookup, so this copy adds one. It answers for kBen and gives an empty
  // string for others, which must lead back to the short ID.
  HubNet named = node.net();
  named.cachedPalmName = [&](QString id) {
    return id == kBen ? QStringLiteral("Ben Willow") : QString();
  };
  GroupChannelLogic withNames(kOwn, QStringLiteral("GRP-1"), QStringLiteral("Seed Swap"), 3, named);
  EXPECT_EQ(withNames.senderName(kBen), "Ben Willow");
  EXPECT_EQ(withNames.senderName(carl), "MOX-…CCCC");
}

TEST_F(GroupForumLogicTest, HistoryOldestFirstAndPushesOnce) {
  // The node lists the newest first and the channel shows the oldest first, so m1 has to end up in
  // front.
  node.history = std::vector<Json>{{{"msg_id", "m3"}, {"sender_id", kBen.toStdString()}},
                                   {{"msg_id", "m2"}},
                                   {{"msg_id", "m1"}}};
  auto& group = openChannel();
  ASSERT_EQ(group.messages().size(), 3u);
  EXPECT_EQ(group.messages().front()["msg_id"], "m1");
  // Of the three pushes, m3 is already listed and m4 belongs to GRP-2, so just m5 is added: 3 + 1
  // = 4 messages.
  group.onPushed(Json{{"msg_id", "m3"}, {"group_id", "GRP-1"}});
  group.onPushed(Json{{"msg_id", "m4"}, {"group_id", "GRP-2"}});
  group.onPushed(Json{{"msg_id", "m5"}, {"group_id", "GRP-1"}, {"content", "hi"}});
  ASSERT_EQ(group.messages().size(), 4u);
  EXPECT_EQ(group.messages().back()["msg_id"], "m5");

  node.throwHistory = true;
  // The exception must end inside loadHistory() and become the load error; if it escaped, this
  // call would throw.
  runTask(group.loadHistory());
  EXPECT_EQ(group.loadError(), GroupChannelLogic::kLoadError);
}

// A message pushed, or sent, while the history travels stays when the history lacks it.
TEST_F(GroupForumLogicTest, HistoryKeepsWhatArrivedWhileItTravelled) {
  node.history = std::vector<Json>{{{"msg_id", "m2"}}, {{"msg_id", "m1"}}};
  node.historyDelay = std::chrono::milliseconds(200);
  // Built by hand because openChannel() waits for the load to finish, and this test has to act
  // during its 200 ms.
  channel = std::make_unique<GroupChannelLogic>(kOwn, QStringLiteral("GRP-1"),
                                                QStringLiteral("Seed Swap"), 3, node.net());
  channel->start();
  ASSERT_TRUE(channel->loading());
  channel->onPushed(Json{{"msg_id", "m2"}, {"group_id", "GRP-1"}});  // also in the history
  channel->onPushed(Json{{"msg_id", "m3"}, {"group_id", "GRP-1"}, {"content", "squash"}});
  node.acks = {Json{{"status", "sent"}}};
  // ackDelay is zero, so this send is acknowledged while the history is still on its way.
  runTask(channel->send(QStringLiteral("beans")));
  ASSERT_TRUE(waitUntil([&] { return !channel->loading(); }));
  std::vector<std::string> ids;
  for (const auto& m : channel->messages()) ids.push_back(json::getString(m, "msg_id"));
  // m1 and m2 from the history, the pushed m3 and the sent message make four; m2 came both ways
  // and counts once.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{ids[0], ids[1], ids[2]}),
            (std::vector<std::string>{"m1", "m2", "m3"}));
  // The sent message's ID is generated, so it is compared with what the node received instead of a
  // fixed text.
  EXPECT_EQ(ids[3], node.sentIds.at(0).toStdString());
  EXPECT_FALSE(json::getBool(channel->messages()[3], "_error"));
}

TEST_F(GroupForumLogicTest, SendMarksFollowTheAcknowledgement) {
  auto& group = openChannel();
  QSignalSpy cleared(&group, &GroupChannelLogic::sendStarted);
  // Blank text stops before anything happens: no signal, no request and no message in the list.
  runTask(group.send(QStringLiteral("   ")));
  EXPECT_EQ(cleared.count(), 0);
  EXPECT_TRUE(node.sentIds.empty());

  // One answer for each send below, in order: accepted, refused, unanswered.
  node.acks = {Json{{"status", "sent"}}, Json{{"status", "error"}, {"error", "NOT_A_MEMBER"}},
               std::nullopt};
  for (const char* text : {" tomatoes ", "beans", "squash"}) {
    runTask(group.send(QString::fromUtf8(text)));
  }
  ASSERT_EQ(group.messages().size(), 3u);
  EXPECT_EQ(cleared.count(), 3);
  const auto& m = group.messages();
  EXPECT_EQ(m[0]["content"], "tomatoes");
  EXPECT_EQ(m[0]["sender_id"], kOwn.toStdString());
  EXPECT_TRUE(group.isOwnMessage(m[0]));
  // The pending mark has to fall in all three outcomes. A failed message stays in the list with
  // its error mark.
  for (const auto& message : m) EXPECT_FALSE(json::getBool(message, "_pending"));
  EXPECT_FALSE(json::getBool(m[0], "_error"));
  EXPECT_TRUE(json::getBool(m[1], "_error"));  // refused
  EXPECT_TRUE(json::getBool(m[2], "_error"));  // never answered
  EXPECT_FALSE(group.sending());
}

TEST_F(GroupForumLogicTest, OneSendAtATime) {
  auto& group = openChannel();
  node.ackDelay = std::chrono::milliseconds(300);
  // The send runs up to the 300 ms wait for its answer and then hands back control, so sending()
  // is already true on the next line.
  platform::Background::detach(group.send(QStringLiteral("one")), "TEST");
  ASSERT_TRUE(group.sending());
  // Returns at once without a request or a list entry, since the first send is still open.
  runTask(group.send(QStringLiteral("two")));
  EXPECT_EQ(node.sentIds.size(), 1u);
  EXPECT_EQ(group.messages().size(), 1u);
  EXPECT_TRUE(json::getBool(group.messages()[0], "_pending"));
  ASSERT_TRUE(waitUntil([&] { return !group.sending(); }));
  EXPECT_TRUE(json::getBool(group.messages()[0], "_error"));  // no answer in time
}

TEST_F(GroupForumLogicTest, InTheChannelEnterSendsShiftEnterBreaksTheLine) {
  node.acks = {Json{{"status", "delivered"}}};
  GroupChannelScreen screen(kOwn, QStringLiteral("GRP-1"), QStringLiteral("Seed Swap"), 3,
                            node.net());
  screen.resize(1040, 720);
  screen.show();
  ASSERT_TRUE(waitUntil([&] { return !screen.logic()->loading(); }));
  auto* input = screen.findChild<QPlainTextEdit*>(QStringLiteral("groupInput"));
  ASSERT_TRUE(input);
  input->setFocus();
  // Measured while the field is empty, to show later that it grows with a second line and shrinks
  // back after the send.
  const int oneLine = input->height();
  QTest::keyClicks(input, QStringLiteral("beans"));
  QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(input, QStringLiteral("peas"));
  EXPECT_TRUE(node.sentIds.empty());
  EXPECT_GT(input->height(), oneLine);
  QTest::keyClick(input, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return screen.logic()->messages().size() == 1; }));
  EXPECT_EQ(screen.logic()->messages()[0]["content"], "beans\npeas");
  EXPECT_TRUE(input->toPlainText().isEmpty());
  EXPECT_EQ(input->height(), oneLine);
}

TEST_F(GroupForumLogicTest, AddingMembers) {
  auto& group = openChannel();
  node.added = Json{{"success", false}, {"error", "NOT_ADMIN"}};
  // The typed ID is trimmed and put in upper case before it goes to the node, and the refusal code
  // comes back as a sentence.
  EXPECT_EQ(runTask(group.addMember(QStringLiteral(" mox-bbbbbbbbbbbbbbbb "))),
            "Only the group's admin can do this.");
  EXPECT_EQ(node.addedIds.back(), kBen);
  node.added.reset();
  // Text that isn't a citizen ID still goes out, in upper case; addMember() here leaves that
  // judgement to the node.
  EXPECT_EQ(runTask(group.addMember(QStringLiteral("someone"))), "no answer from the node");
  EXPECT_EQ(node.addedIds.back(), "SOMEONE");
  node.added = Json{{"success", true}};
  EXPECT_EQ(runTask(group.addMember(kBen)), std::nullopt);
}

TEST_F(GroupForumLogicTest, RepliesToAPost) {
  int forumChanges = 0;
  thread = std::make_unique<ForumThreadLogic>(
      kOwn, Json{{"post_id", "POST-1"}, {"title", "Seed swap"}, {"author_id", kBen.toStdString()}},
      QString(), [&] { ++forumChanges; }, node.net());
  EXPECT_EQ(thread->authorText(), ForumThreadLogic::truncateId(kBen));
  node.replies = std::vector<Json>{{{"author_id", "MOX-C"}, {"content", "yes"}}};
  runTask(thread->loadReplies());
  ASSERT_EQ(thread->replies().size(), 1u);
  node.replies.reset();  // no answer keeps what is shown
  runTask(thread->loadReplies());
  EXPECT_EQ(thread->replies().size(), 1u);

  // A blank reply returns nullopt, as a success does, but nothing was sent: node.replied is still
  // empty, so a request would have given "Reply failed".
  EXPECT_EQ(runTask(thread->sendReply(QStringLiteral(" "))), std::nullopt);
  EXPECT_EQ(runTask(thread->sendReply(QStringLiteral("count me in"))), "Reply failed");
  node.replied = Json{{"success", false}, {"error", "SIGNATURE_REQUIRED"}};
  EXPECT_EQ(runTask(thread->sendReply(QStringLiteral("count me in"))),
            "The node has not confirmed who you are yet. Try again in a moment.");
  // Neither the unanswered nor the refused reply may tell the forum that something changed.
  EXPECT_EQ(forumChanges, 0);
  QSignalSpy sent(thread.get(), &ForumThreadLogic::replySent);
  node.replied = Json{{"success", true}};
  // Taken just before the successful reply, which must cause one more load. That load runs in the
  // background, hence the wait at the end.
  const int loads = node.replyLoads;
  EXPECT_EQ(runTask(thread->sendReply(QStringLiteral("count me in"))), std::nullopt);
  EXPECT_EQ(sent.count(), 1);
  EXPECT_EQ(forumChanges, 1);
  EXPECT_TRUE(waitUntil([&] { return node.replyLoads == loads + 1; }));
}

}  // namespace
}  // namespace mox::screens
