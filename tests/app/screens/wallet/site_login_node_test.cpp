// The website sign-in pages against a real mox-node over TLS and the demo site
// (tools/site-login-demo) as the website: the demo site's domain registered from the profile
// (its kit reaching the share layer as a ZIP, the site running on the values the result view
// shows), the citizen paired with the site's code, typed and pasted, and a sign-in link handed to
// the running window approved, denied and refused.

#ifdef MOX_NODE_EXECUTABLE

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <fstream>

#include <qcoro/qcorotimer.h>

#include "lock/pin_lock_logic.h"
#include "platform/file_dialogs.h"
#include "profile/profile_screen.h"
#include "relay/relay_connector.h"
#include "requests/site_login/demo_site.h"
#include "requests/site_login/site_login_fixture.h"
#include "requests/site_login_requests.h"
#include "shell/main_shell.h"
#include "shell/quendal_app.h"
#include "shell/window_context.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/notice.h"
#include "wallet/login_confirm_screen.h"
#include "wallet/platform_register_screen.h"
#include "wallet/site_pairing_screen.h"

namespace mox::requeststest {
namespace {

using platform::Preferences;
using screens::LoginConfirmScreen;
using screens::MainShell;
using screens::PlatformRegisterScreen;
using screens::SitePairingScreen;
using test::DemoSite;

constexpr const char* kDomain = "demo.example";

class SiteLoginScreensNode : public SiteLoginNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    SiteLoginNodeFixture::SetUpTestSuite();
    owner = std::make_unique<Citizen>(enrolled());
    site = std::make_unique<DemoSite>(ports->httpPort, registrationFile());
  }
  static void TearDownTestSuite() {
    site.reset();
    owner.reset();
    registered = false;
    RequestsNodeFixture::TearDownTestSuite();
  }

  void SetUp() override {
    SiteLoginNodeFixture::SetUp();
    ASSERT_TRUE(site->ready());
    Preferences::setBool(QStringLiteral("node_auto_run"), false);
    Preferences::setInt(QStringLiteral("last_tab_index"), 0);
    // The kit is written to the temporary folder: this suite's own.
    _hadTmp = qEnvironmentVariableIsSet("TMPDIR");
    _previousTmp = qgetenv("TMPDIR");
    std::filesystem::create_directories(dir->path() / "tmp");
    qputenv("TMPDIR", QByteArray::fromStdString((dir->path() / "tmp").string()));
    signIn(*owner);
    _window = std::make_unique<screens::WindowContext>(services());
  }
  void TearDown() override {
    _shell.reset();
    _window.reset();
    if (_hadTmp) {
      qputenv("TMPDIR", _previousTmp);
    } else {
      qunsetenv("TMPDIR");
    }
    SiteLoginNodeFixture::TearDown();
  }

  static std::filesystem::path registrationFile() { return dir->path() / "registration.json"; }

  MainShell* openShell() {
    MainShell::Options options = MainShell::Options::real(*_window);
    options.followLifecycle = false;
    _shell = std::make_unique<MainShell>(*_window, options);
    _shell->resize(1280, 720);
    _shell->show();
    EXPECT_TRUE(pumpUntil([&] { return _shell->logic()->ready() && _shell->profile(); }, 30s))
        << output();
    return _shell.get();
  }
  ui::Navigator* profileStack() const {
    return _shell->tabStack(static_cast<int>(screens::ShellTab::profile));
  }
  // Opens a profile row's page and waits for it.
  template <class Page>
  Page* openFromProfile(const char* row) {
    auto* button = _shell->profile()->findChild<QPushButton*>(QString::fromUtf8(row));
    EXPECT_NE(button, nullptr) << row;
    if (!button) return nullptr;
    button->click();
    Page* page = nullptr;
    EXPECT_TRUE(pumpUntil([&] { return (page = qobject_cast<Page*>(profileStack()->top())); }));
    return page;
  }
  QWidget* waitForChild(const char* name) {
    // Finished dialogs wait for their deletion hidden: the open one is the visible one.
    QWidget* found = nullptr;
    pumpUntil(
        [&] {
          for (QWidget* w : _shell->window()->findChildren<QWidget*>(QString::fromUtf8(name))) {
            if (w->isVisible()) found = w;
          }
          return found != nullptr;
        },
        30s);
    return found;
  }
  static void clickIn(QWidget* parent, const char* name) {
    auto* button = parent->findChild<QAbstractButton*>(QString::fromUtf8(name));
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
  }

