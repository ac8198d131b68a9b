/*
 * Holds the state behind the profile tab, passes each change on to the settings store or a
 * service, and emits `changed` so that a listener can redraw from the getters. `start` runs the
 * loaders once: settings, version and palm name are in place when it returns, while certifications
 * arrive when their request is answered. Coroutines take a lifeline token and copy the service
 * function before they suspend, since this object may be gone when they resume.
 */
#include "profile/profile_logic.h"

#include <QCoreApplication>
#include <QPointer>

#include <cmath>

#include "platform/preferences.h"
#include "relay/relay_connector.h"
#include "requests/academy_requests.h"
#include "requests/messaging_requests.h"
#include "voice/mox_voice_service.h"
#include "wallet/mox_currency.h"

namespace mox::screens {
namespace {

using platform::Preferences;

// Users' saved settings live under these keys. A renamed key loses the stored value, and loadPrefs
// falls back to its default.
const QString kPinEnabled = QStringLiteral("pin_enabled");
const QString kPinHash = QStringLiteral("pin_hash");
const QString kAutoLock = QStringLiteral("auto_lock_enabled");
const QString kAutoLockMs = QStringLiteral("pin_lockout_ms");
const QString kAutoLiveness = QStringLiteral("auto_liveness");
const QString kReadReceipts = QStringLiteral("read_receipts_enabled");
const QString kCurrency = QStringLiteral("display_currency_code");

}  // namespace

ProfileServices ProfileServices::real() {
  ProfileServices s;
  s.palmName = [] { return sdk::MessagingRequests::getPalmName(); };
  s.appVersion = [] { return QCoreApplication::applicationVersion(); };
  s.pioneerStatus = [](QString id) { return sdk::AcademyRequests::pioneerGetStatus(std::move(id)); };
  s.voiceEnabled = [] { return sdk::MoxVoiceService::enabled(); };
  s.setVoiceEnabled = [](bool on) { return sdk::MoxVoiceService::setEnabled(on); };
  s.isConnected = [] { return sdk::RelayConnector::isConnected(); };
  s.connect = [] { return sdk::RelayConnector::connect(); };
  s.autoDetectCurrency = [] { return sdk::MoxCurrency::autoDetect(); };
  return s;
}

// Built on the first call and kept for the life of the program, so the reference stays valid.
const std::vector<std::pair<QString, qint64>>& ProfileLogic::autoLockChoices() {
  static const std::vector<std::pair<QString, qint64>> choices = {
      {QStringLiteral("Immediately"), 0},      {QStringLiteral("10 seconds"), 10'000},
      {QStringLiteral("30 seconds"), 30'000},  {QStringLiteral("1 minute"), 60'000},
      {QStringLiteral("5 minutes"), 300'000},  {QStringLiteral("Never"), kNever},
  };
  return choices;
}

// Calls `voiceEnabled` at once, so that service must be set: an empty std::function throws. The
// other settings keep their member defaults until loadPrefs runs.
ProfileLogic::ProfileLogic(QString ownId, ProfileServices services, QObject* parent)
    : QObject(parent), _ownId(std::move(ownId)), _services(std::move(services)) {
  _voiceEnabled = _services.voiceEnabled();
}

QString ProfileLogic::identityName() const {
  return _palmName.isEmpty() ? QStringLiteral("MOX Citizen") : _palmName;
}

// 60'000 matches a choice and gives "1 minute". 45'000 matches none, so 45.0 gives "45 seconds";
// 1'500 rounds up to "2 seconds".
QString ProfileLogic::autoLockLabelFor(qint64 ms) {
  for (const auto& [label, delay] : autoLockChoices()) {
    if (delay == ms) return label;
  }
  return QString::number(std::llround(static_cast<double>(ms) / 1000.0)) +
         QStringLiteral(" seconds");
}

QString ProfileLogic::certsSubtitle() const {
  const int n = _certs.count();
  if (n == 0) return QStringLiteral("No certifications yet — start learning");
  return QString::number(n) + QStringLiteral(" of 3 certifications earned");
}

QString ProfileLogic::currencySubtitle() const {
  return _currencyCode + QStringLiteral(" — ") + sdk::MoxCurrency::nameFor(_currencyCode);
}

QString ProfileLogic::versionText() const {
  return _version.isEmpty() ? QStringLiteral("Loading…") : _version;
}

void ProfileLogic::start() {
  // The flag is set before the loaders run, because they emit `changed` and a listener might call
  // start() again.
  if (_started) return;
  _started = true;
  loadPrefs();
  loadCerts();
  loadVersion();
  loadPalmName();
}

void ProfileLogic::loadPrefs() {
  _pinEnabled = Preferences::getBool(kPinEnabled, true);
  _pinSet = !Preferences::getString(kPinHash).isEmpty();
  _autoLockEnabled = Preferences::getBool(kAutoLock, true);
  _autoLockMs = Preferences::getInt(kAutoLockMs, kDefaultAutoLockMs);
  _autoLiveness = Preferences::getBool(kAutoLiveness, true);
  _readReceipts = Preferences::getBool(kReadReceipts, true);
  _voiceEnabled = _services.voiceEnabled();
  // Detection is used while no currency is stored. The detected code is not written here, so the
  // next load asks again.
  _currencyCode = Preferences::contains(kCurrency) ? Preferences::getString(kCurrency)
                                                   : _services.autoDetectCurrency();
  Q_EMIT changed();
}

QCoro::Task<void> ProfileLogic::loadCerts() {
  if (_ownId.isEmpty()) co_return;
  const auto alive = _lifeline.token();
  auto status = _services.pioneerStatus;
  try {
    const json::Json reply = co_await status(_ownId);
    // The token comes first in the test, before any member is touched. A reply without success
    // leaves the earlier badges in place.
    if (!alive || !json::getBool(reply, "success")) co_return;
    _certs = Certifications::fromStatus(reply);
    Q_EMIT changed();
  } catch (const std::exception&) {
    // The badges stay as they were.
  }
}

void ProfileLogic::loadVersion() {
  _version = _services.appVersion();
  Q_EMIT changed();
}

void ProfileLogic::loadPalmName() {
  _palmName = _services.palmName();
  Q_EMIT changed();
}

void ProfileLogic::setPinEnabled(bool on) {
  // The hash is read from the store, not from `_pinSet`, so a PIN chosen since the last loadPrefs
  // counts too. With no hash there is nothing to confirm, and off is written at once.
  if (!on && _pinEnabled && !Preferences::getString(kPinHash).isEmpty()) {
    // Whoever sits at an unlocked app must not switch the lock off without the PIN.
    Q_EMIT changed();  // the switch shows the unchanged value until confirmed
    Q_EMIT pinConfirmationNeeded();
    return;
  }
  Preferences::setBool(kPinEnabled, on);
  _pinEnabled = on;
  Q_EMIT changed();
}

// Checks nothing itself: call it only once the current PIN has been accepted. The stored hash
// stays, so switching the lock on again brings back the same PIN.
void ProfileLogic::confirmPinDisabled() {
  Preferences::setBool(kPinEnabled, false);
  _pinEnabled = false;
  Q_EMIT changed();
}

void ProfileLogic::setAutoLock(bool on) {
  Preferences::setBool(kAutoLock, on);
  _autoLockEnabled = on;
  Q_EMIT changed();
}

void ProfileLogic::setAutoLockMs(qint64 ms) {
  // Zero is a real delay ("Immediately"), so only negative values mean off. Picking a delay also
  // turns the auto-lock on.
  if (ms < 0) {
    Preferences::setBool(kAutoLock, false);
    _autoLockEnabled = false;
  } else {
    Preferences::setBool(kAutoLock, true);
    Preferences::setInt(kAutoLockMs, ms);
    _autoLockEnabled = true;
    _autoLockMs = ms;
  }
  Q_EMIT changed();
}

void ProfileLogic::setAutoLiveness(bool on) {
  Preferences::setBool(kAutoLiveness, on);
  _autoLiveness = on;
  Q_EMIT changed();
}

void ProfileLogic::setReadReceipts(bool on) {
  Preferences::setBool(kReadReceipts, on);
  _readReceipts = on;
  Q_EMIT changed();
}

QCoro::Task<void> ProfileLogic::setVoiceEnabled(bool on) {
  const auto alive = _lifeline.token();
  auto apply = _services.setVoiceEnabled;
  // Shown at once; turning the cues on plays a sample, which need not hold the switch back.
  _voiceEnabled = on;
  Q_EMIT changed();
  co_await apply(on);
  if (alive) Q_EMIT changed();
}

void ProfileLogic::setCurrency(const QString& code) {
  Preferences::setString(kCurrency, code);
  _currencyCode = code;
  Q_EMIT changed();
}

QCoro::Task<void> ProfileLogic::syncNow() {
  // One sync at a time: further calls return without a report until the running one ends.
  if (_syncing) co_return;
  const auto alive = _lifeline.token();
  _syncing = true;
  Q_EMIT changed();
  bool connected = _services.isConnected();
  if (!connected) {
    auto attempt = _services.connect;
    try {
      connected = co_await attempt();
    } catch (const std::exception&) {
      // A throw counts as a failed attempt, so the code below still clears `_syncing` and reports.
      connected = false;
    }
  }
  if (!alive) co_return;
  _syncing = false;
  Q_EMIT changed();
  Q_EMIT syncFinished(connected, connected ? QStringLiteral("Sync complete")
                                           : QStringLiteral("Sync failed — check network"));
}

void ProfileLogic::open(ProfileRoute route) {
  Q_EMIT navigate(route);
}

void ProfileLogic::returnedFrom(ProfileRoute route) {
  // The pioneer screen can earn a badge and the PIN screen can store a new hash, so those are read
  // again. Other routes reload nothing.
  if (route == ProfileRoute::pioneer) loadCerts();
  if (route == ProfileRoute::changePin) loadPrefs();
}

}  // namespace mox::screens
