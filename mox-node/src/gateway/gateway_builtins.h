#pragma once
// The operations the gateway answers itself: balance, history, ledger sync, node statistics,
// proof of life, the relay list, presence watches, and the notices it accepts without an
// answer. Registered like any engine's handlers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gateway/citizen_gateway.h"
#include "gateway/node_pool.h"

namespace mox::node {

inline constexpr std::int64_t kHistoryDefaultLimit = 50;
inline constexpr std::int64_t kHistoryMaxLimit = 200;
inline constexpr std::int64_t kLedgerSyncRows = 50;
inline constexpr std::int64_t kLivenessPeriodSeconds = 30LL * 24 * 3600;
inline constexpr std::size_t kRelayListPoolHosts = 50;
inline constexpr std::uint16_t kCitizenPublicPort = 443;  // what apps dial, whatever we bind

// What the built-ins tell about this node; every source may be left empty.
struct NodeFacts {
  std::function<std::string()> relayLabel;                 // RELAY_ID setting
  std::function<std::string()> publicHost;                 // host of the public address, or ""
  std::function<std::size_t()> peerCount;                  // verified peers on the mesh
  std::function<std::vector<std::string>()> frontedNodes;  // node ids this node relays for
  std::function<std::string()> operatorId;
  std::function<std::int64_t()> walletsTotalSeeds;
  // This node's standing in the operator registry.
  std::function<bool()> isRegistered;
  std::function<double()> proofScore;
  std::function<std::int64_t()> operatorsRegistered;
  std::string version = "1.0.0";
  std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
};

void registerGatewayBuiltins(CitizenGateway& gateway, NodePool& pool, NodeFacts facts);

// The relay list offered to citizens: this node, alive pool hosts, nodes fronted here.
json::Json buildRelayList(const std::string& nodeId, const NodeFacts& facts, NodePool& pool,
                          std::int64_t nowMs);

}  // namespace mox::node