  // Registers the demo site's domain from the profile when no earlier test did, and writes what
  // the result view shows to the file the site reads.
  void ensureRegistered() {
    if (registered) return;
    auto reply = run(sdk::SiteLoginRequests::registerPlatform(
        kDomain, QString::fromStdString(site->callbackUrl())));
    ASSERT_EQ(reply["success"], true) << reply;
    std::ofstream(registrationFile()) << json::compact(reply);
    registered = true;
  }

  static inline std::unique_ptr<Citizen> owner;
  static inline std::unique_ptr<DemoSite> site;
  static inline bool registered = false;
  std::unique_ptr<screens::WindowContext> _window;
  std::unique_ptr<MainShell> _shell;
  bool _hadTmp = false;
  QByteArray _previousTmp;
};

TEST_F(SiteLoginScreensNode, TheDemoSiteIsRegisteredFromTheProfileAndRunsOnTheShownValues) {
  ASSERT_FALSE(registered) << "runs first";
  auto dialogs = std::make_shared<platform::FakeFileDialogs>();
  platform::ScopedFileDialogs seated(dialogs);
  openShell();
  // The registration needs the signed connection. The shell's first loads may still be going
  // out: the app spreads its frames under the node's limit and asks again for a request the
  // node refused for it, so the registration need not wait for them.
  ASSERT_TRUE(pumpUntil([] { return sdk::RelayConnector::helloDone(); }, 20s)) << output();
  auto* page = openFromProfile<PlatformRegisterScreen>("profileRegisterPlatform");
  ASSERT_NE(page, nullptr);
  QTest::keyClicks(page->findChild<QLineEdit*>("platform_register_domain"),
                   "HTTPS://Demo.Example/login");
  auto* callback = page->findChild<QLineEdit*>("platform_register_callback");
  QTest::keyClicks(callback, QString::fromStdString(site->callbackUrl()));
  QTest::keyClick(callback, Qt::Key_Return);

  // The fee the network charges now, named before anything is sent.
  EXPECT_EQ(run(screens::PlatformRegisterServices::real().registerFee()), 10'000'000)
      << "read from the node's parameters";
  QWidget* dialog = waitForChild("platform_register_fee_dialog");
  ASSERT_NE(dialog, nullptr) << output();
  EXPECT_TRUE(
      dialog->findChild<QLabel*>("dialog_text")
          ->text()
          .startsWith(
              "Registering \"HTTPS://Demo.Example/login\" will deduct 10 MOX from your wallet"));
  EXPECT_EQ(dialog->findChild<QPushButton*>("dialog_confirm")->text(), "Confirm — deduct 10 MOX");
  mox::testing::saveAtWindowSizes(_shell.get(), "site_login_node_fee_dialog");
  clickIn(dialog, "dialog_confirm");
  ASSERT_TRUE(pumpUntil([&] { return page->logic()->hasResult(); }, 30s))
      << page->logic()->error().toStdString() << output();
  pump(100ms);

  EXPECT_EQ(page->findChild<QLabel*>("platform_register_done_text")->text(),
            "Platform registered. Fee: 10 MOX.");
  EXPECT_NE(page->findChild<QWidget*>("platform_register_kit"), nullptr);
  const auto shown = [&](const char* name) {
    return page->findChild<QTextEdit*>(QStringLiteral("platform_register_%1_value").arg(name))
        ->toPlainText();
  };
  EXPECT_EQ(shown("embed"), screens::PlatformRegisterLogic::embedSnippet(
                                screens::PlatformRegisterLogic::kDefaultDownloadSite));
  const QString platformId = shown("platform_id");
  const QString secret = shown("callback_secret");
  EXPECT_EQ(platformId.toStdString(), crypto::sha256Hex(std::string_view(kDomain)).substr(0, 32));
  EXPECT_EQ(secret.size(), 64);
  clickIn(page, "platform_register_advanced");
  mox::testing::saveAtWindowSizes(_shell.get(), "site_login_node_registered");

  // The kit reaches the share layer as a ZIP.
  clickIn(page, "platform_register_download");
  ASSERT_TRUE(pumpUntil([&] { return !dialogs->shared.empty() && !page->logic()->preparing(); }));
  const auto& kit = dialogs->shared[0];
  EXPECT_EQ(kit.mimeType, "application/zip");
  EXPECT_EQ(kit.path, QString::fromStdString((dir->path() / "tmp").string()) +
                          "/mox-login-sdk-demo.example.zip");
  QFile file(kit.path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.read(4) == QByteArray("PK\x03\x04", 4));

  // The site runs on the platform ID and secret the result view showed.
  std::ofstream(registrationFile()) << json::compact(
      Json{{"platform_id", platformId.toStdString()},
           {"callback_secret", secret.toStdString()},
           {"network_pubkey_hex", (*page->logic()->result())["network_pubkey_hex"]}});
  registered = true;
  EXPECT_EQ(site->get("/pair")["success"], true);
}

