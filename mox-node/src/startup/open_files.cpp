/*
 * Raises the soft descriptor limit to the hard one and divides a limit into connection caps.
 */
#include "startup/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace mox::node {

OpenFileLimit raiseOpenFileLimit() {
  OpenFileLimit limit;
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return limit;
  limit.before = current.rlim_cur;
  limit.hard = current.rlim_max;
  if (current.rlim_cur < current.rlim_max) {
    rlimit raised = current;
    raised.rlim_cur = current.rlim_max;
    // A refused raise leaves `current` as it was, so `soft` reports the limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) current = raised;
  }
  limit.soft = current.rlim_cur;
  return limit;
}

std::size_t reservedDescriptors(std::uint64_t softLimit) {
  constexpr std::uint64_t kLeastReserve = 64;
  // For 1024 this gives 128; for 256 the floor of 64 wins over 32.
  return static_cast<std::size_t>(std::max(kLeastReserve, softLimit / 8));
}

ListenerCaps listenerCaps(std::uint64_t softLimit, std::optional<std::size_t> citizenSetting) {
  const auto reserve = reservedDescriptors(softLimit);
  const std::uint64_t room = softLimit > reserve ? softLimit - reserve : 0;
  const auto share = [](std::uint64_t part) {
    return static_cast<std::size_t>(std::max<std::uint64_t>(part, 1));
  };
  // With 1024, room is 896: citizens 672, peers 112, the other two 56 each. With no room every
  // share is still 1. A setting can only lower the citizens' cap, and zero counts as unset.
  ListenerCaps caps;
  caps.citizens = share(room * 3 / 4);
  if (citizenSetting && *citizenSetting > 0) caps.citizens = std::min(caps.citizens, *citizenSetting);
  caps.peers = share(room / 8);
  caps.publicHttp = share(room / 16);
  caps.dashboard = share(room / 16);
  return caps;
}

}  // namespace mox::node
