// The website sign-in pages with the node replaced by a script: the pairing code's boxes and
// paste, the pairing flow's dialogs and failures, the registration form, fee dialog, result
// view and kit file, and the approval of a sign-in; the error tables of pairing and
// registration as tables.

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "platform/preferences.h"
#include "support/widget_test.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/notice.h"
#include "ui_kit/theme/theme.h"
#include "wallet/login_confirm_screen.h"
#include "wallet/platform_register_screen.h"
#include "wallet/site_pairing_screen.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using mox::testing::waitUntil;
using ui::closedByBack;

// ---------------------------------------------------------------- the error tables

TEST(SiteLoginErrorTables, PairingCodesReadAsTheirTexts) {
  // Two codes expect this same sentence, a session not found and one not pending, so both rows
  // share one constant and cannot drift apart.
  const QString sessionGone =
      QStringLiteral("This session is no longer active. Start again from the website.");
  // Codes match in full and by case. What the table of texts lacks falls back to the code as words
  // in brackets: SOME_NEW_CODE reads "Some new code", its underscores turned to blanks and its
  // capitals lowered after the first. The lower-case already_linked is not the listed
  // ALREADY_LINKED, so it takes the fallback too and keeps its underscore.
  const std::vector<std::pair<const char*, QString>> cases{
      {"INVALID_PAIRING_CODE_FORMAT", "Pairing code must be 6 digits."},
      {"PAIRING_CODE_NOT_FOUND", "Invalid code. Make sure you typed it correctly."},
      {"PAIRING_CODE_EXPIRED", "This code has expired. Get a fresh one from the website."},
      {"PAIRING_CODE_ALREADY_USED", "This code was already used. Get a fresh one."},
      {"SESSION_NOT_FOUND_OR_NOT_PENDING", sessionGone},
      {"SESSION_NOT_FOUND", sessionGone},
      {"SESSION_EXPIRED", "This session expired. Start again from the website."},
      {"STALE_TIMESTAMP", "Device clock is out of sync. Check your device time and try again."},
      {"INVALID_SIGNATURE", "Authentication failed. Try restarting the MOX app."},
      {"NOT_ENROLLED", "This wallet is not enrolled on the MOX Network."},
      {"PLATFORM_NOT_REGISTERED", "The website is not registered as a MOX Login platform."},
      {"ALREADY_LINKED",
       "You are already linked to this site. Sign in on the website with your MOX ID and the "
       "password you set when you linked."},
      {"INVALID_PASSWORD_LENGTH", "Password must be 8 to 256 characters."},
      {"NETWORK_ERROR", "Cannot reach the MOX Network. Check your internet connection."},
      {"DB_UNAVAILABLE", "The MOX relay is temporarily unavailable. Try again in a moment."},
      // Other codes never show raw: the shared plain words, alone when they are a sentence.
      {"PLATFORM_EXPIRED", "This site's registration has expired."},
      {"SOME_NEW_CODE", "Something went wrong (Some new code). Try again."},
      {"UNKNOWN_ERROR", "Something went wrong (Unknown error). Try again."},
      {"MISSING_FIELDS", "Something was missing from the request. Try again."},
      {"already_linked", "Something went wrong (already_linked). Try again."},  // exact codes
  };
  // EXPECT rather than ASSERT lets the loop go on after a wrong row, and the streamed code names
  // the row that failed.
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(SitePairingLogic::errorMessageFor(QString::fromUtf8(code)), text) << code;
  }
}

