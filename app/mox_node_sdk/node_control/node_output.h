#pragma once
// What the app learns about its local node from the lines the node prints: the last line for
// display, the node id, the reachability method, whether inbound reachability is proven, and
// the public IP address the node detected. Pure: the controller owns the values and the log.

#include <QString>

namespace mox::sdk {

// Reported by the app itself, never by the node: the node is published through Tailscale
// Funnel, which the node's own summary line must not overwrite.
inline constexpr const char* kTailscaleFunnelRoute = "tailscale-funnel";

struct NodeReport {
  QString statusLine;
  QString nodeId;
  QString route;
  QString publicIp;
  bool reachVerified = false;
};

// Applies one decoded output chunk (possibly several lines, or part of one). A chunk of only
// white space changes nothing and returns false: it is not worth a log line either.
bool recordOutputChunk(NodeReport& report, const QString& chunk);

}  // namespace mox::sdk
