#pragma once
// Open-file descriptors: every connection holds one, and so do the database, its log and the
// node's own dialled connections. The node raises its soft limit to the hard one at start and
// gives each listener a share of it, so that a crowd of connections on one port can neither
// leave the node without a descriptor for its own files nor lock out the other ports.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace mox::node {

struct OpenFileLimit {
  std::uint64_t before = 0;  // the soft limit the process started with
  std::uint64_t soft = 0;    // now
  std::uint64_t hard = 0;
};

// Raises the soft limit to the hard limit (as far as the system allows) and reports all three.
OpenFileLimit raiseOpenFileLimit();

// Descriptors kept for the node's own files, peers, HTTP and dashboard, whatever the citizens do.
std::size_t reservedDescriptors(std::uint64_t softLimit);

// The connections each listener takes at once, from what the limit leaves beside the reserve:
// three quarters to citizens (`citizenSetting`, MOX_MAX_CITIZEN_CONNECTIONS, when lower), an
// eighth to peers, a sixteenth each to the public HTTP port and the dashboard; at least one
// each.
struct ListenerCaps {
  std::size_t citizens = 1;
  std::size_t peers = 1;
  std::size_t publicHttp = 1;
  std::size_t dashboard = 1;
};
ListenerCaps listenerCaps(std::uint64_t softLimit, std::optional<std::size_t> citizenSetting);

}  // namespace mox::node
