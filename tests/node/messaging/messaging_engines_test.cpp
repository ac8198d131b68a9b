// The messaging, group and forum engines behind the real citizen gateway, driven through fake
// links (no sockets) over a real SQLite file: the refusal orders and the cases a real node
// cannot easily be brought into.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "messaging/messaging_service.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "support/fake_link.h"
#include "support/node_process.h"

namespace mox::node {
namespace {

using json::Json;

// Feeds JSON frames straight into a citizen gateway over in-memory links and checks the frames
// that come back for direct messages, read receipts, reactions, groups and the forum. The fixture
// builds a fresh database, gateway and messaging service for each test and holds both clocks
// still. A citizen must first pass through connect(), which completes the signed hello; send()
// then delivers one frame and runs the shared io_context until it is idle, so answers are already
// on the links when it returns. last() picks the newest answer of a type.
constexpr const char* kNodeId = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";

using test::FakeLink;

class MessagingEnginesTest : public ::testing::Test {
 protected:
  // The core tables must exist before the governance defaults are seeded into them, and the
  // gateway gets its store only once the store's own schema is in place.
  MessagingEnginesTest() {
    // This assigns into the member that store and service were already built on, so the database
    // has to stay this same object; opening a separate one would leave them on an unopened handle.
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    storage::GovernanceParams(db).seedDefaults();
    store.ensureSchema();
    gateway.setStore(&store);
    gateway.setNodeId([] { return std::string(kNodeId); });
    // The steady clock stands still at its epoch, while the wall clock reads wallMs afresh on each
    // call, so a test may move wall time by changing the member.
    gateway.setClocks([] { return std::chrono::steady_clock::time_point{}; },
                      [this] { return wallMs; });
  }

