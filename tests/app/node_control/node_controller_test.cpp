// The window's node control: the real node started, read, announced and stopped; the
// controller's state rules with a scripted child process; the probe that tells our node from
// any other program on its port.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include "../../node/support/node_process.h"
#include "discovery/discovery_fakes.h"
#include "discovery/mainline_dht.h"
#include "node_control/local_node.h"
#include "node_control/node_controller.h"
#include "node_control/node_records.h"
#include "node_controller_access.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/program_finder.h"
#include "runtime/app_runtime.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {
namespace {

using mox::testing::runTask;
using namespace std::chrono_literals;

// Operator ID passed wherever a start should get as far as launching. One test passes a malformed
// ID instead to make the node exit.
const QString kCitizen = QStringLiteral("MOX-5E5F0A7C9B3D2E10");

// Polls done() and runs pending Qt events in between, so child output, exits and timers can reach
// the controller on this thread. The condition is checked before the deadline, so it is tried at
// least once. The 20 ms caps one round of event handling; it is not a sleep.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A file that cannot be opened reads as empty text, so a wait for a log line simply goes on while
// the log does not exist yet.
QString readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Gives each test its own data folder, temporary folder and ports, all handed over through
// environment variables. The real node inherits these variables when a test starts it.
class NodeControllerTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    // A fatal failure here skips the test body but still runs TearDown, which copes with a
    // controller that was never created.
    ASSERT_TRUE(_temp.isValid());
    // The node log, the node's ports: this test's own.
    setEnv("TEMP", _temp.path().toStdString());
    setEnv("MOX_PORT", std::to_string(_ports.moxPort));
    setEnv("SYNC_PORT", std::to_string(_ports.syncPort));
    setEnv("MOX_HTTP_PORT", std::to_string(_ports.httpPort));
    setEnv("DASHBOARD_PORT", std::to_string(_ports.dashboardPort));
    // No probe of the public address and no public DHT.
    for (const char* probe : {"MOX_IP_ECHO_URLS", "MOX_STUN_SERVER", "MOX_UPNP_URL",
                              "MOX_NATPMP_GATEWAY", "MOX_DHT_ROUTERS"}) {
      setEnv(probe, "off");
    }
    _controller = std::make_unique<NodeController>();  // without the Tailscale integration
    DhtDiscovery::Settings dht;  // no router: nothing leaves this machine
    dht.announceRunTime = 1500ms;
    // The settings are static and outlive a test, so replacing them whole also drops a DHT router
    // that an earlier test in the same process put in.
    DhtDiscovery::setSettings(dht);
  }
  // The controller goes first, while the variables still name this test's ports and folders. The
  // variables are then unset, not put back to an earlier value, so a test must not count on one
  // inherited from the shell.
  void TearDown() override {
    _controller.reset();
    for (const auto& name : _set) qunsetenv(name.c_str());
    AppDataFixture::TearDown();
  }
  // Changes the environment of the whole process and notes the name for TearDown. Setting a name
  // twice, as some tests do with DASHBOARD_PORT, only unsets it twice.
  void setEnv(const std::string& name, const std::string& value) {
    qputenv(name.c_str(), QByteArray::fromStdString(value));
    _set.push_back(name);
  }
  NodeController& controller() { return *_controller; }

  std::unique_ptr<NodeController> _controller;
  QTemporaryDir _temp;
  mox::test::NodePorts _ports;
  std::vector<std::string> _set;
};