TEST(SiteLoginErrorTables, RegistrationCodesReadAsTheirTexts) {
  // Three rows lead here: INVALID_SIGNATURE, SIGNING_FAILED alone, and SIGNING_FAILED followed by
  // a colon and a detail, which is dropped from the text.
  const QString signing =
      QStringLiteral("Could not sign the request with your wallet key. Try reconnecting.");
  // The colon matters to the signing match: "SIGNING_FAILED: the spend lock is on" counts as a
  // signing failure, while SIGNING_FAILEDX does not and falls through. Codes without a sentence of
  // their own get "Registration failed: " and the code as words, so NO_QUENDAL_ID ends as "No
  // quendal id". This differs from pairing, which puts such words in brackets.
  const std::vector<std::pair<const char*, QString>> cases{
      {"MOX_LOGIN_NOT_ACTIVATED",
       "MOX Login is not active on the network yet. It must be enabled by a governance vote "
       "before platforms can register."},
      {"NOT_ENROLLED",
       "Your wallet is not enrolled as a citizen. Enroll first, then register your platform."},
      {"INSUFFICIENT_BALANCE", "Not enough MOX to pay the registration fee. Top up and try again."},
      {"DOMAIN_ALREADY_CLAIMED", "This domain was already registered by a different citizen."},
      {"INVALID_DOMAIN", "Please enter a valid domain (e.g. example.com)."},
      {"INVALID_RETURN_URL", "The callback URL must start with http:// or https://"},
      {"INVALID_SIGNATURE", signing},
      {"SIGNING_FAILED", signing},
      {"SIGNING_FAILED: the spend lock is on", signing},
      {"NO_RESPONSE", "No response from the network. Check your connection and try again."},
      {"STALE_TIMESTAMP", "Your device clock is out of sync. Fix the time and try again."},
      {"FEE_DEDUCTION_RACE",
       "Registration failed: Another payment changed your balance at the same moment. Try "
       "again."},
      {"NO_QUENDAL_ID", "Registration failed: No quendal id"},
      {"SIGNING_FAILEDX", "Registration failed: Signing failedx"},
      {"UNKNOWN", "Registration failed: Unknown error"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(PlatformRegisterLogic::friendlyError(QString::fromUtf8(code)), text) << code;
  }
}

// ---------------------------------------------------------------- pairing

// A scripted node and citizen for the pairing flow.
struct PairingScript {
  // The node's answer to the code check. An empty optional stands for no answer at all, which is a
  // different case from an answer with success false; tests overwrite or erase single fields to
  // get incomplete answers.
  std::optional<Json> check = Json{{"success", true},
                                   {"platform_domain", "demo.example"},
                                   {"session_id", "S-1"},
                                   {"expires_at", 1}};
  Json authorize = Json{{"success", true}};
  // Makes the authorize call throw instead of answering. The throw comes before the call is
  // recorded, so authorized stays empty in that case.
  bool raiseOnAuthorize = false;
  bool confirm = true;
  // What the password dialog gives back; an empty optional means the citizen cancelled it.
  std::optional<QString> password = QStringLiteral("correct horse");
  QStringList checked;
  QStringList confirmedDomains;
  struct Authorized {
    QString password, domain, sessionId;
  };
  std::vector<Authorized> authorized;
  // Messages the flow handed to the error dialog. They are kept apart from logic.error(), the text
  // of the page's box, so that a test can check both.
  QStringList errors;

  // The callbacks hold a pointer to this script and read its members when they are called. The
  // script must therefore outlive the logic and must not be moved or copied in place of the
  // original, and a change made to a member later still takes effect on the next call.
  SitePairingServices services() {
    SitePairingServices s;
    s.checkPairing = [this](QString code) -> QCoro::Task<std::optional<Json>> {
      checked << code;
      co_return check;
    };
    s.authorizePairing = [this](QString password, QString domain,
                                QString sessionId) -> QCoro::Task<Json> {
      // Thrown inside a coroutine, the exception is stored in the task and comes out where the
      // logic awaits it, just as a real failure of the call would.
      if (raiseOnAuthorize) throw std::runtime_error("KEY_LOCKED");
      authorized.push_back({password, domain, sessionId});
      co_return authorize;
    };
    return s;
  }
  // Stands in for the page's dialogs, so the whole flow runs without a window. Each answer comes
  // from a member: confirm for the site question, password for the password question.
  SitePairingDialogs dialogs() {
    SitePairingDialogs d;
    d.confirm = [this](QString domain) -> QCoro::Task<bool> {
      confirmedDomains << domain;
      co_return confirm;
    };
    // The domain passed in is ignored here; the page's own sheet, which shows it, has its own test
    // below.
    d.password = [this](QString) -> QCoro::Task<std::optional<QString>> { co_return password; };
    d.showError = [this](QString message) { errors << message; };
    return d;
  }
};

class PairingTest : public mox::testing::WidgetFixture {};

TEST_F(PairingTest, TypedDigitsMoveTheFocusAndPastesFillFromTheFirstBox) {
  PairingScript script;
  SitePairingLogic logic(script.services());
  std::vector<int> focus;
  QObject::connect(&logic, &SitePairingLogic::focusBox, [&](int i) { focus.push_back(i); });
  // Reports the focus move caused by one change: the list is emptied first so that earlier moves
  // do not count, and -1 means that no move was asked for.
  const auto typed = [&](int box, const char* text) {
    focus.clear();
    logic.onDigitChanged(box, QString::fromUtf8(text));
    return focus.empty() ? -1 : focus.back();
  };
  EXPECT_EQ(typed(0, "1"), 1);
  EXPECT_EQ(typed(5, "6"), -1) << "the last box keeps the focus";
  EXPECT_EQ(typed(0, ""), -1) << "clearing the first box keeps the focus";
  // Clearing a box steps back by one, here from box 3 to box 2; the first box has nowhere to step
  // back to.
  EXPECT_EQ(typed(3, ""), 2);

  // The box the text is pasted into, the text, the whole code expected afterwards, and the box
  // that should then have the focus.
  struct Paste {
    int box;
    const char* text;
    const char* code;
    int focus;
  };
  // The rows run in order on one logic, so each also checks that a paste replaces what was there.
  // "12-3 456" in box 2 loses its hyphen and blank and fills boxes 0 to 5. "789" in box 4 then
  // leaves just 789, the older digits gone, and the focus goes to the first empty box, 3. Eight
  // digits are cut to six. "ab" holds no digit, so the code ends empty and the focus returns to
  // box 0.
  for (const Paste& p : std::vector<Paste>{{2, "12-3 456", "123456", 5},
                                           {4, "789", "789", 3},
                                           {0, "12345678", "123456", 5},
                                           {1, "ab", "", 0}}) {
    EXPECT_EQ(typed(p.box, p.text), p.focus) << p.text;
    EXPECT_EQ(logic.pairingCode(), p.code) << p.text;
  }
}

TEST_F(PairingTest, TheFlowConfirmsTheSiteTheNodeNamesThenSendsThePassword) {
  PairingScript script;
  SitePairingLogic logic(script.services());
  logic.setDialogs(script.dialogs());
  QString linked;
  QObject::connect(&logic, &SitePairingLogic::linked, [&](const QString& d) { linked = d; });
  // Several digits given to one box are handled as a paste, so this single call fills all six
  // boxes.
  logic.onDigitChanged(0, "123456");
  runTask(logic.onContinue());
  EXPECT_EQ(script.checked, QStringList{"123456"});
  // The site put to the citizen is the platform_domain of the check's answer; nothing about the
  // site was typed in.
  EXPECT_EQ(script.confirmedDomains, QStringList{"demo.example"});
  // ASSERT stops the test here if nothing was sent, because the lines below index the first entry.
  ASSERT_EQ(script.authorized.size(), 1u);
  EXPECT_EQ(script.authorized[0].password, "correct horse");
  EXPECT_EQ(script.authorized[0].domain, "demo.example");
  // The session id also comes from the check's answer and has to be carried through both dialogs
  // to the authorize call.
  EXPECT_EQ(script.authorized[0].sessionId, "S-1");
  EXPECT_EQ(linked, "demo.example");
  EXPECT_FALSE(logic.busy());
}

TEST_F(PairingTest, FailuresEndInTheErrorBoxAndDialogAndCancelsSendNothing) {
  struct Case {
    const char* what;
    // Changes the successful script into the failing one; what it leaves alone still succeeds, so
    // each case fails at one point.
    std::function<void(PairingScript&)> setUp;
    QString error;  // empty: ends silently
    // Whether an authorize call was recorded. A refusal by the node counts as sent, a throw does
    // not.
    bool authorized;
  };
  // The cases follow the flow in order: the check fails or lacks a field, a dialog is cancelled,
  // the authorization is refused or throws. A missing or empty domain or session id stops the flow
  // before the citizen is asked anything. The thrown text KEY_LOCKED is read like an error code
  // and comes out as "Key locked" in the general sentence.
  const std::vector<Case> cases{
      {"no node to ask", [](PairingScript& s) { s.check.reset(); },
       "Something went wrong (Unknown error). Try again.", false},
      {"refused check",
       [](PairingScript& s) {
         s.check = Json{{"success", false}, {"error", "PAIRING_CODE_EXPIRED"}};
       },
       "This code has expired. Get a fresh one from the website.", false},
      {"no domain", [](PairingScript& s) { (*s.check)["platform_domain"] = ""; },
       "Could not read platform details from relay.", false},
      {"no session", [](PairingScript& s) { s.check->erase("session_id"); },
       "Could not read platform details from relay.", false},
      {"confirmation cancelled", [](PairingScript& s) { s.confirm = false; }, "", false},
      {"password cancelled", [](PairingScript& s) { s.password.reset(); }, "", false},
      {"already linked",
       [](PairingScript& s) {
         s.authorize = Json{{"success", false}, {"error", "ALREADY_LINKED"}};
       },
       SitePairingLogic::errorMessageFor("ALREADY_LINKED"), true},
      {"refusal without a code",
       [](PairingScript& s) {
         s.authorize = Json{{"success", false}};
       },
       "Something went wrong (Unknown error). Try again.", true},
      {"a locked key raises", [](PairingScript& s) { s.raiseOnAuthorize = true; },
       "Something went wrong (Key locked). Try again.", false},
  };
  for (const Case& c : cases) {
    // Script and logic are new for each case, so no error, digit or recorded call is left over
    // from the case before.
    PairingScript script;
    c.setUp(script);
    SitePairingLogic logic(script.services());
    logic.setDialogs(script.dialogs());
    bool linked = false;
    QObject::connect(&logic, &SitePairingLogic::linked, [&] { linked = true; });
    logic.onDigitChanged(0, "123456");
    runTask(logic.onContinue());
    EXPECT_FALSE(linked) << c.what;
    EXPECT_FALSE(logic.busy()) << c.what;
    EXPECT_EQ(logic.error(), c.error) << c.what;
    // The dialog must get exactly the text kept in error(), once. For a cancelled dialog the
    // expected list is empty, so an empty message sent to the dialog would fail as well.
    EXPECT_EQ(script.errors, c.error.isEmpty() ? QStringList() : QStringList{c.error}) << c.what;
    EXPECT_EQ(script.authorized.size(), c.authorized ? 1u : 0u) << c.what;
    // Keeping the digits lets the citizen try again after a failure or a cancel without typing the
    // code anew.
    EXPECT_EQ(logic.pairingCode(), "123456") << c.what << ": the digits stay";
  }
}

TEST_F(PairingTest, PasswordRules) {
  // Both entries match, so the length alone is at fault: seven characters is one short of the
  // least allowed.
  EXPECT_EQ(SitePairingLogic::passwordProblem("1234567", "1234567"),
            "Password must be at least 8 characters.");
  // Eight characters is the lowest length that passes, and an empty string means there is no
  // problem.
  EXPECT_EQ(SitePairingLogic::passwordProblem("12345678", "12345678"), "");
  // The comparison is by case: both entries are long enough and differ in just the first letter.
  EXPECT_EQ(SitePairingLogic::passwordProblem("Password", "password"), "Passwords do not match.");
}

TEST_F(PairingTest, ThePageTakesAPasteWholeAndFollowsTheFlow) {
  PairingScript script;
  // A refusal at the check ends the flow before the site and password dialogs, so the page's error
  // dialog is the one this test meets.
  script.check = Json{{"success", false}, {"error", "PAIRING_CODE_NOT_FOUND"}};
  ui::Navigator navigator;
  navigator.resize(1280, 720);
  auto* page = new SitePairingScreen(new SitePairingLogic(script.services()));
  navigator.push(page, ui::Navigator::Fade{0});
  navigator.show();
  // Focus arrives through the event loop after the window is shown, so it is waited for; keys sent
  // earlier could go astray.
  ASSERT_TRUE(waitUntil([&] { return page->box(0)->hasFocus(); }));
  auto* cont = page->findChild<QPushButton*>("pair_continue");
  // Types 1 to 5 into boxes 0 to 4. Each digit passes the focus on by one, which is why box 5 has
  // it after the fifth.
  for (int i = 0; i < 5; ++i) QTest::keyClick(page->box(i), static_cast<char>('1' + i));
  EXPECT_TRUE(page->box(5)->hasFocus());
  EXPECT_FALSE(cont->isEnabled()) << "five digits";
  QTest::keyClick(page->box(5), '6');
  EXPECT_TRUE(cont->isEnabled()) << "six digits";

  // A paste into box 2 with a hyphen and a blank: every box, focus in the last.
  QApplication::clipboard()->setText("98-7 654");
  page->box(2)->setFocus();
  // Sends the platform's own paste shortcut as key presses, so the box's key handling is tested
  // and not a direct call to the logic.
  QTest::keySequence(page->box(2), QKeySequence::Paste);
  QStringList shown;
  for (int i = 0; i < 6; ++i) shown << page->box(i)->text();
  EXPECT_EQ(shown.join(""), "987654");
  EXPECT_TRUE(page->box(5)->hasFocus());

  // The box's context menu pastes the same way.
  QApplication::clipboard()->setText("111 222");
  // The menu runs while sendEvent below has not yet returned, so the test cannot click it in
  // sequence. The timer fires within the menu's loop and does the picking from there.
  QTimer pick;
  QObject::connect(&pick, &QTimer::timeout, [] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    // The timer may fire before the menu is open; it then does nothing and tries again at the next
    // tick.
    if (!menu) return;
    for (QAction* action : menu->actions()) {
      // The action is found by its object name and not by its label, which may carry a shortcut or
      // be translated.
      if (action->objectName() == "edit-paste") action->trigger();
    }
    // Closing the menu ends its loop and lets sendEvent return; without it the test would hang.
    menu->close();
  });
  pick.start(20);
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5),
                              page->box(4)->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(page->box(4), &menuEvent);
  pick.stop();
  // Pasted into box 4, the six digits still start at box 0.
  EXPECT_EQ(page->logic()->pairingCode(), "111222");
  // Puts 987654 back in place of 111222; the check recorded at the end of the test must be for
  // these digits.
  QApplication::clipboard()->setText("98-7 654");
  QTest::keySequence(page->box(5), QKeySequence::Paste);

  // Continue by Enter: the node's refusal in the dialog, then in the box once the dialog is
  // closed (never both at once); a digit clears the box.
  QTest::keyClick(page->box(5), Qt::Key_Return);
  // The check's answer comes back through the event loop, so the error appears some time after the
  // key press.
  ASSERT_TRUE(waitUntil([&] { return !page->logic()->error().isEmpty(); }));
  auto* errorBox = page->findChild<QWidget*>("pair_error");
  EXPECT_EQ(page->findChild<QLabel*>("pair_error_text")->text(),
            "Invalid code. Make sure you typed it correctly.");
  // The dialog is looked up from the navigator's window, since it lies over the page and is not
  // one of the page's children.
  auto* dialog = navigator.window()->findChild<QWidget*>("pair_error_dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>("dialog_title")->text(), "Sign-in error");
  EXPECT_FALSE(errorBox->isVisible());
  // Closing the dialog is what brings the box into view; its text was already set while the dialog
  // was open.
  QTest::mouseClick(dialog->findChild<QPushButton*>("dialog_confirm"), Qt::LeftButton);
  EXPECT_TRUE(errorBox->isVisible());
  // Clicked as a citizen would: the click selects the box's digit, which the key replaces (a
  // focus given in code may not reach a box that already had it, and a full box takes no key).
  QTest::mouseClick(page->box(3), Qt::LeftButton);
  QTest::keyClick(page->box(3), '1');
  EXPECT_FALSE(errorBox->isVisible());
  // One entry shows that neither the pastes nor the last typed digit started a check by
  // themselves; Enter did.
  EXPECT_EQ(script.checked, QStringList{"987654"});
}

