// The forum's requests against a scripted node that answers as the node does once the network
// has switched the forum on: the text travels under both of its names, the app makes the post
// and reply ids, and an answer about another post does not complete a wait.

#include <QRegularExpression>

#include "relay/fake_node.h"
#include "requests/wallet/requests_fixture.h"

namespace mox::requeststest {
using mox::relaytest::FakeNode;
using mox::relaytest::SilentNode;
using mox::relaytest::frameName;
using mox::relaytest::sharedCertificate;
namespace {

using sdk::MessagingRequests;

// Checks the forum requests frame by frame, with one callback playing the node. It picks its
// answer by frame name and keeps the last published post, which a later list request returns. The
// test publishes first, because the list, the replies and the reply all build on that post or its
// ID. What the app really sent is then read back from the frames the fake recorded.
class ForumFakeNodeTest : public AppRequestsFixture {};

TEST_F(ForumFakeNodeTest, PostsAndRepliesUseTheNodesNames) {
  FakeNode fake;
  // Null until a post is published, so a list asked for earlier would hold one null entry.
  Json post;  // the last one published
  // Captures `post` by reference, so what one frame stores is there for the next.
  fake.onFrame = [&post](QWebSocket* client, const Json& frame) {
    const std::string name = frameName(frame);
    if (name == "ENCLAVE_POST") {
      // Both text fields are filled from the frame's "body", so the text checked in the list has
      // travelled through that name.
      post = Json{{"post_id", json::getString(frame, "post_id")},
                  {"author_id", "MOX-A"},
                  {"title", "Seed library"},
                  {"content", json::getString(frame, "body")},
                  {"body", json::getString(frame, "body")},
                  {"created_at", 5},
                  {"reply_count", 0}};
      FakeNode::sendTo(client,
                       protocol::nodeFrame(
                           "ENCLAVE_POST_RESULT",
                           Json{{"success", true}, {"post_id", post["post_id"]}, {"post", post}}));
    } else if (name == "ENCLAVE_LIST") {
      FakeNode::sendTo(
          client, protocol::nodeFrame("ENCLAVE_LIST_RESULT", Json{{"posts", Json::array({post})},
                                                                  {"enclave_active", true}}));
    } else if (name == "ENCLAVE_GET") {
      // First the replies of another post, then this one's.
      FakeNode::sendTo(client, protocol::nodeFrame(
                                   "ENCLAVE_REPLIES_RESULT",
                                   Json{{"success", true},
                                        {"post_id", "POST-OTHER0001"},
                                        {"replies", Json::array({Json{{"content", "wrong"}}})}}));
      FakeNode::sendTo(
          client, protocol::nodeFrame("ENCLAVE_REPLIES_RESULT",
                                      Json{{"success", true},
                                           {"post_id", json::getString(frame, "post_id")},
                                           {"replies", Json::array({Json{{"author_id", "MOX-B"},
                                                                         {"content", "I do."},
                                                                         {"body", "I do."},
                                                                         {"created_at", 6}}})}}));
    } else if (name == "ENCLAVE_REPLY") {
      // Echoes both IDs from the request, so the answer matches the reply the app is waiting on.
      FakeNode::sendTo(client,
                       protocol::nodeFrame("ENCLAVE_REPLY_RESULT",
                                           Json{{"success", true},
                                                {"post_id", json::getString(frame, "post_id")},
                                                {"reply_id", json::getString(frame, "reply_id")}}));
    }
  };
  const auto alice = Citizen::make();
  // Alice is never enrolled here: the scripted node needs no ledger entry to let her in.
  signInAt(alice, fake.hostPort());

  const auto posted = run(MessagingRequests::createForumPost(
      alice.id, QStringLiteral("Seed library"), QStringLiteral("Who keeps the beans?")));
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ((*posted)["success"], true);
  // at(0) throws if no such frame was sent, which fails the test here and not in the checks below.
  const auto sent = fake.framesNamed("ENCLAVE_POST").at(0);
  EXPECT_EQ(sent["content"], "Who keeps the beans?");
  EXPECT_EQ(sent["body"], "Who keeps the beans?");
  EXPECT_EQ(sent["quendal_id"], alice.sid());
  // Taken from the frame the app sent, not from the answer, to show that the app made the ID
  // before the node replied.
  const QString postId = QString::fromStdString(json::getString(sent, "post_id"));
  // The node takes ids of 8 to 64 letters, digits, "_" and "-".
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{8,64}$")).match(postId).hasMatch());
  // The fake only echoes the ID, so the caller gets back the one the app chose.
  EXPECT_EQ(json::getString(*posted, "post_id"), postId.toStdString());

  const auto listed = run(MessagingRequests::listForumPosts());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)["enclave_active"], true);
  EXPECT_EQ((*listed)["posts"][0]["content"], "Who keeps the beans?");

  const auto replies = run(MessagingRequests::getForumReplies(postId));
  ASSERT_TRUE(replies.has_value());
  // Exactly one reply: the other post's answer is neither returned nor merged in.
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ(json::getString(replies->at(0), "content"), "I do.");

  const auto replied =
      run(MessagingRequests::replyToForumPost(alice.id, postId, QStringLiteral("Me too.")));
  ASSERT_TRUE(replied.has_value());
  EXPECT_EQ((*replied)["success"], true);
  const auto reply = fake.framesNamed("ENCLAVE_REPLY").at(0);
  EXPECT_EQ(reply["content"], "Me too.");
  EXPECT_EQ(reply["body"], "Me too.");
  // The reply needs an ID of its own. Reusing the post's would pass the first check, hence the
  // second.
  EXPECT_FALSE(json::getString(reply, "reply_id").empty());
  EXPECT_NE(json::getString(reply, "reply_id"), postId.toStdString());
}

}  // namespace
}  // namespace mox::requeststest
