// The academy and certification engines behind the real citizen gateway, driven through fake
// links over a real SQLite file with funded wallets: publishing with its bond and every
// refusal, listing and reading, upvotes with theirs, what peers send and ask for, upvotes that
// arrive with a ledger event, and the certification status.

#include <gtest/gtest.h>

#include <map>

#include <memory>
#include <string>
#include <vector>

#include "academy/academy_engine.h"
#include "academy/pioneer_engine.h"
#include "academy/pioneer_store.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "ledger/holds.h"
#include "ledger/ledger_events.h"
#include "ledger/ledger_store.h"
#include "replication/ledger_entries.h"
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

// Ledger amounts are integer seeds, and one coin is 1,000,000 of them. The checks below multiply
// by this, so the five-coin article bond is compared as 5,000,000 seeds.
constexpr std::int64_t kCoin = 1'000'000;
const std::string kAda = "MOX-AAAA000000000001";
const std::string kBen = "MOX-BBBB000000000002";
const std::string kCyd = "MOX-CCCC000000000003";  // enrolled without coins

// A node database with the tables the engines expect of the node's start-up.
void prepare(sqlite::Database& db) {
  // The core schema goes in before the seeding calls, which need their tables to be there. The
  // second node of the replication test is built through this same function, so both ledgers start
  // from the same parameters and pools.
  sqlite::migrate(db, storage::coreSchema());
  storage::GovernanceParams(db).seedDefaults();
  storage::SupplyPools(db).seedGenesis();
  ledger::ensureLedgerSchema(db);
}

// Runs the engines behind a gateway whose citizens are fake links and whose peers are two vectors.
// A test sends a frame with ask(), which returns the reply, then looks at the wallets, the pools
// and the recorded peer messages. Time stands still until a test changes `now`. Ada and Ben start
// with 100 coins each and are already connected; Cyd has a wallet with nothing in it, and a test
// that needs her connects her itself.
class AcademyEngineTest : public ::testing::Test {
 protected:
  // The database is opened and its tables made before the gateway is given the store, and the
  // gateway has its store, node id and clocks before any citizen is enrolled or greeted.
  AcademyEngineTest() {
    db = sqlite::Database::open(dir.path() / "node.db");
    prepare(db);
    store.ensureSchema();
    gateway.setStore(&store);
    gateway.setNodeId([] { return std::string(64, 'a'); });
    // The steady clock is frozen at its zero point, while the wall clock reads the `now` member
    // through `this`. A test that moves `now` therefore moves the gateway's time at once, without
    // waiting.
    gateway.setClocks([] { return std::chrono::steady_clock::time_point{}; },
                      [this] { return now; });
    // These two callbacks take the place of the mesh: what the engine would send to all peers
    // lands in `broadcasts`, and what it would send to one node lands in `sentTo`. Nothing leaves
    // the process.
    academy.setPeers(
        [this](std::string_view type, const Json& body) {
          broadcasts.push_back({std::string(type), body});
        },
        [this](const std::string& node, std::string_view type, const Json& body) {
          // The target node and the message type are joined with a space, so one string comparison
          // such as "node-c ACADEMY_WANT" checks both.
          sentTo.push_back({node + " " + std::string(type), body});
        });
    enrol(kAda, 100);
    enrol(kBen, 100);
    enrol(kCyd, 0);
    ada = connect(kAda);
    ben = connect(kBen);
  }

