// The governance engine behind the real citizen gateway, driven through fake links over a real
// SQLite file, on a clock the test moves: the value median, polls from creation to the close
// that writes a parameter, quorum and ties, petitions that force a poll, flip a switch or
// expire, a close missed while the node was down, and two or three engines that trade records
// the way peers do.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "governance/governance_engine.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "support/fake_link.h"
#include "support/node_process.h"

namespace mox::node {
namespace {

using json::Json;
using test::FakeLink;
using LinkPtr = std::shared_ptr<FakeLink>;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kDay = 24 * 60 * kMinute;
const std::string kAda = "MOX-AAAA000000000001";
const std::string kBen = "MOX-BBBB000000000002";
const std::string kCyd = "MOX-CCCC000000000003";
const std::string kStranger = "MOX-FFFF00000000000F";  // greeted, never enrolled

// Each citizen's key, the same on every node; frames are signed with it as the app signs them.
crypto::Ed25519KeyPair& keyOf(const std::string& citizenId) {
  // Keys are generated on first use and kept for the whole test process, so enrol and connect
  // agree on a citizen's key whichever runs first and on whichever node. The returned reference
  // stays good while later citizens are added, because a std::map does not move its entries.
  static std::map<std::string, crypto::Ed25519KeyPair> keys;
  auto it = keys.find(citizenId);
  if (it == keys.end()) it = keys.emplace(citizenId, crypto::ed25519Generate()).first;
  return it->second;
}

// One node: its database, gateway and governance engine, on the test's clock.
struct Node {
  // The store is built from db before any file is open, so the database must be opened here ahead
  // of the first use of the store, and migrated ahead of seeding the default parameters.
  Node(std::string nodeId, std::int64_t& clock, asio::io_context& io)
      : id(std::move(nodeId)), now(clock), gateway(io) {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    storage::GovernanceParams(db).seedDefaults();
    store.ensureSchema();
    gateway.setStore(&store);
    gateway.setNodeId([this] { return id; });
    // The steady clock stands still at its zero, so nothing the gateway measures on it ever
    // elapses. The wall clock is the test's own, read anew at each call, and a test moves time by
    // assigning to now.
    gateway.setClocks([] { return std::chrono::steady_clock::time_point{}; },
                      [this] { return now; });
    engine =
        std::make_unique<GovernanceEngine>(gateway, [this]() -> sqlite::Database& { return db; });
    governance::GovernanceStore::ensureSchema(db);
  }
  // A completed enrolment: only those count towards quorums.
  void enrol(const std::string& citizenId) {
    // The key goes in as the same hex that connect sends in the HELLO. A citizen who is connected
    // without this row is greeted all the same, as kStranger shows, but may not vote or propose.
    db.execute(
        "INSERT INTO citizens (quendal_id, public_key, palm_registered_at) VALUES (?1, ?2, 1)",
        citizenId, crypto::toHex(keyOf(citizenId).publicKey));
  }
  std::string param(std::string_view key) { return storage::GovernanceParams(db).get(key); }

  std::string id;
  // A reference, not a copy: nodes built on the same variable share one time, and moving it moves
  // it for each of them.
  std::int64_t& now;
  // Members are destroyed in reverse order, so the engine goes before the gateway, store and
  // database it works on, and the database closes before its directory is removed. Keep this order
  // when adding members.
  test::TempDir dir;
  sqlite::Database db;
  GatewayStore store{db};
  CitizenGateway gateway;
  std::unique_ptr<GovernanceEngine> engine;
};

class GovernanceEngineTest : public ::testing::Test {
 protected:
  GovernanceEngineTest() {
    for (const auto& c : {kAda, kBen, kCyd}) node.enrol(c);
    ada = connect(kAda);
    ben = connect(kBen);
    cyd = connect(kCyd);
  }

  // Opens a link at the given node, or at the fixture's own when none is given, and greets with a
  // HELLO. The signed text includes the node's id, so a citizen who connects to two nodes needs a
  // separate signature for each.
  LinkPtr connect(const std::string& citizenId, Node* at = nullptr) {
    auto& n = at ? *at : node;
    auto link = std::make_shared<FakeLink>(++nextId);
    n.gateway.linkOpened(link);
    const auto& key = keyOf(citizenId);
    const auto text = protocol::helloSignedText(citizenId, std::to_string(now), n.id);
    send(link,
         Json{{"type", "HELLO"},
              {"quendal_id", citizenId},
              {"public_key", crypto::toHex(key.publicKey)},
              {"timestamp", now},
              {"signature", crypto::toHex(*crypto::ed25519Sign(key.seed, crypto::asBytes(text)))}},
         at);
    EXPECT_EQ(link->ofType("HELLO_ACK").size(), 1u);
    // The greeting is dropped so that later counts of frames start from nothing. The link is
    // entered in citizens after the HELLO, and from then on signedBy signs what it sends.
    link->sent.clear();
    citizens[link.get()] = citizenId;
    return link;
  }
  // The frame signed by the link's citizen, as the app sends it.
  Json signedBy(const LinkPtr& link, Json frame) {
    // A link without a known citizen, or a HELLO that carries its own signature, passes through
    // unchanged. For the rest the timestamp is set before signing, while nonce and signature are
    // added afterwards: signFrame receives the nonce as an argument and sees a frame without
    // either field.
    const auto it = citizens.find(link.get());
    if (it == citizens.end() || json::getString(frame, "type") == "HELLO") return frame;
    frame["timestamp"] = now;
    // Counted per citizen, not per link or node: the first frame gets 1, and a citizen connected
    // at two nodes goes on with the same series at both.
    const auto nonce = ++nonces[it->second];
    const auto signature =
        protocol::signFrame(frame, it->second, nonce, keyOf(it->second).seed, now);
    frame["nonce"] = nonce;
    frame["signature"] = signature->signature;
    return frame;
  }
  void send(const LinkPtr& link, const Json& frame, Node* at = nullptr) {
    (at ? *at : node).gateway.linkText(link, json::compact(signedBy(link, frame)));
    // Runs the loop until no work is left, so replies and broadcasts have reached the fake links
    // when send returns. Without the restart the next run would return at once. Work left waiting
    // on this io would make the call hang, so tests drive the engine through sweep instead of
    // starting its own loop.
    io.run();
    io.restart();
  }
  Json ask(const LinkPtr& link, const Json& frame, const std::string& reply, Node* at = nullptr) {
    send(link, frame, at);
    return link->last(reply);
  }

