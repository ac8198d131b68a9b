// The recovery screen in each of its phases, guardian setup, and the guardian's approval sheet,
// with services that answer at once (or never) instead of a node.

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

#include "platform/preferences.h"
#include "recovery/guardian_approval_sheet.h"
#include "recovery/guardian_setup_screen.h"
#include "recovery/recovery_screen.h"
#include "shell/main_shell.h"
#include "shell/nav_rail.h"
#include "shots.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/theme/theme.h"

namespace mox::shots {
namespace {

using json::Json;
using platform::Preferences;
using screens::ApprovalServices;
using screens::GuardianApprovalLogic;
using screens::GuardianApprovalSheet;
using screens::GuardianServices;
using screens::GuardianSetupLogic;
using screens::GuardianSetupScreen;
using screens::RecoveryLogic;
using screens::RecoveryScreen;
using screens::RecoveryServices;

const QString kCitizen = QStringLiteral("MOX-7F3A9C21D04E88B5");
// Returned by newRecoveryCode and repeated in the frames update() pushes, so that a pushed
// approval names the session the screen has open.
const QString kCode = QStringLiteral("RECOVERY-3C9A1F07B2D4E865");
// Twelve words, with yellow at index 11. The word_error shot overwrites exactly that one, so keep
// the count if the phrase changes.
const QString kPhrase =
    QStringLiteral("legal winner thank year wave sausage worth useful legal winner thank yellow");

// What the scripted node answers; nothing set means it never answers.
struct Script {
  // Reply to queryBalance. Left unset, the query hangs and the screen stays in the phase that
  // waits for it.
  std::optional<Json> balance;
  // Reply to ledgerSync, with the same rule. Setting balance but not ledger gets a recovery past
  // the balance query and holds it at the sync.
  std::optional<Json> ledger;
  // The node's pushes reach the screen through this.
  std::function<void(const Json&)> push;
  // Opening a backup file never ends, or fails as a wrong password.
  bool fileHangs = true;
  // Takes effect only with fileHangs set to false, because openBackup tests the hang first and
  // never gets past it.
  bool fileWrongPassword = false;
};

// Builds services that read the script when they are called, not when they are created. Both this
// object and the shot's drive function hold the same Script, so the answers and the push callback
// are shared between them.
RecoveryServices scripted(std::shared_ptr<Script> script) {
  RecoveryServices s;
  // The result is itself a function, which the logic may call later. Here both setting the
  // identity aside and the returned step do nothing.
  s.setAsideIdentity = []() -> QCoro::Task<std::function<QCoro::Task<void>()>> {
    co_return []() -> QCoro::Task<void> { co_return; };
  };
  s.installIdentity = [](QString, QString) -> QCoro::Task<void> { co_return; };
  s.markEnrolled = [](QString) {};
  s.isConnected = [] { return true; };
  s.greeted = [] { return true; };
  s.connect = []() -> QCoro::Task<bool> { co_return true; };
  s.disconnect = []() -> QCoro::Task<void> { co_return; };
  s.suppressReconnect = [](bool) {};
  // Finishes without suspending, so pauses in the recovery flow cost no time. Code that counts on
  // this call to yield to the event loop will run straight through.
  s.sleep = [](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; };
  // Suspends for good when no balance is scripted; otherwise it returns a copy, so repeated
  // queries get the same reply.
  s.queryBalance = [script](QString,
                            std::chrono::milliseconds) -> QCoro::Task<std::optional<Json>> {
    if (!script->balance) co_await never();
    co_return std::optional<Json>(script->balance);
  };
  s.ledgerSync = [script](QString, std::chrono::milliseconds) -> QCoro::Task<std::optional<Json>> {
    if (!script->ledger) co_await never();
    co_return std::optional<Json>(script->ledger);
  };
  s.palmName = [](QString) -> QCoro::Task<QString> { co_return QString(); };
  s.forgetOwnPalmName = [] {};
  s.syncHistory = [](QString) -> QCoro::Task<void> { co_return; };
  s.mergeTransactions = [](std::vector<Json>, QString) -> QCoro::Task<void> { co_return; };
  s.initialiseWallet = []() -> QCoro::Task<void> { co_return; };
  s.updateBalance = [](double) -> QCoro::Task<void> { co_return; };
  s.storedBalance = []() -> QCoro::Task<double> { co_return 0.0; };
  s.newRecoveryCode = [] { return kCode; };
  // Neither this request nor recoveryStatus ever answers. Guardian progress in the shots therefore
  // comes from the frames update() sends, not from a reply.
  s.requestGuardianRecovery = [](QString, QByteArray) -> QCoro::Task<std::optional<Json>> {
    co_return co_await never<std::optional<Json>>();
  };
  s.recoveryStatus = [](QString) -> QCoro::Task<std::optional<Json>> {
    co_return co_await never<std::optional<Json>>();
  };
  // Keeps the callback instead of subscribing to a connection. update() calls it directly, so the
  // frame reaches the logic synchronously.
  s.listen = [script](QObject*, std::function<void(const Json&)> onFrame) {
    script->push = std::move(onFrame);
  };
  s.pendingFile = []() -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
  s.pickFile = [](QString) -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
  // Ignores the file and the password it is given. The script alone decides the result: hang,
  // wrong password, or empty bytes when both flags are false.
  s.openBackup = [script](Json, QString) -> QCoro::Task<crypto::Bytes> {
    if (script->fileHangs) co_await never();
    if (script->fileWrongPassword) throw sdk::backup::BackupAuthenticationError();
    co_return crypto::Bytes();
  };
  s.restoreBundle = [](sdk::backup::Bundle) -> QCoro::Task<std::optional<QString>> {
    co_return std::nullopt;
  };
  // Opening a wallet file has no flag in the script and always hangs.
  s.openWalletFile = [](Json, QString) -> QCoro::Task<sdk::backup::WalletContent> {
    co_return co_await never<sdk::backup::WalletContent>();
  };
  s.importContacts = [](Json) -> QCoro::Task<void> { co_return; };
  // Deliberately not kCitizen, so the held ID and the ID used for the recovered account differ.
  s.heldCitizenId = []() -> QCoro::Task<QString> { co_return QStringLiteral("PV-2025-1A2B3C"); };
  return s;
}

// Two adjacent raw strings that the compiler joins into one JSON object. Its contents never need
// to decrypt, as the scripted openBackup does not look at them.
const QByteArray kBackupFile(
    R"({"format":"DUVADI2","kdf":"argon2id","p":1,"m":65536,"t":3,"salt":"ERERERERERERERERERERR==",)"
    R"("nonce":"IiIiIiIiIiIiIiIi","data":"AAAAAAAAAAAAAAAAAAAAAA=="})");

// The password panel of a loaded backup file with a password typed, restoring.
void restoreFile(RecoveryScreen* screen) {
  // The text goes into the field for the picture and into the logic for the restore. Both must
  // carry the same password, and both must be set before decryptAndRestore runs. The password
  // field has to exist already, which depends on the shot having been given a file.
  screen->findChild<QLineEdit*>(QStringLiteral("recovery_backup_password"))
      ->setText(QStringLiteral("correct horse"));
  screen->logic()->setBackupPassword(QStringLiteral("correct horse"));
  screen->logic()->decryptAndRestore();
}

// Returns null when the window holds no recovery screen; the drive functions use the result
// unchecked.
RecoveryScreen* screenOf(QWidget* window) {
  return window->findChild<RecoveryScreen*>();
}

// A shot of the recovery screen: `script` scripts the node, `settle` drives the logic.
Shot recoveryShot(const char* state, std::function<void(Script&)> prepare,
                  std::function<void(RecoveryScreen*, Script&)> drive,
                  RecoveryLogic::Entry entry = RecoveryLogic::Entry::methods,
                  std::optional<QByteArray> file = std::nullopt) {
  // One Script per shot, owned jointly by the two functions below. The builder fills it and the
  // drive changes it or pushes through it.
  auto script = std::make_shared<Script>();
  return {QStringLiteral("recovery"), QString::fromUtf8(state),
          [script, prepare, entry, file](QSize size) {
            *script = Script{};
            if (prepare) prepare(*script);
            auto* logic = new RecoveryLogic(entry, file, scripted(script));
            return stage(size, new RecoveryScreen(logic));
          },
          [script, drive](QWidget* window) {
            if (drive) drive(screenOf(window), *script);
          }};
}

// Walks the route a person would take: first the choice between words and file, then typing, then
// a paste that fills the grid. It stops short of starting the recovery, so callers can alter a
// word first.
void typePhrase(RecoveryScreen* screen) {
  screen->logic()->chooseWordsOrFile();
  screen->logic()->typeWords();
  screen->logic()->pasteAllWords(kPhrase);
}

// Phrase recovery up to the restored wallet, then a new PIN without the PIN page.
void restoreAndChoosePin(RecoveryScreen* screen) {
  typePhrase(screen);
  screen->logic()->recoverViaSeed();
  // Takes a copy of the current callbacks and replaces only choosePin, so the others stay as the
  // screen set them. The copy has no effect until setUi hands it back, which must happen before
  // enforcePinAndGoHome.
  auto ui = screen->logic()->ui();
  // Reports a chosen PIN at once without calling the save function it is given, so no PIN page
  // opens and nothing is stored.
  ui.choosePin = [](QString, QString,
                    std::function<QCoro::Task<bool>(QString)>) -> QCoro::Task<bool> {
    co_return true;
  };
  screen->logic()->setUi(ui);
  screen->logic()->enforcePinAndGoHome(kCitizen);
}

// Sends the frame a node would push when a guardian approves. For example, update(script, 2,
// "complete") reports two approvals and a finished session, while the default status leaves it
// open. The logic must have called listen beforehand, since calling an empty std::function throws.
void update(Script& script, int approvals, const char* status = "open") {
  script.push(Json{{"type", "GUARDIAN_APPROVAL_UPDATE"},
                   {"recovery_session_id", kCode.toStdString()},
                   {"approvals_received", approvals},
                   {"status", status},
                   {"citizen_id", kCitizen.toStdString()}});
}

// ---- guardian setup

const QString kGuardians[] = {QStringLiteral("MOX-B41C07D2E99A3F10"),
                              QStringLiteral("MOX-5E8D21A0C3F7B946"),
                              QStringLiteral("MOX-90AA3E6B1D24C7F5")};

// Two switches cover the setup states: checksHang freezes the enrolment checks, and an unset
// addReply freezes the submission. With neither frozen, the page runs through to whatever addReply
// says.
GuardianServices guardianServices(bool checksHang, std::optional<Json> addReply) {
  GuardianServices s;
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<bool> { co_return true; };
  s.isEnrolled = [checksHang](QString id) -> QCoro::Task<bool> {
    if (checksHang) co_await never();
    // Every ID counts as enrolled except the all-zero one, which the refused shot types to get an
    // unknown guardian.
    co_return id != QLatin1String("MOX-0000000000000000");
  };
  s.addGuardian = [addReply](QString, QString) -> QCoro::Task<std::optional<Json>> {
    if (!addReply) co_await never();
    co_return std::optional<Json>(addReply);
  };
  // Drafts are neither kept nor found, so IDs typed for one shot cannot turn up in the next.
  s.saveDraft = [](QString, QString) {};
  s.loadDraft = [](QString) { return QString(); };
  s.clearDrafts = [](QStringList) {};
  return s;
}

Shot setupShot(const char* state, bool checksHang, std::optional<Json> addReply,
               std::function<void(GuardianSetupScreen*)> drive) {
  return {QStringLiteral("guardian_setup"), QString::fromUtf8(state),
          [checksHang, addReply](QSize size) {
            // Logic and services are made anew on each build, so no shot starts from another's
            // typed IDs. The zero passed last leaves no delay to wait out.
            auto* logic = new GuardianSetupLogic(kCitizen, guardianServices(checksHang, addReply),
                                                 std::chrono::milliseconds(0));
            return onProfileTab(size, new GuardianSetupScreen(logic));
          },
          [drive](QWidget* window) {
            if (drive) drive(window->findChild<GuardianSetupScreen*>());
          }};
}

void typeGuardians(GuardianSetupScreen* screen, const QStringList& ids) {
  for (int i = 0; i < ids.size(); ++i) {
    // Field names count from 1 and the logic from 0: the ID at index 0 goes into guardian_id_1.
    // The field must exist, so pass no more IDs than the page has rows.
    auto* input = screen->findChild<QLineEdit*>(QStringLiteral("guardian_id_%1").arg(i + 1));
    input->setText(ids.at(i));
    screen->logic()->onChanged(i, ids.at(i));
    // Starts the check directly rather than relying on the field to trigger it. It follows
    // onChanged so that the logic already holds the ID being checked.
    screen->logic()->verify(i, ids.at(i));
  }
}

void checkedGuardians(GuardianSetupScreen* screen) {
  typeGuardians(screen, {kGuardians[0], kGuardians[1], kGuardians[2]});
}

// Describes a citizen with no guardians of their own who guards two others. The IDs are the first
// and third of kGuardians, and openApproval opens the sheet for the third, so that one is on the
// list.
ApprovalServices approvalServices(std::optional<Json> reply) {
  ApprovalServices s;
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<bool> { co_return true; };
  s.listGuardians = [](QString) -> QCoro::Task<std::optional<Json>> {
    Json guarding = Json::array();
    guarding.push_back(Json{{"citizen_id", kGuardians[0].toStdString()}, {"added_at", 1}});
    guarding.push_back(Json{{"citizen_id", kGuardians[2].toStdString()}, {"added_at", 2}});
    co_return Json{{"success", true}, {"guardians", Json::array()}, {"guarding", guarding}};
  };
  s.approve = [reply](QString, QString) -> QCoro::Task<std::optional<Json>> {
    // An unset reply leaves the approval pending, as in the other scripted services.
    if (!reply) co_await never();
    co_return std::optional<Json>(reply);
  };
  return s;
}

// Opens the sheet over the setup page. With typeCode false it stops there, before any code is
// entered; otherwise it enters the recovery code and approves.
void openApproval(GuardianSetupScreen* screen, std::optional<Json> reply, bool typeCode) {
  auto* sheet =
      GuardianApprovalSheet::open(screen, kCitizen, kGuardians[2], approvalServices(reply));
  if (!typeCode) return;
  // The cast is unchecked and holds because the sheet was opened by GuardianApprovalSheet::open
  // just above.
  auto* content = static_cast<GuardianApprovalSheet*>(sheet->content());
  // Handles the events queued while the sheet was opening before its field is looked up and
  // filled.
  QCoreApplication::processEvents();
  content->findChild<QLineEdit*>(QStringLiteral("approval_code"))->setText(kCode);
  // The logic is told the code explicitly, before approve() uses it, in addition to the text shown
  // in the field.
  content->logic()->setCode(kCode);
  content->logic()->approve();
}

}  // namespace

// Uses the same strict comparison as the setCompact call in onTab. The two must agree, or a
// compact rail would get the wide width or the reverse. A window exactly kCompactWidth wide counts
// as wide.
int railWidth(QSize size) {
  return size.width() < screens::MainShell::kCompactWidth ? screens::NavRail::kRailWidth
                                                          : screens::NavRail::kSideWidth;
}

// Places a page beside the navigation rail, as the shell would, without building the shell. The
// layout reparents both widgets to the new window, which then goes to stage() as one piece.
QWidget* onTab(QSize size, QWidget* page, screens::ShellTab tab) {
  auto* window = new QWidget;
  auto* row = new QHBoxLayout(window);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // The shell's own navigation, as it stands beside an opened page.
  auto* rail = new screens::NavRail(window);
  rail->setCompact(size.width() < screens::MainShell::kCompactWidth);
  rail->setFixedWidth(railWidth(size));
  // The rail takes a plain index, so the order of the ShellTab values has to match the order of
  // its entries.
  rail->setCurrent(static_cast<int>(tab));
  rail->setOwnId(QStringLiteral("MOX-7F3A9C21D04E88B5"));
  rail->setConnected(true);
  row->addWidget(rail);
  // Stretch 1 gives the page all the width the fixed rail leaves.
  row->addWidget(page, 1);
  ui::DesktopFrame::setWideScreen(window);
  return stage(size, window);
}

QWidget* onProfileTab(QSize size, QWidget* page) {
  return onTab(size, page, screens::ShellTab::profile);
}

// Most states here come from where the flow is made to stop. A service with no scripted answer
// never returns, so the screen rests in the phase that was waiting for it; a scripted answer lets
// it move on to the next. The first group covers recovery, the second guardian setup with the
// approval sheet on top.
void addRecoveryShots(std::vector<Shot>& shots) {
  shots.push_back(recoveryShot("methods", {}, {}));
  shots.push_back(recoveryShot(
      "seed_choice", {}, [](RecoveryScreen* s, Script&) { s->logic()->chooseWordsOrFile(); }));
  shots.push_back(recoveryShot("file_interrupted", {}, {}, RecoveryLogic::Entry::fileInterrupted));
  shots.push_back(
      recoveryShot("file_loaded", {}, {}, RecoveryLogic::Entry::methods,
                   QByteArray(R"({"format":"DUVADI2","salt":"","nonce":"","data":""})")));
  // Valid JSON, but without the format field that the loaded file carries.
  shots.push_back(recoveryShot("file_error", {}, {}, RecoveryLogic::Entry::methods,
                               QByteArray(R"({"hello":"world"})")));
  // Asks for the restore with a file loaded and no password entered, so it is the missing password
  // that shows.
  shots.push_back(recoveryShot(
      "file_no_password", {},
      [](RecoveryScreen* s, Script&) { s->logic()->decryptAndRestore(); },
      RecoveryLogic::Entry::methods, kBackupFile));
  shots.push_back(recoveryShot("file_restoring", {},
                               [](RecoveryScreen* s, Script&) { restoreFile(s); },
                               RecoveryLogic::Entry::methods, kBackupFile));
  // The hang has to be turned off as well, otherwise the wrong-password flag would never be
  // reached.
  shots.push_back(recoveryShot(
      "file_wrong_password",
      [](Script& script) {
        script.fileHangs = false;
        script.fileWrongPassword = true;
      },
      [](RecoveryScreen* s, Script&) { restoreFile(s); }, RecoveryLogic::Entry::methods,
      kBackupFile));
  // This file has a network and an ID but none of the format, salt or data fields of kBackupFile.
  // It is restored with a password typed, just like the others.
  shots.push_back(recoveryShot(
      "file_missing_identity", {}, [](RecoveryScreen* s, Script&) { restoreFile(s); },
      RecoveryLogic::Entry::methods,
      QByteArray(R"({"network":"MOX Network v1","quendal_id":"MOX-7F3A9C21D04E88B5"})")));
  shots.push_back(recoveryShot("word_grid", {}, [](RecoveryScreen* s, Script&) {
    s->logic()->chooseWordsOrFile();
    s->logic()->typeWords();
  }));
  shots.push_back(
      recoveryShot("word_grid_filled", {}, [](RecoveryScreen* s, Script&) { typePhrase(s); }));
  shots.push_back(recoveryShot("word_error", {}, [](RecoveryScreen* s, Script&) {
    typePhrase(s);
    // Puts winner in place of yellow as the last of the twelve words. It already stands second and
    // tenth in the phrase, so the grid still holds only words from the phrase itself.
    s->logic()->setWord(11, QStringLiteral("winner"));
    s->logic()->recoverViaSeed();
  }));
  // No balance is scripted, so the query after the phrase never returns and the screen stays at
  // verifying. The next two shots use the same steps and differ only in the reply.
  shots.push_back(recoveryShot("verifying", {}, [](RecoveryScreen* s, Script&) {
    typePhrase(s);
    s->logic()->recoverViaSeed();
  }));
  shots.push_back(recoveryShot(
      "success",
      [](Script& script) {
        script.balance = Json{{"success", true}, {"seeds", 2'750'000}};
      },
      [](RecoveryScreen* s, Script&) {
        typePhrase(s);
        s->logic()->recoverViaSeed();
      }));
  shots.push_back(recoveryShot(
      "failed_not_found",
      [](Script& script) {
        script.balance = Json{{"success", false}, {"error", "NOT_ENROLLED"}};
      },
      [](RecoveryScreen* s, Script&) {
        typePhrase(s);
        s->logic()->recoverViaSeed();
      }));
  // The balance answers but the ledger does not, so the flow gets past the PIN and waits at the
  // sync.
  shots.push_back(recoveryShot(
      "syncing",
      [](Script& script) {
        script.balance = Json{{"success", true}, {"seeds", 2'750'000}};
      },
      [](RecoveryScreen* s, Script&) { restoreAndChoosePin(s); }));
  // Both replies arrive, but with zero seeds, no name and no transactions, which leaves nothing to
  // show an account by.
  shots.push_back(recoveryShot(
      "account_not_found",
      [](Script& script) {
        script.balance = Json{{"success", true}, {"seeds", 0}};
        script.ledger =
            Json{{"balance_seeds", 0}, {"palm_name", ""}, {"transactions", Json::array()}};
      },
      [](RecoveryScreen* s, Script&) { restoreAndChoosePin(s); }));
  shots.push_back(recoveryShot("guardian_wait", {}, [](RecoveryScreen* s, Script&) {
    s->logic()->startGuardianRecovery();
  }));
  // The recovery must be started first: the push belongs to the session it opens.
  shots.push_back(recoveryShot("guardian_one", {}, [](RecoveryScreen* s, Script& script) {
    s->logic()->startGuardianRecovery();
    update(script, 1);
  }));
  shots.push_back(recoveryShot("guardian_approved", {}, [](RecoveryScreen* s, Script& script) {
    s->logic()->startGuardianRecovery();
    update(script, 2, "complete");
  }));

  shots.push_back(setupShot("empty", false, std::nullopt, {}));
  shots.push_back(setupShot("checking", true, std::nullopt, checkedGuardians));
  shots.push_back(setupShot("verified", false, std::nullopt, checkedGuardians));
  // Covers three cases in one picture: the citizen's own ID, an ID that is not enrolled, and a
  // usable one.
  shots.push_back(setupShot("refused", false, std::nullopt, [](GuardianSetupScreen* s) {
    typeGuardians(s, {kCitizen, QStringLiteral("MOX-0000000000000000"), kGuardians[0]});
  }));
  // The first and third IDs are the same, and each passes its enrolment check. The repeat is put
  // to the logic by submitting.
  shots.push_back(setupShot("duplicate", false, std::nullopt, [](GuardianSetupScreen* s) {
    typeGuardians(s, {kGuardians[0], kGuardians[1], kGuardians[0]});
    s->logic()->submit();
  }));
  // All three checks pass, then the submission waits on an addGuardian call that has no reply. The
  // two shots after this one repeat the steps with a refusal and a success.
  shots.push_back(setupShot("submitting", false, std::nullopt, [](GuardianSetupScreen* s) {
    checkedGuardians(s);
    s->logic()->submit();
  }));
  shots.push_back(setupShot("node_refused", false,
                            Json{{"success", false}, {"error", "GUARDIAN_LIMIT_REACHED"}},
                            [](GuardianSetupScreen* s) {
                              checkedGuardians(s);
                              s->logic()->submit();
                            }));
  shots.push_back(
      setupShot("configured", false, Json{{"success", true}}, [](GuardianSetupScreen* s) {
        checkedGuardians(s);
        s->logic()->submit();
      }));
  shots.push_back(setupShot("approval", false, std::nullopt,
                            [](GuardianSetupScreen* s) { openApproval(s, std::nullopt, false); }));
  // The reply counts one approval out of a threshold of two, so the session is still open after
  // this guardian's approval.
  shots.push_back(setupShot("approval_counted", false, std::nullopt, [](GuardianSetupScreen* s) {
    openApproval(
        s, Json{{"success", true}, {"approvals_received", 1}, {"threshold", 2}, {"status", "open"}},
        true);
  }));
  shots.push_back(setupShot("approval_refused", false, std::nullopt, [](GuardianSetupScreen* s) {
    openApproval(s, Json{{"success", false}, {"error", "SESSION_NOT_FOUND"}}, true);
  }));
}

}  // namespace mox::shots
