/*
 * Shows the node's tray icon at start and removes it at stop, through a platform tray that here
 * does nothing.
 */
#include "ui/tray.h"

#include <spdlog/spdlog.h>

namespace mox::node {
namespace {

class NoTray final : public PlatformTray {
 public:
  void show(std::string_view) override {}
  void setStatus(std::string_view) override {}
  void remove() override {}
};

}  // namespace

std::unique_ptr<PlatformTray> makePlatformTray() {
  return std::make_unique<NoTray>();
}

asio::awaitable<void> TrayComponent::start() {
  if (_suppressed) {
    spdlog::info("      ✓ Tray suppressed (embedded mode — desktop app owns the tray)");
  } else if (_tray) {
    _tray->show("MOX node");
  }
  co_return;
}

// Follows the same conditions as start(), so a suppressed tray is not touched.
void TrayComponent::stop() noexcept {
  if (!_suppressed && _tray) _tray->remove();
}

}  // namespace mox::node
