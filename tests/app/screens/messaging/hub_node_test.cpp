// The Messages tab offscreen against the real mox-node, other citizens played by the mox-probe
// tool: conversations listed with unread counts and palm names, the address book used through
// its sheets, a group of three created and used, a group message left unacknowledged, and a
// forum post answered from another connection.

#ifdef MOX_NODE_EXECUTABLE

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include "common/crypto/crypto.h"
#include "intake/inbound_intake.h"
#include "messaging/contacts_db.h"
#include "messaging/contacts_screen.h"
#include "messaging/forum_thread_page.h"
#include "messaging/group_channel_logic.h"
#include "messaging/group_channel_screen.h"
#include "messaging/messages_screen.h"
#include "platform/background.h"
#include "requests/wallet/requests_fixture.h"
#include "support/widget_test.h"
#include "ui_kit/banner.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"

namespace mox::requeststest {
namespace {

using screens::ContactsScreen;
using screens::MessagesLogic;
using screens::MessagesScreen;

// Alice is signed in within this process and drives the widgets, while Bob and Carol act only
// through probe runs with connections of their own. Pushes and replies arrive through the event
// loop, so the tests pump it until a condition holds instead of checking straight after an action.
class HubNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    // Qt needs its application object before a widget is built, so this comes ahead of everything
    // else in the suite.
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }
  void SetUp() override {
    RequestsNodeFixture::SetUp();
    alice = enrolled();
    bob = enrolled();
    carol = enrolled();
    signIn(alice);
    // Attached last, once Alice is signed in; TearDown detaches it before the contacts database is
    // closed.
    sdk::InboundIntake::attach();
  }
  void TearDown() override {
    // The hub lives inside the window, so both go here and `hub` must not be used afterwards. A
    // test that never called open() has a null window, which reset() accepts. The window goes
    // first so that no screen is left to react while the rest is taken down.
    window.reset();
    platform::Background::settle(std::chrono::seconds(5));
    sdk::InboundIntake::detach();
    // Set before the last pump, so that a connection dropped during it is not opened again.
    // Setting it twice does no harm: the unacknowledged message test has already done so.
    RelayConnector::setSuppressReconnect(true);
    pump(300ms);
    // The database closes only after the window is gone, background work has had up to five
    // seconds to settle and the intake is detached, as each of them could still want it.
    run(sdk::ContactsDb::closeDb());
    RequestsNodeFixture::TearDown();
  }

  // The hub on a page stack of its own, as the shell holds it.
  MessagesScreen* open() {
    // The window becomes the modal host before the hub is pushed, so sheets open inside it and
    // child() can find their fields by name.
    window = std::make_unique<ui::Navigator>();
    ui::setModalHost(window.get());
    hub = new MessagesScreen(alice.id);
    window->push(hub, ui::Navigator::Fade{0});
    window->resize(1040, 720);
    window->show();
    return hub;
  }
  // A plain message from `from` to Alice, sent through the node.
  void message(const Citizen& from, const std::string& id, const std::string& text) {
    // The payload is plain JSON with the sender and the text, nothing sealed. Callers give each
    // message its own ID, such as bob-0001 and bob-0002.
    const Json frame{{"type", "MESSAGE_SEND"},
                     {"to_quendal_id", alice.sid()},
                     {"encrypted_payload", json::compact(Json{{"from", from.sid()}, {"text", text}})},
                     {"message_type", "text"},
                     {"message_id", id}};
    ProbeRun sending(probeCommand(from, {"--wait", "15000", "--until", "MESSAGE_SEND_RESULT",
                                         "--send", json::compact(frame)}));
    // The probe gives up after 15 seconds, inside the 20 allowed here. A failed ASSERT leaves only
    // this helper: the calling test records the failure and carries on to its own wait.
    ASSERT_TRUE(pumpUntil([&] { return sending.has("MESSAGE_SEND_RESULT"); }, 20s)) << output();
  }
  template <class T>
  T* child(const QString& name) {
    // The search goes through the whole tree under the window, including pages and open sheets,
    // and gives null when no object has that name and type.
    return window->findChild<T*>(name);
  }
  void click(const QString& name) {
    // The null check names the missing button in the failure instead of crashing in the click. As
    // in message(), a failure returns from the helper, not from the test.
    auto* button = child<QPushButton>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
  }
  void shoot(const QString& name) {
    mox::testing::saveAtWindowSizes(window.get(), QStringLiteral("hub_node_") + name, 150ms);
  }
  // Null until a message from that citizen has made a conversation. The pointer is into the
  // logic's list, so look it up again after a change, as the wait below does at each check.
  const sdk::Conversation* conversationWith(const Citizen& c) {
    for (const auto& conversation : hub->logic()->conversations()) {
      if (conversation.participantId == c.id) return &conversation;
    }
    return nullptr;
  }

