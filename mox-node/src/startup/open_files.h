#pragma once
// Open-file descriptors: every citizen connection holds one, and so do the database, its log,
// the peers and the HTTP servers. The node raises its soft limit to the hard one at start and
// admits citizen connections only up to a cap below it, so that a crowd of connections can
// never leave it without a descriptor for its own files.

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

// The citizen connections admitted: `setting` when given (MOX_MAX_CITIZEN_CONNECTIONS), never
// more than the limit less the reserve; at least one.
std::size_t citizenConnectionCap(std::uint64_t softLimit, std::optional<std::size_t> setting);

}  // namespace mox::node
