// The welcome's wallet backup card over a node that acknowledges everything: the password rules,
// the file written into the documents folder and opened again by the recovery screen's reader,
// the share service in its place, and what a failed writer or share service leaves behind.

#include <QDir>
#include <QFile>

#include <random>

#include "backup/backup_file.h"
#include "enrollment_fixture.h"
#include "keys/mox_checkpoint.h"
#include "relay/relay_connector.h"
#include "platform/app_paths.h"
#include "platform/file_dialogs.h"
#include "platform/preferences.h"
#include "support/qt_coro_test.h"

namespace mox::screens::testing {
namespace {

using mox::testing::runTask;
using platform::Preferences;

// Takes the wizard to its welcome step over a scripted node, then saves the wallet backup with a
// fake in place of the share dialog. welcomed() builds the services, hands over a palm, skips the
// PIN and confirms the words; save() then opens the form and returns the error shown, empty on
// success. The share service is wrapped so that the tests can look at the relay's flag and the
// checkpoint while sharing is under way. A test that wants a failing writer must set failWriter
// before welcomed(), which reads it once.
class EnrollmentBackup : public EnrollmentFixture {
 protected:
  // A wizard on its welcome, its node having acknowledged both requests.
  EnrollmentLogic& welcomed() {
    EnrollmentServices s = services();
    s.duplicateCheck = nullptr;
    s.saveLocalRecord = nullptr;
    scriptNode(s.registration, [](const json::Json& frame) -> std::optional<json::Json> {
      json::Json reply{{"success", true}};
      // The palm request gets a slot and a reward as well; any other frame is simply acknowledged.
      if (json::getString(frame, "type") == "PALM_EMBEDDING_REGISTER") {
        reply["slot_id"] = 7;
        reply["enrollment_mox"] = 1000;
      }
      return reply;
    });
    s.registration.publicKey = []() -> QCoro::Task<std::optional<QString>> {
      co_return QString(64, u'a');
    };
    // The previous function is copied into real as the closure is built, before the assignment
    // replaces it.
    s.shareFile = [this, real = s.shareFile](QString path) -> QCoro::Task<void> {
      // Both are recorded before the real share runs, because the flag and the checkpoint are
      // expected to be gone once it has succeeded.
      externalDuringShare = sdk::RelayConnector::externalActivityOpen();
      checkpointDuringShare = co_await sdk::MoxCheckpoint::read();
      co_await real(std::move(path));
    };
    if (failWriter) {
      s.saveWalletFile = [](sdk::backup::WalletFileInput, QString) -> QCoro::Task<QString> {
        throw std::runtime_error("disk full");
        // Not reached, but it makes the lambda a coroutine, so the exception arrives when the task
        // is awaited and not at the call itself.
        co_return QString();
      };
    }
    // A fixed seed gives the same palm in each run.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> value(-0.2, 0.2);
    std::vector<double> palm(128);
    for (double& x : palm) x = value(random);
    captured(std::move(s), std::move(palm));
    runTask(logic->skipPin());
    // The words have to be confirmed first; continuing without that leaves the wizard on the seed
    // step.
    logic->confirmSeed();
    logic->continueFromSeed();
    EXPECT_TRUE(waitUntil([&] { return logic->step() == EnrollStep::success; }, 10'000))
        << logic->errorMessage().toStdString();
    return *logic;
  }

  QString save(EnrollmentLogic& l, const QString& password, const QString& confirmation) {
    l.openBackupForm();
    runTask(l.confirmBackup(password, confirmation));
    return l.backupError();
  }

  platform::FakeFileDialogs* dialogs() { return _dialogs.get(); }

  // Read when welcomed() builds the services; changing it later has no effect on that wizard.
  bool failWriter = false;
  bool externalDuringShare = false;
  std::optional<json::Json> checkpointDuringShare;

 private:
  std::shared_ptr<platform::FakeFileDialogs> _dialogs = std::make_shared<platform::FakeFileDialogs>();
  // Puts the fake dialogs in place for the fixture's lifetime, so it comes after the pointer it is
  // built from.
  platform::ScopedFileDialogs _seated{_dialogs};
};

TEST_F(EnrollmentBackup, ThePasswordIsCheckedBeforeAnythingIsWritten) {
  auto& l = welcomed();
  struct Case {
    const char* name;
    QString password;
    QString confirmation;
    QString error;
  };
  // Five equal characters fail on length, six against six on the last letter, and a leading blank
  // is not trimmed away: seven characters against six.
  const std::vector<Case> cases = {
      {"empty", "", "", "Please enter a password."},
      {"five characters", "abcde", "abcde", "Password must be at least 6 characters."},
      {"the two differ", "abcdef", "abcdeg", "Passwords do not match."},
      {"blanks are part of it", " abcdef", "abcdef", "Passwords do not match."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(l, c.password, c.confirmation), c.error);
    EXPECT_TRUE(l.backupFormOpen());
    EXPECT_FALSE(l.backupBusy());
  }
  EXPECT_TRUE(dialogs()->shared.empty());
  EXPECT_FALSE(Preferences::contains(QStringLiteral("wallet_backup_path")));
  // The last case left its error showing; cancelling has to remove it along with the form.
  l.cancelBackupForm();
  EXPECT_FALSE(l.backupFormOpen());
  EXPECT_TRUE(l.backupError().isEmpty());
}

TEST_F(EnrollmentBackup, SixCharactersWriteAFileTheRecoveryReaderOpens) {
  auto& l = welcomed();
  // Six characters counting the blank, which is the shortest password accepted.
  const QString password = QStringLiteral("abc de");
  EXPECT_EQ(save(l, password, password), QString());
  EXPECT_FALSE(l.backupFormOpen());
  EXPECT_FALSE(l.backupBusy());

  const QString id = l.citizenId();
  // The name carries eight characters of the id, starting at the fifth: an id ABCD12345678XY would
  // give MOX_Wallet_12345678_enc.mox.
  const QString path = platform::AppPaths::documentsDir() + QStringLiteral("/MOX_Wallet_") +
                       id.mid(4, 8) + QStringLiteral("_enc.mox");
  EXPECT_EQ(Preferences::getString(QStringLiteral("wallet_backup_path")), path);
  ASSERT_EQ(dialogs()->shared.size(), 1u);
  EXPECT_EQ(dialogs()->shared[0].path, path);
  EXPECT_EQ(dialogs()->shared[0].subject, QStringLiteral("MOX Wallet Backup"));
  EXPECT_EQ(dialogs()->shared[0].mimeType, QStringLiteral("application/json"));
  // Leaving for the share service neither locks the app nor loses the enrollment.
  EXPECT_TRUE(externalDuringShare);
  EXPECT_FALSE(sdk::RelayConnector::externalActivityOpen());
  ASSERT_TRUE(checkpointDuringShare);
  EXPECT_EQ(json::getString((*checkpointDuringShare)["data"], "quendal_id"), id.toStdString());
  // Once the share has succeeded the checkpoint is gone, so it exists just for the time the app is
  // away.
  EXPECT_FALSE(runTask(sdk::MoxCheckpoint::read()));

  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // Pins the order of the first fields and the absence of blanks, which a comparison of parsed
  // JSON would not notice.
  EXPECT_TRUE(bytes.startsWith("{\"version\":3,\"encrypted\":true,\"salt\":\"")) << bytes.constData();
  const auto parsed = json::parse(bytes.toStdString());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::getString(*parsed, "network"), "MOX Network v1");
  const auto content = runTask(sdk::BackupFile::openWalletFile(*parsed, password));
  EXPECT_EQ(content.quendalId, id.toStdString());
  EXPECT_EQ(QString::fromStdString(content.seedPhrase), l.mnemonic().join(u' '));
  // A wrong password has to throw and not return unreadable content.
  EXPECT_THROW(runTask(sdk::BackupFile::openWalletFile(*parsed, QStringLiteral("abcde"))),
               sdk::backup::WalletFileError);

  // A second save replaces the file with a new salt.
  EXPECT_EQ(save(l, password, password), QString());
  QFile reread(path);
  ASSERT_TRUE(reread.open(QIODevice::ReadOnly));
  const auto second = json::parse(reread.readAll().toStdString());
  ASSERT_TRUE(second);
  EXPECT_NE(json::getString(*second, "salt"), json::getString(*parsed, "salt"));
  // The name depends on the id alone, so the second save overwrites and one file remains.
  EXPECT_EQ(QDir(platform::AppPaths::documentsDir())
                .entryList({QStringLiteral("MOX_Wallet_*")}, QDir::Files)
                .size(),
            1);
}

TEST_F(EnrollmentBackup, AFailedWriterOrShareServiceShowsItsErrorAndLeavesNoFalseSuccess) {
  {
    SCOPED_TRACE("the writer fails");
    failWriter = true;
    auto& l = welcomed();
    EXPECT_EQ(save(l, QStringLiteral("abcdef"), QStringLiteral("abcdef")),
              QStringLiteral("Could not create backup. Please try again."));
    EXPECT_TRUE(l.backupFormOpen());
    EXPECT_FALSE(l.backupBusy());
    EXPECT_TRUE(dialogs()->shared.empty());
    // The writer failed before anything was shared, so no checkpoint may be left.
    EXPECT_FALSE(runTask(sdk::MoxCheckpoint::read()));
    logic.reset();
  }
  {
    SCOPED_TRACE("the share service fails");
    failWriter = false;
    dialogs()->shareFailure = QStringLiteral("no place to put it");
    auto& l = welcomed();
    EXPECT_EQ(save(l, QStringLiteral("abcdef"), QStringLiteral("abcdef")),
              QStringLiteral("Could not create backup. Please try again."));
    // Unlike a failed writer, a failed share closes the form, although the message is the same.
    EXPECT_FALSE(l.backupFormOpen());
    EXPECT_FALSE(sdk::RelayConnector::externalActivityOpen());
    // The next start still finds the enrollment finished.
    EXPECT_TRUE(runTask(sdk::MoxCheckpoint::read()));
    // Opening the form again clears the error of the last attempt.
    l.openBackupForm();
    EXPECT_TRUE(l.backupError().isEmpty());
  }
}

}  // namespace
}  // namespace mox::screens::testing
