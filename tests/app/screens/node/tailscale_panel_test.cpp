// The full-node card's Tailscale block with scripted Tailscale services: what an install
// leaves behind (the sign-in panel, a failure's text alone), and a whole sign-in from the
// card: the link opened once, the waiting button, the closing notice.

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include "node/full_node_card.h"
#include "node/node_status_logic.h"
#include "node/tailscale_panel.h"
#include "node_control/node_controller.h"
#include "node_control/tailscale.h"
#include "support/widget_test.h"
#include "ui_kit/notice.h"

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace mox::screens {
namespace {

using mox::testing::runTask;
using mox::testing::waitUntil;
using sdk::NodeController;
using namespace std::chrono_literals;

// State shared between a test and the scripted services. Both hold it through a shared_ptr, so a
// flag the test changes while a coroutine is waiting is seen on that coroutine's next pass, and
// what install and signIn write here is what isInstalled and isLoggedIn answer afterwards.
struct TailscaleScript {
  bool installed = false;
  bool signedIn = false;
  std::optional<std::string> installFailure;
  // Copied into signedIn when an install succeeds, so it decides whether a sign-in is still needed
  // after it.
  bool installSignsIn = false;
  bool releaseSignIn = false;  // the sign-in waits until this is set
  std::optional<std::string> signInFailure;
  // Each opened link in order, with repeats kept, so a test can count how often the same one was
  // opened.
  std::vector<QUrl> opened;
};

// Builds the services around one script. The callbacks share ownership of the script but hold the
// node by reference, so the node must outlive them. The coroutine lambdas read their captures from
// the closure object, which therefore has to stay alive until the coroutine ends.
TailscalePanelServices scripted(std::shared_ptr<TailscaleScript> script, NodeController& node) {
  TailscalePanelServices s;
  s.isInstalled = [script] { return script->installed; };
  s.install = [script]() -> QCoro::Task<void> {
    co_await QCoro::sleepFor(10ms);
    // Thrown before anything is written, so a failed install leaves installed and signedIn as they
    // were.
    if (script->installFailure) throw sdk::NodeControlError(*script->installFailure);
    script->installed = true;
    // Overwrites signedIn, so a value a test sets before the install does not survive it;
    // installSignsIn is the one to set.
    script->signedIn = script->installSignsIn;
  };
  s.isLoggedIn = [script]() -> QCoro::Task<bool> { co_return script->signedIn; };
  s.signIn = [script, &node]() -> QCoro::Task<void> {
    // The link travels through the node: signIn puts it there and signInUrl reads it back. It
    // stays up while the loop below polls releaseSignIn every 10 ms, which gives a test time to
    // look at the waiting state.
    node.setTailscaleSignInUrl(QStringLiteral("https://login.example.test/a/77aa"));
    while (!script->releaseSignIn) co_await QCoro::sleepFor(10ms);
    // Cleared before the outcome is decided, so a failed sign-in leaves no link behind either.
    node.setTailscaleSignInUrl({});
    if (script->signInFailure) throw sdk::NodeControlError(*script->signInFailure);
    script->signedIn = true;
  };
  s.signInUrl = [&node] { return node.tailscaleSignInUrl(); };
  s.openUrl = [script](const QUrl& url) { script->opened.push_back(url); };
  return s;
}

// Services for the whole page with everything but Tailscale answering "nothing": no statistics, no
// connection, no halt, no known nodes. What the card shows in its Tailscale block then depends on
// the script alone.
NodeStatusServices pageServices(std::shared_ptr<TailscaleScript> script, NodeController& node) {
  NodeStatusServices s;
  s.node = &node;
  s.nodeStats = []() -> QCoro::Task<std::optional<json::Json>> { co_return std::nullopt; };
  s.isConnected = [] { return false; };
  s.credentialHalt = [] { return std::optional<QString>(); };
  s.knownNodes = [] { return std::vector<sdk::MoxNodeEntry>{}; };
  s.tailscale = scripted(std::move(script), node);
  return s;
}

// The part of the card named `name` that is shown: a rebuilt card drops its old parts later.
QWidget* shownPart(QWidget& card, const char* name) {
  // The search is recursive and can return parts from an earlier build of the card with the same
  // name. A widget counts as visible only if its parents are shown too, so the card must be shown
  // before this is called; otherwise the result is null.
  for (auto* widget : card.findChildren<QWidget*>(QString::fromLatin1(name))) {
    if (widget->isVisible()) return widget;
  }
  return nullptr;
}

// Points MOX_DEV_NODE_DIR at a temporary directory holding a stand-alone script named mox-node for
// the length of each test.
class TailscalePanelTest : public mox::testing::WidgetFixture {
 protected:
  void SetUp() override {
    WidgetFixture::SetUp();
    ASSERT_TRUE(_nodeDir.isValid());
    // A node program to find: the card offers the node only when one is present.
    QFile node(_nodeDir.filePath("mox-node"));
    ASSERT_TRUE(node.open(QIODevice::WriteOnly));
    node.write("#!/bin/sh\nexit 0\n");
    node.close();
    // A newly written file is not executable by default, so the owner's execute right is added
    // explicitly.
    node.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("MOX_DEV_NODE_DIR", QFile::encodeName(_nodeDir.path()));
  }
  void TearDown() override {
    // The variable belongs to the whole process, so it is removed here to keep it from reaching
    // tests that run later. The directory itself goes when the fixture is destroyed, after this.
    qunsetenv("MOX_DEV_NODE_DIR");
    WidgetFixture::TearDown();
  }
  QTemporaryDir _nodeDir;
};

// Runs the logic without a card. In the first row the install sets installed and leaves signedIn
// false, so a sign-in is needed; in the second signedIn becomes true as well; in the third nothing
// is installed, so there is nothing to sign in to.
TEST_F(TailscalePanelTest, InstallOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    bool signsIn;
    bool needsSignIn;
  };
  const Case cases[] = {
      {"installed, signed out", std::nullopt, false, true},
      {"installed, already signed in", std::nullopt, true, false},
      {"failed", "Download failed (HTTP 404). Install Tailscale from tailscale.com manually.",
       false, false},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<TailscaleScript>();
    script->installFailure = c.failure;
    script->installSignsIn = c.signsIn;
    TailscalePanelLogic logic(scripted(script, services().node));
    std::vector<bool> installing;
    QStringList notices;
    // Records the state at each change. The exact comparison with {true, false} below means one
    // change at the start and one at the end, so an extra signal fails the test as well.
    QObject::connect(&logic, &TailscalePanelLogic::changed, &logic,
                     [&] { installing.push_back(logic.installing()); });
    QObject::connect(&logic, &TailscalePanelLogic::notice, &logic,
                     [&](const QString& text, bool failure) {
                       EXPECT_TRUE(failure) << c.name;
                       notices << text;
                     });
    runTask(logic.installTailscale());
    EXPECT_EQ(installing, std::vector<bool>({true, false})) << c.name;
    EXPECT_EQ(logic.needsSignIn(), c.needsSignIn) << c.name;
    // Success is silent; a failure gives exactly one notice, with the exception's text unchanged.
    EXPECT_EQ(notices, c.failure ? QStringList{QString::fromStdString(*c.failure)} : QStringList())
        << c.name;
  }
}

// Every step looks its widget up again by name, because the card may have been rebuilt since the
// last one and an old pointer could refer to a dropped part.
TEST_F(TailscalePanelTest, CardLeadsFromInstallThroughSignIn) {
  auto script = std::make_shared<TailscaleScript>();
  NodeStatusLogic logic(pageServices(script, services().node));
  FullNodeCard card(&logic);
  card.resize(420, 600);
  card.show();
  const auto find = [&card](const char* name) { return shownPart(card, name); };
  EXPECT_EQ(find("tailscaleInstall"), nullptr) << "only in the tailscale mode";
  logic.setReachMode(sdk::ReachMode::Tailscale);
  ASSERT_TRUE(waitUntil([&] { return find("tailscaleInstallButton") != nullptr; }));

  qobject_cast<QPushButton*>(find("tailscaleInstallButton"))->click();
  ASSERT_TRUE(waitUntil([&] { return find("tailscaleSignInButton") != nullptr; }));
  EXPECT_EQ(find("tailscaleInstall"), nullptr);
  EXPECT_EQ(find("tailscaleOpenSignIn"), nullptr) << "no link before a sign-in runs";

  qobject_cast<QPushButton*>(find("tailscaleSignInButton"))->click();
  ASSERT_TRUE(waitUntil([&] { return find("tailscaleOpenSignIn") != nullptr; }));
  // The same button stays in place during the sign-in, but disabled and with a busy mark, so a
  // second sign-in can't be started from it.
  auto* waiting = qobject_cast<QPushButton*>(find("tailscaleSignInButton"));
  EXPECT_FALSE(waiting->isEnabled());
  EXPECT_NE(find("tailscaleSignInButtonBusy"), nullptr);
  // Opened by itself once, however often the card is drawn again; then again on request.
  ASSERT_TRUE(waitUntil([&] { return !script->opened.empty(); }));
  // Sets the mode the card already has and lets pending events run, so that a link opened again by
  // a redraw would show up as an extra entry in the list.
  logic.setReachMode(sdk::ReachMode::Tailscale);
  QCoreApplication::processEvents();
  qobject_cast<QPushButton*>(find("tailscaleOpenSignIn"))->click();
  // Two equal entries: one from the automatic opening and one from the click.
  EXPECT_EQ(script->opened, std::vector<QUrl>(2, QUrl("https://login.example.test/a/77aa")));

  // Ends the polling loop in signIn, which clears the link and sets signedIn; the whole sign-in
  // part then leaves the card.
  script->releaseSignIn = true;
  ASSERT_TRUE(waitUntil([&] { return find("tailscaleSignIn") == nullptr; }));
  auto* notice = ui::Notice::current(card.window());
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), TailscalePanelLogic::kConnectedText);
  EXPECT_TRUE(logic.tailscale()->openedSignInUrl().isEmpty());
}

