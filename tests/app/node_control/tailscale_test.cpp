// The Tailscale client driven for real: a scripted `tailscale` program on the search path
// answers `status --json`, `funnel --bg` and `up` the way the vendor's client does (signed in
// or not, an approval link, a command that waits for ever). The install runs with scripted
// winget and msiexec and a local package server.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include "../fakenode/fake_http_node.h"
#include "node_control/node_controller.h"
#include "node_control/tailscale.h"
#include "platform/process_runner.h"
#include "platform/program_finder.h"
#include "platform/tailscale_paths.h"
#include "support/qt_coro_test.h"

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace mox::sdk {

// The program look-up and the Funnel start, which the node controller reaches through its hooks.
struct TailscaleTestAccess {
  static std::optional<QString> tailscaleBin(Tailscale& tailscale) {
    return tailscale._tailscaleBin();
  }
  // Hands back the task without running it, so the caller drives it with `runTask` and a failure
  // surfaces there as an exception.
  static QCoro::Task<QString> startTailscaleFunnel(Tailscale& tailscale) {
    return tailscale._startTailscaleFunnel();
  }
};

namespace {

using mox::testing::runTask;
using namespace std::chrono_literals;

// Behaves by the files beside it: `signed-in` (status answers with `status.json`), `funnel.out`,
// `funnel.err`, `funnel.rc`, `funnel.hang` (its arguments go to `funnel.args`); `up` records that it ran, prints its link and, with
// `up.approves`, signs in shortly after; both `funnel.hang` and `up` then wait for ever.
constexpr const char* kFakeCli = R"sh(#!/bin/sh
dir=$(dirname "$0")
case "$1" in
  status)
    if [ -f "$dir/signed-in" ]; then cat "$dir/status.json"; exit 0; fi
    echo "Logged out." >&2; exit 1 ;;
  funnel)
    echo "$@" > "$dir/funnel.args"
    [ -f "$dir/funnel.out" ] && cat "$dir/funnel.out"
    [ -f "$dir/funnel.err" ] && cat "$dir/funnel.err" >&2
    [ -f "$dir/funnel.hang" ] && exec sleep 600
    [ -f "$dir/funnel.rc" ] && exit "$(cat "$dir/funnel.rc")"
    exit 0 ;;
  up)
    touch "$dir/up.started"
    printf '\nTo authenticate, visit:\n\n\thttps://login.example.test/a/1f2e3d4c.\n\n' >&2
    if [ -f "$dir/up.approves" ]; then sleep 0.3; touch "$dir/signed-in"; fi
    exec sleep 600 ;;
esac
exit 2
)sh";

// The name ends with a dot, as a full DNS name does. The tests expect the host without it:
// `box.tail5e5f.ts.net.` becomes `box.tail5e5f.ts.net`.
constexpr const char* kSignedInStatus =
    R"({"BackendState":"Running","Self":{"HostName":"box","DNSName":"box.tail5e5f.ts.net."}})";

