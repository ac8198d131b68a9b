// Messaging, group, reaction, forum and name requests against the real mox-node, with a second
// citizen played by the mox-probe tool.

#ifdef MOX_NODE_EXECUTABLE

#include <QObject>

#include "requests/wallet/requests_fixture.h"

namespace mox::requeststest {
namespace {

using sdk::MessagingRequests;

// Runs the messaging requests from the app as Alice, while separate probe processes act for Bob
// when a live peer is needed. Requests are awaited through run(), and pushed frames are collected
// from the connector's streams by listeners set up beforehand. An optional without a value means
// that no answer came, while refusals and empty lists are answers. Tests that disconnect do it
// last, with reconnecting suppressed.
class MessagingRequestsTest : public RequestsNodeFixture {};

TEST_F(MessagingRequestsTest, MessagesReceiptsAndReactions) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  signIn(alice);

  // Bob is offline: the node keeps no copy and says so.
  const auto offline = run(MessagingRequests::sendDirectMessage(
      bob.id, QStringLiteral("msg-offline-0001"), QStringLiteral("sealed"), "text"));
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ((*offline)["success"], false);
  EXPECT_EQ(json::getString(*offline, "error"), "RECIPIENT_OFFLINE");

  // Bob online: the message reaches him.
  {
    // The block bounds this probe's life, so Bob's next connection does not overlap with it. The
    // probe stops at the first incoming message, or after its wait of 10000 ms.
    ProbeRun bobOnline(probeCommand(bob, {"--wait", "10000", "--until", "MESSAGE_INCOMING"}));
    // Sending before Bob's handshake is done would give RECIPIENT_OFFLINE again.
    ASSERT_TRUE(bobOnline.waitFor("HELLO_ACK", 15s));
    const auto sent = run(MessagingRequests::sendDirectMessage(
        bob.id, QStringLiteral("msg-online-0001"), QStringLiteral("sealed text"), "text"));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ((*sent)["success"], true) << *sent;
    EXPECT_EQ(json::getString(*sent, "status"), "delivered");
    // join() waits for the probe to end and hands over the frames it received.
    const auto incoming = ofType(bobOnline.join(), "MESSAGE_INCOMING");
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0]["encrypted_payload"], "sealed text");
    EXPECT_EQ(json::getString(incoming[0], "from_quendal_id"), alice.sid());
  }

  // Bob writes; Alice reads it and tells him so.
  std::vector<Json> arrived;
  QObject context;
  // Listening starts before Bob's probe does, so his message cannot slip past.
  QObject::connect(&RelayConnector::streams(), &sdk::RelayStreams::incomingMessages, &context,
                   [&](const Json& frame) { arrived.push_back(frame); });
  const Json message{{"type", "MESSAGE_SEND"},
                     {"to_quendal_id", alice.sid()},
                     {"encrypted_payload", "hello"},
                     {"message_type", "text"},
                     {"message_id", "msg-from-bob-0001"}};
  // Bob sends and then stays connected for the receipt; if he left at once, the receipt would have
  // nobody to reach.
  ProbeRun bobWrites(probeCommand(bob, {"--wait", "10000", "--until", "MESSAGE_READ_RECEIPT",
                                        "--send", json::compact(message)}));
  // The 15 s limit is longer than the probe's 10 s wait, so the probe gives up first if something
  // is stuck.
  ASSERT_TRUE(pumpUntil([&] { return !arrived.empty(); }, 15s)) << output();
  EXPECT_EQ(arrived[0]["message_id"], "msg-from-bob-0001");
  // Returns a plain bool without waiting for an answer. Whether the receipt arrived shows only on
  // Bob's side.
  EXPECT_TRUE(MessagingRequests::sendReadReceipt(bob.id, QStringLiteral("msg-from-bob-0001"),
                                                 1'700'000'000'000));
  // The app's socket writes on the event loop: keep it running while Bob waits.
  EXPECT_TRUE(pumpUntil([&] { return bobWrites.has("MESSAGE_READ_RECEIPT"); }, 15s));
  const auto bobSaw = bobWrites.join();
  const auto receipts = ofType(bobSaw, "MESSAGE_READ_RECEIPT");
  ASSERT_EQ(receipts.size(), 1u) << Json(bobSaw) << output();
  EXPECT_EQ(receipts[0]["message_id"], "msg-from-bob-0001");
  // The receipt names Alice although the call passes only Bob's ID, the message and the time.
  EXPECT_EQ(json::getString(receipts[0], "reader_id"), alice.sid());

  // Reactions on a message the node carried.
  platform::Preferences::setString(QStringLiteral("node_id"), QStringLiteral("node-of-alice"));
  // The two calls order their arguments differently: reacting starts with the recipient,
  // unreacting with the emoji. Mind this when changing either.
  EXPECT_TRUE(run(MessagingRequests::reactToMessage(bob.id, QString::fromUtf8("👍"),
                                                    QStringLiteral("msg-from-bob-0001"), bob.id)));
  EXPECT_TRUE(run(MessagingRequests::unreactToMessage(
      QString::fromUtf8("👍"), QStringLiteral("msg-from-bob-0001"), bob.id)));
}

