// The wallet's requests against the real mox-node: balance (a confirmed 0 included), transfers
// and every refusal the app can cause, the nonce heal and its single retry, history sync and
// payment requests.

#ifdef MOX_NODE_EXECUTABLE

#include <signal.h>

#include <QScopeGuard>

#include "common/protocol/codebook.h"
#include "platform/background.h"
#include "wallet/transaction_store.h"
#include "relay/fake_node.h"
#include "requests/wallet/requests_fixture.h"

namespace mox::requeststest {
using mox::relaytest::FakeNode;
using mox::relaytest::SilentNode;
using mox::relaytest::frameName;
using mox::relaytest::sharedCertificate;
namespace {

using platform::Preferences;
using sdk::WalletRequests;

class WalletRequestsTest : public RequestsNodeFixture {};

Json transferFrame(const Citizen& from, const Citizen& to, qint64 seeds, qint64 nonce,
                   const std::string& requestId = {}) {
  Json frame{{"type", "MOX_TRANSFER"},         {"from_quendal_id", from.sid()},
             {"to_quendal_id", to.sid()},      {"amount_seeds", seeds},
             {"tx_id", crypto::randomHex(16)}, {"tx_nonce", nonce}};
  if (!requestId.empty()) frame["payment_request_id"] = requestId;
  return frame;
}

// The answers of two balance queries; shared with the queries, which may outlive a failed test.
struct TwoAnswers {
  std::optional<qint64> first;
  std::optional<qint64> second;
  int done = 0;
};

QCoro::Task<void> askBalance(QString citizenId, std::shared_ptr<TwoAnswers> answers,
                             std::optional<qint64> TwoAnswers::*into) {
  (*answers).*into = co_await WalletRequests::queryBalance(std::move(citizenId));
  ++answers->done;
}

// What the diagnostic log says when a balance answer comes off the wire, before anyone reads it.
QString balanceAnswerLine() {
  return QStringLiteral("[RELAY RX] ") +
         QString::fromUtf8(std::string(*protocol::codeForReply("BALANCE_RESULT")).c_str());
}

TEST_F(WalletRequestsTest, TransfersAreRecordedAndABalanceOfZeroIsAnAnswer) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  signIn(alice);
  run(sdk::WalletEngine::initialise());
  EXPECT_EQ(run(WalletRequests::queryBalance(alice.id)), kReward);
  const auto full = run(WalletRequests::queryBalanceFull(alice.id));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(json::getInt(*full, "spendable_seeds"), kReward);
  EXPECT_EQ(json::getInt(*full, "locked_seeds"), 0);

  // Three transfers that leave exactly nothing: 999 coins (fee 0.999), 999 seeds, 1 seed.
  for (qint64 seeds : {999 * kCoin, qint64{999}, qint64{1}}) {
    const auto result =
        run(WalletRequests::transferWithNonceHeal(alice.id, bob.id, seeds, QStringLiteral("rent")));
    ASSERT_EQ(result["success"], true) << result;
    EXPECT_EQ(json::getString(result, "tx_hash").size(), 64u);
  }
  EXPECT_EQ(Preferences::getInt(WalletRequests::kTxNoncePreference), 3);
  const auto zero = run(WalletRequests::queryBalance(alice.id));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 0);
  EXPECT_EQ(run(sdk::WalletEngine::getBalance()), 0.0);

  // Each confirmed transfer is on the device, whoever waited for it.
  const auto records = run(sdk::TransactionStore::load());
  int sent = 0;
  for (const auto& r : records) {
    if (json::getString(r, "type") != "sent") continue;
    ++sent;
    EXPECT_EQ(json::getString(r, "counterparty_id"), bob.sid());
    EXPECT_EQ(json::getString(r, "memo"), "rent");
  }
  EXPECT_EQ(sent, 3);
  EXPECT_TRUE(hasLine("[TRANSFER] Primary relay responded: success=true"));

  // No answer is not a balance: the recorded figure stays.
  run(sdk::WalletEngine::updateBalance(5.0));
  RelayConnector::setSuppressReconnect(true);
  run(RelayConnector::disconnect());
  EXPECT_FALSE(run(WalletRequests::queryBalance(alice.id)).has_value());
  EXPECT_FALSE(run(WalletRequests::queryBalanceFull(alice.id)).has_value());
  EXPECT_EQ(run(sdk::WalletEngine::getBalance()), 5.0);
  const auto lost = run(WalletRequests::transferMox(alice.id, bob.id, 1, 4));
  EXPECT_EQ(lost, (Json{{"success", false}, {"error", "No response from any relay"}}));
  EXPECT_TRUE(hasLine("[TRANSFER] Primary relay timed out. Trying 0 pool relays..."));
}

