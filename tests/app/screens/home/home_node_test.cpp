// The home tab's balance against the real mox-node: a refresh asked for while one is on its way
// (coming back from paying, say) is not lost.

#ifdef MOX_NODE_EXECUTABLE

#include "common/protocol/codebook.h"
#include "home/home_logic.h"
#include "platform/background.h"
#include "requests/wallet/requests_fixture.h"
#include "support/widget_test.h"

namespace mox::requeststest {
namespace {

class HomeNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }
};

TEST_F(HomeNodeTest, ARefreshAskedForWhileOneIsOnItsWayFollowsIt) {
  const Citizen alice = enrolled();
  const Citizen bob = enrolled();
  signInWithWallet(alice);
  std::optional<qint64> shown;
  screens::HomeLogic home(alice.id, kReward, [&](qint64 seeds) { shown = seeds; });
  const QString answerLine =
      QStringLiteral("[RELAY RX] ") +
      QString::fromUtf8(std::string(*protocol::codeForReply("BALANCE_RESULT")).c_str());
  bool armed = true;
  // The hook goes before what it refers to, however the test ends.
  struct Unhook {
    std::function<void(const QString&)>& hook;
    ~Unhook() { hook = nullptr; }
  } unhook{onLine};
  onLine = [&](const QString& line) {
    if (!armed || line != answerLine) return;
    armed = false;
    // The answer to the first refresh is in but not yet read: Bob pays Alice meanwhile, and
    // Alice comes back from the send page, which asks for a refresh of its own.
    const Json pay{{"type", "MOX_TRANSFER"},         {"from_quendal_id", bob.sid()},
                   {"to_quendal_id", alice.sid()},   {"amount_seeds", 5 * kCoin},
                   {"tx_id", crypto::randomHex(16)}, {"tx_nonce", 1}};
    probe(bob, {"--send", json::compact(pay), "--until", "MOX_TRANSFER_RESULT"});
    home.returnedFrom(screens::HomeRoute::send);
  };
  platform::Background::detach(home.refreshBalance(), "TEST");
  ASSERT_TRUE(pumpUntil([&] { return !armed && !home.refreshing(); }, 30s)) << output();
  EXPECT_EQ(shown, kReward + 5 * kCoin);
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
