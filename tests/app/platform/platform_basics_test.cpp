// App paths, preferences and the clock: everything lands under the root the test chose.

#include <QDir>
#include <QFileInfo>
#include <QSettings>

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

// The INI file holds text; the recorded type brings each value back as what it was written as,
// also where its text alone would read as another kind ("1" for 1.0, "true" as a string).
TEST_F(PlatformBasics, TypedSettersRecordTheTypeTheValueReadsBackAs) {
  using Type = Preferences::Type;
  Preferences::setBool("flag", true);
  Preferences::setInt("count", 5'000'000'000LL);
  Preferences::setDouble("ratio", 1.0);
  Preferences::setString("word", "true");
  Preferences::setStringList("one", {"only"});
  Preferences::setStringList("none", {});
  Preferences::setValue("by_variant", QVariant(qint64(7)));
  {
    QSettings raw(Preferences::filePath(), QSettings::IniFormat);
    raw.setValue("legacy", "12");  // written before types were recorded
  }
  const struct {
    const char* key;
    Type type;
    QVariant value;
  } cases[] = {
      {"flag", Type::boolean, true},
      {"count", Type::integer, qint64(5'000'000'000LL)},
      {"ratio", Type::real, 1.0},
      {"word", Type::text, QString("true")},
      {"one", Type::list, QStringList{"only"}},
      {"none", Type::list, QStringList{}},
      {"by_variant", Type::integer, qint64(7)},
      {"legacy", Type::untyped, QString("12")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Preferences::typeOf(c.key), c.type);
    const QVariant read = Preferences::typedValue(c.key);
    EXPECT_EQ(read.typeId(), c.value.typeId());
    EXPECT_EQ(read, c.value);
  }
  // The types are not keys of their own, and go with their key.
  EXPECT_EQ(Preferences::keys().size(), 8);
  Preferences::remove("ratio");
  EXPECT_EQ(Preferences::typeOf("ratio"), Type::untyped);
  EXPECT_FALSE(Preferences::typedValue("ratio").isValid());
  Preferences::setString("count", "five");
  EXPECT_EQ(Preferences::typeOf("count"), Type::text);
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