TEST_F(PairingTest, ThePasswordSheetHoldsUntilItsRulesPass) {
  ui::Navigator navigator;
  navigator.resize(1280, 720);
  auto* page = new SitePairingScreen(new SitePairingLogic(PairingScript().services()));
  navigator.push(page, ui::Navigator::Fade{0});
  navigator.show();
  // The outer optional tells whether askPassword has returned at all, the inner one whether it
  // returned a password or a cancel. A single optional could not tell "still open" from
  // "cancelled".
  std::optional<std::optional<QString>> chosen;
  // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
  // named variable that lives on while the task runs.
  auto asking = [&]() -> QCoro::Task<void> { chosen = co_await page->askPassword("demo.example"); };
  // Started without waiting for its end: the task stays suspended while the sheet is open, and the
  // test goes on to work the sheet.
  auto task = asking();
  QWidget* sheet = nullptr;
  // The predicate also stores the sheet it finds, so the pointer is ready for use once the wait
  // succeeds.
  ASSERT_TRUE(waitUntil(
      [&] { return (sheet = navigator.window()->findChild<QWidget*>("site_password_sheet")); }));
  EXPECT_EQ(sheet->findChild<QLabel*>("site_password_text")->text(),
            "Create a password for demo.example so you can sign in next time without opening "
            "the MOX app.");
  auto* first = sheet->findChild<QLineEdit*>("site_password_new");
  auto* second = sheet->findChild<QLineEdit*>("site_password_confirm");
  EXPECT_EQ(first->echoMode(), QLineEdit::Password);
  QTest::mouseClick(sheet->findChild<QPushButton*>("site_password_new_eye"), Qt::LeftButton);
  EXPECT_EQ(first->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(second->echoMode(), QLineEdit::Password) << "each eye is its own";
  auto* save = sheet->findChild<QPushButton*>("site_password_save");
  auto* error = sheet->findChild<QLabel*>("site_password_error");
  QTest::keyClicks(first, "1234567");
  QTest::keyClicks(second, "1234567");
  QTest::mouseClick(save, Qt::LeftButton);
  EXPECT_EQ(error->text(), "Password must be at least 8 characters.");
  // Adds to what is already there: the first field now holds 12345678 and the second still
  // 1234567. The length passes and the mismatch becomes the error.
  QTest::keyClicks(first, "8");
  QTest::mouseClick(save, Qt::LeftButton);
  EXPECT_EQ(error->text(), "Passwords do not match.");
  // After two refused saves askPassword must still be waiting, with no result given.
  EXPECT_FALSE(chosen.has_value());
  // The second field now matches the first, and Enter in it saves just as the button does.
  QTest::keyClicks(second, "8");
  QTest::keyClick(second, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return chosen.has_value(); }));
  // The first star opens "has returned", the second "a password was chosen".
  EXPECT_EQ(**chosen, "12345678");
}

