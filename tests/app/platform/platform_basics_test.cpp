// App paths, preferences and the clock: everything lands under the root the test chose.

#include <QDir>
#include <QFileInfo>

#include "platform/app_paths.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "support/qt_coro_test.h"

namespace mox::platform {
namespace {

using PlatformBasics = mox::testing::AppDataFixture;

TEST_F(PlatformBasics, PathsLiveUnderTheRootAndAreCreatedOnDemand) {
  const QString base = QDir(root()).absolutePath();
  EXPECT_EQ(AppPaths::root(), base);
  EXPECT_EQ(AppPaths::appSupportDir(), base + "/app-support");
  EXPECT_EQ(AppPaths::moxDatabasesDir(), base + "/app-support/databases");
  EXPECT_EQ(AppPaths::documentsDir(), base + "/documents");
  EXPECT_EQ(AppPaths::tempDir(), base + "/temp");
  for (const auto& dir :
       {AppPaths::moxDatabasesDir(), AppPaths::documentsDir(), AppPaths::tempDir()}) {
    EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
  }
}

TEST_F(PlatformBasics, PreferencesGiveDefaultsThenStoredValuesAndSurviveReopening) {
  EXPECT_FALSE(Preferences::getBool("spend_lock_enabled"));
  EXPECT_TRUE(Preferences::getBool("absent", true));
  EXPECT_EQ(Preferences::getInt("absent", 7), 7);
  EXPECT_EQ(Preferences::getString("absent", "x"), "x");

  Preferences::setBool("spend_lock_enabled", true);
  Preferences::setInt("big", 5'000'000'000LL);
  Preferences::setDouble("ratio", 0.25);
  Preferences::setString("quendal_id", "MOX-ABC");
  Preferences::setStringList("list", {"a", "b"});

  EXPECT_TRUE(QFileInfo(Preferences::filePath()).absolutePath().startsWith(root()));
  EXPECT_TRUE(Preferences::getBool("spend_lock_enabled"));
  EXPECT_EQ(Preferences::getInt("big"), 5'000'000'000LL);
  EXPECT_DOUBLE_EQ(Preferences::getDouble("ratio"), 0.25);
  EXPECT_EQ(Preferences::getString("quendal_id"), "MOX-ABC");
  EXPECT_EQ(Preferences::getStringList("list"), (QStringList{"a", "b"}));
  // A text that is not a number falls back to the default instead of reading as 0.
  EXPECT_EQ(Preferences::getInt("quendal_id", -1), -1);

  Preferences::remove("big");
  EXPECT_FALSE(Preferences::contains("big"));
  EXPECT_TRUE(Preferences::contains("ratio"));
  Preferences::clear();
  EXPECT_TRUE(Preferences::keys().isEmpty());
}

TEST(Clock, FakeTimeCanBePinnedAndAdvancedThenGivenBack) {
  {
    ScopedFakeClock clock(1'000'000);
    EXPECT_EQ(Clock::nowMs(), 1'000'000);
    clock.advance(3'600'000);
    EXPECT_EQ(Clock::nowMs(), 4'600'000);
    EXPECT_EQ(Clock::nowLocal().toMSecsSinceEpoch(), 4'600'000);
  }
  EXPECT_GT(Clock::nowMs(), 1'600'000'000'000LL);
}

}  // namespace
}  // namespace mox::platform