// Gives each test an empty folder at the front of the search path. `install` puts the scripted
// client there, and the small files that `write` and `signIn` leave beside it choose its answers,
// so a test changes the client's behaviour by writing files, even between two calls. Until
// `install` runs, the folder holds no client.
class TailscaleTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    ASSERT_TRUE(_bin.isValid());
    // Saved before the change below, because the environment belongs to the whole process and
    // `TearDown` has to put it back for later tests.
    _path = qgetenv("PATH");
    // The folder goes first so the scripted client is found before another `tailscale`. The old
    // path has to stay behind it, since the script itself calls `dirname`, `cat`, `touch` and
    // `sleep`.
    qputenv("PATH", QFile::encodeName(_bin.path()) + ":" + _path);
    _controller = std::make_unique<NodeController>();
    Tailscale::Settings settings = Tailscale::Settings::defaults();
    // Has to match the host in the links the script prints. With another host the link search
    // would pass over them and no sign-in or approval link would be published.
    settings.loginHost = QStringLiteral("login.example.test");
    // Without locations to fall back on, a client installed on the test machine outside the search
    // path cannot turn the "not installed" checks around.
    settings.installPaths = {};
    // Ends a command that waits for input. `FunnelSetUp` expects this value in its message as
    // "after 1s", so the two have to change together.
    settings.runLimit = 1000ms;
    settings.signInLimit = 5000ms;
    // Short against the 0.3 s after which the scripted `up` signs in, so the sign-in is noticed
    // after a few polls and long before the 5 s limit.
    settings.signInPoll = 50ms;
    // The client is built on the controller and publishes its links there, so the controller is
    // made first and, in `TearDown`, released last.
    _tailscale = std::make_unique<Tailscale>(*_controller, settings);
  }
  void TearDown() override {
    qputenv("PATH", _path);
    _tailscale.reset();
    _controller.reset();
    AppDataFixture::TearDown();
  }

  // Replaces what an earlier call wrote under the same name. The file closes when the helper
  // returns, so the script started afterwards reads the whole content. A failed assertion here
  // leaves just the helper, and the test itself goes on.
  void write(const QString& name, const QByteArray& bytes) {
    QFile file(_bin.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }
  // Used to see which commands the script ran, from the marks they leave in the folder.
  bool has(const QString& name) const { return QFile::exists(_bin.filePath(name)); }
  void installCli(const QString& folder) {
    const QString path = QDir(folder).filePath(QStringLiteral("tailscale"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kFakeCli);
    // Closed before it is run: the buffered bytes have to be on disk, and Linux refuses to execute
    // a file that is still open for writing.
    file.close();
    // A newly created file has no execute permission, and without it the script can neither be
    // found as a program nor started.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  void install() { installCli(_bin.path()); }
  // Needs both files. The empty `signed-in` mark switches the script's `status` to success, and
  // `status.json` is what it then prints; with the mark alone there would be no JSON to read.
  void signIn() {
    write(QStringLiteral("status.json"), kSignedInStatus);
    write(QStringLiteral("signed-in"), {});
  }
  NodeController& controller() { return *_controller; }
  Tailscale& tailscale() { return *_tailscale; }

  // What a call failed with ("" when it did not fail).
  template <class T>
  static QString failureOf(QCoro::Task<T> task) {
    // Just `NodeControlError` becomes text; another exception leaves the helper and fails the
    // test. The result of a successful task is dropped. The 30 s limit lies well above the
    // fixture's own 5 s sign-in limit, so a failure that is expected arrives before the runner
    // gives up.
    try {
      runTask(std::move(task), 30s);
    } catch (const NodeControlError& e) {
      return QString::fromUtf8(e.what());
    }
    return {};
  }

  QTemporaryDir _bin;
  QByteArray _path;
  std::unique_ptr<NodeController> _controller;
  std::unique_ptr<Tailscale> _tailscale;
};

// A link counts when it is https and its host is exactly the login host. A longer host that merely
// begins with it, and plain http, give an empty string.
TEST_F(TailscaleTest, VendorLinkTakesTheFirstLoginAddressWithoutTrailingPunctuation) {
  // Punctuation goes from the end alone: `abc).` loses two characters and becomes `abc`, while the
  // comma inside `x,y.` stays and just the full stop after it is cut. The second text also holds
  // two links, and the first one wins.
  const std::pair<const char*, const char*> cases[] = {
      {"visit https://login.example.test/a/abc).", "https://login.example.test/a/abc"},
      {"(https://login.example.test/f/x,y.) then https://login.example.test/other",
       "https://login.example.test/f/x,y"},
      {"https://login.example.test.evil.example/a/abc", ""},
      {"http://login.example.test/a/abc", ""},
      {"no link here", ""},
  };
  for (const auto& [text, link] : cases) {
    EXPECT_EQ(tailscale().findVendorLink(QString::fromUtf8(text)), QString::fromUtf8(link)) << text;
  }
}

// Walks through the states in order: no program, a program that reports signed out, then a program
// that answers with various replies. None of them may throw; what cannot be read as signed in is
// simply false.
TEST_F(TailscaleTest, SignedInTestReadsTheMagicDnsName) {
  EXPECT_FALSE(runTask(tailscale().isTailscaleLoggedIn())) << "not installed";
  EXPECT_FALSE(tailscale().isTailscaleInstalled());
  install();
  EXPECT_TRUE(tailscale().isTailscaleInstalled());
  EXPECT_FALSE(runTask(tailscale().isTailscaleLoggedIn())) << "signed out (exit 1)";
  // What decides is a `DNSName` that is a non-empty string. An empty name, a missing `Self`, a
  // number in its place and text that is not JSON all read as signed out.
  const std::pair<const char*, bool> statuses[] = {
      {kSignedInStatus, true},
      {R"({"Self":{"DNSName":""}})", false},
      {R"({"BackendState":"NeedsLogin"})", false},
      {R"({"Self":{"DNSName":7}})", false},
      {"not json", false},
  };
  // Written once, so `status` exits with 0 for the whole loop and the reply text is the one thing
  // that differs between the rounds.
  write(QStringLiteral("signed-in"), {});
  for (const auto& [status, signedIn] : statuses) {
    write(QStringLiteral("status.json"), status);
    EXPECT_EQ(runTask(tailscale().isTailscaleLoggedIn()), signedIn) << status;
  }
}

TEST_F(TailscaleTest, ProgramOffThePathIsFoundAtAnInstallLocation) {
  QTemporaryDir first;
  QTemporaryDir second;
  // Just the second folder gets the program, so the look-up has to pass over a first location
  // where nothing exists.
  installCli(second.path());
  auto settings = tailscale().settings();
  settings.installPaths = {first.filePath("tailscale"), second.filePath("tailscale")};
  tailscale().setSettings(settings);
  // The script looks for its files beside itself, so the reply and the mark belong in this folder
  // and not in `_bin`.
  QFile status(second.filePath("status.json"));
  ASSERT_TRUE(status.open(QIODevice::WriteOnly | QIODevice::Truncate));
  status.write(kSignedInStatus);
  status.close();
  // Opening for writing is enough to create the empty mark; the temporary file object closes it at
  // once.
  QFile(second.filePath("signed-in")).open(QIODevice::WriteOnly);

  EXPECT_EQ(TailscaleTestAccess::tailscaleBin(tailscale()), second.filePath("tailscale"));
  EXPECT_TRUE(runTask(tailscale().isTailscaleLoggedIn()));
  // The Funnel set-up looks only at the search path and the first location.
  EXPECT_EQ(failureOf(TailscaleTestAccess::startTailscaleFunnel(tailscale())),
            "Tailscale not installed. Install from tailscale.com, then sign in.");
}

// Each row sets up the script, starts Funnel and compares the failure text, the host and the
// approval link. The rows share one folder and one controller, so each round first clears what the
// former one left.
TEST_F(TailscaleTest, FunnelSetUp) {
  struct Case {
    const char* name;
    bool signedIn;
    // What the scripted `funnel` prints to its output and its error stream, and the code it exits
    // with. The code has no effect in a row with `hang`, because the script is then already
    // sleeping.
    QByteArray out, err, rc;
    bool hang;
    const char* failure;  // "" for success; a prefix ends with "…"
    // Compared after a failure when it is not empty. After a success the controller's link has to
    // be empty whatever the row says.
    const char* approvalLink;
  };
  // The link may come from either stream: "needs approval" has it in the error text, "waits for
  // input after printing the link" in the output of a command that is stopped. Where there is no
  // link, the trimmed text becomes part of the message, so `  error: serve config denied  ` loses
  // its outer spaces. A command that hangs without a link reports the time limit and then what it
  // had printed.
  const Case cases[] = {
      {"on", true, "Available on the internet:\n", "", "0", false, "", ""},
      {"signed out", false, "", "", "0", false, Tailscale::kNotSignedInText, ""},
      {"needs approval", true, "",
       "Funnel is not enabled on your tailnet.\nTo enable, visit:\n\n"
       "  https://login.example.test/f/funnel?node=n1).\n",
       "1", false, Tailscale::kFunnelApprovalText, "https://login.example.test/f/funnel?node=n1"},
      {"refused without a link", true, "", "  error: serve config denied  \n", "1", false,
       "Could not start Tailscale Funnel: error: serve config denied", ""},
      {"waits for input after printing the link", true,
       "To enable, visit: https://login.example.test/f/abc,\n", "", "0", true,
       Tailscale::kFunnelApprovalText, "https://login.example.test/f/abc"},
      {"waits for input silently", true, "Waiting for confirmation [y/N]", "", "0", true,
       "Could not start Tailscale Funnel: funnel timed out after 1s — it is waiting for input "
       "the app cannot give.\n\nWaiting for confirmation [y/N]",
       ""},
  };
  install();
  for (const auto& c : cases) {
    // The marks matter most here. A `signed-in` left by the first row would make the "signed out"
    // row look signed in, and a left `funnel.hang` would stop later rows until the time limit.
    for (const char* name : {"signed-in", "funnel.out", "funnel.err", "funnel.hang"}) {
      QFile::remove(_bin.filePath(name));
    }
    if (c.signedIn) signIn();
    write(QStringLiteral("funnel.out"), c.out);
    write(QStringLiteral("funnel.err"), c.err);
    write(QStringLiteral("funnel.rc"), c.rc);
    // The script then replaces its shell with a 600 s sleep, so the round can end in time just
    // because the run limit stops it.
    if (c.hang) write(QStringLiteral("funnel.hang"), {});
    // An old link is planted so that the checks below mean something: a successful start has to
    // clear it, and a start that needs approval has to replace it with the new one.
    controller().setFunnelEnableUrl(QStringLiteral("https://login.example.test/f/stale"));
    QString host;
    QString failure;
    // Caught here and not through `failureOf`, because a successful round also needs the returned
    // host.
    try {
      host = runTask(TailscaleTestAccess::startTailscaleFunnel(tailscale()), 30s);
    } catch (const NodeControlError& e) {
      failure = QString::fromUtf8(e.what());
    }
    EXPECT_EQ(failure, QString::fromUtf8(c.failure)) << c.name;
    if (!*c.failure) {
      EXPECT_EQ(host, "box.tail5e5f.ts.net") << c.name;
      EXPECT_EQ(controller().funnelEnableUrl(), "") << c.name;
    } else if (*c.approvalLink) {
      EXPECT_EQ(controller().funnelEnableUrl(), QString::fromUtf8(c.approvalLink)) << c.name;
    }
  }
}

// Funnel forwards to the port the node serves citizens on, as MOX_PORT sets it.
TEST_F(TailscaleTest, FunnelTargetsTheNodesCitizenPort) {
  install();
  signIn();
  // A null value means the variable was not set, which is kept apart from a variable set to empty
  // text.
  const QByteArray before = qgetenv("MOX_PORT");
  qputenv("MOX_PORT", "9443");
  const QString host = runTask(TailscaleTestAccess::startTailscaleFunnel(tailscale()), 30s);
  // Put back before the checks, so a failed one cannot leave the port behind for other tests. A
  // variable that was unset is removed again and not set to empty.
  before.isNull() ? qunsetenv("MOX_PORT") : qputenv("MOX_PORT", before);
  EXPECT_EQ(host, "box.tail5e5f.ts.net");
  // The script wrote its arguments here with `echo`, joined by spaces and ended by a line break
  // that `trimmed` removes. Port 9443 therefore has to show up in the forwarding address.
  QFile args(_bin.filePath(QStringLiteral("funnel.args")));
  ASSERT_TRUE(args.open(QIODevice::ReadOnly));
  EXPECT_EQ(args.readAll().trimmed(), "funnel --bg https+insecure://localhost:9443");
}

TEST_F(TailscaleTest, NodeInTailscaleModeIsPublishedUnderTheMagicDnsName) {
  install();
  signIn();
  // A node program that ends at once: what matters here is the host it is given.
  QTemporaryDir nodeDir;
  QFile node(nodeDir.filePath("mox-node"));
  ASSERT_TRUE(node.open(QIODevice::WriteOnly));
  node.write("#!/bin/sh\nexit 0\n");
  node.close();
  node.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("MOX_DEV_NODE_DIR", QFile::encodeName(nodeDir.path()));
  qputenv("TEMP", QFile::encodeName(nodeDir.path()));
  // Set before the start, because in Tailscale mode the controller gets its public host from the
  // Funnel start that these hooks lead to.
  controller().setTailscaleHooks(tailscale().hooks());
  EXPECT_EQ(failureOf(controller().start(nodeDir.filePath("data"), ReachMode::Tailscale,
                                         "MOX-5E5F0A7C9B3D2E10", std::nullopt)),
            "");
  EXPECT_EQ(controller().publicHost(), "box.tail5e5f.ts.net");

  // The first run is stopped so that the second start goes through the whole Funnel set-up again,
  // this time with a script that refuses and prints a link.
  runTask(controller().stop());
  write(QStringLiteral("funnel.err"), "To enable, visit: https://login.example.test/f/n2\n");
  write(QStringLiteral("funnel.rc"), "1");
  EXPECT_EQ(failureOf(controller().start(nodeDir.filePath("data"), ReachMode::Tailscale,
                                         "MOX-5E5F0A7C9B3D2E10", std::nullopt)),
            Tailscale::kFunnelApprovalText);
  // A Funnel that needs approval fails the whole start: no node is left running, while the link
  // stays on the controller for the user to open.
  EXPECT_FALSE(controller().running());
  EXPECT_EQ(controller().funnelEnableUrl(), "https://login.example.test/f/n2");
  // Both variables point into `nodeDir`, which is deleted at the end of this test, so they may not
  // outlive it.
  qunsetenv("MOX_DEV_NODE_DIR");
  qunsetenv("TEMP");
}

TEST_F(TailscaleTest, SignInPublishesItsLinkAndEndsOnceSignedIn) {
  install();
  // The reply is ready but the `signed-in` mark is missing, so the client counts as signed out
  // until `up` creates the mark after 0.3 s.
  write(QStringLiteral("status.json"), kSignedInStatus);
  write(QStringLiteral("up.approves"), {});
  QStringList links;
  // Records each change of the link in order, since its final value alone could not show that a
  // link was ever published.
  QObject::connect(&controller(), &NodeController::tailscaleSignInUrlChanged, &controller(),
                   [&links](const QString& link) { links << link; });
  EXPECT_EQ(failureOf(tailscale().tailscaleUp()), "");
  // Exactly two changes: the link, without the full stop the script prints after it, and then the
  // empty text once the sign-in is seen.
  EXPECT_EQ(links, QStringList({"https://login.example.test/a/1f2e3d4c", ""}));
  EXPECT_TRUE(runTask(tailscale().isTailscaleLoggedIn()));
  // The slot writes into the local `links`, which the controller outlives. It also keeps the link
  // set below out of the list.
  controller().disconnect(&controller());

  // Already signed in: no sign-in runs and the link is left as it is.
  QFile::remove(_bin.filePath("up.started"));
  controller().setTailscaleSignInUrl(QStringLiteral("https://login.example.test/a/kept"));
  EXPECT_EQ(failureOf(tailscale().tailscaleUp()), "");
  // The mark of the first sign-in was deleted above, so its absence shows that `up` did not run a
  // second time.
  EXPECT_FALSE(has(QStringLiteral("up.started")));
  EXPECT_EQ(controller().tailscaleSignInUrl(), "https://login.example.test/a/kept");
}

TEST_F(TailscaleTest, SignInThatIsNeverCompletedTimesOutAndKeepsItsLink) {
  // Asked before `install`, so the missing program is reported at once and no sign-in is begun.
  EXPECT_EQ(failureOf(tailscale().tailscaleUp()), Tailscale::kNotInstalledYetText);
  install();
  auto settings = tailscale().settings();
  // Without `up.approves` the script prints its link and sleeps, so this limit is what ends the
  // wait. It still leaves room for many polls of 50 ms.
  settings.signInLimit = 700ms;
  tailscale().setSettings(settings);
  EXPECT_EQ(failureOf(tailscale().tailscaleUp()), Tailscale::kSignInTimeoutText);
  EXPECT_TRUE(has(QStringLiteral("up.started")));
  // A sign-in that ends well clears the link; one that times out keeps it, so the user can still
  // open it.
  EXPECT_EQ(controller().tailscaleSignInUrl(), "https://login.example.test/a/1f2e3d4c");
}

// ---- installing

class RecordedSignatureCheck : public platform::CodeSignatureCheck {
 public:
  // Reads the file at the moment of the check, which lets a test compare the bytes that were
  // checked with those the server sent. No value means accepted; a text is the refusal, and the
  // install fails with exactly that text. "(missing)" tells a file that could not be opened from
  // an empty one.
  std::optional<QString> refusal(const QString& file, const QString& publisher) const override {
    QFile installer(file);
    checked = installer.open(QIODevice::ReadOnly) ? installer.readAll() : QByteArray("(missing)");
    EXPECT_EQ(publisher, Tailscale::kPublisher);
    if (accept) return std::nullopt;
    return QStringLiteral("The Tailscale installer is not signed by Tailscale; it was not run.");
  }
  bool accept = true;
  // Mutable because the check is a const method and still has to record what it saw.
  mutable QByteArray checked;
};

// Where the client comes from the system's packages, an install says how and takes nothing from
// the network: no Windows installer is fetched to be refused.
TEST_F(TailscaleTest, InstallWithoutAnInstallerSaysHowAndFetchesNothing) {
  fakenode::ScriptedHttpNode server;
  ASSERT_TRUE(server.listening());
  auto settings = tailscale().settings();
  ASSERT_FALSE(settings.installInstructions.isEmpty()) << "this system's packages bring it";
  // Points at the local server so that a download, if one were tried, would show up in `received`
  // below.
  settings.packageServer = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
  tailscale().setSettings(settings);
  // Starts no real program; it records the requests, so an empty list shows that neither winget
  // nor msiexec was asked for.
  auto runner = std::make_shared<platform::FakeProcessRunner>(
      [](const platform::ProcessRequest&) { return platform::ProcessResult{}; });
  platform::ScopedProcessRunner scopedRunner(runner);

  EXPECT_EQ(failureOf(tailscale().installTailscale()), settings.installInstructions);
  EXPECT_TRUE(settings.installInstructions.contains(QStringLiteral("Check again")));
  EXPECT_TRUE(server.received().empty());
  EXPECT_TRUE(runner->requests().empty());
}

TEST_F(TailscaleTest, InstallTriesWingetThenTheVendorsSignedInstaller) {
  struct Case {
    const char* name;
    std::optional<int> winget;  // its exit code; nothing: not present
    // Whether the client can be found once winget has run. It is separate from the exit code,
    // because the install is judged by both.
    bool wingetInstalls;
    int httpStatus;
    bool signed_;
    int msiexec;
    bool msiInstalls;
    const char* failure;
    const char* statusLine;
    // "yes" or "no": whether msiexec has to be the last program that was run.
    const char* ranMsiexec;
  };
  // The later rows stop at different points: the download, the signature, the installer's exit
  // code and the final look for the program. In "prompt declined" the code 1602 appears in the
  // message. In the last row msiexec exits with 0 and the status line already says installed, yet
  // the client is still not found, so the install fails.
  const Case cases[] = {
      {"winget installs", 0, true, 200, true, 0, false, "", "Tailscale installed.", "no"},
      {"winget fails, installer works", 1, false, 200, true, 0, true, "", "Tailscale installed.",
       "yes"},
      {"no winget, download missing", std::nullopt, false, 404, true, 0, true,
       "Download failed (HTTP 404). Install Tailscale from tailscale.com manually.",
       "Downloading the official Tailscale installer…", "no"},
      {"badly signed", std::nullopt, false, 200, false, 0, true,
       "The Tailscale installer is not signed by Tailscale; it was not run.",
       "Downloading the official Tailscale installer…", "no"},
      {"prompt declined", std::nullopt, false, 200, true, 1602, false,
       "Installer exited 1602. If a prompt was declined, re-run \"Install Tailscale\".",
       "Running the installer (approve the Windows prompt)…", "yes"},
      {"installer ends well but installs nothing", std::nullopt, false, 200, true, 0, false,
       "Tailscale install did not complete. Try again, or install from tailscale.com.",
       "Tailscale installed.", "yes"},
  };
  QTemporaryDir tools;
  const QString winget = tools.filePath("winget.exe");
  const QString msiexec = tools.filePath("msiexec.exe");
  const QString installed = tools.filePath("tailscale.exe");
  // Empty files are enough: the finder hands out their paths, and the runner records a request
  // without starting anything.
  for (const auto& path : {winget, msiexec}) QFile(path).open(QIODevice::WriteOnly);
  // Exists from the beginning but counts as installed once the finder is told of it, which the
  // runner below does.
  QFile(installed).open(QIODevice::WriteOnly);

  for (const auto& c : cases) {
    // A folder of its own for each row, so a file found in it afterwards can come from no other
    // row.
    QTemporaryDir downloads;
    fakenode::ScriptedHttpNode server;
    ASSERT_TRUE(server.listening());
    server.answer = [&c](const fakenode::ScriptedHttpNode::Received&) {
      return fakenode::ScriptedHttpNode::Answer{c.httpStatus, "MSI-BYTES", false};
    };
    auto signatures = std::make_shared<RecordedSignatureCheck>();
    signatures->accept = c.signed_;
    auto settings = tailscale().settings();
    settings.installInstructions.clear();  // as on Windows, where the app installs it
    settings.packageServer = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    settings.downloadFolder = downloads.path();
    settings.signatures = signatures;
    tailscale().setSettings(settings);

    // New for each row, so a client that an earlier row installed is forgotten. Where winget is
    // left out, the install has to go straight to the download.
    auto finder = std::make_shared<platform::FakeProgramFinder>();
    if (c.winget) finder->add("winget", winget);
    finder->add("msiexec", msiexec);
    platform::ScopedProgramFinder scopedFinder(finder);
    auto runner = std::make_shared<platform::FakeProcessRunner>(
        [&](const platform::ProcessRequest& request) {
          platform::ProcessResult result;
          result.started = true;
          const bool isWinget = request.program == winget;
          // The winget code is read just for a winget request. That request needs the path the
          // finder gives out when the row has a code, so the optional is not empty here.
          result.exitCode = isWinget ? *c.winget : c.msiexec;
          // Plays the effect of the installer: from now on the finder knows `tailscale`, and the
          // install's closing look-up succeeds.
          if (isWinget ? c.wingetInstalls : c.msiInstalls) finder->add("tailscale", installed);
          return result;
        });
    platform::ScopedProcessRunner scopedRunner(runner);
    // Cleared so that a text from the row before cannot pass for this row's status.
    controller().setStatusLine({});

    EXPECT_EQ(failureOf(tailscale().installTailscale()), QString::fromUtf8(c.failure)) << c.name;
    EXPECT_EQ(controller().statusLine(), QString::fromUtf8(c.statusLine)) << c.name;
    // The downloaded installer is removed whatever the outcome, also when its signature was
    // refused or msiexec failed.
    EXPECT_EQ(QDir(downloads.path()).entryList(QDir::Files), QStringList()) << c.name;
    // The list is tested for emptiness first, since rows that stop at the download or the
    // signature run no program at all. Where winget exists it is tried first.
    const bool wingetRan = !runner->requests().empty() && runner->requests()[0].program == winget;
    EXPECT_EQ(wingetRan, c.winget.has_value()) << c.name;
    if (wingetRan) {
      EXPECT_EQ(runner->requests()[0].arguments,
                QStringList({"install", "--id", "Tailscale.Tailscale", "-e", "--silent",
                             "--accept-source-agreements", "--accept-package-agreements"}));
    }
    // Whatever winget did, a success there downloads nothing.
    EXPECT_EQ(server.received().empty(), c.wingetInstalls) << c.name;
    if (!server.received().empty()) {
      EXPECT_EQ(server.received()[0].path, Tailscale::kInstallerPath) << c.name;
    }
    // After a failed winget the list holds winget and then msiexec, so the last entry is the one
    // to look at. With no request, the default one has an empty program and does not equal
    // msiexec.
    const auto& last = runner->requests().empty() ? platform::ProcessRequest{}
                                                  : runner->requests().back();
    const bool ranMsiexec = last.program == msiexec;
    EXPECT_EQ(ranMsiexec, std::string(c.ranMsiexec) == "yes") << c.name;
    if (ranMsiexec) {
      // The check saw the complete download, so msiexec ran after the file had been judged.
      EXPECT_EQ(signatures->checked, "MSI-BYTES") << c.name;
      EXPECT_EQ(last.arguments,
                QStringList({"/i", QDir::toNativeSeparators(downloads.filePath(
                                       Tailscale::kInstallerName)),
                             "/qb", "/norestart"}))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace mox::sdk
