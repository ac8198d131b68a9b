// The splash's start route with scripted services: a handed-over file, the checkpoint, the
// enrolment settings, and the log line that names the stored ID.

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "platform/diag.h"
#include "platform/preferences.h"
#include "shell/splash_controller.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using mox::testing::runTask;
using platform::Preferences;
using Route = SplashController::Route;

// Runs the splash against scripted services and checks which route it takes, from a handed-over
// file first, then a checkpoint, then the stored settings. The services read and change the
// fixture's fields, so clearing the checkpoint through one controller is seen by the next, and the
// counters add up over the controllers a test builds. Some tests go through the whole boot, others
// call the route decision directly.
class SplashTest : public mox::testing::AppDataFixture {
 protected:
  SplashServices services() {
    SplashServices s;
    s.boot = [this]() -> QCoro::Task<void> {
      ++boots;
      co_return;
    };
    // The return value tells whether there is a status stream. When there is, its one text is
    // delivered before the call returns, so no event loop is needed to see it.
    s.listenStatus = [this](QObject*, std::function<void(const QString&)> onStatus) {
      if (!statusStream) return false;
      onStatus(QStringLiteral("Connected — Direct"));
      return true;
    };
    s.pendingFile = [this]() -> QCoro::Task<std::optional<QByteArray>> { co_return file; };
    s.readCheckpoint = [this]() -> QCoro::Task<std::optional<json::Json>> {
      ++checkpointReads;
      co_return checkpoint;
    };
    s.clearCheckpoint = [this]() -> QCoro::Task<void> {
      checkpoint.reset();
      ++clears;
      co_return;
    };
    // No pause, so the tests do not wait in real time.
    s.pause = std::chrono::milliseconds(0);
    return s;
  }

  int boots = 0;
  int checkpointReads = 0;
  int clears = 0;
  bool statusStream = false;
  std::optional<QByteArray> file;
  std::optional<json::Json> checkpoint;
};

TEST_F(SplashTest, RouteFromTheEnrolmentSettings) {
  struct Row {
    const char* name;
    std::optional<bool> complete;
    std::optional<bool> pending;
    const char* id;
    Route route;
    // Rows that stop after the route get these defaults: a stored PIN hash and no pin_enabled
    // setting.
    const char* pinHash = "hash";
    std::optional<bool> pinEnabled = {};
  };
  // Completed enrolment outranks a pending one, and neither leads anywhere without an ID. A
  // missing PIN hash turns home into the PIN step, unless pin_enabled is stored as false.
  const Row rows[] = {
      {"fresh device", {}, {}, "", Route::none},
      {"enrolled", true, {}, "MOX-0123456789ABCDEF", Route::home},
      {"pending but complete", true, true, "MOX-0123456789ABCDEF", Route::home},
      {"pending with an ID", false, true, "MOX-0123456789ABCDEF", Route::enrollmentRecovery},
      {"pending without an ID", false, true, "", Route::none},
      {"complete without an ID", true, {}, "", Route::none},
      // A restore left at its PIN step: the PIN step again, never the wallet unguarded.
      {"enrolled without a PIN", true, {}, "MOX-0123456789ABCDEF", Route::restorePin, ""},
      {"PIN switched off", true, {}, "MOX-0123456789ABCDEF", Route::home, "", false},
  };
  for (const auto& row : rows) {
    Preferences::clear();
    if (row.complete) Preferences::setBool("enrollment_complete", *row.complete);
    if (row.pending) Preferences::setBool("enroll_pending", *row.pending);
    // Tests the first character: for "" that is the terminator, so the key stays absent instead of
    // being stored empty.
    if (*row.id) Preferences::setString("quendal_id", row.id);
    if (*row.pinHash) Preferences::setString("pin_hash", row.pinHash);
    if (row.pinEnabled) Preferences::setBool("pin_enabled", *row.pinEnabled);
    SplashController splash(services());
    EXPECT_TRUE(splash.booting());
    runTask(splash.bootAndNavigate());
    EXPECT_EQ(splash.routeTaken(), row.route) << row.name;
    // Without a route the choice view replaces the spinner.
    EXPECT_EQ(splash.showChoices(), row.route == Route::none) << row.name;
    EXPECT_EQ(splash.booting(), row.route != Route::none) << row.name;
  }
}

