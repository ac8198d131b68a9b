// The guardian and vault engines behind the real citizen gateway, driven through fake links
// over a real SQLite file with an injected clock: council decisions by size, who sits on a
// council, expiry by the timer and across a restart, and recovery sessions running out.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"
#include "common/json/json.h"
#include "common/protocol/guardian_recovery.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "ledger/holds.h"
#include "ledger/ledger_store.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"
#include "support/fake_link.h"
#include "support/node_process.h"
#include "support/supply_check.h"
#include "vaults/vault_engines.h"

namespace mox::node {
namespace {

using json::Json;
using test::FakeLink;
using namespace std::chrono_literals;

// Builds the real gateway and engines inside the test process and plays each citizen by pushing
// JSON frames into a fake link, then checks the replies on that link and the rows in the database.
// Enrolment writes citizen and wallet rows directly, the link opens with a signed HELLO the first
// time a citizen speaks, and a request is one frame followed by one run of the event loop. Both
// gateway clocks read the same wallMs, so a test passes days by adding to it. A restart swaps
// gateway and engines over the same database, and citizens then connect again on their next
// request.
constexpr const char* kNodeId = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
// Held in 64 bits because tests multiply it: 900 days is 77'760'000'000 ms, which no 32-bit
// integer holds.
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr std::int64_t kStartSeeds = 1'000'000'000;
// A quarter of the starting balance, so one donor can hold two vaults at once, as two of the tests
// need.
constexpr std::int64_t kVaultSeeds = 250'000'000;

// A citizen as the test plays it: the keys sign the HELLO, and the link is the connection it
// currently speaks through.
struct Member {
  std::string id;
  crypto::Ed25519KeyPair keys;
  // Null until link() opens it, and null again after restart().
  std::shared_ptr<FakeLink> link;
};

class VaultEnginesTest : public ::testing::Test {
 protected:
  // The order matters: the database is opened and given its schema before pools and parameters are
  // written into it, and restart() comes last because it starts the engines over the finished
  // database.
  VaultEnginesTest() {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    storage::SupplyPools(db).seedGenesis();
    storage::GovernanceParams(db).seedDefaults();
    ledger::ensureLedgerSchema(db);
    store.ensureSchema();
    restart();
  }
  // The engines were built with a reference to the gateway, so they go first. Doing it here also
  // ends both while members and their links still exist, since members is declared later and would
  // otherwise be destroyed earlier.
  ~VaultEnginesTest() override {
    engines.reset();
    gateway.reset();
  }

  // A node start over the same database file: a new gateway (every link is gone) and new
  // engines, started as the node starts them.
  void restart(CouncilRules rules = {}) {
    // Same order as in the destructor: the old engines refer to the old gateway and must be gone
    // before it is.
    engines.reset();
    gateway.reset();
    gateway = std::make_unique<CitizenGateway>(io);
    gateway->setStore(&store);
    gateway->setNodeId([] { return std::string(kNodeId); });
    // The steady and the wall clock are both derived from wallMs and read it at each call, so
    // adding to wallMs moves them together without rebuilding anything.
    gateway->setClocks(
        [this] {
          return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(wallMs);
        },
        [this] { return wallMs; });
    engines = std::make_unique<VaultEngines>(
        *gateway, [this]() -> sqlite::Database& { return db; }, rules);
    bool started = false;
    // start() is a coroutine and runs nothing until the loop is pumped. The completion handler
    // rethrows its exception, which then comes out of io.poll(), and sets the flag, so a start
    // that is still waiting after one pump fails the assertion below.
    asio::co_spawn(io, engines->start(), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      started = true;
    });
    pump();
    ASSERT_TRUE(started);
    // The old links belonged to the gateway just destroyed. Dropping them makes link() open a new
    // one and sign in again on the next request.
    for (auto& m : members) m.link.reset();
  }

  // poll() runs whatever is ready without waiting for timers that are not yet due. Once it runs
  // out of work the context counts as stopped, and without restart() the next poll() would return
  // at once and do nothing.
  void pump() {
    io.poll();
    io.restart();
  }