TEST_F(WalletRequestsTest, EachRefusalComesBackUnchangedAndMovesNothing) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  signIn(alice);

  // A payment request of Alice's, announced and then paid by Bob.
  const QString requestId = QStringLiteral("REQ-%1-beef").arg(platform::Clock::nowMs());
  const qint64 expiresAt = platform::Clock::nowMs() + 30LL * 24 * 3'600'000;
  const auto created = run(WalletRequests::createPaymentRequest(
      3 * kCoin, expiresAt, QStringLiteral("tickets"), requestId, alice.id));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)["success"], true) << *created;
  EXPECT_EQ(json::getString(*created, "request_id"), requestId.toStdString());
  EXPECT_EQ(json::getInt(*created, "amount_seeds"), 3 * kCoin);
  EXPECT_EQ(json::getString(*created, "memo"), "tickets");
  // The node keeps it at most 720 hours, whatever the app asked for.
  EXPECT_LE(json::getInt(*created, "expires_at"), platform::Clock::nowMs() + 720LL * 3'600'000);
  EXPECT_EQ(json::getString(*created, "link").rfind("moxreq://", 0), 0u);
  auto paid =
      probe(bob, {"--send",
                  json::compact(transferFrame(bob, alice, 3 * kCoin, 1, requestId.toStdString())),
                  "--until", "MOX_TRANSFER_RESULT"});
  ASSERT_EQ(ofType(paid, "MOX_TRANSFER_RESULT").at(0)["success"], true);

  ASSERT_EQ(run(WalletRequests::transferMox(alice.id, bob.id, kCoin, 1))["success"], true);
  const auto before = run(WalletRequests::queryBalance(alice.id));
  ASSERT_TRUE(before.has_value());

  struct Case {
    const char* error;
    QString sender;
    QString recipient;
    qint64 seeds;
    qint64 nonce;
    QString requestId;
    Json extra;
  };
  const QString unknown = QStringLiteral("MOX-0000000000000000");
  const std::vector<Case> cases{
      {"MISSING_FIELDS", alice.id, bob.id, 0, 2, {}, Json::object()},
      {"SENDER_MISMATCH", bob.id, alice.id, kCoin, 2, {}, Json::object()},
      {"INVALID_AMOUNT", alice.id, bob.id, -5, 2, {}, Json::object()},
      {"PAYMENT_REQUEST_ALREADY_PAID", alice.id, bob.id, kCoin, 2, requestId, Json::object()},
      {"NONCE_ALREADY_USED", alice.id, bob.id, kCoin, 1, {}, Json{{"expected_nonce", 2}}},
      {"NONCE_FUTURE", alice.id, bob.id, kCoin, 7, {}, Json{{"expected_nonce", 2}}},
      {"INSUFFICIENT_BALANCE", alice.id, bob.id, 5 * kReward, 2, {}, Json::object()},
      {"RECIPIENT_NOT_FOUND", alice.id, unknown, kCoin, 2, {}, Json::object()},
      {"INVALID_RECIPIENT", alice.id, alice.id, kCoin, 2, {}, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    pump(60ms);  // stay well inside the node's per-citizen rate limit
    const auto result =
        run(WalletRequests::transferMox(c.sender, c.recipient, c.seeds, c.nonce, {}, c.requestId));
    EXPECT_EQ(result["success"], false) << result;
    EXPECT_EQ(json::getString(result, "error"), c.error) << result;
    for (const auto& [key, value] : c.extra.items()) EXPECT_EQ(result[key], value) << key;
  }
  // The paid request is remembered on the device, so its link can be refused before sending.
  EXPECT_TRUE(
      Preferences::getStringList(WalletRequests::kUsedRequestIdsPreference).contains(requestId));

  // A transfer signed a while ago: the node's clock says it is stale.
  {
    platform::ScopedFakeClock clock(platform::Clock::nowMs() - 120'000);
    const auto stale = run(WalletRequests::transferMox(alice.id, bob.id, kCoin, 2));
    EXPECT_EQ(json::getString(stale, "error"), "STALE_TIMESTAMP") << stale;
  }

  // The citizen's own automation policy: a per-transfer cap applies at once.
  Json policy{{"type", "AUTOMATION_POLICY_SET"},
              {"enabled", true},
              {"per_tx_cap", 10},
              {"daily_cap", 0},
              {"allowlist", Json::array()}};
  ASSERT_TRUE(run(RelayConnector::sendAndWait(policy, "AUTOMATION_POLICY_STATE", 10s)));
  const auto capped = run(WalletRequests::transferMox(alice.id, bob.id, 11, 2));
  EXPECT_EQ(json::getString(capped, "error"), "OVER_PER_TX_CAP") << capped;

  EXPECT_EQ(run(WalletRequests::queryBalance(alice.id)), before);
  EXPECT_EQ(run(sdk::TransactionStore::load()).size(), 1u);  // only the confirmed one
}

TEST_F(WalletRequestsTest, NonceHealAdoptsTheNodesNonceAndRetriesOnce) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  signIn(alice);

  // This device believes it is at nonce 5; the node has seen none.
  Preferences::setInt(WalletRequests::kTxNoncePreference, 5);
  auto healed = run(WalletRequests::transferWithNonceHeal(alice.id, bob.id, 2 * kCoin));
  ASSERT_EQ(healed["success"], true) << healed;
  EXPECT_TRUE(hasLine("[NONCE-HEAL] NONCE_FUTURE — relay expects 1, retrying"));
  EXPECT_EQ(Preferences::getInt(WalletRequests::kTxNoncePreference), 1);
  EXPECT_EQ(countLines("[TRANSFER] tx_id: "), 2);

  // Another device of Alice's takes the adopted nonce before the retry goes out: the retry's
  // refusal is the answer, and there is no third attempt.
  Preferences::setInt(WalletRequests::kTxNoncePreference, 0);
  bool taken = false;
  onLine = [&](const QString& line) {
    if (taken || !line.startsWith(QStringLiteral("[NONCE-HEAL]"))) return;
    taken = true;
    probe(alice, {"--send", json::compact(transferFrame(alice, bob, kCoin, 2)), "--until",
                  "MOX_TRANSFER_RESULT"});
  };
  const auto refused = run(WalletRequests::transferWithNonceHeal(alice.id, bob.id, kCoin));
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(json::getString(refused, "error"), "NONCE_ALREADY_USED") << refused;
  EXPECT_EQ(json::getInt(refused, "expected_nonce"), 3);
  EXPECT_EQ(countLines("[TRANSFER] tx_id: "), 4);
  EXPECT_EQ(Preferences::getInt(WalletRequests::kTxNoncePreference), 2);
}

