// Direct messages, receipts, reactions, groups, names and the forum through the real mox-node
// binary, driven over TLS with the mox-probe tool as citizen apps would.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "gateway/gateway_store.h"
#include "support/node_database.h"
#include "support/node_process.h"
#include "support/probe_run.h"

namespace mox::node {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Runs the real node as a child process and talks to it through separate probe processes, checking
// both the frames citizens receive and what is left on disk. makeCitizen() creates an identity,
// MessagingNode writes the citizens into the database and only then starts the node, and probe()
// plays one complete session per call. Because probe() blocks until its session ends, a citizen
// who must be online while another acts is run through std::async. The first test has a node of
// its own; the others share one node and its database, so messages, groups and posts outlive the
// test that made them.
struct Citizen {
  std::string phrase;
  std::string id;
  std::string publicKeyHex;
  std::string messagingKeyHex;
  std::string palmName;
};

std::vector<std::string> words(const std::string& phrase) {
  std::istringstream in(phrase);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The phrase is the root of the identity: 16 random bytes give a twelve-word mnemonic, from which
// both the citizen id and the signing key follow. An empty palm name is used for citizens the node
// is never told about.
Citizen makeCitizen(std::string palmName) {
  Citizen c;
  c.phrase = ids::Bip39::entropyToMnemonic(crypto::randomBytes(16));
  c.id = ids::Bip39::mnemonicToQuendalId(words(c.phrase));
  const auto seed = crypto::fromHex(ids::Bip39::mnemonicToMasterKeyHash(words(c.phrase)));
  // Derived from the phrase alone, so the same words lead to the same key again.
  c.publicKeyHex = crypto::toHex(crypto::ed25519FromSeed(*seed)->publicKey);
  // Random and not tied to the phrase. The private half is dropped at once, so nothing in these
  // tests could open a sealed payload; they compare it as plain text.
  c.messagingKeyHex = crypto::toHex(crypto::x25519Generate().publicKey);
  c.palmName = std::move(palmName);
  return c;
}

using test::ofType;

// Expects exactly one frame of the type. On none or several it records a failure and still
// returns, with null or the first frame, since ASSERT cannot be used in a function that returns a
// value.
Json only(const std::vector<Json>& lines, const std::string& type) {
  const auto found = ofType(lines, type);
  EXPECT_EQ(found.size(), 1u) << type;
  return found.empty() ? Json() : found.front();
}

// Eight random bytes become 16 hex digits, as in MSG- followed by 16 digits. Tests on the shared
// node need ids that no earlier test or retry has used.
std::string uniqueId(const std::string& prefix) {
  return prefix + "-" + crypto::toHex(crypto::randomBytes(8));
}

// A real node whose database already knows the given citizens' messaging keys and palm names
// (what their signed handshakes and palm enrollment would have left there); enroll() then
// registers their identity keys the way the app does.
class MessagingNode {
 public:
  explicit MessagingNode(const std::vector<Citizen>& enrolled) {
    std::filesystem::create_directories(dataDir());
    {
      // The inner block closes this connection before the node process starts on the same
      // directory.
      test::NodeDatabase database(dataDir());
      // The schema comes first, because the inserts below need the citizens table with its
      // messaging key and palm name columns.
      GatewayStore(database.db()).ensureSchema();
      for (const auto& c : enrolled) {
        database.db().execute(
            "INSERT INTO citizens (quendal_id, messaging_public_key, palm_name) "
            "VALUES (?1, ?2, ?3)",
            c.id, c.messagingKeyHex, c.palmName);
      }
    }
    _process = test::startNode(MOX_NODE_EXECUTABLE, dataDir(), _dir.path(), _ports);
    if (!_process->waitForLine("Node running", 0s)) {
      // ADD_FAILURE, because the fatal ASSERT macros cannot be used in a constructor. The test
      // carries on, but the node's output is already in the report.
      ADD_FAILURE() << "the node did not start:\n" << _process->output();
    }
  }

  std::filesystem::path dataDir() const { return _dir.path() / "data"; }

  // Ends the node as an operator would; its database can then be opened.
  void stop() {
    // Exit code 0 within 30 seconds is required, so a crash or a hang during shutdown fails the
    // test as well.
    _process->signal(SIGTERM);
    EXPECT_EQ(_process->waitExit(30s), 0) << _process->output();
  }

  // One citizen app session: HELLO, the frames in order, then every frame received until
  // `until` arrives or `waitMs` pass without a frame.
  std::vector<Json> probe(const Citizen& who, const std::vector<Json>& sends, int waitMs = 1500,
                          const std::string& until = "") const {
    // The frames follow the options in the order given. For example, two frames with a wait of 800
    // and no until become --wait 800 --send first --send second.
    std::vector<std::string> args{"--wait", std::to_string(waitMs)};
    if (!until.empty()) args.insert(args.end(), {"--until", until});
    for (const auto& frame : sends) args.insert(args.end(), {"--send", json::compact(frame)});
    // The probe signs in with the phrase, and join() hands back the received frames only when its
    // session is over, so calls made one after another never overlap.
    return test::ProbeRun(test::probeCommand(MOX_NODE_EXECUTABLE, _ports.moxPort, who.phrase, args))
        .join();
  }

  // Needs a running node, since registration goes through an ordinary session. The public key sent
  // is the one derived from the citizen's phrase.
  void enroll(const Citizen& who) const {
    const auto ack = only(probe(who,
                                {Json{{"type", "ENROLLMENT_REGISTER"},
                                      {"quendal_id", who.id},
                                      {"public_key", who.publicKeyHex}}},
                                5000, "ENROLLMENT_ACK"),
                          "ENROLLMENT_ACK");
    EXPECT_EQ(ack["success"], true) << ack.dump();
  }

  // Sends a direct message again under a fresh id until the recipient, connecting
  // concurrently, has it; returns the delivered result.
  Json sendUntilDelivered(const Citizen& from, const Citizen& to,
                          const std::string& payload) const {
    // A recipient started in another thread may not be connected yet. Up to 100 attempts are made,
    // each in a new session and 100 ms apart. A message refused as offline is not queued, so the
    // recipient receives just the attempt that succeeded.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const Json send{{"type", "MESSAGE_SEND"},
                      {"to_quendal_id", to.id},
                      {"encrypted_payload", payload},
                      {"message_type", "text"},
                      {"message_id", uniqueId("MSG")}};
      const auto result =
          only(probe(from, {send}, 5000, "MESSAGE_SEND_RESULT"), "MESSAGE_SEND_RESULT");
      if (result.value("success", false)) return result;
      std::this_thread::sleep_for(100ms);
    }
    // The null returned after this makes the caller's later checks fail too; the line here names
    // the citizen who was missing.
    ADD_FAILURE() << to.id << " never came online";
    return Json();
  }

