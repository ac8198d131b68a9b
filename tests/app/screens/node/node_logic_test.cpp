// The node pages' logic with scripted services: the statistics load (tries, kept figures, the
// texts while none are held), the full-node switch's refusals and start-on-login, and the node
// pool's list, session marking, certificate pins and the own-node reconnection.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include "node/node_status_logic.h"
#include "discovery/relay_entry.h"
#include "node/relay_pool_logic.h"
#include "node_control/node_controller.h"
#include "platform/autostart.h"
#include "platform/preferences.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using platform::Preferences;
using namespace std::chrono_literals;

// ---- node status

struct StatsScript {
  std::vector<std::optional<Json>> replies;  // one per request; past the end: nothing
  int asked = 0;
  bool connected = true;
  // Makes every request throw, whatever replies are left.
  bool fail = false;
  std::optional<QString> halt;
};

// The callbacks share ownership of the script, so a test can change it between loads and the logic
// sees the new values. The node pointer and the session callback stay unset here; tests that need
// them add them.
NodeStatusServices scripted(std::shared_ptr<StatsScript> script) {
  NodeStatusServices s;
  s.nodeStats = [script]() -> QCoro::Task<std::optional<Json>> {
    // Counted before the throw below, so a failed request also shows up in the number of tries.
    const int i = script->asked++;
    if (script->fail) throw std::runtime_error("socket closed");
    co_return i < static_cast<int>(script->replies.size()) ? script->replies[i] : std::nullopt;
  };
  s.isConnected = [script] { return script->connected; };
  s.credentialHalt = [script] { return script->halt; };
  s.knownNodes = [] { return std::vector<sdk::MoxNodeEntry>{}; };
  // Keeps the wait between tries short enough for a test.
  s.retryPause = 1ms;
  return s;
}

// Gives each test its own configuration folder, so start-on-login entries are written to a
// temporary place and not to the account of whoever runs the tests.
class NodeLogicTest : public mox::testing::WidgetFixture {
 protected:
  void SetUp() override {
    WidgetFixture::SetUp();
    // A fatal failure in SetUp skips the test body, so no test runs with an unusable folder.
    ASSERT_TRUE(_config.isValid());
    qputenv("XDG_CONFIG_HOME", _config.path().toUtf8());
  }
  void TearDown() override {
    qunsetenv("XDG_CONFIG_HOME");
    WidgetFixture::TearDown();
  }
  // Scripted statistics over this test's own node controller.
  NodeStatusServices statusServices(std::shared_ptr<StatsScript> script) {
    NodeStatusServices s = scripted(std::move(script));
    // Points at the fixture's controller without owning it; the logic must not be used after the
    // fixture's services are gone.
    s.node = &services().node;
    return s;
  }
  QTemporaryDir _config;
};

TEST_F(NodeLogicTest, StatisticsTakeTheFirstNonEmptyReplyAndKeepItAfterwards) {
  auto script = std::make_shared<StatsScript>();
  // The empty object is a reply without figures, so the logic has to ask again; the second reply
  // ends the tries, hence two requests.
  script->replies = {Json::object(), Json{{"enrolled_citizens", 4}}};
  NodeStatusLogic logic(statusServices(script));
  // Loading is already reported before the first request, so the page has no moment without a
  // state.
  EXPECT_TRUE(logic.loading());
  runTask(logic.loadStats());
  EXPECT_EQ(script->asked, 2);
  ASSERT_TRUE(logic.stats());
  EXPECT_EQ(json::getInt(*logic.stats(), "enrolled_citizens"), 4);
  EXPECT_TRUE(logic.lastUpdatedMs());
  EXPECT_FALSE(logic.loading());

  // Later loads that fail or answer empty leave the figures and say nothing.
  script->fail = true;
  runTask(logic.loadStats());
  script->fail = false;
  // Both scripted replies are used up, so these requests get nullopt, the "no answer" case next to
  // the thrown one above.
  runTask(logic.loadStats());
  ASSERT_TRUE(logic.stats());
  EXPECT_EQ(json::getInt(*logic.stats(), "enrolled_citizens"), 4);
  EXPECT_TRUE(logic.error().isEmpty());
}

