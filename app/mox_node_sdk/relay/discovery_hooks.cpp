/*
 * Connects the relay connection's discovery hooks to NodeDiscovery, copying its entries into
 * DiscoveredNode values so that the connection does not handle the pool's own type.
 */
#include "relay/discovery_hooks.h"

#include "discovery/node_discovery.h"

namespace mox::sdk {

void fillDiscoveryHooks(RelayHooks& hooks) {
  hooks.discoveredNodes = []() -> QCoro::Task<std::vector<DiscoveredNode>> {
    // Awaited first, so that all() is read after initialisation has finished.
    co_await NodeDiscovery::init();
    std::vector<DiscoveredNode> nodes;
    for (const auto& e : NodeDiscovery::all()) {
      nodes.push_back({e.nodeId, e.ip, e.nickname, e.addedAt});
    }
    co_return nodes;
  };
  hooks.refreshDiscovery = []() -> QCoro::Task<int> {
    // The hook reports just the size of the refreshed list.
    co_return static_cast<int>((co_await NodeDiscovery::refresh()).size());
  };
  hooks.markSuccess = [](const QString& url) { NodeDiscovery::markSuccess(url); };
  hooks.markFailure = [](const QString& url) { NodeDiscovery::markFailure(url); };
  hooks.nextNode = [](const QString& currentUrl) -> std::optional<DiscoveredNode> {
    auto next = NodeDiscovery::getNextNode(currentUrl);
    if (!next) return std::nullopt;
    return DiscoveredNode{next->nodeId, next->ip, next->nickname, next->addedAt};
  };
}

}  // namespace mox::sdk