TEST_F(SiteLoginScreensNode, TheCitizenPairsWithTheSitesCodeOnce) {
  ensureRegistered();
  openShell();
  auto* page = openFromProfile<SitePairingScreen>("profileVerifyExternalSite");
  ASSERT_NE(page, nullptr);
  const Json opened = site->get("/pair");
  ASSERT_EQ(opened["success"], true) << opened;
  const auto code = QString::fromStdString(json::getString(opened, "pairing_code"));
  ASSERT_TRUE(pumpUntil([&] { return page->box(0)->hasFocus(); }));
  for (int i = 0; i < 6; ++i) QTest::keyClick(QApplication::focusWidget(), code.at(i).toLatin1());
  EXPECT_EQ(page->logic()->pairingCode(), code);
  clickIn(page, "pair_continue");

  // The confirmation names the site the node holds for the code.
  QWidget* confirm = waitForChild("pair_confirm_dialog");
  ASSERT_NE(confirm, nullptr) << page->logic()->error().toStdString() << output();
  EXPECT_EQ(confirm->findChild<QLabel*>("pair_confirm_domain")->text(), kDomain);
  mox::testing::saveAtWindowSizes(_shell.get(), "site_login_node_pair_confirm");
  clickIn(confirm, "dialog_confirm");

  QWidget* sheet = waitForChild("site_password_sheet");
  ASSERT_NE(sheet, nullptr);
  auto* first = sheet->findChild<QLineEdit*>("site_password_new");
  auto* second = sheet->findChild<QLineEdit*>("site_password_confirm");
  auto* error = sheet->findChild<QLabel*>("site_password_error");
  QTest::keyClicks(first, "1234567");
  QTest::keyClicks(second, "1234567");
  clickIn(sheet, "site_password_save");
  EXPECT_EQ(error->text(), "Password must be at least 8 characters.");
  first->setText("correct horse");
  second->setText("correct Horse");
  clickIn(sheet, "site_password_save");
  EXPECT_EQ(error->text(), "Passwords do not match.");
  mox::testing::saveAtWindowSizes(_shell.get(), "site_login_node_pair_password");
  second->setText("correct horse");
  clickIn(sheet, "site_password_save");

  // Linked: the page closes and the profile says so; the site hears of it.
  ASSERT_TRUE(pumpUntil([&] { return profileStack()->depth() == 1; }, 30s))
      << page->logic()->error().toStdString() << output();
  ui::Notice* notice = ui::Notice::current(profileStack());
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), QStringLiteral("MOX ID verified to ") + kDomain);
  const auto told = site->events("link.authorized");
  ASSERT_EQ(told.size(), 1u) << output();
  EXPECT_EQ(told[0]["quendal_id"], owner->sid());
  EXPECT_EQ(site->post("/password",
                       {{"quendal_id", owner->sid()}, {"password", "correct horse"}})["valid"],
            true);

  // Pairing again, the code pasted with a hyphen into box 2: already linked.
  page = openFromProfile<SitePairingScreen>("profileVerifyExternalSite");
  ASSERT_NE(page, nullptr);
  const Json again = site->get("/pair");
  const auto code2 = QString::fromStdString(json::getString(again, "pairing_code"));
  QApplication::clipboard()->setText(code2.left(3) + "-" + code2.mid(3));
  page->box(2)->setFocus();
  QTest::keySequence(page->box(2), QKeySequence::Paste);
  EXPECT_EQ(page->logic()->pairingCode(), code2);
  QTest::keyClick(page->box(5), Qt::Key_Return);
  confirm = waitForChild("pair_confirm_dialog");
  ASSERT_NE(confirm, nullptr);
  clickIn(confirm, "dialog_confirm");
  sheet = waitForChild("site_password_sheet");
  ASSERT_NE(sheet, nullptr);
  sheet->findChild<QLineEdit*>("site_password_new")->setText("another password");
  sheet->findChild<QLineEdit*>("site_password_confirm")->setText("another password");
  clickIn(sheet, "site_password_save");
  ASSERT_TRUE(pumpUntil([&] { return !page->logic()->error().isEmpty(); }, 30s)) << output();
  EXPECT_EQ(page->findChild<QLabel*>("pair_error_text")->text(),
            screens::SitePairingLogic::errorMessageFor("ALREADY_LINKED"));
  EXPECT_NE(waitForChild("pair_error_dialog"), nullptr);
  mox::testing::saveAtWindowSizes(_shell.get(), "site_login_node_pair_already_linked");
}

