#pragma once
// The operator dashboard on 127.0.0.1:DASHBOARD_PORT. Without a valid session every path
// answers 302 to the login form (the desktop app treats any answer as "the node runs"); signed
// in, /dashboard shows the node's state and every path outside it answers 404.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "http/http_routes.h"
#include "http/http_server.h"
#include "startup/component.h"
#include "storage/supply_pools.h"
#include "ui/dashboard_auth.h"

namespace mox::node {

class OperatorDashboard final : public Component {
 public:
  OperatorDashboard(asio::io_context& io, std::filesystem::path dataDir, std::uint16_t port,
                    HelperPool& helpers);
  ~OperatorDashboard() override;

  void setNodeId(std::function<std::string()> nodeId) { _nodeId = std::move(nodeId); }
  void setCitizenCounter(std::function<std::size_t()> counter) { _citizens = std::move(counter); }
  void setSupplyCheck(std::function<storage::SupplyInvariant()> check) {
    _supply = std::move(check);
  }

  std::string_view name() const override { return "operator dashboard"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  std::uint16_t port() const;
  // Serves `publicRoutes` on this listener as well (on every interface, since they are public);
  // dashboard paths still answer loopback callers only. Called before start().
  void sharePublicRoutes(http::Handler publicRoutes) { _public = std::move(publicRoutes); }
  // Connections at once (http::ServerOptions::maxConnections); before start.
  void setConnectionCap(std::size_t cap) { _connectionCap = cap; }
  // Also usable behind a listener shared with the public HTTP routes.
  asio::awaitable<http::Response> handle(const http::Request& request);

 private:
  asio::awaitable<http::Response> _login(const http::Request& request);
  http::Response _page();

  asio::io_context& _io;
  std::uint16_t _port;
  std::size_t _connectionCap = 0;
  DashboardAuth _auth;
  http::Routes _signedIn;
  std::unique_ptr<http::Server> _server;
  http::Handler _public;
  std::function<std::string()> _nodeId;
  std::function<std::size_t()> _citizens;
  std::function<storage::SupplyInvariant()> _supply;
  std::chrono::steady_clock::time_point _startedAt = std::chrono::steady_clock::now();
};

// "3d 04:05:06" / "04:05:06"
std::string formatUptime(std::chrono::seconds uptime);

}  // namespace mox::node
