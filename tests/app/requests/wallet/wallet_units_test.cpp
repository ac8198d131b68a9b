// Wallet request pieces that need no node: transaction ids and the ledger-sync answer.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "relay/relay_connector.h"
#include "requests/wallet_requests.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {

// The transfer id and the ledger-sync handler, which the connection calls.
struct WalletRequestsTestAccess {
  static QString generateTxId(const QString& from, const QString& to, qint64 seeds) {
    return WalletRequests::_generateTxId(from, to, seeds);
  }
  static void handleLedgerSync(const json::Json& message) {
    WalletRequests::_handleLedgerSync(message);
  }
};

namespace {

using json::Json;

class WalletUnitsTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    _store = std::make_unique<platform::ScopedSecureStore>(
        std::make_shared<platform::MemorySecureStore>());
    _sink = std::make_unique<platform::ScopedDiagSink>(
        [this](const QString& line) { lines.push_back(line); });
  }
  void TearDown() override {
    _sink.reset();
    _store.reset();
    AppDataFixture::TearDown();
  }
  QStringList lines;
  // Runs the event loop until a line containing `text` was written.
  bool waitForLine(const QString& text) {
    QDeadlineTimer deadline(5000);
    while (lines.filter(text).isEmpty() && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return !lines.filter(text).isEmpty();
  }

 private:
  std::unique_ptr<platform::ScopedSecureStore> _store;
  std::unique_ptr<platform::ScopedDiagSink> _sink;
};

TEST_F(WalletUnitsTest, SameTransferTwiceGetsTwoIds) {
  const QString a = WalletRequestsTestAccess::generateTxId("MOX-A", "MOX-B", 5);
  const QString b = WalletRequestsTestAccess::generateTxId("MOX-A", "MOX-B", 5);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(a).hasMatch())
      << a.toStdString();
  EXPECT_NE(a, b);
}

TEST_F(WalletUnitsTest, LedgerSyncAnswer) {
  std::vector<std::pair<double, Json>> calls;
  WalletRequests::setOnLedgerSync(
      [&](double balance, const Json& transactions) { calls.emplace_back(balance, transactions); });

  // Without pending offline transfers: the handler runs, nothing is acknowledged.
  WalletRequestsTestAccess::handleLedgerSync(Json{
      {"type", "LEDGER_SYNC_RESPONSE"}, {"balance", 12.5}, {"transactions", Json::array({1})}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 12.5);
  EXPECT_EQ(calls[0].second, Json::array({1}));
  EXPECT_TRUE(lines.filter(QStringLiteral("LEDGER_SYNC_ACK")).isEmpty());

  // Missing fields read as nothing; pending transfers are acknowledged, which needs an own ID
  // and a connection.
  WalletRequestsTestAccess::handleLedgerSync(Json{{"pending_count", 2}});
  EXPECT_EQ(calls.at(1).first, 0.0);
  EXPECT_EQ(calls.at(1).second, Json::array());
  EXPECT_TRUE(waitForLine(QString::fromUtf8("LEDGER_SYNC_ACK skipped — quendal_id unavailable")));
  platform::Preferences::setString(QStringLiteral("quendal_id"), QStringLiteral("MOX-A"));
  WalletRequestsTestAccess::handleLedgerSync(Json{{"pending_count", 2}});
  EXPECT_TRUE(waitForLine(QStringLiteral("[RELAY] LEDGER_SYNC_ACK error: not connected")));
}

}  // namespace
}  // namespace mox::sdk