// The window's root as the app runs it, its start held at the splash: links open over it.
class SiteLoginLinks : public SiteLoginScreensNode {
 protected:
  std::unique_ptr<screens::QuendalApp> makeRoot() {
    screens::QuendalApp::Options options;
    options.followAppState = false;
    screens::RootServices& r = options.rootServices;
    r.connect = [] {};
    r.queryBalance = [](QString) -> QCoro::Task<std::optional<qint64>> { co_return 1; };
    r.submitLiveness = [](QString, QString) -> QCoro::Task<std::optional<QString>> {
      co_return QString();
    };
    r.enrollmentInProgress = [] { return false; };
    r.externalActivityOpen = [] { return false; };
    r.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    r.disconnect = []() -> QCoro::Task<void> { co_return; };
    screens::SplashServices& s = options.splashServices.emplace();
    s.boot = []() -> QCoro::Task<void> {
      QTimer never;
      never.start(std::chrono::hours(1));
      co_await never;
    };
    s.listenStatus = [](QObject*, std::function<void(const QString&)>) { return false; };
    s.pendingFile = []() -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
    s.readCheckpoint = []() -> QCoro::Task<std::optional<Json>> { co_return std::nullopt; };
    s.clearCheckpoint = []() -> QCoro::Task<void> { co_return; };
    s.pause = std::chrono::milliseconds(0);
    auto root = std::make_unique<screens::QuendalApp>(*_window, std::move(options));
    root->resize(1280, 720);
    root->show();
    return root;
  }
  // Hands `link` to the running window; the approval page it opens.
  LoginConfirmScreen* deliver(screens::QuendalApp& root, const std::string& link) {
    QWidget* before = root.navigator()->top();
    _window->links.deliver(QUrl(QString::fromStdString(link)));
    LoginConfirmScreen* page = nullptr;
    EXPECT_TRUE(pumpUntil([&] {
      page = qobject_cast<LoginConfirmScreen*>(root.navigator()->top());
      return page && page != before && !page->logic()->lookingUp();
    }));
    return page;
  }
  static std::string withHost(const std::string& link, const std::string& host) {
    return "moxlogin://" + host + link.substr(link.find('?'));
  }
};

TEST_F(SiteLoginLinks, ALinkOpensTheNodesSiteAndIsApprovedDeniedOrRefused) {
  ensureRegistered();
  auto root = makeRoot();
  const Json opened = site->get("/signin");
  ASSERT_EQ(opened["success"], true) << opened;
  const auto link = json::getString(opened, "link");
  const auto sessionId = json::getString(opened, "session_id");

  // A link whose host names another site still shows the node's site.
  auto* page = deliver(*root, withHost(link, "bank.example"));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("login_confirm_site")->text(), kDomain);
  mox::testing::saveAtWindowSizes(root.get(), "site_login_node_login_card");
  clickIn(page, "login_confirm_approve");
  ASSERT_TRUE(pumpUntil([&] { return page->logic()->approved(); }, 20s))
      << page->logic()->message().toStdString() << output();
  EXPECT_EQ(page->findChild<QLabel*>("login_confirm_success_title")->text(), "Sign-In Approved");
  EXPECT_EQ(page->findChild<QLabel*>("login_confirm_success_text")->text(),
            QStringLiteral("You are now signed into\n") + kDomain);
  const auto status = site->get("/status?s=" + sessionId);
  EXPECT_EQ(status["status"], "verified") << status;
  EXPECT_EQ(status["quendal_id"], owner->sid());
  clickIn(page, "login_confirm_done");
  ASSERT_TRUE(pumpUntil([&] { return root->navigator()->depth() == 1; }));

  // Deny sends nothing: the site's session stays pending.
  const Json other = site->get("/signin");
  page = deliver(*root, json::getString(other, "link"));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("login_confirm_site")->text(), kDomain);
  clickIn(page, "login_confirm_deny");
  ASSERT_TRUE(pumpUntil([&] { return root->navigator()->depth() == 1; }));
  pump(300ms);
  EXPECT_EQ(site->get("/status?s=" + json::getString(other, "session_id"))["status"], "pending");

  // The used session's link again: the node refuses, and the page says so in plain words.
  page = deliver(*root, link);
  ASSERT_NE(page, nullptr);
  clickIn(page, "login_confirm_approve");
  ASSERT_TRUE(pumpUntil([&] { return !page->logic()->message().isEmpty(); }, 20s));
  EXPECT_EQ(page->findChild<QLabel*>("login_confirm_message")->text(),
            "Failed: This sign-in has expired. Start again from the site.");
  EXPECT_FALSE(page->logic()->approved());

  // A session the node never made: no site to show.
  page = deliver(*root, "moxlogin://demo.example?s=S-NOT-MADE&c=00");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("login_confirm_site")->text(), "Unknown site");
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
