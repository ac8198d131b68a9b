#pragma once
// Tells the supervisor that runs the node as a system service how it is doing, so that a node
// that stops answering is restarted. On Linux that is systemd's notify protocol: "ready" once
// the node serves, a heartbeat while its event loop turns, "stopping" at shutdown; a node that
// no service manager started (no NOTIFY_SOCKET) sends nothing. The heartbeat comes from a timer
// on the event loop, never from a thread of its own: a loop that is stuck stops the heartbeats
// and the supervisor restarts the node. Windows' service control sits behind the same interface.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "startup/component.h"
#include "startup/lifeline.h"

namespace mox::node {

class PlatformWatchdog {
 public:
  virtual ~PlatformWatchdog() = default;
  // The node has started and serves.
  virtual void arm() = 0;
  // The event loop is alive.
  virtual void heartbeat() = 0;
  // The node is stopping.
  virtual void disarm() = 0;
  // How often heartbeat() is due; nothing when the supervisor watches no heartbeat.
  virtual std::optional<std::chrono::microseconds> heartbeatInterval() const {
    return std::nullopt;
  }
  // How the supervisor is reached, for the start-up line; empty when there is none.
  virtual std::string_view supervisor() const { return {}; }
};

// What this platform has: systemd's notify protocol on Linux when the node runs as its service.
std::unique_ptr<PlatformWatchdog> makePlatformWatchdog();

class WatchdogComponent final : public Component {
 public:
  WatchdogComponent(asio::io_context& io, std::unique_ptr<PlatformWatchdog> watchdog);

  std::string_view name() const override { return "watchdog"; }
  asio::awaitable<void> start() override;
  // Every step has started: the supervisor hears that the node is ready, and the heartbeats
  // begin. The loop's thread only.
  void running();
  void stop() noexcept override;

 private:
  void _beat();

  std::unique_ptr<PlatformWatchdog> _watchdog;
  asio::steady_timer _timer;
  std::chrono::steady_clock::duration _every{};
  bool _started = false;
  bool _armed = false;
  Lifeline _lifeline;
};

}  // namespace mox::node
