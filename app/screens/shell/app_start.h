#pragma once
// What the windowed start decides before the first frame: whether the window opens behind the
// PIN lock. The settings are read once; the decision is a pure function of them and the time.
//
// A camera, file picker or permission dialog records when it opened (`_ext_activity_ts`), so
// that coming back from it does not lock the app. That mark never spares the lock at process
// start: a process killed and started again right after opening a file dialog would otherwise
// open the wallet without its PIN. A recent mark is still consumed (removed) at start.

#include <QString>
#include <QtGlobal>

namespace mox::screens {

struct StartSettings {
  QString pinHash;
  bool enrollmentComplete = false;
  QString quendalId;
  bool pinEnabled = true;
  qint64 externalActivityTs = 0;

  static StartSettings read();
};

struct StartDecision {
  bool startLocked = false;
  // `_ext_activity_ts` lies less than 30 s back (and is removed from the settings).
  bool externalActivityRecent = false;
};

class AppStart {
 public:
  static constexpr qint64 kExternalActivityWindowMs = 30'000;

  AppStart() = delete;

  static StartDecision decide(const StartSettings& settings, qint64 nowMs);
  // Reads the settings, decides at the clock's now and consumes a recent activity mark.
  static StartDecision readAndDecide(StartSettings* settingsOut = nullptr);
};

}  // namespace mox::screens
