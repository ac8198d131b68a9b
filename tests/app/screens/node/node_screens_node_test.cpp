// The node pages offscreen with the real mox-node: the status page loads the node's statistics,
// the full-node switch starts this computer's node and stops it again, and the node pool lists
// the node with its pinned certificate and connects to it as the citizen's own node.
//
// With MOX_SCREEN_PNG_DIR set, each page is also saved there as PNG (default and minimum size).

#ifdef MOX_NODE_EXECUTABLE

#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>

#include "discovery/mainline_dht.h"
#include "node/full_node_card.h"
#include "node/node_status_screen.h"
#include "node/relay_pool_screen.h"
#include "node_control/node_controller.h"
#include "node_control/node_records.h"
#include "relay/certificate_pins.h"
#include "requests/wallet/requests_fixture.h"
#include "support/widget_test.h"
#include "ui_kit/state_views.h"
#include "ui_kit/switch.h"
#include "ui_kit/theme/theme.h"

namespace mox::requeststest {
namespace {

using screens::FullNodeCard;
using screens::NodeStatusScreen;
using screens::RelayPoolLogic;
using screens::RelayPoolScreen;
using sdk::NodeController;
using ui::StateStack;

void pumpFor(std::chrono::milliseconds duration) {
  QDeadlineTimer deadline(duration);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Saves `page` at the window's default and minimum sizes when asked to.
void savePictures(QWidget* page, const QString& name) {
  const QString dir = qEnvironmentVariable("MOX_SCREEN_PNG_DIR");
  if (dir.isEmpty()) return;
  const std::vector<std::pair<QSize, QString>> sizes{
      {{ui::window::defaultWidth, ui::window::defaultHeight}, QString()},
      {{ui::window::minimumWidth, ui::window::minimumHeight}, QStringLiteral("-min")}};
  for (const auto& [size, suffix] : sizes) {
    page->resize(size);
    pumpFor(300ms);
    page->grab().save(dir + QLatin1Char('/') + name + suffix + QStringLiteral(".png"));
    // And scrolled to its end, where the lower cards are.
    for (auto* bar : page->findChildren<QScrollBar*>()) {
      if (bar->orientation() == Qt::Vertical) bar->setValue(bar->maximum());
    }
    pumpFor(100ms);
    page->grab().save(dir + QLatin1Char('/') + name + suffix + QStringLiteral("-end.png"));
    for (auto* bar : page->findChildren<QScrollBar*>()) bar->setValue(0);
  }
  page->resize(ui::window::defaultWidth, ui::window::defaultHeight);
}

QStringList labelTexts(QWidget* root, const QString& objectName) {
  QStringList texts;
  // As read: the breaks long IDs may wrap at are not part of them.
  for (auto* label : root->findChildren<QLabel*>(objectName)) {
    texts << label->text().remove(QChar(0x200B));
  }
  return texts;
}

class NodeScreensNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    ui::Theme::apply(mox::testing::ensureWidgetApp());
    RequestsNodeFixture::SetUpTestSuite();
  }
};

TEST_F(NodeScreensNodeTest, StatusPageShowsTheNodesStatisticsAndThePoolPinsTheOwnNode) {
  const Citizen alice = enrolled();
  signIn(alice);

  NodeStatusScreen status(screens::NodeStatusServices::real(services()));
  status.resize(ui::window::defaultWidth, ui::window::defaultHeight);
  status.show();
  EXPECT_EQ(status.states()->state(), StateStack::State::loading);
  ASSERT_TRUE(pumpUntil([&] { return status.logic()->stats().has_value(); }, 30s)) << output();
  pump(50ms);
  EXPECT_EQ(status.states()->state(), StateStack::State::content);
  EXPECT_EQ(labelTexts(&status, QStringLiteral("nodeConnectionState")),
            QStringList{QStringLiteral("Connected")});
  const auto values = status.findChildren<QLabel*>(QStringLiteral("nodeStatValue"));
  ASSERT_EQ(values.size(), 9);
  EXPECT_EQ(values[0]->accessibleName(), QStringLiteral("Citizens"));
  // The enrolled citizen counts: the node's own figure, not a dash.
  EXPECT_GE(values[0]->text().toInt(), 1) << values[0]->text().toStdString();
  EXPECT_NE(values[3]->text(), QStringLiteral("—"));  // uptime
  savePictures(&status, QStringLiteral("node_status-stats"));

  RelayPoolScreen pool;
  pool.resize(ui::window::defaultWidth, ui::window::defaultHeight);
  pool.show();
  ASSERT_TRUE(pumpUntil([&] { return !pool.logic()->loading(); }, 20s));
  const auto& relays = pool.logic()->relays();
  const auto ours = std::find_if(relays.begin(), relays.end(), [](const sdk::RelayEntry& e) {
    return e.ip == QStringLiteral("127.0.0.1") && e.port == ports->moxPort;
  });
  ASSERT_NE(ours, relays.end());
  EXPECT_TRUE(pool.logic()->carriesSession(*ours));
  EXPECT_EQ(pool.cardColumns(), 2) << "a wide page sets the cards two by two";
  // The certificate the handshake pinned is shown, shortened.
  const QString pin = sdk::certificatePin(QStringLiteral("127.0.0.1"), ports->moxPort);
  ASSERT_EQ(pin.size(), 64);
  EXPECT_EQ(pool.logic()->fingerprintOf(*ours), pin);
  auto* row = pool.findChild<QWidget*>(QStringLiteral("relayCardFingerprint"));
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(labelTexts(row, QString()).contains(RelayPoolLogic::fingerprintShort(pin)));
  savePictures(&pool, QStringLiteral("relay_pool-list"));

  // "Connect to my node": stored, reconnected, and reported as the citizen's own node.
  std::vector<RelayPoolLogic::Outcome> outcomes;
  QObject::connect(pool.logic(), &RelayPoolLogic::outcome,
                   [&](const RelayPoolLogic::Outcome& o) { outcomes.push_back(o); });
  QLineEdit* field = pool.showCustomNodeDialog();
  field->setText(nodeAddress());
  pool.findChild<QPushButton*>(QStringLiteral("customNodeSave"))->click();
  ASSERT_TRUE(pumpUntil([&] { return !outcomes.empty(); }, 30s)) << output();
  EXPECT_EQ(outcomes[0].title, QStringLiteral("Connected to your node ✓"));
  EXPECT_EQ(outcomes[0].text,
            QStringLiteral("You are now connected directly to your node:\n127.0.0.1"));
  EXPECT_EQ(platform::Preferences::getString(QStringLiteral("custom_node")), nodeAddress());
  ASSERT_TRUE(pumpUntil([&] { return !pool.logic()->loading(); }, 20s));
  savePictures(&pool, QStringLiteral("relay_pool-own_node"));
}

// The full-node switch drives the node controller: this test's node runs on free ports of its
// own, in the test's data folder.
class FullNodeSwitchTest : public mox::testing::WidgetFixture {
 protected:
  void SetUp() override {
    WidgetFixture::SetUp();
    ui::Theme::apply(mox::testing::ensureWidgetApp());
    ASSERT_TRUE(_temp.isValid());
    setEnv("TEMP", _temp.path().toStdString());
    setEnv("MOX_PORT", std::to_string(_ports.moxPort));
    setEnv("SYNC_PORT", std::to_string(_ports.syncPort));
    setEnv("MOX_HTTP_PORT", std::to_string(_ports.httpPort));
    setEnv("DASHBOARD_PORT", std::to_string(_ports.dashboardPort));
    setEnv("XDG_CONFIG_HOME", _temp.path().toStdString());
    // No probe of the public address and no public DHT: the node reports the method a direct
    // node prints before anyone has reached it.
    for (const char* probe : {"MOX_IP_ECHO_URLS", "MOX_STUN_SERVER", "MOX_UPNP_URL",
                              "MOX_NATPMP_GATEWAY", "MOX_DHT_ROUTERS"}) {
      setEnv(probe, "off");
    }
    setEnv("MOX_FORCE_REACHABILITY", "direct-unverified");
    sdk::DhtDiscovery::Settings dht;  // no router: nothing leaves this machine
    dht.announceRunTime = 1500ms;
    sdk::DhtDiscovery::setSettings(dht);
    platform::Preferences::setString(QStringLiteral("quendal_id"),
                                     QStringLiteral("MOX-5E5F0A7C9B3D2E10"));
  }
  void TearDown() override {
    for (const auto& name : _set) qunsetenv(name.c_str());
    WidgetFixture::TearDown();
  }
  void setEnv(const std::string& name, const std::string& value) {
    qputenv(name.c_str(), QByteArray::fromStdString(value));
    _set.push_back(name);
  }