  void enrol(const std::string& citizenId, std::int64_t coins) {
    test::enrolFunded(db, citizenId, coins, now);
  }
  // Link ids come from a counter that is raised before use, so the links of a test have different
  // ids, starting at 1.
  LinkPtr connect(const std::string& citizenId) {
    return test::greetedLink(gateway, io, ++nextId, citizenId, now);
  }
  void send(const LinkPtr& link, const Json& frame) { test::deliver(gateway, io, link, frame); }
  // Counts the replies of the wanted type before and after sending, and returns the newest one
  // only if the count grew. An old reply is thus never taken for the new one, and a frame that
  // gets no reply of that type yields a null Json, which some tests check for.
  Json ask(const LinkPtr& link, const Json& frame, const std::string& reply) {
    const auto before = link->ofType(reply).size();
    send(link, frame);
    const auto after = link->ofType(reply);
    return after.size() > before ? after.back() : Json();
  }
  // Builds a frame that passes every check by default: a title, a 60-character body and a
  // category. A refusal case then spoils one field, so the error it gets can be traced to that
  // field.
  static Json publishFrame(const std::string& id, Json extra = Json::object()) {
    Json frame{{"type", "ACADEMY_PUBLISH"},
               {"article_id", id},
               {"title", "Keeping a node up through the winter"},
               {"body", std::string(60, 'x')},
               {"category", "technology"}};
    // Keys in `extra` replace the defaults or are added to them. A field cannot be removed this
    // way, which is why the missing-field cases send empty or blank values.
    for (auto it = extra.begin(); it != extra.end(); ++it) frame[it.key()] = it.value();
    return frame;
  }
  Json publish(const LinkPtr& link, const std::string& id, Json extra = Json::object()) {
    return ask(link, publishFrame(id, std::move(extra)), "ACADEMY_PUBLISH_RESULT");
  }
  Json upvote(const LinkPtr& link, const std::string& id, Json extra = Json::object()) {
    Json frame{{"type", "ACADEMY_UPVOTE"}, {"article_id", id}};
    for (auto it = extra.begin(); it != extra.end(); ++it) frame[it.key()] = it.value();
    return ask(link, frame, "ACADEMY_UPVOTE_RESULT");
  }
  Json list(const LinkPtr& link, Json extra = Json::object()) {
    Json frame{{"type", "ACADEMY_LIST"}, {"limit", 50}, {"offset", 0}};
    for (auto it = extra.begin(); it != extra.end(); ++it) frame[it.key()] = it.value();
    return ask(link, frame, "ACADEMY_LIST_RESULT");
  }
  // Dereferences the wallet without a check, so the citizen must have been enrolled first. The
  // result is in seeds.
  std::int64_t balance(const std::string& citizen) {
    return ledger::readWallet(db, citizen)->balanceSeeds;
  }
  std::int64_t bonds() { return test::poolSeeds(db, ledger::kBondsPool); }

  // Members are destroyed in reverse order of declaration, so the engines go before the gateway,
  // the gateway before the io context, and the database before the directory that holds its file.
  // Keep this order when adding members.
  test::TempDir dir;
  sqlite::Database db;
  // Built while `db` is still default-constructed; the constructor body assigns the opened
  // database afterwards. That is why ensureSchema() is called there, once the file is open and
  // prepared.
  GatewayStore store{db};
  asio::io_context io;
  CitizenGateway gateway{io};
  // The engine gets a function that returns the database rather than the database itself, so it
  // can be constructed here before the file is opened.
  AcademyEngine academy{gateway, [this]() -> sqlite::Database& { return db; }};
  PioneerEngine pioneers{gateway, [this]() -> sqlite::Database& { return db; }};
  // Wall-clock time in milliseconds since the Unix epoch. Tests add to it to put events in order
  // or to let a period pass.
  std::int64_t now = 1'700'000'000'000;
  std::uint64_t nextId = 0;
  LinkPtr ada, ben;
  // Pairs of message type and body, in the order the engine sent them.
  std::vector<std::pair<std::string, Json>> broadcasts;
  std::vector<std::pair<std::string, Json>> sentTo;
};