TEST_F(NodeLogicTest, WithoutStatisticsThePageSaysWhy) {
  struct Case {
    bool connected;
    bool fail;
    std::optional<QString> halt;
    QString text;
  };
  // The order of precedence shows in the third row: a credential halt replaces the loading text
  // even though the connection is up. A thrown request gives its own text.
  const std::vector<Case> cases{
      {true, false, std::nullopt, QStringLiteral("Loading network statistics…")},
      {false, false, std::nullopt, QStringLiteral("Connecting to a node…")},
      {true, false, QStringLiteral("key mismatch"),
       QStringLiteral("This device is not holding the key enrolled for your Quendal ID, so the "
                      "network will not accept it. Restore your wallet from your 12-word seed "
                      "phrase to re-derive the correct key.")},
      {true, true, std::nullopt, QStringLiteral("Could not reach node")},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<StatsScript>();
    script->replies = {Json::object(), Json::object(), Json::object()};
    script->connected = c.connected;
    script->fail = c.fail;
    script->halt = c.halt;
    NodeStatusLogic logic(statusServices(script));
    runTask(logic.loadStats());
    // Empty replies are retried up to three times, but an exception ends the load at the first
    // request.
    EXPECT_EQ(script->asked, c.fail ? 1 : 3);
    EXPECT_FALSE(logic.stats());
    EXPECT_EQ(logic.error(), c.text);
  }
}

TEST_F(NodeLogicTest, KnownNodesAreNamedAndTheSessionsAndTheFailingOnesMarked) {
  const auto host = [](const char* ip, const char* nickname, const char* id, int failures) {
    sdk::MoxNodeEntry entry = sdk::MoxNodeEntry::forHost(QString::fromUtf8(ip), 0);
    entry.nickname = QString::fromUtf8(nickname);
    entry.nodeId = QString::fromUtf8(id);
    entry.failCount = failures;
    return entry;
  };
  // One node for each way to get a name: a nickname, an ID known to the connection, the node's own
  // ID, and nothing but the address. The second also has failures, to be marked as failing.
  const std::vector<sdk::MoxNodeEntry> nodes{host("10.0.0.1", "Quiet Harbor", "", 0),
                                             host("10.0.0.2", "", "", 3),
                                             host("10.0.0.3", "", "n3", 0),
                                             host("10.0.0.4", "", "", 0)};
  NodeStatusServices s = statusServices(std::make_shared<StatsScript>());
  s.knownNodes = [nodes] { return nodes; };
  s.session = [url = nodes[0].wsUrl()] {
    return NodeSession{true, QStringLiteral("wss"), QStringLiteral("Quiet Harbor"),
                       QStringLiteral("r1"), url};
  };
  // The connection's id for an address first, then the node's own id, then the address.
  s.relayIdForIp = [](QString ip) { return ip == "10.0.0.2" ? QStringLiteral("r2") : QString(); };
  NodeStatusLogic logic(s);
  // The argument caps the rows: four nodes are known and three are returned. A larger cap, as in
  // the call with 9 below, returns all four.
  const auto rows = logic.knownNodeRows(3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, QStringLiteral("Quiet Harbor"));
  EXPECT_TRUE(rows[0].connected);
  EXPECT_FALSE(rows[0].failing);
  EXPECT_EQ(rows[1].name, sdk::relayNickname(QStringLiteral("r2")));
  EXPECT_FALSE(rows[1].connected);
  EXPECT_TRUE(rows[1].failing);
  EXPECT_EQ(rows[2].name, sdk::relayNickname(QStringLiteral("n3")));
  EXPECT_EQ(logic.knownNodeRows(9).back().name, sdk::relayNickname(QStringLiteral("10.0.0.4")));

  s.session = {};  // no session: offline, nothing marked
  NodeStatusLogic offline(s);
  EXPECT_FALSE(offline.session().connected);
  EXPECT_FALSE(offline.knownNodeRows(1)[0].connected);
}