TEST_F(MessagingRequestsTest, MessagingKeysAreCachedOnlyWhenKnown) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  signIn(alice);
  // The app published its own messaging key in its handshake; the probe publishes none.
  const auto own = run(MessagingRequests::lookupMessagingKey(alice.id));
  ASSERT_TRUE(own.has_value()) << output();
  EXPECT_EQ(own->size(), 64);
  // Bob is enrolled, but without a published key the lookup has no value, and the next check makes
  // sure this miss is not remembered. A key he publishes later can then still be found.
  EXPECT_FALSE(run(MessagingRequests::lookupMessagingKey(bob.id)).has_value());
  EXPECT_FALSE(sdk::MessageEncryptor::getCachedKey(bob.sid()).has_value());

  // Set before disconnecting, or a reconnect could let the node answer and the last check would no
  // longer prove anything about the cache.
  RelayConnector::setSuppressReconnect(true);
  run(RelayConnector::disconnect());
  EXPECT_EQ(run(MessagingRequests::lookupMessagingKey(alice.id)), own);  // from the cache
}

TEST_F(MessagingRequestsTest, GroupsFromCreationToLeaving) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  const auto carol = enrolled();
  signIn(alice);
  // The current time in the ID keeps groups from separate runs apart.
  const QString group = QStringLiteral("grp-%1").arg(platform::Clock::nowMs());

  const auto created =
      run(MessagingRequests::createGroup(alice.id, group, {bob.id}, QStringLiteral("Allotment")));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)["success"], true) << *created;
  // Only Bob was passed in; the creator is counted as a member too, which makes two.
  EXPECT_EQ((*created)["members"].size(), 2u);
  // The ID alone decides: even the same creator with the same members and name is refused.
  const auto again =
      run(MessagingRequests::createGroup(alice.id, group, {bob.id}, QStringLiteral("Allotment")));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(json::getString(*again, "error"), "GROUP_ALREADY_EXISTS");

  const auto groups = run(MessagingRequests::listGroups(alice.id));
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(json::getString(groups->at(0), "group_id"), group.toStdString());

  const auto ack = run(MessagingRequests::sendGroupMessage(QStringLiteral("seeds are in"), group,
                                                           QStringLiteral("gmsg-0000001")));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(json::getString(*ack, "status"), "sent") << *ack;
  // Unlike the direct message to an offline Bob, a group message is kept by the node and can be
  // read back.
  const auto history = run(MessagingRequests::getGroupHistory(group));
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(json::getString(history->at(0), "content"), "seeds are in");
  EXPECT_EQ(json::getString(history->at(0), "sender_id"), alice.sid());

  const auto added = run(MessagingRequests::addGroupMember(group, carol.id));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(json::getString(*added, "action"), "member_added") << *added;

  // After leaving, the node still answers, with nothing to show.
  run(MessagingRequests::leaveGroup(group));
  // Alice is no longer a member, so the message she sent herself is no longer shown to her either.
  const auto after = run(MessagingRequests::getGroupHistory(group));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
  const auto mine = run(MessagingRequests::listGroups(alice.id));
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(mine->empty());

  // Two creations under way at once on one connection: the refusal of one does not end the other.
  const QString orchard = group + QStringLiteral("-b");
  // Both requests are made before either is awaited. Alice has left `group`, but it still exists
  // with Bob and Carol in it, so this creation is refused while the other one succeeds. Each
  // answer has to find its own request by the group it names.
  auto refusing =
      MessagingRequests::createGroup(alice.id, group, {}, QStringLiteral("Allotment again"));
  auto creating = MessagingRequests::createGroup(alice.id, orchard, {}, QStringLiteral("Orchard"));
  // The tasks are moved into run(), which consumes them; neither can be awaited again.
  const auto refused = run(std::move(refusing));
  const auto made = run(std::move(creating));
  ASSERT_TRUE(refused.has_value() && made.has_value()) << output();
  EXPECT_EQ(json::getString(*refused, "error"), "GROUP_ALREADY_EXISTS");
  EXPECT_EQ(json::getString(*made, "group_id"), orchard.toStdString());
  EXPECT_EQ((*made)["success"], true) << *made;

  // No connection: no answer, which is not an empty list.
  RelayConnector::setSuppressReconnect(true);
  run(RelayConnector::disconnect());
  // No value here, whereas the same call gave an empty list above when the node did answer.
  // Callers can tell "no groups" from "not known".
  EXPECT_FALSE(run(MessagingRequests::listGroups(alice.id)).has_value());
  EXPECT_FALSE(run(MessagingRequests::getGroupHistory(group)).has_value());
}

