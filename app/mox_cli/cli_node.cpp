// node: look at, start and stop the full node of this installation.
//
// `node on` starts the node detached, so it keeps serving after the command ends, and records
// its process; `node off` stops that recorded process and nothing else, whatever else listens
// on the node's ports.

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>

#include "mox_cli/cli_client.h"
#include "mox_cli/mox_cli.h"
#include "node_control/local_node.h"
#include "node_control/node_records.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/qt_text.h"

namespace mox::cli {
namespace {

using json::Json;
using platform::Preferences;
using sdk::LocalNodePorts;
using sdk::NodeLog;
using sdk::NodeProcessRecord;

// Shows, starts and stops the full node on this machine. Whether a node is alive is decided by
// probing its dashboard port, while status also asks a node for statistics over a CliWS
// connection. Starting launches the executable detached, writes a process record and then waits
// for the node to serve. That record is the link between separate runs of the command: it prevents
// a second start and tells the stop command which process to end. Ports come from the environment
// through LocalNodePorts.
constexpr int kStatsWaitSeconds = 10;
// How long `node on` waits for the started node to serve; a first start makes the node's keys
// and certificate, which takes a while on a slow or busy machine.
constexpr std::chrono::milliseconds kServingLimit{30'000};
// Applies to launching the process only; the wait for the node to serve has its own, longer limit
// above.
constexpr std::chrono::milliseconds kLaunchTimeout{10'000};
// Number of log lines shown when the node exits during start-up; the advice about low ports is
// searched for in the same lines.
constexpr int kLastLines = 12;

using platform::toStd;

std::string port(std::uint16_t value) {
  return std::to_string(value);
}

// A member of the statistics as text: "—" when absent.
std::string valueText(const Json& reply, const char* member) {
  const auto* value = json::find(reply, member);
  if (!value || value->is_null()) return "—";
  if (value->is_string()) return cleanRemote(value->get<std::string>());
  return cleanRemote(value->dump());
}

// What to do when the node could not have a port below 1024 (an ordinary Linux user may not
// bind those), read from its last lines; nothing for any other failure.
std::optional<std::string> lowPortAdvice(const QStringList& lines, const LocalNodePorts& ports,
                                         const QString& executable) {
  static const QRegularExpression refused(
      QStringLiteral(R"(cannot listen on (?:port |\S+:)(\d+)\b.*Permission denied)"));
  for (const QString& line : lines) {
    const auto match = refused.match(line);
    if (!match.hasMatch()) continue;
    const int number = match.captured(1).toInt();
    // A number of 1024 or more was refused for some other reason, and 0 stands for text that toInt
    // could not convert; neither fits the advice.
    if (number <= 0 || number >= 1024) continue;
    // Matches the number with the configured ports to name the variable to change. What is none of
    // the first three is attributed to MOX_HTTP_PORT.
    const char* variable = number == ports.citizen     ? "MOX_PORT"
                           : number == ports.mesh      ? "SYNC_PORT"
                           : number == ports.dashboard ? "DASHBOARD_PORT"
                                                       : "MOX_HTTP_PORT";
    // The example port is the refused one plus 8000, so 443 gives 8443; with inputs below 1024 it
    // is always above the privileged range.
    return "Port " + std::to_string(number) + " needs privileges this user does not have: set " +
           variable + " to a port above 1024 (for example " + variable + "=" +
           std::to_string(8000 + number) +
           "), or let the node bind low ports: sudo setcap cap_net_bind_service=+ep " +
           toStd(executable);
  }
  return std::nullopt;
}

// Splits seconds into hours, minutes and seconds: 3725 gives "1h 2m 5s", from 3725 / 3600 = 1,
// then 125 / 60 = 2 and 3725 % 60 = 5. Hours are not folded into days, and a negative value counts
// as 0.
std::string uptimeText(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(0, seconds);
  return std::to_string(seconds / 3600) + "h " + std::to_string(seconds % 3600 / 60) + "m " +
         std::to_string(seconds % 60) + "s";
}

}  // namespace

// Any answer from the dashboard port counts as alive. A node that is still starting gives false
// here, so a caller that must not start a second one has to look at the process record as well.
QCoro::Task<bool> MoxCLI::_localNodeAlive() {
  auto probing = sdk::probeLocalNode(LocalNodePorts::fromEnvironment().dashboard);
  const auto answer = co_await std::move(probing);
  co_return answer.has_value();
}

std::optional<QString> MoxCLI::_locateBundledNode() {
  return sdk::locateNodeExecutable();
}

// The words start and stop are aliases of on and off, and no word at all means status.
QCoro::Task<int> MoxCLI::_cmdNode(Args args, bool json) {
  const QStringList words = restWords(args);
  const QString operand = words.isEmpty() ? QStringLiteral("status") : words.first();
  if (operand == QLatin1String("status")) {
    auto showing = _cmdNodeStatus(args, json);
    co_return co_await std::move(showing);
  }
  if (operand == QLatin1String("on") || operand == QLatin1String("start")) {
    auto starting = _cmdNodeOn(args, json);
    co_return co_await std::move(starting);
  }
  if (operand == QLatin1String("off") || operand == QLatin1String("stop")) {
    auto stopping = _cmdNodeOff(json);
    co_return co_await std::move(stopping);
  }
  _err("Usage: node <status|on|off>", json);
  co_return 1;
}

// Answers two separate questions: whether a node runs on this machine, and whether the queried
// node can be reached. With --node the second may concern a different machine, so the two can
// differ. The exit code follows reachability alone.
QCoro::Task<int> MoxCLI::_cmdNodeStatus(Args args, bool json) {
  const auto ports = LocalNodePorts::fromEnvironment();
  QString url = optionText(args, "node").trimmed();
  if (url.isEmpty()) url = QStringLiteral("wss://127.0.0.1:%1").arg(ports.citizen);
  auto checking = _localNodeAlive();
  const bool local = co_await std::move(checking);

  CliWS client(_clock);
  bool reachable = false;
  std::string unreachableBecause;
  std::optional<Json> stats;
  try {
    auto connecting = client.connect(url);
    co_await std::move(connecting);
    Json request{{"type", "NETWORK_STATS"},
                 {"quendal_id", toStd(Preferences::getString(QStringLiteral("quendal_id")))}};
    auto asking = client.sendAndWait(request, {"NODE_STATS_RESULT"}, kStatsWaitSeconds);
    stats = co_await std::move(asking);
    // Set once the exchange ended without an exception, even when the statistics did not arrive in
    // time. A node can thus be reachable while its statistics are null.
    reachable = true;
  } catch (const std::exception& e) {
    reachable = false;
    // The text of the exception may contain words from the other side, so it is cleaned here once
    // for both outputs.
    unreachableBecause = cleanRemote(std::string_view(e.what()));
  }
  // Awaited after the handler, where co_await is allowed again, so a failed connection is closed
  // as well.
  auto closing = client.close();
  co_await std::move(closing);

  if (json) {
    Json answer{{"local_node_running", local},
                {"reachable", reachable},
                {"url", toStd(url)},
                {"stats", stats ? *stats : Json(nullptr)}};
    // The error member exists only when the node was unreachable; statistics that merely timed out
    // leave it out.
    if (!reachable) answer["error"] = unreachableBecause;
    outJson(answer);
    co_return reachable ? 0 : 1;
  }
  out("local full node : " + (local ? "RUNNING (dashboard :" + port(ports.dashboard) + " up)"
                                    : std::string("not running")));
  out("queried         : " + toStd(url) + "  (" + (reachable ? "reachable" : "UNREACHABLE") + ")");
  if (!reachable) out("reason          : " + unreachableBecause);
  if (stats) {
    // Cleaned first and shortened to 16 characters afterwards, so that the cut is made in the text
    // that is really shown.
    const QString nodeId = QString::fromStdString(cleanRemote(json::getString(*stats, "node_id")));
    out("node id         : " + toStd(nodeId.left(16)) + "…");
    out("version         : " + valueText(*stats, "version"));
    out("connected clients: " + valueText(*stats, "connected_citizens") +
        "   <-- citizens served right now");
    out("peer nodes      : " + valueText(*stats, "peer_count"));
    out("enrolled citizens: " + valueText(*stats, "enrolled_citizens"));
    out("uptime          : " + uptimeText(json::getInt(*stats, "uptime_sec", 0)));
    out("MOX circulation : " + fmtMox(json::getInt(*stats, "total_mox_seeds", 0)) + " MOX");
    out("transfers 24h   : " + valueText(*stats, "transfers_24h"));
    out("operator id     : " + valueText(*stats, "operator_id"));
  }
  co_return reachable ? 0 : 1;
}

// Ends in one of three ways: the node serves, it has exited, or it still runs without serving when
// the time is up. Only the first exits with 0, but the last leaves the process and its record in
// place, so a later status or off can deal with it.
QCoro::Task<int> MoxCLI::_cmdNodeOn(Args args, bool json) {
  const auto ports = LocalNodePorts::fromEnvironment();
  auto checking = _localNodeAlive();
  const bool alive = co_await std::move(checking);
  // A node of ours that is still starting does not answer yet, but must not get a twin.
  if (alive || NodeProcessRecord::running()) {
    // A node that is already there is a success, so scripts can repeat the command without harm.
    if (json) {
      outJson(Json{{"ok", true}, {"already_running", true}});
    } else {
      out("Full node already running (dashboard :" + port(ports.dashboard) + ").");
    }
    co_return 0;
  }
  const auto executable = _locateBundledNode();
  if (!executable) {
    _err("Bundled node runtime not found next to this executable.", json);
    co_return 1;
  }
  QString dataDir = optionText(args, "data").trimmed();
  if (dataDir.isEmpty()) dataDir = sdk::nodeDataDir();
  // Made absolute against the directory of this command, because the node is started in the
  // directory of its executable and would resolve a relative path there.
  dataDir = QFileInfo(dataDir).absoluteFilePath();

  NodeLog::open({dataDir, {}, QStringLiteral("ReachMode.auto"), *executable});
  // Remembers where the log ends before the launch, so that the lines shown after a failure come
  // from this start and not from an earlier one.
  const qint64 logFrom = QFileInfo(NodeLog::path()).size();
  platform::ProcessRequest request(*executable, {}, std::nullopt, kLaunchTimeout,
                                   QFileInfo(*executable).absolutePath());
  request.environment =
      sdk::nodeEnvironment(QProcessEnvironment::systemEnvironment(),
                           Preferences::getString(QStringLiteral("quendal_id")).trimmed(), dataDir);
  // The output of the node goes to the log file, which is where the lines for the failure report
  // are read from.
  request.outputFile = NodeLog::path();
  const auto pid = platform::processRunner()->startDetached(request);
  if (!pid) {
    _err("Could not start node: " + toStd(*executable) + " could not be started", json);
    co_return 1;
  }
  const sdk::RecordedNode node{*pid, *executable, dataDir, platform::Clock::nowMs()};
  // Written before the wait, so that another on sees the starting node and off can stop it even if
  // this command is interrupted meanwhile.
  NodeProcessRecord::write(node);

  // The callback lets the wait end early when the process dies, instead of using up the full 30
  // seconds. It captures node by reference, which holds because node lives in this coroutine until
  // the wait is over.
  auto waiting = sdk::waitUntilServing(ports.dashboard, kServingLimit,
                                       [&node] { return NodeProcessRecord::isRunning(node); });
  const bool serving = co_await std::move(waiting);
  // Both conditions are needed: a node that is slow but alive must keep its record and is reported
  // as launched further down.
  if (!serving && !NodeProcessRecord::isRunning(node)) {
    // Removes the record under the condition that it belongs to this process ID, so a record
    // written by another start meanwhile is not lost.
    NodeProcessRecord::removeIf(*pid);
    const QStringList last = NodeLog::tail(logFrom, kLastLines);
    const std::string message = "The node exited during start-up (pid " + std::to_string(*pid) +
                                "); see " + toStd(NodeLog::path()) + ".";
    const auto advice = lowPortAdvice(last, ports, *executable);
    if (json) {
      Json lines = Json::array();
      // Log lines are outside text, so they are cleaned in both output forms.
      for (const QString& line : last) lines.push_back(toStd(cleanRemote(line)));
      Json answer{{"ok", false},
                  {"pid", *pid},
                  {"serving", false},
                  {"error", message},
                  {"last_lines", std::move(lines)}};
      if (advice) answer["advice"] = *advice;
      outJson(answer);
    } else {
      warn("error: " + message + " Its last lines:");
      for (const QString& line : last) warn("  " + toStd(cleanRemote(line)));
      if (advice) warn(*advice);
    }
    co_return 1;
  }
  if (json) {
    outJson(Json{{"ok", serving}, {"pid", *pid}, {"serving", serving}});
  } else if (serving) {
    out("Full node started (pid " + std::to_string(*pid) + ") — serving on :" +
        port(ports.citizen) + "/:" + port(ports.mesh) + "/:" + port(ports.dashboard) + ".");
  } else {
    out("Node launched (pid " + std::to_string(*pid) +
        ") but dashboard not up yet — check `node status` shortly.");
  }
  co_return serving ? 0 : 1;
}

// Has three outcomes: an error, a stopped process with its ID, or nothing to stop. Only the error
// gives exit code 1, so stopping a node that does not run does not break a script.
QCoro::Task<int> MoxCLI::_cmdNodeOff(bool json) {
  auto stopping = NodeProcessRecord::stop();
  const auto result = co_await std::move(stopping);
  if (!result.error.isEmpty()) {
    _err("Could not stop node: " + toStd(result.error), json);
    co_return 1;
  }
  // The node is asked to stop and given its time to close its database; only one that does not
  // end in time is killed.
  const std::string detail =
      result.stopped ? "stopped " + std::to_string(*result.stopped) : std::string();
  if (json) {
    // When nothing was stopped, ok is false and detail is empty although the command still exits
    // with 0; a JSON reader has to look at ok to tell the two apart.
    outJson(Json{{"ok", result.stopped.has_value()}, {"detail", detail}});
  } else if (result.stopped) {
    out("Full node stopped (pid " + std::to_string(*result.stopped) + ").");
  } else {
    out("No MOX node process was holding the ports.");
  }
  co_return 0;
}

}  // namespace mox::cli
