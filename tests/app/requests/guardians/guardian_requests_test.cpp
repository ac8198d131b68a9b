// The guardian requests against the real mox-node: the enrolled-citizen check and the list,
// a guardian's approval, and a new device without an identity that opens a recovery, follows
// it and signs in with its new key once two guardians approved.

#ifdef MOX_NODE_EXECUTABLE

#include <algorithm>

#include "common/protocol/guardian_recovery.h"
#include "requests/guardian_requests.h"
#include "requests/wallet/requests_fixture.h"

namespace mox::requeststest {
namespace {

using sdk::GuardianRequests;
using sdk::WalletRequests;

// Plays both sides of a recovery. In the first test the app is signed in as a guardian and the
// probe stands for the new device; in the second the app is the new device and the probe approves
// for the guardians. Guardians are named before a recovery opens, and the recovery code ties the
// opening, the approvals and the status queries together across separate connections.
class GuardianRequestsTest : public RequestsNodeFixture {
 protected:
  // Only the random part needs uppercasing, as the prefix is already in capitals. A fresh code for
  // each call keeps recoveries from colliding on the node.
  static QString newCode() {
    return QStringLiteral("RECOVERY-") + QString::fromStdString(crypto::randomHex(8)).toUpper();
  }
};

TEST_F(GuardianRequestsTest, ACitizenChecksNamesListsAndApprovesAsAGuardian) {
  const auto me = enrolled();
  const auto friendly = enrolled();
  const auto silent = enrolled();  // enrolled, but never greeted with a messaging key
  const auto other = enrolled();
  // Without this greeting `friendly` would fail the check below just as `silent` does.
  greetWithMessagingKey(friendly);
  // Gives `me` an entry under "guarding" and the right to approve the recovery further down.
  nameGuardians(other, {me, friendly});
  signIn(me);

  EXPECT_TRUE(run(GuardianRequests::isEnrolledCitizen(friendly.id)));
  EXPECT_TRUE(run(GuardianRequests::isEnrolledCitizen(QStringLiteral(" ") + friendly.id)));
  EXPECT_FALSE(run(GuardianRequests::isEnrolledCitizen(QStringLiteral("MOX-0000000000000000"))));
  // Enrollment alone is not enough: the answer is also false for an enrolled citizen who has
  // published no messaging key.
  EXPECT_FALSE(run(GuardianRequests::isEnrolledCitizen(silent.id)));

  const auto added = run(WalletRequests::addGuardian(me.id, friendly.id));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ((*added)["success"], true) << *added;
  // A refusal is still an answer, so the optional holds a value and the reason stands in its
  // "error" field.
  const auto unknown =
      run(WalletRequests::addGuardian(me.id, QStringLiteral("MOX-0000000000000000")));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ((*unknown)["error"], "GUARDIAN_NOT_ENROLLED");
  // The list runs both ways: "guardians" are those `me` named, "guarding" those who named `me`.
  // One guardian also shows that the refused addition left no entry.
  const auto listed = run(GuardianRequests::listGuardians(me.id));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)["guardians"].size(), 1u) << *listed;
  EXPECT_EQ((*listed)["guardians"][0]["guardian_id"], friendly.sid());
  ASSERT_EQ((*listed)["guarding"].size(), 1u);
  EXPECT_EQ((*listed)["guarding"][0]["citizen_id"], other.sid());

  // `other` lost the phrase: a new device opens the recovery, `me` approves it.
  const auto code = newCode();
  // The probe skips the handshake because the device has no identity to greet with.
  const auto opened = probe(
      Citizen::make(), {"--hello", "none", "--until", "GUARDIAN_RECOVERY_INIT_RESULT", "--send",
                        json::compact(*protocol::guardianRecoveryRequest(
                            code.toStdString(), crypto::randomBytes(32)))});
  ASSERT_EQ(ofType(opened, "GUARDIAN_RECOVERY_INIT_RESULT").size(), 1u);
  const auto approved = run(GuardianRequests::approveRecovery(code, other.id));
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ((*approved)["success"], true) << *approved;
  EXPECT_EQ((*approved)["approvals_received"], 1);
  // The opening request names no citizen. Once the code has an approval for `other`, approving the
  // same code for `friendly` is a mismatch.
  const auto wrong = run(GuardianRequests::approveRecovery(code, friendly.id));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ((*wrong)["error"], "CITIZEN_MISMATCH");
}