  Citizen alice, bob, carol;
  std::unique_ptr<ui::Navigator> window;
  MessagesScreen* hub = nullptr;
};

TEST_F(HubNodeTest, ConversationsAndContacts) {
  open();
  message(bob, "bob-0001", "The seed trays are ready.");
  message(bob, "bob-0002", "Coming by at noon?");
  message(carol, "carol-0001", "Hello from the co-op");
  auto* logic = hub->logic();
  // The expected name is worked out from Bob's ID alone, so the test needs no reply from the node
  // to know it.
  const QString bobPalm = sdk::PalmNameEngine::fallbackName(bob.id);
  // The sender's result does not mean Alice's side has handled the message, so the wait covers
  // both unread counts and the resolved name before the tiles are read.
  ASSERT_TRUE(pumpUntil([&] {
    const auto* b = conversationWith(bob);
    const auto* c = conversationWith(carol);
    return b && c && b->unreadCount == 2 && c->unreadCount == 1 &&
           logic->contactName(bob.id) == bobPalm;
  }, 20s)) << output();
  // Newest first, each with its badge and last words.
  EXPECT_EQ(logic->conversations()[0].participantId, carol.id);
  // Tiles are numbered from 0 by position. Carol wrote last and holds tile 0, so Bob's two
  // messages are behind tile 1.
  auto* second = child<QWidget>(QStringLiteral("conversationTile_1"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->findChild<QLabel*>(QStringLiteral("conversationBadge"))->text(), "2");
  // The full text is compared because an elided label may paint a shortened one when space is
  // tight.
  EXPECT_EQ(second->findChild<ui::ElidedLabel*>(QStringLiteral("conversationName"))->fullText(),
            bobPalm);
  EXPECT_EQ(second->findChild<ui::ElidedLabel*>(QStringLiteral("conversationPreview"))->fullText(),
            "Coming by at noon?");
  shoot(QStringLiteral("speak"));

  // Contacts: add one by ID through the sheet, label Bob, favourite the new one, block Carol.
  hub->tabBar()->setCurrentIndex(MessagesLogic::contactsTab);
  ContactsScreen* contacts = hub->contacts();
  auto* book = contacts->logic();
  // The book has no subscriptions: contacts the messages made show at its next load.
  run(book->load());
  ASSERT_EQ(book->contacts().size(), 2u);
  click(QStringLiteral("contactsAdd"));
  const QString dee = QStringLiteral("MOX-0123456789ABCDEF");
  // Typed with a leading space and in lower case on purpose: the saved contact must still equal
  // the trimmed, upper-case `dee`.
  QTest::keyClicks(child<QLineEdit>(QStringLiteral("addContactId")),
                   QStringLiteral(" mox-0123456789abcdef"));
  click(QStringLiteral("addContactSave"));
  ASSERT_TRUE(pumpUntil([&] { return book->contacts().size() == 3; }));
  EXPECT_EQ(book->contacts().front().quendalId, dee);

  run(book->setLabel(bob.id, QStringLiteral("Bob from the seed bank")));
  run(book->toggleFavourite(dee));
  // The menu gets the stored record, which must exist here since it is dereferenced; Carol's
  // message created it.
  contacts->showMenu(*run(sdk::ContactsDb::getContact(carol.id)));
  click(QStringLiteral("contactMenuBlock"));
  ASSERT_TRUE(pumpUntil([&] { return book->blocked().size() == 1; }));
  EXPECT_EQ(book->blocked().front().quendalId, carol.id);
  // Blocking moves a contact out of the main list: three become two, with Carol alone in the
  // blocked list. The favourite then comes first and labelled Bob last.
  ASSERT_EQ(book->contacts().size(), 2u);
  EXPECT_TRUE(book->contacts().front().isFavourite);
  EXPECT_EQ(book->contacts().front().quendalId, dee);
  EXPECT_EQ(*book->contacts().back().customLabel, "Bob from the seed bank");
  // Opened so that the blocked entries are in the picture too.
  contacts->setBlockedExpanded(true);
  shoot(QStringLiteral("contacts"));

  // The label does not beat the palm name in the conversation list.
  run(logic->loadConversations());
  // The list was loaded again first, so this name was resolved after Bob's label was saved.
  EXPECT_EQ(logic->contactName(bob.id), bobPalm);
}

TEST_F(HubNodeTest, AGroupOfThreeCreatedAndUsed) {
  open();
  auto* logic = hub->logic();
  hub->tabBar()->setCurrentIndex(MessagesLogic::groupsTab);
  ASSERT_TRUE(pumpUntil([&] { return !logic->groupsLoading(); }));
  // The same action button serves several tabs: here it opens the new group sheet, in the forum
  // test the new post sheet.
  click(QStringLiteral("messagesAction"));
  QTest::keyClicks(child<QLineEdit>(QStringLiteral("newGroupName")), QStringLiteral("Seed Swap"));
  // The IDs are typed in lower case, and the field has to empty after each add, or Carol's ID
  // would be appended to Bob's.
  for (const Citizen* member : {&bob, &carol}) {
    QTest::keyClicks(child<QLineEdit>(QStringLiteral("newGroupMember")),
                     member->id.toLower());
    click(QStringLiteral("newGroupAdd"));
  }
  EXPECT_TRUE(child<QLineEdit>(QStringLiteral("newGroupMember"))->text().isEmpty());
  click(QStringLiteral("newGroupCreate"));
  ASSERT_TRUE(pumpUntil([&] { return logic->groups().size() == 1; }, 20s)) << output();
  // Null means the sheet has been destroyed, not just hidden, since findChild also returns hidden
  // widgets.
  EXPECT_EQ(child<QWidget>(QStringLiteral("newGroupSheet")), nullptr);
  // A copy, so a later refresh of the list cannot change what is checked. The count of 3 is Alice
  // plus the two members she added.
  const Json group = logic->groups()[0];
  EXPECT_EQ(group["name"], "Seed Swap");
  EXPECT_EQ(group["member_count"], 3);
  const std::string groupId = group["group_id"];

  // In the channel: Alice writes, Bob reads it and answers, the answer arrives pushed.
  hub->openGroup(0);
  auto* channel = child<screens::GroupChannelScreen>(QStringLiteral("groupChannelScreen"));
  ASSERT_NE(channel, nullptr);
  auto* talk = channel->logic();
  ASSERT_TRUE(pumpUntil([&] { return !talk->loading(); }, 15s));
  // Bob has to be connected before Alice sends, so the test waits for his HELLO_ACK; the message
  // then reaches him as a push.
  ProbeRun bobListens(probeCommand(bob, {"--wait", "20000", "--until", "GROUP_MESSAGE_INCOMING"}));
  ASSERT_TRUE(pumpUntil([&] { return bobListens.has("HELLO_ACK"); }, 15s)) << output();
  QTest::keyClicks(channel->input(), QStringLiteral("Tomatoes and beans on Saturday"));
  click(QStringLiteral("groupSend"));
  // The message may be listed while still pending, so its presence proves nothing. A failed send
  // clears the pending mark as well, which is why the error mark is checked separately.
  ASSERT_TRUE(pumpUntil([&] {
    return talk->messages().size() == 1 && !json::getBool(talk->messages()[0], "_pending");
  }, 20s)) << output();
  EXPECT_FALSE(json::getBool(talk->messages()[0], "_error"));
  EXPECT_TRUE(channel->input()->toPlainText().isEmpty());
  ASSERT_TRUE(pumpUntil([&] { return bobListens.has("GROUP_MESSAGE_INCOMING"); }, 20s));
  const auto toBob = ofType(bobListens.join(), "GROUP_MESSAGE_INCOMING");
  ASSERT_EQ(toBob.size(), 1u);
  EXPECT_EQ(toBob[0]["content"], "Tomatoes and beans on Saturday");
  EXPECT_EQ(toBob[0]["sender_id"], alice.sid());

  // The single envelope is keyed "*" instead of by a member's ID, and its text reaches Alice as
  // the message's `content`.
  const Json answer{{"type", "GROUP_SEND"},
                    {"msg_id", "GM-1-bob"},
                    {"group_id", groupId},
                    {"envelopes", {{"*", "I will bring squash"}}},
                    {"media_type", "text"}};
  ProbeRun bobAnswers(probeCommand(bob, {"--wait", "15000", "--until", "MESSAGE_ACK", "--send",
                                         json::compact(answer)}));
  // Nothing here asks for a reload, so the second message can only come from the push.
  ASSERT_TRUE(pumpUntil([&] { return talk->messages().size() == 2; }, 20s)) << output();
  EXPECT_EQ(talk->messages()[1]["content"], "I will bring squash");
  EXPECT_FALSE(talk->isOwnMessage(talk->messages()[1]));
  bobAnswers.join();
  shoot(QStringLiteral("group"));

  // Carol, the third member, reads both in the group's history.
  const auto history = ofType(
      probe(carol, {"--wait", "10000", "--until", "GROUP_HISTORY_RESULT", "--send",
                    json::compact(Json{{"type", "GROUP_HISTORY"}, {"group_id", groupId}})}),
      "GROUP_HISTORY_RESULT");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["messages"].size(), 2u);

  // Back in the hub, the list shows the group's last words.
  window->pop();
  ASSERT_TRUE(pumpUntil([&] {
    // The size is checked before the index, so an empty list during a refresh just keeps the wait
    // going.
    return logic->groups().size() == 1 &&
           logic->groups()[0].value("last_message", "") == "I will bring squash";
  }, 15s));
}

