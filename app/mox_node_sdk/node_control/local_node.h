#pragma once
// The node service of this installation: where its executable is, which folder and
// environment it runs with, which local ports it serves on, and how to tell that the node
// answering on this machine is really ours. Shared by the window's node control and the
// command line's node commands.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

inline constexpr const char* kNodeExecutableName = "mox-node";
// A development build finds the node here when it is not beside the app.
inline constexpr const char* kDevNodeDirVariable = "MOX_DEV_NODE_DIR";

// The folders searched for the node executable, in order: the app's own folder, then
// $MOX_DEV_NODE_DIR when it is set and not empty.
QStringList nodeSearchFolders();
// The first `<folder>/mox-node` that is an executable file.
std::optional<QString> locateNodeExecutable();

// <app-support>/mox-node-data, passed to the node as MOX_DATA_DIR. Not created here: the
// node creates it with owner-only rights.
QString nodeDataDir();

// The node's environment: `base` with OPERATOR_QUENDAL_ID, MOX_NO_TRAY=1 (the app owns the
// tray icon) and MOX_DATA_DIR set, and MOX_PUBLIC_HOST only when `publicHost` is not empty
// (otherwise an inherited value stays). The service manager's NOTIFY_SOCKET, WATCHDOG_USEC and
// WATCHDOG_PID are left out: they belong to the app.
QProcessEnvironment nodeEnvironment(QProcessEnvironment base, const QString& citizenId,
                                    const QString& dataDir, const QString& publicHost = {});

// The local ports of the node, read from the same variables the node reads (the node inherits
// the app's environment), each with the node's default.
struct LocalNodePorts {
  std::uint16_t citizen = 443;     // MOX_PORT
  std::uint16_t mesh = 7771;       // SYNC_PORT
  std::uint16_t dashboard = 8080;  // DASHBOARD_PORT, on 127.0.0.1
  static LocalNodePorts fromEnvironment(
      const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
};

// Probes the dashboard port on 127.0.0.1 for "/node-info", "/health" and "/economy/snapshot",
// in that order. Only an answer that our node gives counts: the redirect to its sign-in page
// (a caller without a dashboard session), or a JSON object that carries the node's id or its
// supply invariant (public routes sharing the dashboard's port). Returns that object, or
// {"up":true,"endpoint":<path>,"http_status":<status>} for the redirect; nothing when no path
// gave such an answer. Another program on the port is not taken for a node.
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{3'000};
inline constexpr std::chrono::milliseconds kProbeResponseTimeout{3'000};
QCoro::Task<std::optional<json::Json>> probeLocalNode(std::uint16_t dashboardPort);

// Polls the probe until it answers, `running` turns false, or `limit` has passed. True when
// the node answered.
inline constexpr std::chrono::milliseconds kServingPoll{250};
QCoro::Task<bool> waitUntilServing(std::uint16_t dashboardPort, std::chrono::milliseconds limit,
                                   std::function<bool()> running);

}  // namespace mox::sdk