TEST_F(AcademyEngineTest, PublishingHoldsTheBondAndSharesTheArticleOnce) {
  const auto reply = publish(ada, "ART-MOXAAAA000000000001-1700000000000",
                             Json{{"author_id", kAda}, {"category", "technology"}});
  ASSERT_EQ(reply["success"], true) << reply;
  EXPECT_EQ(reply["article"]["author_id"], kAda);
  EXPECT_EQ(reply["article"]["upvote_count"], 0);
  // The publish reply and the list leave the body out; only ACADEMY_GET and the peer message,
  // checked further down, carry it.
  EXPECT_FALSE(reply["article"].contains("body"));
  // Five coins from Ada to the bonds pool, written as her history and held by the academy.
  EXPECT_EQ(balance(kAda), 95 * kCoin);
  // Together with Ada's 95 coins this accounts for her whole 100: the bond is moved into a pool,
  // not destroyed, so the supply check that follows still adds up.
  EXPECT_EQ(bonds(), 5 * kCoin);
  test::expectWholeSupply(db);
  const auto row = db.queryOne(
      "SELECT kind, from_id, to_id, amount_seeds FROM transactions WHERE from_id = ?1", kAda);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["kind"], "academy_article_bond");
  EXPECT_EQ((*row)["to_id"], "bonds_held");
  EXPECT_EQ((*row)["amount_seeds"], 5 * kCoin);
  // The hold is found by the article's own id under the academy's article holds, so whoever
  // settles the bond later needs no other key.
  const auto held = ledger::findHold(db, academy::kArticleHolds,
                                     "ART-MOXAAAA000000000001-1700000000000");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, ledger::HoldKind::Bond);
  // The bond's ledger event is what other nodes redo.
  EXPECT_TRUE(ledger::readEvent(db, "ART-BOND-ART-MOXAAAA000000000001-1700000000000"));
  // One peer message with the whole article.
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].first, "ACADEMY_ARTICLE");
  EXPECT_EQ(broadcasts[0].second["article"]["body"], std::string(60, 'x'));

  // Listed newest first, with and without a category, and read whole.
  now += 1000;
  // The clock has moved on by a second, which gives Ben's article a later time than Ada's. Without
  // that step the newest-first order checked below would rest on a tie.
  ASSERT_EQ(publish(ben, "ART-BEN-0000000002", Json{{"category", "economy"}})["success"], true);
  const auto all = list(ben)["articles"];
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["article_id"], "ART-BEN-0000000002");
  EXPECT_FALSE(all[0].contains("body"));
  // "all" applies no filter and finds both articles, "economy" finds Ben's alone, and "justice" is
  // a category without articles, which gives an empty list rather than an error.
  for (const auto& [category, count] : {std::pair{"all", 2u}, {"economy", 1u}, {"justice", 0u}}) {
    EXPECT_EQ(list(ben, Json{{"category", category}})["articles"].size(), count) << category;
  }
  // Index 1 is the older entry, Ada's article, so the body and the category checked next are hers.
  const auto got = ask(ben, Json{{"type", "ACADEMY_GET"}, {"article_id", all[1]["article_id"]}},
                       "ACADEMY_GET_RESULT");
  EXPECT_EQ(got["success"], true);
  EXPECT_EQ(got["article"]["body"], std::string(60, 'x'));
  EXPECT_EQ(got["article"]["category"], "technology");
  const auto missing = ask(ben, Json{{"type", "ACADEMY_GET"}, {"article_id", "ART-NONE-000001"}},
                           "ACADEMY_GET_RESULT");
  EXPECT_EQ(missing["error"], "ARTICLE_NOT_FOUND");
  // A request without an article id gets no answer at all, unlike one for an unknown id, which
  // gets ARTICLE_NOT_FOUND.
  EXPECT_TRUE(ask(ben, Json{{"type", "ACADEMY_GET"}}, "ACADEMY_GET_RESULT").is_null());
}

TEST_F(AcademyEngineTest, RefusedPublicationsTakeNothing) {
  auto cyd = connect(kCyd);
  // The limit is 51,200 bytes of body. The table below tries 51,201, and the end of the test
  // publishes exactly 51,200; the title and the other fields do not count towards it.
  const auto limit = 50 * 1024;
  const struct {
    const char* name;
    LinkPtr link;
    Json frame;
    const char* error;
  } cases[] = {
      {"another author", ada, publishFrame("ART-ADA-000001", Json{{"author_id", kBen}}),
       "SENDER_MISMATCH"},
      {"no title", ada, publishFrame("ART-ADA-000002", Json{{"title", ""}}), "MISSING_FIELDS"},
      {"blank body", ada, publishFrame("ART-ADA-000003", Json{{"body", "   \n "}}),
       "MISSING_FIELDS"},
      {"no id", ada, publishFrame("", Json::object()), "MISSING_FIELDS"},
      {"id with separators", ada, publishFrame("ART/../x|y", Json::object()),
       "INVALID_ARTICLE_ID"},
      {"a byte over the size", ada,
       publishFrame("ART-ADA-000004", Json{{"body", std::string(limit + 1, 'x')}}),
       "ARTICLE_TOO_LARGE"},
      {"no coins for the bond", cyd, publishFrame("ART-CYD-000001", Json::object()),
       "INSUFFICIENT_BALANCE_FOR_BOND"},
  };
  // Each case changes one thing in a frame that would otherwise be accepted. Cyd's frame is valid
  // as it stands and fails on her empty wallet alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = ask(c.link, c.frame, "ACADEMY_PUBLISH_RESULT");
    EXPECT_EQ(reply["success"], false) << reply;
    EXPECT_EQ(reply["error"], c.error);
    // This refusal also names the limit in kilobytes, so a client can show it without having the
    // number built in.
    if (std::string(c.error) == "ARTICLE_TOO_LARGE") {
      EXPECT_EQ(reply["max_kb"], 50);
    }
  }
  // Six of the seven cases came from Ada. Her full 100 coins show that none of them left a bond
  // behind, and the empty pool and broadcast list say the same for the whole table.
  EXPECT_EQ(balance(kAda), 100 * kCoin);
  EXPECT_EQ(bonds(), 0);
  EXPECT_TRUE(broadcasts.empty());
  // Exactly the limit is taken.
  EXPECT_EQ(publish(ada, "ART-ADA-000005", Json{{"body", std::string(limit, 'x')}})["success"],
            true);
}

