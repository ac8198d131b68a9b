#pragma once
// The node's public HTTP server: the signed pool feed (/relay-pool) and the economy snapshot
// (/economy/snapshot), open to anyone, without authentication. It listens on MOX_HTTP_PORT and
// falls back to 8080 when that port is refused (port 80 needs privileges).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "http/http_routes.h"
#include "http/http_server.h"
#include "gateway/node_pool.h"
#include "startup/component.h"
#include "storage/governance_params.h"
#include "storage/supply_pools.h"

namespace mox::node {

inline constexpr std::uint16_t kPublicHttpFallbackPort = 8080;
inline constexpr std::int64_t kInflowPeriodMs = 30LL * 24 * 3600 * 1000;
inline constexpr std::size_t kRecentOperatorPeriods = 12;
inline constexpr std::string_view kOperatorPoolId = "witness_operator";
inline constexpr std::string_view kEconomySchema = "mox-economy-snapshot-v3";

struct PublicHttpSources {
  std::function<sqlite::Database*()> database;  // nullptr while there is none
  std::function<std::string()> nodeId;
  std::function<crypto::Bytes(crypto::ByteView)> sign;  // Ed25519 with the node's key
  std::function<std::int64_t()> nowMs;
  // Hex Ed25519 public key, published beside `signer` so readers can check `sig` without
  // knowing the node first.
  std::function<std::string()> publicKeyHex;
};

// The JSON answers, without the transport (tests call these directly).
json::Json buildRelayPoolPayload(NodePool* pool, std::optional<std::int64_t> governanceVersion,
                                 std::int64_t nowMs);
// {payload, sig, signer[, signer_public_key]}: `sig` signs the exact compact text of `payload`.
std::string signedRelayPoolText(const json::Json& payload, const std::string& nodeId,
                                const std::function<crypto::Bytes(crypto::ByteView)>& sign,
                                const std::string& publicKeyHex = {});
// `invariant`, when given, receives the supply check the snapshot shows.
json::Json buildEconomySnapshot(sqlite::Database& db, std::int64_t nowMs,
                                storage::SupplyInvariant* invariant = nullptr);

class PublicHttp final : public Component {
 public:
  PublicHttp(asio::io_context& io, std::uint16_t port, std::string address = "0.0.0.0");
  ~PublicHttp() override;

  void setSources(PublicHttpSources sources) { _sources = std::move(sources); }
  void setNodePool(NodePool* pool) { _pool = pool; }
  // A port owned by another listener (the dashboard's): never taken as the fallback. When the
  // public port is refused and the fallback is that port, the public routes are handed to
  // `share` (the dashboard's listener serves both route sets) instead.
  void setReservedPort(std::uint16_t port, std::function<void(http::Handler)> share = {}) {
    _reserved = port;
    _shareReserved = std::move(share);
  }

  // Connections at once (http::ServerOptions::maxConnections); before start.
  void setConnectionCap(std::size_t cap) { _connectionCap = cap; }

  // Adds the public routes to a table (also to a listener shared with another route set).
  void addRoutes(http::Routes& routes);
  // The table this server answers from, for engines that add their own public routes before
  // start.
  http::Routes& routes() { return _routes; }

  std::string_view name() const override { return "public HTTP"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;
  std::uint16_t port() const;

  http::Response relayPool();
  http::Response economySnapshot();

 private:
  asio::io_context& _io;
  std::uint16_t _port;
  std::string _address;
  PublicHttpSources _sources;
  NodePool* _pool = nullptr;
  std::uint16_t _reserved = 0;
  std::size_t _connectionCap = 0;
  std::function<void(http::Handler)> _shareReserved;
  http::Routes _routes;
  std::unique_ptr<http::Server> _server;
  // The broken total last logged: a snapshot polled every few seconds logs a broken supply
  // when its figures change, not at every poll.
  std::optional<std::int64_t> _brokenTotalLogged;
};

}  // namespace mox::node