  // The id is made from the clock and the tag, such as poll_1700000000000_tx_fee_rate, so
  // proposing the same tag twice needs the clock to move in between for a new id. The duration
  // asks for 30 days, deliberately more than the engine grants.
  Json propose(const LinkPtr& link, const std::string& tag, Json options, Node* at = nullptr) {
    return ask(link,
               Json{{"type", "POLL_CREATE"},
                    {"poll_id", "poll_" + std::to_string(now) + "_" + tag},
                    {"tag", tag},
                    {"title", "Change " + tag + "?"},
                    {"description", ""},
                    {"options", std::move(options)},
                    {"duration_minutes", 43200},
                    {"direction", "activate"}},
               "POLL_CREATED", at);
  }
  Json vote(const LinkPtr& link, const std::string& pollId, const std::string& option,
            Node* at = nullptr) {
    return ask(link, Json{{"type", "POLL_VOTE"}, {"poll_id", pollId}, {"option", option}},
               "POLL_VOTE_RECORDED", at);
  }
  // The answer depends on who asks: an entry has my_vote when the link's citizen voted in that
  // poll, and lacks the field otherwise.
  Json polls(const LinkPtr& link, const std::string& status, Node* at = nullptr) {
    return ask(link, Json{{"type", "POLL_LIST"}, {"status", status}}, "POLL_LIST_RESULT",
               at)["polls"];
  }
  Json petition(const LinkPtr& link, const std::string& key) {
    return ask(link,
               Json{{"type", "PETITION_CREATE"},
                    {"param_key", key},
                    {"direction", "deactivate"},
                    {"title", "Switch it off please"},
                    {"description", ""}},
               "PETITION_RESULT");
  }
  Json sign(const LinkPtr& link, const std::string& petitionId) {
    return ask(link, Json{{"type", "PETITION_SIGN"}, {"petition_id", petitionId}},
               "PETITION_SIGN_RESULT");
  }
  // The new time holds for each node on this clock, but just one of them sweeps. Tests with peers
  // rely on this to let one node act on a deadline while another has not yet.
  void sweepAt(std::int64_t when, Node* at = nullptr) {
    now = when;
    (at ? *at : node).engine->sweep();
  }

  // The order matters: tallies, my_vote and option_index refer to options by position, so a vote
  // for 0.005 is counted at index 4.
  static Json feeOptions() { return Json{"0", "0.0005", "0.001", "0.0025", "0.005"}; }