TEST_F(SplashTest, CheckpointRoutesAndIsUsedOnce) {
  checkpoint =
      json::Json{{"type", "enrollment_share"}, {"data", {{"quendal_id", "MOX-0123456789ABCDEF"}}}};
  SplashController share(services());
  QSignalSpy home(&share, &SplashController::goHome);
  runTask(share.determineStartRoute());
  EXPECT_EQ(home.size(), 1);
  EXPECT_TRUE(Preferences::getBool("enrollment_complete"));
  EXPECT_EQ(Preferences::getString("quendal_id"), "MOX-0123456789ABCDEF");
  EXPECT_FALSE(checkpoint.has_value());

  // The share checkpoint has just stored a completed enrolment and an ID. Left in place, they
  // would give the last case a route of its own, and the choice view would not show.
  Preferences::clear();
  checkpoint = json::Json{{"type", "recovery_file_picker"}, {"data", json::Json::object()}};
  SplashController picker(services());
  QSignalSpy fileStep(&picker, &SplashController::goRecoverFilePicker);
  runTask(picker.determineStartRoute());
  EXPECT_EQ(fileStep.size(), 1);
  // One clear by each controller so far; the count is not reset between them.
  EXPECT_EQ(clears, 2);

  // Any other type is cleared too, and the settings decide.
  checkpoint = json::Json{{"type", 7}};
  SplashController other(services());
  runTask(other.determineStartRoute());
  EXPECT_EQ(clears, 3);
  EXPECT_TRUE(other.showChoices());
}

TEST_F(SplashTest, AHandedOverFileWinsAndLeavesTheCheckpoint) {
  file = QByteArray("backup");
  checkpoint = json::Json{{"type", "enrollment_share"}, {"data", json::Json::object()}};
  SplashController splash(services());
  QSignalSpy withFile(&splash, &SplashController::goRecoverWithFile);
  runTask(splash.determineStartRoute());
  ASSERT_EQ(withFile.size(), 1);
  EXPECT_EQ(withFile.at(0).at(0).toByteArray(), "backup");
  // The file decides before the checkpoint is even read, so the checkpoint is still there for a
  // later start.
  EXPECT_EQ(checkpointReads, 0);
  EXPECT_TRUE(checkpoint.has_value());
}

TEST_F(SplashTest, StatusFollowsTheCoreAndTheLogNamesTheId) {
  statusStream = true;
  QStringList lines;
  // Declared after the list it writes to, so it is destroyed first and cannot append to a list
  // that is gone.
  platform::ScopedDiagSink sink([&lines](const QString& line) { lines << line; });
  SplashController splash(services());
  EXPECT_EQ(splash.statusText(), "Initialising...");
  Preferences::setString("quendal_id", "MOX-0123456789ABCDEF");
  runTask(splash.bootAndNavigate());
  EXPECT_EQ(splash.statusText(), "Connected — Direct");
  EXPECT_EQ(boots, 1);
  // This matches a whole line, spacing included. Neither enrolment setting is stored here, and
  // both are logged as false.
  EXPECT_TRUE(lines.contains(
      "[SPLASH] _determineStartRoute: enrollment_complete=false  enroll_pending=false  "
      "quendal_id=MOX-01234567..."))
      << lines.join('\n').toStdString();

  EXPECT_EQ(SplashController::idForLog(""), "EMPTY");
  // The first 12 characters are kept and the dots are added even when nothing was cut, so this ID
  // and the one a digit longer read the same in the log.
  EXPECT_EQ(SplashController::idForLog("MOX-12345678"), "MOX-12345678...");
  EXPECT_EQ(SplashController::idForLog("MOX-123456789"), "MOX-12345678...");
}

}  // namespace
}  // namespace mox::screens
