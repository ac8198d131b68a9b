#include "watchdog/watchdog.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#if defined(__linux__)
#include <systemd/sd-daemon.h>
#endif

namespace mox::node {
namespace {

// No supervisor listens: the node runs on its own or under the desktop app, which restarts
// it when its process ends.
class NoWatchdog final : public PlatformWatchdog {
 public:
  void arm() override {}
  void heartbeat() override {}
  void disarm() override {}
};

#if defined(__linux__)
// systemd's notify protocol, on the socket systemd named in NOTIFY_SOCKET. A failed send is
// not retried: the next heartbeat is the retry, and a supervisor that went away cannot be
// helped by this node.
class SystemdWatchdog final : public PlatformWatchdog {
 public:
  explicit SystemdWatchdog(std::optional<std::chrono::microseconds> watchdogTimeout)
      : _timeout(watchdogTimeout) {}

  void arm() override { notify("READY=1"); }
  void heartbeat() override { notify("WATCHDOG=1"); }
  void disarm() override { notify("STOPPING=1"); }
  // Twice in every period the supervisor allows, so that one late beat is no restart.
  std::optional<std::chrono::microseconds> heartbeatInterval() const override {
    if (!_timeout) return std::nullopt;
    return *_timeout / 2;
  }
  std::string_view supervisor() const override { return "systemd"; }

 private:
  static void notify(const char* state) {
    if (const int r = sd_notify(0, state); r < 0) {
      spdlog::warn("[WATCHDOG] The service manager could not be told {} (error {})", state, -r);
    }
  }

  std::optional<std::chrono::microseconds> _timeout;
};
#endif

}  // namespace

std::unique_ptr<PlatformWatchdog> makePlatformWatchdog() {
#if defined(__linux__)
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket != nullptr && *socket != '\0') {
    // WATCHDOG_USEC (and WATCHDOG_PID, when set, naming this process) say whether systemd
    // expects heartbeats and how often.
    std::uint64_t usec = 0;
    std::optional<std::chrono::microseconds> timeout;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
      timeout = std::chrono::microseconds(static_cast<std::int64_t>(usec));
    }
    return std::make_unique<SystemdWatchdog>(timeout);
  }
#endif
  return std::make_unique<NoWatchdog>();
}

WatchdogComponent::WatchdogComponent(asio::io_context& io,
                                     std::unique_ptr<PlatformWatchdog> watchdog)
    : _watchdog(std::move(watchdog)), _timer(io) {}

asio::awaitable<void> WatchdogComponent::start() {
  _lifeline.start();
  _started = true;
  _armed = false;
  if (const auto every = _watchdog->heartbeatInterval(); every && every->count() > 0) {
    _every = *every;
    spdlog::info("      ✓ Watchdog: {} heartbeat every {} ms", _watchdog->supervisor(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(*every).count());
  } else {
    _every = {};
    if (!_watchdog->supervisor().empty()) {
      spdlog::info("      ✓ Watchdog: {} told of start and stop, no heartbeat asked",
                   _watchdog->supervisor());
    }
  }
  co_return;
}

void WatchdogComponent::running() {
  if (!_started || _armed) return;
  _armed = true;
  _watchdog->arm();
  if (_every.count() > 0) _beat();
}

void WatchdogComponent::_beat() {
  _timer.expires_after(_every);
  _timer.async_wait(_lifeline.guard([this](const boost::system::error_code& ec) {
    if (ec || !_armed) return;
    _watchdog->heartbeat();
    _beat();
  }));
}

void WatchdogComponent::stop() noexcept {
  if (!_started) return;
  _started = false;
  _lifeline.end();
  _timer.cancel();
  _armed = false;
  _watchdog->disarm();
}

}  // namespace mox::node
