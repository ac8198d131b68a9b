/*
 * Keeps the lock state, the cached PIN hash and the recovery flag, and emits signals for what the
 * window should show. Lifecycle changes, the overlay's results and incoming links all work on this
 * shared state: an empty hash switches auto-lock off, and the recovery flag makes links be ignored
 * until a new hash or a wallet removal clears it. Methods that wait are coroutines, and those that
 * touch the object after waiting check a lifeline token first, as it may have been destroyed
 * meanwhile.
 */
#include "shell/root_controller.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QUrlQuery>

#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "relay/relay_connector.h"
#include "requests/node_requests.h"
#include "requests/wallet_requests.h"

namespace mox::screens {
namespace {

using platform::Preferences;

// Nobody awaits this task, so a failure has to end here in the log.
QCoro::Task<void> connectIgnoringFailure() {
  try {
    co_await sdk::RelayConnector::connect();
  } catch (const std::exception& e) {
    platform::diagLine(QStringLiteral("[ROOT] connect failed: ") + QString::fromUtf8(e.what()));
  }
}

// The comparison is case-sensitive, so callers upper-case the host first.
bool isCitizenHost(const QString& upper) {
  return upper.startsWith(QLatin1String("MOX-"));
}

}  // namespace

RootServices RootServices::real() {
  RootServices s;
  s.connect = [] { connectIgnoringFailure(); };
  s.queryBalance = [](QString id) { return sdk::WalletRequests::queryBalance(std::move(id)); };
  s.submitLiveness = [](QString id, QString proof) {
    return sdk::NodeRequests::submitLivenessCheck(std::move(id), std::move(proof));
  };
  s.enrollmentInProgress = [] { return sdk::RelayConnector::enrollmentInProgress(); };
  s.externalActivityOpen = [] { return sdk::RelayConnector::externalActivityOpen(); };
  s.nowMs = [] { return platform::Clock::nowMs(); };
  s.disconnect = [] { return sdk::RelayConnector::disconnect(); };
  return s;
}

RootController::RootController(bool startLocked, QString pinHash, RootServices services,
                               QObject* parent)
    : QObject(parent),
      _services(std::move(services)),
      _locked(startLocked),
      _pinHash(std::move(pinHash)) {}

RootController::~RootController() = default;

void RootController::updatePinCache(const QString& newHash) {
  _pinHash = newHash;
  if (!newHash.isEmpty()) _recoveryRequired = false;
}

// State is cleared before the wait, so a trip to the background during the disconnect cannot lock
// again: onLifecycle stops at the empty hash. A failed disconnect is logged and the restart goes
// ahead.
QCoro::Task<void> RootController::startAfterRemoval() {
  const auto alive = _lifeline.token();
  _pinHash.clear();
  _recoveryRequired = false;
  _wentToBackground = false;
  _backgroundedAt.reset();
  _setLocked(false);
  if (_services.disconnect) {
    try {
      co_await _services.disconnect();
    } catch (const std::exception& error) {
      platform::diag(QStringLiteral("[ROOT]"),
                     QStringLiteral("disconnect failed: ") + QString::fromUtf8(error.what()));
    }
  }
  if (alive) Q_EMIT startOver();
}

void RootController::_setLocked(bool locked) {
  if (_locked == locked) return;
  _locked = locked;
  Q_EMIT lockedChanged(locked);
}

// Leaving stores a time and coming back compares it. With a PIN set, both preferences on and the
// default limit of 10000 ms, leaving at 50000 and returning at 62000 gives 12000 and locks; a
// return at 60000 gives exactly 10000, which does not lock but reconnects.
void RootController::onLifecycle(Lifecycle state) {
  Q_EMIT lifecycle(state);
  switch (state) {
    case Lifecycle::inactive:
    case Lifecycle::paused:
    case Lifecycle::hidden: {
      // The first transition counts: later ones while away keep the time of leaving.
      if (_wentToBackground || _pinHash.isEmpty()) return;
      // While either holds, the departure goes unrecorded, so coming back neither locks nor
      // reconnects unless a later transition recorded it.
      if (_services.enrollmentInProgress() || _services.externalActivityOpen()) return;
      _backgroundedAt = _services.nowMs();
      _wentToBackground = true;
      return;
    }
    case Lifecycle::resumed: {
      if (!_wentToBackground) return;
      const qint64 away = _backgroundedAt ? _services.nowMs() - *_backgroundedAt : kUnknownAwayMs;
      _wentToBackground = false;
      _backgroundedAt.reset();
      const bool autoLock = Preferences::getBool(QStringLiteral("auto_lock_enabled"), true);
      const bool pinEnabled = Preferences::getBool(QStringLiteral("pin_enabled"), true);
      if (autoLock && pinEnabled) {
        const qint64 limit =
            Preferences::getInt(QStringLiteral("pin_lockout_ms"), kDefaultLockoutMs);
        if (away > limit && !_locked && !_pinHash.isEmpty()) _setLocked(true);
      }
      // A locked root connects after the unlock instead.
      if (!_locked) _services.connect();
      return;
    }
    case Lifecycle::detached:
      return;
  }
}

void RootController::onUnlocked() {
  _setLocked(false);
  _submitLivenessAfterUnlock();
  _services.connect();
  Q_EMIT restoreLastTab();
}

// Emptying the hash keeps auto-lock from covering the recovery pages, and the flag holds until
// updatePinCache gets a non-empty hash or the wallet is removed.
void RootController::onForgotPin() {
  _pinHash.clear();
  _recoveryRequired = true;
  _setLocked(false);
  Q_EMIT openRecovery();
}

// No separator is put between the parts: ID MOX-1 at time 1000 hashes the text MOX-11000.
QString RootController::livenessProof(const QString& citizenId, qint64 nowMs) {
  const QByteArray text = (citizenId + QString::number(nowMs)).toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

// No member is used after the wait, so no lifeline token is needed; failures are only logged and
// the unlock stands.
QCoro::Task<void> RootController::_submitLivenessAfterUnlock() {
  const QString id = Preferences::getString(QStringLiteral("quendal_id"));
  if (id.isEmpty()) co_return;
  try {
    const QString proof = livenessProof(id, _services.nowMs());
    auto job = _services.submitLiveness(id, proof);
    co_await std::move(job);
    platform::diagLine(QStringLiteral("[LIVENESS] Submitted after unlock"));
  } catch (const std::exception& e) {
    platform::diagLine(QStringLiteral("[LIVENESS] Silent fail: ") + QString::fromUtf8(e.what()));
  }
}

// The link is taken by value because the coroutine may outlive the caller's copy while it waits.
QCoro::Task<void> RootController::handleDeepLink(QUrl link) {
  const QString scheme = link.scheme().toLower();
  // The scheme only: a sign-in link carries a challenge that has no place in a log.
  platform::diagLine(QStringLiteral("[LINK] ") + scheme + QStringLiteral(" link received"));
  if (_recoveryRequired) co_return;
  const QUrlQuery query(link);
  const auto value = [&query](const char* key) {
    return query.queryItemValue(QString::fromUtf8(key), QUrl::FullyDecoded);
  };

  if (scheme == QLatin1String("moxid")) {
    // QUrl lower-cases the host, so it is raised again before the prefix check.
    const QString id = link.host(QUrl::FullyDecoded).toUpper();
    if (!id.isEmpty() && isCitizenHost(id)) Q_EMIT showIdCard(id);
    co_return;
  }

  if (scheme == QLatin1String("moxlogin")) {
    const QString session = value("s");
    const QString challenge = value("c");
    if (session.isEmpty() || challenge.isEmpty()) co_return;
    Q_EMIT openLoginConfirm(session, challenge, link.host(QUrl::FullyDecoded));
    co_return;
  }

  if (scheme == QLatin1String("moxreq")) {
    const QString recipient = link.host(QUrl::FullyDecoded).toUpper();
    if (recipient.isEmpty() || !isCitizenHost(recipient)) co_return;
    const QString ownId = Preferences::getString(QStringLiteral("quendal_id"));
    if (ownId.isEmpty()) co_return;

    SendRequest request;
    request.ownId = ownId;
    request.recipientId = recipient;
    bool ok = false;
    const qint64 seeds = value("amount").toLongLong(&ok);
    // The amount arrives in millionths: 2500000 becomes 2.5 coins. Zero, negative or unreadable
    // amounts leave the field unset.
    if (ok && seeds >= 1) request.amountCoins = static_cast<double>(seeds) / 1'000'000.0;
    if (const QString memo = value("memo"); !memo.isEmpty()) request.memo = memo;
    // An empty req still sets the request ID to an empty string, while an empty memo counts as
    // absent.
    if (query.hasQueryItem(QStringLiteral("req"))) request.requestId = value("req");

    const auto alive = _lifeline.token();
    qint64 balance = 0;
    try {
      auto job = _services.queryBalance(ownId);
      balance = (co_await std::move(job)).value_or(0);
    } catch (const std::exception&) {
      balance = 0;
    }
    if (!alive) co_return;
    // A forgotten PIN while the balance was asked for: the link no longer counts.
    if (_recoveryRequired) co_return;
    request.balanceSeeds = balance;
    Q_EMIT openSend(request);
  }
}

}  // namespace mox::screens