TEST_F(MessagingRequestsTest, TheForumOfAFreshNetworkIsOpen) {
  // The forum's switch starts on: a post, its reply and the list come back from the node.
  const auto alice = enrolled();
  signIn(alice);
  const auto posted = run(MessagingRequests::createForumPost(
      alice.id, QStringLiteral("Seed library"), QStringLiteral("Who keeps the beans?")));
  ASSERT_TRUE(posted.has_value());
  // Stops the test on a refusal, since everything below needs the ID of this post.
  ASSERT_EQ((*posted)["success"], true) << *posted;
  const auto postId = QString::fromStdString(json::getString(*posted, "post_id"));
  const auto replied = run(
      MessagingRequests::replyToForumPost(alice.id, postId, QStringLiteral("The library does.")));
  ASSERT_TRUE(replied.has_value());
  EXPECT_EQ((*replied)["success"], true);
  const auto listed = run(MessagingRequests::listForumPosts());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)["enclave_active"], true);
  bool found = false;
  // Searches the whole list, so the test relies neither on the order of posts nor on this being
  // the only one.
  for (const auto& post : (*listed)["posts"])
    found = found || post["post_id"] == postId.toStdString();
  EXPECT_TRUE(found) << *listed;
  const auto replies = run(MessagingRequests::getForumReplies(postId));
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ((*replies)[0]["content"], "The library does.");
}

TEST_F(MessagingRequestsTest, PalmNamesAreAskedOncePerCitizen) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  signIn(alice);
  // Worked out locally from the ID. The node must arrive at the same name for the check below to
  // hold.
  const QString bobsName = sdk::PalmNameEngine::fallbackName(bob.id);
  EXPECT_EQ(run(MessagingRequests::getPalmNameFromRelay(bob.id)), bobsName);
  // An unknown citizen gives an empty name, not a derived one, even though the ID is well formed.
  EXPECT_EQ(run(MessagingRequests::getPalmNameFromRelay(QStringLiteral("MOX-0000000000000000"))),
            QString());

  // Counting starts after the two direct queries, so only answers to prefetches are counted. The
  // comparison adds 1 for a matching frame and 0 for others.
  int answers = 0;
  QObject context;
  QObject::connect(
      &RelayConnector::streams(), &sdk::RelayStreams::messageStream, &context,
      [&](const Json& frame) { answers += json::getString(frame, "type") == "PALM_NAME_RESULT"; });
  int firstCalls = 0;
  int secondCalls = 0;
  // The direct query above does not fill the cache that prefetching reads; otherwise both
  // callbacks would run at once and no answer would be counted.
  MessagingRequests::prefetchPalmName(bob.id, [&] { ++firstCalls; });
  MessagingRequests::prefetchPalmName(bob.id, [&] { ++secondCalls; });
  ASSERT_TRUE(pumpUntil([&] { return firstCalls == 1; })) << output();
  // Leaves time for a second answer or a late callback to show up before the checks that there was
  // none.
  pump(200ms);
  EXPECT_EQ(secondCalls, 0);  // it found the query under way
  EXPECT_EQ(MessagingRequests::cachedPalmNameFor(bob.id), bobsName);
  int lateCalls = 0;
  MessagingRequests::prefetchPalmName(bob.id, [&] { ++lateCalls; });
  // Checked without running the event loop, so the callback must have run inside the call itself.
  EXPECT_EQ(lateCalls, 1);  // at once, from the cache
  EXPECT_EQ(answers, 1);    // one query for three prefetches
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
