/*
 * Loads stored transaction records, turns each into a TxView with defaults for unusable fields,
 * and words them for display. load() calls the injected loader, replaces the whole list and emits
 * changed at its start and end. The title and label rules are static and work on their arguments
 * alone, so they need no loaded list.
 */
#include "wallet/transaction_history_logic.h"

#include <QPointer>

#include <cmath>

#include "ui_kit/format.h"
#include "wallet/transaction_store.h"

namespace mox::screens {

namespace {

QString textOf(const json::Json& record, std::string_view key) {
  return QString::fromStdString(json::getString(record, key));
}

// A number with its fraction dropped; anything else is the default.
qint64 wholeOf(const json::Json& record, std::string_view key, qint64 fallback) {
  // Integers are tried first because a double holds whole numbers exactly only up to 2^53; going
  // through one could alter a large amount.
  if (auto whole = json::optInt(record, key)) return *whole;
  // Casting a double outside the range of qint64 is undefined, so NaN, infinities and magnitudes
  // from 9.2e18, just under 2^63, give the fallback. Otherwise 12.7 becomes 12 and -12.7 becomes
  // -12.
  if (auto number = json::optDouble(record, key); number && std::isfinite(*number) &&
                                                   std::fabs(*number) < 9.2e18) {
    return static_cast<qint64>(std::trunc(*number));
  }
  return fallback;
}

}  // namespace

TxView TxView::from(const json::Json& record) {
  TxView tx;
  tx.type = textOf(record, "type");
  tx.amountSeeds = wholeOf(record, "amount_seeds", 0);
  tx.counterpartyId = textOf(record, "counterparty_id");
  tx.timestampMs = wholeOf(record, "timestamp", 0);
  // Assigned only when a status was read, so that the member's default "confirmed" survives a
  // missing one.
  if (auto status = json::optString(record, "status")) {
    tx.status = QString::fromStdString(*status);
  }
  tx.txHash = textOf(record, "tx_hash");
  tx.txId = textOf(record, "tx_id");
  tx.relayId = textOf(record, "relay_id");
  tx.answeredBy = textOf(record, "answered_by");
  tx.memo = textOf(record, "memo");
  return tx;
}

TransactionHistoryLogic::Loader TransactionHistoryLogic::realLoader() {
  return [] { return sdk::TransactionStore::load(); };
}

TransactionHistoryLogic::TransactionHistoryLogic(Loader loader, QObject* parent)
    : QObject(parent), _loader(std::move(loader)) {}

QCoro::Task<void> TransactionHistoryLogic::load() {
  // Taken before the first suspension. The object may be destroyed while the loader runs, so the
  // token is tested after the wait and before any member is touched.
  const auto alive = _lifeline.token();
  _loading = true;
  Q_EMIT changed();
  std::vector<json::Json> records;
  try {
    records = co_await _loader();
  } catch (const std::exception&) {
    records.clear();  // an unreadable store shows as an empty history
  }
  if (!alive) co_return;
  // The old list stays readable until the new records have arrived. List and loading flag are both
  // updated before changed is emitted, so listeners never see one without the other.
  _transactions.clear();
  for (const auto& record : records) _transactions.push_back(TxView::from(record));
  _loading = false;
  Q_EMIT changed();
}

bool TransactionHistoryLogic::isSystemAccount(const QString& id) {
  // The first three are prefixes, so "MOX-EXCHANGE-ESCROW" counts as a system account;
  // "MOX-SHIELD" must match in full.
  return id.startsWith(QLatin1String("MOX-POOL-")) || id.startsWith(QLatin1String("MOX-SYSTEM")) ||
         id.startsWith(QLatin1String("MOX-EXCHANGE")) || id == QLatin1String("MOX-SHIELD");
}

// The first matching rule wins, and the memo outranks the account and the type. Memo and type are
// compared in lower case, the counterparty ID exactly as stored.
QString TransactionHistoryLogic::title(const TxView& tx) {
  const QString memo = tx.memo.toLower();
  const QString type = tx.type.toLower();
  const QString other = tx.counterpartyId;
  const auto has = [&memo](const char* word) { return memo.contains(QLatin1String(word)); };
  if (has("exchange")) {
    // The fee is tested before the purchase, so a memo such as "Exchange purchase network fee"
    // reads "Exchange Fee".
    if (has("network fee")) return QStringLiteral("Exchange Fee");
    if (has("purchase")) return QStringLiteral("Exchange Purchase");
    if (has("escrowed") || has("listing")) return QStringLiteral("Exchange Listing");
    if (has("refund") || has("cancelled") || has("expired") || has("returned")) {
      return QStringLiteral("Exchange Refund");
    }
    return type == QLatin1String("received") ? QStringLiteral("Exchange Credit")
                                             : QStringLiteral("Exchange Debit");
  }
  // Must come before the isSystemAccount test, which also matches this ID by its "MOX-POOL-"
  // prefix and would turn "Operator Payout" into "Network Reward".
  if (other == QLatin1String("MOX-POOL-WITNESS-OPERATOR")) {
    if (type == QLatin1String("received")) return QStringLiteral("Operator Payout");
    if (has("reversal")) return QStringLiteral("Payout Reversal");
    if (has("platform")) return QStringLiteral("Platform Fee");
    return QStringLiteral("Network Fee");
  }
  if (isSystemAccount(other)) {
    return type == QLatin1String("received") ? QStringLiteral("Network Reward")
                                             : QStringLiteral("Network Fee");
  }
  if (type == QLatin1String("sent")) return QStringLiteral("Sent");
  if (type == QLatin1String("received")) return QStringLiteral("Received");
  if (type == QLatin1String("enrollment_reward")) return QStringLiteral("Enrollment Reward");
  // An unknown type is shown in its original spelling, not the lowered copy; a missing one gives
  // an empty title.
  return tx.type;
}

QString TransactionHistoryLogic::counterpartyLabel(const QString& id) {
  static const std::pair<const char*, const char*> known[] = {
      {"MOX-POOL-WITNESS-OPERATOR", "Network Operator Pool"},
      {"MOX-POOL-CITIZEN-ENROLLMENT", "Enrollment Pool"},
      {"MOX-POOL-COMMUNITY-CONTRIBUTORS", "Community Pool"},
      {"MOX-EXCHANGE-ESCROW", "MOX Exchange"},
      {"MOX-SHIELD", "MOX Exchange"},
      {"MOX-SYSTEM", "MOX Network"},
  };
  for (const auto& [account, label] : known) {
    if (id == QLatin1String(account)) return QString::fromUtf8(label);
  }
  // Checked after the exact names, so known pools keep their own label and any other ID with this
  // prefix gets the general one. Whatever is left is shown as a shortened ID.
  if (id.startsWith(QLatin1String("MOX-POOL-"))) return QStringLiteral("Network Pool");
  return ui::fmt::idHalves(id, 20);
}

}  // namespace mox::screens
