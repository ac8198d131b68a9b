/*
 * Prepares what is needed to run the local node and checks whether it answers; it does not start
 * the process itself. The executable search, data folder, environment and ports are separate
 * look-ups that share no state. For the check, `waitUntilServing` repeats `probeLocalNode`, which
 * requests up to three paths and lets `isOurAnswer` judge each reply.
 */
#include "node_control/local_node.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <qcoro/qcorotimer.h>

#include "platform/app_paths.h"
#include "platform/http_get.h"

namespace mox::sdk {
namespace {

constexpr const char* kNodeDataFolder = "mox-node-data";
constexpr qint64 kProbeMaxBytes = 1 << 20;
constexpr const char* kSignInPath = "/dashboard/login";

// Surrounding blanks are accepted, so " 9000 " gives 9000. An unset variable, "abc", "0" and
// "70000" all give the fallback.
std::uint16_t portSetting(const QProcessEnvironment& env, const char* name,
                          std::uint16_t fallback) {
  bool ok = false;
  const uint value = env.value(QString::fromLatin1(name)).trimmed().toUInt(&ok);
  return ok && value > 0 && value <= 65535 ? static_cast<std::uint16_t>(value) : fallback;
}

// Fills `body` only for an accepted JSON object. An accepted redirect leaves it empty, which is
// how the caller tells the two cases apart.
bool isOurAnswer(const platform::HttpGetResult& answer, std::optional<json::Json>* body) {
  if (answer.status >= 300 && answer.status < 400) {
    const QUrl target(QString::fromUtf8(answer.location));
    // Only the path is compared, so an absolute address or an added query still matches.
    return target.path() == QLatin1String(kSignInPath);
  }
  if (answer.status != 200) return false;
  auto parsed = json::parse(answer.body.toStdString());
  if (!parsed || !parsed->is_object()) return false;
  // A plain {"status":"ok"} is refused here, because many other services answer like that.
  if (!parsed->contains("node_id") && !parsed->contains("invariant")) return false;
  *body = std::move(parsed);
  return true;
}

}  // namespace

QStringList nodeSearchFolders() {
  QStringList folders{QCoreApplication::applicationDirPath()};
  const QString dev = qEnvironmentVariable(kDevNodeDirVariable);
  if (!dev.isEmpty()) folders << dev;
  return folders;
}

std::optional<QString> locateNodeExecutable() {
  for (const QString& folder : nodeSearchFolders()) {
    const QFileInfo candidate(QDir(folder).filePath(QString::fromLatin1(kNodeExecutableName)));
    if (candidate.isFile() && candidate.isExecutable()) return candidate.absoluteFilePath();
  }
  return std::nullopt;
}

QString nodeDataDir() {
  return platform::AppPaths::appSupportDir() + QLatin1Char('/') +
         QString::fromLatin1(kNodeDataFolder);
}

QProcessEnvironment nodeEnvironment(QProcessEnvironment base, const QString& citizenId,
                                    const QString& dataDir, const QString& publicHost) {
  // A service manager that started the app speaks to the app: the node, seeing these, would
  // report itself ready and send watchdog beats on the app's behalf.
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) {
    // Works on the by-value copy, so the app's own environment keeps these variables.
    base.remove(QString::fromLatin1(name));
  }
  base.insert(QStringLiteral("OPERATOR_QUENDAL_ID"), citizenId);
  base.insert(QStringLiteral("MOX_NO_TRAY"), QStringLiteral("1"));
  base.insert(QStringLiteral("MOX_DATA_DIR"), dataDir);
  if (!publicHost.isEmpty()) base.insert(QStringLiteral("MOX_PUBLIC_HOST"), publicHost);
  return base;
}

// Each port falls back on its own: one bad value does not disturb the other two.
LocalNodePorts LocalNodePorts::fromEnvironment(const QProcessEnvironment& env) {
  LocalNodePorts ports;
  ports.citizen = portSetting(env, "MOX_PORT", ports.citizen);
  ports.mesh = portSetting(env, "SYNC_PORT", ports.mesh);
  ports.dashboard = portSetting(env, "DASHBOARD_PORT", ports.dashboard);
  return ports;
}

QCoro::Task<std::optional<json::Json>> probeLocalNode(std::uint16_t dashboardPort) {
  for (const char* path : {"/node-info", "/health", "/economy/snapshot"}) {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(dashboardPort);
    url.setPath(QString::fromLatin1(path));
    platform::HttpGetResult answer;
    try {
      // The time limits go with each request, so a port that accepts but stays silent can use them
      // up three times before the probe gives up.
      auto asking = platform::httpGet(
          url, {kProbeConnectTimeout, kProbeResponseTimeout, kProbeMaxBytes, false});
      answer = co_await std::move(asking);
    } catch (const std::exception&) {
      continue;  // nothing answered on this path
    }
    std::optional<json::Json> body;
    if (!isOurAnswer(answer, &body)) continue;
    if (body) co_return body;
    co_return json::Json{{"up", true}, {"endpoint", path}, {"http_status", answer.status}};
  }
  co_return std::nullopt;
}

QCoro::Task<bool> waitUntilServing(std::uint16_t dashboardPort, std::chrono::milliseconds limit,
                                   std::function<bool()> running) {
  // A steady clock keeps the wait unaffected when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto probing = probeLocalNode(dashboardPort);
    const auto answer = co_await std::move(probing);
    if (answer) co_return true;
    // Checked after the probe, so even a zero limit gets one attempt, and an answer counts even if
    // `running` has turned false. The limit does not cut a probe short, so the wait can last
    // longer than `limit`.
    if (!running() || std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await QCoro::sleepFor(kServingPoll);
  }
}

}  // namespace mox::sdk