 private:
  test::TempDir _dir;
  test::NodePorts _ports;
  // Declared last and therefore destroyed first, while the directory the node works in still
  // exists.
  std::unique_ptr<test::NodeProcess> _process;
};

// Every text and blob cell of every table that contains `needle`, as "table.column".
std::vector<std::string> cellsContaining(sqlite::Database& db, const std::string& needle) {
  std::vector<std::string> found;
  // The table names come from SQLite's own catalogue, so a table added later is searched without
  // changing this function.
  for (const auto& table : db.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    const auto name = json::getString(table, "name");
    // A table name cannot be bound as a parameter, so it is quoted into the statement.
    auto st = db.prepare("SELECT * FROM \"" + name + "\"");
    while (st.step()) {
      for (int i = 0; i < st.columnCount(); ++i) {
        // Cells are read as raw bytes with their length, so a zero byte inside one does not cut
        // the search short.
        const auto blob = st.columnBlob(i);
        const std::string cell(blob.begin(), blob.end());
        // One entry per matching cell, so a column appears as often as it has matching rows.
        if (cell.find(needle) != std::string::npos) found.push_back(name + "." + st.columnName(i));
      }
    }
  }
  return found;
}

// Searches the raw bytes of each regular file below the directory and stops at the first hit. This
// reaches what a query on the tables cannot, such as logs and SQLite's side files.
bool anyFileContains(const std::filesystem::path& dir, const std::string& needle) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

