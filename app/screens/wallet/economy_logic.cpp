/*
 * Turns the node's economy snapshot, a JSON object, into figures a page can show, and keeps them
 * fresh. start runs fetch at once and then on a timer; fetch awaits the injected fetcher, has
 * EconomyView::from build a whole new view, and emits changed so that a page reads view, error and
 * updatedText again. Parsing is lenient: a missing field becomes zero or a fallback, so it does
 * not cost the rest of the snapshot.
 */
#include "wallet/economy_logic.h"

#include <QDateTime>
#include <QPointer>

#include <cmath>

#include "platform/clock.h"
#include "requests/node_requests.h"

namespace mox::screens {

using json::Json;

namespace {

const Json kEmpty = Json::object();

// Returns a reference into parent or to the shared kEmpty, so callers read on without a null
// check; parent must outlive the result.
const Json& objectAt(const Json& parent, std::string_view key) {
  const Json* v = json::find(parent, key);
  return v && v->is_object() ? *v : kEmpty;
}

// Any JSON number, its fraction dropped.
std::optional<qint64> numberAt(const Json& parent, std::string_view key) {
  if (auto whole = json::optInt(parent, key)) return *whole;
  // The bound lies just under the qint64 maximum of about 9.223e18, because casting a double that
  // does not fit is undefined. trunc cuts towards zero: 12.7 gives 12 and -12.7 gives -12.
  if (auto number = json::optDouble(parent, key);
      number && std::isfinite(*number) && std::fabs(*number) < 9.2e18) {
    return static_cast<qint64>(std::trunc(*number));
  }
  return std::nullopt;
}

// For fields where absent and zero may read the same; where absence matters, EconomyView::from
// calls numberAt itself.
qint64 numberOr(const Json& parent, std::string_view key, qint64 fallback = 0) {
  return numberAt(parent, key).value_or(fallback);
}

QString idAt(const Json& item) {
  const auto id = json::optString(item, "pool_id");
  return id ? QString::fromStdString(*id) : QStringLiteral("?");
}

// The objects of a list; other elements are skipped.
std::vector<const Json*> objectsAt(const Json& parent, std::string_view key) {
  // The pointers lead into parent, so the list is good only while parent lives unchanged.
  std::vector<const Json*> out;
  const Json* list = json::find(parent, key);
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_object()) out.push_back(&item);
  }
  return out;
}

}  // namespace

QString EconomyView::poolLabel(const QString& id) {
  static const std::pair<const char*, const char*> labels[] = {
      {"citizen_enrollment", "Citizen Enrollment Rewards"},
      {"witness_operator", "Relay Operator Pool"},
      {"pioneer", "Pioneer Referral Rewards"},
      {"foundation_treasury", "Foundation Treasury"},
      {"community_contributors", "Community Contributors"},
      {"founder_allocation", "Founder Stream (deprecated)"},
      {"early_contributors", "Early Contributors (deprecated)"},
      // The node's own pool of the bonds citizens put up: a name, not its key.
      {"bonds_held", "Bonds Held"},
  };
  for (const auto& [key, label] : labels) {
    if (id == QLatin1String(key)) return QString::fromUtf8(label);
  }
  // A pool the table does not list shows under its raw id, and one without an id as "?".
  return id;
}

QString EconomyView::poolNote(const QString& id) {
  static const std::pair<const char*, const char*> notes[] = {
      {"citizen_enrollment",
       "Pays each new citizen at enrollment per tier gradient. When empty, governance vote "
       "activates continuation rewards."},
      {"witness_operator",
       "Funds relay operators. Grows from transfer fees + MOX Link fees + the 10 MOX "
       "platform-registration fee. Distributed monthly via governance-set algorithm."},
      {"pioneer",
       "Rewards referrals + certifications. Sunsets when governance votes pioneer_rewards_active "
       "= 0."},
      {"foundation_treasury",
       "Community-governed tranches. Citizens vote on allocation via Allocation Protocol."},
      {"community_contributors",
       "Genesis cap 0. Citizen governance vote required, ≥10,000 enrolled citizens, allocations "
       "from witness_operator surplus only."},
      {"founder_allocation",
       "Removed in fair-launch refactor (2026-05-27). No new credits — the protocol no longer "
       "creates founder-stream entries. Cap merged into witness_operator pool."},
      {"early_contributors",
       "Removed in fair-launch refactor (2026-05-27). Renamed to community_contributors with cap "
       "0; releases require citizen governance vote."},
  };
  for (const auto& [key, note] : notes) {
    if (id == QLatin1String(key)) return QString::fromUtf8(note);
  }
  // bonds_held and unlisted pools have no note; the pool card then leaves the caption out.
  return {};
}

