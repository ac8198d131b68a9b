// The backup screen, its two sheets and the restart dialog, with services that answer at once
// (or never) instead of files and a key derivation.

#include <QCoreApplication>
#include <QLineEdit>

#include <memory>

#include "backup/backup_file_codec.h"
#include "recovery/backup_restore_screen.h"
#include "shots.h"
#include "ui_kit/modal_layer.h"

namespace mox::shots {
namespace {

using screens::BackupRestoreLogic;
using screens::BackupRestoreScreen;
using screens::BackupServices;
using screens::CreateBackupSheet;
using screens::RestoreBackupSheet;

const QString kCitizen = QStringLiteral("MOX-7F3A9C21D04E88B5");
const QString kFile = QStringLiteral("MOX_7F3A9C21_2025-06-14.moxbak");

// Switches read by the made-up services. By default both long steps hang, which holds a submitted
// sheet in its working state.
struct Script {
  // Writing and opening never end unless told to end with these.
  bool writeHangs = true;
  // Checked before wrongPassword, so a wrong password shows only when this is false.
  bool openHangs = true;
  bool wrongPassword = false;
};

// The services share the script through the pointer and read it when called, not when built. The
// captured pointers also keep it alive as long as the services exist.
BackupServices scripted(std::shared_ptr<Script> script) {
  BackupServices s;
  // Returns a path without writing a file, so the name and folder are only text for the screen.
  s.writeBackup = [script](QString, QString) -> QCoro::Task<QString> {
    if (script->writeHangs) co_await never();
    co_return QStringLiteral("/tmp/") + kFile;
  };
  s.share = [](QString, QString, QString) -> QCoro::Task<void> { co_return; };
  // Answers at once with a fixed name. The contents can be a bare "{}" because open ignores the
  // bytes it is given.
  s.pickFile = [](QString) -> QCoro::Task<std::optional<platform::PickedFile>> {
    co_return platform::PickedFile{kFile, QByteArray("{}")};
  };
  s.setExternalActivity = [](bool) {};
  s.open = [script](QByteArray, QString) -> QCoro::Task<crypto::Bytes> {
    if (script->openHangs) co_await never();
    if (script->wrongPassword) throw sdk::backup::BackupAuthenticationError();
    // Carries the same id as kCitizen, so the opened backup belongs to the citizen whose screen is
    // shown.
    const std::string bundle = R"({"version":1,"quendal_id":"MOX-7F3A9C21D04E88B5"})";
    co_return crypto::Bytes(bundle.begin(), bundle.end());
  };
  s.restore = [](sdk::backup::Bundle) -> QCoro::Task<void> { co_return; };
  return s;
}

BackupRestoreScreen* screenOf(QWidget* window) {
  return window->findChild<BackupRestoreScreen*>();
}

// setText does not emit textEdited, which Qt keeps for typing by the user, so it is emitted by
// hand for whoever listens to that signal. The field is used without a null check: open its sheet
// first.
void fill(QWidget* window, const QString& name, const QString& text) {
  auto* input = window->findChild<QLineEdit*>(name);
  input->setText(text);
  Q_EMIT input->textEdited(text);
}

// Builds a shot from two optional steps: prepare sets the script before the screen exists, drive
// then works the finished window.
Shot backupShot(const char* state, std::function<void(Script&)> prepare,
                std::function<void(QWidget* window, BackupRestoreScreen*)> drive) {
  auto script = std::make_shared<Script>();
  // One script belongs to the shot, and each build resets it before prepare runs, so a second
  // build does not inherit switches from the first.
  return {QStringLiteral("backup"), QString::fromUtf8(state),
          [script, prepare](QSize size) {
            *script = Script{};
            if (prepare) prepare(*script);
            return onProfileTab(size,
                                new BackupRestoreScreen(new BackupRestoreLogic(kCitizen,
                                                                               scripted(script))));
          },
          [drive](QWidget* window) {
            if (drive) drive(window, screenOf(window));
            // Delivers what the drive step has queued, so the window is up to date when it is
            // pictured.
            QCoreApplication::processEvents();
          }};
}

// The cast is unchecked and holds only while openCreateSheet puts a CreateBackupSheet into its
// layer.
CreateBackupSheet* createSheet(BackupRestoreScreen* screen) {
  return static_cast<CreateBackupSheet*>(screen->openCreateSheet()->content());
}

// Opens the restore sheet and has it choose the file from pickFile, which answers without waiting.
// Its cast is unchecked too.
RestoreBackupSheet* chosenFile(BackupRestoreScreen* screen) {
  auto* sheet = static_cast<RestoreBackupSheet*>(screen->openRestoreSheet()->content());
  sheet->form()->chooseFile();
  return sheet;
}

}  // namespace

void addBackupShots(std::vector<Shot>& shots) {
  shots.push_back(backupShot("main", {}, {}));
  shots.push_back(backupShot("create_sheet", {}, [](QWidget*, BackupRestoreScreen* s) {
    createSheet(s);
  }));
  shots.push_back(backupShot("create_too_short", {}, [](QWidget* w, BackupRestoreScreen* s) {
    auto* sheet = createSheet(s);
    fill(w, QStringLiteral("backup_password"), QStringLiteral("short"));
    sheet->form()->submit();
  }));
  // The entries differ by one letter, "horse" against "hose".
  shots.push_back(backupShot("create_mismatch", {}, [](QWidget* w, BackupRestoreScreen* s) {
    auto* sheet = createSheet(s);
    fill(w, QStringLiteral("backup_password"), QStringLiteral("correct horse"));
    fill(w, QStringLiteral("backup_confirm"), QStringLiteral("correct hose"));
    sheet->form()->toggleShown(1);
    sheet->form()->submit();
  }));
  // Both entries match, so the sheet goes on to writeBackup, which hangs by default and keeps the
  // progress on show.
  shots.push_back(backupShot("encrypting", {}, [](QWidget* w, BackupRestoreScreen* s) {
    auto* sheet = createSheet(s);
    fill(w, QStringLiteral("backup_password"), QStringLiteral("correct horse"));
    fill(w, QStringLiteral("backup_confirm"), QStringLiteral("correct horse"));
    sheet->form()->submit();
  }));
  // The same steps as "encrypting"; only the script differs, and lets the writing end.
  shots.push_back(backupShot(
      "created", [](Script& script) { script.writeHangs = false; },
      [](QWidget* w, BackupRestoreScreen* s) {
        auto* sheet = createSheet(s);
        fill(w, QStringLiteral("backup_password"), QStringLiteral("correct horse"));
        fill(w, QStringLiteral("backup_confirm"), QStringLiteral("correct horse"));
        sheet->form()->submit();
      }));
  shots.push_back(backupShot("restore_sheet", {}, [](QWidget*, BackupRestoreScreen* s) {
    s->openRestoreSheet();
  }));
  shots.push_back(backupShot("restore_chosen", {}, [](QWidget*, BackupRestoreScreen* s) {
    chosenFile(s);
  }));
  // Submits with a file chosen but the password field left empty.
  shots.push_back(backupShot("restore_no_password", {}, [](QWidget*, BackupRestoreScreen* s) {
    chosenFile(s)->form()->submit();
  }));
  shots.push_back(backupShot("restoring", {}, [](QWidget* w, BackupRestoreScreen* s) {
    auto* sheet = chosenFile(s);
    fill(w, QStringLiteral("backup_restore_password"), QStringLiteral("correct horse"));
    sheet->form()->submit();
  }));
  // Both switches are needed: opening has to end before it can fail. The failure comes from the
  // script, as open never looks at the password text.
  shots.push_back(backupShot(
      "restore_wrong_password",
      [](Script& script) {
        script.openHangs = false;
        script.wrongPassword = true;
      },
      [](QWidget* w, BackupRestoreScreen* s) {
        auto* sheet = chosenFile(s);
        fill(w, QStringLiteral("backup_restore_password"), QStringLiteral("correct hose"));
        sheet->form()->submit();
      }));
  // Here opening returns the bundle and restore finishes at once, so the flow runs through to the
  // dialog.
  shots.push_back(backupShot(
      "restart_dialog", [](Script& script) { script.openHangs = false; },
      [](QWidget* w, BackupRestoreScreen* s) {
        auto* sheet = chosenFile(s);
        fill(w, QStringLiteral("backup_restore_password"), QStringLiteral("correct horse"));
        sheet->form()->submit();
      }));
}

}  // namespace mox::shots
