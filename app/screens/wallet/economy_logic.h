#pragma once
// The network's money supply as the node's economy snapshot states it: the fixed cap, each
// reserve pool, the citizens' wallets, whether pools plus wallets stay within the cap, and the
// fees that flowed to operators. Fetched at once and every 10 s while open; once a snapshot was
// shown, a failed fetch leaves it in place.

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::screens {

struct EconomyView {
  struct Pool {
    QString id;  // "?" when missing
    QString label;
    QString note;
    qint64 allocated = 0, remaining = 0, distributed = 0;
    double paidFraction = 0;  // distributed ÷ allocated, 0 when nothing was allocated
  };
  struct FeeLine {
    QString label;
    qint64 seeds = 0;
  };
  struct Fees {
    qint64 allTime = 0;
    std::vector<FeeLine> byPool;
    qint64 paidOut = 0;
    qint64 payoutCount = 0;
  };

  bool invariantOk = false;
  qint64 capSeeds = 0;
  qint64 inPools = 0;
  qint64 inWallets = 0;
  QString countsLine;
  qint64 liveTotal = 0;
  std::vector<Pool> pools;
  std::optional<Fees> fees;  // none when the node reported neither inflows nor payouts

  static EconomyView from(const json::Json& snapshot);
  static QString poolLabel(const QString& id);
  static QString poolNote(const QString& id);
};

class EconomyLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::seconds kPollPeriod{10};
  static constexpr qint64 kSupplyCapSeeds = 50'000'000'000'000;

  // The node's snapshot, or nothing when no node answered with one.
  using Fetcher = std::function<QCoro::Task<std::optional<json::Json>>()>;
  static Fetcher realFetcher();

  explicit EconomyLogic(Fetcher fetcher = realFetcher(), QObject* parent = nullptr);

  // Runs the first fetch and starts the poll.
  void start();
  QCoro::Task<void> fetch();

  const std::optional<EconomyView>& view() const { return _view; }
  std::optional<QString> error() const { return _error; }
  // "Updated 09:07:02" after a snapshot arrived, else empty.
  QString updatedText() const;

 Q_SIGNALS:
  void changed();

 private:
  Fetcher _fetcher;
  std::optional<EconomyView> _view;
  std::optional<QString> _error;
  std::optional<qint64> _updatedAtMs;
  QTimer _poll;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