// Where the client comes from the system's packages the card says how to install it, never
// offers an install of its own, and checks again when asked.
TEST_F(TailscalePanelTest, WithoutAnInstallerTheCardSaysHowAndChecksAgain) {
  auto script = std::make_shared<TailscaleScript>();
  auto s = pageServices(script, services().node);
  const QString how = QStringLiteral("In a terminal, run: curl -fsSL … | sh");
  // Setting this callback is the one difference from the test above, and it makes the card show
  // the text and the check button in place of the install button.
  s.tailscale.installInstructions = [how] { return how; };
  NodeStatusLogic logic(s);
  FullNodeCard card(&logic);
  card.resize(420, 600);
  card.show();
  const auto find = [&card](const char* name) { return shownPart(card, name); };
  logic.setReachMode(sdk::ReachMode::Tailscale);
  ASSERT_TRUE(waitUntil([&] { return find("tailscaleCheckAgain") != nullptr; }));
  EXPECT_EQ(find("tailscaleInstallButton"), nullptr);
  EXPECT_EQ(qobject_cast<QLabel*>(find("tailscaleInstallInstructions"))->text(), how);

  qobject_cast<QPushButton*>(find("tailscaleCheckAgain"))->click();
  // Looked up straight after the click without waiting, so the notice has to be posted before
  // click() returns.
  auto* notice = ui::Notice::current(card.window());
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), TailscalePanelLogic::kStillMissingText);
  ASSERT_TRUE(waitUntil([&] { return find("tailscaleCheckAgain") != nullptr; }));

  script->installed = true;  // installed by hand meanwhile
  qobject_cast<QPushButton*>(find("tailscaleCheckAgain"))->click();
  EXPECT_TRUE(waitUntil([&] { return find("tailscaleInstall") == nullptr; }));
}

TEST_F(TailscalePanelTest, FailedSignInKeepsThePanelAndSaysWhy) {
  auto script = std::make_shared<TailscaleScript>();
  // Set beforehand, so signIn skips its waiting loop and goes straight to the failure.
  script->releaseSignIn = true;
  script->signInFailure = sdk::Tailscale::kSignInTimeoutText;
  TailscalePanelLogic logic(scripted(script, services().node));
  // Brings the logic to "installed, signed out", where a sign-in is needed. The notice handler is
  // connected after this, so it collects what the sign-in says and nothing from the install.
  runTask(logic.installTailscale());
  QStringList notices;
  QObject::connect(&logic, &TailscalePanelLogic::notice, &logic,
                   [&](const QString& text, bool failure) {
                     EXPECT_TRUE(failure);
                     notices << text;
                   });
  runTask(logic.tailscaleSignIn());
  EXPECT_EQ(notices, QStringList{sdk::Tailscale::kSignInTimeoutText});
  // The throw comes before signedIn is set, so a sign-in is still needed, and with signingIn back
  // to false it can be tried again.
  EXPECT_TRUE(logic.needsSignIn());
  EXPECT_FALSE(logic.signingIn());
}

}  // namespace
}  // namespace mox::screens
