// The justice engine behind the real citizen gateway, driven through fake links over a real
// SQLite file with funded wallets, on a clock the test moves: the refusals of a dispute and
// what it holds, invitations that wait for a HELLO, replacement of jurors who decline or stay
// silent, the verdict rules at once and at the case's end, disputed trades of the exchange, and
// a stop that leaves no deadline to be met afterwards.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "exchange/exchange_engine.h"
#include "gateway/citizen_gateway.h"
#include "justice/justice_engine.h"
#include "justice/trade_disputes.h"
#include "ledger/holds.h"
#include "ledger/ledger_store.h"
#include "storage/core_schema.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"
#include "support/fake_link.h"
#include "support/gateway_citizens.h"
#include "support/node_process.h"
#include "support/supply_check.h"

namespace mox::node {
namespace {

using json::Json;
using test::FakeLink;
using LinkPtr = std::shared_ptr<FakeLink>;

// Amounts are integers in seeds, 1'000'000 to a coin, so the balance checks are exact.
constexpr std::int64_t kCoin = 1'000'000;
// The plaintiff's stake: a wallet of 100 coins reads 90 once a case is open.
constexpr std::int64_t kBond = 10 * kCoin;
// In milliseconds, the unit of the clock below and of the deadlines compared with it.
constexpr std::int64_t kHour = 3'600'000;
const std::string kAda = "MOX-AAAA000000000001";  // plaintiff
const std::string kBen = "MOX-BBBB000000000002";  // defendant
const std::string kCyd = "MOX-CCCC000000000003";
const std::string kDee = "MOX-DDDD000000000004";
const std::string kEve = "MOX-EEEE000000000005";
const std::string kFay = "MOX-FFFF000000000006";

// Nothing here runs on a second thread: a test delivers a frame, reads the reply from the link,
// and moves `now` and calls sweep() when time has to pass.
class JusticeEngineTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the opened database is assigned into the
  // same `db` object that the store and the engines' lambdas refer to.
  JusticeEngineTest() {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    storage::GovernanceParams(db).seedDefaults();
    storage::SupplyPools(db).seedGenesis();
    ledger::ensureLedgerSchema(db);
    exchange::ExchangeStore::ensureSchema(db);
    store.ensureSchema();
    gateway.setStore(&store);
    gateway.setNodeId([] { return std::string(64, 'a'); });
    // The steady clock stands still, while the second clock reads the member at every call, so a
    // test moves time just by changing `now`.
    gateway.setClocks([] { return std::chrono::steady_clock::time_point{}; },
                      [this] { return now; });
    // Ties the two engines together: a DISPUTE on a trade opens a case here, and the verdict
    // settles that trade's escrow.
    hearTradeDisputes(exchange, justice);
    // The two parties of nearly every case. Neither may sit on its jury, so the jurors a test can
    // count on are those it enrols itself.
    enrol(kAda);
    enrol(kBen);
    ada = connect(kAda);
    ben = connect(kBen);
  }