// These citizens are only written into the database and never enrolled; delivery does not depend
// on the registration step.
TEST(MessagingPayloadTest, SealedPayloadIsDeliveredUnchangedAndNeverKept) {
  const auto alice = makeCitizen("Silent Falcon");
  const auto bob = makeCitizen("Deep River");
  MessagingNode node({alice, bob});
  // 96 random bytes give 128 base64 characters, too many to turn up by chance. None of them is
  // changed by JSON escaping, so a stored copy of the payload would contain this exact text.
  const auto ciphertext = crypto::base64Encode(crypto::randomBytes(96));
  const auto payload = Json{
      {"v", 2},
      {"n", crypto::toHex(crypto::randomBytes(24))},
      {"c", ciphertext},
      {"note",
       "zwölf Boxkämpfer"}}.dump();

  // std::launch::async starts the session at once. A deferred task would run only at get(), after
  // the send loop had already given up on Bob.
  auto receiving = std::async(std::launch::async,
                              [&] { return node.probe(bob, {}, 20'000, "MESSAGE_INCOMING"); });
  const auto result = node.sendUntilDelivered(alice, bob, payload);
  const auto incoming = only(receiving.get(), "MESSAGE_INCOMING");

  EXPECT_EQ(result["type"], "MESSAGE_SEND_RESULT");
  EXPECT_EQ(result["status"], "delivered");
  EXPECT_EQ(result["msg_id"], result["message_id"]);
  // The payload is itself JSON text with non-ASCII letters, compared as a string, so parsing and
  // writing it anew with any difference in order, spacing or escaping would show.
  EXPECT_EQ(incoming["encrypted_payload"], payload);
  EXPECT_EQ(incoming["message_id"], result["message_id"]);
  EXPECT_EQ(incoming["from_quendal_id"], alice.id);
  EXPECT_EQ(incoming["message_type"], "text");
  // The sender gave no time, so the node has to fill one in.
  EXPECT_TRUE(incoming["sent_at"].is_number_integer());

  // The node must have ended before the test opens its database and reads its files.
  node.stop();
  test::NodeDatabase database(node.dataDir());
  const auto row = database.db().queryOne(
      "SELECT sender_id, recipient_id, message_type, status FROM direct_messages "
      "WHERE message_id = ?1",
      result["message_id"].get<std::string>());
  // Fatal, because the lines below dereference the row.
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["sender_id"], alice.id);
  EXPECT_EQ((*row)["recipient_id"], bob.id);
  EXPECT_EQ((*row)["status"], "delivered");
  // Compared with an empty vector instead of asking empty(), so that a failure prints the columns
  // that hold the text.
  EXPECT_EQ(cellsContaining(database.db(), ciphertext), std::vector<std::string>{});
  // The scan does read the cells: the metadata is found by the same search.
  EXPECT_FALSE(cellsContaining(database.db(), bob.id).empty());
  EXPECT_FALSE(anyFileContains(node.dataDir(), ciphertext));  // nor in the logs
}

// One node serves the whole suite, so a test may count only things no other test creates. The
// receipt, group and forum tests rely on this when they expect exactly one item.
class MessagingProcessTest : public ::testing::Test {
 protected:
  // The citizens must be complete before the node is built, because its constructor writes them to
  // the database, and the node must be running before enroll() can register them.
  static void SetUpTestSuite() {
    for (const auto* name : {"Silent Falcon", "Deep River", "Swift Stone", "Bright Cedar",
                             "Dark Ember", "Clear Crane"}) {
      citizens.push_back(makeCitizen(name));
    }
    node = std::make_unique<MessagingNode>(citizens);
    for (const auto& c : citizens) node->enroll(c);
  }
  // Ends the node here, while the suite is being torn down, and not during the destruction of
  // static objects at program exit.
  static void TearDownTestSuite() { node.reset(); }

  // Uses at(), so an index past the six citizens throws instead of reading beyond the vector.
  static const Citizen& citizen(std::size_t i) { return citizens.at(i); }

  static inline std::vector<Citizen> citizens;
  static inline std::unique_ptr<MessagingNode> node;
};

TEST_F(MessagingProcessTest, AbsentRecipientIsOfflineAndNothingIsKeptForThem) {
  const auto& alice = citizen(0);
  // Not one of the six, so the node has no record of this citizen; the answer is the same offline
  // refusal as for someone who is merely away.
  const auto absent = makeCitizen("");
  const auto id = uniqueId("MSG");
  const auto lines = node->probe(alice,
                                 {Json{{"type", "MESSAGE_SEND"},
                                       {"to_quendal_id", absent.id},
                                       {"encrypted_payload", "sealed"},
                                       {"message_id", id}}},
                                 5000, "MESSAGE_SEND_RESULT");
  const auto result = only(lines, "MESSAGE_SEND_RESULT");
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"], "RECIPIENT_OFFLINE");
  EXPECT_EQ(result["status"], "offline");
  EXPECT_EQ(result["message_id"], id);
  EXPECT_EQ(result["msg_id"], id);
  // Coming online later brings nothing: the payload was never queued.
  EXPECT_TRUE(ofType(node->probe(absent, {}, 800), "MESSAGE_INCOMING").empty());
}

// Three sessions in turn: Bob confirms under a false name, Carol confirms a message that was not
// hers, and then Alice connects to collect what was kept for her.
TEST_F(MessagingProcessTest, ReadReceiptNamesTheRealReaderWhateverTheRequestClaims) {
  const auto& alice = citizen(0);
  const auto& bob = citizen(1);
  const auto& carol = citizen(2);
  auto receiving = std::async(std::launch::async,
                              [&] { return node->probe(bob, {}, 20'000, "MESSAGE_INCOMING"); });
  const auto sent = node->sendUntilDelivered(alice, bob, "sealed");
  // Waits for Bob's listening session to end before he opens the next one; the frames themselves
  // are not needed.
  receiving.get();
  const auto messageId = sent["message_id"].get<std::string>();

  // Bob reads it, claiming to be Carol; Carol, who never got it, claims to have read it.
  node->probe(bob,
              {Json{{"type", "MESSAGE_READ"},
                    {"from_quendal_id", alice.id},
                    {"message_id", messageId},
                    {"read_at", 1'700'000'000'123},
                    {"reader_id", carol.id},
                    {"quendal_id", carol.id}}},
              500);
  node->probe(carol,
              {Json{{"type", "MESSAGE_READ"},
                    {"from_quendal_id", alice.id},
                    {"message_id", messageId},
                    {"read_at", 1}}},
              500);
  // Alice was away: the receipt waited for her.
  const auto receipt = only(node->probe(alice, {}, 1000), "MESSAGE_READ_RECEIPT");
  // only() has already established that a single receipt was waiting, so Carol's claim was not
  // queued. It also means no other test on this node may leave a receipt for Alice.
  EXPECT_EQ(receipt["message_id"], messageId);
  // Bob's frame gave Carol in both reader_id and quendal_id, so the reader comes from the session
  // and not from the request.
  EXPECT_EQ(receipt["reader_id"], bob.id);
  // The time, by contrast, is taken from the reader's request: it is Bob's value, not Carol's 1.
  EXPECT_EQ(receipt["read_at"], 1'700'000'000'123);
}

TEST_F(MessagingProcessTest, ReactionsAreAddedRemovedAndReportedToBothSides) {
  const auto& alice = citizen(0);
  const auto& bob = citizen(1);
  // Alice's session ends after 4 seconds without a frame, which has to cover the gap between the
  // message reaching her and Bob's next session with the reactions.
  auto aliceSide = std::async(std::launch::async, [&] { return node->probe(alice, {}, 4000); });
  const auto messageId = node->sendUntilDelivered(bob, alice, "sealed")["message_id"];
  auto react = [&](const char* type, const std::string& emoji) {
    // reactor_id is sent empty, yet the expected lists name Bob, so the node supplies the reactor
    // itself.
    return Json{{"type", type},   {"message_id", messageId},      {"reactor_id", ""},
                {"emoji", emoji}, {"other_quendal_id", alice.id}, {"conversation_id", "conv-1"}};
  };
  const std::string thumbs = "\xF0\x9F\x91\x8D";
  const std::string fire = "\xF0\x9F\x94\xA5";
  // Four frames lead to three updates: the third emoji is not among those accepted and is passed
  // over without an answer.
  const auto bobSide = ofType(
      node->probe(bob,
                  {react("MESSAGE_REACT", thumbs), react("MESSAGE_REACT", fire),
                   react("MESSAGE_REACT", "\xF0\x9F\x99\x82"), react("MESSAGE_UNREACT", thumbs)},
                  1500),
      "MESSAGE_REACTION_UPDATE");
  const auto aliceUpdates = ofType(aliceSide.get(), "MESSAGE_REACTION_UPDATE");

  const auto byBob = Json::array({bob.id});
  // Each update carries the full state, not the change: thumbs by Bob, then thumbs and fire, then
  // fire alone once thumbs is taken back.
  const std::vector<Json> expected{Json{{thumbs, byBob}}, Json{{thumbs, byBob}, {fire, byBob}},
                                   Json{{fire, byBob}}};
  // Fatal, because the loop below indexes both lists by the expected length.
  ASSERT_EQ(bobSide.size(), expected.size());
  ASSERT_EQ(aliceUpdates.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bobSide[i]["success"], true);
    EXPECT_EQ(bobSide[i]["message_id"], messageId);
    EXPECT_EQ(bobSide[i]["msg_id"], messageId);
    EXPECT_EQ(bobSide[i]["reactions"], expected[i]);
    // success belongs to the answer for the one who reacted; the other side gets the same state
    // without it.
    EXPECT_FALSE(aliceUpdates[i].contains("success"));
    EXPECT_EQ(aliceUpdates[i]["reactions"], expected[i]);
  }
}

// Follows one group through its life: creation, messages to members present and away, history in
// pages, adding a member and leaving. The steps build on each other, so the member counts and
// message order further down depend on those above.
TEST_F(MessagingProcessTest, GroupMessagesReachPresentAndAbsentMembersAndHistoryPages) {
  const auto& alice = citizen(0);  // creator, admin
  const auto& bob = citizen(1);
  const auto& carol = citizen(2);
  const auto& dave = citizen(3);  // away while the group talks
  const auto& erin = citizen(4);
  const auto groupId = uniqueId("GRP");

  // Bob and Carol must be online before the group exists, so that they get the invitation and
  // messages live.
  auto bobSide = std::async(std::launch::async, [&] { return node->probe(bob, {}, 4000); });
  auto carolSide = std::async(std::launch::async, [&] { return node->probe(carol, {}, 4000); });
  // A delivered message proves that its recipient is connected. It is a direct message, so
  // contents() below does not count it.
  node->sendUntilDelivered(alice, bob, "ready?");
  node->sendUntilDelivered(alice, carol, "ready?");

  const auto created = only(node->probe(alice,
                                        {Json{{"type", "GROUP_CREATE"},
                                              {"group_id", groupId},
                                              {"name", "Night Market"},
                                              {"created_by", alice.id},
                                              {"member_ids", {bob.id, carol.id, dave.id, bob.id}}}},
                                        5000, "GROUP_CREATED"),
                            "GROUP_CREATED");
  EXPECT_EQ(created["success"], true);
  // The creator is added in front although the request left her out, and the second Bob is
  // dropped, which leaves four members.
  EXPECT_EQ(created["members"], (Json{alice.id, bob.id, carol.id, dave.id}));

  std::vector<std::string> msgIds;
  // The star entry is the text for everyone without an entry of their own. From the first envelope
  // Bob gets his own text and the others get hello 1.
  const std::vector<Json> envelopes{Json{{"*", "hello 1"}, {bob.id, "only for Bob"}},
                                    Json{{"*", "hello 2"}}, Json{{"*", "hello 3"}}};
  for (const auto& envelope : envelopes) {
    msgIds.push_back(uniqueId("GM"));
    // Each message is sent in its own session, and its acknowledgement is awaited before the next,
    // which fixes their order.
    const auto ack = only(node->probe(alice,
                                      {Json{{"type", "GROUP_SEND"},
                                            {"msg_id", msgIds.back()},
                                            {"group_id", groupId},
                                            {"envelopes", envelope},
                                            {"media_type", "text"}}},
                                      5000, "MESSAGE_ACK"),
                          "MESSAGE_ACK");
    EXPECT_EQ(ack["status"], "sent");
    EXPECT_EQ(ack["msg_id"], msgIds.back());
    std::this_thread::sleep_for(5ms);  // distinct times for the paging below
  }

  // Returns the texts in order of arrival and checks on the way that each message names this group
  // and Alice as its sender.
  auto contents = [&](const std::vector<Json>& lines) {
    std::vector<std::string> out;
    for (const auto& m : ofType(lines, "GROUP_MESSAGE_INCOMING")) {
      EXPECT_EQ(m["group_id"], groupId);
      EXPECT_EQ(m["sender_id"], alice.id);
      out.push_back(m["content"].get<std::string>());
    }
    return out;
  };
  const std::vector<std::string> forOthers{"hello 1", "hello 2", "hello 3"};
  // get() may be called only once on a future, so the frames are kept for the two checks that
  // follow.
  const auto bobLines = bobSide.get();
  EXPECT_EQ(contents(bobLines), (std::vector<std::string>{"only for Bob", "hello 2", "hello 3"}));
  EXPECT_EQ(only(bobLines, "GROUP_INVITE")["invited_by"], alice.id);
  EXPECT_EQ(contents(carolSide.get()), forOthers);
  // Dave gets the invitation and the three messages when he comes back, once.
  const auto daveLines = node->probe(dave, {}, 1000);
  const auto invite = only(daveLines, "GROUP_INVITE");
  EXPECT_EQ(invite["group_name"], "Night Market");
  // Alice, Bob, Carol and Dave; the repeated Bob is not counted.
  EXPECT_EQ(invite["member_count"], 4);
  EXPECT_EQ(contents(daveLines), forOthers);
  EXPECT_TRUE(ofType(node->probe(dave, {}, 800), "GROUP_MESSAGE_INCOMING").empty());

  // History, newest first, two at a time.
  const auto page1 =
      only(node->probe(bob, {Json{{"type", "GROUP_HISTORY"}, {"group_id", groupId}, {"limit", 2}}},
                       5000, "GROUP_HISTORY_RESULT"),
           "GROUP_HISTORY_RESULT")["messages"];
  ASSERT_EQ(page1.size(), 2u);
  EXPECT_EQ(page1[0]["msg_id"], msgIds[2]);
  EXPECT_EQ(page1[1]["msg_id"], msgIds[1]);
  // The bound is exclusive: it is the time of hello 2, the older message on page one, and the next
  // page holds only hello 1. Equal times would make messages vanish between pages, hence the pause
  // after each send.
  const auto page2 = only(node->probe(bob,
                                      {Json{{"type", "GROUP_HISTORY"},
                                            {"group_id", groupId},
                                            {"limit", 2},
                                            {"before_ts", page1[1]["ts"]}}},
                                      5000, "GROUP_HISTORY_RESULT"),
                          "GROUP_HISTORY_RESULT")["messages"];
  ASSERT_EQ(page2.size(), 1u);
  EXPECT_EQ(page2[0]["msg_id"], msgIds[0]);
  // History gives each reader the text addressed to them, not the general one.
  EXPECT_EQ(page2[0]["content"], "only for Bob");
  EXPECT_EQ(page2[0]["sender_id"], alice.id);

  // Only the admin adds members.
  const Json addErin{
      {"type", "GROUP_ADD_MEMBER"}, {"group_id", groupId}, {"new_member_id", erin.id}};
  // Bob is a member, so this refusal comes from his lack of the admin role, not from being outside
  // the group.
  const auto refused = only(node->probe(bob, {addErin}, 5000, "GROUP_UPDATE"), "GROUP_UPDATE");
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "NOT_ADMIN");
  const auto added = only(node->probe(alice, {addErin}, 5000, "GROUP_UPDATE"), "GROUP_UPDATE");
  EXPECT_EQ(added["success"], true);
  EXPECT_EQ(added["action"], "member_added");
  EXPECT_EQ(added["member_id"], erin.id);
  // Erin was away when she was added, so the invitation was kept for her, and it counts her as the
  // fifth member.
  EXPECT_EQ(only(node->probe(erin, {}, 800), "GROUP_INVITE")["member_count"], 5);

  const auto list = only(node->probe(carol, {Json{{"type", "GROUP_LIST"}, {"member_id", carol.id}}},
                                     5000, "GROUP_LIST_RESULT"),
                         "GROUP_LIST_RESULT");
  // Holds only while no other test on this node puts Carol into a group.
  ASSERT_EQ(list["groups"].size(), 1u);
  EXPECT_EQ(list["groups"][0]["group_id"], groupId);
  EXPECT_EQ(list["groups"][0]["created_by"], alice.id);
  EXPECT_EQ(list["groups"][0]["member_count"], 5);
  EXPECT_EQ(list["groups"][0]["last_message"], "hello 3");

  const auto left = only(node->probe(carol, {Json{{"type", "GROUP_LEAVE"}, {"group_id", groupId}}},
                                     5000, "GROUP_UPDATE"),
                         "GROUP_UPDATE");
  EXPECT_EQ(left["action"], "left");
  const auto outside =
      only(node->probe(carol, {Json{{"type", "GROUP_HISTORY"}, {"group_id", groupId}}}, 5000,
                       "GROUP_HISTORY_RESULT"),
           "GROUP_HISTORY_RESULT");
  // Membership is checked at the time of the request: having received the messages earlier does
  // not help. The answer still has a messages list, which is empty.
  EXPECT_EQ(outside["error"], "NOT_A_MEMBER");
  EXPECT_TRUE(outside["messages"].empty());
}

TEST_F(MessagingProcessTest, ForumPostAndReplyRoundTrip) {
  const auto& alice = citizen(0);
  const auto& bob = citizen(5);
  // No until here, since two different frames are expected: the result and the announcement of the
  // new post. The session collects until 800 ms pass in silence.
  const auto posted = node->probe(alice,
                                  {Json{{"type", "ENCLAVE_POST"},
                                        {"quendal_id", alice.id},
                                        {"channel", "general"},
                                        {"title", "Market day"},
                                        {"content", "Who brings <b>bread</b>?"}}},
                                  800);
  const auto result = only(posted, "ENCLAVE_POST_RESULT");
  ASSERT_EQ(result["success"], true);
  const auto postId = result["post_id"].get<std::string>();
  // The request named no id, so the node made one with this prefix.
  EXPECT_TRUE(postId.starts_with("POST-"));
  // The author receives the announcement as well as the result.
  EXPECT_EQ(only(posted, "ENCLAVE_NEW_POST")["post"]["post_id"], postId);

  // The list is requested before the reply in the same session, so it must still show a reply
  // count of 0.
  const auto bobLines = node->probe(
      bob,
      {Json{{"type", "ENCLAVE_LIST"}, {"channel", "general"}}, Json{{"type", "ENCLAVE_REPLY"},
                                                                    {"quendal_id", bob.id},
                                                                    {"post_id", postId},
                                                                    {"content", "I do."}}},
      800);
  const auto list = only(bobLines, "ENCLAVE_LIST_RESULT");
  EXPECT_EQ(list["enclave_active"], true);
  ASSERT_FALSE(list["posts"].empty());
  // The first entry is Alice's post because no other test on this node writes to the forum.
  const auto& post = list["posts"][0];
  EXPECT_EQ(post["post_id"], postId);
  EXPECT_EQ(post["title"], "Market day");
  EXPECT_EQ(post["author_id"], alice.id);
  // The markup comes back just as it was written, neither escaped nor removed, so whoever displays
  // a post has to deal with it.
  EXPECT_EQ(post["content"], "Who brings <b>bread</b>?");
  EXPECT_EQ(post["reply_count"], 0);
  EXPECT_TRUE(post["created_at"].is_number_integer());
  EXPECT_EQ(only(bobLines, "ENCLAVE_REPLY_RESULT")["success"], true);
  EXPECT_EQ(only(bobLines, "ENCLAVE_NEW_REPLY")["reply"]["post_id"], postId);

  const auto aliceLines = node->probe(alice,
                                      {Json{{"type", "ENCLAVE_GET"}, {"post_id", postId}},
                                       Json{{"type", "ENCLAVE_LIST"}, {"channel", "general"}}},
                                      800);
  // Taken by value, because only() returns a temporary and a reference to its element would
  // dangle.
  const auto replies = only(aliceLines, "ENCLAVE_REPLIES_RESULT")["replies"];
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["author_id"], bob.id);
  EXPECT_EQ(replies[0]["content"], "I do.");
  EXPECT_TRUE(replies[0]["created_at"].is_number_integer());
  // The count has gone from 0 in Bob's listing to 1, so a new listing reflects the stored reply.
  EXPECT_EQ(only(aliceLines, "ENCLAVE_LIST_RESULT")["posts"][0]["reply_count"], 1);
}

TEST_F(MessagingProcessTest, PalmNamesAndMessagingKeysAreLookedUp) {
  const auto& alice = citizen(0);
  const auto& bob = citizen(1);
  const auto stranger = makeCitizen("");
  // Six questions in one session: three for names, all answered, and three for keys, of which the
  // one without a target gets no reply.
  const auto lines = node->probe(
      alice,
      {Json{{"type", "PALM_NAME_QUERY"}, {"quendal_id", bob.id}}, Json{{"type", "PALM_NAME_QUERY"}},
       Json{{"type", "PALM_NAME_QUERY"}, {"quendal_id", stranger.id}},
       Json{{"type", "PUBLIC_KEY_QUERY"}, {"target_id", bob.id}, {"target_quendal_id", bob.id}},
       Json{{"type", "PUBLIC_KEY_QUERY"}, {"target_id", stranger.id}},
       Json{{"type", "PUBLIC_KEY_QUERY"}}},
      800);
  const auto names = ofType(lines, "PALM_NAME_RESULT");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0]["quendal_id"], bob.id);
  EXPECT_EQ(names[0]["palm_name"], "Deep River");
  // A query without an id is about the one who asks.
  EXPECT_EQ(names[1]["quendal_id"], alice.id);
  EXPECT_EQ(names[1]["palm_name"], "Silent Falcon");
  // An unknown citizen gives an empty name and not an error; for keys the same case is a null
  // value.
  EXPECT_EQ(names[2]["palm_name"], "");
  const auto keys = ofType(lines, "PUBLIC_KEY_RESULT");
  ASSERT_EQ(keys.size(), 2u);  // none without a target
  EXPECT_EQ(keys[0]["target_id"], bob.id);
  // This is the key the node's constructor wrote into the database, returned as the same hex text.
  EXPECT_EQ(keys[0]["x25519_public_key_hex"], bob.messagingKeyHex);
  EXPECT_TRUE(keys[1]["x25519_public_key_hex"].is_null());
  EXPECT_TRUE(keys[1]["ts"].is_number_integer());
}

}  // namespace
}  // namespace mox::node