  // An enrolled citizen with a funded wallet; `enrolledDaysAgo` and `aliveDaysAgo` place the
  // enrollment and the last proof of life.
  Member& enrol(const std::string& id, std::int64_t enrolledDaysAgo = 0,
                std::int64_t aliveDaysAgo = 0) {
    Member m{id, crypto::ed25519Generate(), nullptr};
    // The two times use different units: palm_registered_at is in milliseconds, liveness_ts in
    // seconds. For a last sign of life 40 days ago, 1'700'000'000'000 - 3'456'000'000 gives
    // 1'696'544'000'000, stored as 1'696'544'000. The extra millisecond puts even an enrolment
    // zero days ago strictly before the current time.
    db.execute(
        "INSERT INTO citizens (quendal_id, public_key, palm_registered_at, liveness_ts) "
        "VALUES (?1, ?2, ?3, ?4)",
        id, crypto::toHex(m.keys.publicKey), wallMs - enrolledDaysAgo * kDayMs - 1,
        (wallMs - aliveDaysAgo * kDayMs) / 1000);
    ledger::createWallet(db, id, wallMs);
    // The starting balance is taken out of the enrollment pool before it is credited, so coins
    // move instead of appearing and the whole-supply check at the end of a test still adds up.
    EXPECT_EQ(ledger::takeFromPool(db, ledger::kEnrollmentPool, kStartSeeds, wallMs), kStartSeeds);
    EXPECT_TRUE(ledger::creditWallet(db, id, kStartSeeds, wallMs));
    members.push_back(std::move(m));
    // Adding to the end of a deque leaves references to its elements valid, so a test may keep its
    // donor while it enrols others. Clearing members ends them.
    return members.back();
  }
  std::shared_ptr<FakeLink>& link(Member& m) {
    if (!m.link) {
      // An address each: the gateway admits only a few connections per address.
      ++nextLink;
      m.link = std::make_shared<FakeLink>(nextLink, "10.0." + std::to_string(nextLink / 250) + "." +
                                                        std::to_string(nextLink % 250));
      gateway->linkOpened(m.link);
      // The signature covers the citizen, the time and this node's id. The time is wallMs, the
      // same value the gateway's clock returns.
      const auto text = protocol::helloSignedText(m.id, std::to_string(wallMs), kNodeId);
      send(m.link, Json{{"type", "HELLO"},
                        {"quendal_id", m.id},
                        {"public_key", crypto::toHex(m.keys.publicKey)},
                        {"timestamp", wallMs},
                        {"signature",
                         crypto::toHex(*crypto::ed25519Sign(m.keys.seed, crypto::asBytes(text)))}});
      EXPECT_EQ(m.link->ofType("HELLO_ACK").size(), 1u);
    }
    return m.link;
  }
  void send(const std::shared_ptr<FakeLink>& l, const Json& frame) {
    gateway->linkText(l, json::compact(frame));
    pump();
  }
  Json ask(Member& m, const Json& frame, const std::string& replyType) {
    // Opening the link comes before counting, so the handshake's own frames are out of the way.
    // The count then tells a new reply from an older one of the same type, because a link keeps
    // what it has received.
    auto& l = link(m);
    const auto before = l->ofType(replyType).size();
    send(l, frame);
    const auto replies = l->ofType(replyType);
    EXPECT_EQ(replies.size(), before + 1) << frame;
    return replies.empty() ? Json() : replies.back();
  }