TEST_F(NodeControllerTest, AutoStartRunsTheRealNodeReadsItAnnouncesItAndStopsIt) {
  mox::testing::TinyDhtNode dhtNode('n');
  // Starts from the settings made in SetUp and changes only the router, so the short announce time
  // stays in force.
  auto dht = DhtDiscovery::settings();
  dht.routers = {dhtNode.router()};
  DhtDiscovery::setSettings(dht);
  // The method a direct node prints before anyone has reached it.
  setEnv("MOX_FORCE_REACHABILITY", "direct-unverified");
  ASSERT_TRUE(controller().isAvailable());

  runTask(controller().maybeAutoStart(true, ReachMode::Auto, kCitizen, std::nullopt), 90s);
  // Auto-start returns once the node serves: the dashboard answers as only our node does.
  EXPECT_TRUE(controller().running());
  EXPECT_TRUE(controller().holdsProcess());
  EXPECT_TRUE(controller().startedAt().has_value());
  const auto status = runTask(controller().nodeStatus());
  ASSERT_TRUE(status);
  // The fallback of 0 makes a reply without the field fail here too, not only one with another
  // status.
  EXPECT_EQ(json::getInt(*status, "http_status", 0), 302);
  EXPECT_TRUE(QFileInfo(NodeController::resolveDataDir()).isDir());
  const auto recorded = NodeProcessRecord::running();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->dataDir, NodeController::resolveDataDir());

  // What the node printed: its id (64 lower-case hex), and its unverified direct route.
  ASSERT_TRUE(waitUntil([this] { return !controller().nodeId().isEmpty(); }, 10s));
  EXPECT_EQ(controller().nodeId().size(), 64);
  // The forced method was "direct-unverified". Its suffix is cut from the route and shows up as
  // reachVerified() being false, which leaves "direct".
  EXPECT_EQ(controller().route(), QStringLiteral("direct"));
  EXPECT_FALSE(controller().reachVerified());
  EXPECT_FALSE(controller().statusLine().isEmpty());
  // The node's own mesh port (SYNC_PORT) went out on the DHT.
  EXPECT_TRUE(waitUntil([&] { return !dhtNode.announces.empty(); }, 10s));
  EXPECT_EQ(dhtNode.announces.front().port, _ports.syncPort);
  EXPECT_TRUE(controller().dhtAnnouncing());

  runTask(controller().stop());
  EXPECT_FALSE(controller().running());
  EXPECT_FALSE(controller().holdsProcess());
  EXPECT_FALSE(controller().dhtAnnouncing());
  const QString log = NodeLog::path();
  // The exit line is polled for, so the test does not depend on the log being complete at the
  // moment stop() returns. The checks on the log text below rely on this wait.
  ASSERT_TRUE(waitUntil([&] { return readAll(log).contains("=== node exited, code 0 ==="); }));
  EXPECT_FALSE(NodeProcessRecord::running());
  const QString text = readAll(log);
  EXPECT_TRUE(text.contains("  MOX_DATA_DIR   : " + NodeController::resolveDataDir()))
      << text.toStdString();
  EXPECT_TRUE(text.contains("  MOX_PUBLIC_HOST: (none — self-detect)\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("  reach mode     : ReachMode.auto\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("✓ Node ID: " + controller().nodeId())) << text.toStdString();
}

TEST_F(NodeControllerTest, StaticHostReachesTheNodeAndItsRouteIsUnverified) {
  runTask(controller().start(NodeController::resolveDataDir(), ReachMode::StaticHost, kCitizen,
                             QStringLiteral(" 203.0.113.9:8443 ")));
  EXPECT_EQ(controller().publicHost(), QStringLiteral("203.0.113.9:8443"));
  ASSERT_TRUE(waitUntil([this] { return !controller().route().isEmpty(); }, 30s))
      << controller().statusLine().toStdString();
  EXPECT_EQ(controller().route(), QStringLiteral("operator-configured"));
  EXPECT_FALSE(controller().reachVerified());
  EXPECT_TRUE(controller().dhtAnnouncing());  // an IPv4 literal fits a DHT entry
  runTask(controller().stop());
  // The host belongs to one run of the node, so stop() clears it and a later start in another mode
  // does not inherit it.
  EXPECT_EQ(controller().publicHost(), QString());
}

