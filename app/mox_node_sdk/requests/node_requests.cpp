// Node, liveness and economy requests.

#include "requests/node_requests.h"

#include <QUrl>

#include <cmath>
#include <stdexcept>

#include <qcoro/qcorotimer.h>

#include "discovery/node_discovery.h"
#include "keys/key_manager.h"
#include "platform/diag.h"
#include "platform/http_get.h"
#include "platform/qt_text.h"
#include "relay/hop_bridge.h"
#include "relay/relay_connector.h"

namespace mox::sdk {

using json::Json;
using platform::diagLine;

namespace {

using platform::toStd;

}  // namespace

// A missing key or citizen ID does not stop the announcement: it goes out as empty text in its
// field. The hop-bridge registration starts only after the announcement's send has finished. The
// outcome of neither send is looked at, so a caller learns nothing about delivery.
QCoro::Task<void> NodeRequests::registerNode() {
  const auto publicKey = co_await KeyManager::getPublicKey();
  const auto citizenId = co_await KeyManager::getQuendalId();
  Json announce = Json::object();
  announce["type"] = "NODE_REGISTER";
  announce["quendal_id"] = toStd(citizenId.value_or(QString()));
  announce["public_key"] = toStd(publicKey.value_or(QString()));
  announce["version"] = "1.0.0";
  announce["capabilities"] = Json::array({"wallet", "witness", "mesh", "dtn", "hop_bridge"});
  co_await RelayConnector::send(announce);  // the node ignores it; nothing to wait for
  HopBridges::registerAsHopBridge();
  Json sync = Json::object();
  sync["type"] = "LEDGER_SYNC_REQUEST";
  sync["quendal_id"] = toStd(citizenId.value_or(QString()));
  co_await RelayConnector::send(sync);
}

QCoro::Task<std::optional<Json>> NodeRequests::getNodeStats() {
  Json frame = Json::object();
  frame["type"] = "NODE_STATS";
  // Goes straight to RelayConnector instead of RequestKit::ask, so neither the retry after a
  // frame-limit refusal nor the test cap on waits applies here.
  auto job = RelayConnector::sendAndWait(frame, QStringLiteral("NODE_STATS_RESULT"), kStatsWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<std::optional<QString>> NodeRequests::submitLivenessCheck(QString citizenId,
                                                                      QString proofHash) {
  Json frame = Json::object();
  frame["type"] = "LIVENESS_CHECK";
  frame["quendal_id"] = toStd(citizenId);
  frame["proof_hash"] = toStd(proofHash);
  auto job = RelayConnector::sendAndWait(frame, QStringLiteral("LIVENESS_RESULT"), kLivenessWait);
  std::optional<Json> reply = co_await std::move(job);
  // Silence and refusal look the same to the caller; only a refusal can carry an error text, so
  // only it leaves a line in the log.
  if (!reply || !json::getBool(*reply, "success")) {
    if (reply) {
      diagLine(QStringLiteral("[LIVENESS] refused: ") +
               QString::fromStdString(json::getString(*reply, "error")));
    }
    co_return std::nullopt;
  }
  // The number is read as a double and rounded to whole milliseconds, so 1500.6 gives "1501". An
  // accepted check without a deadline returns a present but empty text: callers must test for
  // nothing first, then for empty.
  const auto deadline = json::optDouble(*reply, "next_required_by");
  if (!deadline) co_return QString();
  co_return QString::number(static_cast<qint64>(std::llround(*deadline)));
}

QString NodeRequests::_snapshotHost() {
  const QString current = RelayConnector::currentUrl();
  // The connected node comes first, and only its host is used. A URL that does not parse or has no
  // host falls through to the discovered nodes.
  if (!current.isEmpty()) {
    const QUrl url(current);
    if (url.isValid() && !url.host().isEmpty()) return url.host();
  }
  const auto pool = NodeDiscovery::all();
  return pool.empty() ? QString() : pool.front().ip;
}

QCoro::Task<std::optional<Json>> NodeRequests::getEconomySnapshot() {
  const QString host = _snapshotHost();
  if (host.isEmpty()) co_return std::nullopt;
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(host);
  // Always the public HTTP port, whatever port the WebSocket uses.
  const int port = NodeDiscovery::settings().nodeHttpPort;
  if (port != 80) url.setPort(port);
  url.setPath(QStringLiteral("/economy/snapshot"));
  // Each failing path fills this text and falls through to the one log line at the end; the only
  // return inside the try is a parsed object.
  QString failure;
  try {
    auto job = platform::httpGet(
        url, {kSnapshotConnectTimeout, kSnapshotResponseTimeout, kMaxSnapshotBytes});
    platform::HttpGetResult answer = co_await std::move(job);
    if (answer.status != 200) {
      failure = QStringLiteral("HTTP %1").arg(answer.status);
    } else {
      // The JSON parser refuses malformed UTF-8.
      auto doc = json::parse(
          std::string_view(answer.body.constData(), static_cast<std::size_t>(answer.body.size())));
      if (!doc) {
        failure = QStringLiteral("not JSON");
      } else if (!doc->is_object()) {
        // Valid JSON such as a list or a bare number is refused too, so callers can look up keys
        // in what they get.
        failure = QStringLiteral("not a JSON object");
      } else {
        co_return std::move(*doc);
      }
    }
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  diagLine(QStringLiteral("[ECONOMY] snapshot fetch failed: ") + failure);
  co_return std::nullopt;
}

}  // namespace mox::sdk
