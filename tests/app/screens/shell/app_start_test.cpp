// The start-lock decision of the windowed start, from the stored settings and the clock.

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/preferences.h"
#include "shell/app_start.h"
#include "support/qt_coro_test.h"

namespace mox::screens {
namespace {

using platform::Preferences;
using AppStartTest = mox::testing::AppDataFixture;

// A fixed instant in milliseconds, so that the ages in the table are exact.
constexpr qint64 kNow = 1'800'000'000'000;

TEST_F(AppStartTest, StartLockTable) {
  struct Row {
    const char* name;
    bool pinEnabled;
    bool enrolled;
    const char* hash;
    const char* id;
    qint64 activityAgoMs;  // 0: no mark stored
    bool locked;
    bool markRemoved;
  };
  // The first row meets every condition for the lock, and each of the next four takes one away.
  // The last three add a mark: at 29,999 ms it counts as recent and is removed, at 30,000 ms it no
  // longer does and stays.
  const Row rows[] = {
      {"everything set", true, true, "h", "MOX-1", 0, true, false},
      {"PIN switched off", false, true, "h", "MOX-1", 0, false, false},
      {"not enrolled", true, false, "h", "MOX-1", 0, false, false},
      {"no PIN hash", true, true, "", "MOX-1", 0, false, false},
      {"no citizen ID", true, true, "h", "", 0, false, false},
      // A recent dialog mark is consumed but never opens the wallet at a cold start.
      {"dialog 29,999 ms ago", true, true, "h", "MOX-1", 29'999, true, true},
      {"dialog 30,000 ms ago", true, true, "h", "MOX-1", 30'000, true, false},
      {"dialog 1 ms ago, no PIN", true, true, "", "MOX-1", 1, false, true},
  };
  platform::ScopedFakeClock clock(kNow);
  for (const auto& row : rows) {
    Preferences::clear();
    Preferences::setBool("pin_enabled", row.pinEnabled);
    Preferences::setBool("enrollment_complete", row.enrolled);
    Preferences::setString("pin_hash", row.hash);
    // An empty ID is left unstored, whereas an empty hash is written as such, so the table covers
    // both an absent and an empty setting.
    if (*row.id) Preferences::setString("quendal_id", row.id);
    if (row.activityAgoMs) Preferences::setInt("_ext_activity_ts", kNow - row.activityAgoMs);

    const StartDecision decision = AppStart::readAndDecide();
    EXPECT_EQ(decision.startLocked, row.locked) << row.name;
    EXPECT_EQ(decision.externalActivityRecent, row.markRemoved) << row.name;
    // The mark survives only if it was stored and was not recent.
    EXPECT_EQ(Preferences::contains("_ext_activity_ts"), row.activityAgoMs && !row.markRemoved)
        << row.name;
  }
}

TEST_F(AppStartTest, AbsentSettingsMeanAnUnlockedFreshStart) {
  const StartSettings settings = StartSettings::read();
  // The PIN setting defaults to on, so it is the missing enrollment, hash and ID that keep a fresh
  // start unlocked.
  EXPECT_TRUE(settings.pinEnabled);
  EXPECT_FALSE(settings.enrollmentComplete);
  EXPECT_TRUE(settings.pinHash.isEmpty());
  EXPECT_FALSE(AppStart::decide(settings, kNow).startLocked);
}

}  // namespace
}  // namespace mox::screens
