/*
 * Runs the local node as a child process and turns what it prints into observable values. start
 * and stop take turns on one mutex: start launches the process, connects its signals and begins
 * the DHT announcements, and stop moves the process from _run to _retiring, where it stays until
 * it reports its end. Output goes through a decoder kept per process and stream into a NodeReport,
 * whose fields return through the setters. Coroutines that use members after a co_await first
 * check a lifeline token, because the controller may have been destroyed meanwhile.
 */
#include "node_control/node_controller.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <utility>

#include <qcoro/qcorotimer.h>

#include "discovery/mainline_dht.h"
#include "node_control/local_node.h"
#include "node_control/network_info.h"
#include "node_control/node_records.h"
#include "platform/autostart.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/program_finder.h"

namespace mox::sdk {
namespace {

using platform::Preferences;

constexpr const char* kTag = "NODE";

// Tests only the shape, four dotted groups of one to three digits; the groups have no range check.
const QRegularExpression& ipv4Pattern() {
  static const QRegularExpression pattern(
      QStringLiteral("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$"));
  return pattern;
}

// Stores before it emits, so a slot that reads the getter already sees the new value. An equal
// value emits nothing, so callers may set a value again without waking the listeners.
template <class T, class Signal>
void assign(NodeController* owner, T& member, const T& value, Signal changed) {
  if (member == value) return;
  member = value;
  Q_EMIT(owner->*changed)(member);
}

}  // namespace

struct NodeController::Run {
  std::unique_ptr<platform::ChildProcess> process;
  std::unique_ptr<QFile> log;
  // Decoding is stateful: a UTF-8 character cut off at the end of one read is completed by the
  // next. With one decoder for both streams, bytes of the other stream could land inside such a
  // character.
  QStringDecoder standardOutput{QStringDecoder::Utf8};
  QStringDecoder standardError{QStringDecoder::Utf8};

