// The gateway's admission, ordering, rate limit, queue and presence logic, driven through fake
// links (no sockets) over a real SQLite file.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "gateway/gateway_builtins.h"
#include "gateway/node_pool.h"
#include "storage/core_schema.h"
#include "support/fake_link.h"
#include "support/node_process.h"

namespace mox::node {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr const char* kNodeId = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";

using test::FakeLink;

struct Citizen {
  std::string id;
  crypto::Ed25519KeyPair keys;
};

Citizen makeCitizen(const std::string& id) {
  return {id, crypto::ed25519Generate()};
}

Json hello(const Citizen& c, std::int64_t timestamp, bool sign = true) {
  Json frame{{"type", "HELLO"},
             {"quendal_id", c.id},
             {"public_key", crypto::toHex(c.keys.publicKey)},
             {"messaging_public_key", std::string(64, 'e')}};
  if (sign) {
    frame["timestamp"] = timestamp;
    const auto text = protocol::helloSignedText(c.id, std::to_string(timestamp), kNodeId);
    frame["signature"] = crypto::toHex(*crypto::ed25519Sign(c.keys.seed, crypto::asBytes(text)));
  }
  return frame;
}

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    db = sqlite::Database::open(dir.path() / "node.db");
    sqlite::migrate(db, storage::coreSchema());
    store.ensureSchema();
    pool.ensureSchema();
    makeGateway();
  }

  void makeGateway() {
    gateway = std::make_unique<CitizenGateway>(io);
    gateway->setStore(&store);
    gateway->setNodeId([] { return std::string(kNodeId); });
    gateway->setClocks([this] { return steady; }, [this] { return wallMs; });
    gateway->setOperatorAuthorised([this] { return authorised; });
    registerGatewayBuiltins(*gateway, pool, NodeFacts{});
  }

  std::shared_ptr<FakeLink> open(const std::string& address = "10.0.0.1") {
    auto link = std::make_shared<FakeLink>(++nextId, address);
    gateway->linkOpened(link);
    return link;
  }
  void send(const std::shared_ptr<FakeLink>& link, const Json& frame) {
    gateway->linkText(link, json::compact(frame));
    io.poll();
    io.restart();
  }
  // Each greeting is signed afresh, a millisecond apart, as an app's reconnection is.
  std::shared_ptr<FakeLink> greeted(const Citizen& c) {
    auto link = open();
    send(link, hello(c, wallMs + greetings++));
    EXPECT_EQ(link->ofType("HELLO_ACK").size(), 1u);
    return link;
  }
  void advance(std::chrono::milliseconds by) {
    steady += by;
    wallMs += by.count();
  }

  test::TempDir dir;
  sqlite::Database db;
  GatewayStore store{db};
  NodePool pool{db};
  asio::io_context io;
  std::unique_ptr<CitizenGateway> gateway;
  std::chrono::steady_clock::time_point steady{};
  std::int64_t wallMs = 1'700'000'000'000;
  bool authorised = true;
  std::uint64_t nextId = 0;
  std::int64_t greetings = 0;
};

