// The citizen gateway and public HTTP of the real mox-node binary, driven over TLS with the
// mox-probe tool (built next to the node).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "common/json/json.h"
#include "support/http_client.h"
#include "support/node_process.h"
#include "support/probe_run.h"

namespace mox::node {
namespace {

using json::Json;
using test::ofType;
using test::shellQuote;
using namespace std::chrono_literals;

// Starts one node process for the whole suite and tests it from outside, through the probe's
// printed JSON lines, an openssl client and HTTP requests. A gateway test picks probe arguments,
// collects the parsed lines and filters them by type. Tests that need a known identity make a
// fresh phrase and derive the expected id from it here, so the node's answer is compared with a
// value computed apart from it. The node and its data directory outlive each single test, so what
// one test leaves in the node is still there for the next.
std::string newPhrase() {
  return ids::Bip39::entropyToMnemonic(crypto::randomBytes(16));
}

// The space added to the phrase flushes the last word: "ab cd" becomes "ab cd ", which pushes ab
// at the first space and cd at the added one. Empty words are skipped, so doubled spaces do no
// harm.
std::string idOf(const std::string& phrase) {
  std::vector<std::string> words;
  std::string word;
  for (char c : phrase + " ") {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return ids::Bip39::mnemonicToQuendalId(words);
}

class GatewayProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<test::TempDir>();
    // The directory has to exist first, because the node's data path lies inside it. The tests
    // read the ports passed here to reach the node.
    node = test::startNode(MOX_NODE_EXECUTABLE, dir->path() / "data", dir->path(), ports);
    // A zero wait gives no extra time: the line is expected in the output once startNode has
    // returned.
    ASSERT_TRUE(node->waitForLine("Node running", 0s)) << node->output();
  }
  static void TearDownTestSuite() {
    // The node goes before the directory that holds its data, so the files are not removed under a
    // running process.
    node.reset();
    dir.reset();
  }

  static std::string probeCommand(const std::vector<std::string>& args) {
    return test::probeCommand(MOX_NODE_EXECUTABLE, ports.moxPort, "", args);
  }
  // Runs the probe against the node; every line it printed, parsed.
  static std::vector<Json> probe(const std::vector<std::string>& args) {
    // Blocks until the probe has ended, so the arguments must lead to an end: an --until type that
    // arrives, a --wait that runs out or a close by the node.
    return test::ProbeRun(probeCommand(args)).join();
  }
  static Json last(const std::vector<Json>& lines) { return lines.empty() ? Json() : lines.back(); }

