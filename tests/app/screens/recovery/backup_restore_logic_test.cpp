// The backup screen's sheets with scripted services: the password rule (eight characters as
// typed, the rule before the match), the failures each sheet shows in its own words, the file
// dialog marked as an outside activity, work whose sheet has gone, and the file row's text fitted
// to the sheet.

#include <QLabel>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "recovery/backup_restore_logic.h"
#include "recovery/backup_restore_screen.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using mox::testing::runTask;
using sdk::backup::BackupAuthenticationError;
using sdk::backup::BackupFormatError;

// Drives the create and restore forms through one BackupRestoreLogic whose services are lambdas
// over a shared Script. A test sets the failure fields, runs a form's coroutine to its end with
// runTask, then reads back what the services recorded. The lambdas read the Script when they are
// called, so a test can change it between steps although the screen was built earlier. The restore
// path goes from picking a file through opening it to restoring, and the last test puts a real
// sheet around the form to check the label.
struct Script {
  QStringList written;
  std::optional<QString> writeFailure;
  QStringList shared;
  // Taken from the front, one per dialog. An empty queue answers nullopt, which stands for a
  // cancelled dialog.
  std::vector<std::optional<platform::PickedFile>> picks;
  bool pickFails = false;
  // Holds the argument of each setExternalActivity call in order, so an unclosed activity shows as
  // a true with no false after it.
  QList<bool> activity;
  // What opening throws, or the plaintext it gives.
  std::exception_ptr openFailure;
  std::string plaintext = R"({"version":1,"quendal_id":"MOX-1"})";
  std::optional<QString> restoreFailure;
  // Counts calls to restore, including those that then throw.
  int restores = 0;
  // Opening waits this long, so that a sheet can go meanwhile.
  std::chrono::milliseconds openDelay{0};
};

// Each lambda holds its own shared_ptr to the script. A coroutine lambda reads its captures from
// the lambda object, not from the coroutine frame, so the returned services must stay alive while
// a call is suspended.
BackupServices scripted(std::shared_ptr<Script> script) {
  BackupServices s;
  s.writeBackup = [script](QString ownId, QString password) -> QCoro::Task<QString> {
    // Recorded before the scripted failure, so an attempt that throws is still listed.
    script->written << ownId + "|" + password;
    if (script->writeFailure) throw std::runtime_error(script->writeFailure->toStdString());
    co_return QStringLiteral("/tmp/MOX_x.moxbak");
  };
  s.share = [script](QString path, QString subject, QString text) -> QCoro::Task<void> {
    script->shared << path + "|" + subject + "|" + text;
    co_return;
  };
  s.pickFile = [script](QString) -> QCoro::Task<std::optional<platform::PickedFile>> {
    if (script->pickFails) throw platform::FileDialogError("no dialog");
    if (script->picks.empty()) co_return std::nullopt;
    // Copied out first, because erase destroys the element.
    auto pick = script->picks.front();
    script->picks.erase(script->picks.begin());
    co_return pick;
  };
  s.setExternalActivity = [script](bool open) { script->activity << open; };
  s.open = [script](QByteArray, QString) -> QCoro::Task<crypto::Bytes> {
    // With the default delay of zero nothing here suspends, and opening finishes within the call.
    if (script->openDelay.count() > 0) co_await QCoro::sleepFor(script->openDelay);
    if (script->openFailure) std::rethrow_exception(script->openFailure);
    co_return crypto::Bytes(script->plaintext.begin(), script->plaintext.end());
  };
  s.restore = [script](sdk::backup::Bundle) -> QCoro::Task<void> {
    ++script->restores;
    if (script->restoreFailure) throw std::runtime_error(script->restoreFailure->toStdString());
    co_return;
  };
  return s;
}

class BackupRestoreLogicTest : public ::testing::Test {
 protected:
  void SetUp() override { mox::testing::ensureWidgetApp(); }
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Must stay below script: members are initialised in declaration order, and this initialiser
  // passes script on.
  BackupRestoreLogic screen{QStringLiteral("MOX-0123456789ABCDEF"), scripted(script)};
};

