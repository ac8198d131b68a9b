/*
 * Runs the vault requests as coroutines and keeps their results in members that are read again
 * after changed(). A request takes a lifetime token, waits for connectFirst(), calls one of the
 * services, tests the token after each wait and then stores the reply or emits a notice. An
 * accepted cancel, claim or vote starts a reload, so the lists come from the node and are not
 * edited in place. A failed load is dropped silently, while a failed action ends as a notice or in
 * _claimError.
 */
#include "recovery/inheritance_logic.h"

#include "keys/inheritance_crypto.h"
#include "recovery/vault_format.h"

namespace mox::screens {

namespace {

QString errorOf(const Json& reply, const QString& fallback) {
  return vault::plainNodeText(vault::text(reply, "error"), fallback);
}

// The reply's council size as it came, "?" without one.
QString councilSize(const Json& reply) {
  const Json* size = json::find(reply, "council_size");
  if (!size || size->is_null()) return QStringLiteral("?");
  if (size->is_string()) return QString::fromStdString(size->get<std::string>());
  if (size->is_number_integer()) return QString::number(size->get<qint64>());
  // Anything else is shown as its JSON text: 2.5 reads "2.5", while the integer 7 and the text "7"
  // both read 7 above.
  return QString::fromStdString(size->dump());
}

}  // namespace

InheritanceLogic::InheritanceLogic(QString citizenId, qint64 balanceSeeds, VaultServices services,
                                   QObject* parent)
    : QObject(parent),
      _citizenId(std::move(citizenId)),
      _balanceSeeds(balanceSeeds),
      _services(std::move(services)) {}

void InheritanceLogic::start() {
  loadAllocations();
}

qint64 InheritanceLogic::availableSeeds() const {
  // The balance comes from setBalance() and the locked total from the last list reply, so they can
  // disagree for a while: 500 held and 800 locked gives 0 here, but -300 from
  // availableForNewVault().
  return std::max<qint64>(0, _balanceSeeds - _lockedSeeds);
}

std::vector<Json> InheritanceLogic::shownVaults() const {
  // Read once, so that the whole list is judged against the same second; 1999 ms counts as second
  // 1.
  const qint64 nowSeconds = _services.nowMs() / 1000;
  std::vector<Json> shown;
  for (const Json& v : _vaults) {
    if (!vault::agedOut(v, nowSeconds)) shown.push_back(v);
  }
  return shown;
}

bool InheritanceLogic::connected() const {
  // An unset callable reads as not connected instead of being called.
  return _services.isConnected && _services.isConnected();
}

QString InheritanceLogic::claimKeyCheck(const QString& text) {
  // claimStage1() trims in the same way before it hashes, so blanks around a pasted key count in
  // neither place.
  const QString key = text.trimmed();
  if (key.isEmpty()) return QStringLiteral("Enter your claim key");
  if (!sdk::InheritanceCrypto::validateClaimKeyFormat(key)) {
    return QStringLiteral("Key must be MOXW-XXXX-XXXX-XXXX format");
  }
  return {};
}

QStringList InheritanceLogic::familyHashes(const QStringList& phrases) {
  QStringList hashes;
  for (const QString& phrase : phrases) {
    // Trimming serves the blank test alone; the phrase is hashed as it was given. "oak", "  ",
    // "elm" gives two hashes.
    if (!phrase.trimmed().isEmpty()) hashes << sdk::InheritanceCrypto::hashFamilyKey(phrase);
  }
  return hashes;
}

void InheritanceLogic::setCitizenId(const QString& citizenId) {
  // An unchanged value emits nothing, so handing in the same one again costs no redraw. A new ID
  // is used by requests from then on; no load starts here.
  if (citizenId == _citizenId) return;
  _citizenId = citizenId;
  Q_EMIT changed();
}

void InheritanceLogic::setBalance(qint64 seeds) {
  if (seeds == _balanceSeeds) return;
  _balanceSeeds = seeds;
  Q_EMIT changed();
}

void InheritanceLogic::onTabChange(int index) {
  // Set before the loads, whose first changed() goes out before they return, so that a listener
  // already reads the new page.
  _page = index;
  // Started and not awaited: a QCoro task begins at the call and runs on after its handle is
  // dropped.
  if (index == myVaultsPage) loadAllocations();
  if (index == councilPage) loadCouncils();
  Q_EMIT changed();
}

QCoro::Task<void> InheritanceLogic::loadAllocations() {
  // The token lies in the coroutine's own frame, so it can still be tested when the object has
  // gone.
  const auto alive = _lifeline.token();
  _vaultsLoading = true;
  Q_EMIT changed();
  try {
    co_await _services.connectFirst();
    if (!alive) co_return;
    auto loading = _services.allocationList(_citizenId);
    const Json reply = co_await std::move(loading);
    if (!alive) co_return;
    std::vector<Json> vaults;
    // A reply without the array leaves this list empty and so empties _vaults; the old entries
    // stay only when something throws. Entries that are not objects are dropped.
    if (const Json* list = json::find(reply, "allocations"); list && list->is_array()) {
      for (const Json& v : *list) {
        if (v.is_object()) vaults.push_back(v);
      }
    }
    _vaults = std::move(vaults);
    _lockedSeeds = vault::whole(reply, "total_locked_seeds");
  } catch (const std::exception&) {
    // The list and the total keep what they showed.
  }
  // An exception can also arrive after the logic has gone, so the token is tested again before the
  // members are touched.
  if (!alive) co_return;
  _vaultsLoading = false;
  Q_EMIT changed();
}

QCoro::Task<void> InheritanceLogic::cancelAllocation(QString vaultId) {
  const auto alive = _lifeline.token();
  // Without a confirmation to ask, nothing is cancelled.
  if (!_confirmCancel) co_return;
  auto asking = _confirmCancel();
  const bool confirmed = co_await std::move(asking);
  if (!alive || !confirmed) co_return;
  try {
    co_await _services.connectFirst();
    if (!alive) co_return;
    auto cancelling = _services.cancelAllocation(_citizenId, vaultId);
    const Json reply = co_await std::move(cancelling);
    if (!alive) co_return;
    if (vault::succeeded(reply)) {
      // Awaited, so that the message appears over the reloaded list. loadAllocations() keeps its
      // exceptions to itself, so a failed reload does not hold the message back.
      co_await loadAllocations();
      if (!alive) co_return;
      Q_EMIT notice(QStringLiteral("Vault cancelled — seeds unlocked"), false);
    } else {
      Q_EMIT notice(errorOf(reply, QStringLiteral("Cancel failed")), true);
    }
  } catch (const std::exception& e) {
    if (alive) Q_EMIT notice(QString::fromUtf8(e.what()), true);
  }
}

QCoro::Task<void> InheritanceLogic::claimStage1(QString key) {
  // The flag is set before the first wait, so a second press of either claim form finds it and
  // ends here.
  if (_claimBusy) co_return;
  const auto alive = _lifeline.token();
  _claimBusy = true;
  _claimError.clear();
  _claimResult.clear();
  _claimStage = 1;
  Q_EMIT changed();
  try {
    co_await _services.connectFirst();
    if (!alive) co_return;
    // Keys are made in upper case; one typed in lower case is the same key.
    const QString hash = sdk::InheritanceCrypto::hashClaimKey(key.trimmed().toUpper());
    auto claiming = _services.claimStage1(_citizenId, hash);
    const Json reply = co_await std::move(claiming);
    if (!alive) co_return;
    // Cleared before changed() goes out, so that a listener no longer finds the claim busy when it
    // reads the outcome.
    _claimBusy = false;
    if (vault::succeeded(reply)) {
      _claimResult = QStringLiteral("Claim approved! Funds transferred to your balance.");
      Q_EMIT changed();
      loadAllocations();
    } else {
      _claimError = errorOf(reply, QStringLiteral("Claim failed"));
      Q_EMIT changed();
    }
  } catch (const std::exception& e) {
    if (!alive) co_return;
    _claimBusy = false;
    _claimError = QString::fromUtf8(e.what());
    Q_EMIT changed();
  }
}

QCoro::Task<bool> InheritanceLogic::claimStage2(QString vaultId, QStringList phrases,
                                                QString statement) {
  // A refusal here returns false, like a failed claim, so the caller keeps its drafts.
  if (_claimBusy) co_return false;
  const auto alive = _lifeline.token();
  _claimBusy = true;
  _claimError.clear();
  _claimResult.clear();
  _claimStage = 2;
  Q_EMIT changed();
  bool convened = false;
  try {
    co_await _services.connectFirst();
    if (!alive) co_return false;
    // The phrases leave as hashes, the statement as it was written.
    auto claiming = _services.claimStage2(_citizenId, vaultId, familyHashes(phrases), statement);
    const Json reply = co_await std::move(claiming);
    if (!alive) co_return false;
    _claimBusy = false;
    if (vault::succeeded(reply)) {
      convened = true;
      _claimResult = QStringLiteral("Justice council formed — ") + councilSize(reply) +
                     QStringLiteral(
                         " members assigned. You will be notified when a 2/3 "
                         "majority votes.");
      Q_EMIT changed();
      // The page turn requested next can reach onTabChange() and load the councils a second time;
      // both replies replace the whole list, so the order does not matter.
      loadCouncils();
      Q_EMIT pageRequested(councilPage);
    } else {
      _claimError = errorOf(reply, QStringLiteral("Stage-2 claim failed"));
      Q_EMIT changed();
    }
  } catch (const std::exception& e) {
    if (!alive) co_return false;
    _claimBusy = false;
    _claimError = QString::fromUtf8(e.what());
    Q_EMIT changed();
  }
  co_return convened;
}

QCoro::Task<void> InheritanceLogic::loadCouncils() {
  const auto alive = _lifeline.token();
  _councilsLoading = true;
  Q_EMIT changed();
  try {
    co_await _services.connectFirst();
    if (!alive) co_return;
    auto loading = _services.myCouncils(_citizenId);
    std::vector<Json> councils = co_await std::move(loading);
    if (!alive) co_return;
    // Replaced only once the whole reply is there, so a failed request leaves the earlier councils
    // in place.
    _councils = std::move(councils);
  } catch (const std::exception&) {
    // The list keeps what it showed.
  }
  if (!alive) co_return;
  _councilsLoading = false;
  Q_EMIT changed();
}

QCoro::Task<void> InheritanceLogic::castVote(qint64 councilId, QString vote) {
  const auto alive = _lifeline.token();
  try {
    co_await _services.connectFirst();
    if (!alive) co_return;
    auto voting = _services.castVote(_citizenId, councilId, vote);
    const Json reply = co_await std::move(voting);
    if (!alive) co_return;
    if (vault::succeeded(reply)) {
      Q_EMIT notice(QStringLiteral("Vote recorded"), false);
      // Not awaited: the message is already out, and the list follows when its reply comes.
      loadCouncils();
    } else {
      Q_EMIT notice(errorOf(reply, QStringLiteral("Vote failed")), true);
    }
  } catch (const std::exception& e) {
    if (alive) Q_EMIT notice(QString::fromUtf8(e.what()), true);
  }
}

}  // namespace mox::screens