// A static host is chosen but left blank, so the controller refuses to start. The user's choice
// must survive that refusal, and the refusal must reach the page as a single notice.
TEST_F(NodeLogicTest, SwitchingOnStoresTheChoiceAndReportsARefusal) {
  NodeStatusLogic logic(statusServices(std::make_shared<StatsScript>()));
  std::vector<QString> notices;
  QObject::connect(&logic, &NodeStatusLogic::notice,
                   [&](const QString& text, bool) { notices.push_back(text); });
  logic.setReachMode(sdk::ReachMode::StaticHost);
  // Blanks only: the text is trimmed before it is stored, which makes it count as no host.
  logic.setStaticHost(QStringLiteral("   "));
  runTask(logic.toggleFullNode(true));
  // The fallbacks in these checks differ from the expected values, so a key that was never written
  // would fail the test instead of passing by default.
  EXPECT_TRUE(Preferences::getBool(QStringLiteral("node_auto_run"), false));
  // The mode is stored as a number, so renumbering the enum would change the meaning of choices
  // already saved.
  EXPECT_EQ(Preferences::getInt(QStringLiteral("node_reach_mode"), -1), 2);
  EXPECT_EQ(Preferences::getString(QStringLiteral("node_static_host"), QStringLiteral("x")),
            QString());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], QStringLiteral("Node: ") +
                            QString::fromUtf8(sdk::NodeController::kNeedsHostText));
  EXPECT_FALSE(logic.nodeRunning());
  // A refusal must also end the switching state, or the page would go on showing a start in
  // progress.
  EXPECT_FALSE(logic.switching());

  // Switching off stores false explicitly; the fallback of true would reveal a key that was merely
  // removed.
  runTask(logic.toggleFullNode(false));
  EXPECT_FALSE(Preferences::getBool(QStringLiteral("node_auto_run"), true));
}

// Stands in for a platform that denies the entry, to follow the error from the coroutine to the
// notice.
struct RefusingAutostart : platform::Autostart {
  std::optional<QString> entryPath() const override { return QStringLiteral("/nonexistent/x"); }
  QCoro::Task<void> enable(QString) override {
    throw platform::AutostartError("Auto-start setup failed: access denied");
    // Never reached, but it makes this function a coroutine. Without it the exception would leave
    // the call itself instead of being kept in the task until that is awaited.
    co_return;
  }
};

TEST_F(NodeLogicTest, StartOnLoginWritesAnXdgEntryAndReportsFailures) {
  NodeStatusLogic logic(statusServices(std::make_shared<StatsScript>()));
  EXPECT_FALSE(logic.autostart());
  runTask(logic.toggleAutostart(true));
  EXPECT_TRUE(logic.autostart());
  // The path follows from XDG_CONFIG_HOME as set in SetUp; the file name is part of what is
  // tested.
  QFile entry(_config.path() + QStringLiteral("/autostart/mox-node.desktop"));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  // The leading line break makes sure Exec starts a line of its own, and the quote after it that
  // the program path is quoted.
  EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\""))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("X-GNOME-Autostart-enabled=true")));
  runTask(logic.toggleAutostart(false));
  EXPECT_FALSE(logic.autostart());
  // Looks the name up on disk again, so the handle still open from reading does not hide the
  // removal.
  EXPECT_FALSE(entry.exists());

  // The logic was built before this replacement and still has to use it, so it may not keep the
  // autostart object it started with.
  platform::ScopedAutostart refusing(std::make_shared<RefusingAutostart>());
  std::vector<QString> notices;
  // Connected only now, so the count below covers the refused attempt alone.
  QObject::connect(&logic, &NodeStatusLogic::notice,
                   [&](const QString& text, bool) { notices.push_back(text); });
  runTask(logic.toggleAutostart(true));
  EXPECT_FALSE(logic.autostart());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], QStringLiteral("Auto-start: Auto-start setup failed: access denied"));
}

TEST(AutostartTest, EntriesQuoteAwkwardPathsAndWindowsNeedsItsFolder) {
  // Quotes, blanks and a dollar in the path survive as one Exec argument; the key file's own
  // escaping doubles the backslash that quotes the dollar.
  const QString text = platform::XdgAutostart::text(QStringLiteral("/home/o'brien/My $Apps/mox"));
  // The four backslashes in this literal are two in the file: the dollar first becomes \$ for the
  // Exec quoting, then \\$ for the key file.
  EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"/home/o'brien/My \\\\$Apps/mox\"\n")))
      << text.toStdString();
  // Path holds the program's folder as one plain value, so it takes neither the quotes nor the
  // escaped dollar of Exec.
  EXPECT_TRUE(text.contains(QStringLiteral("Path=/home/o'brien/My $Apps\n")));

  // An empty base folder means there is nowhere to put the shortcut: no path, not enabled, and
  // enabling must throw rather than write to a relative path.
  platform::WindowsStartupShortcut none{QString()};
  EXPECT_FALSE(none.entryPath());
  EXPECT_FALSE(none.isEnabled());
  // Caught by hand because the text matters as well as the type; the failure line is reached only
  // when nothing was thrown.
  try {
    runTask(none.enable(QStringLiteral("C:/MOX/MoxNode.exe")));
    ADD_FAILURE() << "no Startup folder";
  } catch (const platform::AutostartError& e) {
    EXPECT_STREQ(e.what(), "Could not resolve the Windows Startup folder.");
  }
  // Only the path is computed and nothing is written, so this check does not need Windows. The
  // apostrophe has to pass through unchanged.
  platform::WindowsStartupShortcut some{QStringLiteral("C:/Users/o'brien/AppData/Roaming")};
  EXPECT_EQ(*some.entryPath(), QStringLiteral("C:/Users/o'brien/AppData/Roaming/Microsoft/Windows/"
                                              "Start Menu/Programs/Startup/MOX.lnk"));
}