TEST_F(GatewayTest, GreetsEveryConnectionAndAcknowledgesASignedHello) {
  auto link = open();
  ASSERT_EQ(link->sent.size(), 1u);
  const auto& greeting = link->sent[0];
  EXPECT_EQ(greeting["type"], "RELAY_HELLO");
  EXPECT_EQ(greeting["op"], "Cr");
  EXPECT_EQ(greeting["ts"], wallMs);
  EXPECT_EQ(greeting["_n"], std::string(kNodeId).substr(0, 8));

  const auto alice = makeCitizen("MOX-AAAA000000000001");
  send(link, hello(alice, wallMs - 59'000));
  const auto acks = link->ofType("HELLO_ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["op"], "Cb");
  EXPECT_EQ(acks[0]["node_id"], kNodeId);
  EXPECT_EQ(acks[0]["quendal_id"], alice.id);
  EXPECT_EQ(acks[0]["connected_at"], wallMs);
  EXPECT_FALSE(link->closeCode);
  EXPECT_TRUE(gateway->isOnline(alice.id));
}

TEST_F(GatewayTest, RefusedHandshakesCloseWithTheirCode) {
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  const auto other = makeCitizen("MOX-ENROLLED00000001");
  db.execute("INSERT INTO citizens (quendal_id, public_key) VALUES ('MOX-ENROLLED00000001', ?1)",
             crypto::toHex(other.keys.publicKey));
  store.markPresentElsewhere("MOX-ELSEWHERE0000001", std::string(64, 'f'), "203.0.113.9:7771",
                             wallMs);

  struct Case {
    const char* name;
    Json frame;
    std::uint16_t code;
    const char* reason;
    const char* errorCode;  // ERROR frame sent first, or nullptr
  };
  auto noId = hello(alice, wallMs);
  noId.erase("quendal_id");
  auto badSignature = hello(alice, wallMs);
  badSignature["timestamp"] = wallMs + 1;
  auto mismatched = hello(Citizen{"MOX-ENROLLED00000001", alice.keys}, wallMs);
  auto elsewhere = hello(Citizen{"MOX-ELSEWHERE0000001", alice.keys}, wallMs);
  const std::vector<Case> cases{
      {"no citizen id", noId, 4003, "HELLO_MISSING_FIELDS", nullptr},
      {"unsigned", hello(alice, 0, false), 4003, "HELLO_MISSING_FIELDS", nullptr},
      {"stale", hello(alice, wallMs - 61'000), 4004, "HELLO_STALE_TIMESTAMP",
       "HELLO_STALE_TIMESTAMP"},
      {"bad signature", badSignature, 4005, "HELLO_INVALID_SIGNATURE", nullptr},
      {"key mismatch", mismatched, 4007, "HELLO_KEY_MISMATCH", "HELLO_KEY_MISMATCH"},
      {"on another node", elsewhere, 4006, "WRONG_NODE", "CITIZEN_ON_OTHER_NODE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = open();
    send(link, c.frame);
    EXPECT_EQ(link->closeCode, c.code);
    EXPECT_EQ(link->closeReason, c.reason);
    const auto errors = link->ofType("ERROR");
    if (c.errorCode) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["code"], c.errorCode);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    EXPECT_TRUE(link->ofType("HELLO_ACK").empty());
    gateway->linkClosed(link);
  }
  const auto stale = [&] {
    auto link = open();
    send(link, hello(alice, wallMs - 61'000));
    return link->ofType("ERROR").at(0);
  }();
  EXPECT_EQ(stale["node_time"], wallMs);
  EXPECT_EQ(gateway->connectedCitizens(), 0u);
}

TEST_F(GatewayTest, AtTheCapANewcomerTakesThePlaceOfAStrangerFirstThenOfACitizenNotEnrolled) {
  gateway->setConnectionCap(3, 0);
  const auto enrolled = makeCitizen("MOX-ENROLLED00000001");
  db.execute("INSERT INTO citizens (quendal_id, public_key) VALUES (?1, ?2)", enrolled.id,
             crypto::toHex(enrolled.keys.publicKey));
  auto member = greeted(enrolled);
  advance(1000ms);
  auto stranger = greeted(makeCitizen("MOX-AAAA000000000001"));  // greeted, not enrolled
  advance(1000ms);
  auto silent = open("10.0.0.2");  // no HELLO yet, but heard from more recently
  advance(1000ms);

  // The connection that never greeted goes first.
  auto newcomer = open("10.0.0.3");
  EXPECT_EQ(silent->closeCode, 1013);
  EXPECT_EQ(silent->closeReason, "NODE_FULL");
  EXPECT_FALSE(member->closeCode);
  EXPECT_FALSE(stranger->closeCode);
  EXPECT_FALSE(newcomer->closeCode);
  EXPECT_EQ(newcomer->types(), std::vector<std::string>{"RELAY_HELLO"});
  gateway->linkClosed(silent);
  send(newcomer, hello(enrolled, wallMs + 1));

  // Then the quietest citizen not enrolled here; the enrolled citizen is never the one.
  auto next = open("10.0.0.4");
  EXPECT_EQ(stranger->closeCode, 1013);
  gateway->linkClosed(stranger);
  // Every place taken by an enrolled citizen: the newcomer is the one refused.
  send(next, hello(enrolled, wallMs + 2));
  auto refused = open("10.0.0.5");
  EXPECT_EQ(refused->closeCode, 1013);
  for (const auto& kept : {member, newcomer, next}) EXPECT_FALSE(kept->closeCode);
}

TEST_F(GatewayTest, ACapturedHelloOpensNoSecondSession) {
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  const auto captured = hello(alice, wallMs);
  auto own = open();
  send(own, captured);
  ASSERT_EQ(own->ofType("HELLO_ACK").size(), 1u);
  gateway->linkClosed(own);
  gateway->deliverOrQueue(alice.id, gateway->makeFrame("GROUP_INVITE", Json{{"group_id", "g1"}}));

  // Played again on another connection, in the window and after it: no session, no notices.
  for (const auto step : {1'000ms, 58'000ms, 62'000ms}) {  // 1 s, 59 s and 121 s later
    advance(step);
    SCOPED_TRACE(wallMs);
    auto replay = open("10.6.6.6");
    send(replay, captured);
    EXPECT_EQ(replay->closeCode, 4004);
    EXPECT_EQ(replay->types(), (std::vector<std::string>{"RELAY_HELLO", "ERROR"}));
    EXPECT_EQ(replay->ofType("ERROR").at(0)["node_time"], wallMs);
    gateway->linkClosed(replay);
  }
  EXPECT_EQ(gateway->connectedCitizens(), 0u);
  // The citizen's own app greets with a new signature and gets what waited.
  EXPECT_EQ(greeted(alice)->ofType("GROUP_INVITE").size(), 1u);
}

TEST_F(GatewayTest, GreetingsTakenAreKeptOnlyWhileARestartCouldSeeThemAgain) {
  const auto seen = [this] {
    store.flushPresence();
    return db.queryOne("SELECT COUNT(*) AS n FROM hellos_seen")->at("n").get<std::int64_t>();
  };
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  const auto bob = makeCitizen("MOX-BBBB000000000002");
  greeted(alice);
  advance(61'000ms);
  gateway->tick();
  greeted(bob);
  EXPECT_EQ(seen(), 2);  // alice's still fresh enough to be played again after a restart
  advance(60'000ms);     // alice's greeting is 121 s old, bob's 60 s
  gateway->tick();
  EXPECT_EQ(seen(), 1);
  advance(61'000ms);
  gateway->tick();
  EXPECT_EQ(seen(), 0);
}

TEST_F(GatewayTest, BeforeHelloOnlyPingStatsEnrollmentAndNodeRegisterPass) {
  auto link = open();
  send(link, Json{{"type", "NODE_REGISTER"}});
  send(link, Json{{"op", "C1"}});                // PING by code
  send(link, Json{{"type", "ENROLL_REQUEST"}});  // allowed, no engine here: no answer
  send(link, Json{{"type", "HEARTBEAT"}});       // PING by its other name
  // The public statistics, as an installation without a wallet asks for them.
  send(link, Json{{"type", "NETWORK_STATS"}, {"quendal_id", ""}});
  send(link, Json{{"type", "BALANCE_QUERY"}});  // a citizen's own: waits for a HELLO
  EXPECT_FALSE(link->closeCode);
  EXPECT_EQ(link->types(),
            (std::vector<std::string>{"RELAY_HELLO", "PONG", "PONG", "NODE_STATS_RESULT"}));
  EXPECT_EQ(link->ofType("NODE_STATS_RESULT").at(0)["node_id"], gateway->nodeId());
}

TEST_F(GatewayTest, FramesBehindAHelloAreHandledAsTheCitizensInOrder) {
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  db.execute(
      "INSERT INTO balances (quendal_id, balance_seeds, locked_seeds, updated_at) "
      "VALUES (?1, 700, 300, 0)",
      alice.id);
  auto link = open();
  // All three arrive before the loop runs: the balance query must wait for the handshake.
  gateway->linkText(link, json::compact(hello(alice, wallMs)));
  gateway->linkText(link, json::compact(Json{{"op", "T1"}}));
  gateway->linkText(link, json::compact(Json{{"type", "NETWORK_STATS"}}));
  io.run();
  EXPECT_FALSE(link->closeCode);
  EXPECT_EQ(link->types(), (std::vector<std::string>{"RELAY_HELLO", "HELLO_ACK",
                                                     "MOX_BALANCE_RESULT", "NODE_STATS_RESULT"}));
  const auto balance = link->ofType("MOX_BALANCE_RESULT").at(0);
  EXPECT_EQ(balance["op"], "Tc");
  EXPECT_EQ(balance["success"], true);
  EXPECT_EQ(balance["balance_seeds"], 1000);
  EXPECT_EQ(balance["spendable_seeds"], 700);
  EXPECT_EQ(balance["locked_seeds"], 300);
}

TEST_F(GatewayTest, HelloSignaturesCheckedOffTheLoopKeepEachConnectionsOrder) {
  // The checks run where this test says, between turns of the loop.
  asio::io_context checkers;
  gateway->setSignatureCheckers(checkers.get_executor());
  auto settle = [&] {
    for (int turn = 0; turn < 4; ++turn) {
      io.poll();
      io.restart();
      checkers.poll();
      checkers.restart();
    }
    io.poll();
    io.restart();
  };
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  const auto bob = makeCitizen("MOX-BBBB000000000002");
  const auto carol = makeCitizen("MOX-CCCC000000000003");
  auto good = open("10.0.0.1");
  auto forged = open("10.0.0.2");
  auto gone = open("10.0.0.3");
  auto forgedHello = hello(bob, wallMs);
  forgedHello["timestamp"] = wallMs + 1;
  const std::vector<std::pair<std::shared_ptr<FakeLink>, Json>> greetings{
      {good, hello(alice, wallMs)}, {forged, forgedHello}, {gone, hello(carol, wallMs)}};
  for (const auto& [link, greeting] : greetings) {
    gateway->linkText(link, json::compact(greeting));
    gateway->linkText(link, json::compact(Json{{"type", "PING"}}));
    gateway->linkText(link, json::compact(Json{{"type", "NETWORK_STATS"}}));
  }
  io.poll();
  io.restart();
  // Every HELLO is out for its check, and nothing behind it has been answered.
  for (const auto& link : {good, forged, gone}) {
    EXPECT_EQ(link->types(), std::vector<std::string>{"RELAY_HELLO"});
  }
  // One connection leaves while its check runs: its answer finds it gone.
  gone->close(1000, "bye");
  gateway->linkClosed(gone);
  settle();

  EXPECT_FALSE(good->closeCode);
  EXPECT_EQ(good->types(), (std::vector<std::string>{"RELAY_HELLO", "HELLO_ACK", "PONG",
                                                     "NODE_STATS_RESULT"}));
  EXPECT_EQ(forged->closeCode, 4005);
  EXPECT_EQ(forged->types(), std::vector<std::string>{"RELAY_HELLO"});
  EXPECT_EQ(gone->types(), std::vector<std::string>{"RELAY_HELLO"});
  EXPECT_TRUE(gateway->isOnline(alice.id));
  EXPECT_FALSE(gateway->isOnline(bob.id));
  EXPECT_FALSE(gateway->isOnline(carol.id));
}

TEST_F(GatewayTest, AHellosCheckStartsAsItArrivesAndItsAnswerNeedsOneTurnOfTheLoop) {
  // Under a wave of greetings the loop's queue is long: a check that started only once the
  // HELLO's turn came would make each greeting wait in that queue twice.
  asio::io_context checkers;
  gateway->setSignatureCheckers(checkers.get_executor());
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  auto link = open();
  gateway->linkText(link, json::compact(hello(alice, wallMs)));
  EXPECT_EQ(checkers.poll(), 1u);
  io.poll();
  io.restart();
  EXPECT_EQ(link->types(), (std::vector<std::string>{"RELAY_HELLO", "HELLO_ACK"}));
  EXPECT_TRUE(gateway->isOnline(alice.id));
}

TEST_F(GatewayTest, PresenceIsWrittenInBatchesInTheOrderItHappened) {
  auto online = [&](const std::string& id) {
    auto row = db.queryOne("SELECT online, node_id FROM presence WHERE quendal_id = ?1", id);
    return row ? std::optional(json::getInt(*row, "online") == 1) : std::nullopt;
  };
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  auto link = greeted(alice);  // the loop ran: the greeting's presence is written
  EXPECT_EQ(online(alice.id), true);
  gateway->linkClosed(link);
  io.poll();
  io.restart();
  EXPECT_EQ(online(alice.id), false);

  // Noted and not yet written, then overtaken by a peer's report: the report wins, because
  // every presence write of the store writes what was noted first.
  const std::string peer(64, 'f');
  store.notePresentHere("MOX-DDDD000000000004", kNodeId, "ab", "", wallMs);
  store.noteAbsentHere("MOX-DDDD000000000004", kNodeId, wallMs + 1);
  store.markPresentElsewhere("MOX-DDDD000000000004", peer, "203.0.113.9:7771", wallMs + 2);
  const auto where = store.presentElsewhere("MOX-DDDD000000000004", kNodeId);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->nodeId, peer);
  EXPECT_FALSE(store.presencePending());
}

TEST_F(GatewayTest, AGreetingWritesOnlyTheKeysItChanges) {
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  db.execute("INSERT INTO citizens (quendal_id, public_key) VALUES (?1, ?2)", alice.id,
             crypto::toHex(alice.keys.publicKey));
  auto stored = [&] {
    const auto row = db.queryOne(
        "SELECT messaging_public_key, palm_name FROM citizens WHERE quendal_id = ?1", alice.id);
    return std::pair(json::getString(*row, "messaging_public_key"),
                     json::getString(*row, "palm_name"));
  };
  // The signature covers the ID and the time only.
  auto greeting = [&](std::string messagingKey, std::string palmName) {
    auto frame = hello(alice, wallMs + greetings++);
    frame["messaging_public_key"] = std::move(messagingKey);
    frame["palm_name"] = std::move(palmName);
    return frame;
  };
  send(open(), greeting(std::string(64, 'a'), "Ada"));
  EXPECT_EQ(stored(), std::pair(std::string(64, 'a'), std::string("Ada")));
  // A new messaging key replaces the old; a palm name is only ever the first one given.
  send(open(), greeting(std::string(64, 'b'), "Bob"));
  EXPECT_EQ(stored(), std::pair(std::string(64, 'b'), std::string("Ada")));

  // Nothing changes: the greeting needs no write, and so does not wait for another writer.
  auto writer = sqlite::Database::open(dir.path() / "node.db");
  writer.exec("BEGIN IMMEDIATE");
  auto link = open();
  gateway->linkText(link, json::compact(greeting(std::string(64, 'b'), "Bob")));
  // A write would wait out the busy time-out and fail the greeting.
  while (link->ofType("HELLO_ACK").empty() && io.run_one()) {
  }
  writer.exec("ROLLBACK");
  io.poll();  // the presence the greeting noted is written once the writer is gone
  io.restart();
  EXPECT_EQ(link->ofType("HELLO_ACK").size(), 1u);
  EXPECT_FALSE(link->closeCode);
  EXPECT_EQ(stored(), std::pair(std::string(64, 'b'), std::string("Ada")));
}

TEST_F(GatewayTest, AGreetingThatFailsBeforeItsAnswerClosesTheConnection) {
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  db.execute("INSERT INTO citizens (quendal_id, public_key) VALUES (?1, ?2)", alice.id,
             crypto::toHex(alice.keys.publicKey));
  auto greeting = [&] {
    auto frame = hello(alice, wallMs + greetings++);
    frame["messaging_public_key"] = std::string(64, 'a');  // a new key: the greeting writes it
    return frame;
  };
  // The write fails after the session is bound to the citizen.
  db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON citizens BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto failed = open();
  send(failed, greeting());
  EXPECT_TRUE(failed->ofType("HELLO_ACK").empty());
  EXPECT_EQ(failed->closeCode, kInternalErrorCloseCode);
  gateway->linkClosed(failed);
  EXPECT_FALSE(gateway->isOnline(alice.id));

  // The app's next greeting, once the fault is gone, is answered.
  db.exec("DROP TRIGGER refuse");
  auto link = open();
  send(link, greeting());
  EXPECT_EQ(link->ofType("HELLO_ACK").size(), 1u);
  EXPECT_FALSE(link->closeCode);
  EXPECT_TRUE(gateway->isOnline(alice.id));
}

TEST_F(GatewayTest, RequestsBeforeTheHelloWaitForIt) {
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  db.execute("INSERT INTO citizens (quendal_id, public_key, palm_name) VALUES (?1, ?2, 'Ada')",
             alice.id, crypto::toHex(alice.keys.publicKey));
  auto link = open();
  // Each in a turn of the loop of its own: the ledger request is handled before the HELLO
  // arrives, and must wait for it rather than close the connection.
  send(link, Json{{"type", "LEDGER_SYNC_REQUEST"}});
  send(link, Json{{"type", "PING"}});  // answered at once
  EXPECT_FALSE(link->closeCode);
  EXPECT_EQ(link->types(), (std::vector<std::string>{"RELAY_HELLO", "PONG"}));
  send(link, hello(alice, wallMs));
  send(link, Json{{"type", "TX_HISTORY_REQUEST"}});
  EXPECT_FALSE(link->closeCode);
  EXPECT_EQ(link->types(), (std::vector<std::string>{"RELAY_HELLO", "PONG", "HELLO_ACK",
                                                     "LEDGER_SYNC_RESPONSE", "TX_HISTORY_RESULT"}));
  EXPECT_EQ(link->ofType("LEDGER_SYNC_RESPONSE").at(0)["palm_name"], "Ada");

  // No HELLO ever: the waiting requests go unanswered and the time-out closes the connection.
  auto silent = open();
  send(silent, Json{{"type", "BALANCE_QUERY"}});
  advance(30'000ms);
  gateway->tick();
  EXPECT_EQ(silent->closeCode, 4001);
  EXPECT_EQ(silent->types(), std::vector<std::string>{"RELAY_HELLO"});
  // A refused HELLO drops what waited for it.
  auto refused = open();
  send(refused, Json{{"type", "BALANCE_QUERY"}});
  send(refused, hello(alice, wallMs, false));
  EXPECT_EQ(refused->closeCode, 4003);
  EXPECT_EQ(refused->types(), std::vector<std::string>{"RELAY_HELLO"});
}

TEST_F(GatewayTest, RegistrationRefusesUnknownAndDuplicateOperations) {
  const auto nothing = [](const GatewayCall&) {};
  // Built-ins hold these already, under any of their names; the gateway answers HELLO and PING.
  for (const char* taken :
       {"WATCH_ADD", "NETWORK_STATS", "HELLO", "HEARTBEAT", "NODE_REGISTER", "DTN_PACKET"}) {
    EXPECT_THROW(gateway->registerHandler(taken, nothing), StartupError) << taken;
  }
  // Engines register names; a code, a reply or a stranger is not one.
  for (const char* unknown : {"NO_SUCH_OPERATION", "HELLO_ACK", "C7", ""}) {
    EXPECT_THROW(gateway->registerHandler(unknown, nothing), StartupError) << unknown;
  }
  EXPECT_NO_THROW(gateway->registerHandler("GROUP_CREATE", nothing));
  EXPECT_THROW(gateway->registerHandler("GROUP_CREATE", nothing), StartupError);
}

TEST_F(GatewayTest, MoreThanTwentyFramesInASecondAreRefused) {
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  auto link = greeted(alice);
  advance(1000ms);  // the HELLO's slot leaves the window
  link->sent.clear();
  for (int i = 0; i < 23; ++i) {
    gateway->linkText(link, json::compact(Json{{"type", "PING"},
                                               {"request_id", "r-" + std::to_string(i)},
                                               {"note", std::string(200, 'x')}}));
  }
  io.run();
  io.restart();
  EXPECT_EQ(link->ofType("PONG").size(), 20u);
  const auto refused = link->ofType("ERROR");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0]["code"], "RATE_LIMITED");
  EXPECT_EQ(refused[0]["msg"], "Slow down");
  // Each refusal names the request it refused, and keeps nothing else of it.
  EXPECT_EQ(refused[0]["request"], "PING");
  EXPECT_EQ(refused[0]["request_id"], "r-20");
  EXPECT_EQ(refused[2]["request_id"], "r-22");
  EXPECT_FALSE(refused[0].contains("note"));
  advance(1000ms);
  send(link, Json{{"type", "PING"}});
  EXPECT_EQ(link->ofType("PONG").size(), 21u);
  EXPECT_FALSE(link->closeCode);
}

TEST_F(GatewayTest, ConnectionLimitsAndOperatorAuthorisation) {
  std::vector<std::shared_ptr<FakeLink>> links;
  for (int i = 0; i < 8; ++i) links.push_back(open("10.0.0.7"));
  auto ninth = open("10.0.0.7");
  EXPECT_EQ(ninth->closeCode, 4029);
  EXPECT_EQ(ninth->closeReason, "TOO_MANY_CONNECTIONS");
  EXPECT_FALSE(open("10.0.0.8")->closeCode);
  gateway->linkClosed(links[0]);
  EXPECT_FALSE(open("10.0.0.7")->closeCode);

  authorised = false;
  auto refused = open("10.0.0.9");
  EXPECT_EQ(refused->closeCode, 4090);
  EXPECT_EQ(refused->closeReason, "OPERATOR_NOT_AUTHORIZED");
  EXPECT_TRUE(refused->sent.empty());
}

TEST_F(GatewayTest, TimersCloseSilentOrNamelessConnectionsAndPingCitizens) {
  auto nameless = open();
  auto enrolling = open();
  send(enrolling, Json{{"type", "ENROLLMENT_REGISTER"}});
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  auto citizen = greeted(alice);

  advance(29'000ms);
  gateway->tick();
  EXPECT_FALSE(nameless->closeCode);
  EXPECT_EQ(citizen->pings, 0);
  advance(1'000ms);
  gateway->tick();
  EXPECT_EQ(nameless->closeCode, 4001);
  EXPECT_EQ(nameless->closeReason, "HELLO_TIMEOUT");
  EXPECT_FALSE(enrolling->closeCode);
  EXPECT_EQ(citizen->pings, 1);

  gateway->linkAlive(citizen);  // its pong
  advance(30'000ms);
  gateway->tick();
  EXPECT_FALSE(citizen->closeCode);
  EXPECT_EQ(enrolling->closeCode, kIdleCloseCode);  // 60 s without a word
  advance(30'000ms);
  gateway->tick();
  EXPECT_EQ(citizen->closeCode, kIdleCloseCode);
}

TEST_F(GatewayTest, BeforeItsHelloAConnectionMaySendSoMuchAndStaySoLong) {
  const GatewayLimits limits;
  const auto sized = [](std::size_t bytes) {
    return Json{{"type", "PALM_DUPLICATE_CHECK"}, {"pad", std::string(bytes, 'x')}};
  };
  const auto frames = [&](std::size_t count, std::size_t bytes) {
    return [=, this](const std::shared_ptr<FakeLink>& link) {
      for (std::size_t i = 0; i < count && !link->closeCode; ++i) send(link, sized(bytes));
    };
  };
  struct Case {
    const char* what;
    std::function<void(const std::shared_ptr<FakeLink>&)> sends;
    bool closed;
  };
  const Case cases[] = {
      {"as many frames as it may", frames(limits.preHelloFrames, 10), false},
      {"one frame more", frames(limits.preHelloFrames + 1, 10), true},
      {"as many bytes as it may", frames(4, limits.preHelloBytes / 4 - 100), false},
      {"a few more", frames(5, limits.preHelloBytes / 4 - 100), true},
      {"one frame too large", frames(1, limits.preHelloFrameBytes + 1), true},
  };
  int address = 0;
  for (const auto& c : cases) {
    auto link = open("10.1.0." + std::to_string(++address));
    c.sends(link);
    if (c.closed) {
      EXPECT_EQ(link->closeCode, 4009) << c.what;
      EXPECT_EQ(link->closeReason, "PRE_HELLO_LIMIT") << c.what;
    } else {
      EXPECT_FALSE(link->closeCode) << c.what;
    }
  }

  // One address's connections share a budget: reconnecting does not renew it within the minute.
  const auto share = limits.preHelloBytes - 1000;
  std::size_t spent = 0;
  std::shared_ptr<FakeLink> last;
  while (spent + share <= limits.preHelloBytesPerAddress) {
    last = open("10.2.0.1");
    frames(4, share / 4)(last);
    EXPECT_FALSE(last->closeCode);
    gateway->linkClosed(last);
    spent += share;
  }
  last = open("10.2.0.1");
  frames(4, share / 4)(last);
  EXPECT_EQ(last->closeCode, 4009);
  advance(60'000ms);
  last = open("10.2.0.1");
  frames(4, share / 4)(last);
  EXPECT_FALSE(last->closeCode);

  // Once its HELLO has arrived the connection is a citizen's: larger frames are for it to send.
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  auto citizen = open("10.3.0.1");
  send(citizen, hello(alice, wallMs));
  send(citizen, sized(limits.preHelloFrameBytes * 2));
  EXPECT_FALSE(citizen->closeCode);

  // Enrolling keeps a connection from the HELLO's time-out, not for ever.
  auto enrolling = open("10.3.0.2");
  send(enrolling, Json{{"type", "ENROLLMENT_REGISTER"}});
  for (auto waited = 0ms; waited < limits.preHelloLifetime; waited += 20'000ms) {
    EXPECT_FALSE(enrolling->closeCode);
    send(enrolling, Json{{"type", "PING"}});
    advance(20'000ms);
    gateway->linkAlive(citizen);
    gateway->tick();
  }
  EXPECT_EQ(enrolling->closeCode, 4001);
  EXPECT_FALSE(citizen->closeCode);
}

TEST_F(GatewayTest, OfflineNoticesWaitForTheHelloAndTransfersForTheirConfirmation) {
  const auto bob = makeCitizen("MOX-BBBB000000000002");
  const auto notice = gateway->makeFrame("GROUP_INVITE", Json{{"group_id", "g1"}});
  const auto transfer =
      gateway->makeFrame("MOX_TRANSFER_RECEIVED", Json{{"tx_id", "TX-1"}, {"amount_seeds", 5}});
  EXPECT_FALSE(gateway->deliverOrQueue(bob.id, notice));
  EXPECT_FALSE(gateway->deliverOrQueue(bob.id, transfer));

  auto first = greeted(bob);
  EXPECT_EQ(first->types(), (std::vector<std::string>{"RELAY_HELLO", "HELLO_ACK", "GROUP_INVITE",
                                                      "MOX_TRANSFER_RECEIVED"}));
  EXPECT_EQ(first->ofType("MOX_TRANSFER_RECEIVED")[0], transfer);
  gateway->linkClosed(first);

  // The transfer notice comes again until the app confirms it.
  auto second = greeted(bob);
  EXPECT_EQ(second->types(),
            (std::vector<std::string>{"RELAY_HELLO", "HELLO_ACK", "MOX_TRANSFER_RECEIVED"}));
  send(second, Json{{"type", "TX_HISTORY_CONFIRMED"}, {"confirmed_tx_ids", {"TX-1", "TX-9"}}});
  const auto deleted = second->ofType("TX_HISTORY_DELETE_RESULT");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["deleted"], 1);
  gateway->linkClosed(second);
  auto third = greeted(bob);
  EXPECT_EQ(third->types(), (std::vector<std::string>{"RELAY_HELLO", "HELLO_ACK"}));

  // Online: delivered at once, nothing queued.
  EXPECT_TRUE(gateway->deliverOrQueue(bob.id, notice));
  EXPECT_EQ(third->ofType("GROUP_INVITE").size(), 1u);
  EXPECT_TRUE(store.queuedFor(bob.id, wallMs).empty());
}

TEST_F(GatewayTest, WatchersHearWhenTheWatchedCitizenComesOnline) {
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  const auto bob = makeCitizen("MOX-BBBB000000000002");
  const auto carol = makeCitizen("MOX-CCCC000000000003");
  auto aliceLink = greeted(alice);
  // The watcher is the connection's citizen, whatever the request claims.
  send(aliceLink, Json{{"type", "WATCH_ADD"},
                       {"watcher_quendal_id", carol.id},
                       {"watching_quendal_id", bob.id}});
  send(aliceLink, Json{{"type", "WATCH_ADD"}, {"watching_quendal_id", bob.id}});
  EXPECT_EQ(store.watchersOf(bob.id), std::vector<std::string>{alice.id});
  EXPECT_TRUE(aliceLink->ofType("CITIZEN_ONLINE").empty());

  auto bobLink = greeted(bob);
  auto online = aliceLink->ofType("CITIZEN_ONLINE");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0]["quendal_id"], bob.id);
  EXPECT_EQ(online[0]["op"], "Cg");

  // Kept across a restart of the gateway; a watch on a present citizen answers at once.
  gateway->linkClosed(aliceLink);
  makeGateway();
  auto bobAgain = greeted(bob);
  auto carolLink = greeted(carol);
  send(carolLink, Json{{"type", "WATCH_ADD"}, {"watching_quendal_id", bob.id}});
  EXPECT_EQ(carolLink->ofType("CITIZEN_ONLINE").size(), 1u);
  auto aliceAgain = greeted(alice);
  gateway->linkClosed(bobAgain);
  auto bobThird = greeted(bob);
  EXPECT_EQ(aliceAgain->ofType("CITIZEN_ONLINE").size(), 1u);

  send(aliceAgain, Json{{"type", "WATCH_REMOVE"}, {"watching_quendal_id", bob.id}});
  EXPECT_EQ(store.watchersOf(bob.id), std::vector<std::string>{carol.id});
}

TEST_F(GatewayTest, RoutesByCodeOrFullNameAndIgnoresTheRest) {
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  auto link = greeted(alice);
  link->sent.clear();
  send(link, Json{{"op", "zz"}});                   // unknown code: no answer
  send(link, Json{{"type", "NO_SUCH_OPERATION"}});  // unknown name: no answer
  send(link, Json{{"type", "DTN_PACKET"}});         // dropped silently
  send(link, Json{{"type", "LEDGER_SYNC_ACK"}});
  send(link, Json{{"type", "MESSAGE_DELIVERY_RECEIPT"}, {"message_id", "m"}});
  send(link, Json::array({1, 2}));  // not an object
  gateway->linkText(link, "{not json");
  send(link, Json{{"type", "MOX_BALANCE_QUERY"}});      // full name, alias of a code
  send(link, Json{{"op", "C3"}, {"quendal_id", "x"}});  // HOP_BRIDGE_REGISTER's code
  send(link, Json{{"type", "LIVENESS_CHECK"}});
  EXPECT_EQ(link->types(), (std::vector<std::string>{"MOX_BALANCE_RESULT", "RELAY_LIST_RESPONSE",
                                                     "LIVENESS_RESULT"}));
  EXPECT_EQ(link->sent[0]["error"], "NOT_ENROLLED");
  EXPECT_FALSE(link->sent[0].contains("balance_seeds"));
  EXPECT_EQ(link->sent[1]["op"], "Cc");
  EXPECT_EQ(link->sent[1]["relays"][0]["relay_id"], "node_" + std::string(kNodeId).substr(0, 12));
  EXPECT_EQ(link->sent[2]["success"], true);
  EXPECT_EQ(link->sent[2]["liveness_ts"], 0);  // not enrolled here
  EXPECT_FALSE(link->closeCode);
}

TEST_F(GatewayTest, HistoryIsTheCitizensConfirmedTransfersNewestFirst) {
  const auto alice = makeCitizen("MOX-AAAA000000000001");
  db.execute("INSERT INTO citizens (quendal_id, public_key, palm_name) VALUES (?1, ?2, 'Ada')",
             alice.id, crypto::toHex(alice.keys.publicKey));
  db.execute("INSERT INTO balances (quendal_id, balance_seeds, updated_at) VALUES (?1, 2500000, 0)",
             alice.id);
  auto addTx = [&](const char* id, const char* from, const char* to, std::optional<int> at) {
    db.execute(
        "INSERT INTO transactions (tx_id, kind, from_id, to_id, amount_seeds, status, "
        "created_at, confirmed_at) VALUES (?1, 'transfer', ?2, ?3, 10, 'confirmed', 1, ?4)",
        id, from, to, at);
  };
  addTx("T1", "MOX-AAAA000000000001", "MOX-X", 100);
  addTx("T2", "MOX-X", "MOX-AAAA000000000001", 300);
  addTx("T3", "MOX-X", "MOX-Y", 400);                          // not hers
  addTx("T4", "MOX-AAAA000000000001", "MOX-X", std::nullopt);  // not confirmed
  addTx("T5", "MOX-AAAA000000000001", "MOX-X", 200);
  auto link = greeted(alice);
  link->sent.clear();
  send(link, Json{{"type", "TX_HISTORY_REQUEST"}, {"after_ts", 100}, {"limit", 5}});
  send(link, Json{{"type", "TX_HISTORY_REQUEST"}, {"limit", 1}});
  send(link, Json{{"type", "LEDGER_SYNC_REQUEST"}, {"quendal_id", "MOX-SOMEONE-ELSE"}});
  const auto& after = link->sent.at(0);
  ASSERT_EQ(after["transactions"].size(), 2u);
  EXPECT_EQ(after["transactions"][0]["tx_id"], "T2");
  EXPECT_EQ(after["transactions"][1]["tx_id"], "T5");
  EXPECT_EQ(after["transactions"][0]["memo"], "");
  EXPECT_EQ(after["balance"], 2.5);
  EXPECT_EQ(after["balance_seeds"], 2500000);
  EXPECT_EQ(link->sent.at(1)["transactions"].size(), 1u);
  const auto& sync = link->sent.at(2);
  EXPECT_EQ(sync["type"], "LEDGER_SYNC_RESPONSE");
  EXPECT_EQ(sync["quendal_id"], alice.id);
  EXPECT_EQ(sync["palm_name"], "Ada");
  EXPECT_EQ(sync["transactions"].size(), 3u);
  EXPECT_FALSE(sync.contains("pending_count"));
}

}  // namespace
}  // namespace mox::node