  // Milliseconds. Divided by kMinute this gives epoch 28,333,333 with 20 seconds already gone, so
  // proposals made without moving the clock fall in the same epoch, and a step of one minute
  // always lands in the next.
  std::int64_t now = 1'700'000'000'000;
  std::uint64_t nextId = 0;
  std::map<const FakeLink*, std::string> citizens;
  std::map<std::string, std::int64_t> nonces;
  asio::io_context io;
  // Built from now and io, which must therefore be declared above it. The fixture's constructor
  // body connects the citizens only after these members exist.
  Node node{std::string(64, 'a'), now, io};
  LinkPtr ada, ben, cyd;
};

TEST_F(GovernanceEngineTest, ValueProposalsMakeTheEpochsMedian) {
  auto submit = [&](const LinkPtr& link, Json usd) {
    return ask(link, Json{{"type", "MOX_VALUE_SUBMIT"}, {"proposed_usd", std::move(usd)}},
               "MOX_VALUE_SUBMITTED");
  };
  EXPECT_EQ(submit(ada, 0.5)["success"], true);
  EXPECT_EQ(submit(ben, 1.5)["success"], true);
  EXPECT_EQ(submit(cyd, 900.0)["proposed_usd"], 50.0);  // held at the ceiling
  // Ada changes her mind within the epoch: her proposal is replaced, not added.
  EXPECT_EQ(submit(ada, 2.0)["epoch"], now / kMinute);
  const auto status = ask(ada, Json{{"type", "MOX_VALUE_STATUS"}}, "MOX_VALUE_STATUS_RESULT");
  // With Ada's 0.5 replaced, the proposals are 1.5, 2.0 and 50.0, and the middle one is 2.0. Had
  // her second proposal been added instead, the vote count below would be 4.
  EXPECT_EQ(status["current_usd_rate"], 2.0);
  EXPECT_EQ(status["vote_count"], 3);
  EXPECT_EQ(status["citizen_count"], 3);
  EXPECT_EQ(status["my_proposal"], 2.0);

  // The next epoch starts empty and keeps the last rate.
  now += kMinute;
  // Ben did propose in the epoch before, so a null my_proposal shows that proposals are looked up
  // by epoch and do not carry over, unlike the rate.
  const auto later = ask(ben, Json{{"type", "MOX_VALUE_STATUS"}}, "MOX_VALUE_STATUS_RESULT");
  EXPECT_EQ(later["vote_count"], 0);
  EXPECT_EQ(later["my_proposal"], nullptr);
  EXPECT_EQ(later["current_usd_rate"], 2.0);

  auto stranger = connect(kStranger);
  // The sender is the citizen the link greeted as. Ada's frame naming Ben is signed with her own
  // key and is refused for the mismatch, and the stranger's well-formed proposal fails on
  // enrolment alone.
  const struct {
    const char* name;
    LinkPtr link;
    Json frame;
    const char* error;
  } refusals[] = {
      {"zero", ada, Json{{"type", "MOX_VALUE_SUBMIT"}, {"proposed_usd", 0}}, "Invalid fields"},
      {"text", ada, Json{{"type", "MOX_VALUE_SUBMIT"}, {"proposed_usd", "1"}}, "Invalid fields"},
      {"missing", ada, Json{{"type", "MOX_VALUE_SUBMIT"}}, "Invalid fields"},
      {"another citizen", ada,
       Json{{"type", "MOX_VALUE_SUBMIT"}, {"quendal_id", kBen}, {"proposed_usd", 1}},
       "SENDER_MISMATCH"},
      {"not enrolled", stranger, Json{{"type", "MOX_VALUE_SUBMIT"}, {"proposed_usd", 1}},
       "Not enrolled"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto reply = ask(r.link, r.frame, "MOX_VALUE_SUBMITTED");
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], r.error);
  }
  // Reading is held to the same rule as submitting: Ada may not ask for the status in Ben's name.
  EXPECT_EQ(ask(ada, Json{{"type", "MOX_VALUE_STATUS"}, {"quendal_id", kBen}},
                "MOX_VALUE_STATUS_RESULT")["error"],
            "SENDER_MISMATCH");
}

TEST_F(GovernanceEngineTest, SettingPollFromProposalToTheNewValue) {
  const auto created = propose(ada, "tx_fee_rate", feeOptions());
  ASSERT_EQ(created["success"], true) << created;
  const std::string pollId = created["poll_id"];
  EXPECT_EQ(pollId, "poll_" + std::to_string(now) + "_tx_fee_rate");  // the client's id
  // Asked for 30 days, held to the maximum duration of 10,080 minutes.
  const auto closesAt = now + 10'080 * kMinute;
  // The closing time is rounded up to a whole minute. 1,700,604,800,000 ms is 28,343,413.3
  // minutes, so the epoch announced is 28,343,414, never one that starts before the poll may
  // close.
  EXPECT_EQ(created["close_epoch"], (closesAt + kMinute - 1) / kMinute);

  EXPECT_EQ(vote(ada, pollId, "0.005")["success"], true);
  const auto second = vote(ben, pollId, "0.005");
  EXPECT_EQ(second["tally"], Json({0, 0, 0, 0, 2}));
  // Everyone connected hears the counts as they move.
  EXPECT_EQ(cyd->last("POLL_COUNT_UPDATE")["total_votes"], 2);
  EXPECT_EQ(cyd->last("POLL_COUNT_UPDATE")["poll_id"], pollId);

  auto stranger = connect(kStranger);
  // Rows carry the type of their reply because votes and proposals are answered by different
  // frames. None of the refused votes may leave a trace: the tally read after the close is still
  // the two votes cast above. In the row with 5 and 500 a single option outside the table is
  // enough to refuse the poll.
  const struct {
    const char* name;
    LinkPtr link;
    Json frame;
    const char* reply;
    const char* error;
  } refusals[] = {
      {"second vote", ada, Json{{"type", "POLL_VOTE"}, {"poll_id", pollId}, {"option", "0"}},
       "POLL_VOTE_RECORDED", "ALREADY_VOTED"},
      {"option outside the poll", cyd,
       Json{{"type", "POLL_VOTE"}, {"poll_id", pollId}, {"option", "0.9"}}, "POLL_VOTE_RECORDED",
       "INVALID_OPTION"},
      {"unknown poll", cyd,
       Json{{"type", "POLL_VOTE"}, {"poll_id", "poll_nope_0000"}, {"option", "0"}},
       "POLL_VOTE_RECORDED", "POLL_NOT_FOUND"},
      {"another citizen's vote", cyd,
       Json{{"type", "POLL_VOTE"}, {"quendal_id", kAda}, {"poll_id", pollId}, {"option", "0"}},
       "POLL_VOTE_RECORDED", "SENDER_MISMATCH"},
      {"not enrolled", stranger, Json{{"type", "POLL_VOTE"}, {"poll_id", pollId}, {"option", "0"}},
       "POLL_VOTE_RECORDED", "NOT_ENROLLED"},
      {"tag outside the table", cyd,
       Json{{"type", "POLL_CREATE"},
            {"tag", "tx_signature_enforce"},
            {"title", "Off?"},
            {"options", Json{"reject", "accept"}}},
       "POLL_CREATED", "UNKNOWN_TAG"},
      {"options outside the table", cyd,
       Json{{"type", "POLL_CREATE"},
            {"tag", "guardian_max_count"},
            {"title", "More?"},
            {"options", Json{"5", "500"}}},
       "POLL_CREATED", "INVALID_OPTIONS"},
      {"a second open poll on the tag", cyd,
       Json{{"type", "POLL_CREATE"},
            {"tag", "tx_fee_rate"},
            {"title", "Again?"},
            {"options", feeOptions()}},
       "POLL_CREATED", "POLL_ALREADY_OPEN"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto reply = ask(r.link, r.frame, r.reply);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], r.error);
  }