  // Opens a link and signs it in. The hello is signed with the same wall time and node id that the
  // gateway was given, so the two sides agree on both.
  std::shared_ptr<FakeLink> connect(const std::string& citizenId) {
    auto link = std::make_shared<FakeLink>(++nextId);
    gateway.linkOpened(link);
    send(link, test::signedHello(citizenId, wallMs, kNodeId));
    // EXPECT, because the ASSERT macros return void and cannot be used in a function that returns
    // a value.
    EXPECT_EQ(link->ofType("HELLO_ACK").size(), 1u);
    // Drops the handshake frames, so that tests count only what their own frames caused.
    link->sent.clear();
    return link;
  }
  void send(const std::shared_ptr<FakeLink>& link, const Json& frame) {
    gateway.linkText(link, json::compact(frame));
    // run() returns once no work is left and leaves the context stopped; without restart() the
    // next run() would return at once and handle nothing.
    io.run();
    io.restart();
  }
  // Gives a null Json when no frame of that type came. Earlier answers stay on the link, so if the
  // latest send produced none, this returns the previous one; tests that expect silence must count
  // frames instead.
  Json last(const std::shared_ptr<FakeLink>& link, const std::string& type) {
    const auto frames = link->ofType(type);
    return frames.empty() ? Json() : frames.back();
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the
  // database opened inside it.
  test::TempDir dir;
  sqlite::Database db;
  GatewayStore store{db};
  asio::io_context io;
  CitizenGateway gateway{io};
  // The service is constructed before the constructor body opens db, so it gets a function that
  // fetches the database when asked. Declared after gateway, it is also destroyed before it.
  MessagingService service{gateway, [this]() -> sqlite::Database& { return db; }};
  std::int64_t wallMs = 1'700'000'000'000;
  std::uint64_t nextId = 0;
};

// The refusals are tried in the order sender, required fields, id format, size, presence of the
// recipient. The frames also mix the accepted field names: msg_id or message_id, to_id or
// to_quendal_id, content or encrypted_payload.
TEST_F(MessagingEnginesTest, MessageSendRefusesInOrderAndMeasuresThePayloadAsTheAppDoes) {
  auto alice = connect("MOX-AAAA000000000001");
  auto bob = connect("MOX-BBBB000000000002");
  // Each case also breaks every later rule, so only the first refusal in order can answer.
  const std::string fourByte = "\xF0\x9F\x94\xA5";  // one character, two UTF-16 units
  struct Case {
    const char* name;
    Json frame;
    const char* error;
    const char* status;
  };
  // The size case tells UTF-16 units from characters: 262,142 + 2 + 1 = 262,145 units is one over
  // the limit of 262,144, whereas counted as characters it would be 262,142 + 1 + 1 = 262,144 and
  // pass.
  const std::vector<Case> cases{
      {"someone else as sender",
       {{"type", "MESSAGE_SEND"}, {"from_quendal_id", "MOX-CCCC000000000003"}, {"msg_id", "x"}},
       "SENDER_MISMATCH",
       "error"},
      {"no payload",
       {{"type", "MESSAGE_SEND"},
        {"message_id", "bad id!"},
        {"to_quendal_id", "MOX-BBBB000000000002"}},
       "MISSING_FIELDS",
       "error"},
      {"id with a space",
       {{"type", "MESSAGE_SEND"},
        {"message_id", "bad id!"},
        {"to_id", "MOX-BBBB000000000002"},
        {"content", std::string(262'145, 'x')}},
       "INVALID_MSG_ID",
       "error"},
      {"over the limit in UTF-16 units",
       {{"type", "MESSAGE_SEND"},
        {"msg_id", "MSG-00000001"},
        {"to_quendal_id", "MOX-BBBB000000000002"},
        {"encrypted_payload", std::string(262'142, 'x') + fourByte + "y"}},
       "MESSAGE_TOO_LARGE",
       "error"},
      {"recipient not here",
       {{"type", "MESSAGE_SEND"},
        {"msg_id", "MSG-00000002"},
        {"to_quendal_id", "MOX-DDDD000000000004"},
        {"encrypted_payload", "sealed"}},
       "RECIPIENT_OFFLINE",
       "offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(alice, c.frame);
    const auto result = last(alice, "MESSAGE_SEND_RESULT");
    EXPECT_EQ(result["success"], false);
    // Every case expects a different error from the one before it, so a stale answer returned by
    // last() cannot satisfy this check.
    EXPECT_EQ(result["error"], c.error);
    EXPECT_EQ(result["status"], c.status);
    EXPECT_EQ(result["message_id"], result["msg_id"]);
  }
  // Bob was online for all five cases and named as recipient in three of them, so a refused
  // message is not passed on either.
  EXPECT_TRUE(bob->ofType("MESSAGE_INCOMING").empty());

  // Exactly at the limit passes, and the kind and time fall back to their other names.
  send(alice, Json{{"type", "MESSAGE_SEND"},
                   {"msg_id", "MSG-00000003"},
                   {"to_id", "MOX-BBBB000000000002"},
                   {"content", std::string(262'142, 'x') + fourByte},
                   {"media_type", "image"},
                   {"timestamp", 1234.9}});
  // 262,142 + 2 = 262,144 units, just at the limit. In UTF-8 the same text is 262,146 bytes, so a
  // limit counted in bytes would refuse it.
  EXPECT_EQ(last(alice, "MESSAGE_SEND_RESULT")["status"], "delivered");
  const auto incoming = last(bob, "MESSAGE_INCOMING");
  EXPECT_EQ(incoming["message_id"], "MSG-00000003");
  EXPECT_EQ(incoming["message_type"], "image");
  // The fraction is cut off, not rounded: 1234.9 becomes 1234.
  EXPECT_EQ(incoming["sent_at"], 1234);
}

TEST_F(MessagingEnginesTest, RawReadReceiptGoesToTheRealSenderFromTheRealRecipientOnly) {
  auto alice = connect("MOX-AAAA000000000001");
  auto bob = connect("MOX-BBBB000000000002");
  auto carol = connect("MOX-CCCC000000000003");
  send(alice, Json{{"type", "MESSAGE_SEND"},
                   {"message_id", "MSG-00000001"},
                   {"to_quendal_id", "MOX-BBBB000000000002"},
                   {"encrypted_payload", "sealed"}});
  // The app sends it unsigned, by its code alone.
  const Json read{{"op", "M1"},
                  {"from_quendal_id", "MOX-CCCC000000000003"},
                  {"message_id", "MSG-00000001"},
                  {"read_at", 42}};
  send(carol, read);  // not the recipient: nobody hears of it
  send(bob, read);    // names the wrong sender: the receipt still goes to Alice
  // One receipt for two claims. If Carol's had been the one let through, the reader id checked
  // below would be hers.
  ASSERT_EQ(alice->ofType("MESSAGE_READ_RECEIPT").size(), 1u);
  const auto receipt = last(alice, "MESSAGE_READ_RECEIPT");
  EXPECT_EQ(receipt["reader_id"], "MOX-BBBB000000000002");
  EXPECT_EQ(receipt["read_at"], 42);
  // The frame named Carol as sender of the message, yet the receipt is routed by what the node
  // knows about the message.
  EXPECT_TRUE(carol->ofType("MESSAGE_READ_RECEIPT").empty());
}

TEST_F(MessagingEnginesTest, ReactionsBelongToTheTwoPartiesOfAKnownMessage) {
  auto alice = connect("MOX-AAAA000000000001");
  auto bob = connect("MOX-BBBB000000000002");
  auto carol = connect("MOX-CCCC000000000003");
  send(alice, Json{{"type", "MESSAGE_SEND"},
                   {"message_id", "MSG-00000001"},
                   {"to_quendal_id", "MOX-BBBB000000000002"},
                   {"encrypted_payload", "sealed"}});
  // Three bytes for the heart itself and three for its variation selector; the last step of this
  // test sends the first three alone.
  const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";
  send(carol, Json{{"type", "MESSAGE_REACT"}, {"message_id", "MSG-00000001"}, {"emoji", heart}});
  EXPECT_EQ(last(carol, "MESSAGE_REACTION_UPDATE")["error"], "NOT_A_PARTY");
  EXPECT_TRUE(bob->ofType("MESSAGE_REACTION_UPDATE").empty());

  // A reaction on a message this node never carried answers the reactor alone.
  send(carol, Json{{"type", "MESSAGE_REACT"}, {"msg_id", "MSG-ELSEWHERE1"}, {"emoji", heart}});
  const auto own = last(carol, "MESSAGE_REACTION_UPDATE");
  EXPECT_EQ(own["success"], true);
  EXPECT_EQ(own["reactions"], (Json{{heart, Json::array({"MOX-CCCC000000000003"})}}));
  // The heart without its selector is not one of the six.
  send(carol,
       Json{{"type", "MESSAGE_REACT"}, {"msg_id", "MSG-ELSEWHERE1"}, {"emoji", "\xE2\x9D\xA4"}});
  // Still the two answers from before, the refusal and the accepted reaction: an emoji outside the
  // set gets no reply at all, which last() could not show.
  EXPECT_EQ(carol->ofType("MESSAGE_REACTION_UPDATE").size(), 2u);
}

TEST_F(MessagingEnginesTest, GroupsRefuseUnknownGroupsAndCutMembersToTheGovernanceLimit) {
  // Set after the service was built, so the new limit has to be picked up while it is running.
  storage::GovernanceParams(db).set("group_max_members", "3");
  auto alice = connect("MOX-AAAA000000000001");
  send(alice, Json{{"type", "GROUP_ADD_MEMBER"},
                   {"group_id", "GRP-UNKNOWN1"},
                   {"new_member_id", "MOX-BBBB000000000002"}});
  EXPECT_EQ(last(alice, "GROUP_UPDATE")["error"], "GROUP_NOT_FOUND");

  send(alice, Json{{"type", "GROUP_CREATE"},
                   {"group_id", "GRP-00000001"},
                   {"name", std::string(70, 'n')},
                   {"created_by", "MOX-AAAA000000000001"},
                   {"member_ids",
                    {"MOX-AAAA000000000001", "MOX-BBBB000000000002", 7, "MOX-BBBB000000000002",
                     "MOX-CCCC000000000003", "MOX-DDDD000000000004"}}});
  const auto created = last(alice, "GROUP_CREATED");
  EXPECT_EQ(created["success"], true);
  EXPECT_EQ(created["name"], std::string(64, 'n'));
  // From the six entries the number 7 is dropped as no string and the second Bob as a duplicate;
  // that leaves four, and the limit of 3 cuts off the last. Alice, the creator, counts towards the
  // limit.
  EXPECT_EQ(created["members"],
            (Json{"MOX-AAAA000000000001", "MOX-BBBB000000000002", "MOX-CCCC000000000003"}));
  send(alice, Json{{"type", "GROUP_ADD_MEMBER"},
                   {"group_id", "GRP-00000001"},
                   {"new_member_id", "MOX-DDDD000000000004"}});
  EXPECT_EQ(last(alice, "GROUP_UPDATE")["error"], "GROUP_FULL");

  struct Case {
    const char* name;
    Json frame;
    const char* error;
  };
  // An empty member list counts as present: the last two cases carry one and get past the field
  // check to fail on the id.
  const std::vector<Case> refusals{
      {"creator claimed",
       {{"group_id", "GRP-00000002"},
        {"name", "n"},
        {"member_ids", Json::array()},
        {"created_by", "MOX-BBBB000000000002"}},
       "SENDER_MISMATCH"},
      {"no member list", {{"group_id", "GRP-00000002"}, {"name", "n"}}, "MISSING_FIELDS"},
      {"short id",
       {{"group_id", "GRP-1"}, {"name", "n"}, {"member_ids", Json::array()}},
       "INVALID_GROUP_ID"},
      {"taken id",
       {{"group_id", "GRP-00000001"}, {"name", "n"}, {"member_ids", Json::array()}},
       "GROUP_ALREADY_EXISTS"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto frame = c.frame;
    frame["type"] = "GROUP_CREATE";
    send(alice, frame);
    EXPECT_EQ(last(alice, "GROUP_CREATED")["success"], false);
    EXPECT_EQ(last(alice, "GROUP_CREATED")["error"], c.error);
  }
}

TEST_F(MessagingEnginesTest, ForumIsOpenUntilGovernanceSwitchesItOff) {
  auto alice = connect("MOX-AAAA000000000001");
  const Json post{{"type", "ENCLAVE_POST"},
                  {"quendal_id", "MOX-AAAA000000000001"},
                  {"channel", "general"},
                  {"title", "Hello"},
                  {"content", "First words"}};
  send(alice, Json{{"type", "ENCLAVE_LIST"}, {"channel", "general"}});
  EXPECT_EQ(last(alice, "ENCLAVE_LIST_RESULT")["enclave_active"], true);

  // The switch's older name turns the same forum off.
  storage::GovernanceParams(db).set("citizen_forum", "0");
  // The same link sees the change on its next frame, with no reconnect needed.
  send(alice, Json{{"type", "ENCLAVE_LIST"}, {"channel", "general"}});
  EXPECT_EQ(last(alice, "ENCLAVE_LIST_RESULT")["enclave_active"], false);
  send(alice, post);
  EXPECT_EQ(last(alice, "ENCLAVE_POST_RESULT")["error"], "ENCLAVE_NOT_ACTIVE");

  // Writing 1 under this name opens the forum again, although the 0 written under the older name
  // is not touched here.
  storage::GovernanceParams(db).set("mox_enclave", "1");
  auto impostor = post;
  impostor["quendal_id"] = "MOX-BBBB000000000002";
  send(alice, impostor);
  EXPECT_EQ(last(alice, "ENCLAVE_POST_RESULT")["error"], "SENDER_MISMATCH");
  auto withId = post;
  withId["post_id"] = "POST-CLIENT-0001";
  // With content removed, the text of the post can come only from body.
  withId.erase("content");
  withId["body"] = "Under the other name";
  send(alice, withId);
  EXPECT_EQ(last(alice, "ENCLAVE_POST_RESULT")["post"]["content"], "Under the other name");
  send(alice, withId);
  EXPECT_EQ(last(alice, "ENCLAVE_POST_RESULT")["error"], "POST_ID_EXISTS");
  send(alice, Json{{"type", "ENCLAVE_REPLY"}, {"post_id", "POST-NOPE0001"}, {"content", "hi"}});
  EXPECT_EQ(last(alice, "ENCLAVE_REPLY_RESULT")["error"], "POST_NOT_FOUND");
  send(alice, Json{{"type", "ENCLAVE_LIST"}, {"channel", "general"}});
  const auto list = last(alice, "ENCLAVE_LIST_RESULT");
  EXPECT_EQ(list["enclave_active"], true);
  // One post in the list shows that the attempt while the forum was off, the impostor's post and
  // the repeated id stored nothing.
  ASSERT_EQ(list["posts"].size(), 1u);
  EXPECT_EQ(list["posts"][0]["post_id"], "POST-CLIENT-0001");
}

}  // namespace
}  // namespace mox::node