// ---------------------------------------------------------------- registration

struct RegisterScript {
  bool confirm = true;
  bool connected = true;
  // The fee in seeds, a million to one MOX, so this is 10 MOX. An empty optional stands for a
  // network that gave no fee.
  std::optional<qint64> fee = 10'000'000;
  // A full successful answer. The two secrets use different letters, c as sent and a as opened by
  // the app, so a test can tell which one is shown. The file name carries folders in front, which
  // must not reach the disk.
  Json reply = Json{{"success", true},
                    {"platform_id", "0123456789abcdef0123456789abcdef"},
                    {"callback_secret", std::string(64, 'c')},
                    {"unsealed_callback_secret", std::string(64, 'a')},
                    {"fee_seeds_routed_to_operator_pool", 10'000'000},
                    {"sdk_zip_base64", crypto::base64Encode(crypto::asBytes("PK\x03\x04kit"))},
                    {"sdk_filename", "../../etc/kits/mox-login-sdk-demo.example.zip"}};
  // Makes the register call throw before it is recorded.
  bool raise = false;
  // A folder for one script, deleted along with it, so kits written by one test are not seen by
  // another.
  QTemporaryDir temp;
  int connects = 0;
  // Domain and fee of each confirmation put to the citizen, in order.
  std::vector<std::pair<QString, qint64>> asked;
  std::vector<std::pair<QString, QString>> registered;
  struct Shared {
    QString path, mimeType, text;
  };
  std::vector<Shared> shared;

  // As with the pairing script, the callbacks point back to this object and read it at call time.
  // Tests rely on that when they change confirm, fee or reply between two submits on the same
  // logic.
  PlatformRegisterServices services() {
    PlatformRegisterServices s;
    s.isConnected = [this] { return connected; };
    // Counts the attempt and leaves connected as it is; a submit goes on to register after it all
    // the same.
    s.connect = [this]() -> QCoro::Task<void> {
      ++connects;
      co_return;
    };
    s.registerFee = [this]() -> QCoro::Task<std::optional<qint64>> { co_return fee; };
    s.registerPlatform = [this](QString domain, QString url) -> QCoro::Task<Json> {
      if (raise) throw std::runtime_error("socket closed");
      registered.emplace_back(domain, url);
      co_return reply;
    };
    s.share = [this](QString path, QString mime, QString text) -> QCoro::Task<bool> {
      shared.push_back({path, mime, text});
      co_return true;
    };
    s.tempFolder = [this] { return temp.path(); };
    // The trailing slash is deliberate input: the embed text has to come out the same with or
    // without it.
    s.downloadSiteUrl = [] { return QStringLiteral("https://get.mox.example/"); };
    return s;
  }
  // Gives a logic whose fee question is answered by the script. A test that wants the page's own
  // fee dialog builds the logic from services() instead.
  std::unique_ptr<PlatformRegisterLogic> logic() {
    auto l = std::make_unique<PlatformRegisterLogic>(services());
    l->setConfirmFee([this](QString domain, qint64 fee) -> QCoro::Task<bool> {
      asked.emplace_back(domain, fee);
      co_return confirm;
    });
    return l;
  }
};

