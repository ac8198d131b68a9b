#pragma once
// The node's own tray icon. Only Windows has one; elsewhere the node runs headless and the
// platform tray does nothing. Embedded in the desktop app (MOX_NO_TRAY=1) the app owns the
// tray and the node shows none.

#include <memory>
#include <string_view>

#include "startup/component.h"

namespace mox::node {

class PlatformTray {
 public:
  virtual ~PlatformTray() = default;
  virtual void show(std::string_view tooltip) = 0;
  virtual void setStatus(std::string_view status) = 0;
  virtual void remove() = 0;
};

// What this platform has: a no-op on Linux.
std::unique_ptr<PlatformTray> makePlatformTray();

class TrayComponent final : public Component {
 public:
  TrayComponent(bool suppressed, std::unique_ptr<PlatformTray> tray)
      : _suppressed(suppressed), _tray(std::move(tray)) {}

  std::string_view name() const override { return "tray"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

 private:
  bool _suppressed;
  std::unique_ptr<PlatformTray> _tray;
};

}  // namespace mox::node