TEST_F(GuardianRequestsTest, ANewDeviceFollowsItsRecoveryAndSignsInWithItsNewKey) {
  const auto citizen = enrolled();
  const auto g1 = enrolled();
  const auto g2 = enrolled();
  nameGuardians(citizen, {g1, g2});

  // What the node pushes to the device, as the recovery screen hears it.
  std::vector<Json> heard;
  // Declared after `heard`, so it is destroyed first and the connection ends before the vector it
  // writes to.
  QObject context;
  // Connected before the recovery opens, so no push is missed. Other frames are filtered out,
  // which lets heard.back() mean the latest push.
  QObject::connect(
      &RelayConnector::streams(), &sdk::RelayStreams::messageStream, &context,
      [&](const Json& frame) {
        const auto type = json::getString(frame, "type");
        if (type == "GUARDIAN_APPROVAL_UPDATE" || type == "GUARDIAN_RECOVERY_COMPLETE") {
          heard.push_back(frame);
        }
      });
  auto heardOf = [&](const std::string& type) {
    return static_cast<int>(std::count_if(heard.begin(), heard.end(), [&](const Json& f) {
      return json::getString(f, "type") == type;
    }));
  };

  // A device with no identity: connected, no handshake.
  platform::Preferences::setString(QStringLiteral("custom_node"), nodeAddress());
  ASSERT_TRUE(run(RelayConnector::connect())) << output();
  EXPECT_FALSE(RelayConnector::helloDone());
  const auto code = newCode();
  const auto seed = crypto::randomBytes(32);
  const QByteArray seedBytes(reinterpret_cast<const char*>(seed.data()),
                             static_cast<qsizetype>(seed.size()));
  // A seed must have 32 bytes: 31 give no value, and the code stays free for the proper request
  // that follows.
  EXPECT_FALSE(run(GuardianRequests::requestRecovery(code, seedBytes.left(31))).has_value());
  const auto opened = run(GuardianRequests::requestRecovery(code, seedBytes));
  ASSERT_TRUE(opened.has_value()) << output();
  EXPECT_EQ((*opened)["success"], true) << *opened;
  EXPECT_EQ((*opened)["status"], "open");

  EXPECT_EQ(approveByProbe(g1, code, citizen)["approvals_received"], 1);
  // The push arrives on the event loop, separately from the probe's own answer, so the loop has to
  // run until it is heard.
  ASSERT_TRUE(pumpUntil([&] { return heardOf("GUARDIAN_APPROVAL_UPDATE") == 1; }));
  EXPECT_EQ(heard.back()["approvals_received"], 1);
  const auto halfway = run(GuardianRequests::recoveryStatus(code));
  ASSERT_TRUE(halfway.has_value());
  EXPECT_EQ((*halfway)["approvals_received"], 1);
  // The device never sent this ID; the node knows it from the first guardian's approval.
  EXPECT_EQ((*halfway)["citizen_id"], citizen.sid());
  EXPECT_EQ(approveByProbe(g2, code, citizen)["status"], "complete");
  ASSERT_TRUE(pumpUntil([&] { return heardOf("GUARDIAN_RECOVERY_COMPLETE") == 1; }));
  // The node reports the public key that belongs to the device's seed, so the expected value is
  // derived from the seed and not compared with it.
  EXPECT_EQ(heard.back()["new_pub_key"], crypto::toHex(crypto::ed25519FromSeed(seed)->publicKey));
  EXPECT_EQ(heard.back()["citizen_id"], citizen.sid());
  const auto done = run(GuardianRequests::recoveryStatus(code));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["status"], "complete");
  EXPECT_EQ((*done)["approvals_received"], 2);

  // The device takes the new key as the citizen's identity: the node welcomes it.
  RelayConnector::setSuppressReconnect(true);
  // Reconnecting is suppressed first, or the drop could bring the connection back without the new
  // identity. It is allowed again before signing in.
  run(RelayConnector::disconnect());
  RelayConnector::setSuppressReconnect(false);
  // The copy keeps the citizen's ID and changes only the seed, so the balance below shows that the
  // account outlived its old key.
  auto recovered = citizen;
  recovered.seedHex = QString::fromStdString(crypto::toHex(seed));
  signIn(recovered);
  EXPECT_EQ(run(WalletRequests::queryBalance(citizen.id)), kReward);
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
