/*
 * Reads the saved start settings and decides from them whether the app opens locked and whether an
 * external activity was recent. The decision itself touches neither storage nor clock; the wrapper
 * supplies both.
 */
#include "shell/app_start.h"

#include "platform/clock.h"
#include "platform/preferences.h"

namespace mox::screens {
namespace {
using platform::Preferences;
const QString kExternalActivity = QStringLiteral("_ext_activity_ts");
}  // namespace

StartSettings StartSettings::read() {
  StartSettings s;
  s.pinHash = Preferences::getString(QStringLiteral("pin_hash"));
  s.enrollmentComplete = Preferences::getBool(QStringLiteral("enrollment_complete"), false);
  s.quendalId = Preferences::getString(QStringLiteral("quendal_id"));
  // Defaults to true, so a missing preference does not switch the lock off.
  s.pinEnabled = Preferences::getBool(QStringLiteral("pin_enabled"), true);
  s.externalActivityTs = Preferences::getInt(kExternalActivity, 0);
  return s;
}

StartDecision AppStart::decide(const StartSettings& s, qint64 nowMs) {
  StartDecision d;
  d.externalActivityRecent =
      s.externalActivityTs >= 1 && nowMs - s.externalActivityTs < kExternalActivityWindowMs;
  d.startLocked =
      s.pinEnabled && s.enrollmentComplete && !s.pinHash.isEmpty() && !s.quendalId.isEmpty();
  return d;
}

StartDecision AppStart::readAndDecide(StartSettings* settingsOut) {
  const StartSettings settings = StartSettings::read();
  const StartDecision decision = decide(settings, platform::Clock::nowMs());
  // A recent marker is used up by one start; settingsOut still carries the value that was read.
  if (decision.externalActivityRecent) Preferences::remove(kExternalActivity);
  if (settingsOut) *settingsOut = settings;
  return decision;
}

}  // namespace mox::screens