TEST_F(AcademyEngineTest, ADuplicateIdGivesTheBondBack) {
  ASSERT_EQ(publish(ada, "ART-ADA-000001")["success"], true);
  // Ada could pay for a second bond, so it is the id that stops this. Her balance stays at 95
  // coins, not 90: the refused attempt leaves only the first bond in place.
  EXPECT_EQ(publish(ada, "ART-ADA-000001")["error"], "ARTICLE_ID_EXISTS");
  EXPECT_EQ(balance(kAda), 95 * kCoin);
  // An id a peer's article holds already: nothing is held for it here.
  const Json record{{"article_id", "ART-PEER-000001"}, {"author_id", kCyd},
                    {"title", "From afar"},         {"body", std::string(80, 'y')},
                    {"category", "general"},         {"created_at", now - 5000}};
  // An article from a peer is stored without any bond being taken on this node. Its author Cyd has
  // no coins, and the pool below still holds just Ada's five.
  ASSERT_TRUE(academy.receive(academy::kPeerArticle, Json{{"article", record}}, "peer-node"));
  EXPECT_EQ(publish(ben, "ART-PEER-000001")["error"], "ARTICLE_ID_EXISTS");
  // Ben's balance, the pool and the missing hold are checked separately, because a half-undone
  // publish could restore one of them and leave another changed.
  EXPECT_EQ(balance(kBen), 100 * kCoin);
  EXPECT_EQ(bonds(), 5 * kCoin);
  EXPECT_FALSE(ledger::findHold(db, academy::kArticleHolds, "ART-PEER-000001"));
  test::expectWholeSupply(db);
}