  void enrol(const std::string& citizenId, std::int64_t coins = 100) {
    test::enrolFunded(db, citizenId, coins, now);
  }
  // Each call makes a new link with its own number, so calling it again for the same citizen acts
  // as another HELLO and starts with an empty record of frames.
  LinkPtr connect(const std::string& citizenId) {
    return test::greetedLink(gateway, io, ++nextId, citizenId, now);
  }
  void send(const LinkPtr& link, const Json& frame) { test::deliver(gateway, io, link, frame); }
  // Reads the reply right after the delivery, without waiting, so it suits only answers that the
  // delivery itself brings about.
  Json ask(const LinkPtr& link, const Json& frame, const std::string& reply) {
    send(link, frame);
    return link->last(reply);
  }
  // Always sent by Ada. Keys in `extra` replace the defaults or add to them: passing only
  // defendant_id keeps Ada as sender and the claim at 0, while memo or case_id is simply added.
  Json open(Json extra = Json::object()) {
    Json frame{{"type", "JUSTICE_DISPUTE_OPEN"},
               {"quendal_id", kAda},
               {"defendant_id", kBen},
               {"evidence_hash", "abc"},
               {"claim_amount", 0}};
    for (auto it = extra.begin(); it != extra.end(); ++it) frame[it.key()] = it.value();
    return ask(ada, frame, "JUSTICE_DISPUTE_OPENED");
  }
  Json respond(const LinkPtr& link, const std::string& caseId, const std::string& answer) {
    return ask(link,
               Json{{"type", "JUSTICE_JUROR_RESPOND"}, {"case_id", caseId}, {"response", answer}},
               "JUSTICE_JUROR_RESPONSE_RESULT");
  }
  // The verdict goes out unchecked, so a test can also send one that the engine must refuse.
  Json vote(const LinkPtr& link, const std::string& caseId, const std::string& verdict) {
    return ask(link, Json{{"type", "JUSTICE_VOTE"}, {"case_id", caseId}, {"verdict", verdict}},
               "JUSTICE_VOTE_RECORDED");
  }
  // The case's seats, by status.
  std::vector<std::string> seats(const std::string& caseId, std::string_view status) {
    std::vector<std::string> out;
    // Read from the database rather than from the engine, so it shows what was really stored. The
    // result is a copy and does not follow later changes of status.
    for (const auto& j : justice::JusticeStore(db).jurors(caseId)) {
      if (j.status == status) out.push_back(j.jurorId);
    }
    return out;
  }
  std::optional<justice::Case> theCase(const std::string& caseId) {
    return justice::JusticeStore(db).findCase(caseId);
  }
  // What the wallet has left to spend: coins held as a bond or in escrow are already gone from it.
  std::int64_t balance(const std::string& citizen) {
    return ledger::readWallet(db, citizen)->balanceSeeds;
  }
  std::int64_t pool(std::string_view id) { return test::poolSeeds(db, id); }