class RegisterTest : public mox::testing::WidgetFixture {};

TEST_F(RegisterTest, TheFormIsCheckedAndTheLiveFeeConfirmedBeforeAnythingIsSent) {
  RegisterScript script;
  auto logic = script.logic();
  // A domain of blanks counts as empty once trimmed, so the form is refused although the URL is
  // filled in.
  runTask(logic->submit("  ", "https://x"));
  EXPECT_EQ(logic->error(), "Enter both your domain and the callback URL.");
  EXPECT_TRUE(script.asked.empty()) << "no dialog";

  script.confirm = false;
  script.fee = 25'000'000;
  runTask(logic->submit(" HTTPS://Demo.Example/login ", "https://demo.example/cb"));
  ASSERT_EQ(script.asked.size(), 1u);
  EXPECT_EQ(script.asked[0].first, "HTTPS://Demo.Example/login") << "as typed, trimmed";
  EXPECT_EQ(script.asked[0].second, 25'000'000) << "the network's fee";
  EXPECT_TRUE(script.registered.empty());
  EXPECT_FALSE(logic->hasResult());
  // Cancelling the fee neither sets nor clears a message, so the line from the first, incomplete
  // submit is still there.
  EXPECT_EQ(logic->error(), "Enter both your domain and the callback URL.") << "form unchanged";

  script.confirm = true;
  script.fee.reset();  // no answer: the usual fee is named
  script.connected = false;
  runTask(logic->submit("demo.example", " https://demo.example/cb "));
  // The last entry is this submit's; the first belongs to the cancelled one.
  EXPECT_EQ(script.asked.back().second, PlatformRegisterLogic::kFallbackFeeSeeds);
  // The script says it is not connected, so the submit connects first, and does so once.
  EXPECT_EQ(script.connects, 1);
  ASSERT_EQ(script.registered.size(), 1u);
  EXPECT_EQ(script.registered[0].second, "https://demo.example/cb");
  ASSERT_TRUE(logic->hasResult());
  EXPECT_EQ(logic->callbackSecret(), QString(64, 'a')) << "the copy the app opened";

  EXPECT_EQ(PlatformRegisterLogic::feeDialogText("Demo.Example", 10'000'000),
            "Registering \"Demo.Example\" will deduct 10 MOX from your wallet (a one-time network "
            "fee paid to the operator pool).\n\nOn confirm, the network builds your "
            "ready-to-install SDK and gives you a download — you just drop it into your website.");
  // A fee that is not a whole number of MOX is written with six decimals: 2'500'000 seeds is
  // 2.500000. A whole one, as in the text above, is plain 10.
  EXPECT_EQ(PlatformRegisterLogic::feeConfirmLabel(2'500'000), "Confirm — deduct 2.500000 MOX");
}

TEST_F(RegisterTest, TheDownloadSiteIsASetting) {
  const auto real = PlatformRegisterServices::real();
  // The built-in address applies while the setting has no value.
  EXPECT_EQ(real.downloadSiteUrl(), "https://get.mox.network");
  // The services object was made before this change, so the next line also shows that the setting
  // is read at each call and not once at creation.
  platform::Preferences::setString("download_site_url", "https://mirror.example");
  EXPECT_EQ(real.downloadSiteUrl(), "https://mirror.example");
}

TEST_F(RegisterTest, RefusalsAndRaisedFailuresLeaveTheFormWithOneLine) {
  // The three failures run on one logic, so each also shows that a failed submit leaves it ready
  // for another and that the new line replaces the old.
  RegisterScript script;
  auto logic = script.logic();
  script.reply = Json{{"success", false}, {"error", "FEE_DEDUCTION_RACE"}};
  runTask(logic->submit("demo.example", "https://demo.example/cb"));
  EXPECT_EQ(logic->error(), "Registration failed: Another payment changed your balance at the "
                            "same moment. Try again.");
  script.reply = Json{{"success", false}};
  runTask(logic->submit("demo.example", "https://demo.example/cb"));
  // A refusal without a code is handled as UNKNOWN.
  EXPECT_EQ(logic->error(), "Registration failed: Unknown error");
  script.raise = true;
  runTask(logic->submit("demo.example", "https://demo.example/cb"));
  // The text of an exception is not a code and is kept as it stands after the prefix.
  EXPECT_EQ(logic->error(), "Registration failed: socket closed");
  EXPECT_FALSE(logic->busy());
  EXPECT_FALSE(logic->hasResult());
}

