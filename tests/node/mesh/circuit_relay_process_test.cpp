// A node that cannot be reached from outside is fronted by a real peer node: its relay list
// offers it, and a citizen who greets the front naming it is answered by the hidden node.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json.h"
#include "support/mesh_node.h"
#include "support/probe_citizen.h"
#include "support/probe_run.h"

namespace mox::node::mesh {
namespace {

using json::Json;
using ::mox::test::eventually;
using ::mox::test::MeshNode;
using ::mox::test::ofType;
using ::mox::test::ProbeCitizen;
using namespace std::chrono_literals;

TEST(CircuitRelayProcessTest, ACitizenReachesAFrontedNodeThroughItsRelay) {
  MeshNode front;
  MeshNode hidden({&front});
  hidden.settings["MOX_FORCE_REACHABILITY"] = "circuit-relay-unverified";
  front.start();
  hidden.start();
  ASSERT_TRUE(hidden.meets({&front}, 30s)) << hidden.output();
  const auto alice = ProbeCitizen::make();

  // The front's relay list offers the hidden node, reached through the front's address.
  Json offered;
  EXPECT_TRUE(eventually(
      [&] {
        const auto list =
            front.send(alice, Json{{"type", "RELAY_LIST_REQUEST"}}, "RELAY_LIST_RESPONSE");
        for (const auto& relay : list.value("relays", Json::array())) {
          if (json::getString(relay, "target_node_id") == hidden.nodeId) offered = relay;
        }
        return !offered.is_null();
      },
      20s));
  EXPECT_EQ(offered["relayed"], true) << offered;
  EXPECT_EQ(offered["via"], "node_" + front.nodeId.substr(0, 12)) << offered;

  // Greeting the front with the hidden node's id: the hidden node answers everything.
  const auto piped =
      front.probe(alice, {"--target-node", hidden.nodeId, "--until", "NODE_STATS_RESULT", "--send",
                          json::compact(Json{{"type", "NODE_STATS"}})});
  const auto ack = ofType(piped, "HELLO_ACK");
  const auto stats = ofType(piped, "NODE_STATS_RESULT");
  ASSERT_EQ(ack.size(), 1u) << Json(piped);
  ASSERT_EQ(stats.size(), 1u) << Json(piped);
  EXPECT_EQ(ack[0]["node_id"], hidden.nodeId);
  EXPECT_EQ(stats[0]["node_id"], hidden.nodeId);

  // Without a target the front answers itself; a greeting signed for a node not fronted there
  // opens nothing at the front.
  const auto direct = ofType(front.probe(alice, {"--until", "HELLO_ACK"}), "HELLO_ACK");
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0]["node_id"], front.nodeId);
  EXPECT_TRUE(ofType(front.probe(alice, {"--wait", "3000", "--until", "HELLO_ACK",
                                         "--target-node", std::string(64, 'e')}),
                     "HELLO_ACK")
                  .empty());
}

}  // namespace
}  // namespace mox::node::mesh