TEST_F(NodeControllerTest, NodeThatExitsDuringStartUpLeavesItsLastLines) {
  // A malformed operator ID stops the node before it touches anything.
  runTask(controller().start(NodeController::resolveDataDir(), ReachMode::Auto,
                             QStringLiteral("not-an-id"), std::nullopt));
  // start() did not throw, because the program itself could be launched. The bad ID shows only
  // later, as an exit with code 1 that the controller must notice without a call to stop().
  ASSERT_TRUE(waitUntil([this] { return !controller().running(); }, 30s));
  EXPECT_FALSE(controller().holdsProcess());
  EXPECT_FALSE(controller().statusLine().isEmpty());
  const QString log = readAll(NodeLog::path());
  EXPECT_TRUE(log.contains("operator Quendal ID problem")) << log.toStdString();
  EXPECT_TRUE(
      waitUntil([&] { return readAll(NodeLog::path()).contains("=== node exited, code 1 ==="); }));
  EXPECT_FALSE(NodeProcessRecord::running());
}

TEST_F(NodeControllerTest, TheNodeTheAppStartedEndsWithTheAppsServices) {
  auto app = std::make_unique<AppRuntime>();  // the app's services, over the test's
  // This controller belongs to the runtime and is not the fixture's own. The reference dangles
  // after app.reset(), so nothing below that line may use it.
  NodeController& node = app->services().node;
  runTask(node.start(NodeController::resolveDataDir(), ReachMode::Auto, kCitizen, std::nullopt));
  // nodeStatus() has a value only once the node answers its probe, so the node is fully serving
  // before the runtime is destroyed.
  ASSERT_TRUE(waitUntil([&] { return runTask(node.nodeStatus()).has_value(); }, 60s))
      << node.statusLine().toStdString();
  const auto recorded = NodeProcessRecord::running();
  ASSERT_TRUE(recorded);

  // No wait follows, so destroying the runtime must itself end the node, remove its record and
  // finish the log before it returns. A shutdown that only asked the node to end would fail the
  // next lines.
  app.reset();
  // Uses the copy taken before the reset, since the stored record is expected to be gone by now.
  EXPECT_FALSE(NodeProcessRecord::isRunning(*recorded));
  EXPECT_FALSE(NodeProcessRecord::read());
  EXPECT_TRUE(readAll(NodeLog::path()).contains("=== node exited, code 0 ==="));
  EXPECT_FALSE(runTask(controller().nodeStatus()).has_value());  // its ports are free again
}

// Replaces process launching with a fake runner. A start then yields a child that the test drives
// by hand through emitOutput() and finish(), so exits and output come in a chosen order.
class ScriptedChildTest : public NodeControllerTest {
 protected:
  void SetUp() override {
    NodeControllerTest::SetUp();
    // The lambda reads _launches at each launch, so a test can change the outcome between two
    // starts. The error text is filled in either way.
    _runner = std::make_shared<platform::FakeProcessRunner>([this](const auto&) {
      platform::ProcessResult result;
      result.started = _launches;
      result.errorText = QStringLiteral("exec format error");
      return result;
    });
    _scopedRunner = std::make_unique<platform::ScopedProcessRunner>(_runner);
  }
  // The base class destroys the controller first, while the fake runner is still installed. In the
  // other order, whatever the controller launches on its way out could reach the real runner.
  void TearDown() override {
    NodeControllerTest::TearDown();
    _scopedRunner.reset();
  }
  void start(ReachMode mode = ReachMode::Auto, std::optional<QString> host = std::nullopt) {
    runTask(controller().start(NodeController::resolveDataDir(), mode, kCitizen, host));
  }

  // Whether the next launch succeeds. When false, the runner reports "exec format error" and makes
  // no child.
  bool _launches = true;
  std::shared_ptr<platform::FakeProcessRunner> _runner;
  std::unique_ptr<platform::ScopedProcessRunner> _scopedRunner;
};

