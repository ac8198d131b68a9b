/*
 * Builds the node's two public JSON answers and serves them over HTTP. The routes are entered in
 * the table at construction, and start() listens with a handler that dispatches through that
 * table, trying the configured port and then the fallback. Each request asks the sources afresh,
 * builds a payload from the node pool or the database and wraps it in a response; a standard
 * exception on the way becomes a 500 answer. The handler and routes hold a plain pointer to the
 * object, so it has to outlive any listener that uses them.
 */
#include "http/public_http.h"

#include <vector>

#include <spdlog/spdlog.h>

#include "common/util/time.h"
#include "gateway/gateway_store.h"

namespace mox::node {
namespace {

using json::Json;

http::Response jsonError(unsigned status, const std::string& error) {
  return http::Response::json(status, json::compact(Json{{"success", false}, {"error", error}}));
}

std::int64_t scalar(sqlite::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  // An empty result reads as 0. The sums passed in use COALESCE in their SQL, as SUM over no rows
  // gives one row holding NULL.
  return st.step() ? st.columnInt64(0) : 0;
}

bool tableExists(sqlite::Database& db, std::string_view table) {
  return db.queryOne("SELECT 1 AS x FROM sqlite_master WHERE type = 'table' AND name = ?1", table)
      .has_value();
}

}  // namespace

Json buildRelayPoolPayload(NodePool* pool, std::optional<std::int64_t> governanceVersion,
                           std::int64_t nowMs) {
  Json nodes = Json::array();
  if (pool) {
    for (const auto& entry : pool->seenSince(nowMs - kPoolFeedWindowMs, kPoolFeedMaxNodes)) {
      nodes.push_back(Json{
          {"node_id", entry.nodeId},
          {"address", entry.address},
          {"last_seen", entry.lastSeenMs},
          {"version", entry.version.empty() ? std::string(kUnknownNodeVersion) : entry.version}});
    }
  }
  // Braced initialisers run from left to right, so size() is read before the list is moved away.
  return Json{{"version", governanceVersion.value_or(0)},
              {"generated", nowMs},
              {"node_count", nodes.size()},
              {"nodes", std::move(nodes)}};
}

std::string signedRelayPoolText(const Json& payload, const std::string& nodeId,
                                const std::function<crypto::Bytes(crypto::ByteView)>& sign,
                                const std::string& publicKeyHex) {
  const auto text = json::compact(payload);
  const auto signature = crypto::toHex(sign(crypto::asBytes(text)));
  // Spliced by hand so that the embedded payload is byte for byte the text that was signed.
  std::string out = "{\"payload\":" + text + ",\"sig\":" + json::compact(Json(signature)) +
                    ",\"signer\":" + json::compact(Json(nodeId));
  if (!publicKeyHex.empty()) out += ",\"signer_public_key\":" + json::compact(Json(publicKeyHex));
  return out + "}";
}

Json buildEconomySnapshot(sqlite::Database& db, std::int64_t nowMs,
                          storage::SupplyInvariant* invariantOut) {
  storage::SupplyPools supply(db);
  const auto pools = supply.pools();
  Json poolRows = Json::array();
  for (const auto& pool : pools) {
    poolRows.push_back(Json{{"pool_id", pool.poolId},
                            {"allocated_seeds", pool.allocatedSeeds},
                            {"remaining_seeds", pool.remainingSeeds},
                            {"distributed_seeds", pool.distributedSeeds}});
  }
  Json byPool = Json::array();
  for (const auto& row : db.query("SELECT pool_id, SUM(seeds) AS total_seeds FROM pool_inflows "
                                  "GROUP BY pool_id ORDER BY pool_id")) {
    byPool.push_back(row);
  }
  Json recent = Json::array();
  // Newest first, so the limit keeps the latest 12 periods that have inflows rather than the
  // oldest.
  for (const auto& row :
       db.query("SELECT period_id, SUM(seeds) AS seeds FROM pool_inflows "
                "WHERE pool_id = ?1 GROUP BY period_id "
                "ORDER BY period_id DESC LIMIT ?2",
                kOperatorPoolId, static_cast<std::int64_t>(kRecentOperatorPeriods))) {
    recent.push_back(row);
  }
  // These zeros stand when the payouts table does not exist; querying a missing table would fail
  // and cost the whole snapshot.
  Json payouts{{"total_paid_seeds", 0}, {"payout_count", 0}};
  if (tableExists(db, "operator_payouts")) {
    payouts["total_paid_seeds"] =
        scalar(db, "SELECT COALESCE(SUM(seeds), 0) FROM operator_payouts");
    payouts["payout_count"] = scalar(db, "SELECT COUNT(*) FROM operator_payouts");
  }
  const auto citizens = countEnrolledCitizens(db);
  const auto walletsTotal = supply.walletsTotal();
  // Evaluated on the same pools and wallet total that the answer shows, so the check and the
  // figures come from one reading.
  const auto invariant = storage::evaluateSupply(pools, walletsTotal);
  if (invariantOut) *invariantOut = invariant;
  // The current period is a whole-number division by 30 days, or 2,592,000,000 ms: a time of
  // 1,700,000,000,000 falls in period 655.
  return Json{{"schema", kEconomySchema},
              {"ts", nowMs},
              {"supply_cap_seeds", storage::kSupplyCapSeeds},
              {"pools", std::move(poolRows)},
              {"inflows", Json{{"current_period_id", nowMs / kInflowPeriodMs},
                               {"all_time_seeds",
                                scalar(db, "SELECT COALESCE(SUM(seeds), 0) FROM pool_inflows")},
                               {"by_pool", std::move(byPool)},
                               {"recent_operator_pool", std::move(recent)}}},
              {"operator_payouts", std::move(payouts)},
              {"wallets", Json{{"citizen_count", citizens},
                               {"wallet_slot_count", scalar(db, "SELECT COUNT(*) FROM balances")},
                               {"total_seeds", walletsTotal}}},
              {"invariant", Json{{"grand_total_seeds", invariant.grandTotalSeeds},
                                 {"expected_seeds", invariant.expectedSeeds},
                                 {"ok", invariant.ok},
                                 {"note", invariant.note}}}};
}

PublicHttp::PublicHttp(asio::io_context& io, std::uint16_t port, std::string address)
    : _io(io), _port(port), _address(std::move(address)) {
  addRoutes(_routes);
}

PublicHttp::~PublicHttp() {
  stop();
}

void PublicHttp::addRoutes(http::Routes& routes) {
  // Answers whatever the method, while the snapshot below is entered for GET only, so with these
  // two routes a POST to it gets 405 from the table.
  routes.add(
      http::Routes::kAnyMethod, "/relay-pool",
      [this](const http::Request&) -> asio::awaitable<http::Response> { co_return relayPool(); });
  routes.add("GET", "/economy/snapshot",
             [this](const http::Request&) -> asio::awaitable<http::Response> {
               co_return economySnapshot();
             });
}

http::Response PublicHttp::relayPool() {
  try {
    const auto now = _sources.nowMs ? _sources.nowMs() : util::nowMs();
    std::optional<std::int64_t> version;
    // Without a database the version stays empty and the pool is then withheld below, so the feed
    // is signed with version 0 and no nodes.
    if (auto* db = _sources.database ? _sources.database() : nullptr) {
      version = storage::GovernanceParams(*db).getInt("governance_version", 0);
    }
    const auto payload = buildRelayPoolPayload(version ? _pool : nullptr, version, now);
    // nodeId and sign have to be set: calling an empty std::function throws, and the request ends
    // as a 500. The clock and the public key may be left out.
    return http::Response::json(
               200,
               signedRelayPoolText(payload, _sources.nodeId(), _sources.sign,
                                   _sources.publicKeyHex ? _sources.publicKeyHex() : std::string()))
        .with("Cache-Control", "public, max-age=60");
  } catch (const std::exception& e) {
    spdlog::error("[HTTP] /relay-pool failed: {}", e.what());
    return jsonError(500, "INTERNAL_ERROR");
  }
}

http::Response PublicHttp::economySnapshot() {
  try {
    auto* db = _sources.database ? _sources.database() : nullptr;
    if (!db) return jsonError(500, "DB_UNAVAILABLE");
    const auto now = _sources.nowMs ? _sources.nowMs() : util::nowMs();
    storage::SupplyInvariant invariant;
    const auto snapshot = buildEconomySnapshot(*db, now, &invariant);
    if (invariant.ok) {
      // Forgetting the total once the supply is sound lets the same broken figure be logged again
      // if it returns. Broken totals of 90, 90, 95 log twice; 90, sound, 90 also logs twice.
      _brokenTotalLogged.reset();
    } else if (_brokenTotalLogged != invariant.grandTotalSeeds) {
      _brokenTotalLogged = invariant.grandTotalSeeds;
      storage::logSupplyInvariant(invariant);
    }
    return http::Response::json(200, json::compact(snapshot))
        .with("Cache-Control", "public, max-age=5")
        .with("Access-Control-Allow-Origin", "*");
  } catch (const std::exception& e) {
    spdlog::error("[HTTP] /economy/snapshot failed: {}", e.what());
    return jsonError(500, e.what());
  }
}

asio::awaitable<void> PublicHttp::start() {
  if (_pool) _pool->ensureSchema();
  auto handler = [this](const http::Request& request) { return _routes.dispatch(request); };
  std::string refused;
  std::vector<std::uint16_t> ports{_port};
  // With 8080 as the configured port the list has one entry, so the same port is not tried twice.
  if (_port != kPublicHttpFallbackPort) ports.push_back(kPublicHttpFallbackPort);
  for (const auto port : ports) {
    // True for the reserved port only as a fallback: with ports 80 and 8080 and 8080 reserved, a
    // refused 80 leads here. A reserved port that is also the configured one is still tried by
    // listen().
    if (port == _reserved && port != _port) {
      // Taking it would lock the dashboard out: its listener serves the public routes too, and
      // answers dashboard paths to loopback callers only.
      if (_shareReserved) {
        _shareReserved(handler);
        spdlog::warn(
            "[HTTP] public port {} refused ({}); public routes share the dashboard's port {}",
            _port, refused, port);
        spdlog::info("      ✓ Public HTTP: port {} (shared with the dashboard)", port);
      } else {
        spdlog::warn(
            "[HTTP] public port {} refused ({}) and fallback {} is the dashboard's: "
            "public HTTP not served",
            _port, refused, port);
      }
      // Startup counts as done without a server of its own, so port() stays 0 on this path.
      co_return;
    }
    http::ServerOptions options;
    options.maxConnections = _connectionCap;
    auto server = std::make_unique<http::Server>(_io, handler, options);
    try {
      server->listen(_address, port);
      // Kept only after listen() succeeded; on a throw the local server is destroyed and the next
      // port gets a new one.
      _server = std::move(server);
      break;
    } catch (const std::exception& e) {
      refused += (refused.empty() ? "" : "; ") + std::to_string(port) + ": " + e.what();
    }
  }
  if (!_server) throw StartupError("public HTTP cannot listen (" + refused + ")");
  if (!refused.empty()) spdlog::warn("[HTTP] public port refused ({}); using {}", refused, port());
  spdlog::info("      ✓ Public HTTP: port {}", port());
}

void PublicHttp::stop() noexcept {
  if (_server) _server->stop();
  // Coroutines still unwinding keep the shared state alive themselves, so the server object can go
  // at once. A second stop() finds no server and does nothing.
  _server.reset();
}

std::uint16_t PublicHttp::port() const {
  return _server ? _server->port() : 0;
}

}  // namespace mox::node
