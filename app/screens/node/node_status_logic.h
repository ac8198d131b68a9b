#pragma once
// The node status page's logic: the connected node's statistics (loaded when the page opens and
// every 30 s, three tries each, earlier figures kept when a later load fails), and the full-node
// card: the switch that starts and stops this computer's node, the reach mode and public host it
// hands to the node controller, start-on-login, and the controller's values as the card shows
// them (every change of them is a `changed`).

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "discovery/node_discovery.h"
#include "node/node_format.h"
#include "node/tailscale_panel.h"
#include "node/update_logic.h"
#include "node_control/node_controller.h"
#include "platform/lifeline.h"
#include "runtime/app_services.h"

namespace mox::screens {

// The node this device's session is connected to, as the connection card shows it.
struct NodeSession {
  bool connected = false;
  QString scheme;    // "wss"
  QString nickname;  // the node's two-word name
  QString relayId;   // "" when unknown
  QString url;
};

// One row of the known nodes.
struct KnownNodeRow {
  QString name;
  bool connected = false;  // the session's node
  bool failing = false;    // three failures or more
};

struct NodeStatusServices {
  std::function<QCoro::Task<std::optional<json::Json>>()> nodeStats;
  std::function<bool()> isConnected;
  // Set when the node refused this device's key.
  std::function<std::optional<QString>()> credentialHalt;
  // The nodes discovery knows, fewest failures first.
  std::function<std::vector<sdk::MoxNodeEntry>()> knownNodes;
  // The session's node (none given: offline), the id the connection knows for an address, and
  // a watch that calls `onConnected` on every new connection while `context` lives.
  std::function<NodeSession()> session;
  std::function<QString(QString ip)> relayIdForIp;
  std::function<void(QObject* context, std::function<void()> onConnected)> watchConnection;
  std::chrono::milliseconds retryPause{1200};
  std::chrono::milliseconds refreshInterval{30'000};
  // The software updates card.
  UpdateServices updates = UpdateServices::real();
  TailscalePanelServices tailscale;
  // This installation's node (the services context's controller); never null.
  sdk::NodeController* node = nullptr;
  // Opens a link in the browser (the Funnel approval).
  std::function<void(const QUrl&)> openUrl;
  // The local node's operator dashboard port (none given: the node's default).
  std::function<quint16()> dashboardPort;

  static NodeStatusServices real(sdk::AppServices& services);
};

class NodeStatusLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kStatsAttempts = 3;

  explicit NodeStatusLogic(NodeStatusServices services, QObject* parent = nullptr);

  // ---- statistics
  const std::optional<json::Json>& stats() const { return _stats; }
  bool loading() const { return _loading; }
  // What the page says while it holds no statistics.
  QString error() const { return _error; }
  std::optional<qint64> lastUpdatedMs() const { return _lastUpdatedMs; }
  // Loads now and every refresh interval until the logic goes.
  void start();
  const NodeStatusServices& services() const { return _services; }
  QCoro::Task<void> loadStats();
  std::vector<sdk::MoxNodeEntry> knownNodes() const { return _services.knownNodes(); }
  NodeSession session() const;
  // The first `limit` known nodes as the page lists them.
  std::vector<KnownNodeRow> knownNodeRows(size_t limit) const;

  // ---- full node
  sdk::ReachMode reachMode() const { return _reachMode; }
  void setReachMode(sdk::ReachMode mode);
  QString staticHost() const { return _staticHost; }
  void setStaticHost(const QString& host) { _staticHost = host; }
  bool autostart() const { return _autostart; }
  // True from a switch-on until the node controller has answered.
  bool switching() const { return _switching; }
  QCoro::Task<void> toggleFullNode(bool on);
  QCoro::Task<void> toggleAutostart(bool enable);
  // The Tailscale block's state (install and sign-in from the full-node card).
  TailscalePanelLogic* tailscale() const { return _tailscale; }

  // ---- the node controller's values
  bool nodeRunning() const { return _services.node->running(); }
  // The node executable is there to be started.
  bool nodeAvailable() const { return _services.node->isAvailable(); }
  // Serving here, but started outside this app.
  bool nodeExternal() const { return _services.node->external(); }
  QString nodeRoute() const { return _services.node->route(); }
  QString nodeId() const { return _services.node->nodeId(); }
  QString publicHost() const { return _services.node->publicHost(); }
  // The local node's operator dashboard.
  QString dashboardUrl() const;
  // The node's last output line.
  QString nodeOutput() const { return _services.node->statusLine(); }
  // The link that turns Tailscale Funnel on ("" when none is pending).
  QString funnelEnableUrl() const { return _services.node->funnelEnableUrl(); }
  // The running node's state: reachability and uptime.
  nodefmt::StateLine stateLine() const;
  void openFunnelApproval();

 Q_SIGNALS:
  void changed();
  // A short message for the page's notice ("Node: …", "Auto-start: …").
  void notice(const QString& text, bool failure);

 private:
  NodeStatusServices _services;
  std::optional<json::Json> _stats;
  bool _loading = true;
  QString _error;
  std::optional<qint64> _lastUpdatedMs;
  QTimer _refresh;

  sdk::ReachMode _reachMode = sdk::ReachMode::Auto;
  QString _staticHost;
  bool _autostart = false;
  bool _switching = false;
  TailscalePanelLogic* _tailscale;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
