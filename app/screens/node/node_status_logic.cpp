/*
 * Feeds the node status page with the connected node's statistics and drives the local node
 * through its controller. Calls to the SDK go through a struct of std::function members, which
 * `real()` binds to the live SDK objects. Construction wires the signals and sets up the timer,
 * but loading begins with `start()`. The coroutines take a lifeline token before their first wait
 * and test it after waiting, because the object may be gone by then. State changes are announced
 * through `changed`, and listeners then read the new values from the getters.
 */
#include "node/node_status_logic.h"

#include <QDesktopServices>

#include <qcoro/qcorotimer.h>

#include "discovery/relay_entry.h"
#include "node_control/local_node.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "relay/relay_connector.h"
#include "requests/node_requests.h"

namespace mox::screens {

using platform::Preferences;
using sdk::NodeController;

// Stores a pointer to the controller inside `services`, so `services` must outlive any logic built
// from the result. The retry pause, refresh interval and update services keep their defaults from
// the struct.
NodeStatusServices NodeStatusServices::real(sdk::AppServices& services) {
  NodeStatusServices s;
  s.tailscale = TailscalePanelServices::real(services);
  s.node = &services.node;
  s.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  s.dashboardPort = [] { return sdk::LocalNodePorts::fromEnvironment().dashboard; };
  s.nodeStats = [] { return sdk::NodeRequests::getNodeStats(); };
  s.isConnected = [] { return sdk::RelayConnector::isConnected(); };
  s.credentialHalt = [] { return sdk::RelayConnector::credentialHalt(); };
  s.knownNodes = [] { return sdk::NodeDiscovery::all(); };
  s.session = [] {
    using sdk::RelayConnector;
    return NodeSession{RelayConnector::isConnected(), RelayConnector::connectionScheme(),
                       RelayConnector::currentRelayNickname(), RelayConnector::currentRelayId(),
                       RelayConnector::currentUrl()};
  };
  s.relayIdForIp = [](QString ip) { return sdk::RelayConnector::canonicalRelayIdForIp(ip); };
  // With `context` as the receiver, Qt drops the connection when that object is destroyed, so
  // `onConnected` may capture it.
  s.watchConnection = [](QObject* context, std::function<void()> onConnected) {
    QObject::connect(&sdk::RelayConnector::streams(), &sdk::RelayStreams::relayConnected, context,
                     std::move(onConnected));
  };
  return s;
}

// `_services` is declared first in the class, so it is already filled when `_autostart` and
// `_tailscale` read it. The `services` parameter has been moved from by then and must not be used.
NodeStatusLogic::NodeStatusLogic(NodeStatusServices services, QObject* parent)
    : QObject(parent),
      _services(std::move(services)),
      _autostart(_services.node->isAutostartEnabled()),
      _tailscale(new TailscalePanelLogic(_services.tailscale, this)) {
  _refresh.setInterval(_services.refreshInterval);
  connect(&_refresh, &QTimer::timeout, this, [this] { loadStats(); });
  // The connection card follows the session between loads.
  if (_services.watchConnection) _services.watchConnection(this, [this] { Q_EMIT changed(); });
  NodeController* node = _services.node;
  // A braced list needs elements of one type, so signals with different signatures need separate
  // loops. Each is chained straight to `changed`, which drops any arguments; listeners read the
  // getters instead.
  for (auto signal : {&NodeController::runningChanged, &NodeController::reachVerifiedChanged}) {
    connect(node, signal, this, &NodeStatusLogic::changed);
  }
  for (auto signal : {&NodeController::statusLineChanged, &NodeController::routeChanged,
                      &NodeController::nodeIdChanged, &NodeController::publicHostChanged,
                      &NodeController::funnelEnableUrlChanged,
                      &NodeController::tailscaleSignInUrlChanged}) {
    connect(node, signal, this, &NodeStatusLogic::changed);
  }
}

QString NodeStatusLogic::dashboardUrl() const {
  const quint16 port =
      _services.dashboardPort ? _services.dashboardPort() : sdk::LocalNodePorts{}.dashboard;
  return QStringLiteral("http://127.0.0.1:%1/dashboard").arg(port);
}

NodeSession NodeStatusLogic::session() const {
  return _services.session ? _services.session() : NodeSession{};
}

// The id for a row is the one the connection knows for the address, then the entry's own node id,
// then the bare IP. It serves only to derive a name when the entry has no nickname. An empty
// session URL marks no row as connected, and a row counts as failing from a fail count of 3, not
// 2.
std::vector<KnownNodeRow> NodeStatusLogic::knownNodeRows(size_t limit) const {
  const QString currentUrl = session().url;
  std::vector<KnownNodeRow> rows;
  for (const auto& entry : knownNodes()) {
    if (rows.size() >= limit) break;
    QString id = _services.relayIdForIp ? _services.relayIdForIp(entry.ip) : QString();
    if (id.isEmpty()) id = entry.nodeId;
    if (id.isEmpty()) id = entry.ip;
    rows.push_back({entry.nickname.isEmpty() ? sdk::relayNickname(id) : entry.nickname,
                    !currentUrl.isEmpty() && entry.wsUrl() == currentUrl, entry.failCount >= 3});
  }
  return rows;
}

nodefmt::StateLine NodeStatusLogic::stateLine() const {
  const NodeController& node = *_services.node;
  return nodefmt::stateLine(node.reachVerified(), node.route(), node.uptime());
}

void NodeStatusLogic::openFunnelApproval() {
  const QString link = funnelEnableUrl();
  if (!link.isEmpty() && _services.openUrl) _services.openUrl(QUrl(link));
}

// Loads at once because the timer first fires only after a full interval has passed.
void NodeStatusLogic::start() {
  loadStats();
  _refresh.start();
}

// Makes up to three tries and takes the first reply that is a non-empty JSON object; anything else
// counts as no answer. Figures from an earlier load stay in place on failure, and an error text is
// set only while there are none.
QCoro::Task<void> NodeStatusLogic::loadStats() {
  const auto alive = _lifeline.token();
  _loading = true;
  if (!_stats) _error.clear();
  Q_EMIT changed();
  std::optional<json::Json> reply;
  // Copies: the page (and its services) may go while a request waits.
  const auto nodeStats = _services.nodeStats;
  const auto retryPause = _services.retryPause;
  try {
    for (int attempt = 0; attempt < kStatsAttempts; ++attempt) {
      auto asking = nodeStats();
      auto answer = co_await std::move(asking);
      // After a wait, members may be touched only if the object still lives, hence this test
      // before anything else.
      if (!alive) co_return;
      if (answer && answer->is_object() && !answer->empty()) {
        reply = std::move(answer);
        break;
      }
      // No pause follows the last try: three tries at the default 1200 ms add 2.4 s of pauses.
      if (attempt + 1 < kStatsAttempts) {
        co_await QCoro::sleepFor(retryPause);
        if (!alive) co_return;
      }
    }
  } catch (const std::exception&) {
    // An exception ends the load at once, without using up the remaining tries.
    if (!alive) co_return;
    _loading = false;
    if (!_stats) _error = QStringLiteral("Could not reach node");
    Q_EMIT changed();
    co_return;
  }
  _loading = false;
  if (reply) {
    _stats = std::move(reply);
    _error.clear();
    _lastUpdatedMs = platform::Clock::nowMs();
  } else if (!_stats) {
    // Order matters here: a refused key is reported ahead of the connection state, since waiting
    // would not cure it. Only the presence of a halt is tested; its own text is not shown.
    if (_services.credentialHalt()) {
      _error = QStringLiteral(
          "This device is not holding the key enrolled for your Quendal ID, so the network will "
          "not accept it. Restore your wallet from your 12-word seed phrase to re-derive the "
          "correct key.");
    } else if (_services.isConnected()) {
      _error = QStringLiteral("Loading network statistics…");
    } else {
      _error = QStringLiteral("Connecting to a node…");
    }
  }
  Q_EMIT changed();
}

void NodeStatusLogic::setReachMode(sdk::ReachMode mode) {
  _reachMode = mode;
  Q_EMIT changed();
}

// The preferences are written before the controller is called, so the chosen setting is stored
// even if the start or stop then throws. The host is trimmed and copied up front, so later edits
// to the field do not reach a start already under way.
QCoro::Task<void> NodeStatusLogic::toggleFullNode(bool on) {
  const auto alive = _lifeline.token();
  NodeController& controller = *_services.node;
  const QString host = _staticHost.trimmed();
  try {
    if (on) {
      if (_switching) co_return;  // one start at a time: the switch shows off until it runs
      _switching = true;
      Q_EMIT changed();
      const QString citizenId = Preferences::getString(QStringLiteral("quendal_id"));
      Preferences::setBool(QStringLiteral("node_auto_run"), true);
      Preferences::setInt(QStringLiteral("node_reach_mode"), static_cast<int>(_reachMode));
      Preferences::setString(QStringLiteral("node_static_host"), host);
      auto starting = controller.start(NodeController::resolveDataDir(), _reachMode, citizenId,
                                       host);
      co_await std::move(starting);
    } else {
      // Read before the stop, so the notice reflects who had started the node when the switch was
      // turned.
      const bool external = controller.external();
      Preferences::setBool(QStringLiteral("node_auto_run"), false);
      auto stopping = controller.stop();
      co_await std::move(stopping);
      if (external && alive) {
        Q_EMIT notice(QStringLiteral("Node: the node serving here was started outside this app; "
                                     "it keeps running until it is stopped where it was started."),
                      false);
      }
    }
  } catch (const std::exception& e) {
    // A failure falls through to the code below, so `_switching` is cleared and the switch does
    // not stay stuck.
    if (alive) Q_EMIT notice(QStringLiteral("Node: ") + QString::fromUtf8(e.what()), true);
  }
  if (!alive) co_return;
  _switching = false;
  Q_EMIT changed();
}

QCoro::Task<void> NodeStatusLogic::toggleAutostart(bool enable) {
  const auto alive = _lifeline.token();
  NodeController& controller = *_services.node;
  try {
    if (enable) {
      co_await controller.enableAutostart();
    } else {
      co_await controller.disableAutostart();
    }
  } catch (const std::exception& e) {
    if (alive) Q_EMIT notice(QStringLiteral("Auto-start: ") + QString::fromUtf8(e.what()), true);
    co_return;
  }
  if (!alive) co_return;
  // Asks the controller again instead of storing `enable`, so the page shows the setting actually
  // in effect. After an exception this line is not reached and the former value stays.
  _autostart = controller.isAutostartEnabled();
  Q_EMIT changed();
}

}  // namespace mox::screens