TEST_F(ScriptedChildTest, OneProcessAtATimeAndAnOldExitLeavesTheNewNodeAlone) {
  start();
  start();  // held: nothing more starts
  // The second start neither throws nor launches: while a process is held, start() leaves it as it
  // is.
  ASSERT_EQ(_runner->children().size(), 1u);
  const auto& first = _runner->requests().front();
  // The node gets its whole configuration through the environment. With no host given,
  // MOX_PUBLIC_HOST must be missing altogether, not present and empty.
  EXPECT_TRUE(first.arguments.isEmpty());
  EXPECT_EQ(first.environment->value("OPERATOR_QUENDAL_ID"), kCitizen);
  EXPECT_EQ(first.environment->value("MOX_NO_TRAY"), "1");
  EXPECT_EQ(first.environment->value("MOX_DATA_DIR"), NodeController::resolveDataDir());
  EXPECT_FALSE(first.environment->contains("MOX_PUBLIC_HOST"));

  // A QPointer turns null if the child object is deleted, where a plain pointer would dangle. The
  // child has to outlive stop(), because its exit is delivered further down.
  QPointer<platform::FakeChildProcess> old = _runner->children()[0];
  runTask(controller().stop());
  EXPECT_EQ(old->terminations(), 1);
  start();
  ASSERT_EQ(_runner->children().size(), 2u);
  QPointer<platform::FakeChildProcess> fresh = _runner->children()[1];
  // The first child's exit arrives only now, when the second is already held. The controller must
  // match the exit to its process, or this late signal would mark the new node as stopped.
  old->finish(0);
  EXPECT_TRUE(controller().running());
  EXPECT_TRUE(controller().holdsProcess());
  // Output is decoded per stream across chunk borders, and either stream counts.
  fresh->emitOutput(QByteArray("[INFO ]       \xe2\x9c"), true);
  // The check mark is the three bytes e2 9c 93. The first chunk ends after 9c and this one brings
  // 93, so decoding each chunk alone would garble the character. The decoder has to keep the
  // unfinished bytes until the next chunk of the same stream.
  fresh->emitOutput(QByteArray("\x93 Reachability:  direct-upnp\n"), true);
  EXPECT_EQ(controller().route(), QStringLiteral("direct-upnp"));
  EXPECT_TRUE(controller().reachVerified());
  fresh->emitOutput(QByteArray("      \xe2\x9c\x93 Node ID: ") + QByteArray(64, 'c') + "\n");
  EXPECT_EQ(controller().nodeId(), QString(64, QLatin1Char('c')));
  // The status line keeps its leading spaces; only the line end is dropped.
  EXPECT_EQ(controller().statusLine(), "      ✓ Node ID: " + QString(64, QLatin1Char('c')));
  // An exit nobody asked for: without stop(), the controller must release the process, end the
  // announcement and log the code it was given.
  fresh->finish(3);
  EXPECT_FALSE(controller().running());
  EXPECT_FALSE(controller().holdsProcess());
  EXPECT_FALSE(controller().dhtAnnouncing());
  EXPECT_TRUE(readAll(NodeLog::path()).contains("=== node exited, code 3 ==="));
}