TEST_F(WalletRequestsTest, APoolSocketCarriesTheTransferWhenTheMainNodeIsSilent) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  // The main connection goes to a node that greets but never settles a transfer; a pool
  // socket leads to the real node.
  FakeNode silent;
  signInAt(alice, silent.hostPort());
  run(sdk::PoolSockets::connectToPool({QStringLiteral("wss://") + nodeAddress()}));
  ASSERT_EQ(sdk::PoolSockets::openCount(), 1) << output();
  WalletRequests::setTransferWaits(1s, 10s);

  const auto result = run(WalletRequests::transferMox(alice.id, bob.id, kCoin, 1));
  ASSERT_EQ(result["success"], true) << result << output();
  // The pool socket carried the very frame the main node got, signed once.
  const auto primary = silent.framesNamed("MOX_TRANSFER").at(0);
  EXPECT_EQ(result["tx_id"], primary["tx_id"]);
  EXPECT_TRUE(primary.contains("signature"));
  EXPECT_TRUE(hasLine("[TRANSFER] Primary relay timed out. Trying 1 pool relays..."));
  EXPECT_TRUE(hasLine("[TRANSFER] Pool relay responded: success=true"));
  const auto records = run(sdk::TransactionStore::load());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["tx_hash"], result["tx_hash"]);
}

TEST_F(WalletRequestsTest, HistorySyncMergesTheNodesRecords) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  auto lines = probe(bob, {"--send", json::compact(transferFrame(bob, alice, 2 * kCoin, 1)),
                           "--until", "MOX_TRANSFER_RESULT"});
  const auto paid = ofType(lines, "MOX_TRANSFER_RESULT").at(0);
  ASSERT_EQ(paid["success"], true) << paid;
  signIn(alice);

  run(WalletRequests::syncTransactionHistory(alice.id));
  // Bob's payment, and the enrollment reward the node also keeps as a transaction.
  const auto records = run(sdk::TransactionStore::load());
  ASSERT_EQ(records.size(), 2u);
  int matched = 0;
  for (const auto& record : records) {
    if (json::getString(record, "tx_hash") != json::getString(paid, "tx_hash")) continue;
    ++matched;
    EXPECT_EQ(json::getString(record, "type"), "received");
    EXPECT_EQ(json::getString(record, "counterparty_id"), bob.sid());
    EXPECT_EQ(json::getInt(record, "amount_seeds"), 2 * kCoin);
  }
  EXPECT_EQ(matched, 1) << json::Json(records);
  EXPECT_TRUE(hasLine("[TX_SYNC] Synced 2 transactions"));

  // An empty citizen ID asks nothing.
  run(WalletRequests::syncTransactionHistory(QString()));
  EXPECT_EQ(countLines("[TX_SYNC]"), 1);
}