TEST_F(AcademyEngineTest, UpvotesCostTheirBondOncePerCitizen) {
  ASSERT_EQ(publish(ada, "ART-ADA-000001")["success"], true);
  // Naming the voter is optional. When voter_id is given it must be the citizen of the connection,
  // as it is here; the refusals below send another citizen's id.
  const auto first = upvote(ben, "ART-ADA-000001", Json{{"voter_id", kBen}});
  ASSERT_EQ(first["success"], true) << first;
  EXPECT_EQ(first["upvote_count"], 1);
  EXPECT_EQ(balance(kBen), 99 * kCoin);
  // Five coins for Ada's article and one for Ben's upvote.
  EXPECT_EQ(bonds(), 6 * kCoin);
  // A second upvote is refused and takes nothing more.
  EXPECT_EQ(upvote(ben, "ART-ADA-000001")["error"], "ALREADY_UPVOTED");
  EXPECT_EQ(balance(kBen), 99 * kCoin);
  // An author may upvote her own article, and pays the same one-coin bond for it.
  EXPECT_EQ(upvote(ada, "ART-ADA-000001")["upvote_count"], 2);
  EXPECT_EQ(list(ben)["articles"][0]["upvote_count"], 2);

  auto cyd = connect(kCyd);
  const struct {
    const char* name;
    LinkPtr link;
    Json frame;
    const char* error;
  } refusals[] = {
      {"no coins", cyd, Json{{"type", "ACADEMY_UPVOTE"}, {"article_id", "ART-ADA-000001"}},
       "INSUFFICIENT_BALANCE"},
      {"unknown article", ben, Json{{"type", "ACADEMY_UPVOTE"}, {"article_id", "ART-NONE-0001"}},
       "ARTICLE_NOT_FOUND"},
      {"another voter", ben,
       Json{{"type", "ACADEMY_UPVOTE"}, {"article_id", "ART-ADA-000001"}, {"voter_id", kCyd}},
       "SENDER_MISMATCH"},
  };
  // Ben has already upvoted this article, yet naming Cyd as the voter gives SENDER_MISMATCH and
  // not ALREADY_UPVOTED, so the sender is checked before earlier votes are looked at.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto reply = ask(r.link, r.frame, "ACADEMY_UPVOTE_RESULT");
    EXPECT_EQ(reply["success"], false) << reply;
    EXPECT_EQ(reply["error"], r.error);
  }
  // As with reading, an upvote without an article id gets no reply, so ask() returns null.
  EXPECT_TRUE(ask(ben, Json{{"type", "ACADEMY_UPVOTE"}}, "ACADEMY_UPVOTE_RESULT").is_null());
  EXPECT_EQ(balance(kCyd), 0);
  // Five coins for the article, one from Ben and one from Ada. The refused upvotes added nothing.
  EXPECT_EQ(bonds(), 7 * kCoin);
  test::expectWholeSupply(db);
}

TEST_F(AcademyEngineTest, AConnectionWithoutASignedHelloIsRefused) {
  // Every HELLO the gateway accepts is signed today; the engine refuses on its own all the same.
  auto link = std::make_shared<FakeLink>(++nextId);
  // This session is built by hand and never greeted, so it has no citizen behind it. The test
  // calls the engine's handlers directly, because the frames have to reach them without passing
  // through the gateway.
  auto session = std::make_shared<Session>(link, std::chrono::steady_clock::time_point{});
  const Json frames[] = {publishFrame("ART-ANON-00001"),
                         Json{{"type", "ACADEMY_UPVOTE"}, {"article_id", "ART-ANON-00001"}}};
  academy.publish({session, frames[0], "ACADEMY_PUBLISH"});
  academy.upvote({session, frames[1], "ACADEMY_UPVOTE"});
  // Both replies are on the link as soon as the handlers return; the io context is not run in
  // between.
  ASSERT_EQ(link->sent.size(), 2u);
  for (const auto& reply : link->sent) {
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["error"], "SIGNATURE_REQUIRED");
  }
  EXPECT_EQ(bonds(), 0);
}

TEST_F(AcademyEngineTest, PeersGetWhatTheyLackAndPassNewArticlesOnOnce) {
  const Json record{{"article_id", "ART-PEER-000001"}, {"author_id", kCyd},
                    {"title", "From afar"},         {"body", std::string(80, 'y')},
                    {"category", "economy"},         {"created_at", now - 5000}};
  // The return value says whether the article was new. The first copy is stored and passed on,
  // while the second, from another node, returns false and is not sent again. That keeps an
  // article from circling the mesh for ever.
  EXPECT_TRUE(academy.receive(academy::kPeerArticle, Json{{"article", record}}, "node-b"));
  EXPECT_FALSE(academy.receive(academy::kPeerArticle, Json{{"article", record}}, "node-c"));
  ASSERT_EQ(broadcasts.size(), 1u);
  // The record came without an origin_node. The engine fills in the node that delivered it before
  // passing the article on.
  EXPECT_EQ(broadcasts[0].second["article"]["origin_node"], "node-b");
  auto broken = record;
  // The broken record gets an id of its own, so it is refused for the missing body and not as a
  // repeat of the first one.
  broken.erase("body");
  broken["article_id"] = "ART-PEER-000002";
  EXPECT_FALSE(academy.receive(academy::kPeerArticle, Json{{"article", broken}}, "node-b"));
  EXPECT_EQ(list(ada)["articles"].size(), 1u);

  // A peer just met hears our ids, asks for those it lacks and gets each whole.
  const auto bodies = academy.syncBodies();
  // One body is enough for the single stored id. The call returns a list, so a caller has to send
  // every element of it.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["ids"], Json::array({"ART-PEER-000001"}));
  academy.receive(academy::kPeerHave,
                  Json{{"ids", Json::array({"ART-PEER-000001", "ART-ELSEWHERE-1", "bad id"})}},
                  "node-c");
  // Of the three ids offered, the first is stored already and the last contains a space, so it is
  // no valid article id. Only the one in the middle is asked for, and only from the node that
  // offered it.
  ASSERT_EQ(sentTo.size(), 1u);
  EXPECT_EQ(sentTo[0].first, "node-c ACADEMY_WANT");
  EXPECT_EQ(sentTo[0].second["ids"], Json::array({"ART-ELSEWHERE-1"}));
  // The answer to a request goes to the asking node alone, through `sentTo`, with the full body in
  // it.
  academy.receive(academy::kPeerWant, Json{{"ids", Json::array({"ART-PEER-000001"})}}, "node-c");
  ASSERT_EQ(sentTo.size(), 2u);
  EXPECT_EQ(sentTo[1].first, "node-c ACADEMY_ARTICLE");
  EXPECT_EQ(sentTo[1].second["article"]["body"], std::string(80, 'y'));
}