TEST_F(ScriptedChildTest, StartRefusals) {
  struct Case {
    const char* name;
    ReachMode mode;
    std::optional<QString> host;
    bool launches;
    const char* error;
    const char* publicHostAfter;
  };
  // Each row gives the exact message and the public host left behind. A host of blanks only counts
  // as no host, so the first two rows share one message.
  const Case cases[] = {
      {"blank static host", ReachMode::StaticHost, QStringLiteral("   "), true,
       NodeController::kNeedsHostText, ""},
      {"no static host", ReachMode::StaticHost, std::nullopt, true, NodeController::kNeedsHostText,
       ""},
      {"no Tailscale integration", ReachMode::Tailscale, std::nullopt, true,
       NodeController::kNoTailscaleText, ""},
      // The host is already set when the program itself cannot be started.
      {"program not startable", ReachMode::StaticHost, QStringLiteral("node.example.org"), false,
       "exec format error", "node.example.org"},
  };
  for (const auto& c : cases) {
    // A new controller for each row, so that no host or state from the row before can satisfy the
    // checks.
    _controller = std::make_unique<NodeController>();
    _launches = c.launches;
    try {
      start(c.mode, c.host);
      // Reached only if start() did not throw. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << c.name << ": started";
    } catch (const NodeControlError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
    EXPECT_FALSE(controller().running()) << c.name;
    EXPECT_EQ(controller().publicHost(), QString::fromUtf8(c.publicHostAfter)) << c.name;
  }
  // Checks children, not requests: the last row does ask the runner for a launch, which it then
  // refuses.
  EXPECT_TRUE(_runner->children().empty());
}

TEST_F(ScriptedChildTest, StopResetsTheFunnelWheneverTailscaleIsInstalled) {
  // An empty file is enough to stand for the program, because the fake runner never executes it.
  QFile tailscale(_temp.path() + "/tailscale");
  ASSERT_TRUE(tailscale.open(QIODevice::WriteOnly));
  tailscale.close();
  auto finder = std::make_shared<platform::FakeProgramFinder>();
  finder->add("tailscale", tailscale.fileName());
  platform::ScopedProgramFinder scopedFinder(finder);
  // Set beforehand so that the check below shows stop() clearing it, not merely that it was never
  // set.
  controller().setFunnelEnableUrl("https://login.example/funnel");

  runTask(controller().stop());  // nothing held: the reset still runs
  ASSERT_EQ(_runner->requests().size(), 1u);
  EXPECT_EQ(_runner->requests()[0].program, tailscale.fileName());
  EXPECT_EQ(_runner->requests()[0].arguments, QStringList({"funnel", "reset"}));
  EXPECT_EQ(controller().funnelEnableUrl(), QString());
  EXPECT_EQ(controller().publicHost(), QString());
}

TEST_F(ScriptedChildTest, AutoStartDoesNothingWhenSwitchedOffOrWithoutACitizen) {
  // One condition fails at a time: first the switch is off with a valid ID, then it is on with an
  // empty ID.
  runTask(controller().maybeAutoStart(false, ReachMode::Auto, kCitizen, std::nullopt));
  runTask(controller().maybeAutoStart(true, ReachMode::Auto, QString(), std::nullopt));
  EXPECT_TRUE(_runner->requests().empty());
  EXPECT_FALSE(controller().running());

  // A static host that was never entered: a message instead of a node.
  runTask(controller().maybeAutoStart(true, ReachMode::StaticHost, kCitizen, QString()));
  EXPECT_TRUE(_runner->requests().empty());
  // An explicit start() throws when the host is missing, but auto-start reports it through the
  // status line and returns normally.
  EXPECT_EQ(controller().statusLine(), NodeController::kNoStaticHostText);
}

TEST_F(ScriptedChildTest, AutoStartAdoptsANodeThatAlreadyAnswers) {
  mox::testing::TinyHttpServer node;
  node.route("/node-info", {200, R"({"node_id":"abc","up":true})"});
  // The controller already exists at this point, so the port has to be read when the probe runs,
  // not when the controller is built.
  setEnv("DASHBOARD_PORT", std::to_string(node.port()));
  runTask(controller().maybeAutoStart(true, ReachMode::Auto, kCitizen, std::nullopt));
  EXPECT_TRUE(controller().running());
  // Running without holding a process is the mark of an adopted node: it answers, but this
  // controller did not launch it.
  EXPECT_FALSE(controller().holdsProcess());
  EXPECT_TRUE(_runner->requests().empty());
}

TEST_F(NodeControllerTest, ProbeTakesOnlyOurNodesAnswers) {
  mox::testing::TinyHttpServer other;
  setEnv("DASHBOARD_PORT", std::to_string(other.port()));
  // Another program answering on the port (404 everywhere, or a page that is no node's).
  EXPECT_FALSE(runTask(controller().nodeStatus()));
  // A page with status 200 on the health path is not enough; the content must be a node's.
  other.route("/health", {200, "<html>hello</html>"});
  EXPECT_FALSE(runTask(controller().nodeStatus()));
  EXPECT_FALSE(runTask(NodeControllerTestAccess::localNodeAlive(controller())));
  // Public routes sharing the dashboard's port: the snapshot carries the supply invariant.
  other.route("/economy/snapshot", {200, R"({"invariant":{"ok":true}})"});
  const auto shared = runTask(controller().nodeStatus());
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->contains("invariant"));
  // Nothing listening at all.
  setEnv("DASHBOARD_PORT", std::to_string(mox::test::freePort()));
  EXPECT_FALSE(runTask(NodeControllerTestAccess::localNodeAlive(controller())));
}

