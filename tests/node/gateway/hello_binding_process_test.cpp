// A citizen's signed HELLO opens the one node it names, once: a copy captured on one node opens
// no session on another, nor on the same node after a restart, and the old form that named no
// node is refused everywhere. Real nodes, greeted through mox-probe.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/protocol/envelope.h"
#include "common/util/time.h"
#include "support/probe_node.h"

namespace mox::node {
namespace {

using json::Json;
using Node = test::ProbeNode;
using Citizen = test::ProbeCitizen;
using namespace std::chrono_literals;

// A HELLO as the citizen's app signs it: over `text`.
Json helloSigned(const Citizen& c, std::int64_t timestamp, const std::string& text) {
  const auto signature = crypto::ed25519Sign(c.seed, crypto::asBytes(text));
  return Json{{"type", "HELLO"},
              {"quendal_id", c.id},
              {"public_key", c.keyHex},
              {"timestamp", timestamp},
              {"signature", crypto::toHex(*signature)},
              {"version", "1.0.0"}};
}
Json helloFor(const Citizen& c, std::int64_t timestamp, const std::string& nodeId) {
  return helloSigned(c, timestamp,
                     protocol::helloSignedText(c.id, std::to_string(timestamp), nodeId));
}

// Whether `hello`, sent as it is, opened a session at `node`.
bool opens(const Node& node, const Citizen& c, const Json& hello) {
  const auto lines = test::ProbeRun(node.command(c, {"--hello", "none", "--wait", "4000", "--until",
                                                     "HELLO_ACK", "--send", json::compact(hello)}))
                         .join();
  return !test::ofType(lines, "HELLO_ACK").empty();
}

TEST(HelloBindingProcessTest, ACapturedHelloOpensNoOtherNodeAndNoSecondRun) {
  test::TempDir dirA, dirB;
  Node a(dirA.path());
  Node b(dirB.path());
  const auto c = Citizen::make();

  // The node names itself in its greeting, and the probe signs for it.
  const auto greeted = test::ProbeRun(a.command(c, {"--wait", "4000", "--until", "HELLO_ACK"})).join();
  const auto relayHello = test::ofType(greeted, "RELAY_HELLO");
  ASSERT_EQ(relayHello.size(), 1u);
  EXPECT_EQ(json::getString(relayHello[0], "node_id"), a.nodeId());
  EXPECT_EQ(test::ofType(greeted, "HELLO_ACK").size(), 1u);

  const auto now = util::nowMs();
  const auto captured = helloFor(c, now, a.nodeId());
  EXPECT_TRUE(opens(a, c, captured));   // its genuine use, where it was captured
  EXPECT_FALSE(opens(b, c, captured));  // bound to a
  EXPECT_TRUE(opens(b, c, helloFor(c, now + 1, b.nodeId())));
  EXPECT_FALSE(opens(a, c, helloSigned(c, now + 2, c.id + ":" + std::to_string(now + 2))))
      << "the old form names no node";

  a.stop();
  a.start();
  EXPECT_FALSE(opens(a, c, captured)) << "a restart forgets no greeting still fresh";
  EXPECT_TRUE(opens(a, c, helloFor(c, util::nowMs(), a.nodeId())));
}

}  // namespace
}  // namespace mox::node
