#pragma once
// Restarts the node when it stops answering. On Windows the node registers itself with the
// system's service recovery; on Linux a supervisor (systemd, the desktop app) already restarts
// a dead process, so the platform watchdog does nothing.

#include <memory>

#include "startup/component.h"

namespace mox::node {

class PlatformWatchdog {
 public:
  virtual ~PlatformWatchdog() = default;
  virtual void arm() = 0;
  virtual void heartbeat() = 0;
  virtual void disarm() = 0;
};

std::unique_ptr<PlatformWatchdog> makePlatformWatchdog();

class WatchdogComponent final : public Component {
 public:
  explicit WatchdogComponent(std::unique_ptr<PlatformWatchdog> watchdog)
      : _watchdog(std::move(watchdog)) {}

  std::string_view name() const override { return "watchdog"; }
  asio::awaitable<void> start() override {
    _watchdog->arm();
    co_return;
  }
  void stop() noexcept override { _watchdog->disarm(); }

 private:
  std::unique_ptr<PlatformWatchdog> _watchdog;
};

}  // namespace mox::node