  QTemporaryDir _temp;
  mox::test::NodePorts _ports;
  std::vector<std::string> _set;
};

TEST_F(FullNodeSwitchTest, SwitchOnStartsTheNodeAndSwitchOffStopsIt) {
  screens::NodeStatusServices services;
  services.nodeStats = []() -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"enrolled_citizens", 1}};
  };
  services.isConnected = [] { return false; };
  services.credentialHalt = [] { return std::optional<QString>(); };
  services.knownNodes = [] { return std::vector<sdk::MoxNodeEntry>{}; };
  services.tailscale = screens::TailscalePanelServices::real(this->services());
  NodeController& node = this->services().node;
  services.node = &node;
  NodeStatusScreen page(services);
  page.resize(ui::window::defaultWidth, ui::window::defaultHeight);
  page.show();
  FullNodeCard* card = page.fullNode();
  ASSERT_TRUE(node.isAvailable());
  ASSERT_TRUE(card->nodeSwitch()->isEnabled());
  EXPECT_FALSE(card->nodeSwitch()->isChecked());
  ASSERT_NE(card->reachModes(), nullptr);
  EXPECT_EQ(card->reachModes()->currentIndex(), 0);
  savePictures(&page, QStringLiteral("node_status-off"));

  card->nodeSwitch()->click();
  ASSERT_TRUE(until([&] { return node.running(); },
                                             30s));
  EXPECT_TRUE(card->nodeSwitch()->isChecked());
  EXPECT_TRUE(platform::Preferences::getBool(QStringLiteral("node_auto_run"), false));
  EXPECT_EQ(card->stateLineText(), QStringLiteral("Starting • joining the mesh…"));
  // What the node prints reaches the card: its name and its route.
  ASSERT_TRUE(until(
      [&] {
        return !node.nodeId().isEmpty() &&
               !node.route().isEmpty();
      },
      60s));
  pumpFor(100ms);
  QStringList texts;
  for (auto* label : card->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("This node: ") +
                             sdk::relayNickname(node.nodeId())))
      << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("Route: Direct — reachable from the internet")));
  savePictures(&page, QStringLiteral("node_status-running"));

  card->nodeSwitch()->click();
  ASSERT_TRUE(until([&] { return !node.running(); },
                                             10s));
  EXPECT_FALSE(card->nodeSwitch()->isChecked());
  EXPECT_FALSE(platform::Preferences::getBool(QStringLiteral("node_auto_run"), true));
  ASSERT_TRUE(until([] { return !sdk::NodeProcessRecord::running(); },
                                             30s));
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