TEST_F(BackupRestoreLogicTest, APasswordOfEightCharactersAsTypedIsTheRuleBeforeTheMatch) {
  // "seven c" has seven characters and a different confirmation, yet reports the length, so length
  // is judged first. "  8 ch  " reaches eight only with its four outer spaces; trimmed it would
  // have four characters. Its confirmation with one trailing space fewer is a mismatch, so spaces
  // count in the comparison too.
  const struct {
    QString password;
    QString confirmation;
    std::optional<QString> error;
  } rows[] = {
      {"seven c", "different", CreateBackupForm::kTooShort},
      {"", "", CreateBackupForm::kTooShort},
      {"  8 ch  ", "  8 ch ", CreateBackupForm::kMismatch},
      {"  8 ch  ", "  8 ch  ", std::nullopt},
  };
  for (const auto& row : rows) {
    CreateBackupForm form(&screen);
    bool done = false;
    QObject::connect(&form, &CreateBackupForm::done, [&] { done = true; });
    form.setPassword(row.password);
    form.setConfirmation(row.confirmation);
    runTask(form.submit());
    EXPECT_EQ(form.error(), row.error) << row.password.toStdString();
    // The done signal has to come exactly when no error is left, since a row with both or neither
    // would fail here.
    EXPECT_EQ(done, !row.error) << row.password.toStdString();
  }
  // One entry after four submits: the refused rows never reached the writer, and the accepted
  // password arrived with its spaces. The shared path is the one writeBackup returned, so sharing
  // works on the file just written.
  EXPECT_EQ(script->written, QStringList{"MOX-0123456789ABCDEF|  8 ch  "});
  EXPECT_EQ(script->shared, QStringList{"/tmp/MOX_x.moxbak|MOX Network Backup|Encrypted MOX "
                                        "identity backup — store safely."});
  EXPECT_FALSE(screen.creating());

  // Takes effect although the screen already has its services, because the lambda looks at the
  // script on each call. The password below has exactly eight characters, so the form gets past
  // its own rule and reaches the writer.
  script->writeFailure = QStringLiteral("disk full");
  CreateBackupForm failing(&screen);
  failing.setPassword("12345678");
  failing.setConfirmation("12345678");
  runTask(failing.submit());
  EXPECT_EQ(failing.error(), QStringLiteral("Backup failed: disk full"));
  // The busy mark must be cleared on the failing path as well.
  EXPECT_FALSE(failing.busy());
}

TEST_F(BackupRestoreLogicTest, TheRestoreSheetNeedsAFileThenAPassword) {
  RestoreBackupForm form(&screen);
  EXPECT_FALSE(form.canRestore());
  // Submitting without a file must stop inside the form, whatever canRestore told the caller.
  runTask(form.submit());
  EXPECT_EQ(script->restores, 0);

  // A cancelled dialog and a failing one choose nothing; each is an outside activity.
  runTask(form.chooseFile());
  // Checked before the queue, so the dialog throws whether or not a pick is waiting.
  script->pickFails = true;
  runTask(form.chooseFile());
  EXPECT_FALSE(form.hasFile());
  EXPECT_FALSE(form.choosing());
  script->pickFails = false;
  script->picks.push_back(platform::PickedFile{"MOX_01234567_2025-01-02.moxbak", "{}"});
  runTask(form.chooseFile());
  // Three dialogs, cancelled, failing and successful, give three true and false pairs. The second
  // pair shows that the activity is closed even when the dialog throws.
  EXPECT_EQ(script->activity, (QList<bool>{true, false, true, false, true, false}));
  EXPECT_TRUE(form.hasFile());
  EXPECT_EQ(form.fileName(), "MOX_01234567_2025-01-02.moxbak");

  runTask(form.submit());
  EXPECT_EQ(form.error(), RestoreBackupForm::kNoPassword);
  bool done = false;
  QObject::connect(&form, &RestoreBackupForm::done, [&] { done = true; });
  // Two characters are enough here: the eight-character rule belongs to creating a backup, not to
  // opening one.
  form.setPassword("pw");
  runTask(form.submit());
  EXPECT_TRUE(done);
  EXPECT_EQ(script->restores, 1);
  EXPECT_FALSE(screen.restoring());
}