TEST_F(RegisterTest, FeeTextsAndTheEmbedSnippet) {
  // The fee actually taken is rounded to the nearest whole MOX, halves upwards: 2'500'000 gives 3
  // and 2'499'999 gives 2. One seed rounds to 0 but still names a fee, while exactly 0 leaves out
  // the fee sentence. The confirm button, by contrast, shows the decimals.
  for (const auto& [seeds, text] : std::vector<std::pair<qint64, const char*>>{
           {10'000'000, "Platform registered. Fee: 10 MOX."},
           {2'500'000, "Platform registered. Fee: 3 MOX."},
           {2'499'999, "Platform registered. Fee: 2 MOX."},
           {1, "Platform registered. Fee: 0 MOX."},
           {0, "Platform registered."}}) {
    EXPECT_EQ(PlatformRegisterLogic::registeredText(seeds), text) << seeds;
  }
  // Compared as a whole, because site owners paste this markup as it is. The address is given with
  // a trailing slash, and the links must still have a single slash before get-qr.png and get.html.
  EXPECT_EQ(
      PlatformRegisterLogic::embedSnippet("https://get.mox.example/"),
      "<div style=\"margin-top:16px;padding:16px;background:#0D1F3A;border:1px solid "
      "rgba(212,175,55,.35);border-radius:14px;display:flex;gap:14px;align-items:center;\">\n"
      "  <img src=\"https://get.mox.example/get-qr.png\" width=\"84\" height=\"84\" alt=\"Scan "
      "to get the MOX app\" style=\"border-radius:8px;background:#fff;padding:4px;flex:0 0 "
      "auto\">\n"
      "  <div style=\"color:#fff;font:14px/1.4 -apple-system,Segoe UI,Roboto,sans-serif\">\n"
      "    <div style=\"color:#D4AF37;font-weight:700;margin-bottom:4px\">Don't have the MOX app "
      "yet?</div>\n"
      "    Scan to download it directly — no app store needed.<br>\n"
      "    <a href=\"https://get.mox.example/get.html\" target=\"_blank\" rel=\"noopener\" "
      "style=\"color:#D4AF37\">Or tap here on this device &rarr;</a>\n"
      "  </div>\n"
      "</div>");
  // A setting cannot break out of the attribute.
  EXPECT_TRUE(PlatformRegisterLogic::embedSnippet("https://x\"><script>")
                  .contains("https://x&quot;&gt;&lt;script&gt;/get-qr.png"));
}

TEST_F(RegisterTest, TheKitIsWrittenIntoTheTemporaryFolderAndShared) {
  RegisterScript script;
  auto logic = script.logic();
  runTask(logic->submit("demo.example", "https://demo.example/cb"));
  runTask(logic->downloadSdk());
  ASSERT_EQ(script.shared.size(), 1u);
  const QString path = script.temp.path() + "/mox-login-sdk-demo.example.zip";
  // From "../../etc/kits/mox-login-sdk-demo.example.zip" the folders are dropped; joined as given,
  // the path would climb out of the temporary folder.
  EXPECT_EQ(script.shared[0].path, path) << "the last component only";
  EXPECT_EQ(script.shared[0].mimeType, "application/zip");
  EXPECT_EQ(script.shared[0].text,
            "Your MOX-Login SDK — unzip and drop mox-login.php into your web root.");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The file must hold the decoded bytes, not the base64 text of the reply.
  EXPECT_EQ(file.readAll(), QByteArray("PK\x03\x04kit"));
  EXPECT_FALSE(logic->preparing());

  // A backslash separates folders just as a slash does. A name that is empty, is "..", or ends in
  // a slash leaves no usable last component, so the default name takes its place.
  for (const auto& [given, name] :
       std::vector<std::pair<const char*, const char*>>{{"", "mox-login-sdk.zip"},
                                                        {"kits\\a.zip", "a.zip"},
                                                        {"..", "mox-login-sdk.zip"},
                                                        {"dir/", "mox-login-sdk.zip"}}) {
    EXPECT_EQ(PlatformRegisterLogic::kitFileName(given), name) << given;
  }

  // A kit that does not decode: a notice, and the result stays.
  RegisterScript broken;
  // Asterisks are outside the base64 alphabet, so decoding fails.
  broken.reply["sdk_zip_base64"] = "***";
  auto other = broken.logic();
  runTask(other->submit("demo.example", "https://demo.example/cb"));
  QString said;
  // Connected after the submit, so the text caught here can come from the download alone.
  QObject::connect(other.get(), &PlatformRegisterLogic::notice,
                   [&](const QString& t) { said = t; });
  runTask(other->downloadSdk());
  EXPECT_TRUE(said.startsWith("Could not prepare the SDK: ")) << said.toStdString();
  EXPECT_TRUE(other->hasResult());
  EXPECT_TRUE(broken.shared.empty());
}

TEST_F(RegisterTest, TheResultViewShowsWhatTheReplyHolds) {
  RegisterScript script;
  // Without these three fields the view has to do without the kit box, fall back to the secret as
  // sent, and show a dash for the id.
  script.reply.erase("sdk_zip_base64");
  script.reply.erase("unsealed_callback_secret");
  script.reply.erase("platform_id");
  ui::Navigator navigator;
  navigator.resize(1280, 720);
  // An empty page at the bottom gives the finish button something to return to; the depth of 1 at
  // the end is this page.
  navigator.push(new QWidget, ui::Navigator::Fade{0});
  // Built from services() without a scripted fee answer, so the page has to ask with its own
  // dialog.
  auto* page =
      closedByBack(new PlatformRegisterScreen(new PlatformRegisterLogic(script.services())));
  navigator.push(page, ui::Navigator::Fade{0});
  navigator.show();
  QTest::keyClicks(page->findChild<QLineEdit*>("platform_register_domain"), "demo.example");
  auto* callback = page->findChild<QLineEdit*>("platform_register_callback");
  QTest::keyClicks(callback, "https://demo.example/cb");
  QTest::keyClick(callback, Qt::Key_Return);
  QWidget* dialog = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    return (dialog = navigator.window()->findChild<QWidget*>("platform_register_fee_dialog"));
  }));
  EXPECT_EQ(dialog->findChild<QPushButton*>("dialog_confirm")->text(), "Confirm — deduct 10 MOX");
  QTest::mouseClick(dialog->findChild<QPushButton*>("dialog_confirm"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return page->logic()->hasResult(); }));
  // A predicate that stays false makes this a plain pause of 50 ms in which the event loop runs
  // and the result view can settle; the return value is of no interest.
  waitUntil([] { return false; }, 50);

  EXPECT_EQ(page->findChild<QLabel*>("platform_register_done_text")->text(),
            "Platform registered. Fee: 10 MOX.");
  EXPECT_EQ(page->findChild<QWidget*>("platform_register_kit"), nullptr) << "no kit, no box";
  EXPECT_FALSE(page->findChild<QWidget*>("platform_register_manual")->isVisible());
  QTest::mouseClick(page->findChild<QPushButton*>("platform_register_advanced"), Qt::LeftButton);
  EXPECT_TRUE(page->findChild<QWidget*>("platform_register_manual")->isVisible());
  // Maps the short name of a value to its text field, for example "embed" to
  // platform_register_embed_value.
  const auto valueOf = [&](const char* name) {
    return page->findChild<QTextEdit*>(QStringLiteral("platform_register_%1_value").arg(name))
        ->toPlainText();
  };
  EXPECT_EQ(valueOf("platform_id"), "—");
  // With no opened secret in the reply, the callback_secret of the reply is shown, hence c and not
  // a.
  EXPECT_EQ(valueOf("callback_secret"), QString(64, 'c'));
  // The script's address ends in a slash and this one does not; the two must give the same text.
  EXPECT_EQ(valueOf("embed"), PlatformRegisterLogic::embedSnippet("https://get.mox.example"));

  QTest::mouseClick(page->findChild<QPushButton*>("platform_register_callback_secret_copy"),
                    Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), QString(64, 'c'));
  // Notices belong to the page's modal host, so the current one is asked for there and not
  // searched for among the page's children.
  ui::Notice* notice = ui::Notice::current(ui::modalHostFor(page));
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), "Callback Secret copied");

  QTest::mouseClick(page->findChild<QPushButton*>("platform_register_finish"), Qt::LeftButton);
  EXPECT_TRUE(waitUntil([&] { return navigator.depth() == 1; }));
}