// ---- node pool

struct PoolScript {
  std::vector<sdk::RelayEntry> relays;
  bool fail = false;
  bool connected = true;
  QString url;
  QString relayId;
  // What a connection attempt does: the URL the session ends on, or "" for none.
  std::function<QString(const QString& asked)> connectTo = [](const QString& url) { return url; };
  // Addresses in the order they were tried; an attempt through the pool is noted as "pool".
  QStringList connects;
  // Only a record of the calls: the entries in pins stay as they are.
  std::vector<std::pair<QString, int>> forgotten;
  // Keyed as host:port with the bare host, so an IPv6 key has no brackets, as in
  // "2001:db8::7:8443".
  std::map<QString, QString> pins;
};

RelayPoolServices scripted(std::shared_ptr<PoolScript> p) {
  RelayPoolServices s;
  s.relayPool = [p]() -> QCoro::Task<std::vector<sdk::RelayEntry>> {
    if (p->fail) throw std::runtime_error("Relay list unavailable");
    co_return p->relays;
  };
  // Clears the address too, so a session seen afterwards must come from a new connection attempt.
  s.disconnect = [p]() -> QCoro::Task<void> {
    p->connected = false;
    p->url.clear();
    co_return;
  };
  // Both ways to connect end here, so they are recorded alike. The session is up exactly when
  // connectTo returns an address, which keeps the flag and the address in agreement.
  const auto land = [p](const QString& asked) {
    p->connects << asked;
    p->url = p->connectTo(asked);
    p->connected = !p->url.isEmpty();
    return p->connected;
  };
  s.connect = [land]() -> QCoro::Task<bool> { co_return land(QStringLiteral("pool")); };
  s.connectToNode = [land](QString url) -> QCoro::Task<bool> { co_return land(url); };
  s.isConnected = [p] { return p->connected; };
  s.currentUrl = [p] { return p->url; };
  s.currentRelayId = [p] { return p->relayId; };
  s.pingTimes = [] { return std::map<QString, qint64>{{QStringLiteral("relay-b"), 120}}; };
  // Returns an empty string for a host without a pin.
  s.certificatePin = [p](const QString& host, int port) {
    const auto it = p->pins.find(host + QLatin1Char(':') + QString::number(port));
    return it == p->pins.end() ? QString() : it->second;
  };
  s.forgetCertificatePin = [p](const QString& host, int port) {
    p->forgotten.emplace_back(host, port);
  };
  return s;
}

sdk::RelayEntry entry(const char* id, const char* ip, int port = 443) {
  sdk::RelayEntry e;
  e.relayId = QString::fromUtf8(id);
  e.ip = QString::fromUtf8(ip);
  e.port = port;
  return e;
}

