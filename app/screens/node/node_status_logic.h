#pragma once
// The node status page's logic: the connected node's statistics (loaded when the page opens and
// every 30 s, three tries each, earlier figures kept when a later load fails), and the full-node
// card: the switch that starts and stops this computer's node, the reach mode and public host it
// hands to the node controller, and start-on-login.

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
#include "node/tailscale_panel.h"
#include "node/update_logic.h"
#include "node_control/node_controller.h"

namespace mox::screens {

struct NodeStatusServices {
  std::function<QCoro::Task<std::optional<json::Json>>()> nodeStats;
  std::function<bool()> isConnected;
  // Set when the node refused this device's key.
  std::function<std::optional<QString>()> credentialHalt;
  // The nodes discovery knows, fewest failures first.
  std::function<std::vector<sdk::MoxNodeEntry>()> knownNodes;
  std::chrono::milliseconds retryPause{1200};
  std::chrono::milliseconds refreshInterval{30'000};
  // The software updates card.
  UpdateServices updates = UpdateServices::real();
  TailscalePanelServices tailscale = TailscalePanelServices::real();

  static NodeStatusServices real();
};

class NodeStatusLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kStatsAttempts = 3;

  explicit NodeStatusLogic(NodeStatusServices services = NodeStatusServices::real(),
                           QObject* parent = nullptr);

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
};

}  // namespace mox::screens