TEST_F(AcademyEngineTest, AnUpvoteFromAnotherNodeArrivesWithItsBond) {
  // Each bond travels with its citizen's signed request, which the other node checks with the
  // keys it holds for them.
  std::map<std::string, crypto::Ed25519KeyPair> keys{{kAda, crypto::ed25519Generate()},
                                                      {kBen, crypto::ed25519Generate()}};
  // The timestamp is set before signing, so that the signature covers it; the nonce and the
  // signature are added afterwards from the result. Changing any other field after this call would
  // break the signature. The signer must have an entry in `keys`, or at() throws.
  auto signedBy = [&](const std::string& id, Json frame) {
    frame["timestamp"] = now;
    const auto signature = protocol::signFrame(frame, id, 1, keys.at(id).seed, now);
    frame["nonce"] = signature->nonce;
    frame["signature"] = signature->signature;
    return frame;
  };
  ASSERT_EQ(ask(ada, signedBy(kAda, publishFrame("ART-ADA-000001")),
                "ACADEMY_PUBLISH_RESULT")["success"],
            true);
  // Ben upvotes on this node; a second node with the same ledger redoes the event.
  ASSERT_EQ(ask(ben, signedBy(kBen, Json{{"type", "ACADEMY_UPVOTE"}, {"article_id", "ART-ADA-000001"}}),
                "ACADEMY_UPVOTE_RESULT")["success"],
            true);
  // Row order is the order of writing: first the article's bond, then the upvote's. The second
  // node applies them in that order. Exactly two rows also shows that enrolling the citizens wrote
  // no ledger event.
  const auto events = db.query("SELECT event_id FROM ledger_events ORDER BY rowid");
  ASSERT_EQ(events.size(), 2u);

  test::TempDir otherDir;
  auto other = sqlite::Database::open(otherDir.path() / "node.db");
  prepare(other);
  replication::ensureReplicationSchema(other);
  // The other node must know both public keys to check the signed requests, and both wallets must
  // hold coins, or the bonds could not be taken from them.
  for (const auto& id : {kAda, kBen}) {
    other.execute("INSERT INTO citizens (quendal_id, public_key) VALUES (?1, ?2)", id,
                  crypto::toHex(keys.at(id).publicKey));
    ledger::createWallet(other, id, now);
    // The 100 coins are taken from the enrolment pool and not simply credited. Coins from nowhere
    // would make the supply check at the end of the test fail.
    ledger::creditWallet(other, id, ledger::takeFromPool(other, ledger::kEnrollmentPool,
                                                         100 * kCoin, now), now);
  }
  replication::RecordAppliers appliers;
  // Connects the generic replication code to the academy: the ledger entry carries an upvote
  // record, and this function stores it. The engine's false becomes Refused, which the loop below
  // would report.
  appliers[std::string(academy::kUpvoteRecords)] = [](sqlite::Database& d, const Json& r) {
    return AcademyEngine::applyUpvoteRecord(d, r) ? replication::ApplyResult::Applied
                                                  : replication::ApplyResult::Refused;
  };
  for (const auto& event : events) {
    const auto entry = replication::readEntry(db, json::getString(event, "event_id"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(replication::applyEntry(other, *entry, appliers), replication::ApplyResult::Applied);
  }
  EXPECT_EQ(ledger::readWallet(other, kBen)->balanceSeeds, 99 * kCoin);
  EXPECT_EQ(test::poolSeeds(other, ledger::kBondsPool), 6 * kCoin);
  // No article message is delivered to the second node in this test, so the upvote is counted
  // there by article id alone. An upvote may therefore arrive before its article.
  EXPECT_EQ(academy::AcademyStore(other).upvoteCount("ART-ADA-000001"), 1);
  EXPECT_TRUE(academy::AcademyStore(other).hasUpvoted("ART-ADA-000001", kBen));
  test::expectWholeSupply(other);
}

TEST_F(AcademyEngineTest, TheCertificationStatusReadsThePioneerTables) {
  // Every request goes over Ada's connection, including the later one about Ben, so a citizen may
  // read another's status. The type is set here, and the caller supplies the rest.
  const auto status = [&](Json frame) {
    frame["type"] = "PIONEER_GET_STATUS";
    return ask(ada, frame, "PIONEER_STATUS_RESULT");
  };
  EXPECT_EQ(status(Json::object())["error"], "MISSING_QUENDAL_ID");
  const auto fresh = status(Json{{"quendal_id", kAda}});
  ASSERT_EQ(fresh["success"], true) << fresh;
  EXPECT_EQ(fresh["is_pioneer"], false);
  EXPECT_TRUE(fresh["rank"].is_null());
  // A citizen without any record gets all three tracks as false, not an empty object. The same
  // values appear under both `certs` and `certifications`, so a change to one must be made to the
  // other.
  const Json none{{"relay_engineer", false},
                  {"enrollment_agent", false},
                  {"protocol_specialist", false}};
  EXPECT_EQ(fresh["certs"], none);
  EXPECT_EQ(fresh["certifications"], none);
  EXPECT_EQ(fresh["pool_remaining"], 2'500'000 * kCoin);

  // Ben holds one track, failed another twice lately and once long ago.
  academy::PioneerStore::ensureSchema(db);
  db.execute(
      "INSERT INTO pioneers (quendal_id, pioneer_code, rank, enrollment_agent_at) "
      "VALUES (?1, 'PI-1A2B3C4D', 'pioneer', ?2)",
      kBen, now - 1000);
  // Failures one hour, two hours and 72 hours old. The last one lies outside the 48-hour window,
  // so failed_count below is 2 and not 3.
  for (const auto startedAgo : {3'600'000LL, 7'200'000LL, 72 * 3'600'000LL}) {
    db.execute(
        "INSERT INTO pioneer_attempts (quendal_id, specialisation, started_at, submitted_at, "
        "score, passed) VALUES (?1, 'relay_engineer', ?2, ?2, 40, 0)",
        kBen, now - startedAgo);
  }
  // This local `ben` is the status reply and hides the fixture's link of the same name until the
  // end of the test.
  const auto ben = status(Json{{"quendal_id", kBen}});
  EXPECT_EQ(ben["is_pioneer"], true);
  EXPECT_EQ(ben["rank"], "pioneer");
  EXPECT_EQ(ben["pioneer_code"], "PI-1A2B3C4D");
  EXPECT_EQ(ben["certifications"]["enrollment_agent"], true);
  EXPECT_EQ(ben["certs"]["relay_engineer"], false);
  EXPECT_EQ(ben["enrollment_agent_at"], now - 1000);
  EXPECT_TRUE(ben["relay_engineer_at"].is_null());
  EXPECT_EQ(ben["assessment_attempts"]["relay_engineer"]["failed_count"], 2);
  // The newest attempt counts as the last one, here the one from an hour ago. The counts are read
  // once from `assessment_attempts` and once from `attempts_by_spec`, which carry the same kind of
  // entry.
  EXPECT_EQ(ben["attempts_by_spec"]["relay_engineer"]["last_attempt"], now - 3'600'000);
  // A track that was never tried still has an entry, with a count of zero.
  EXPECT_EQ(ben["attempts_by_spec"]["protocol_specialist"]["failed_count"], 0);
}

}  // namespace
}  // namespace mox::node