// A group message that no acknowledgement follows shows the error mark, never a tick: the node
// refuses a citizen outside the group, and a node out of reach answers nothing.
TEST_F(HubNodeTest, AGroupMessageWithoutAcknowledgementIsMarked) {
  // Bob creates this group with Carol only, which leaves Alice outside it.
  const std::string groupId = "GRP-BOB-" + crypto::randomHex(4);
  const auto made = ofType(
      probe(bob, {"--wait", "10000", "--until", "GROUP_CREATED", "--send",
                  json::compact(Json{{"type", "GROUP_CREATE"},
                                     {"group_id", groupId},
                                     {"name", "Bob and Carol"},
                                     {"created_by", bob.sid()},
                                     {"member_ids", {carol.sid()}}})}),
      "GROUP_CREATED");
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(made[0]["success"], true) << made[0];

  // The logic is used directly, without a window, because only the state of the messages matters
  // here.
  screens::GroupChannelLogic talk(alice.id, QString::fromStdString(groupId),
                                  QStringLiteral("Bob and Carol"), 2);
  talk.start();
  ASSERT_TRUE(pumpUntil([&] { return !talk.loading(); }, 15s)) << output();
  run(talk.send(QStringLiteral("May I join?")));
  // Reconnecting is suppressed before the disconnect; the other way round, the connection could
  // return and the second message reach the node.
  RelayConnector::setSuppressReconnect(true);
  run(RelayConnector::disconnect());
  run(talk.send(QStringLiteral("Anyone there?")));

  // Both failed messages stay in the list, the refused one first and the unsent one second, and
  // neither is left pending.
  ASSERT_EQ(talk.messages().size(), 2u);
  for (const auto& message : talk.messages()) {
    EXPECT_FALSE(json::getBool(message, "_pending")) << message;
    EXPECT_TRUE(json::getBool(message, "_error")) << message;
  }
  EXPECT_EQ(talk.messages()[0]["status"], "error");
}