  // Declared first and so destroyed last, after the database that lives inside it.
  test::TempDir dir;
  sqlite::Database db;
  GatewayStore store{db};
  asio::io_context io;
  CitizenGateway gateway{io};
  // The database is looked up at each call, which lets the engine be built before the constructor
  // has opened it.
  ExchangeEngine exchange{gateway, [this]() -> sqlite::Database& { return db; }};
  JusticeEngine justice{gateway, [this]() -> sqlite::Database& { return db; }};
  // A fixed start, so that deadlines come out the same on every run.
  std::int64_t now = 1'700'000'000'000;
  std::uint64_t nextId = 0;
  LinkPtr ada, ben;
};

TEST_F(JusticeEngineTest, RefusalsTakeNothing) {
  // No other citizen could sit on the jury yet.
  EXPECT_EQ(open()["error"], "NO_JURORS_AVAILABLE");
  enrol(kCyd);
  // Dee has no coins and serves twice: as the plaintiff who cannot pay, and as the second possible
  // juror.
  enrol(kDee, 0);
  // Sizes are in bytes before encoding: 240'000 bytes, or 320'000 characters of base64, pass
  // below, and one byte more is refused.
  const auto image = [](std::size_t bytes) {
    return crypto::base64Encode(crypto::Bytes(bytes, std::uint8_t{7}));
  };
  // Each row spoils one field of a frame that would otherwise open a case, so the error can only
  // come from that field.
  const struct {
    Json extra;
    std::string error;
  } cases[] = {
      {Json{{"quendal_id", kCyd}}, "SENDER_MISMATCH"},
      {Json{{"defendant_id", ""}}, "MISSING_FIELDS"},
      {Json{{"defendant_id", kAda}}, "CANNOT_DISPUTE_SELF"},
      {Json{{"defendant_id", "MOX-0000000000000000"}}, "DEFENDANT_NOT_FOUND"},
      {Json{{"evidence_images", Json{image(240'001)}}}, "EVIDENCE_IMAGE_TOO_LARGE"},
      {Json{{"evidence_images", Json{image(1), image(1), image(1), image(1)}}},
       "TOO_MANY_EVIDENCE_IMAGES"},
      {Json{{"evidence_images", Json{"not base64!"}}}, "INVALID_EVIDENCE_IMAGE"},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.extra)["error"], c.error) << c.extra;
  // A plaintiff who cannot pay the bond.
  auto dee = connect(kDee);
  // The short type DISPUTE_OPEN, with no quendal_id, gets the same kind of reply as the long one.
  EXPECT_EQ(ask(dee, Json{{"type", "DISPUTE_OPEN"}, {"defendant_id", kBen}},
                "JUSTICE_DISPUTE_OPENED")["error"],
            "INSUFFICIENT_BALANCE_FOR_BOND");
  // Checked after all nine refusals, so a bond or a case left behind by any of them would show
  // here.
  EXPECT_EQ(pool(ledger::kBondsPool), 0);
  EXPECT_EQ(justice::JusticeStore(db).openCases().size(), 0u);

  // Three images at the limit are kept; the id is made when the app sends none.
  const auto opened = open(Json{{"evidence_images", Json{image(240'000), image(10), image(10)}},
                                {"memo", "paid, nothing came"}});
  ASSERT_EQ(opened["success"], true) << opened;
  const std::string caseId = opened["case_id"];
  EXPECT_EQ(caseId.rfind("CASE-", 0), 0u);
  // Five characters of prefix and sixteen more.
  EXPECT_EQ(caseId.size(), 21u);
  EXPECT_EQ(opened["bond_held"], kBond);
  EXPECT_EQ(opened["juror_count"], 2);  // as many as exist
  EXPECT_EQ(theCase(caseId)->evidenceImages.size(), 3u);
  EXPECT_EQ(balance(kAda), 90 * kCoin);
  EXPECT_EQ(pool(ledger::kBondsPool), kBond);
  // Sending a used id again must not hold a second bond: the pool stays at 10 coins.
  EXPECT_EQ(open(Json{{"case_id", caseId}})["error"], "CASE_ID_EXISTS");
  EXPECT_EQ(pool(ledger::kBondsPool), kBond);
  test::expectWholeSupply(db);
}

TEST_F(JusticeEngineTest, ATransactionClaimIsShownNeverTaken) {
  enrol(kCyd);
  // Only a record of a past transfer between Ben and Ada; Ben's wallet still reads 100 coins at
  // the end.
  ledger::recordTransaction(db, {"TX-1", "hash-1", "transfer", kBen, kAda, 5 * kCoin, 0, "", "",
                                 std::nullopt, "", now, ""});
  // Someone else's transaction is no ground for a case.
  enrol(kDee);
  auto dee = connect(kDee);
  // Dee took no part in TX-1, and gets the same answer as for an id that does not exist.
  EXPECT_EQ(ask(dee, Json{{"type", "JUSTICE_DISPUTE_OPEN"}, {"defendant_id", "TX-1"}},
                "JUSTICE_DISPUTE_OPENED")["error"],
            "DEFENDANT_NOT_FOUND");
  // The hash stands in for the defendant: the engine finds the transaction, names Ada's
  // counterparty, and takes the claim from its amount, 5 coins, although the frame says 0.
  const auto opened = open(Json{{"defendant_id", "hash-1"}});
  ASSERT_EQ(opened["success"], true) << opened;
  EXPECT_EQ(opened["defendant_id"], kBen);
  EXPECT_EQ(opened["claim_amount"], 5 * kCoin);
  EXPECT_EQ(balance(kBen), 100 * kCoin);
  // The list gives the transaction's id even though the case was opened by its hash.
  const auto mine = ask(ben, Json{{"type", "JUSTICE_DISPUTE_LIST"}}, "JUSTICE_MY_CASES_RESULT");
  ASSERT_EQ(mine["cases"].size(), 1u);
  EXPECT_EQ(mine["cases"][0]["role"], "defendant");
  EXPECT_EQ(mine["cases"][0]["tx_id"], "TX-1");
  EXPECT_EQ(mine["cases"][0]["claim_amount"], 5 * kCoin);
}

TEST_F(JusticeEngineTest, TheOnlyJurorIsInvitedAtHelloAcceptsAndDismisses) {
  enrol(kCyd);
  const std::string caseId = open()["case_id"];
  // Away when the case opened: the invitation waits for the juror's HELLO, and comes again.
  auto cyd = connect(kCyd);
  auto invite = cyd->last("JUSTICE_JUROR_INVITE");
  EXPECT_EQ(invite["case_id"], caseId);
  EXPECT_EQ(invite["plaintiff_id"], kAda);
  EXPECT_EQ(invite["defendant_id"], kBen);
  EXPECT_EQ(invite["response_window_hours"], 48);
  // The window runs from the opening; the clock has not moved since, so `now` is still that
  // moment.
  EXPECT_EQ(invite["expires_at"], now + 48 * kHour);
  // Asking as a juror brings another reply type, with the rows under "disputes" instead of
  // "cases".
  auto invited = ask(cyd, Json{{"type", "JUSTICE_DISPUTE_LIST"}, {"role", "juror"}},
                     "JUSTICE_LIST_OPEN_RESULT");
  ASSERT_EQ(invited["disputes"].size(), 1u);
  EXPECT_EQ(invited["disputes"][0]["juror_status"], "invited");
  EXPECT_EQ(connect(kCyd)->ofType("JUSTICE_JUROR_INVITE").size(), 1u);

  // An invitation alone gives no vote; the juror has to accept first.
  EXPECT_EQ(vote(cyd, caseId, "dismiss")["error"], "NOT_AN_ACCEPTED_JUROR");
  EXPECT_EQ(respond(ben, caseId, "accept")["error"], "NOT_INVITED_OR_ALREADY_RESPONDED");
  EXPECT_EQ(ask(cyd, Json{{"type", "JUSTICE_JUROR_RESPOND"}, {"case_id", caseId}},
                "JUSTICE_JUROR_RESPONSE_RESULT")["error"],
            "MISSING_FIELDS");
  // juror_quendal_id may be left out, as respond() does, but when sent it must name the citizen on
  // the link.
  EXPECT_EQ(ask(cyd,
                Json{{"type", "JUSTICE_JUROR_RESPOND"},
                     {"case_id", caseId},
                     {"juror_quendal_id", kBen},
                     {"response", "accept"}},
                "JUSTICE_JUROR_RESPONSE_RESULT")["error"],
            "SENDER_MISMATCH");
  const auto accepted = respond(cyd, caseId, "accept");
  EXPECT_EQ(accepted["decision"], "accepted");
  EXPECT_EQ(ada->last("JUSTICE_CASE_UPDATE")["event"], "JUROR_ACCEPTED");
  EXPECT_EQ(respond(cyd, caseId, "accept")["error"], "NOT_INVITED_OR_ALREADY_RESPONDED");
  // No new invitation at the next HELLO once answered.
  EXPECT_EQ(connect(kCyd)->ofType("JUSTICE_JUROR_INVITE").size(), 0u);
  // The juror's own list carries the case where the vote is cast.
  auto sitting = ask(cyd, Json{{"type", "JUSTICE_DISPUTE_LIST"}, {"status", "open"}},
                     "JUSTICE_MY_CASES_RESULT");
  ASSERT_EQ(sitting["cases"].size(), 1u);
  EXPECT_EQ(sitting["cases"][0]["role"], "juror");
  EXPECT_FALSE(sitting["cases"][0].contains("my_vote"));  // the app would take it as voted

  EXPECT_EQ(vote(cyd, caseId, "maybe")["error"], "INVALID_VOTE");
  // Read before the vote, because the pool need not start empty and only the difference counts.
  const auto treasury = pool(ledger::kTreasuryPool);
  // One seat, so this single vote is a majority and closes the case at once.
  const auto recorded = vote(cyd, caseId, "dismiss");
  EXPECT_EQ(recorded["vote_recorded"], "dismissal");
  EXPECT_EQ(recorded["verdict_reached"], true);
  EXPECT_EQ(recorded["verdict"], "dismiss");
  // The repeated vote is refused as a repeat even though the case is closed by now.
  EXPECT_EQ(vote(cyd, caseId, "dismiss")["error"], "ALREADY_VOTED");
  EXPECT_EQ(pool(ledger::kBondsPool), 0);
  EXPECT_EQ(pool(ledger::kTreasuryPool), treasury + kBond);
  EXPECT_EQ(balance(kAda), 90 * kCoin);
  const auto update = ben->last("JUSTICE_CASE_UPDATE");
  EXPECT_EQ(update["event"], "VERDICT");
  EXPECT_EQ(update["verdict"], "dismiss");
  const auto closed = ask(ada, Json{{"type", "JUSTICE_DISPUTE_LIST"}, {"status", "closed"}},
                          "JUSTICE_MY_CASES_RESULT")["cases"][0];
  EXPECT_EQ(closed["verdict"], "dismiss");
  EXPECT_EQ(closed["votes_dismiss"], 1);
  test::expectWholeSupply(db);
}

TEST_F(JusticeEngineTest, ADeclineOrSilenceSeatsAReplacement) {
  for (const auto& c : {kCyd, kDee, kEve, kFay}) enrol(c);
  // Set before the case opens: two of the four are seated and two stay in reserve.
  storage::GovernanceParams(db).set("justice_min_jury_size", "2");
  const std::string caseId = open()["case_id"];
  // Which two are drawn is not fixed, so the test asks the store instead of naming them.
  auto firstTwo = seats(caseId, justice::kInvited);
  ASSERT_EQ(firstTwo.size(), 2u);

  auto decliner = connect(firstTwo[0]);
  EXPECT_EQ(respond(decliner, caseId, "decline")["decision"], "declined");
  EXPECT_EQ(seats(caseId, justice::kDeclined), std::vector<std::string>{firstTwo[0]});
  // The replacement is seated by the decline itself, without a sweep: one of the first two and one
  // newcomer.
  EXPECT_EQ(seats(caseId, justice::kInvited).size(), 2u);

  // The window passes without an answer from anyone still invited: each gives way.
  now += 48 * kHour + 1;
  // Counts the seats that lapsed, not those filled again: two lapse, but of four citizens one
  // declined and two were silent, so one is left.
  EXPECT_EQ(justice.sweep(), 2);
  EXPECT_EQ(seats(caseId, justice::kReplaced).size(), 2u);
  // Only one citizen was left to draw.
  EXPECT_EQ(seats(caseId, justice::kInvited).size(), 1u);
  const auto last = seats(caseId, justice::kInvited)[0];
  auto lastLink = connect(last);
  EXPECT_EQ(lastLink->last("JUSTICE_JUROR_INVITE")["case_id"], caseId);
  EXPECT_EQ(respond(lastLink, caseId, "accept")["decision"], "accepted");
  // An accepted juror widens the panel; nobody is left to draw.
  const auto expanded = ask(lastLink, Json{{"type", "JUSTICE_EXPAND_PANEL"}, {"case_id", caseId}},
                            "JUSTICE_EXPAND_PANEL_RESULT");
  // Those who declined or were replaced are not drawn a second time, and the parties never are.
  EXPECT_EQ(expanded["error"], "NO_JURORS_AVAILABLE");
  EXPECT_EQ(ask(ben, Json{{"type", "JUSTICE_EXPAND_PANEL"}, {"case_id", caseId}},
                "JUSTICE_EXPAND_PANEL_RESULT")["error"],
            "NOT_AN_ACCEPTED_JUROR");
}

TEST_F(JusticeEngineTest, AStoppedEngineMeetsNoDeadlineItsTimerHadAlreadyReached) {
  for (const auto& c : {kCyd, kDee}) enrol(c);
  const std::string caseId = open()["case_id"];
  const auto invited = seats(caseId, justice::kInvited);
  ASSERT_FALSE(invited.empty());

  // Started a moment before the invitations lapse: its timer is due almost at once.
  now += 48 * kHour - 1;
  // The engine runs as a coroutine on the same io_context; the poll below carries it up to its
  // wait on the timer.
  asio::co_spawn(io, justice.start(), asio::detached);
  // An io_context that has run out of work stays stopped, and would run nothing until restarted.
  io.restart();
  io.poll();
  // A wake-up due before it stops the engine once both are due, with the engine's wake-up
  // already taken from the timer queue.
  asio::steady_timer stopper(io, std::chrono::steady_clock::now() - std::chrono::hours(1));
  // Moving the clock past the deadline is what gives the test its force: if the engine still swept
  // after stop(), it would now find the invitations lapsed and replace them.
  stopper.async_wait([&](const boost::system::error_code&) {
    now += kHour;
    justice.stop();
  });
  // The timers run on real time, not on `now`, so the engine's must truly fall due before the next
  // step.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  io.restart();
  // One handler runs, the stopper's, since its expiry is the earlier. Both timers leave the queue
  // together, so the engine's wake-up is already on its way as a success and cancelling can no
  // longer turn it into an error.
  ASSERT_EQ(io.run_one(), 1u);
  // Delivers that late wake-up. It returns only when no work is left, so an engine that set its
  // timer again would keep the test here.
  io.run();

  EXPECT_EQ(seats(caseId, justice::kInvited), invited);
  EXPECT_TRUE(seats(caseId, justice::kReplaced).empty());
  // Deadlines missed while stopped are met at the next start.
  asio::co_spawn(io, justice.start(), asio::detached);
  io.restart();
  io.poll();
  // `now` is about an hour past the deadline, so the start itself replaces every silent juror
  // before any timer fires.
  EXPECT_EQ(seats(caseId, justice::kReplaced).size(), invited.size());
  justice.stop();
}

TEST_F(JusticeEngineTest, VerdictRulesAtOnceAndAtTheEnd) {
  std::map<std::string, LinkPtr> jury;
  for (const auto& c : {kCyd, kDee, kEve}) {
    enrol(c);
    jury[c] = connect(c);
  }
  // With three seats, two equal votes decide at once. A single vote waits for the end even while
  // its juror is the only one to have accepted, so the majority is not taken over accepted jurors
  // alone.
  const struct {
    std::vector<std::string> votes;  // one per accepted juror, "" for none
    bool atOnce;                     // decided on the last vote, before the end
    std::string verdict;
  } cases[] = {
      {{"uphold_plaintiff", "uphold_plaintiff", ""}, true, "uphold_plaintiff"},
      {{"dismiss", "dismiss", ""}, true, "dismiss"},
      {{"uphold_plaintiff", "", ""}, false, "uphold_plaintiff"},
      {{"uphold_plaintiff", "dismiss", ""}, false, "dismiss"},  // a tie
      {{"", "", ""}, false, "no_verdict"},
  };
  for (const auto& c : cases) {
    // Each row leaves the clock at its own end, so the next case opens 72 hours later.
    const auto start = now;
    const std::string caseId = open()["case_id"];
    ASSERT_EQ(seats(caseId, justice::kInvited).size(), 3u);
    std::size_t i = 0;
    Json last;
    // The list is taken once, before anyone answers, so accepting does not disturb the loop. Who
    // casts which vote depends on the seat order, but only the counts matter.
    for (const auto& juror : seats(caseId, justice::kInvited)) {
      const auto& link = jury[juror];
      // In the rows decided at once, the third juror answers after the case has closed, so the
      // reply is not checked.
      respond(link, caseId, "accept");
      if (!c.votes[i].empty()) last = vote(link, caseId, c.votes[i]);
      ++i;
    }
    EXPECT_EQ(theCase(caseId)->open(), !c.atOnce) << c.verdict;
    if (c.atOnce) {
      EXPECT_EQ(last["verdict_reached"], true);
    }
    // The end comes 72 hours after the opening, and not before.
    now = start + 72 * kHour - 1;
    justice.sweep();
    EXPECT_EQ(theCase(caseId)->open(), !c.atOnce);
    now = start + 72 * kHour;
    // For a case already decided, this sweep must leave the verdict as it was.
    justice.sweep();
    EXPECT_EQ(theCase(caseId)->verdict, c.verdict);
    // The hold is found by the engine's name and the case id, one bond to a case.
    const auto bond = ledger::findHold(db, justice::kHoldEngine, caseId);
    EXPECT_EQ(bond->status,
              c.verdict == "dismiss" ? ledger::HoldStatus::Forfeited : ledger::HoldStatus::Released)
        << c.verdict;
    test::expectWholeSupply(db);
  }
  EXPECT_EQ(pool(ledger::kBondsPool), 0);
  // The tie counts as a dismissal too: 100 coins less two bonds of 10, the other three having come
  // back.
  EXPECT_EQ(balance(kAda), 80 * kCoin);  // two dismissals
}

TEST_F(JusticeEngineTest, DisputedTradesSettleTheEscrowByVerdict) {
  enrol(kCyd);
  auto cyd = connect(kCyd);
  // Ada lists 20 coins, which go into escrow, Ben fills the order, and either of them disputes it.
  // Each call needs an order id of its own.
  const auto trade = [&](const std::string& orderId, const LinkPtr& disputer) {
    EXPECT_EQ(ask(ada,
                  Json{{"type", "EXCHANGE_LIST_ORDER"},
                       {"order_id", orderId},
                       {"mox_amount", 20 * kCoin},
                       {"currency_code", "OTC"}},
                  "EXCHANGE_ORDER_LISTED")["success"],
              true);
    EXPECT_EQ(ask(ben, Json{{"type", "EXCHANGE_FILL_ORDER"}, {"order_id", orderId}},
                  "EXCHANGE_ORDER_FILLED")["success"],
              true);
    return ask(disputer,
               Json{{"type", "EXCHANGE_CONFIRM_DELIVERY"},
                    {"order_id", orderId},
                    {"confirmation_type", "DISPUTE"}},
               "EXCHANGE_DISPUTE_RAISED");
  };
  // The buyer disputes and the jury upholds: the buyer is paid, less the fee.
  const auto raised = trade("ORD-1", ben);
  ASSERT_EQ(raised["success"], true) << raised;
  const std::string caseId = raised["case_id"];
  // Whoever disputes becomes the plaintiff and pays the bond, here the buyer.
  EXPECT_EQ(theCase(caseId)->plaintiffId, kBen);
  EXPECT_EQ(theCase(caseId)->defendantId, kAda);
  EXPECT_EQ(theCase(caseId)->claimSeeds, 20 * kCoin);
  EXPECT_EQ(balance(kBen), 90 * kCoin);
  // Cyd is connected already, so the invitation arrives without another HELLO.
  EXPECT_EQ(cyd->last("JUSTICE_JUROR_INVITE")["claim_amount"], 20 * kCoin);
  respond(cyd, caseId, "accept");
  EXPECT_EQ(vote(cyd, caseId, "uphold_plaintiff")["verdict_reached"], true);
  // The bond is back and the fee is a hundredth of the trade: 100 + 20 - 0.2 = 119.8 coins.
  EXPECT_EQ(balance(kBen), 100 * kCoin + 20 * kCoin - 20 * kCoin / 100);
  EXPECT_EQ(exchange::ExchangeStore(db).find("ORD-1")->status, exchange::kConfirmed);
  test::expectWholeSupply(db);

  // The seller disputes and nobody votes: the escrow goes back to the seller, and so does the
  // bond.
  const std::string second = trade("ORD-2", ada)["case_id"];
  // 100 less the 20 sold in ORD-1, the 20 now in escrow and the bond of 10.
  EXPECT_EQ(balance(kAda), 50 * kCoin);
  now += 72 * kHour;
  justice.sweep();
  EXPECT_EQ(theCase(second)->verdict, "no_verdict");
  EXPECT_EQ(exchange::ExchangeStore(db).find("ORD-2")->status, exchange::kRefunded);
  // The 20 in escrow and the bond of 10 are back; only the coins sold in ORD-1 are gone.
  EXPECT_EQ(balance(kAda), 80 * kCoin);
  test::expectWholeSupply(db);

  // A buyer who cannot pay the bond: no case, and the trade stays filled.
  db.execute("UPDATE balances SET balance_seeds = 0 WHERE quendal_id = ?1", kBen);
  // Filling still succeeds with an empty wallet, because only the seller's coins go into escrow;
  // it is the dispute that needs 10 coins.
  EXPECT_EQ(trade("ORD-3", ben)["error"], "INSUFFICIENT_BALANCE_FOR_BOND");
  EXPECT_EQ(exchange::ExchangeStore(db).find("ORD-3")->status, exchange::kFilled);
}

}  // namespace
}  // namespace mox::node
