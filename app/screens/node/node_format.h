#pragma once
// The texts of the node screens: counts, uptimes, sizes, the statistics cards, the operator
// rows, the full node's state and route lines, and the node addresses the citizen types. Pure
// functions, so the rules are tested without a screen.

#include <QColor>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

#include "common/json/json.h"

namespace mox::screens::nodefmt {

// "—" for none; 1,500 → "1.5K", 999,999 → "1000.0K", 2,000,000 → "2.0M", 999 → "999".
QString count(std::optional<double> value);
// Seconds: "—", "0m", "1h 1m", "27h 46m" (days are not split off).
QString uptimeSeconds(std::optional<double> seconds);
// The full node's uptime: "—", "59s", "3m 0s", "1h 0m 7s", "1d 0h 5m".
QString uptimeDuration(std::optional<std::chrono::milliseconds> duration);
// "unknown size", "512 B", "1.5 KB", "5120.0 GB".
QString bytes(qint64 count);
// The first 20 characters (all of a shorter id) and "…".
QString relayIdShort(const QString& relayId);

struct StatCard {
  QString label;
  QString value;
  QString icon;
};
// The nine cards of the statistics grid, in order.
std::vector<StatCard> statCards(const json::Json& stats);
// The operator card's label and value rows (shown only when `is_registered` is true).
std::vector<std::pair<QString, QString>> operatorRows(const json::Json& stats);
bool isRegisteredOperator(const json::Json& stats);

// The running node's state line.
struct StateLine {
  QString icon;
  QColor color;
  QString text;
  QString note;  // empty: none
};
StateLine stateLine(bool verified, const QString& reachMethod,
                    std::optional<std::chrono::milliseconds> uptime);
// "Route: …" without the prefix; empty for an empty method.
QString routeLabel(const QString& reachMethod);

// ---- node addresses as typed ("host", "host:port", "wss://host:port", "[::1]:8443", "::1")

// The URL to connect to: the text itself when it has a scheme, else "wss://" + the text (an
// IPv6 literal without brackets gets them).
QString nodeUrl(const QString& typed);
// The host the citizen meant, lower-case and without brackets; empty when there is none.
QString typedHost(const QString& typed);
// The port the citizen meant, else 443.
int typedPort(const QString& typed);
// The host of a URL, lower-case and without brackets; empty when it does not parse.
QString urlHost(const QString& url);

}  // namespace mox::screens::nodefmt
