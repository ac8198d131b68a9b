#pragma once
// The transaction history as the local store keeps it, and the rules that turn a raw record
// (a type word, a counterparty ID, a free memo) into what a citizen reads: a title ("Exchange
// Refund", "Operator Payout", "Network Reward"…) and a counterparty label that tells the
// network's own accounts apart from citizens.

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::screens {

// One record read with the defaults a missing or badly typed key falls back to.
struct TxView {
  QString type;  // empty when missing
  qint64 amountSeeds = 0;
  QString counterpartyId;
  qint64 timestampMs = 0;
  QString status = QStringLiteral("confirmed");
  QString txHash, txId, relayId, answeredBy, memo;

  static TxView from(const json::Json& record);
};

class TransactionHistoryLogic : public QObject {
  Q_OBJECT
 public:
  // The store's list, newest first; empty on any failure.
  using Loader = std::function<QCoro::Task<std::vector<json::Json>>()>;
  static Loader realLoader();

  explicit TransactionHistoryLogic(Loader loader = realLoader(), QObject* parent = nullptr);

  bool loading() const { return _loading; }
  const std::vector<TxView>& transactions() const { return _transactions; }

  // A refresh while a load runs starts another; the last to end sets the list.
  QCoro::Task<void> load();

  static bool isSystemAccount(const QString& id);
  static QString title(const TxView& tx);
  static QString counterpartyLabel(const QString& id);

 Q_SIGNALS:
  void changed();

 private:
  Loader _loader;
  bool _loading = true;
  std::vector<TxView> _transactions;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