// The result on a desktop window: the manual values come into view when opened, a kit that
// cannot be prepared says so under its own button rather than in a notice over the page, and a
// wide page sets the kit and the embed side by side.
TEST_F(RegisterTest, TheResultUsesTheWindowAndSaysAKitFailureUnderItsButton) {
  RegisterScript script;
  // The kit is present, so its box and button are shown, but it cannot be decoded; the failure
  // comes when the download is clicked.
  script.reply["sdk_zip_base64"] = "***";
  ui::Navigator navigator;
  // Narrow enough that the kit and the embed stand one above the other; the window is widened at
  // the end of the test.
  navigator.resize(1000, 720);
  navigator.push(new QWidget, ui::Navigator::Fade{0});
  // release() gives up the pointer's ownership; otherwise the temporary would delete the logic at
  // the end of this statement while the page still uses it.
  auto* page = closedByBack(new PlatformRegisterScreen(script.logic().release()));
  // Says yes without a dialog, so submit() below runs through to the result with no click.
  page->logic()->setConfirmFee([](QString, qint64) -> QCoro::Task<bool> { co_return true; });
  navigator.push(page, ui::Navigator::Fade{0});
  navigator.show();
  page->findChild<QLineEdit*>("platform_register_domain")->setText("demo.example");
  page->findChild<QLineEdit*>("platform_register_callback")->setText("https://demo.example/cb");
  page->submit();
  ASSERT_TRUE(waitUntil([&] { return page->logic()->hasResult(); }));
  // Lets the result view lay itself out before positions are measured.
  waitUntil([] { return false; }, 50);

  auto* scroll = page->findChild<QScrollArea*>("platform_register_result");
  auto* id = page->findChild<QWidget*>("platform_register_platform_id");
  QTest::mouseClick(page->findChild<QPushButton*>("platform_register_advanced"), Qt::LeftButton);
  // The position is taken relative to the visible part of the scroll area. A top of at least 0 and
  // a bottom within its height mean that the value is wholly in view, not merely present further
  // down.
  const int top = id->mapTo(scroll->viewport(), QPoint(0, 0)).y();
  EXPECT_GE(top, 0);
  EXPECT_LE(top + id->height(), scroll->viewport()->height()) << "opened out of sight";

  QTest::mouseClick(page->findChild<QPushButton*>("platform_register_download"), Qt::LeftButton);
  auto* error = page->findChild<QLabel*>("platform_register_kit_error");
  ASSERT_TRUE(waitUntil([&] { return error->isVisible(); }));
  EXPECT_TRUE(error->text().startsWith("Could not prepare the SDK: "))
      << error->text().toStdString();
  auto* download = page->findChild<QWidget*>("platform_register_download");
  // In page coordinates, the top of the error is at or below the bottom edge of the button.
  EXPECT_GE(error->mapTo(page, QPoint(0, 0)).y(),
            download->mapTo(page, QPoint(0, download->height())).y());
  EXPECT_EQ(ui::Notice::current(ui::modalHostFor(page)), nullptr);

  auto* kit = page->findChild<QWidget*>("platform_register_kit");
  auto* embed = page->findChild<QWidget*>("platform_register_embed");
  const auto topOf = [&](QWidget* w) { return w->mapTo(page, QPoint(0, 0)).y(); };
  EXPECT_GT(topOf(embed), topOf(kit)) << "one above the other on a narrower page";
  navigator.resize(1600, 1000);
  // The new layout follows the resize through the event loop, so the equal tops are waited for.
  ASSERT_TRUE(waitUntil([&] { return topOf(embed) == topOf(kit); }));
  // Equal tops alone would also fit two boxes that overlap; the left edge of the embed must lie
  // past the right edge of the kit.
  EXPECT_GT(embed->mapTo(page, QPoint(0, 0)).x(), kit->mapTo(page, QPoint(kit->width(), 0)).x());
}

// ---------------------------------------------------------------- sign-in approval

struct LoginScript {
  // The node's view of the session. An empty optional means no answer.
  std::optional<Json> info = Json{{"success", true},
                                  {"session_id", "S-1"},
                                  {"platform_domain", "demo.example"},
                                  {"status", "pending"}};
  std::optional<Json> reply = Json{{"success", true}};
  bool raise = false;
  // Optional hook awaited before the reply, with which a test can hold the request open and look
  // at the busy state.
  std::function<QCoro::Task<void>()> during;
  // Counted on entry, before the throw and the wait, so this is the number of attempts and not of
  // answers.
  int sent = 0;

  LoginConfirmServices services() {
    LoginConfirmServices s;
    // The id asked for is ignored and the same info comes back, so the check that an answer fits
    // its session has to be made by the logic.
    s.sessionInfo = [this](QString) -> QCoro::Task<std::optional<Json>> { co_return info; };
    s.respond = [this](QString, QString) -> QCoro::Task<std::optional<Json>> {
      ++sent;
      if (raise) throw std::runtime_error("no signing key");
      if (during) co_await during();
      co_return reply;
    };
    return s;
  }
};

TEST(LoginConfirmLogicTest, SessionIdsAreCutAfterTwentyCharacters) {
  // Exactly 20 characters stay whole; the 21st is replaced by an ellipsis.
  LoginScript script;
  EXPECT_EQ(LoginConfirmLogic(QString(20, 'a'), "c", script.services()).sessionText(),
            "Session: " + QString(20, 'a'));
  EXPECT_EQ(LoginConfirmLogic(QString(21, 'a'), "c", script.services()).sessionText(),
            "Session: " + QString(20, 'a') + "…");
}

