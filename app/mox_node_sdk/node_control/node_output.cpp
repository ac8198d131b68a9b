/*
 * Reads the node's printed text into a NodeReport that already holds the values known so far. A
 * chunk is cut into lines, and each line is searched for a few fixed phrases; a field that no line
 * mentions keeps its value. Nothing is carried over between calls.
 */
#include "node_control/node_output.h"

#include <QRegularExpression>

namespace mox::sdk {
namespace {

const QRegularExpression& nodeIdPattern() {
  static const QRegularExpression pattern(QStringLiteral("Node ID:\\s*([0-9a-f]{16,})"));
  return pattern;
}

const QRegularExpression& reachabilityPattern() {
  static const QRegularExpression pattern(QStringLiteral("Reachability:\\s*(\\S+)"));
  return pattern;
}

// Anchored to the end of the line, so parentheses earlier in it are not taken for the method.
const QRegularExpression& provenMethodPattern() {
  static const QRegularExpression pattern(QStringLiteral("\\(([a-z-]+)\\)\\s*$"));
  return pattern;
}

const QRegularExpression& publicIpPattern() {
  static const QRegularExpression pattern(QStringLiteral("Detected public IP:\\s*(\\S+)"));
  return pattern;
}

void applyLine(NodeReport& report, const QString& line) {
  if (const auto id = nodeIdPattern().match(line); id.hasMatch()) report.nodeId = id.captured(1);

  if (line.contains(QLatin1String("Reachability:"))) {
    // "Reachability: circuit-relay-unverified" sets reachVerified to false and the route to
    // "circuit-relay"; a Tailscale Funnel route stays.
    report.reachVerified = !line.contains(QLatin1String("-unverified"));
    const auto method = reachabilityPattern().match(line);
    if (method.hasMatch() && report.route != QLatin1String(kTailscaleFunnelRoute)) {
      report.route = method.captured(1).remove(QStringLiteral("-unverified"));
    }
    return;
  }
  if (line.contains(QLatin1String("Inbound reachability PROVEN"))) {
    report.reachVerified = true;
    if (const auto method = provenMethodPattern().match(line.trimmed()); method.hasMatch()) {
      report.route = method.captured(1);
    } else if (report.route.startsWith(QLatin1String("circuit-relay"))) {
      // A peer reached us directly, so the relay is no longer how we are reached.
      report.route = QStringLiteral("direct-inbound");
    }
    return;
  }
  if (const auto ip = publicIpPattern().match(line); ip.hasMatch())
    report.publicIp = ip.captured(1);
}

}  // namespace

bool recordOutputChunk(NodeReport& report, const QString& chunk) {
  qsizetype end = chunk.size();
  while (end > 0 && chunk.at(end - 1).isSpace()) --end;
  if (end == 0) return false;
  const QString text = chunk.left(end);
  // Trailing white space is already cut, so "a\nb\n" gives "b". Without a line break lastIndexOf
  // returns -1, and mid(0) takes the whole text.
  report.statusLine = text.mid(text.lastIndexOf(QLatin1Char('\n')) + 1);
  for (QString line : text.split(QLatin1Char('\n'))) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    applyLine(report, line);
  }
  return true;
}

}  // namespace mox::sdk
