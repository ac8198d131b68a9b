/*
 * Turns the figures and route names a node reports into the texts of the node pages, and a typed
 * node address into a URL, host and port. The functions keep no state. Statistics are read from
 * JSON as optional numbers, so a missing field stays distinct from a reported zero until a
 * formatter picks its replacement, a dash in some places and zero in others. The address functions
 * all build on nodeUrl, which gives input without a scheme the form QUrl can parse.
 */
#include "node/node_format.h"

#include <QUrl>

#include <cmath>

#include "ui_kit/format.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::nodefmt {
namespace {

const QString kDash = QStringLiteral("—");

std::optional<double> number(const json::Json& stats, const char* key) {
  return json::optDouble(stats, key);
}

std::optional<qint64> seeds(const json::Json& stats, const char* key) {
  const auto value = number(stats, key);
  if (!value) return std::nullopt;
  return static_cast<qint64>(std::llround(*value));
}

// The whole part of a number the node reported, when a qint64 holds it: a value out of that
// range (or not a number) has no whole part to convert, and stands for no value.
std::optional<qint64> whole(std::optional<double> value) {
  // The limit lies just under the largest qint64, about 9.22e18, so the cast below cannot
  // overflow. The cast drops the fraction: 59.9 becomes 59.
  if (!value || !std::isfinite(*value) || std::fabs(*value) >= 9.2e18) return std::nullopt;
  return static_cast<qint64>(*value);
}

}  // namespace