TEST(NodeChoiceTest, ReadsClampedDefaults) {
  mox::testing::ensureApp();
  QTemporaryDir root;
  // An empty data folder means no saved preferences, so the first load shows the defaults.
  qputenv("MOX_APP_DATA_DIR", root.path().toUtf8());
  const NodeChoice fresh = NodeChoice::load();
  EXPECT_TRUE(fresh.autoRun);
  EXPECT_EQ(fresh.reachMode, ReachMode::Auto);
  EXPECT_FALSE(fresh.staticHost);
  // 7 lies beyond the known modes, and loading it gives StaticHost instead of an invalid enum
  // value.
  platform::Preferences::setInt("node_reach_mode", 7);
  EXPECT_EQ(NodeChoice::load().reachMode, ReachMode::StaticHost);
  // Saving overwrites the out-of-range mode above, and all three fields differ from their
  // defaults, so a field that was not stored would show.
  NodeChoice{false, ReachMode::Tailscale, QStringLiteral("h:1")}.save();
  const NodeChoice saved = NodeChoice::load();
  EXPECT_FALSE(saved.autoRun);
  EXPECT_EQ(saved.reachMode, ReachMode::Tailscale);
  EXPECT_EQ(saved.staticHost, QStringLiteral("h:1"));
  qunsetenv("MOX_APP_DATA_DIR");
}

TEST(NodeSearchFolders, DevelopmentFolderOnlyWhenSet) {
  mox::testing::ensureApp();
  // A variable that is set but empty counts as not set; otherwise an empty path would join the
  // search list.
  qputenv("MOX_DEV_NODE_DIR", "");
  EXPECT_EQ(nodeSearchFolders(), QStringList{QCoreApplication::applicationDirPath()});
  qputenv("MOX_DEV_NODE_DIR", "/opt/mox-dev");
  EXPECT_EQ(nodeSearchFolders(),
            QStringList({QCoreApplication::applicationDirPath(), QStringLiteral("/opt/mox-dev")}));
  qunsetenv("MOX_DEV_NODE_DIR");
  // An inherited public host reaches the node when the app sets none.
  QProcessEnvironment base;
  base.insert("MOX_PUBLIC_HOST", "inherited.example:443");
  EXPECT_EQ(nodeEnvironment(base, kCitizen, "/d").value("MOX_PUBLIC_HOST"),
            "inherited.example:443");
  // A host given by the app wins over the inherited one.
  EXPECT_EQ(nodeEnvironment(base, kCitizen, "/d", "mine:1").value("MOX_PUBLIC_HOST"), "mine:1");
}

// The three variables belong to systemd's notify and watchdog protocol. A child that inherited
// them could send readiness or keep-alive messages in the app's name. Other variables such as PATH
// must still pass through.
TEST(NodeEnvironment, KeepsTheServiceManagerOfTheAppToTheApp) {
  QProcessEnvironment base;
  base.insert("NOTIFY_SOCKET", "/run/systemd/notify");
  base.insert("WATCHDOG_USEC", "30000000");
  base.insert("WATCHDOG_PID", "4242");
  base.insert("PATH", "/usr/bin");
  const auto env = nodeEnvironment(base, kCitizen, "/d");
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
    EXPECT_FALSE(env.contains(name)) << name;
  }
  EXPECT_EQ(env.value("PATH"), "/usr/bin");
  EXPECT_EQ(env.value("OPERATOR_QUENDAL_ID"), kCitizen);
}

}  // namespace
}  // namespace mox::sdk
