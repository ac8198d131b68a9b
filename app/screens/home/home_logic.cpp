/*
 * Holds the state behind the wallet's home screen and turns it into the texts, pills and rows
 * shown there. start() reads the saved preferences, begins the first load and then listens for
 * transaction changes and relay notices, which reload just the part they concern. Requests go
 * through the functions in HomeServices. The loaders are coroutines that can outlast the object,
 * so they hold a lifeline token and check it after waiting, before they touch a member. A failed
 * load keeps the old values, and a change is announced with changed().
 */
#include "home/home_logic.h"

#include <QPointer>

#include <cmath>

#include "messaging/message_events.h"
#include "messaging/palm_name_engine.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"
#include "relay/relay_connector.h"
#include "requests/academy_requests.h"
#include "requests/allocation_requests.h"
#include "requests/exchange_requests.h"
#include "requests/messaging_requests.h"
#include "requests/wallet_requests.h"
#include "ui_kit/format.h"
#include "wallet/mox_currency.h"
#include "wallet/transaction_store.h"
#include "wallet/wallet_engine.h"

namespace mox::screens {
namespace {

using json::Json;
using platform::Preferences;

constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
// The key under which start() reads the choice and toggleBalanceVisible() saves it.
const QString kBalanceVisible = QStringLiteral("balance_visible_preference");

using platform::jsonText;

}  // namespace

// The order is fixed: holding the first and the third gives "[RE]", "[PS]".
QStringList Certifications::labels() const {
  QStringList out;
  if (relayEngineer) out << QStringLiteral("[RE]");
  if (enrollmentAgent) out << QStringLiteral("[EA]");
  if (protocolSpecialist) out << QStringLiteral("[PS]");
  return out;
}

// Reads the flags from "certs", or from "certifications" when the first is missing or not an
// object. With neither, the result is a default Certifications.
Certifications Certifications::fromStatus(const Json& reply) {
  const Json* held = json::find(reply, "certs");
  if (!held || !held->is_object()) held = json::find(reply, "certifications");
  Certifications c;
  if (!held || !held->is_object()) return c;
  c.relayEngineer = json::getBool(*held, "relay_engineer");
  c.enrollmentAgent = json::getBool(*held, "enrollment_agent");
  c.protocolSpecialist = json::getBool(*held, "protocol_specialist");
  return c;
}

// Binds each service to the SDK, the transaction store or the clock. HomeLogic calls these
// functions instead of the classes behind them, so another set can be passed to its constructor.
HomeServices HomeServices::real() {
  HomeServices s;
  s.queryBalance = [](QString id) { return sdk::WalletRequests::queryBalance(std::move(id)); };
  s.storeBalance = [](qint64 seeds) -> QCoro::Task<void> {
    // A double holds whole numbers exactly up to 2^53, so the conversion loses nothing below that.
    co_await sdk::WalletEngine::updateBalance(static_cast<double>(seeds));
  };
  s.allocationList = [](QString id) {
    return sdk::AllocationRequests::fetchAllocationList(std::move(id));
  };
  s.myListings = [](QString id) { return sdk::ExchangeRequests::viewMyListings(std::move(id)); };
  s.pioneerStatus = [](QString id) {
    return sdk::AcademyRequests::pioneerGetStatus(std::move(id));
  };
  s.palmName = [] { return sdk::MessagingRequests::getPalmName(); };
  s.nickname = [](QString id) { return sdk::MessagingRequests::getNickname(id); };
  s.palmNameOf = [](QString id) { return sdk::PalmNameEngine::fallbackName(id); };
  s.transactions = [] { return sdk::TransactionStore::load(); };
  s.enrollmentInProgress = [] { return sdk::RelayConnector::enrollmentInProgress(); };
  s.nowMs = [] { return platform::Clock::nowMs(); };
  return s;
}

// Only stores what it is given. Nothing is read or requested until start() is called.
HomeLogic::HomeLogic(QString ownId, qint64 balanceSeeds, std::function<void(qint64)> onBalance,
                     HomeServices services, QObject* parent)
    : QObject(parent),
      _ownId(std::move(ownId)),
      _balanceSeeds(balanceSeeds),
      _onBalance(std::move(onBalance)),
      _services(std::move(services)) {}

// ---- texts

QString HomeLogic::coins(qint64 seeds) {
  return ui::fmt::coinFigure(seeds);
}

// The palm name comes first, then the nickname for the own ID. Without an ID there is nothing to
// look up, and a dash stands in.
QString HomeLogic::cardTitle() const {
  if (!_palmName.isEmpty()) return _palmName;
  if (_ownId.isEmpty()) return QStringLiteral("—");
  return _services.nickname(_ownId);
}

QString HomeLogic::balanceText() const {
  // The number of dots is fixed, so the hidden text does not give away how long the figure is.
  if (!_balanceVisible) return QStringLiteral("⟡ •••••••");
  return QStringLiteral("⟡ ") + coins(std::max<qint64>(0, _balanceSeeds));
}

QString HomeLogic::seedsLine() const {
  // The seeds are spelled out only for less than one coin; from exactly one coin on the line is
  // empty.
  if (!_balanceVisible || _balanceSeeds >= ui::fmt::kSeedsPerCoin) return {};
  return ui::fmt::seedCount(std::max<qint64>(0, _balanceSeeds));
}

QString HomeLogic::localValueLine() const {
  // Written as a negated comparison so that a NaN rate is refused along with zero and negative
  // ones. Zero is also what start() reads when no rate is saved, so the line stays empty then.
  if (!_balanceVisible || !(_usdRate > 0)) return {};
  return sdk::MoxCurrency::localValue(_currencyCode, ui::fmt::coinsFromSeeds(_balanceSeeds),
                                      _usdRate);
}

QString HomeLogic::vaultPill() const {
  if (!_balanceVisible || _vaultSeeds <= 0) return {};
  return coins(_vaultSeeds) + QStringLiteral(" MOX in MOX Vault");
}

QString HomeLogic::escrowPill() const {
  if (!_balanceVisible || _escrowSeeds <= 0) return {};
  return coins(_escrowSeeds) + QStringLiteral(" MOX in MOX Shield (exchange)");
}

// Whole days since the last check, or -1 when there was none: 47 hours give 1. A check dated one
// hour ahead gives -1 through floor, where integer division would give 0 and pass it off as done
// today.
int HomeLogic::livenessAgeDays(std::optional<qint64> lastCheckMs, qint64 nowMs) {
  if (!lastCheckMs) return -1;
  const qint64 elapsed = nowMs - *lastCheckMs;
  // Rounded down, also below zero: a check dated in the future reads as none.
  return static_cast<int>(std::floor(static_cast<double>(elapsed) / kDayMs));
}

// Days 0 to 24 are green, 25 to 28 amber, and from 29 on red. Only the red pill has opensCheck
// set, and open() relies on that flag.
HomeLogic::LivenessPill HomeLogic::livenessPillFor(int age) {
  using Tone = LivenessPill::Tone;
  if (age < 0) return {QStringLiteral("Liveness not set up"), Tone::grey, false};
  if (age <= 24) {
    return {QStringLiteral("Liveness verified %1d ago").arg(age), Tone::green, false};
  }
  if (age <= 28) {
    return {QStringLiteral("Liveness due soon — %1d ago").arg(age), Tone::amber, false};
  }
  return {QStringLiteral("Liveness overdue — verify now"), Tone::red, true};
}

HomeLogic::LivenessPill HomeLogic::livenessPill() const {
  return livenessPillFor(livenessAgeDays(_lastLiveness, _services.nowMs()));
}

// Adds up the listings that are open, filled or disputed; any other status is skipped. Each amount
// is rounded by itself and a missing one counts as 0. An open 100.4, a disputed 50 and a cancelled
// 900 give 150.
qint64 HomeLogic::escrowSum(const std::vector<Json>& listings) {
  qint64 sum = 0;
  for (const auto& listing : listings) {
    const QString status = jsonText(listing, "status");
    if (status != QLatin1String("open") && status != QLatin1String("filled") &&
        status != QLatin1String("disputed")) {
      continue;
    }
    sum += std::llround(json::optDouble(listing, "mox_amount").value_or(0));
  }
  return sum;
}

// Turns a stored record into a row without looking at the object's state; shownRow() adds what
// depends on it. A type not listed here keeps its own word as the label, with the grey swap icon.
HomeLogic::RecentRow HomeLogic::recentRow(const Json& record, qint64 nowMs) {
  RecentRow row;
  QString type = jsonText(record, "type");
  if (type.isEmpty()) type = QStringLiteral("unknown");
  QString label = type;
  if (type == QLatin1String("sent")) {
    row.icon = QStringLiteral("arrow_upward");
    row.tone = RecentRow::Tone::red;
    label = QStringLiteral("Sent");
  } else if (type == QLatin1String("received")) {
    row.icon = QStringLiteral("arrow_downward");
    row.tone = RecentRow::Tone::green;
    label = QStringLiteral("Received");
  } else if (type == QLatin1String("enrollment_reward")) {
    row.icon = QStringLiteral("star");
    row.tone = RecentRow::Tone::gold;
    label = QStringLiteral("Enrollment Reward");
  } else {
    row.icon = QStringLiteral("swap_horiz");
    row.tone = RecentRow::Tone::grey;
  }
  const QString counterparty = jsonText(record, "counterparty_id");
  row.who = counterparty.isEmpty() ? label : ui::fmt::shortenMiddle(counterparty, 22, 11, 8);
  const auto timestamp = json::optDouble(record, "timestamp");
  // A missing or zero timestamp leaves the age empty; otherwise the row would show an age counted
  // from 1970.
  if (timestamp && *timestamp >= 1) {
    row.age = ui::fmt::ageShort(static_cast<qint64>(*timestamp), nowMs);
  }
  const auto seeds =
      static_cast<qint64>(std::llround(json::optDouble(record, "amount_seeds").value_or(0)));
  row.amount = coins(std::max<qint64>(0, seeds)) + QStringLiteral(" MOX");
  return row;
}

// Completes recentRow() with the two things that need the object: the amount is covered while the
// balance is hidden, and a citizen's ID gets its palm name.
HomeLogic::RecentRow HomeLogic::shownRow(const Json& record, qint64 nowMs) const {
  RecentRow row = recentRow(record, nowMs);
  if (!_balanceVisible) row.amount = QString::fromUtf8(kHiddenAmount);
  const QString counterparty = jsonText(record, "counterparty_id");
  // The network's own accounts (pools, the exchange's escrow) have no palm name.
  const bool citizen = !counterparty.isEmpty() &&
                       !counterparty.startsWith(QLatin1String("MOX-POOL-")) &&
                       counterparty != QLatin1String("MOX-SHIELD") &&
                       counterparty != QLatin1String("MOX-SYSTEM") &&
                       counterparty != QLatin1String("MOX-EXCHANGE-ESCROW");
  if (citizen && _services.palmNameOf) row.name = _services.palmNameOf(counterparty);
  return row;
}

// ---- loading

void HomeLogic::start() {
  // A second run would connect the signals again, and each notice would then be handled twice.
  if (_started) return;
  _started = true;
  _balanceVisible = Preferences::getBool(kBalanceVisible, true);
  // A saved code wins. The detected one is used for this run but not saved here.
  _currencyCode = Preferences::contains(QStringLiteral("display_currency_code"))
                      ? Preferences::getString(QStringLiteral("display_currency_code"))
                      : sdk::MoxCurrency::autoDetect();
  _usdRate = Preferences::getDouble(QStringLiteral("mox_usd_rate"), 0);
  // Shows the saved preferences at once, before an answer from the network.
  Q_EMIT changed();
  // Not awaited: a QCoro task starts running when it is called, so the requests are under way and
  // start() can go on to connect the signals.
  loadData();
  connect(sdk::MessageEvents::onTransactionsChanged(), &sdk::MessageEvents::transactionsChanged,
          this, [this] { reloadRecent(); });
  connect(&sdk::RelayConnector::streams(), &sdk::RelayStreams::incomingMessages, this,
          &HomeLogic::onNotice);
}

QCoro::Task<void> HomeLogic::loadData() {
  readLiveness();
  // All five together; each keeps the old values when it fails.
  auto recent = reloadRecent();
  auto locked = loadLocked();
  auto certs = loadCertifications();
  auto balance = refreshBalance();
  loadPalmName();
  co_await std::move(recent);
  co_await std::move(locked);
  co_await std::move(certs);
  co_await std::move(balance);
}

void HomeLogic::readLiveness() {
  if (Preferences::contains(QStringLiteral("last_liveness_check"))) {
    _lastLiveness = Preferences::getInt(QStringLiteral("last_liveness_check"), 0);
  } else {
    // With no saved check the pill has to read "not set up", which livenessAgeDays() derives from
    // the empty optional.
    _lastLiveness.reset();
  }
  Q_EMIT changed();
}

// Asks for the balance with at most one query running. A call that comes in meanwhile leaves a
// mark and returns at once, and the running one goes round again: three calls during one query
// cause one more query, not three.
QCoro::Task<void> HomeLogic::refreshBalance() {
  if (_ownId.isEmpty()) co_return;
  if (_refreshing) {
    _refreshAgain = true;
    co_return;
  }
  const auto alive = _lifeline.token();
  _refreshing = true;
  Q_EMIT changed();
  // Copies kept in the coroutine's frame, so the functions stay alive while their tasks run even
  // if this object is deleted.
  auto query = _services.queryBalance;
  auto store = _services.storeBalance;
  do {
    // Cleared before the query, not after it, so that a call arriving during the wait is not lost.
    _refreshAgain = false;
    std::optional<qint64> answer;
    try {
      answer = co_await query(_ownId);
      // No answer keeps the figure on screen; a node's 0 is a real 0.
      if (alive && answer && *answer >= 0) {
        // Stored first, then reported: if storing throws, the callback is skipped. The object may
        // be deleted during this wait too, hence the second check. The figure on screen is not set
        // here; it changes through setBalance().
        co_await store(*answer);
        if (alive && _onBalance) _onBalance(*answer);
      }
    } catch (const std::exception&) {
      // The next refresh tries again.
    }
  } while (alive && _refreshAgain);
  if (!alive) co_return;
  _refreshing = false;
  Q_EMIT changed();
}

QCoro::Task<void> HomeLogic::reloadRecent() {
  const auto alive = _lifeline.token();
  auto load = _services.transactions;
  std::vector<Json> records;
  try {
    records = co_await load();
  } catch (const std::exception&) {
    co_return;
  }
  if (!alive) co_return;
  // Shortens only: resizing a smaller list would fill it up with null records. The first records
  // are kept in the order the store gives them.
  if (records.size() > kRecentCount) records.resize(kRecentCount);
  _recent = std::move(records);
  Q_EMIT changed();
}

// Loads the vault amount and then the escrow amount, each in its own try block, so a failure of
// the first does not stop the second. changed() follows each one, so the vault pill need not wait
// for the listings.
QCoro::Task<void> HomeLogic::loadLocked() {
  if (_ownId.isEmpty()) co_return;
  const auto alive = _lifeline.token();
  const QString id = _ownId;
  auto allocations = _services.allocationList;
  auto listings = _services.myListings;
  try {
    const Json reply = co_await allocations(id);
    if (!alive) co_return;
    // An answer without the total sets the amount to 0, unlike a failed request, which leaves it
    // alone.
    _vaultSeeds = static_cast<qint64>(json::optDouble(reply, "total_locked_seeds").value_or(0));
    Q_EMIT changed();
  } catch (const std::exception&) {
    // The escrow part still runs.
  }
  // Also reached after a failed request, during which the object may have been deleted.
  if (!alive) co_return;
  try {
    const auto mine = co_await listings(id);
    if (!alive) co_return;
    _escrowSeeds = escrowSum(mine);
    Q_EMIT changed();
  } catch (const std::exception&) {
    // The escrow amount stays as it was.
  }
}

QCoro::Task<void> HomeLogic::loadCertifications() {
  if (_ownId.isEmpty()) co_return;
  const auto alive = _lifeline.token();
  auto status = _services.pioneerStatus;
  try {
    const Json reply = co_await status(_ownId);
    // A reply that does not report success changes nothing; a successful one replaces all the
    // flags together.
    if (!alive || !json::getBool(reply, "success")) co_return;
    _certs = Certifications::fromStatus(reply);
    Q_EMIT changed();
  } catch (const std::exception&) {
    // The badges stay as they were.
  }
}

void HomeLogic::loadPalmName() {
  _palmName = _services.palmName();
  Q_EMIT changed();
}

// ---- actions

void HomeLogic::setBalance(qint64 seeds) {
  // An unchanged figure sends no signal, so it causes no redraw.
  if (seeds == _balanceSeeds) return;
  _balanceSeeds = seeds;
  Q_EMIT changed();
}

void HomeLogic::toggleBalanceVisible() {
  _balanceVisible = !_balanceVisible;
  Q_EMIT changed();
  Preferences::setBool(kBalanceVisible, _balanceVisible);
}

void HomeLogic::onResumed() {
  // Nothing is reloaded on a resume in the middle of an enrollment.
  if (_services.enrollmentInProgress()) return;
  refreshBalance();
  reloadRecent();
}

// Sorts the relay's notices by type; those not named here are ignored. The two exchange types
// reload the locked amounts, since they concern what is held in escrow.
void HomeLogic::onNotice(const Json& notice) {
  const std::string type = json::getString(notice, "type");
  if (type == "MESSAGE_INCOMING") {
    // A plain text search for the field's name; the payload is not parsed. Each match adds one to
    // the count that open() clears.
    if (jsonText(notice, "encrypted_payload").contains(QLatin1String("exchange_order_id"))) {
      ++_unseenExchange;
      Q_EMIT changed();
    }
  } else if (type == "EXCHANGE_ESCROW_LOCKED" || type == "EXCHANGE_ORDER_FILLED_NOTIFY") {
    loadLocked();
  }
}

// Asks for a screen through navigate(), which is the only way out of here. The liveness screen
// opens only while its pill is red; otherwise the call does nothing. Going to the exchange first
// clears the count of unseen messages.
void HomeLogic::open(HomeRoute route) {
  if (route == HomeRoute::liveness && !livenessPill().opensCheck) return;
  if (route == HomeRoute::exchange && _unseenExchange != 0) {
    _unseenExchange = 0;
    Q_EMIT changed();
  }
  Q_EMIT navigate(route);
}

// Reloads only what the closed screen may have changed: a transfer touches the balance and the
// recent list, a liveness check the saved date. The other screens are listed without a default, so
// a compiler that checks enum switches can report a new route.
void HomeLogic::returnedFrom(HomeRoute route) {
  switch (route) {
    case HomeRoute::send:
      refreshBalance();
      reloadRecent();
      return;
    case HomeRoute::liveness:
      readLiveness();
      return;
    case HomeRoute::history:
      reloadRecent();
      return;
    case HomeRoute::receive:
    case HomeRoute::exchange:
    case HomeRoute::nodeStatus:
    case HomeRoute::economy:
      return;
  }
}

}  // namespace mox::screens