TEST_F(HubNodeTest, AForumPostAnsweredFromAnotherConnection) {
  open();
  auto* logic = hub->logic();
  hub->tabBar()->setCurrentIndex(MessagesLogic::enclaveTab);
  ASSERT_TRUE(pumpUntil([&] { return logic->enclaveActive() && !logic->forumLoading(); }, 15s))
      << output();
  click(QStringLiteral("messagesAction"));
  QTest::keyClicks(child<QLineEdit>(QStringLiteral("newPostTitle")),
                   QStringLiteral("Tool library opening hours"));
  QTest::keyClicks(child<QPlainTextEdit>(QStringLiteral("newPostText")),
                   QStringLiteral("Saturdays 9 to 12 from next week."));
  click(QStringLiteral("newPostSubmit"));
  ASSERT_TRUE(pumpUntil([&] { return logic->posts().size() == 1; }, 20s)) << output();
  // Taken from Alice's list so that Bob's reply names the same post.
  const std::string postId = logic->posts()[0]["post_id"];
  EXPECT_EQ(logic->posts()[0]["author_id"], alice.sid());

  // Bob, on a connection of his own, sees the post and replies; Alice's list counts it.
  const auto bobSees = ofType(
      probe(bob, {"--wait", "10000", "--until", "ENCLAVE_REPLY_RESULT", "--send",
                  json::compact(Json{{"type", "ENCLAVE_LIST"}, {"channel", "general"}}), "--send",
                  json::compact(Json{{"type", "ENCLAVE_REPLY"},
                                     {"post_id", postId},
                                     {"content", "Count me in for the first shift."}})}),
      "ENCLAVE_LIST_RESULT");
  // Bob asks for the list before replying on the same connection, and the probe runs on until the
  // reply's result, so one run yields both.
  ASSERT_EQ(bobSees.size(), 1u);
  ASSERT_EQ(bobSees[0]["posts"].size(), 1u);
  EXPECT_EQ(bobSees[0]["posts"][0]["title"], "Tool library opening hours");
  EXPECT_EQ(bobSees[0]["posts"][0]["content"], "Saturdays 9 to 12 from next week.");
  ASSERT_TRUE(pumpUntil([&] { return logic->posts()[0].value("reply_count", 0) == 1; }, 15s))
      << output();

  // The thread page shows Bob's reply and takes Alice's.
  hub->openPost(0);
  auto* page = child<screens::ForumThreadPage>(QStringLiteral("forumThreadPage"));
  ASSERT_NE(page, nullptr);
  auto* thread = page->logic();
  ASSERT_TRUE(pumpUntil([&] { return !thread->loading() && thread->replies().size() == 1; }, 15s));
  EXPECT_EQ(thread->replies()[0]["content"], "Count me in for the first shift.");
  EXPECT_EQ(thread->replies()[0]["author_id"], bob.sid());
  QTest::keyClicks(page->input(), QStringLiteral("Thanks Bob!"));
  click(QStringLiteral("replySend"));
  // Two replies alone are not enough: loading must also have ended before the input is checked and
  // the picture taken.
  ASSERT_TRUE(pumpUntil([&] { return !thread->loading() && thread->replies().size() == 2; }, 20s))
      << output();
  EXPECT_TRUE(page->input()->text().isEmpty());
  shoot(QStringLiteral("thread"));
  window->pop();
  // The count goes from 1 to 2 once Alice's own reply is included, in the hub she returns to.
  ASSERT_TRUE(pumpUntil([&] { return logic->posts()[0].value("reply_count", 0) == 2; }, 15s));
  shoot(QStringLiteral("forum"));
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