// Every way a restore fails, in the words the sheet shows.
TEST_F(BackupRestoreLogicTest, FailuresReadAsTheSheetShowsThem) {
  // The generic parameter keeps each error's concrete type in the exception_ptr. With a
  // std::exception parameter the errors would be sliced and their types could no longer be told
  // apart.
  const auto failure = [](auto error) { return std::make_exception_ptr(error); };
  // A null open means that opening succeeds and yields the row's plaintext; when open is set, the
  // plaintext is never reached. The version and wrong key type rows leave restore empty, so the
  // scripted restore would succeed and their errors have to arise before it.
  const struct {
    const char* name;
    std::exception_ptr open;
    std::string plaintext;
    std::optional<QString> restore;
    QString shown;
  } rows[] = {
      {"a wrong password", failure(BackupAuthenticationError()), "", {},
       "Incorrect password or corrupt backup"},
      {"a format fault", failure(BackupFormatError("Not a valid MOX backup file")), "", {},
       "Not a valid MOX backup file"},
      {"a MAC failure by another name", failure(std::runtime_error("MAC check failed")), "", {},
       "Incorrect password or corrupt backup"},
      {"anything else", failure(std::runtime_error("Key derivation failed: Salt is too short")),
       "", {}, "Decryption failed: Key derivation failed: Salt is too short"},
      {"no JSON inside", nullptr, "garbage", {}, "Backup data is corrupt"},
      {"version 2", nullptr, R"({"version":2})", {}, "Unsupported backup version"},
      {"a key of the wrong type", nullptr, R"({"version":1,"keys":{"k":1}})", {},
       "Restore failed: Backup key \"k\" is not a text"},
      {"a refused identity", nullptr, R"({"version":1})",
       QStringLiteral("Wallet file is missing identity data. Please try your seed phrase "
                      "instead."),
       "Restore failed: Wallet file is missing identity data. Please try your seed phrase "
       "instead."},
  };
  // All three script fields are assigned for each row, so nothing carries over from the row
  // before. The screen is shared, which also shows that a failure leaves it ready for the next
  // restore.
  for (const auto& row : rows) {
    script->openFailure = row.open;
    script->plaintext = row.plaintext;
    script->restoreFailure = row.restore;
    const auto shown = runTask(screen.doRestore("{}", "pw"));
    EXPECT_EQ(shown, row.shown) << row.name;
    EXPECT_FALSE(screen.restoring()) << row.name;
  }
}

// A sheet closed while its work runs: the work ends, its outcome is not shown anywhere.
TEST_F(BackupRestoreLogicTest, WorkOutlivesItsSheet) {
  // On the heap, because the test destroys the form while its coroutine is still suspended.
  auto* form = new RestoreBackupForm(&screen);
  script->picks.push_back(platform::PickedFile{"a.moxbak", "{}"});
  runTask(form->chooseFile());
  form->setPassword("pw");
  script->openDelay = std::chrono::milliseconds(30);
  // The task runs up to the delay in open before submit returns, so the screen already counts as
  // restoring on the next line.
  auto restoring = form->submit();
  EXPECT_TRUE(screen.restoring());
  // From here on the rest of the coroutine must not touch the form. It still has to call restore
  // and clear the screen's restoring flag.
  delete form;
  runTask(std::move(restoring));
  EXPECT_EQ(script->restores, 1);
  EXPECT_FALSE(screen.restoring());
}

// The file row shows its text whole where the sheet has room, and cuts a long file name in its
// middle where it has not, so that the ".moxbak" end stays in view.
TEST_F(BackupRestoreLogicTest, TheFileRowFitsItsTextToTheSheet) {
  auto* form = new RestoreBackupForm(&screen);
  RestoreBackupSheet sheet(form);
  // Wide enough for the short prompt, but not for the long file name below.
  sheet.resize(520, 400);
  sheet.show();
  auto* name = sheet.findChild<QLabel*>(QStringLiteral("backup_file_name"));
  ASSERT_NE(name, nullptr);
  // Polled rather than read once, since the text may settle only after events have been processed.
  EXPECT_TRUE(mox::testing::waitUntil(
      [&] { return name->text() == QStringLiteral("Tap to choose .moxbak file"); }))
      << name->text().toStdString();

  // 13 characters in front, 80 in the middle and 18 at the end make 111, so the cut can fall among
  // the x's and leave both ends whole.
  const QString longName = QStringLiteral("MOX_7F3A9C21_") + QString(80, QLatin1Char('x')) +
                           QStringLiteral("_2025-06-14.moxbak");
  script->picks.push_back(platform::PickedFile{longName, "{}"});
  runTask(form->chooseFile());
  // 0x2026 is the ellipsis character that marks the cut.
  EXPECT_TRUE(mox::testing::waitUntil([&] { return name->text().contains(QChar(0x2026)); }))
      << name->text().toStdString();
  EXPECT_TRUE(name->text().startsWith(QStringLiteral("MOX_7F3A9C21_")));
  EXPECT_TRUE(name->text().endsWith(QStringLiteral("_2025-06-14.moxbak")));
  // The full name stays available to assistive tools although the visible text is shortened.
  EXPECT_EQ(name->accessibleName(), longName);
}

}  // namespace
}  // namespace mox::screens