  const auto open = polls(cyd, "open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["quorum_needed"], 1);  // ⌈0.01 × 3⌉
  EXPECT_EQ(open[0]["quorum_reached"], true);
  EXPECT_EQ(polls(ada, "open")[0]["my_vote"], 4);
  EXPECT_FALSE(open[0].contains("my_vote"));

  // The closing time itself belongs to the close: one millisecond earlier a sweep leaves the poll
  // open, and a sweep exactly at closesAt ends it.
  sweepAt(closesAt - 1);
  EXPECT_EQ(polls(cyd, "open").size(), 1u);
  sweepAt(closesAt);
  EXPECT_EQ(node.param("tx_fee_rate"), "0.005");
  EXPECT_EQ(cyd->last("POLL_CLOSED")["result"], "0.005");
  const auto activated = cyd->last("GOVERNANCE_PARAM_ACTIVATED");
  EXPECT_EQ(activated["param_key"], "tx_fee_rate");
  // The announcement carries the value under two names, new_value and param_value, and both must
  // hold what was written.
  EXPECT_EQ(activated["new_value"], "0.005");
  EXPECT_EQ(activated["param_value"], "0.005");
  const auto closed = polls(ada, "closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["status"], "closed");
  EXPECT_EQ(closed[0]["tally"], Json({0, 0, 0, 0, 2}));
  EXPECT_EQ(closed[0]["my_vote"], 4);
  // Cyd has not voted in this poll, so the refusal comes from the close and not from a second
  // vote.
  EXPECT_EQ(vote(cyd, pollId, "0")["error"], "POLL_CLOSED");

  // The same topic waits out the cool-down (one day by default).
  EXPECT_EQ(propose(ben, "tx_fee_rate", feeOptions())["error"], "COOLDOWN");
  // The clock stood at the closing time when the proposal was refused. Exactly one day later the
  // tag is free again, and the moved clock also gives the new poll its own id.
  now += kDay;
  EXPECT_EQ(propose(ben, "tx_fee_rate", feeOptions())["success"], true);
}

TEST_F(GovernanceEngineTest, ACloseWritesOnlyABindingSingleResult) {
  // 250 enrolled: a quorum of ⌈0.01 × 250⌉ = 3 votes.
  for (int i = 0; i < 247; ++i) node.enrol("MOX-EEEE" + std::to_string(100000000000 + i));
  auto dan = connect("MOX-EEEE100000000000");
  const Json activation{"Activate", "Keep dormant"};
  // Two votes miss the quorum of three. Four votes split two and two reach it but name no single
  // winner. Two against one is enough both for the quorum and for the result. In the cases without
  // a write the expected value is the one the key had before.
  const struct {
    const char* name;
    std::string tag;
    Json options;
    std::vector<std::pair<LinkPtr, std::string>> votes;
    // Kept apart from the tag because a poll may write a key of another name: privacy_toggle
    // switches balance_privacy.
    std::string key;
    std::string after;  // the key's value after the close
    bool written;
  } cases[] = {
      {"no quorum",
       "guardian_max_count",
       Json{"3", "5", "7", "10"},
       {{ada, "7"}, {ben, "7"}},
       "guardian_max_count",
       "5",
       false},
      {"a shared top",
       "academy_upvote_bond",
       Json{"0", "1", "2", "5"},
       {{ada, "0"}, {ben, "0"}, {cyd, "2"}, {dan, "2"}},
       "academy_upvote_bond",
       "1",
       false},
      {"activation",
       "mox_request",
       activation,
       {{ada, "Activate"}, {ben, "Activate"}, {cyd, "Keep dormant"}},
       "mox_request",
       "1",
       true},
      {"privacy switches its own key",
       "privacy_toggle",
       activation,
       {{ada, "Activate"}, {ben, "Activate"}, {cyd, "Activate"}},
       "balance_privacy",
       "1",
       true},
      {"the exchange fee is in force already",
       "exchange_network_fee",
       activation,
       {{ada, "Activate"}, {ben, "Activate"}, {cyd, "Activate"}},
       "exchange_network_fee",
       "0.01",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto created = propose(ada, c.tag, c.options);
    ASSERT_EQ(created["success"], true) << created;
    for (const auto& [link, option] : c.votes) {
      EXPECT_EQ(vote(link, created["poll_id"], option)["success"], true);
    }
    // Cleared so that the counts below belong to this case's close. POLL_CLOSED is expected in
    // each case, also without a quorum, whereas the activation notice goes out just when a
    // parameter was written.
    cyd->sent.clear();
    // The cases share one node, and each moves the clock on by seven days. Their tags differ, so
    // neither an open poll nor a cool-down from an earlier case stands in the way.
    sweepAt(now + 10'080 * kMinute);
    EXPECT_EQ(node.param(c.key), c.after);
    EXPECT_EQ(cyd->ofType("POLL_CLOSED").size(), 1u);
    EXPECT_EQ(cyd->ofType("GOVERNANCE_PARAM_ACTIVATED").size(), c.written ? 1u : 0u);
  }
}

TEST_F(GovernanceEngineTest, PetitionForcesAPollThenTurnsTheForumOff) {
  EXPECT_EQ(node.param("mox_enclave"), "1");  // the forum is open on a fresh node
  // A petition can only switch off what is on: a parameter that is no switch, a switch already off
  // and the opposite direction each get their own error.
  const struct {
    const char* name;
    Json frame;
    const char* error;
  } refusals[] = {
      {"not a switch",
       Json{{"type", "PETITION_CREATE"}, {"param_key", "tx_fee_rate"}, {"title", "Too high a fee"}},
       "INVALID_PARAM_KEY"},
      {"a switch that is off",
       Json{{"type", "PETITION_CREATE"}, {"param_key", "nfc_id"}, {"title", "Never wanted it"}},
       "SWITCH_NOT_ACTIVE"},
      {"reactivation",
       Json{{"type", "PETITION_CREATE"},
            {"param_key", "mox_login"},
            {"direction", "reactivate"},
            {"title", "Bring it back now"}},
       "INVALID_DIRECTION"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ask(ada, r.frame, "PETITION_RESULT")["error"], r.error);
  }

  const auto created = petition(ada, "mox_enclave");
  ASSERT_EQ(created["success"], true) << created;
  const std::string petitionId = created["petition_id"];
  EXPECT_EQ(created["signature_count"], 1);  // asking is signing
  EXPECT_EQ(petition(ben, "mox_enclave")["error"], "PETITION_ALREADY_OPEN");
  // One of three is past the 33 % threshold: the deactivation poll opens at once.
  const auto open = polls(cyd, "open");
  ASSERT_EQ(open.size(), 1u);
  // The forced poll takes its id from the petition's, which ties the two together without a
  // lookup.
  EXPECT_EQ(open[0]["poll_id"], "poll_" + petitionId);
  EXPECT_EQ(open[0]["options"], Json({"Deactivate", "Keep active"}));
  EXPECT_EQ(open[0]["constitution_tag"], "mox_enclave");

  EXPECT_EQ(sign(ada, petitionId)["error"], "ALREADY_SIGNED");
  EXPECT_EQ(sign(ben, petitionId)["signature_count"], 2);
  const auto listed = ask(cyd, Json{{"type", "PETITION_LIST"}}, "PETITION_LIST_RESULT");
  EXPECT_EQ(listed["enrolled"], 3);
  ASSERT_EQ(listed["petitions"].size(), 1u);
  EXPECT_EQ(listed["petitions"][0]["signature_count"], 2);
  EXPECT_EQ(node.param("mox_enclave"), "1");  // 2 of 3 is short of 67 %

  EXPECT_EQ(sign(cyd, petitionId)["success"], true);
  // Three of three passes 67 %, and the switch goes off at once, with no vote cast in the forced
  // poll and no sweep. The forum has two keys, and both must change together.
  EXPECT_EQ(node.param("mox_enclave"), "0");
  EXPECT_EQ(node.param("citizen_forum"), "0");
  EXPECT_EQ(ada->last("GOVERNANCE_PARAM_ACTIVATED")["new_value"], "0");
  // The petition made the change, not the poll, so the poll it had opened is closed as not applied
  // and no longer listed as open.
  EXPECT_EQ(ada->last("POLL_CLOSED")["applied"], false);
  EXPECT_TRUE(polls(cyd, "open").empty());
  EXPECT_TRUE(
      ask(cyd, Json{{"type", "PETITION_LIST"}}, "PETITION_LIST_RESULT")["petitions"].empty());
  // Ada has signed this petition, yet she hears that it is closed and not that she signed already:
  // the closed state is reported first.
  EXPECT_EQ(sign(ada, petitionId)["error"], "PETITION_CLOSED");
}

TEST_F(GovernanceEngineTest, PetitionWithoutEnoughSignaturesExpires) {
  for (int i = 0; i < 7; ++i) node.enrol("MOX-EEEE" + std::to_string(100000000000 + i));
  const auto created = petition(ada, "mox_login");  // 1 of 10: no poll
  const std::string petitionId = created["petition_id"];
  EXPECT_TRUE(polls(ada, "open").empty());
  // One millisecond before the 30 days are over the petition still takes a signature. Two of ten
  // is 20 %, short of the 33 % that would open a poll. The next sweep, one millisecond later,
  // stands exactly at the end and expires it.
  sweepAt(now + 30 * kDay - 1);
  EXPECT_EQ(sign(ben, petitionId)["signature_count"], 2);
  sweepAt(now + 1);
  EXPECT_EQ(sign(cyd, petitionId)["error"], "PETITION_CLOSED");
  EXPECT_EQ(node.param("mox_login"), "1");
  // A fresh petition on the same switch may start.
  EXPECT_EQ(petition(ben, "mox_login")["success"], true);
}

TEST_F(GovernanceEngineTest, ACloseMissedWhileTheNodeWasDownHappensAtStart) {
  const auto created = propose(ada, "tx_fee_max_mox", Json{"0", "1", "5", "10", "50"});
  const std::string pollId = created["poll_id"];
  vote(ada, pollId, "10");
  vote(ben, pollId, "10");
  // Only the engine goes. The poll and its two votes stay in the database, which is all the
  // restarted engine has to work from.
  node.engine.reset();  // the node stops before the poll closes

  now += 8 * kDay;
  // A new gateway and engine over the old store and database, with the same node id, so the poll's
  // origin is still this node.
  CitizenGateway gateway(io);
  gateway.setStore(&node.store);
  gateway.setNodeId([&] { return node.id; });
  gateway.setClocks([] { return std::chrono::steady_clock::time_point{}; }, [this] { return now; });
  GovernanceEngine restarted(gateway, [&]() -> sqlite::Database& { return node.db; });
  bool started = false;
  // The loop below runs one handler at a time and ends as soon as start has finished, without
  // waiting for io to run out of work as send does.
  asio::co_spawn(io, restarted.start(), [&](std::exception_ptr) { started = true; });
  while (!started) io.run_one();
  EXPECT_EQ(node.param("tx_fee_max_mox"), "10");
  const auto closed = governance::GovernanceStore(node.db).poll(pollId);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, "closed");
  // The poll was due after seven days and the node came back after eight. The time recorded is
  // that of the actual close, not the one that was due.
  EXPECT_EQ(closed->closedAt, now);
  // The engine is stopped while the local gateway it uses still exists.
  restarted.stop();
}

// Engines wired to each other the way the mesh wires peers: what one broadcasts, the others
// receive, in order, once the current frame is done.
class GovernancePeersTest : public GovernanceEngineTest {
 protected:
  GovernancePeersTest() {
    for (auto* n : {&node, &other}) {
      // A broadcast is queued, not delivered, so no engine is entered while another is still
      // handling a frame. The receivers are fixed at the moment of sending: changing joined later
      // affects new broadcasts, not those already queued.
      n->engine->setBroadcast([this, n](std::string_view type, const Json& body) {
        for (auto* to : peersOf(n)) queue.emplace_back(to, std::string(type), body, n->id);
      });
    }
    // Enrolment writes straight to a node's database and is not broadcast, so the second node
    // needs its own rows to count quorums and check votes.
    for (const auto& c : {kAda, kBen, kCyd}) other.enrol(c);
    benThere = connect(kBen, &other);
  }
  std::vector<Node*> peersOf(Node* n) {
    std::vector<Node*> out;
    for (auto* candidate : joined) {
      if (candidate != n) out.push_back(candidate);
    }
    return out;
  }
  // Delivers everything in flight; returns how many deliveries were applied.
  int deliver() {
    int applied = 0;
    while (!queue.empty()) {
      // The entry is copied out and removed before it is handed over, because receiving may itself
      // broadcast and add to the queue. The loop then delivers those messages too.
      auto [to, type, body, from] = queue.front();
      queue.pop_front();
      applied += to->engine->receive(type, body, from) ? 1 : 0;
    }
    return applied;
  }

  Node other{std::string(64, 'b'), now, io};
  // The nodes a broadcast can reach. Tests that build a third or a late node leave it out and hand
  // it records directly.
  std::vector<Node*> joined{&node, &other};
  std::deque<std::tuple<Node*, std::string, Json, std::string>> queue;
  LinkPtr benThere;
};

TEST_F(GovernancePeersTest, APollMadeOnOneNodeClosesWithOneResultOnBoth) {
  const auto created =
      propose(ada, "quorum_threshold", Json{"0.05", "0.10", "0.15", "0.20", "0.33"});
  const std::string pollId = created["poll_id"];
  deliver();
  EXPECT_EQ(polls(benThere, "open", &other).size(), 1u);

  EXPECT_EQ(vote(ada, pollId, "0.20")["success"], true);
  EXPECT_EQ(vote(benThere, pollId, "0.20", &other)["success"], true);
  // Two votes, one made on each node, and each applied by the one other node.
  EXPECT_EQ(deliver(), 2);
  // Counts reach the citizens of both nodes.
  EXPECT_EQ(cyd->last("POLL_COUNT_UPDATE")["total_votes"], 2);
  EXPECT_EQ(benThere->last("POLL_COUNT_UPDATE")["total_votes"], 2);

  // A record that arrives twice is applied once.
  const auto voteAgain = std::make_tuple(
      &other, std::string(governance::kPeerPollVote),
      Json{{"poll_id", pollId}, {"quendal_id", kAda}, {"option_index", 3}, {"ts", now}}, node.id);
  queue.push_back(voteAgain);
  EXPECT_EQ(deliver(), 0);

  // The origin decides; the other node waits for its word rather than deciding alone.
  const auto closesAt = now + 10'080 * kMinute;
  // The second node knows the time is up but is not the poll's origin, so its sweep leaves the
  // poll open. The close arrives as the single message sent by the origin's sweep.
  sweepAt(closesAt, &other);
  EXPECT_EQ(polls(benThere, "open", &other).size(), 1u);
  sweepAt(closesAt);
  EXPECT_EQ(deliver(), 1);
  for (auto* n : {&node, &other}) {
    SCOPED_TRACE(n->id.substr(0, 1));
    EXPECT_EQ(n->param("quorum_threshold"), "0.20");
    const auto poll = governance::GovernanceStore(n->db).poll(pollId);
    EXPECT_EQ(poll->result, "0.20");
    EXPECT_EQ(poll->finalTally, (std::vector<std::int64_t>{0, 0, 0, 2, 0}));
  }
  EXPECT_EQ(benThere->ofType("POLL_CLOSED").size(), 1u);
  EXPECT_EQ(benThere->last("GOVERNANCE_PARAM_ACTIVATED")["param_key"], "quorum_threshold");

  // A node met later catches up from what its peer holds, result included, whether it comes
  // in one message or in parts small enough for the mesh.
  const auto catchUp = [&](Node& late, std::size_t budget) {
    bool changed = false;
    for (const auto& body : node.engine->syncBodies(budget)) {
      EXPECT_LE(json::compact(body).size(), budget);
      // The call to receive must stand before the || so that it runs for each body. The other way
      // round, the first change would keep the remaining bodies from being delivered.
      changed = late.engine->receive(governance::kPeerSync, body, node.id) || changed;
    }
    return changed;
  };
  EXPECT_EQ(node.engine->syncBodies().size(), 1u);
  // The poll and each vote carry their signed requests: two votes make more than one small body.
  EXPECT_GT(node.engine->syncBodies(1800).size(), 1u);
  for (const std::size_t budget : {governance::kMaxSyncBytes, std::size_t{1800}}) {
    SCOPED_TRACE(budget);
    // A fresh node for each budget, so that the second way of catching up cannot profit from the
    // first.
    Node late{std::string(64, 'c'), now, io};
    for (const auto& c : {kAda, kBen, kCyd}) late.enrol(c);  // the ledger brought them first
    EXPECT_TRUE(catchUp(late, budget));
    EXPECT_EQ(late.param("quorum_threshold"), "0.20");
    governance::GovernanceStore store(late.db);
    EXPECT_EQ(store.poll(pollId)->result, "0.20");
    // Ben voted at the other node, so this vote reached the late node through a peer that had
    // merely received it.
    EXPECT_EQ(store.voteOf(pollId, kBen), 3);
    // Handing over the same records again must report no change.
    EXPECT_FALSE(catchUp(late, budget));
  }
}

TEST_F(GovernancePeersTest, PeersCannotDecideForTheOrigin) {
  const auto created = propose(ada, "guardian_max_count", Json{"3", "5", "7", "10"});
  const std::string pollId = created["poll_id"];
  deliver();
  // Nine votes for the fourth option, claimed by a node that is not the poll's origin. Nobody has
  // voted, and the parameter must keep its 5.
  const Json forged{{"poll_id", pollId},           {"closed_at", now}, {"quorum_needed", 1},
                    {"final_tally", {0, 0, 0, 9}}, {"result", "10"},   {"applied", true}};
  Node third{std::string(64, 'c'), now, io};
  EXPECT_FALSE(other.engine->receive(governance::kPeerPollClose, forged, third.id));
  EXPECT_EQ(other.param("guardian_max_count"), "5");
  // Nor make a poll that would write a key outside the table.
  auto record = governance::pollJson(*governance::GovernanceStore(node.db).poll(pollId));
  // The copy gets a new id and names its sender as the origin, so it is neither a repeat of the
  // known poll nor sent on another node's behalf.
  record["poll_id"] = "poll_forged_0001";
  record["param_key"] = "tx_signature_enforce";
  record["origin_node"] = third.id;
  EXPECT_FALSE(other.engine->receive(governance::kPeerPoll, record, third.id));

  // Silent past the grace, the origin is decided for: the other node closes by itself.
  joined = {&other};  // the origin is gone
  vote(benThere, pollId, "7", &other);
  // Seven days plus the grace. Ben's is the one vote, and with three enrolled the quorum of ⌈0.01
  // × 3⌉ = 1 is met, so the node can decide for 7.
  sweepAt(now + 10'080 * kMinute + governance::kOriginSilenceGrace.count(), &other);
  EXPECT_EQ(other.param("guardian_max_count"), "7");
}

// A peer of its own making sends what no citizen signed or what the signed votes do not give:
// each record is refused and counted against it, and no parameter moves.
TEST_F(GovernancePeersTest, ForgedVotesAndResultsAreRefusedAndCounted) {
  const auto created = propose(ada, "guardian_max_count", Json{"3", "5", "7", "10"});
  const std::string pollId = created["poll_id"];
  deliver();
  vote(ada, pollId, "10");
  // The vote was cast after the last delivery, so dropping the queue leaves it known to the origin
  // alone. The other node must not hold it, or the forgeries would meet a vote already recorded.
  queue.clear();  // her genuine vote, kept for the forgeries below
  const auto genuine = governance::GovernanceStore(node.db).votes(pollId).at(0);
  const auto genuineRequest = *json::parse(genuine.request);
  const std::string mallory(64, 'f');

  // Mallory's own poll, as a hostile origin would make it: well formed, closing in a week, on
  // ada's genuine request replayed.
  auto own = *governance::GovernanceStore(node.db).poll(pollId);
  own.pollId = "poll_mallory_0001";
  own.originNode = mallory;
  auto asked = governance::pollJson(own);
  asked["request"] = *json::parse(own.request);
  auto unasked = asked;
  unasked["poll_id"] = "poll_mallory_0003";
  unasked.erase("request");
  EXPECT_FALSE(other.engine->receive(governance::kPeerPoll, unasked, mallory));
  // This poll must be taken in, because the forged closes below need an open poll at the other
  // node to aim at. The same record without a request was refused just before, and counts as the
  // first refusal.
  ASSERT_TRUE(other.engine->receive(governance::kPeerPoll, asked, mallory));
  auto closed = own;
  closed.status = "closed";
  closed.closedAt = own.closesAt;
  closed.quorumNeeded = 1;
  closed.finalTally = {0, 0, 0, 9};
  closed.result = "10";
  closed.applied = true;
  auto closeOf = [](const governance::Poll& p) {
    return Json{{"poll_id", p.pollId},          {"closed_at", p.closedAt},
                {"quorum_needed", p.quorumNeeded}, {"final_tally", p.finalTally},
                {"result", p.result},           {"applied", p.applied}};
  };
  // A tally of zeros is what a poll without votes gives, so unlike the close above this one does
  // not differ from the signed votes. Its time is one millisecond too soon.
  auto early = closed;
  early.closedAt = own.closesAt - 1;
  early.finalTally = {0, 0, 0, 0};
  early.result.clear();
  early.applied = true;
  auto synced = closed;
  synced.pollId = "poll_mallory_0002";

  // Claims to have passed, but is handed over with an empty list of signatures.
  governance::Petition unsigned_;
  unsigned_.petitionId = "PET-MALLORY-0001";
  unsigned_.paramKey = "mox_enclave";
  unsigned_.direction = "deactivate";
  unsigned_.title = "Switch it off";
  unsigned_.createdBy = kAda;
  unsigned_.createdAt = now;
  unsigned_.expiresAt = now + governance::kPetitionLifetimeMs;
  unsigned_.originNode = mallory;
  unsigned_.status = "passed";
  unsigned_.endedAt = now;

  // Starts from Ada's genuine vote, option 3 with her signed request, and replaces the named
  // fields, so a row shows just what was tampered with.
  auto ofAda = [&](Json changes) {
    Json body{{"poll_id", pollId}, {"quendal_id", kAda}, {"option_index", 3},
              {"ts", now},         {"request", genuineRequest}};
    for (auto it = changes.begin(); it != changes.end(); ++it) body[it.key()] = it.value();
    return body;
  };
  auto bensFrame = genuineRequest;
  // The signature in the frame was made with Ada's key under her id, so changing the name does not
  // make it Ben's.
  bensFrame["quendal_id"] = kBen;  // her frame, claimed as his
  const struct {
    const char* name;
    std::string type;
    Json body;
  } forgeries[] = {
      {"a vote without its request", std::string(governance::kPeerPollVote),
       ofAda(Json{{"request", nullptr}})},
      {"her signed vote moved to another option", std::string(governance::kPeerPollVote),
       ofAda(Json{{"option_index", 0}})},
      {"her signed vote given to another citizen", std::string(governance::kPeerPollVote),
       ofAda(Json{{"quendal_id", kBen}, {"request", bensFrame}})},
      {"a close whose tally no signed vote gives", std::string(governance::kPeerPollClose),
       closeOf(closed)},
      {"a close before the poll's time", std::string(governance::kPeerPollClose), closeOf(early)},
      {"a closed poll handed over with a result", std::string(governance::kPeerSync),
       Json{{"polls", Json::array({merged(governance::pollJson(synced),
                                          Json{{"request", asked["request"]}})})},
            {"petitions", Json::array()}}},
      {"a petition nobody asked for, handed over", std::string(governance::kPeerSync),
       Json{{"polls", Json::array()},
            {"petitions", Json::array({merged(governance::petitionJson(unsigned_),
                                              Json{{"signatures", Json::array()}})})}}},
      {"a value proposal nobody signed", std::string(governance::kPeerValueProposal),
       Json{{"quendal_id", kAda}, {"epoch", now / kMinute}, {"proposed_usd", 42.0}, {"ts", now}}},
  };
  // Moved to the closing time so that a forged close is not refused merely for arriving early.
  now = own.closesAt;  // the polls' time is up
  std::size_t refused = 1;  // the poll nobody asked for
  for (const auto& forgery : forgeries) {
    SCOPED_TRACE(forgery.name);
    // The count is checked, not the return value: a sync can bring in one part of a record and
    // have another refused. The eight forgeries must raise the count by exactly one each, from 1
    // to 9.
    other.engine->receive(forgery.type, forgery.body, mallory);
    EXPECT_EQ(other.engine->refusedFrom(mallory), ++refused);
  }
  EXPECT_EQ(other.param("guardian_max_count"), node.param("guardian_max_count"));
  EXPECT_EQ(other.param("mox_enclave"), "1");
  EXPECT_FALSE(governance::GovernanceStore(other.db).petition("PET-MALLORY-0001"));
  EXPECT_EQ(governance::GovernanceStore(other.db).poll("poll_mallory_0001")->status, "open");
  // The poll handed over as closed was kept, since it came with a signed request, but as an open
  // one: the claimed result was dropped.
  EXPECT_EQ(governance::GovernanceStore(other.db).poll("poll_mallory_0002")->status, "open");
  EXPECT_EQ(governance::GovernanceStore(other.db).voteOf(pollId, kAda), std::nullopt);

  // Her genuine vote, which the other node missed, comes with the origin's close and counts.
  sweepAt(now);
  // One message is enough although the vote's own broadcast was thrown away. With her vote the
  // tally can be checked and 10 is written, the same value the forgeries claimed without proof.
  EXPECT_EQ(deliver(), 1);
  EXPECT_EQ(governance::GovernanceStore(other.db).voteOf(pollId, kAda), 3);
  EXPECT_EQ(other.param("guardian_max_count"), "10");
  // Refusals are counted per sender, so the forgeries do not weigh on the honest origin.
  EXPECT_EQ(other.engine->refusedFrom(node.id), 0u);
}

}  // namespace
}  // namespace mox::node
