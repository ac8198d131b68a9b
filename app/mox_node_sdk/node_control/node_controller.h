#pragma once
// The installation's own full node: NodeController finds the node executable, starts it as a
// child of the app with the citizen's identity and the chosen reachability in its
// environment, records what it prints, announces it on the Mainline DHT, and stops it. Its
// state is a set of observable values (a getter and a change signal each) that the node
// status screen, the tray and the main shell follow; nothing else looks at the process.
//
// A node that already answers on this machine when the app starts is adopted: `running`
// without a process of ours. Every operation runs on the app's event loop.
//
// The owner of the services' state (AppRuntime) makes the one controller of the app and hands it
// out in its services context; its end ends the node processes it started. An operation still
// running then stops at its next step without touching the controller.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "node_control/node_output.h"
#include "platform/async_mutex.h"
#include "platform/lifeline.h"

namespace mox::sdk {

// How citizens reach the local node; stored as its index.
enum class ReachMode { Auto = 0, Tailscale = 1, StaticHost = 2 };

// "auto", "tailscale" or "staticHost".
QString reachModeName(ReachMode mode);

// The citizen's choice for the local node, as the node status screen stores it.
struct NodeChoice {
  bool autoRun = true;                    // node_auto_run (absent: true)
  ReachMode reachMode = ReachMode::Auto;  // node_reach_mode, clamped to 0..2 (absent: 0)
  std::optional<QString> staticHost;      // node_static_host
  static NodeChoice load();
  void save() const;
};

// Why `start` did not start the node; the text is for the citizen.
struct NodeControlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class NodeController : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kNotFoundText = "Bundled node not found (mox-node next to the app).";
  static constexpr const char* kNeedsHostText = "Static reachability needs a public host[:port].";
  static constexpr const char* kNoTailscaleText =
      "Tailscale Funnel is not available in this build.";
  static constexpr const char* kTailscaleSignedOutText =
      "Node not started — Tailscale Funnel is selected but you are not signed in to Tailscale. "
      "Sign in, then turn the node on. (Starting in \"auto\" instead would publish this "
      "computer's IP address, which is not reachable from outside.)";
  static constexpr const char* kNoStaticHostText =
      "Node not started — a fixed public address is selected but none has been entered. Add "
      "the host, then turn the node on.";