  // Static because the suite's set-up runs without a fixture object, and gtest builds a new object
  // for each test.
  static inline test::NodePorts ports;
  static inline std::unique_ptr<test::TempDir> dir;
  static inline std::unique_ptr<test::NodeProcess> node;
};

TEST_F(GatewayProcessTest, SignedHelloIsAcknowledgedAndRequestsAnswered) {
  const auto phrase = newPhrase();
  const auto lines = probe({"--phrase", phrase, "--send", R"({"type":"BALANCE_QUERY"})", "--until",
                            "MOX_BALANCE_RESULT"});
  ASSERT_EQ(ofType(lines, "RELAY_HELLO").size(), 1u);
  const auto acks = ofType(lines, "HELLO_ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["quendal_id"], idOf(phrase));
  const auto nodeIdLine = node->waitForLine("Node ID: ", 1s).value_or("");
  // Ties the acknowledgement to this very process, which printed its own id at start-up.
  EXPECT_NE(nodeIdLine.find(acks[0]["node_id"].get<std::string>()), std::string::npos);
  const auto balance = ofType(lines, "MOX_BALANCE_RESULT");
  ASSERT_EQ(balance.size(), 1u);
  // The phrase is new, so its citizen was never enrolled; this error is the proper answer and
  // shows that the request was handled.
  EXPECT_EQ(balance[0]["error"], "NOT_ENROLLED");
}

// What the TLS client prints about one connection to the gateway, offering the session in
// `sessionIn` when given and keeping the one it gets in `sessionOut`.
std::string tlsConnection(std::uint16_t port, const std::string& sessionOut,
                          const std::string& sessionIn = {}) {
  // A plain HTTP request, which the node refuses and then closes: by then the tickets that
  // follow the handshake have arrived.
  std::string command = "printf 'GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' | timeout 20 "
                        "openssl s_client -ign_eof -connect 127.0.0.1:" +
                        std::to_string(port) + " -sess_out " + shellQuote(sessionOut);
  if (!sessionIn.empty()) command += " -sess_in " + shellQuote(sessionIn);
  // Joins stderr to stdout, so diagnostics also reach the text that a failing test prints.
  command += " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    // An int keeps EOF apart from a byte of value 0xFF, which a char could confuse with it.
    for (int c; (c = std::fgetc(pipe)) != EOF;) out += static_cast<char>(c);
    ::pclose(pipe);
  }
  return out;
}

// A returning app offers the session ticket it was given and skips the certificate's signature.
TEST_F(GatewayProcessTest, AReturningConnectionResumesItsTlsSession) {
  const auto first = dir->path() / "first.session";
  const auto second = dir->path() / "second.session";
  const auto fresh = tlsConnection(ports.moxPort, first.string());
  ASSERT_NE(fresh.find("New, TLSv1.3"), std::string::npos) << fresh;
  ASSERT_TRUE(std::filesystem::exists(first)) << fresh;
  // The second run writes its session to another file, so the one it offers is left alone.
  const auto again = tlsConnection(ports.moxPort, second.string(), first.string());
  EXPECT_NE(again.find("Reused, TLSv1.3"), std::string::npos) << again;
}

TEST_F(GatewayProcessTest, EachRefusalClosesWithItsCode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* reason;
  };
  // The last row opens nine connections with no HELLO to run into the connection limit. Its wait
  // of 2000 ms stays far below the thirty-second HELLO time-out, so 4001 cannot come first.
  const std::vector<Case> cases{
      {{"--hello", "unsigned"}, 4003, "HELLO_MISSING_FIELDS"},
      {{"--hello", "stale"}, 4004, "HELLO_STALE_TIMESTAMP"},
      {{"--hello", "bad-signature"}, 4005, "HELLO_INVALID_SIGNATURE"},
      {{"--hello", "none", "--connections", "9", "--wait", "2000"}, 4029, "TOO_MANY_CONNECTIONS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto lines = probe(c.args);
    const auto closed = last(lines);
    EXPECT_EQ(closed["_probe"], "closed");
    EXPECT_EQ(closed["code"], c.code);
    EXPECT_EQ(closed["reason"], c.reason);
    EXPECT_TRUE(ofType(lines, "HELLO_ACK").empty());
    // Only the stale case also expects an ERROR frame ahead of the close, with the node's time as
    // an integer.
    if (c.code == 4004) {
      const auto errors = ofType(lines, "ERROR");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["code"], "HELLO_STALE_TIMESTAMP");
      EXPECT_TRUE(errors[0]["node_time"].is_number_integer());
    }
  }
}

TEST_F(GatewayProcessTest, RequestSentAheadOfTheHelloWaitsForIt) {
  const auto phrase = newPhrase();
  const auto lines = probe({"--phrase", phrase, "--hello", "last", "--send",
                            R"({"type":"LEDGER_SYNC_REQUEST"})", "--wait", "1500"});
  std::vector<std::string> types;
  for (const auto& line : lines) {
    // Lines without a type are left out, so the list compared below holds just the typed ones, in
    // order of arrival. An answer ahead of HELLO_ACK or an additional ERROR would break the match.
    if (line.contains("type")) types.push_back(json::getString(line, "type"));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"RELAY_HELLO", "HELLO_ACK", "LEDGER_SYNC_RESPONSE"}));
  EXPECT_EQ(ofType(lines, "LEDGER_SYNC_RESPONSE").at(0)["quendal_id"], idOf(phrase));
  // Still open: the probe ended on its own wait, not on a close.
  EXPECT_NE(last(lines)["_probe"], "closed") << last(lines);
}

// The probe's wait of 40 s outlasts the time-out by ten, so the node's close should end the run.
// Expect this test to take about half a minute.
TEST_F(GatewayProcessTest, ConnectionWithoutHelloClosesAfterThirtySeconds) {
  // A request waits for a HELLO that never comes: unanswered, and the time-out still closes.
  const auto lines =
      probe({"--hello", "none", "--send", R"({"type":"BALANCE_QUERY"})", "--wait", "40000"});
  EXPECT_TRUE(ofType(lines, "MOX_BALANCE_RESULT").empty());
  const auto closed = last(lines);
  EXPECT_EQ(closed["code"], 4001);
  EXPECT_EQ(closed["reason"], "HELLO_TIMEOUT");
}

