#include "watchdog/watchdog.h"

namespace mox::node {
namespace {

class NoWatchdog final : public PlatformWatchdog {
 public:
  void arm() override {}
  void heartbeat() override {}
  void disarm() override {}
};

}  // namespace

std::unique_ptr<PlatformWatchdog> makePlatformWatchdog() {
  return std::make_unique<NoWatchdog>();
}

}  // namespace mox::node