  // A published vault of `donor` with no family phrases; its id.
  std::string publishedVault(Member& donor) {
    // The release date is a day ahead, in seconds, but zero years to publication means a stage two
    // claim can be made at once. That is the path to a council, which these tests are after.
    const auto created = ask(donor,
                             Json{{"type", "ALLOCATION_CREATE"},
                                  {"beneficiary_name_hash", std::string(64, 'a')},
                                  {"beneficiary_name_encrypted", "v2:masked"},
                                  {"amount_seeds", kVaultSeeds},
                                  {"release_date", wallMs / 1000 + 86400},
                                  {"claim_key_hash", std::string(64, 'b')},
                                  {"publish_after_years", 0}},
                             "ALLOCATION_CREATED");
    EXPECT_EQ(created["success"], true) << created;
    return json::getString(created, "allocation_id");
  }
  Json stage2(Member& claimant, const std::string& vaultId) {
    return ask(claimant,
               Json{{"type", "ALLOCATION_CLAIM_STAGE2"},
                    {"allocation_id", vaultId},
                    {"family_key_hashes", Json::array()},
                    {"claimant_statement", "I am the heir"}},
               "ALLOCATION_CLAIM_STAGE2_RESULT");
  }
  Json vote(Member& m, std::int64_t councilId, const std::string& choice) {
    return ask(
        m, Json{{"type", "ALLOCATION_COUNCIL_VOTE"}, {"council_id", councilId}, {"vote", choice}},
        "ALLOCATION_COUNCIL_VOTE_RESULT");
  }
  std::vector<std::string> seated(std::int64_t councilId) {
    std::vector<std::string> out;
    // Sorted by id so that votes are handed out in the same order on each run.
    for (const auto& row :
         db.query("SELECT member_id FROM council_members WHERE council_id = ?1 ORDER BY member_id",
                  councilId)) {
      out.push_back(json::getString(row, "member_id"));
    }
    return out;
  }
  std::string status(const std::string& vaultId) {
    return json::getString(*db.queryOne("SELECT status FROM allocations WHERE id = ?1", vaultId),
                           "status");
  }
  Member* byId(const std::string& id) {
    // Null for an unknown id. The callers dereference the result directly, so they pass ids read
    // from council_members whose citizens are still in members.
    for (auto& m : members) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
  ledger::WalletRow wallet(const Member& m) { return *ledger::readWallet(db, m.id); }

  test::TempDir dir;
  sqlite::Database db;
  // Built on db before the constructor body has opened it, so nothing may use the store until
  // then.
  GatewayStore store{db};
  asio::io_context io;
  std::unique_ptr<CitizenGateway> gateway;
  std::unique_ptr<VaultEngines> engines;
  std::int64_t wallMs = 1'700'000'000'000;
  std::uint64_t nextLink = 0;
  std::deque<Member> members;  // stable addresses
};

// Approval needs two thirds of the seats, rounded up, and at least three votes cast. With three
// seats, two approvals reach two thirds, but the decision waits for the third vote, even an
// abstention. Four seats need three approvals, nine need six. Rejection needs no minimum of votes:
// it comes as soon as approvals plus open seats fall short. In the nine-seat case the fourth vote
// leaves 1 + 5 = 6, still enough, and the fifth leaves 1 + 4 = 5.
TEST_F(VaultEnginesTest, ACouncilDecidesOnceAtTwoThirdsOfItsMembersWithThreeVotesCast) {
  struct Case {
    const char* name;
    int seats;
    std::vector<std::string> votes;
    std::vector<std::string> after;  // the council's status after each vote
  };
  const std::vector<Case> cases{
      {"three seats wait for a third vote",
       3,
       {"approve", "approve", "abstain"},
       {"active", "active", "approved"}},
      {"four seats need three approvals",
       4,
       {"approve", "abstain", "approve", "approve"},
       {"active", "active", "active", "approved"}},
      {"four seats: two rejections leave approval no way to win",
       4,
       {"reject", "reject"},
       {"active", "rejected"}},
      {"nine seats need six approvals; abstaining does not help",
       9,
       {"reject", "abstain", "approve", "reject", "abstain"},
       {"active", "active", "active", "active", "rejected"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    db.execute("DELETE FROM citizens");  // a fresh set of citizens for each council
    // This ends the references and links of the previous round. The ids carry the round number, so
    // the new citizens and wallets do not collide with earlier ones.
    members.clear();
    auto& donor = enrol("DONOR-" + std::to_string(round));
    auto& claimant = enrol("HEIR-" + std::to_string(round));
    for (int i = 0; i < c.seats; ++i) {
      enrol("SEAT-" + std::to_string(round) + "-" + std::to_string(i));
    }
    const auto vaultId = publishedVault(donor);
    const auto convened = stage2(claimant, vaultId);
    ASSERT_EQ(convened["success"], true) << convened;
    EXPECT_EQ(convened["council_size"], c.seats);
    const auto councilId = json::getInt(convened, "council_id");
    const auto seats = seated(councilId);
    const auto heirBefore = wallet(claimant).balanceSeeds;
    for (std::size_t i = 0; i < c.votes.size(); ++i) {
      const auto result = vote(*byId(seats[i]), councilId, c.votes[i]);
      EXPECT_EQ(result["success"], true) << result;
      EXPECT_EQ(result["status"], c.after[i]) << "after vote " << i + 1;
    }
    const bool approved = c.after.back() == "approved";
    EXPECT_EQ(status(vaultId), approved ? "claimed" : "locked");
    EXPECT_EQ(wallet(claimant).balanceSeeds - heirBefore, approved ? kVaultSeeds : 0);
    EXPECT_EQ(wallet(donor).lockedSeeds, approved ? 0 : kVaultSeeds);
    EXPECT_EQ(ledger::heldSeeds(db, donor.id), approved ? 0 : kVaultSeeds);
    // Decided once: a vote arriving after the decision changes nothing.
    const auto late = vote(*byId(seats.back()), councilId, "approve");
    EXPECT_EQ(late["error"], "Council not active");
    EXPECT_EQ(wallet(claimant).balanceSeeds - heirBefore, approved ? kVaultSeeds : 0);
    EXPECT_EQ(link(claimant)->ofType("MOX_TRANSFER_RECEIVED").size(), approved ? 1u : 0u);
    test::expectWholeSupply(db);
  }
}

TEST_F(VaultEnginesTest, AClaimantRejectedByACouncilWaitsOutTheCoolDownBeforeTheNext) {
  auto& donor = enrol("DONOR");
  auto& claimant = enrol("HEIR");
  auto& other = enrol("COUSIN");
  // With the other claimant eligible too, each council here has five seats and needs four
  // approvals, so the second rejection, leaving at most three, decides it.
  for (int i = 0; i < 4; ++i) enrol("SEAT-" + std::to_string(i));
  const auto vaultId = publishedVault(donor);
  const auto reject = [&](const Json& convened) {
    const auto councilId = json::getInt(convened, "council_id");
    for (const auto& seat : seated(councilId)) {
      // Stops at the deciding vote, since a further one would be answered with an error instead of
      // a status.
      if (vote(*byId(seat), councilId, "reject")["status"] == "rejected") return;
    }
    FAIL() << "the council never rejected";
  };
  const auto first = stage2(claimant, vaultId);
  ASSERT_EQ(first["success"], true) << first;
  reject(first);
  ASSERT_EQ(status(vaultId), "locked");

  const auto again = stage2(claimant, vaultId);
  EXPECT_EQ(again["success"], false);
  EXPECT_EQ(again["error"], "Council rejected this claim recently; try again later");
  // The wait is the claimant's own: another claimant may ask at once.
  const auto cousin = stage2(other, vaultId);
  ASSERT_EQ(cousin["success"], true) << cousin;
  reject(cousin);

  // Hours become milliseconds in 64 bits, and one more second steps past the end of the wait.
  wallMs += static_cast<std::int64_t>(kDefaultCouncilCoolDownHours) * 3'600'000 + 1000;
  EXPECT_EQ(stage2(claimant, vaultId)["success"], true);
}

TEST_F(VaultEnginesTest, LongStandingLiveCitizensSitFirstAndNeverTheOwnerOrTheClaimant) {
  // The donor is long-standing and recently alive, so only being the owner keeps it off the
  // council.
  auto& donor = enrol("DONOR", 900, 1);
  auto& claimant = enrol("HEIR");
  for (const char* id : {"SENIOR-1", "SENIOR-2", "SENIOR-3"}) enrol(id, 800, 10);
  enrol("SILENT", 800, 40);  // long-standing, but no proof of life for 40 days
  enrol("NEW-1", 30, 0);
  enrol("NEW-2", 30, 0);

  const auto first = stage2(claimant, publishedVault(donor));
  ASSERT_EQ(first["success"], true) << first;
  EXPECT_EQ(seated(json::getInt(first, "council_id")),
            (std::vector<std::string>{"SENIOR-1", "SENIOR-2", "SENIOR-3"}));

  // With fewer than three qualified, any other enrolled citizen may sit.
  db.execute("UPDATE citizens SET liveness_ts = 0 WHERE quendal_id = 'SENIOR-3'");
  auto& second = enrol("HEIR-2");
  const auto other = stage2(second, publishedVault(donor));
  ASSERT_EQ(other["success"], true) << other;
  // Seven seats: everybody but the donor and the new claimant. HEIR claimed the first vault but
  // may sit here, because the exclusion belongs to the vault under review.
  EXPECT_EQ(seated(json::getInt(other, "council_id")),
            (std::vector<std::string>{"HEIR", "NEW-1", "NEW-2", "SENIOR-1", "SENIOR-2", "SENIOR-3",
                                      "SILENT"}));
}

TEST_F(VaultEnginesTest, AnExpiredCouncilReturnsTheVaultByItsTimerAndAcrossARestart) {
  auto& donor = enrol("DONOR");
  auto& claimant = enrol("HEIR");
  for (const char* id : {"SEAT-1", "SEAT-2", "SEAT-3"}) enrol(id);

  // The timer: a council that lives one second, on a clock that has moved past it.
  restart(CouncilRules{.lifetimeSeconds = 1});
  const auto quick = publishedVault(donor);
  ASSERT_EQ(stage2(claimant, quick)["success"], true);
  EXPECT_EQ(status(quick), "pending_council");
  wallMs += 2'000;
  // The clocks moved by hand, but the timer sleeps in real time, so the loop has to let some pass:
  // up to 100 turns of 50 ms, five seconds in all, ending early once the vault is back.
  for (int i = 0; i < 100 && status(quick) != "locked"; ++i) {
    io.run_for(50ms);
    io.restart();
  }
  EXPECT_EQ(status(quick), "locked");

  // A restart: the council's week passes while the node is down.
  restart();
  const auto slow = publishedVault(donor);
  const auto convened = stage2(claimant, slow);
  ASSERT_EQ(convened["success"], true);
  // Both vaults count here, 500'000'000 seeds, since the first went back to being locked and was
  // not paid out.
  const auto lockedBefore = wallet(donor).lockedSeeds;
  wallMs += 7 * kDayMs + 1'000;
  restart();
  EXPECT_EQ(status(slow), "locked");
  EXPECT_EQ(wallet(donor).lockedSeeds, lockedBefore);  // the lock survived, as a lock
  const auto late = vote(*byId(seated(json::getInt(convened, "council_id"))[0]),
                         json::getInt(convened, "council_id"), "approve");
  EXPECT_EQ(late["error"], "Council not active");
  // Back with its owner: it can be cancelled, or reviewed again.
  const auto cancelled = ask(donor, Json{{"type", "ALLOCATION_CANCEL"}, {"allocation_id", quick}},
                             "ALLOCATION_CANCELLED");
  EXPECT_EQ(cancelled["success"], true) << cancelled;
  // Running out undecided is no rejection, so the same claimant may ask again without a cool-down.
  EXPECT_EQ(stage2(claimant, slow)["success"], true);
  test::expectWholeSupply(db);
}

TEST_F(VaultEnginesTest, APublicationFarAheadIsHeldAtAThousandYears) {
  auto& donor = enrol("DONOR");
  auto& claimant = enrol("HEIR");
  for (const char* id : {"SEAT-1", "SEAT-2", "SEAT-3"}) enrol(id);
  // Nine quintillion still fits a signed 64-bit integer, but turning that many years into seconds
  // would not. The vault is accepted with the figure cut to 1000.
  const auto created = ask(donor,
                           Json{{"type", "ALLOCATION_CREATE"},
                                {"beneficiary_name_hash", std::string(64, 'a')},
                                {"beneficiary_name_encrypted", "v2:masked"},
                                {"amount_seeds", kVaultSeeds},
                                {"release_date", wallMs / 1000},
                                {"claim_key_hash", std::string(64, 'b')},
                                {"publish_after_years", 9'000'000'000'000'000'000LL}},
                           "ALLOCATION_CREATED");
  ASSERT_EQ(created["success"], true) << created;
  const auto id = json::getString(created, "allocation_id");
  EXPECT_EQ(
      json::getInt(*db.queryOne("SELECT publish_after_years FROM allocations WHERE id = ?1", id),
                   "publish_after_years"),
      1000);
  // Three other citizens are enrolled, so the refusal comes from the publication date and not from
  // a lack of council members.
  EXPECT_EQ(stage2(claimant, id)["error"], "Allocation not published");
}

TEST_F(VaultEnginesTest, ARecoveryRequestProvesItsKeyForItsOwnCode) {
  const std::string code = "RECOVERY-0123456789ABCDEF";
  const auto seed = crypto::randomBytes(32);
  const auto good = *protocol::guardianRecoveryRequest(code, seed);
  // Each case changes one thing in a request that is otherwise good: the code or the key under an
  // unchanged signature, a key of 62 hex digits (31 bytes instead of 32), a code of the wrong form
  // that is properly signed, and a missing signature.
  auto otherCode = good;
  otherCode["recovery_session_id"] = "RECOVERY-FEDCBA9876543210";
  auto otherKey = good;
  otherKey["new_public_key"] =
      crypto::toHex(crypto::ed25519FromSeed(crypto::randomBytes(32))->publicKey);
  auto shortKey = good;
  shortKey["new_public_key"] = std::string(62, 'a');
  auto badCode = *protocol::guardianRecoveryRequest("RECOVERY 1; DROP", seed);
  auto unsignedRequest = good;
  unsignedRequest.erase("new_key_signature");
  const std::vector<std::pair<Json, std::string>> cases{{otherCode, "INVALID_SIGNATURE"},
                                                        {otherKey, "INVALID_SIGNATURE"},
                                                        {shortKey, "INVALID_PUBLIC_KEY"},
                                                        {badCode, "INVALID_SESSION_ID"},
                                                        {unsignedRequest, "MISSING_FIELDS"}};
  // This link never sends a HELLO. A device asking for recovery has no identity yet, so the
  // request must work without one.
  auto device = std::make_shared<FakeLink>(++nextLink);
  gateway->linkOpened(device);
  for (const auto& [frame, error] : cases) {
    send(device, frame);
    EXPECT_EQ(device->last("GUARDIAN_RECOVERY_INIT_RESULT")["error"], error) << frame;
  }
  EXPECT_FALSE(db.queryOne("SELECT 1 FROM recovery_sessions").has_value());
  // None of the refusals above used up the code: the untouched request still opens its session.
  send(device, good);
  EXPECT_EQ(device->last("GUARDIAN_RECOVERY_INIT_RESULT")["success"], true);
}

TEST_F(VaultEnginesTest, ARecoverySessionRunsOutAndItsCodeMayStartAfresh) {
  auto& citizen = enrol("CITIZEN");
  auto& guardian = enrol("GUARDIAN");
  ask(citizen, Json{{"type", "GUARDIAN_ADD"}, {"guardian_id", guardian.id}}, "GUARDIAN_ADD_RESULT");
  const std::string code = "RECOVERY-00112233AABBCCDD";
  auto device = std::make_shared<FakeLink>(++nextLink);
  gateway->linkOpened(device);
  const auto firstKey = crypto::randomBytes(32);
  send(device, *protocol::guardianRecoveryRequest(code, firstKey));
  EXPECT_EQ(device->last("GUARDIAN_RECOVERY_INIT_RESULT")["success"], true);
  // The same code with another key while the session lives: refused.
  send(device, *protocol::guardianRecoveryRequest(code, crypto::randomBytes(32)));
  EXPECT_EQ(device->last("GUARDIAN_RECOVERY_INIT_RESULT")["error"], "SESSION_EXISTS");

  // Exactly 72 hours and not a millisecond more, so this also fixes that a session is already over
  // at the moment its window ends.
  wallMs += 72 * 3600 * 1000;  // the default window
  const Json approve{
      {"type", "GUARDIAN_APPROVE"}, {"recovery_session_id", code}, {"citizen_id", citizen.id}};
  EXPECT_EQ(ask(guardian, approve, "GUARDIAN_APPROVE_RESULT")["error"], "SESSION_EXPIRED");
  send(device, Json{{"type", "GUARDIAN_RECOVERY_STATUS"}, {"recovery_session_id", code}});
  EXPECT_EQ(device->last("GUARDIAN_APPROVAL_UPDATE")["status"], "expired");

  const auto secondKey = crypto::randomBytes(32);
  send(device, *protocol::guardianRecoveryRequest(code, secondKey));
  EXPECT_EQ(device->last("GUARDIAN_RECOVERY_INIT_RESULT")["success"], true);
  const auto approved = ask(guardian, approve, "GUARDIAN_APPROVE_RESULT");
  EXPECT_EQ(approved["success"], true) << approved;
  EXPECT_EQ(approved["approvals_received"], 1);
  // The device did not ask this time: the update reaches it because its link is the one that
  // opened the new session.
  EXPECT_EQ(device->last("GUARDIAN_APPROVAL_UPDATE")["approvals_received"], 1);
  EXPECT_FALSE(device->closeCode.has_value());
}

}  // namespace
}  // namespace mox::node
