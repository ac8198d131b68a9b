#pragma once
// The home tab's logic: the citizen's wallet at a glance. It holds what the tab shows (the
// balance the shell gives it, coins locked in vaults and in exchange escrow, certifications,
// the palm name, the liveness check's age, the five latest transactions, unseen exchange
// activity) and keeps it current: when the tab opens, on refresh, when the app comes back, after
// a send, and when transactions or exchange notices arrive. Nothing that fails here is shown as
// an error: a failed load keeps what was shown.
//
// Where the tab leads (send, receive, exchange, node dashboard, ...) is asked for through
// `navigate`; the shell opens the page and tells the logic when it closed (`returnedFrom`).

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

enum class HomeRoute { send, receive, exchange, nodeStatus, economy, liveness, history };

struct Certifications {
  bool relayEngineer = false;       // "RE"
  bool enrollmentAgent = false;     // "EA"
  bool protocolSpecialist = false;  // "PS"
  int count() const { return relayEngineer + enrollmentAgent + protocolSpecialist; }
  // "[RE]", "[EA]", "[PS]" for the ones held, in that order.
  QStringList labels() const;
  // From a pioneer status reply: the node's `certs`, else `certifications`.
  static Certifications fromStatus(const json::Json& reply);
  bool operator==(const Certifications&) const = default;
};

struct HomeServices {
  std::function<QCoro::Task<std::optional<qint64>>(QString citizenId)> queryBalance;
  std::function<QCoro::Task<void>(qint64 seeds)> storeBalance;
  std::function<QCoro::Task<json::Json>(QString citizenId)> allocationList;
  std::function<QCoro::Task<std::vector<json::Json>>(QString citizenId)> myListings;
  std::function<QCoro::Task<json::Json>(QString citizenId)> pioneerStatus;
  std::function<QString()> palmName;
  std::function<QString(QString citizenId)> nickname;
  // The palm name of another citizen, derived from the ID (the banners name payers so).
  std::function<QString(QString citizenId)> palmNameOf;
  std::function<QCoro::Task<std::vector<json::Json>>()> transactions;
  std::function<bool()> enrollmentInProgress;
  std::function<qint64()> nowMs;

  static HomeServices real();
};

class HomeLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kRecentCount = 5;

  struct LivenessPill {
    enum class Tone { grey, green, amber, red };
    QString text;
    Tone tone = Tone::grey;
    bool opensCheck = false;
  };

  // `onBalance` hands a fresher balance back to the shell.
  HomeLogic(QString ownId, qint64 balanceSeeds, std::function<void(qint64)> onBalance,
            HomeServices services = HomeServices::real(), QObject* parent = nullptr);

  QString ownId() const { return _ownId; }
  qint64 balanceSeeds() const { return _balanceSeeds; }
  bool refreshing() const { return _refreshing; }
  qint64 vaultSeeds() const { return _vaultSeeds; }
  qint64 escrowSeeds() const { return _escrowSeeds; }
  std::optional<qint64> lastLivenessCheck() const { return _lastLiveness; }
  bool balanceVisible() const { return _balanceVisible; }
  QString currencyCode() const { return _currencyCode; }
  double usdRate() const { return _usdRate; }
  QString palmName() const { return _palmName; }
  Certifications certifications() const { return _certs; }
  const std::vector<json::Json>& recent() const { return _recent; }
  int unseenExchangeEvents() const { return _unseenExchange; }

  // ---- what the tab draws
  // The balance card's title: the palm name, else the ID's nickname, else "—".
  QString cardTitle() const;
  // "⟡ 12.50", "⟡ 0.999999", or "⟡ •••••••" while hidden.
  QString balanceText() const;
  // "999,999 Seeds" below one coin while visible; empty otherwise.
  QString seedsLine() const;
  // The balance in the display currency while visible and a rate is stored; else empty.
  QString localValueLine() const;
  QString vaultPill() const;
  QString escrowPill() const;
  LivenessPill livenessPill() const;

  // ---- rules, as pure functions
  // Whole days from the check to now (rounded down); none stored gives -1.
  static int livenessAgeDays(std::optional<qint64> lastCheckMs, qint64 nowMs);
  static LivenessPill livenessPillFor(int ageDays);
  // Seeds held in escrow by the listings that are open, filled or disputed.
  static qint64 escrowSum(const std::vector<json::Json>& listings);
  // 2 decimals from 1 coin up, else 6 (no unit).
  static QString coins(qint64 seeds);
  struct RecentRow {
    QString icon;
    enum class Tone { red, green, gold, grey } tone = Tone::grey;
    QString who;
    QString age;  // empty without a timestamp
    QString amount;
    QString name;  // the counterpart's palm name, when the row names a citizen
  };
  static RecentRow recentRow(const json::Json& record, qint64 nowMs);
  // The row as the tab draws it: the counterpart named as the banners name them (palm name, the
  // shortened ID beside it), and the amount masked while the balance is hidden.
  RecentRow shownRow(const json::Json& record, qint64 nowMs) const;
  static constexpr const char* kHiddenAmount = "••••• MOX";

  // ---- actions
  // Reads the preferences, loads everything and follows transactions and exchange notices.
  void start();
  QCoro::Task<void> loadData();
  QCoro::Task<void> refreshBalance();
  QCoro::Task<void> reloadRecent();
  QCoro::Task<void> loadLocked();
  QCoro::Task<void> loadCertifications();
  void loadPalmName();
  void readLiveness();
  // The shell's balance (after it changed there).
  void setBalance(qint64 seeds);
  void toggleBalanceVisible();
  // The app came back to the foreground.
  void onResumed();
  void onNotice(const json::Json& notice);
  void open(HomeRoute route);
  void returnedFrom(HomeRoute route);

 Q_SIGNALS:
  void changed();
  void navigate(mox::screens::HomeRoute route);

 private:
  QString _ownId;
  qint64 _balanceSeeds;
  std::function<void(qint64)> _onBalance;
  HomeServices _services;
  bool _refreshing = false;
  // A refresh was asked for while one ran: that one's answer may predate what prompted it (a
  // payment just made), so one more query follows.
  bool _refreshAgain = false;
  qint64 _vaultSeeds = 0;
  qint64 _escrowSeeds = 0;
  std::optional<qint64> _lastLiveness;
  bool _balanceVisible = true;
  QString _currencyCode = QStringLiteral("USD");
  double _usdRate = 0;
  QString _palmName;
  Certifications _certs;
  std::vector<json::Json> _recent;
  int _unseenExchange = 0;
  bool _started = false;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens

Q_DECLARE_METATYPE(mox::screens::HomeRoute)