  // How long a node may take from launch until its dashboard answers before auto-start tries
  // once more; a first start makes keys and a certificate, which takes a while on slow disks.
  static constexpr std::chrono::milliseconds kStartupLimit{60'000};
  // The pause between stopping a node that did not come up and looking again.
  static constexpr std::chrono::milliseconds kRetrySettle{3'000};
  // A stopped node that has not ended after this long is killed.
  static constexpr std::chrono::milliseconds kStopGrace{10'000};
  // What endProcessesNow gives a node to shut down cleanly before it is killed.
  static constexpr std::chrono::milliseconds kExitGrace{5'000};
  static constexpr std::chrono::milliseconds kLaunchTimeout{10'000};
  static constexpr std::chrono::milliseconds kDhtPeriod{900'000};
  static constexpr std::chrono::milliseconds kTailscaleResetTimeout{25'000};

  // What the tailscale reach mode needs from the Tailscale integration. Without it that mode
  // cannot start.
  struct TailscaleHooks {
    std::function<QCoro::Task<bool>()> isLoggedIn;
    // The node's public host name; throws NodeControlError with the reason it failed.
    std::function<QCoro::Task<QString>()> startFunnel;
    // Where the program is looked for when it is not on the search path ("" for nowhere): the
    // stop resets Funnel through it.
    std::function<QString()> installedProgram;
  };

  NodeController();
  // Ends the processes it still holds (endProcessesNow).
  ~NodeController() override;
  NodeController(const NodeController&) = delete;
  NodeController& operator=(const NodeController&) = delete;

  // ---- observable values
  bool running() const { return _running; }
  const QString& statusLine() const { return _statusLine; }
  const QString& publicHost() const { return _publicHost; }
  bool reachVerified() const { return _reachVerified; }
  const QString& route() const { return _route; }
  const QString& publicIp() const { return _publicIp; }
  const QString& lanAddress() const { return _lanAddress; }
  const QString& nodeId() const { return _nodeId; }
  const QString& funnelEnableUrl() const { return _funnelEnableUrl; }
  const QString& tailscaleSignInUrl() const { return _tailscaleSignInUrl; }
  // Messages of the app about the node, and the Tailscale integration's links.
  void setStatusLine(const QString& value);
  void setFunnelEnableUrl(const QString& value);
  void setTailscaleSignInUrl(const QString& value);

  // True while the app holds the node process it started (not for an adopted node).
  bool holdsProcess() const { return _run != nullptr; }
  // When the held process was started; the uptime shown is now minus this.
  std::optional<QDateTime> startedAt() const { return _startedAt; }
  // Now minus startedAt; nothing for an adopted node or none.
  std::optional<std::chrono::milliseconds> uptime() const;
  // A node that answers here but that this app did not start (adopted at the app's start): the
  // app can neither stop it nor read what it prints.
  bool external() const { return _running && !_run; }

  // ---- start-on-login (the platform's autostart entry for this executable)
  // Throws NodeControlError with the reason the entry could not be made.
  QCoro::Task<void> enableAutostart();
  QCoro::Task<void> disableAutostart();
  bool isAutostartEnabled() const;

  // ---- operations
  // Starts the node unless one is held. Throws NodeControlError (node not found, no static
  // host, Tailscale failures, or the platform's reason when the program cannot be started).
  QCoro::Task<void> start(QString dataDir, ReachMode mode, QString citizenId,
                          std::optional<QString> staticHost);
  // Stops the held node (if any) and resets Tailscale Funnel. Never fails.
  QCoro::Task<void> stop();
  // Ends at once every node process this app started and still holds or is stopping: each is
  // asked to end, given kExitGrace, then killed. For the end of the app (or of a test's
  // services), when no event loop will run `stop`. An adopted node is not the app's and stays.
  void endProcessesNow();
  // Called once by the main shell after it has connected: adopts a node that already answers,
  // or starts one and waits for it to serve, trying once more when it does not. Never fails.
  QCoro::Task<void> maybeAutoStart(bool autoRun, ReachMode mode, QString citizenId,
                                   std::optional<QString> staticHost);
  static QString resolveDataDir();
  // The local node's answer to the probe (see probeLocalNode), or nothing.
  QCoro::Task<std::optional<json::Json>> nodeStatus();
  bool isAvailable() const { return _locate().has_value(); }
  static std::optional<QString> which(const QString& program);

  // ---- output, network info, DHT
  // One decoded output chunk of the held node.
  void record(const QString& chunk);
  void refreshNetworkInfo();
  bool dhtAnnouncing() const { return _dhtTimer != nullptr; }

  void setTailscaleHooks(TailscaleHooks hooks) { _tailscale = std::move(hooks); }

 Q_SIGNALS:
  void runningChanged(bool value);
  void statusLineChanged(const QString& value);
  void publicHostChanged(const QString& value);
  void reachVerifiedChanged(bool value);
  void routeChanged(const QString& value);
  void publicIpChanged(const QString& value);
  void lanAddressChanged(const QString& value);
  void nodeIdChanged(const QString& value);
  void funnelEnableUrlChanged(const QString& value);
  void tailscaleSignInUrlChanged(const QString& value);

 private:
  static std::optional<QString> _locate();
  void _startDhtAnnounce(ReachMode mode, const QString& host);
  void _stopDhtAnnounce();
  friend struct NodeControllerTestAccess;
  QCoro::Task<bool> _localNodeAlive();
  static bool _dhtCanExpress(ReachMode mode, const QString& host);

  struct Run;

  QCoro::Task<void> _start(QString dataDir, ReachMode mode, QString citizenId,
                           std::optional<QString> staticHost);
  void _onOutput(Run* run, const QByteArray& bytes, bool standardError);
  void _onFinished(Run* run, int exitCode);
  void _apply(const NodeReport& report);
  QCoro::Task<void> _beat();
  QCoro::Task<void> _resetFunnel();

  void setRunning(bool value);
  void setPublicHost(const QString& value);
  void setReachVerified(bool value);
  void setRoute(const QString& value);
  void setPublicIp(const QString& value);
  void setLanAddress(const QString& value);
  void setNodeId(const QString& value);

  bool _running = false;
  QString _statusLine;
  QString _publicHost;
  bool _reachVerified = false;
  QString _route;
  QString _publicIp;
  QString _lanAddress;
  QString _nodeId;
  QString _funnelEnableUrl;
  QString _tailscaleSignInUrl;

  std::shared_ptr<Run> _run;                    // the held process
  std::vector<std::shared_ptr<Run>> _retiring;  // stopped, not yet ended
  std::optional<QDateTime> _startedAt;
  std::unique_ptr<QTimer> _dhtTimer;
  TailscaleHooks _tailscale;
  platform::AsyncMutex _lifecycle;  // one start or stop at a time
  platform::Lifeline _lifeline;
};

}  // namespace mox::sdk