// Shortens large counts to one decimal: 1,500 gives "1.5K" and 2,500,000 gives "2.5M". Numbers
// under 1,000, negative ones included, are printed in full.
QString count(std::optional<double> value) {
  const auto n = whole(value);
  if (!n) return kDash;
  const double d = static_cast<double>(*n);
  if (*n >= 1'000'000) return QString::number(d / 1'000'000.0, 'f', 1) + QLatin1Char('M');
  if (*n < 1'000) return QString::number(*n);
  return QString::number(d / 1'000.0, 'f', 1) + QLatin1Char('K');
}

// Gives hours and minutes and drops the seconds: 3,725 becomes "1h 2m" and 59 becomes "0m". Hours
// are not turned into days, so 90,000 gives "25h 0m".
QString uptimeSeconds(std::optional<double> seconds) {
  const auto wholeSeconds = whole(seconds);
  if (!wholeSeconds) return kDash;
  const qint64 s = *wholeSeconds;
  const qint64 hours = s / 3600;
  const qint64 minutes = (s % 3600) / 60;
  if (hours == 0) return QStringLiteral("%1m").arg(minutes);
  return QStringLiteral("%1h %2m").arg(hours).arg(minutes);
}

// Unlike uptimeSeconds this counts days and shows seconds during the first day. At most three
// units appear: 3,661 seconds give "1h 1m 1s", while 90,061 seconds give "1d 1h 1m" with the last
// second dropped.
QString uptimeDuration(std::optional<std::chrono::milliseconds> duration) {
  if (!duration) return kDash;
  const qint64 total = std::chrono::duration_cast<std::chrono::seconds>(*duration).count();
  const qint64 days = total / 86'400;
  const qint64 hours = (total % 86'400) / 3600;
  const qint64 minutes = (total % 3600) / 60;
  const qint64 secs = total % 60;
  if (days > 0) return QStringLiteral("%1d %2h %3m").arg(days).arg(hours).arg(minutes);
  if (hours == 0 && minutes == 0) return QStringLiteral("%1s").arg(secs);
  if (hours == 0) return QStringLiteral("%1m %2s").arg(minutes).arg(secs);
  return QStringLiteral("%1h %2m %3s").arg(hours).arg(minutes).arg(secs);
}

QString bytes(qint64 count) {
  if (count < 1) return QStringLiteral("unknown size");
  static const char* units[] = {"B", "KB", "MB", "GB"};
  double value = static_cast<double>(count);
  int divisions = 0;
  // Three divisions reach the last unit, so the limit keeps the index inside the table; larger
  // sizes stay in GB, as in "5120.0 GB".
  while (value >= 1024 && divisions < 3) {
    value /= 1024;
    ++divisions;
  }
  const QString number = divisions == 0 ? QString::number(count) : QString::number(value, 'f', 1);
  return number + QLatin1Char(' ') + QString::fromLatin1(units[divisions]);
}

// Adds the ellipsis even to an ID that was not cut, so operatorRows checks the length before
// calling it.
QString relayIdShort(const QString& relayId) {
  return relayId.left(20) + QStringLiteral("…");
}

std::vector<StatCard> statCards(const json::Json& stats) {
  std::optional<double> connected = number(stats, "connected_citizens");
  // The second field is used only if the first is absent; a reported zero is kept.
  if (!connected) connected = number(stats, "active_citizens");
  std::optional<double> peers = number(stats, "peer_count");
  if (!peers) {
    // Without a peer count, the number of active relays less one is used: 5 relays give 4 peers.
    if (const auto relays = number(stats, "active_relays")) peers = *relays - 1;
  }
  return {
      {QStringLiteral("Citizens"), count(number(stats, "enrolled_citizens")),
       QStringLiteral("groups")},
      {QStringLiteral("Connected Now"), count(connected), QStringLiteral("wifi_tethering")},
      {QStringLiteral("Peer Nodes"), count(peers), QStringLiteral("hub")},
      {QStringLiteral("Node Uptime"), uptimeSeconds(number(stats, "uptime_sec")),
       QStringLiteral("timer")},
      {QStringLiteral("MOX in Circulation"), ui::fmt::moxScaled(seeds(stats, "total_mox_seeds")),
       QStringLiteral("toll")},
      {QStringLiteral("Transfers (24h)"), count(number(stats, "transfers_24h")),
       QStringLiteral("swap_horiz")},
      {QStringLiteral("Volume (24h)"), ui::fmt::moxScaled(seeds(stats, "volume_seeds_24h")),
       QStringLiteral("show_chart")},
      {QStringLiteral("Open Polls"), count(number(stats, "open_polls")),
       QStringLiteral("how_to_vote")},
      {QStringLiteral("Open Cases"), count(number(stats, "open_disputes")),
       QStringLiteral("gavel")},
  };
}

bool isRegisteredOperator(const json::Json& stats) {
  return json::optBool(stats, "is_registered").value_or(false);
}

// Three rows are there whatever the node reports, with a dash or zero for missing values; the row
// of registered operators appears only when its field does.
std::vector<std::pair<QString, QString>> operatorRows(const json::Json& stats) {
  std::vector<std::pair<QString, QString>> rows;
  const auto id = json::optString(stats, "operator_id");
  QString operatorId = id ? QString::fromStdString(*id) : kDash;
  // An ID of exactly 20 characters is shown whole; from 21 on it is cut to 20 and an ellipsis.
  if (operatorId.size() > 20) operatorId = relayIdShort(operatorId);
  rows.emplace_back(QStringLiteral("Operator ID"), operatorId);
  rows.emplace_back(QStringLiteral("Proof Score"),
                    QString::number(number(stats, "proof_score").value_or(0), 'f', 2));
  // The first field present wins, so a reported zero in live_nodes is not replaced by the wider
  // counts after it.
  std::optional<double> live = number(stats, "live_nodes");
  if (!live) live = number(stats, "network_nodes");
  if (!live) live = number(stats, "registered_nodes");
  rows.emplace_back(QStringLiteral("Live nodes"),
                    QString::number(static_cast<qint64>(live.value_or(0))) +
                        QStringLiteral(" serving now"));
  if (const auto operators = number(stats, "operators_registered")) {
    rows.emplace_back(QStringLiteral("Operators"), QString::number(static_cast<qint64>(*operators)) +
                                                       QStringLiteral(" registered"));
  }
  return rows;
}

// Tests the serving state first, so a verified node with ten seconds of uptime is already shown as
// serving. Otherwise it is starting or joining, depending on the uptime.
StateLine stateLine(bool verified, const QString& reachMethod,
                    std::optional<std::chrono::milliseconds> uptime) {
  const bool tunnel = reachMethod == QLatin1String("tailscale-funnel") ||
                      reachMethod == QLatin1String("plugin-ingress");
  const bool relay = reachMethod == QLatin1String("circuit-relay");
  if (verified || tunnel || relay) {
    StateLine line;
    // Verification outranks the route for the icon, but the note below depends on the relay route
    // alone, so a verified node on a relay shows the bolt together with the note.
    line.icon = verified ? QStringLiteral("bolt")
                         : (tunnel ? QStringLiteral("cloud") : QStringLiteral("hub"));
    line.color = ui::colors::teal;
    line.text = QStringLiteral("Serving citizens • uptime ") + uptimeDuration(uptime);
    if (relay) {
      line.note = QStringLiteral(
          "The network routes citizens to this node through the mesh — no port-forward, no "
          "external service, nothing exposed. The protocol handles reachability for you.");
    }
    return line;
  }
  // At 44 seconds the node is starting, at 45 it is joining. An unknown uptime skips this step and
  // shows as joining with a dash.
  if (uptime && *uptime < std::chrono::seconds(45)) {
    return {QStringLiteral("hourglass_empty"), ui::colors::textSecondary,
            QStringLiteral("Starting • joining the mesh…"), {}};
  }
  return {QStringLiteral("autorenew"), ui::colors::gold,
          QStringLiteral("Joining the mesh • uptime ") + uptimeDuration(uptime),
          QStringLiteral("Working out how the network will route citizens to this node. If no "
                         "direct route is available it serves through the mesh automatically — "
                         "nothing for you to configure or expose.")};
}

// An empty method gives an empty label, which lets the card drop the row. A method not listed here
// ends at the general mesh label on the last line.
QString routeLabel(const QString& method) {
  if (method.isEmpty()) return {};
  if (method == QLatin1String("direct-inbound") || method == QLatin1String("direct-nat") ||
      method == QLatin1String("direct")) {
    return QStringLiteral("Direct — reachable from the internet");
  }
  if (method == QLatin1String("direct-portmap") || method == QLatin1String("direct-upnp")) {
    return QStringLiteral("Direct — your router opened the port (UPnP)");
  }
  if (method == QLatin1String("tailscale-funnel") || method == QLatin1String("plugin-ingress")) {
    return QStringLiteral("Tunnel — via Tailscale");
  }
  if (method == QLatin1String("operator-configured")) {
    return QStringLiteral("Direct — a host you configured");
  }
  if (method == QLatin1String("forced")) return QStringLiteral("Direct");
  if (method == QLatin1String("circuit-relay")) {
    return QStringLiteral("Through the mesh — the network routes citizens to you");
  }
  return QStringLiteral("Through the mesh");
}

// ---- node addresses

namespace {

// A bare IPv6 literal: two or more colons and no brackets ("::1", "2001:db8::7").
bool bareIpv6(const QString& text) {
  // A single colon separates a host from its port, as in "node:8443", so it does not count as
  // IPv6.
  return !text.startsWith(QLatin1Char('[')) && text.count(QLatin1Char(':')) >= 2;
}

}  // namespace

QString nodeUrl(const QString& typed) {
  if (typed.contains(QStringLiteral("://"))) return typed;
  if (bareIpv6(typed)) return QStringLiteral("wss://[") + typed + QLatin1Char(']');
  return QStringLiteral("wss://") + typed;
}

// Strict parsing rejects malformed input instead of repairing it, and the result is then empty.
QString urlHost(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid()) return {};
  return parsed.host().toLower();  // QUrl gives IPv6 hosts without their brackets
}

QString typedHost(const QString& typed) {
  if (typed.contains(QStringLiteral("://"))) {
    const QString host = urlHost(typed);
    // Input with a scheme that yields no host comes back whole in lower case, whereas input
    // without a scheme gives an empty text in that case.
    return host.isEmpty() ? typed.toLower() : host;
  }
  return urlHost(nodeUrl(typed));
}

// Falls back to 443 when no port is typed, whatever the scheme: "node" gives 443 and "node:8443"
// gives 8443.
int typedPort(const QString& typed) {
  return QUrl(nodeUrl(typed), QUrl::StrictMode).port(443);
}

}  // namespace mox::screens::nodefmt
