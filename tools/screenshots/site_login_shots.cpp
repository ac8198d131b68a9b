// The website sign-in pages: pairing with a site's code (its dialogs and failures), registering
// a platform (the form, the fee dialog, the result), and approving a sign-in, with services that
// answer at once (or never) instead of a node.

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

#include "common/crypto/crypto.h"
#include "shots.h"
#include "wallet/login_confirm_screen.h"
#include "wallet/platform_register_screen.h"
#include "wallet/site_pairing_screen.h"

namespace mox::shots {
namespace {

using json::Json;
using screens::LoginConfirmLogic;
using screens::LoginConfirmScreen;
using screens::LoginConfirmServices;
using screens::PlatformRegisterLogic;
using screens::PlatformRegisterScreen;
using screens::PlatformRegisterServices;
using screens::SitePairingLogic;
using screens::SitePairingScreen;
using screens::SitePairingServices;

const QString kDomain = QStringLiteral("shop.example.com");

// ---- pairing

struct PairingScript {
  bool checkHangs = false;
  bool authorizeHangs = false;
  std::optional<Json> check =
      Json{{"success", true}, {"platform_domain", "shop.example.com"}, {"session_id", "S-1"}};
  Json authorize = Json{{"success", false}, {"error", "ALREADY_LINKED"}};
};

SitePairingServices pairingServices(std::shared_ptr<PairingScript> script) {
  SitePairingServices s;
  s.checkPairing = [script](QString) -> QCoro::Task<std::optional<Json>> {
    // The wait returns when the tool ends; the call then falls through to the script's ordinary
    // answer.
    if (script->checkHangs) co_await never();
    co_return script->check;
  };
  s.authorizePairing = [script](QString, QString, QString) -> QCoro::Task<Json> {
    if (script->authorizeHangs) co_await never();
    co_return script->authorize;
  };
  return s;
}

// Hands the whole code to digit 0 in one call, rather than one call per digit.
void typeCode(SitePairingScreen* screen, const QString& code) {
  screen->logic()->onDigitChanged(0, code);
}

// Ties a state's name to two optional steps: prepare changes the services' answers before the
// screen exists, and drive acts on the screen once it is shown. Either may be empty.
Shot pairingShot(const char* state, std::function<void(PairingScript&)> prepare,
                 std::function<void(SitePairingScreen*)> drive) {
  // Shared because the maker and the services it builds use the same script, and both outlive this
  // function.
  auto script = std::make_shared<PairingScript>();
  return {QStringLiteral("site_pairing"), QString::fromUtf8(state),
          [script, prepare](QSize size) {
            *script = PairingScript{};
            // Runs after the reset and before the screen is built. The maker can run several times
            // for one shot, as when the tour tries several window sizes, and the reset keeps one
            // run's changes out of the next.
            if (prepare) prepare(*script);
            return onProfileTab(
                size, new SitePairingScreen(new SitePairingLogic(pairingServices(script))));
          },
          [drive](QWidget* window) {
            // The window is the surrounding frame, so the screen is looked up inside it by type.
            if (drive) drive(window->findChild<SitePairingScreen*>());
            QCoreApplication::processEvents();
          }};
}

// ---- registration

struct RegisterScript {
  bool registerHangs = false;
  bool shareHangs = false;
  // A complete successful registration; shots of other outcomes replace the reply or change a
  // single key. The fee equals the one registerFee quotes, 10'000'000, so the dialog and the
  // result agree. The kit is only a zip's opening signature, not a whole archive.
  Json reply =
      Json{{"success", true},
           {"platform_id", "27771bded2780c709592a274dfe3884f"},
           {"callback_secret", "9f291e0d86220d6870cbed11f754e9198d6b0aed5621de1e970b483aa584e64f"},
           {"fee_seeds_routed_to_operator_pool", 10'000'000},
           {"sdk_zip_base64", crypto::base64Encode(crypto::asBytes("PK\x03\x04"))},
           {"sdk_filename", "mox-login-sdk-shop.example.com.zip"}};
};

PlatformRegisterServices registerServices(std::shared_ptr<RegisterScript> script) {
  PlatformRegisterServices s;
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<void> { co_return; };
  s.registerFee = []() -> QCoro::Task<std::optional<qint64>> { co_return 10'000'000; };
  s.registerPlatform = [script](QString, QString) -> QCoro::Task<Json> {
    if (script->registerHangs) co_await never();
    co_return script->reply;
  };
  s.share = [script](QString, QString, QString) -> QCoro::Task<bool> {
    // Holds the hand-over of the kit, which keeps the preparing state on screen.
    if (script->shareHangs) co_await never();
    co_return true;
  };
  s.tempFolder = [] {
    // Static because QTemporaryDir removes its folder when destroyed: a plain local would delete
    // it before the caller could use the path. One folder serves the registration shots together.
    static QTemporaryDir folder;  // gone with the tool
    return folder.path();
  };
  s.downloadSiteUrl = [] { return PlatformRegisterLogic::kDefaultDownloadSite; };
  return s;
}

void fillForm(PlatformRegisterScreen* screen, const QString& domain, const QString& url) {
  screen->findChild<QLineEdit*>(QStringLiteral("platform_register_domain"))->setText(domain);
  screen->findChild<QLineEdit*>(QStringLiteral("platform_register_callback"))->setText(url);
}

// Registers at once, without the fee dialog.
void registerNow(PlatformRegisterScreen* screen) {
  // Has to come before submit(): this replacement agrees at once, where the screen's own question
  // would open the dialog that the fee_dialog shot shows.
  screen->logic()->setConfirmFee([](QString, qint64) -> QCoro::Task<bool> { co_return true; });
  fillForm(screen, kDomain, QStringLiteral("https://shop.example.com/api/auth/mox-link-callback"));
  screen->submit();
}

Shot registerShot(const char* state, std::function<void(RegisterScript&)> prepare,
                  std::function<void(PlatformRegisterScreen*)> drive) {
  auto script = std::make_shared<RegisterScript>();
  return {QStringLiteral("platform_register"), QString::fromUtf8(state),
          [script, prepare](QSize size) {
            *script = RegisterScript{};
            if (prepare) prepare(*script);
            return onProfileTab(size, new PlatformRegisterScreen(
                                          new PlatformRegisterLogic(registerServices(script))));
          },
          [drive](QWidget* window) {
            if (drive) drive(window->findChild<PlatformRegisterScreen*>());
            QCoreApplication::processEvents();
          }};
}

// ---- sign-in approval

struct LoginScript {
  bool infoHangs = false;
  bool respondHangs = false;
  // An optional, since a reset value stands for a session about which no answer came.
  std::optional<Json> info = Json{{"success", true},
                                  {"session_id", "3482903c4dd051bfa5f86c10cf9893d1"},
                                  {"platform_domain", "shop.example.com"}};
  std::optional<Json> reply = Json{{"success", true}};
};

LoginConfirmServices loginServices(std::shared_ptr<LoginScript> script) {
  LoginConfirmServices s;
  s.sessionInfo = [script](QString) -> QCoro::Task<std::optional<Json>> {
    if (script->infoHangs) co_await never();
    co_return script->info;
  };
  s.respond = [script](QString, QString) -> QCoro::Task<std::optional<Json>> {
    if (script->respondHangs) co_await never();
    co_return script->reply;
  };
  return s;
}

Shot loginShot(const char* state, std::function<void(LoginScript&)> prepare,
               std::function<void(LoginConfirmScreen*)> drive) {
  auto script = std::make_shared<LoginScript>();
  return {QStringLiteral("login_confirm"), QString::fromUtf8(state),
          [script, prepare](QSize size) {
            *script = LoginScript{};
            if (prepare) prepare(*script);
            // Drawn in the app's column without the navigation beside it, unlike the two other
            // pages here. The session id is the one the default info carries.
            return stage(size, new LoginConfirmScreen(new LoginConfirmLogic(
                                   QStringLiteral("3482903c4dd051bfa5f86c10cf9893d1"),
                                   QStringLiteral("c0ffee"), loginServices(script))));
          },
          [drive](QWidget* window) {
            // Unlike in the other shots, events are delivered before drive too: approve() clicks a
            // button of the page, which should have taken in the session's info by then.
            QCoreApplication::processEvents();
            if (drive) drive(window->findChild<LoginConfirmScreen*>());
            QCoreApplication::processEvents();
          }};
}

// click() does nothing on a disabled button, so the page must already allow the approval when this
// runs.
void approve(LoginConfirmScreen* screen) {
  screen->findChild<QPushButton*>(QStringLiteral("login_confirm_approve"))->click();
}

}  // namespace

void addSiteLoginShots(std::vector<Shot>& shots) {
  // Captured by value in the steps below, because they run after this function has returned.
  const QString code = QStringLiteral("482915");
  shots.push_back(pairingShot("empty", {}, {}));
  shots.push_back(pairingShot("typed", {}, [code](SitePairingScreen* s) { typeCode(s, code); }));
  shots.push_back(pairingShot(
      "checking", [](PairingScript& p) { p.checkHangs = true; },
      [code](SitePairingScreen* s) {
        typeCode(s, code);
        s->logic()->onContinue();
      }));
  shots.push_back(pairingShot(
      "error_dialog",
      [](PairingScript& p) {
        p.check = Json{{"success", false}, {"error", "PAIRING_CODE_EXPIRED"}};
      },
      [code](SitePairingScreen* s) {
        typeCode(s, code);
        s->logic()->onContinue();
      }));
  shots.push_back(pairingShot(
      "error_box",
      [](PairingScript& p) {
        p.check = Json{{"success", false}, {"error", "PLATFORM_EXPIRED"}};
      },
      [code](SitePairingScreen* s) {
        typeCode(s, code);
        // Removes the dialogs before the code is sent, so this failure has none to open and is
        // left to the page itself.
        s->logic()->setDialogs({});
        s->logic()->onContinue();
      }));
  // Opens the dialog directly rather than through onContinue(), so the check's answer plays no
  // part.
  shots.push_back(pairingShot("confirm_dialog", {}, [code](SitePairingScreen* s) {
    typeCode(s, code);
    s->askConfirm(kDomain);
  }));
  shots.push_back(pairingShot("password_dialog", {}, [code](SitePairingScreen* s) {
    typeCode(s, code);
    s->askPassword(kDomain);
  }));
  shots.push_back(pairingShot("password_mismatch", {}, [code](SitePairingScreen* s) {
    typeCode(s, code);
    s->askPassword(kDomain);
    // Dialogs cover the column rather than lying inside the screen, so their fields are looked up
    // from the window.
    QWidget* top = s->window();
    top->findChild<QLineEdit*>(QStringLiteral("site_password_new"))->setText("correct horse");
    // One letter short of the first entry ("hose" for "horse"), so saving meets two different
    // passwords.
    top->findChild<QLineEdit*>(QStringLiteral("site_password_confirm"))->setText("correct hose");
    top->findChild<QPushButton*>(QStringLiteral("site_password_new_eye"))->click();
    top->findChild<QPushButton*>(QStringLiteral("site_password_save"))->click();
  }));
  shots.push_back(pairingShot(
      "authorizing", [](PairingScript& p) { p.authorizeHangs = true; },
      [code](SitePairingScreen* s) {
        typeCode(s, code);
        screens::SitePairingDialogs dialogs;
        // Both questions are answered at once, so the flow runs past them to authorizePairing,
        // which is held. The answers must be set before onContinue() starts the flow.
        dialogs.confirm = [](QString) -> QCoro::Task<bool> { co_return true; };
        dialogs.password = [](QString) -> QCoro::Task<std::optional<QString>> {
          co_return QStringLiteral("correct horse");
        };
        s->logic()->setDialogs(std::move(dialogs));
        s->logic()->onContinue();
      }));

  shots.push_back(registerShot("empty", {}, {}));
  shots.push_back(registerShot("blank", {}, [](PlatformRegisterScreen* s) { s->submit(); }));
  // The address is typed with a scheme, capitals and a path instead of a bare domain, and the
  // screen's own fee question stays in place, so submit() stops at it.
  shots.push_back(registerShot("fee_dialog", {}, [](PlatformRegisterScreen* s) {
    fillForm(s, QStringLiteral("https://Shop.Example.com/login"),
             QStringLiteral("https://shop.example.com/api/auth/mox-link-callback"));
    s->submit();
  }));
  shots.push_back(registerShot(
      "registering", [](RegisterScript& r) { r.registerHangs = true; }, registerNow));
  shots.push_back(registerShot(
      "refused",
      [](RegisterScript& r) {
        r.reply = Json{{"success", false}, {"error", "DOMAIN_ALREADY_CLAIMED"}};
      },
      registerNow));
  shots.push_back(registerShot("result", {}, registerNow));
  shots.push_back(registerShot("result_manual", {}, [](PlatformRegisterScreen* s) {
    registerNow(s);
    // The button clicked next belongs to the result, so the registration's answer has to be taken
    // in first.
    QCoreApplication::processEvents();
    s->findChild<QPushButton*>(QStringLiteral("platform_register_advanced"))->click();
  }));
  // Erases the key instead of emptying it: the registration succeeds, but its reply carries no
  // kit.
  shots.push_back(registerShot(
      "result_no_kit", [](RegisterScript& r) { r.reply.erase("sdk_zip_base64"); }, registerNow));
  shots.push_back(registerShot(
      "preparing", [](RegisterScript& r) { r.shareHangs = true; },
      [](PlatformRegisterScreen* s) {
        registerNow(s);
        // The download needs the reply's kit, so the result has to arrive before downloadSdk() is
        // called.
        QCoreApplication::processEvents();
        s->logic()->downloadSdk();
      }));
  // Asterisks are not in the base64 alphabet, so the registration succeeds and only decoding the
  // kit fails.
  shots.push_back(registerShot(
      "kit_failed", [](RegisterScript& r) { r.reply["sdk_zip_base64"] = "***"; },
      [](PlatformRegisterScreen* s) {
        registerNow(s);
        QCoreApplication::processEvents();
        s->logic()->downloadSdk();
      }));

  shots.push_back(loginShot("checking", [](LoginScript& l) { l.infoHangs = true; }, {}));
  shots.push_back(loginShot("card", {}, {}));
  shots.push_back(loginShot("unknown_site", [](LoginScript& l) { l.info.reset(); }, {}));
  shots.push_back(loginShot(
      "approving", [](LoginScript& l) { l.respondHangs = true; }, approve));
  shots.push_back(loginShot(
      "failed",
      [](LoginScript& l) {
        l.reply = Json{{"success", false}, {"error", "SESSION_NOT_FOUND_OR_EXPIRED"}};
      },
      approve));
  shots.push_back(loginShot("approved", {}, approve));
  // The info is missing but the reply keeps its default success, so the approval goes through
  // without the site's name being known.
  shots.push_back(loginShot(
      "approved_unknown_site", [](LoginScript& l) { l.info.reset(); }, approve));
}

}  // namespace mox::shots