TEST_F(GatewayProcessTest, FloodOfFramesIsRateLimited) {
  const auto lines = probe({"--send", R"({"type":"PING"})", "--repeat", "30", "--wait", "1500"});
  const auto pongs = ofType(lines, "PONG");
  const auto errors = ofType(lines, "ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_LE(pongs.size(), 20u);
  // Every frame gets exactly one reply, a PONG or an error. With at most 20 PONGs out of 30
  // frames, at least 10 must be errors; the exact split is left open.
  EXPECT_EQ(pongs.size() + errors.size(), 30u);
  for (const auto& e : errors) {
    EXPECT_EQ(e["code"], "RATE_LIMITED");
    EXPECT_EQ(e["msg"], "Slow down");
  }
}

TEST_F(GatewayProcessTest, WatcherHearsWhenTheWatchedCitizenConnects) {
  const auto watcher = newPhrase();
  const auto watched = newPhrase();
  const Json watch{{"type", "WATCH_ADD"}, {"watching_quendal_id", idOf(watched)}};
  // The PONG comes back only after the node has handled the watch in front of it.
  test::ProbeRun watching(
      probeCommand({"--phrase", watcher, "--send", json::compact(watch), "--send",
                    R"({"type":"PING"})", "--wait", "15000", "--until", "CITIZEN_ONLINE"}));
  // The watch must be in place before the watched citizen connects, or the event could be missed.
  // That is why this probe keeps running while a second one connects.
  ASSERT_TRUE(watching.waitFor("PONG", 15s));
  const auto other = probe({"--phrase", watched, "--wait", "300"});
  // Tells a failed connection of the watched citizen apart from a notice that was never sent.
  ASSERT_EQ(ofType(other, "HELLO_ACK").size(), 1u);
  // Joining before the other probe has run would only sit out the 15 s wait with no event to see.
  const auto lines = watching.join();
  const auto online = ofType(lines, "CITIZEN_ONLINE");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0]["quendal_id"], idOf(watched));
}

TEST_F(GatewayProcessTest, RelayPoolIsSignedByTheNode) {
  const auto answer = test::httpRequest(ports.httpPort, "GET", "/relay-pool");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type").value_or(""), "application/json");
  EXPECT_NE(answer.header("cache-control").value_or("").find("max-age=60"), std::string::npos);
  const auto body = json::parse(answer.body);
  ASSERT_TRUE(body);
  std::ifstream in(dir->path() / "data" / "node_identity.pub");
  std::string publicHex;
  in >> publicHex;
  const auto publicKey = crypto::fromHex(publicHex);
  ASSERT_TRUE(publicKey);
  // The signer is the hash of the decoded key bytes, not of their hex text.
  EXPECT_EQ((*body)["signer"], crypto::sha256Hex(*publicKey));
  EXPECT_EQ((*body)["signer_public_key"], publicHex);
  // The signature covers the payload's exact text as it appears in the answer.
  const auto start = answer.body.find("{", 1);
  // The search for the start skips the outer brace, and sig must directly follow the payload. In
  // {"payload":{"a":1},"sig":"x"} start is 11 and end is 18, so the slice is the 7 characters
  // {"a":1}.
  const auto end = answer.body.find(",\"sig\":");
  const auto payloadText = answer.body.substr(start, end - start);
  // Shows that the slice is the whole payload and that the node sent it in compact form, before
  // the signature is checked against it.
  EXPECT_EQ(payloadText, json::compact((*body)["payload"]));
  const auto signature = crypto::fromHex((*body)["sig"].get<std::string>());
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::ed25519Verify(*publicKey, crypto::asBytes(payloadText), *signature));
  EXPECT_EQ((*body)["payload"]["node_count"], 0);
  // With a count of zero, nodes must still be an array, not null or absent.
  EXPECT_TRUE((*body)["payload"]["nodes"].is_array());
}

TEST_F(GatewayProcessTest, EconomySnapshotHoldsTheSupplyInvariant) {
  const auto answer = test::httpRequest(ports.httpPort, "GET", "/economy/snapshot");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("access-control-allow-origin").value_or(""), "*");
  const auto body = json::parse(answer.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["schema"], "mox-economy-snapshot-v3");
  // The cap is counted in seeds: 50,000,000,000,000 seeds for the 50M in the note makes 1,000,000
  // seeds to one whole unit.
  EXPECT_EQ((*body)["supply_cap_seeds"], 50'000'000'000'000);
  EXPECT_EQ((*body)["invariant"]["ok"], true);
  EXPECT_EQ((*body)["invariant"]["note"], "Total network supply within 50M cap");
  // The grand total must equal the cap exactly; staying below it is not enough here.
  EXPECT_EQ((*body)["invariant"]["grand_total_seeds"], 50'000'000'000'000);
  EXPECT_FALSE((*body)["pools"].empty());
}

}  // namespace
}  // namespace mox::node