EconomyView EconomyView::from(const Json& snapshot) {
  EconomyView v;
  v.capSeeds = numberOr(snapshot, "supply_cap_seeds", EconomyLogic::kSupplyCapSeeds);
  for (const Json* item : objectsAt(snapshot, "pools")) {
    Pool pool;
    pool.id = idAt(*item);
    pool.label = poolLabel(pool.id);
    pool.note = poolNote(pool.id);
    pool.allocated = numberOr(*item, "allocated_seeds");
    pool.remaining = numberOr(*item, "remaining_seeds");
    pool.distributed = numberOr(*item, "distributed_seeds");
    // The test keeps a zero or negative allocation out of the division. 250 of 1,000 seeds gives
    // 0.25; more paid out than allocated gives a fraction above 1.
    pool.paidFraction = pool.allocated < 1 ? 0.0
                                           : static_cast<double>(pool.distributed) /
                                                 static_cast<double>(pool.allocated);
    v.inPools += pool.remaining;
    v.pools.push_back(std::move(pool));
  }
  const Json& wallets = objectAt(snapshot, "wallets");
  v.inWallets = numberOr(wallets, "total_seeds");
  const qint64 citizens = numberOr(wallets, "citizen_count");
  if (auto slots = numberAt(wallets, "wallet_slot_count")) {
    v.countsLine = QStringLiteral("%1 citizens · %2 wallet slots").arg(citizens).arg(*slots);
  } else {
    // Without wallet_slot_count, the citizen_count figure is worded as a number of slots and the
    // line says that citizens are not counted.
    v.countsLine =
        QStringLiteral("%1 wallet slots · citizen count unavailable from this node").arg(citizens);
  }
  const Json& invariant = objectAt(snapshot, "invariant");
  // A snapshot that does not state ok counts as broken, so the supply shows as within the cap only
  // on the node's word.
  v.invariantOk = json::optBool(invariant, "ok").value_or(false);
  // The node's own total wins. Without it, pools with 300 and 200 seeds left and 500 in wallets
  // give 1,000, so this must come after the pool loop and inWallets.
  v.liveTotal = numberAt(invariant, "grand_total_seeds").value_or(v.inPools + v.inWallets);

  const Json& inflows = objectAt(snapshot, "inflows");
  const Json& payouts = objectAt(snapshot, "operator_payouts");
  // Either section alone is enough for the fees; the figures of the other then stay 0.
  if (!inflows.empty() || !payouts.empty()) {
    Fees fees;
    fees.allTime = numberOr(inflows, "all_time_seeds");
    for (const Json* item : objectsAt(inflows, "by_pool")) {
      fees.byPool.push_back({poolLabel(idAt(*item)), numberOr(*item, "total_seeds")});
    }
    fees.paidOut = numberOr(payouts, "total_paid_seeds");
    fees.payoutCount = numberOr(payouts, "payout_count");
    v.fees = std::move(fees);
  }
  return v;
}

EconomyLogic::Fetcher EconomyLogic::realFetcher() {
  return [] { return sdk::NodeRequests::getEconomySnapshot(); };
}

EconomyLogic::EconomyLogic(Fetcher fetcher, QObject* parent)
    : QObject(parent), _fetcher(std::move(fetcher)) {
  _poll.setInterval(kPollPeriod);
  connect(&_poll, &QTimer::timeout, this, [this] { fetch(); });
}

void EconomyLogic::start() {
  // A QTimer first fires after a full period, so without this call the first figures would come 10
  // s late.
  fetch();
  _poll.start();
}

QCoro::Task<void> EconomyLogic::fetch() {
  // Taken before the wait, because this object may be destroyed while the fetcher runs; the token
  // is tested afterwards, before any member is touched.
  const auto alive = _lifeline.token();
  std::optional<Json> snapshot;
  try {
    snapshot = co_await _fetcher();
  } catch (const std::exception&) {
    snapshot.reset();
  }
  if (!alive) co_return;
  if (!snapshot || !snapshot->is_object()) {
    // Once a snapshot is on screen, a failed poll keeps it and its time.
    if (_view) co_return;
    _error = QStringLiteral("Could not reach any relay node.");
  } else {
    _view = EconomyView::from(*snapshot);
    _error.reset();
    _updatedAtMs = platform::Clock::nowMs();
  }
  Q_EMIT changed();
}

QString EconomyLogic::updatedText() const {
  if (!_updatedAtMs) return {};
  return QStringLiteral("Updated ") +
         QDateTime::fromMSecsSinceEpoch(*_updatedAtMs).toString(QStringLiteral("HH:mm:ss"));
}

}  // namespace mox::screens