TEST_F(NodeLogicTest, PoolListMarksTheSessionByHostAndShowsWholeFingerprintsOnly) {
  auto p = std::make_shared<PoolScript>();
  auto a = entry("relay-a", "10.0.0.1");
  auto b = entry("relay-b", "10.0.0.12");
  auto v6 = entry("relay-c", "2001:db8::7", 8443);
  // A whole fingerprint has 64 characters. This one is a character short, and the pin for the same
  // node below is one too long, so neither may be shown.
  a.fingerprint = QString(63, 'a');
  b.fingerprint = QString(64, 'b');
  p->pins[QStringLiteral("10.0.0.1:443")] = QString(65, 'c');
  // 12 + 40 + 12 characters make a whole pin, with ends that are easy to recognise in the short
  // form. The entry itself has no fingerprint, so the pin is what gets shown.
  p->pins[QStringLiteral("2001:db8::7:8443")] = QStringLiteral("0123456789ab") +
                                                 QString(40, 'd') + QStringLiteral("ba9876543210");
  p->relays = {a, b, v6};
  // The port differs from the 443 of relay-b on purpose: the session is matched by host alone.
  p->url = QStringLiteral("wss://10.0.0.12:9000");
  RelayPoolLogic logic(scripted(p));
  runTask(logic.fetch());
  ASSERT_EQ(logic.relays().size(), 3u);
  EXPECT_FALSE(logic.carriesSession(a));  // 10.0.0.1 is within the text, not the host
  EXPECT_TRUE(logic.carriesSession(b));
  EXPECT_FALSE(logic.carriesSession(v6));
  // Brackets and upper case in the address must not prevent the match with the plain lower-case
  // entry.
  p->url = QStringLiteral("wss://[2001:DB8::7]:8443");
  EXPECT_TRUE(logic.carriesSession(v6));
  // The address is still set here, so the connection flag alone has to be enough to unmark the
  // node.
  p->connected = false;
  EXPECT_FALSE(logic.carriesSession(v6));

  EXPECT_EQ(logic.fingerprintOf(a), QString());
  EXPECT_EQ(logic.fingerprintOf(b), QString(64, 'b'));
  EXPECT_EQ(RelayPoolLogic::fingerprintShort(logic.fingerprintOf(v6)),
            QStringLiteral("0123456789ab…ba9876543210"));
  EXPECT_EQ(logic.pingOf(b), 120);
  // No measured time gives an empty optional, not a zero that would read as a very fast node.
  EXPECT_FALSE(logic.pingOf(a));

  // A failed load keeps the list and reports; the next good one clears the error.
  p->fail = true;
  runTask(logic.fetch());
  EXPECT_EQ(logic.error(), QStringLiteral("Relay list unavailable"));
  EXPECT_EQ(logic.relays().size(), 3u);
  p->fail = false;
  runTask(logic.fetch());
  EXPECT_FALSE(logic.error());
}

TEST_F(NodeLogicTest, OwnNodeOutcomesCompareHosts) {
  struct Case {
    const char* typed;
    const char* landsOn;  // "" : nothing connects
    const char* asked;
    const char* title;
    const char* tail;
  };
  const std::vector<Case> cases{
      {"203.0.113.7:8443", "wss://203.0.113.7:8443", "wss://203.0.113.7:8443",
       "Connected to your node ✓", "directly to your node:\n203.0.113.7"},
      {"WSS://Node.Example.ORG", "wss://node.example.org:443", "WSS://Node.Example.ORG",
       "Connected to your node ✓", "node:\nnode.example.org"},
      {"10.0.0.1", "wss://10.0.0.12:443", "wss://10.0.0.1", "Not on your node",
       "stayed on the network pool:\nwss://10.0.0.12:443\n\nCheck"},
      {"::1", "wss://[::1]:443", "wss://[::1]", "Connected to your node ✓", "node:\n::1"},
      {"203.0.113.9", "", "wss://203.0.113.9", "Not on your node",
       "Could not connect to \"203.0.113.9\" and no pool fallback succeeded."},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<PoolScript>();
    const QString landsOn = QString::fromUtf8(c.landsOn);
    // Ignores the address asked for, so each row decides where the session ends up.
    p->connectTo = [landsOn](const QString&) { return landsOn; };
    RelayPoolLogic logic(scripted(p));
    std::vector<RelayPoolLogic::Outcome> outcomes;
    QStringList notices;
    QObject::connect(&logic, &RelayPoolLogic::outcome,
                     [&](const RelayPoolLogic::Outcome& o) { outcomes.push_back(o); });
    QObject::connect(&logic, &RelayPoolLogic::notice, [&](const QString& n) { notices << n; });
    runTask(logic.saveCustomNode(QStringLiteral("  ") + QString::fromUtf8(c.typed)));
    // Stored without the leading blanks, and stored even when the node cannot be reached.
    EXPECT_EQ(Preferences::getString(QStringLiteral("custom_node")), QString::fromUtf8(c.typed));
    // The logic makes a single attempt with the typed node; it does not follow a failure with a
    // pool connection of its own.
    EXPECT_EQ(p->connects, QStringList{QString::fromUtf8(c.asked)});
    EXPECT_EQ(notices, QStringList{QStringLiteral("Saved. Connecting to ") +
                                   QString::fromUtf8(c.typed) + QStringLiteral("…")});
    ASSERT_EQ(outcomes.size(), 1u) << c.typed;
    EXPECT_EQ(outcomes[0].title, QString::fromUtf8(c.title)) << c.typed;
    EXPECT_TRUE(outcomes[0].text.contains(QString::fromUtf8(c.tail)))
        << outcomes[0].text.toStdString();
  }
}