TEST(LoginConfirmLogicTest, TheSiteIsTheNodesAndEveryOutcomeReads) {
  // This is a plain TEST without the widget fixture, so the application that runs the event loop
  // has to be set up here.
  mox::testing::ensureWidgetApp();
  struct Case {
    const char* what;
    std::function<void(LoginScript&)> setUp;
    bool approved;
    QString message;
    QString site;
  };
  // A refusal or a missing reply reads "Failed: ", an exception "Error: ". The last two cases keep
  // the two questions apart: when the node does not know the session, or answers for S-2 when S-1
  // was asked, the site stays blank, but the approval itself is still sent and can succeed.
  const std::vector<Case> cases{
      {"accepted", [](LoginScript&) {}, true, "", "demo.example"},
      {"refused",
       [](LoginScript& s) {
         s.reply = Json{{"success", false}, {"error", "SESSION_NOT_FOUND_OR_EXPIRED"}};
       },
       false, "Failed: This sign-in has expired. Start again from the site.", "demo.example"},
      {"no reply", [](LoginScript& s) { s.reply.reset(); }, false, "Failed: Unknown error",
       "demo.example"},
      {"raised", [](LoginScript& s) { s.raise = true; }, false, "Error: no signing key",
       "demo.example"},
      {"session unknown to the node",
       [](LoginScript& s) {
         s.info = Json{{"success", false}, {"error", "SESSION_NOT_FOUND"}};
       },
       true, "", ""},
      {"the answer names another session", [](LoginScript& s) { (*s.info)["session_id"] = "S-2"; },
       true, "", ""},
  };
  for (const Case& c : cases) {
    LoginScript script;
    c.setUp(script);
    LoginConfirmLogic logic("S-1", "challenge", script.services());
    // start() fetches the site's name and has to come before approve() for site() to be filled.
    runTask(logic.start());
    EXPECT_EQ(logic.site(), c.site) << c.what;
    runTask(logic.approve());
    EXPECT_EQ(logic.approved(), c.approved) << c.what;
    EXPECT_EQ(logic.message(), c.message) << c.what;
    EXPECT_FALSE(logic.busy()) << c.what;
  }
  LoginScript unknown;
  // No answer at all about the session: the page shows a placeholder for the site, and the success
  // text leaves the site out instead of naming the placeholder.
  unknown.info.reset();
  LoginConfirmLogic logic("S-1", "challenge", unknown.services());
  runTask(logic.start());
  EXPECT_EQ(logic.siteText(), "Unknown site");
  EXPECT_EQ(logic.successText(), "You are now signed in");
}

class LoginConfirmPageTest : public mox::testing::WidgetFixture {};

TEST_F(LoginConfirmPageTest, ASecondApproveWhileBusyAndDenySendNothing) {
  LoginScript script;
  bool release = false;
  // Keeps the approval unanswered until release is set, checking every 5 ms; the event loop runs
  // in between, so the test can click meanwhile.
  script.during = [&]() -> QCoro::Task<void> {
    while (!release) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  };
  ui::Navigator navigator;
  navigator.resize(1280, 720);
  auto* page =
      closedByBack(new LoginConfirmScreen(new LoginConfirmLogic("S-1", "c", script.services())));
  navigator.push(page, ui::Navigator::Fade{0});
  navigator.show();
  auto* approve = page->findChild<QPushButton*>("login_confirm_approve");
  // The button becomes usable some time after the page is shown, so a click before that would be
  // lost.
  ASSERT_TRUE(waitUntil([&] { return approve->isEnabled(); }));
  EXPECT_EQ(page->findChild<QLabel*>("login_confirm_site")->text(), "demo.example");
  QTest::mouseClick(approve, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return page->logic()->busy(); }));
  // The first approval is still held open here; sent staying at 1 below shows that this click had
  // no effect.
  QTest::mouseClick(approve, Qt::LeftButton);
  release = true;
  ASSERT_TRUE(waitUntil([&] { return page->logic()->approved(); }));
  EXPECT_EQ(script.sent, 1);
  EXPECT_EQ(page->findChild<QLabel*>("login_confirm_success_text")->text(),
            "You are now signed into\ndemo.example");

  LoginScript second;
  auto* other =
      closedByBack(new LoginConfirmScreen(new LoginConfirmLogic("S-2", "c", second.services())));
  // Pushed over the approved page, so the depth is 2 until Deny takes this one away again.
  navigator.push(other, ui::Navigator::Fade{0});
  QTest::mouseClick(other->findChild<QPushButton*>("login_confirm_deny"), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return navigator.depth() == 1; }));
  EXPECT_EQ(second.sent, 0);
}

// On a wide window the request takes the whole window, not a phone's column, and its answers
// stand right under it, the room left shared above and below.
TEST_F(LoginConfirmPageTest, OnAWideWindowTheRequestAndItsAnswersStayTogetherInTheMiddle) {
  // Declared before the page, so it is destroyed after it; the page's logic calls back into this
  // script.
  LoginScript script;
  LoginConfirmScreen page(new LoginConfirmLogic("S-1", "c", script.services()));
  EXPECT_TRUE(ui::DesktopFrame::isWideScreen(&page));
  page.resize(1600, 1000);
  page.show();
  auto* approve = page.findChild<QPushButton*>("login_confirm_approve");
  ASSERT_TRUE(waitUntil([&] { return approve->isEnabled(); }));
  // Works off pending layout events so that the rectangles below are final.
  QApplication::processEvents();
  // The rectangle of a named widget in page coordinates, so that widgets with different parents
  // can be compared.
  const auto rectOf = [&](const char* name) {
    auto* w = page.findChild<QWidget*>(QString::fromUtf8(name));
    return QRect(w->mapTo(&page, QPoint(0, 0)), w->size());
  };
  // Ties the buttons to the text above them: a layout that pushed them to the foot of the window
  // would leave a far larger gap.
  EXPECT_LT(rectOf("login_confirm_approve").top() - rectOf("login_confirm_note").bottom(),
            3 * ui::space::lg);
  const int above = rectOf("login_confirm_card").top();
  const int below = page.height() - rectOf("login_confirm_deny").bottom();
  // The window is 1000 high, so more than 200 free on each side leaves the request and its answers
  // under 600 in the middle. Stuck to the top or the bottom, one of the two would fail.
  EXPECT_GT(above, 200);
  EXPECT_GT(below, 200);
}

}  // namespace
}  // namespace mox::screens