TEST_F(WalletRequestsTest, IssuanceClaimsAreAnswered) {
  const auto alice = enrolled();
  signIn(alice);
  // A fresh network issues nothing yet; the node says why.
  struct Case {
    QStringList epochs;
    const char* error;
  };
  for (const auto& c : {Case{{}, "MISSING_EPOCH_IDS"}, Case{{"1", "2"}, "ISSUANCE_NOT_ACTIVE"}}) {
    const auto reply = run(WalletRequests::claimIssuance(c.epochs));
    ASSERT_TRUE(reply.has_value()) << c.error;
    EXPECT_EQ((*reply)["success"], false);
    EXPECT_EQ(json::getString(*reply, "error"), c.error);
  }
}

TEST_F(WalletRequestsTest, ACitizenTheNodeDoesNotKnow) {
  const auto stranger = Citizen::make();
  const auto bob = enrolled();
  signIn(stranger);
  // The node answers, without a figure: nothing is held.
  EXPECT_EQ(run(WalletRequests::queryBalance(stranger.id)), 0);
  const auto result = run(WalletRequests::transferMox(stranger.id, bob.id, kCoin, 1));
  EXPECT_EQ(json::getString(result, "error"), "SENDER_NOT_ENROLLED") << result;
}

// Balance answers name nothing of the query they answer: a query made after a payment gets its
// own answer, not that of a query from before the payment still on its way.
TEST_F(WalletRequestsTest, ABalanceAskedAfterAPaymentIsNotAnsweredByAnEarlierQuery) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  signInWithWallet(alice);
  const auto answers = std::make_shared<TwoAnswers>();
  auto armed = std::make_shared<bool>(true);
  onLine = [=](const QString& line) {
    if (!*armed || line != balanceAnswerLine()) return;
    *armed = false;
    // The first answer has arrived and is not read yet: Bob pays Alice, and Alice asks again.
    probe(bob, {"--send", json::compact(transferFrame(bob, alice, 5 * kCoin, 1)), "--until",
                "MOX_TRANSFER_RESULT"});
    platform::Background::detach(askBalance(alice.id, answers, &TwoAnswers::second), "TEST");
  };
  platform::Background::detach(askBalance(alice.id, answers, &TwoAnswers::first), "TEST");
  ASSERT_TRUE(pumpUntil([&] { return answers->done == 2; }, 30s)) << output();
  EXPECT_EQ(answers->first, kReward);
  EXPECT_EQ(answers->second, kReward + 5 * kCoin);
}

// A query that ran out of time is still answered, late. That answer is not the next query's,
// asked after a payment.
TEST_F(WalletRequestsTest, ALateAnswerToAQueryThatRanOutIsNotTheNextQuerys) {
  const auto alice = enrolled();
  const auto bob = enrolled();
  signInWithWallet(alice);
  const auto answers = std::make_shared<TwoAnswers>();
  {
    // The node holds every frame until it goes on, then takes them in the order they came.
    node->signal(SIGSTOP);
    const auto resume = qScopeGuard([] { node->signal(SIGCONT); });
    WalletRequests::setBalanceWait(300ms);
    EXPECT_FALSE(run(WalletRequests::queryBalance(alice.id)).has_value());
    WalletRequests::setBalanceWait(WalletRequests::kBalanceWait);
    auto payment = transferFrame(alice, bob, kCoin, 1);
    ASSERT_TRUE(run(RelayConnector::send(payment)));
    platform::Background::detach(askBalance(alice.id, answers, &TwoAnswers::second), "TEST");
    pump(300ms);  // the second query goes out and waits
  }
  ASSERT_TRUE(pumpUntil([&] { return answers->done == 1; }, 20s)) << output();
  const auto now = run(WalletRequests::queryBalance(alice.id));
  ASSERT_TRUE(now.has_value());
  EXPECT_LT(*now, kReward);
  EXPECT_EQ(answers->second, now);
  EXPECT_TRUE(hasLine("[RELAY] late MOX_BALANCE_RESULT passed over: its wait had run out"));
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
