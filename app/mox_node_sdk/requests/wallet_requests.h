#pragma once
// The wallet's requests to the node: balance, the transfer of coin with its pool-socket
// fallback and the nonce heal, history synchronisation, issuance claims, payment-request
// announcements, guardians, and the ledger-sync answer the node pushes.
//
// A confirmed transfer is written to the device's records (balance, recent transactions, paid
// request ids) here, where the answer arrives, so that it is kept even when the screen that
// asked for it has gone away.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "relay/relay_connector.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace wallet_requests_detail {
struct State;
}  // namespace wallet_requests_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::wallet_requests_detail::State>;

namespace mox::sdk {

class WalletRequests {
 public:
  // The state behind these functions (the id counter, the waits, the sync handler); the start-up owns one.
  using Instance = platform::Owned<wallet_requests_detail::State>;

  static constexpr std::chrono::milliseconds kBalanceWait{10'000};
  static constexpr std::chrono::milliseconds kTransferPrimaryWait{30'000};
  static constexpr std::chrono::milliseconds kTransferPoolWait{10'000};
  static constexpr std::chrono::milliseconds kHistoryWait{15'000};
  static constexpr std::chrono::milliseconds kHistoryDeleteWait{10'000};
  static constexpr std::chrono::milliseconds kIssuanceWait{15'000};
  static constexpr std::chrono::milliseconds kPaymentRequestWait{8'000};
  static constexpr std::chrono::milliseconds kGuardianWait{10'000};
  // The node keeps a payment request at most this long.
  static constexpr qint64 kMaxRequestHours = 720;
  static constexpr int kMaxUsedRequestIds = 500;
  static constexpr const char* kNoResponseError = "No response from any relay";
  static inline const QString kTxNoncePreference = QStringLiteral("tx_nonce");
  static inline const QString kUsedRequestIdsPreference =
      QStringLiteral("used_payment_request_ids");

  using LedgerSyncHandler =
      std::function<void(double balanceCoins, const json::Json& transactions)>;

  WalletRequests() = delete;

  // The citizen's balance in seeds (`seeds`, else `balance_seeds`; 0 when the node answers
  // without one, as for a citizen it does not know). Nothing when no answer came. An answer
  // about the own citizen is written through to the wallet's record.
  static QCoro::Task<std::optional<qint64>> queryBalance(QString citizenId);
  // The whole balance answer (`seeds`, `spendable_seeds`, `locked_seeds`, ...), or nothing.
  // Balance queries go to the node one after another, each once the one before was answered.
  // `wait` replaces the usual wait for the answer.
  static QCoro::Task<std::optional<json::Json>> queryBalanceFull(
      QString citizenId, std::optional<std::chrono::milliseconds> wait = std::nullopt);
  // LEDGER_SYNC_RESPONSE (balance, the latest transactions, the palm name) for the citizen of
  // the connection, or nothing within `wait`.
  static QCoro::Task<std::optional<json::Json>> requestLedgerSync(QString citizenId,
                                                                  std::chrono::milliseconds wait);

  // One transfer: the main connection first (30 s), then each open pool socket (10 s each,
  // matched by `tx_id`). The node's answer unchanged, else {success false, error "No response
  // from any relay"}. A confirmed answer is recorded on the device before it is returned.
  static QCoro::Task<json::Json> transferMox(QString senderId, QString recipientId,
                                             qint64 amountSeeds, qint64 transferNonce,
                                             QString memo = {}, QString paymentRequestId = {});
  // The send path: takes the next transfer nonce from the preferences, transfers, and when the
  // node answers with a nonce error adopts the nonce it expects and tries exactly once more
  // (unless `mayRetry` says no: the nonce is adopted all the same).
  static QCoro::Task<json::Json> transferWithNonceHeal(QString senderId, QString recipientId,
                                                       qint64 amountSeeds, QString memo = {},
                                                       QString paymentRequestId = {},
                                                       std::function<bool()> mayRetry = {});

  // Merges the node's confirmed history into the transaction store and tells the node which
  // transactions arrived. Never throws.
  static QCoro::Task<void> syncTransactionHistory(QString ownCitizenId);
  static QCoro::Task<std::optional<json::Json>> claimIssuance(QStringList epochIds);
  // Announces a payment request; the node's answer (`success`, `link`, ...), or nothing.
  static QCoro::Task<std::optional<json::Json>> createPaymentRequest(
      qint64 amountSeeds, qint64 expiresAtMs, QString memo, QString requestId, QString requesterId);
  static QCoro::Task<std::optional<json::Json>> addGuardian(QString ownCitizenId,
                                                            QString guardianId);

  static void setOnLedgerSync(LedgerSyncHandler handler);

  static bool isNonceError(const QString& error);

  // The transfer's and the balance query's waits, for the life of the services' state (tests
  // shorten them).
  static void setTransferWaits(std::chrono::milliseconds primary, std::chrono::milliseconds pool);
  static void setBalanceWait(std::chrono::milliseconds wait);

  // Installs the ledger-sync handler into the connection's hooks.
  static void fillHooks(RelayHooks& hooks);

 private:
  static QCoro::Task<void> _sendLedgerSyncAck(qint64 pendingCount);
  friend struct WalletRequestsTestAccess;
  // The inbound dispatch calls this for every LEDGER_SYNC_RESPONSE (the dispatch itself puts
  // the message on the message stream afterwards).
  static void _handleLedgerSync(const json::Json& message);
  // First 32 hex digits of SHA-256("from:to:amount:counter:now").
  static QString _generateTxId(const QString& senderId, const QString& recipientId,
                               qint64 amountSeeds);
};

}  // namespace mox::sdk