  // The process object may be inside one of its own signals: let the loop delete it.
  void release() {
    if (process) process.release()->deleteLater();
  }
};

QString reachModeName(ReachMode mode) {
  switch (mode) {
    case ReachMode::Tailscale:
      return QStringLiteral("tailscale");
    case ReachMode::StaticHost:
      return QStringLiteral("staticHost");
    case ReachMode::Auto:
      break;
  }
  return QStringLiteral("auto");
}

NodeChoice NodeChoice::load() {
  NodeChoice choice;
  choice.autoRun = Preferences::getBool(QStringLiteral("node_auto_run"), true);
  const qint64 index = Preferences::getInt(QStringLiteral("node_reach_mode"), 0);
  // A stored number outside the enum is pulled to its nearest end: 7 becomes 2 (StaticHost), -1
  // becomes 0 (Auto).
  choice.reachMode = static_cast<ReachMode>(std::clamp<qint64>(index, 0, 2));
  // The presence of the key carries meaning: without it staticHost stays unset, and save() keeps
  // this by removing the key instead of writing an empty text.
  if (Preferences::contains(QStringLiteral("node_static_host"))) {
    choice.staticHost = Preferences::getString(QStringLiteral("node_static_host"));
  }
  return choice;
}

void NodeChoice::save() const {
  Preferences::setBool(QStringLiteral("node_auto_run"), autoRun);
  Preferences::setInt(QStringLiteral("node_reach_mode"), static_cast<int>(reachMode));
  if (staticHost) {
    Preferences::setString(QStringLiteral("node_static_host"), *staticHost);
  } else {
    Preferences::remove(QStringLiteral("node_static_host"));
  }
}

NodeController::NodeController() = default;

// The lifeline ends first, so that an operation still suspended finds its token dead when it
// resumes and leaves the members alone.
NodeController::~NodeController() {
  _lifeline.end();
  endProcessesNow();
}

// ---- observable values

void NodeController::setRunning(bool value) {
  assign(this, _running, value, &NodeController::runningChanged);
}
void NodeController::setStatusLine(const QString& value) {
  assign(this, _statusLine, value, &NodeController::statusLineChanged);
}
void NodeController::setPublicHost(const QString& value) {
  assign(this, _publicHost, value, &NodeController::publicHostChanged);
}
void NodeController::setReachVerified(bool value) {
  assign(this, _reachVerified, value, &NodeController::reachVerifiedChanged);
}
void NodeController::setRoute(const QString& value) {
  assign(this, _route, value, &NodeController::routeChanged);
}
void NodeController::setPublicIp(const QString& value) {
  assign(this, _publicIp, value, &NodeController::publicIpChanged);
}
void NodeController::setLanAddress(const QString& value) {
  assign(this, _lanAddress, value, &NodeController::lanAddressChanged);
}
void NodeController::setNodeId(const QString& value) {
  assign(this, _nodeId, value, &NodeController::nodeIdChanged);
}
void NodeController::setFunnelEnableUrl(const QString& value) {
  assign(this, _funnelEnableUrl, value, &NodeController::funnelEnableUrlChanged);
}
void NodeController::setTailscaleSignInUrl(const QString& value) {
  assign(this, _tailscaleSignInUrl, value, &NodeController::tailscaleSignInUrlChanged);
}

// ---- locating and probing

std::optional<QString> NodeController::_locate() {
  return locateNodeExecutable();
}

std::optional<QString> NodeController::which(const QString& program) {
  const auto path = platform::programFinder()->find(program);
  if (!path || path->isEmpty() || !QFileInfo::exists(*path)) return std::nullopt;
  return path;
}

QString NodeController::resolveDataDir() {
  return nodeDataDir();
}

QCoro::Task<std::optional<json::Json>> NodeController::nodeStatus() {
  auto probing = probeLocalNode(LocalNodePorts::fromEnvironment().dashboard);
  co_return co_await std::move(probing);
}

// An exception from the probe counts as no node answering, so maybeAutoStart can go on to launch
// one.
QCoro::Task<bool> NodeController::_localNodeAlive() {
  try {
    auto probing = nodeStatus();
    const auto status = co_await std::move(probing);
    co_return status.has_value();
  } catch (const std::exception&) {
    co_return false;
  }
}

// ---- start and stop

QCoro::Task<void> NodeController::start(QString dataDir, ReachMode mode, QString citizenId,
                                        std::optional<QString> staticHost) {
  // Taken before waiting for the lock, since the controller may be destroyed while this call is
  // queued.
  const auto alive = _lifeline.token();
  auto locking = _lifecycle.lock();
  auto guard = co_await std::move(locking);
  // Tested under the lock: another start may have launched a node while this one waited. A held
  // node keeps running with the settings it was started with, and the new arguments are ignored.
  if (!alive || _run) co_return;
  auto starting = _start(std::move(dataDir), mode, std::move(citizenId), std::move(staticHost));
  co_await std::move(starting);
}

// Must run with _lifecycle held and _run empty. The refusals below are thrown before _run is
// assigned, so no process is held after them; when the launch itself fails, publicHost has already
// been set.
QCoro::Task<void> NodeController::_start(QString dataDir, ReachMode mode, QString citizenId,
                                         std::optional<QString> staticHost) {
  const auto executable = _locate();
  if (!executable) throw NodeControlError(kNotFoundText);

  // Stays empty in Auto mode, and is passed on like that to publicHost, the environment and the
  // log header.
  QString host;
  if (mode == ReachMode::StaticHost) {
    host = staticHost.value_or(QString()).trimmed();
    if (host.isEmpty()) throw NodeControlError(kNeedsHostText);
  } else if (mode == ReachMode::Tailscale) {
    if (!_tailscale.startFunnel) throw NodeControlError(kNoTailscaleText);
    const auto alive = _lifeline.token();
    auto funnel = _tailscale.startFunnel();
    host = co_await std::move(funnel);
    if (!alive) co_return;
  }
  setPublicHost(host);

  platform::ProcessRequest request(*executable, {}, std::nullopt, kLaunchTimeout,
                                   QFileInfo(*executable).absolutePath());
  request.environment =
      nodeEnvironment(QProcessEnvironment::systemEnvironment(), citizenId, dataDir, host);
  // Shared, because the Run moves between _run and _retiring, the kill timer in stop() watches it
  // through a weak pointer, and maybeAutoStart keeps a copy while it waits.
  auto run = std::make_shared<Run>();
  try {
    run->process = platform::processRunner()->start(request);
  } catch (const std::exception& e) {
    throw NodeControlError(e.what());
  }
  // Assigned before setRunning(true): a listener that asks external() during the signal would
  // otherwise take this node for an adopted one.
  _run = run;
  _startedAt = QDateTime::currentDateTime();
  // Removed again by pid when the process ends, in _onFinished or endProcessesNow.
  NodeProcessRecord::write({run->process->pid(), *executable, dataDir, platform::Clock::nowMs()});
  setRunning(true);
  // Clears what an earlier node reported. In Tailscale mode the route is set in advance, and the
  // node's "Reachability:" lines then leave it as it is. The status line and node id stay until
  // the new node prints its own.
  setReachVerified(false);
  setRoute(mode == ReachMode::Tailscale ? QString::fromLatin1(kTailscaleFunnelRoute) : QString());
  setPublicIp({});
  refreshNetworkInfo();

  run->log = NodeLog::open(
      {dataDir, host, QStringLiteral("ReachMode.") + reachModeName(mode), *executable});
  // The raw pointer tells the handlers which run a signal belongs to. It stays valid while output
  // arrives, as _run or _retiring keeps the Run until _onFinished. A captured shared_ptr would
  // form a cycle, with the Run owning the process whose connection owns the Run.
  Run* raw = run.get();
  connect(run->process.get(), &platform::ChildProcess::output, this,
          [this, raw](const QByteArray& bytes, bool standardError) {
            _onOutput(raw, bytes, standardError);
          });
  connect(run->process.get(), &platform::ChildProcess::finished, this,
          [this, raw](int exitCode, bool) { _onFinished(raw, exitCode); });
  _startDhtAnnounce(mode, host);
}

void NodeController::_onOutput(Run* run, const QByteArray& bytes, bool standardError) {
  // Decoded before anything can return early, so the decoder sees every byte of its stream in
  // order.
  const QString chunk = (standardError ? run->standardError : run->standardOutput)(bytes);
  // The held node's lines are what the values describe; a stopped node's last words count
  // only while no newer node has been started.
  const bool current = _run.get() == run || (!_run && !_retiring.empty());
  // Starts from the present values, so that fields the chunk does not mention come back unchanged
  // and emit nothing in _apply.
  NodeReport report{_statusLine, _nodeId, _route, _publicIp, _reachVerified};
  if (!recordOutputChunk(report, chunk)) return;
  // A retiring run still writes to its own log, even when a newer node owns the observable values.
  NodeLog::append(run->log.get(), chunk);
  if (current) _apply(report);
}

// Takes the same path as _onOutput for text that is already decoded. Without a held process the
// values still change, but nothing is logged.
void NodeController::record(const QString& chunk) {
  NodeReport report{_statusLine, _nodeId, _route, _publicIp, _reachVerified};
  if (!recordOutputChunk(report, chunk)) return;
  if (_run) NodeLog::append(_run->log.get(), chunk);
  _apply(report);
}

void NodeController::_apply(const NodeReport& report) {
  setStatusLine(report.statusLine);
  setNodeId(report.nodeId);
  setRoute(report.route);
  setPublicIp(report.publicIp);
  setReachVerified(report.reachVerified);
}

// Handles both kinds of ending. A run still in _run ended by itself, so the running state is
// cleared here. A run in _retiring was stopped and stop() has already cleared that state; it may
// since describe a newer node, so the old run is only dropped from the list. The pid is read
// before release(), which gives up the process pointer.
void NodeController::_onFinished(Run* run, int exitCode) {
  NodeLog::close(std::move(run->log), exitCode);
  if (run->process) NodeProcessRecord::removeIf(run->process->pid());
  run->release();
  if (_run.get() == run) {
    // May free the Run, unless maybeAutoStart still holds its copy; run must not be dereferenced
    // after this.
    _run.reset();
    _startedAt.reset();
    setRunning(false);
    _stopDhtAnnounce();
    return;
  }
  std::erase_if(_retiring, [run](const std::shared_ptr<Run>& r) { return r.get() == run; });
}

// Asks the process to end but does not wait for it: running turns false at once, and _onFinished
// does the cleanup later. The Funnel reset and the clearing of publicHost also happen when no
// process is held.
QCoro::Task<void> NodeController::stop() {
  const auto alive = _lifeline.token();
  auto locking = _lifecycle.lock();
  auto guard = co_await std::move(locking);
  if (!alive) co_return;
  _stopDhtAnnounce();
  // Empties _run, so the next start can launch a new node while this one is still shutting down.
  std::shared_ptr<Run> run = std::move(_run);
  _startedAt.reset();
  setRunning(false);
  if (run && run->process) {
    run->process->terminate();
    _retiring.push_back(run);
    // A node that ignores the request must not keep the ports for ever.
    QTimer::singleShot(kStopGrace, this, [this, weak = std::weak_ptr<Run>(run)] {
      const auto late = weak.lock();
      // A Run that ended in time is gone, has no process any more or has left _retiring, and then
      // nothing is killed. The weak pointer keeps the timer from prolonging its life.
      if (late && late->process &&
          std::find(_retiring.begin(), _retiring.end(), late) != _retiring.end()) {
        late->process->kill();
      }
    });
  }
  auto resetting = _resetFunnel();
  co_await std::move(resetting);
  if (!alive) co_return;
  setPublicHost({});
  setFunnelEnableUrl({});
}

// Blocking counterpart of stop(): it takes the held and the retiring runs into one local list and
// waits for them here. A node can use up kExitGrace twice, before and after the kill, so two nodes
// that ignore the request may take up to 4 × 5 s = 20 s.
void NodeController::endProcessesNow() {
  _stopDhtAnnounce();
  if (_run) _retiring.push_back(std::move(_run));
  std::vector<std::shared_ptr<Run>> ending = std::exchange(_retiring, {});
  std::erase_if(ending, [](const std::shared_ptr<Run>& run) { return !run->process; });
  // Asked together, so that they shut down side by side.
  for (const auto& run : ending) {
    // Cuts the connections to _onOutput and _onFinished. Otherwise _onFinished would run inside
    // the wait below and do the same cleanup, including release(), while this loop still uses the
    // process.
    run->process->disconnect(this);
    run->process->terminate();
  }
  for (const auto& run : ending) {
    const qint64 pid = run->process->pid();
    QObject scope;  // the exit code arrives while waiting, or not at all
    int exitCode = -1;
    connect(run->process.get(), &platform::ChildProcess::finished, &scope,
            [&exitCode](int code, bool) { exitCode = code; });
    if (!run->process->waitForFinished(kExitGrace)) {
      run->process->kill();
      run->process->waitForFinished(kExitGrace);
    }
    NodeLog::close(std::move(run->log), exitCode);
    NodeProcessRecord::removeIf(pid);
    // Deleted directly and not through release(), since deleteLater needs an event loop and none
    // may run any more.
    run->process.reset();
  }
  _startedAt.reset();
  // Quietly: whoever listened may already be gone.
  _running = false;
}

QCoro::Task<void> NodeController::_resetFunnel() {
  // Whatever the reach mode was: a Funnel left open would publish a port nobody serves.
  std::optional<QString> tailscale = which(QStringLiteral("tailscale"));
  // The hook is asked only when the search path has no such program. An empty answer fails the
  // existence test below, and the reset is skipped.
  if (!tailscale && _tailscale.installedProgram) tailscale = _tailscale.installedProgram();
  if (!tailscale || !QFileInfo::exists(*tailscale)) co_return;
  // A failed reset is swallowed, so that stop() still goes on to clear the public host and the
  // Funnel link.
  try {
    auto running = platform::processRunner()->run(
        platform::ProcessRequest(*tailscale, {QStringLiteral("funnel"), QStringLiteral("reset")},
                                 std::nullopt, kTailscaleResetTimeout));
    co_await std::move(running);
  } catch (const std::exception&) {
  }
}

// Probes before it launches, so a node that already answers is adopted and no second one competes
// for its ports. With no such node, it checks the mode's needs, starts, waits for the dashboard
// and retries once.
QCoro::Task<void> NodeController::maybeAutoStart(bool autoRun, ReachMode mode, QString citizenId,
                                                 std::optional<QString> staticHost) {
  if (!autoRun || citizenId.isEmpty() || _running || _run || !isAvailable()) co_return;
  const auto alive = _lifeline.token();
  auto probing = _localNodeAlive();
  const bool answering = co_await std::move(probing);
  if (!alive) co_return;
  if (answering) {
    setRunning(true);  // adopted: a node of an earlier run, or one started elsewhere
    co_return;
  }
  try {
    const QString dataDir = resolveDataDir();
    if (mode == ReachMode::Tailscale) {
      // start() would throw in these cases too, but the catch below discards the text. Checking
      // here puts the reason on the status line, where the citizen can read it.
      bool signedIn = false;
      if (_tailscale.isLoggedIn) {
        auto asking = _tailscale.isLoggedIn();
        signedIn = co_await std::move(asking);
        if (!alive) co_return;
      }
      if (!signedIn) {
        // A missing hook means there is no Tailscale integration; a hook that answers false means
        // the citizen is signed out. Each has its own text.
        setStatusLine(
            QString::fromUtf8(_tailscale.isLoggedIn ? kTailscaleSignedOutText : kNoTailscaleText));
        setRunning(false);
        co_return;
      }
    }
    if (mode == ReachMode::StaticHost && staticHost.value_or(QString()).trimmed().isEmpty()) {
      setStatusLine(QString::fromUtf8(kNoStaticHostText));
      setRunning(false);
      co_return;
    }
    auto first = start(dataDir, mode, citizenId, staticHost);
    co_await std::move(first);
    if (!alive) co_return;
    // A node that is still making its keys is not a failed node: wait for it to serve, or
    // to end, rather than a fixed moment.
    const auto run = _run;
    // The wait ends early once _run is no longer the run started here, because it exited, was
    // stopped or was replaced; a null run ends it too. alive is tested first, as _run may be read
    // only while the controller exists.
    auto serving = waitUntilServing(LocalNodePorts::fromEnvironment().dashboard, kStartupLimit,
                                    [this, run, alive] { return alive && _run == run && run; });
    const bool served = co_await std::move(serving);
    if (!alive || served) co_return;
    // One retry: stop what is held, pause for 3 s, then probe again, since a node may have begun
    // to answer in the meantime and is then adopted.
    auto stopping = stop();
    co_await std::move(stopping);
    co_await QCoro::sleepFor(kRetrySettle);
    if (!alive) co_return;
    auto again = _localNodeAlive();
    const bool adopted = co_await std::move(again);
    if (!alive) co_return;
    if (adopted) {
      setRunning(true);
      co_return;
    }
    // The last attempt: whether this node comes to serve is not waited for, as nothing would
    // follow from it.
    auto second = start(dataDir, mode, citizenId, staticHost);
    co_await std::move(second);
  } catch (const std::exception&) {
    // Auto-start is a convenience: the node status screen offers the switch.
  }
}

std::optional<std::chrono::milliseconds> NodeController::uptime() const {
  if (!_startedAt) return std::nullopt;
  return std::chrono::milliseconds(_startedAt->msecsTo(QDateTime::currentDateTime()));
}

// ---- start-on-login

QCoro::Task<void> NodeController::enableAutostart() {
  const auto entry = platform::autostart();
  try {
    // Symbolic links are resolved, so the entry names the real executable and does not depend on a
    // link that may later change.
    co_await entry->enable(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
  } catch (const platform::AutostartError& e) {
    throw NodeControlError(e.what());
  }
}

QCoro::Task<void> NodeController::disableAutostart() {
  const auto entry = platform::autostart();
  co_await entry->disable();
}

bool NodeController::isAutostartEnabled() const {
  return platform::autostart()->isEnabled();
}

// ---- network info and DHT

void NodeController::refreshNetworkInfo() {
  setLanAddress(pickLanAddress(listInterfaces()));
}

bool NodeController::_dhtCanExpress(ReachMode mode, const QString& host) {
  switch (mode) {
    case ReachMode::Auto:
      return true;
    case ReachMode::Tailscale:
      return false;
    case ReachMode::StaticHost:
      return ipv4Pattern().match(host.section(QLatin1Char(':'), 0, 0).trimmed()).hasMatch();
  }
  return false;
}

// Drops the old timer first, so two never run together, and dhtAnnouncing() is false when this
// mode or host cannot be announced.
void NodeController::_startDhtAnnounce(ReachMode mode, const QString& host) {
  _stopDhtAnnounce();
  if (!_dhtCanExpress(mode, host)) {
    platform::diag(QString::fromLatin1(kTag),
                   QStringLiteral("Not announcing to the DHT — this node is reached by name (%1), "
                                  "which a DHT entry cannot carry. It stays discoverable through "
                                  "the pool.")
                       .arg(reachModeName(mode)));
    return;
  }
  // Announces at once, because the timer fires for the first time only after a whole period of
  // 900,000 ms, or 15 minutes.
  _beat();
  _dhtTimer = std::make_unique<QTimer>();
  _dhtTimer->setInterval(kDhtPeriod);
  connect(_dhtTimer.get(), &QTimer::timeout, this, [this] { _beat(); });
  _dhtTimer->start();
}

// dhtAnnouncing() looks at this pointer, so the reset both ends the beats and changes its answer.
// An announcement already under way is not cancelled.
void NodeController::_stopDhtAnnounce() {
  _dhtTimer.reset();
}

// The callers do not await this task, so failures are handled here: they are logged, and the timer
// tries again next period. No member is used after the await, so no lifeline token is needed.
QCoro::Task<void> NodeController::_beat() {
  try {
    // The mesh port the node listens on, as its SYNC_PORT sets it.
    auto announcing = DhtDiscovery::announce(LocalNodePorts::fromEnvironment().mesh);
    co_await std::move(announcing);
  } catch (const std::exception& e) {
    platform::diag(QString::fromLatin1(kTag),
                   QStringLiteral("DHT announce skipped: ") + QString::fromUtf8(e.what()));
  }
}


}  // namespace mox::sdk
