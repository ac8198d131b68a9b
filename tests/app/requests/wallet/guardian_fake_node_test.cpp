// Guardian nomination against a scripted node that answers with the node's field names (the
// real node's guardian service comes later).

#include "relay/fake_node.h"
#include "requests/wallet/requests_fixture.h"

namespace mox::requeststest {
using mox::relaytest::FakeNode;
using mox::relaytest::SilentNode;
using mox::relaytest::frameName;
using mox::relaytest::sharedCertificate;
namespace {

using sdk::WalletRequests;

// Checks that the app passes a node's answer to a guardian nomination back unchanged, whether
// success or refusal. A fake node inside the test process replies to each GUARDIAN_ADD according
// to the guardian ID, so no real node is started.
class GuardianFakeNodeTest : public AppRequestsFixture {};

TEST_F(GuardianFakeNodeTest, NominationAndRefusalComeBackAsTheNodeSentThem) {
  FakeNode fake;
  // Installed before sign-in so that it is in place for the first nomination. Only one particular
  // guardian ID is refused; any other is accepted and echoed back.
  fake.onFrame = [](QWebSocket* client, const Json& frame) {
    if (frameName(frame) != "GUARDIAN_ADD") return;
    const auto guardian = json::getString(frame, "guardian_id");
    const Json answer = guardian == "MOX-FULL000000000000"
                            ? Json{{"success", false}, {"error", "GUARDIAN_LIMIT_REACHED"}}
                            : Json{{"success", true}, {"guardian_id", guardian}, {"ts", 7}};
    FakeNode::sendTo(client, protocol::nodeFrame("GUARDIAN_ADD_RESULT", answer));
  };
  const auto alice = Citizen::make();
  signInAt(alice, fake.hostPort());

  const auto added =
      run(WalletRequests::addGuardian(alice.id, QStringLiteral("MOX-1111222233334444")));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ((*added)["success"], true);
  EXPECT_EQ((*added)["guardian_id"], "MOX-1111222233334444");
  // Looks at what went over the wire: the frame must name the signed-in citizen as well as the
  // guardian.
  const auto sent = fake.framesNamed("GUARDIAN_ADD").at(0);
  EXPECT_EQ(sent["citizen_id"], alice.sid());
  EXPECT_EQ(sent["guardian_id"], "MOX-1111222233334444");

  const auto refused =
      run(WalletRequests::addGuardian(alice.id, QStringLiteral("MOX-FULL000000000000")));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(json::getString(*refused, "error"), "GUARDIAN_LIMIT_REACHED");
}

}  // namespace
}  // namespace mox::requeststest