TEST_F(NodeLogicTest, ClearingTheOwnNodeGoesBackToThePoolAndForgetsItsPin) {
  auto p = std::make_shared<PoolScript>();
  p->connectTo = [](const QString&) { return QStringLiteral("wss://198.51.100.1:443"); };
  RelayPoolLogic logic(scripted(p));
  std::vector<RelayPoolLogic::Outcome> outcomes;
  QStringList notices;
  QObject::connect(&logic, &RelayPoolLogic::outcome,
                   [&](const RelayPoolLogic::Outcome& o) { outcomes.push_back(o); });
  QObject::connect(&logic, &RelayPoolLogic::notice, [&](const QString& n) { notices << n; });

  Preferences::setString(QStringLiteral("custom_node"), QStringLiteral("[2001:db8::7]:8443"));
  // Saving an empty text is the same as clearing. The old address has to be read before the key is
  // removed, since the pin to forget is found from it.
  runTask(logic.saveCustomNode(QString()));
  EXPECT_FALSE(Preferences::contains(QStringLiteral("custom_node")));
  EXPECT_EQ(p->connects, QStringList{QStringLiteral("pool")});
  ASSERT_EQ(p->forgotten.size(), 1u);
  // The stored text is split into bare host and port, the form in which pins are looked up; with
  // the brackets left on, the pin would not be found.
  EXPECT_EQ(p->forgotten[0], std::make_pair(QStringLiteral("2001:db8::7"), 8443));

  // Stored again because the save above removed it. This time no port is given, so the pin
  // forgotten is the one for 443.
  Preferences::setString(QStringLiteral("custom_node"), QStringLiteral("node.example.org"));
  runTask(logic.clearCustomNode());
  EXPECT_FALSE(Preferences::contains(QStringLiteral("custom_node")));
  ASSERT_EQ(p->forgotten.size(), 2u);
  EXPECT_EQ(p->forgotten[1], std::make_pair(QStringLiteral("node.example.org"), 443));
  EXPECT_EQ(notices, (QStringList{QStringLiteral("Cleared."),
                                  QStringLiteral("Cleared — using the public pool.")}));
  // Outcomes are reported for the citizen's own node only; going back to the pool is covered by
  // the notices.
  EXPECT_TRUE(outcomes.empty());

  // Saving the same node again keeps its pin.
  Preferences::setString(QStringLiteral("custom_node"), QStringLiteral("node.example.org"));
  runTask(logic.saveCustomNode(QStringLiteral("node.example.org")));
  EXPECT_EQ(p->forgotten.size(), 2u);
}

TEST_F(NodeLogicTest, APageClosedDuringALoadOrReconnectionIsLeftAlone) {
  auto p = std::make_shared<PoolScript>();
  p->relays = {entry("relay-a", "10.0.0.1")};
  auto services = scripted(p);
  bool released = false;
  // A load that finishes only after the page went.
  services.relayPool = [&released, p]() -> QCoro::Task<std::vector<sdk::RelayEntry>> {
    while (!released) co_await QCoro::sleepFor(5ms);
    co_return p->relays;
  };
  auto closing = std::make_unique<RelayPoolLogic>(services);
  // A QCoro task starts running at once, so the load is already waiting inside relayPool when the
  // logic is destroyed on the next line.
  auto task = closing->fetch();
  closing.reset();
  // Nothing runs the event loop before runTask, so the load can resume only after the logic is
  // gone.
  released = true;
  runTask(std::move(task));  // returns without touching the logic that went

  auto slow = scripted(p);
  slow.disconnect = [p]() -> QCoro::Task<void> {
    // The pause suspends the reconnection in its first step, which leaves time to destroy the
    // logic before the connection attempt.
    co_await QCoro::sleepFor(20ms);
    p->connected = false;
  };
  auto reconnecting = std::make_unique<RelayPoolLogic>(slow);
  auto change = reconnecting->saveCustomNode(QStringLiteral("203.0.113.7"));
  reconnecting.reset();
  runTask(std::move(change));
  EXPECT_EQ(p->connects.size(), 1);  // the reconnection itself still ran
}

}  // namespace
}  // namespace mox::screens
