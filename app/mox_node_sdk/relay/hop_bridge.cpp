/*
 * Asks the connected node for hop bridges on a timer, offers this device as one, and passes
 * received lists to RelayConnector. Requests are sent by detached tasks and their replies are not
 * awaited here: a list arrives separately through handleHopNodeList. The one piece of state is the
 * discovery timer, and its existence is what marks discovery as started.
 */
#include "relay/hop_bridge.h"

#include <QTimer>

#include <memory>

#include "keys/key_manager.h"
#include "platform/clock.h"
#include "platform/background.h"
#include "platform/owned_state_impl.h"

namespace mox::sdk::hop_bridges_detail {
struct State {
  std::unique_ptr<QTimer> timer;
};
}  // namespace mox::sdk::hop_bridges_detail

// The header declares this instantiation extern because State is incomplete there; it has to be
// emitted here, where State is defined.
template class mox::platform::Owned<mox::sdk::hop_bridges_detail::State>;

namespace mox::sdk {

using json::Json;

namespace {

std::unique_ptr<QTimer>& timer() {
  return HopBridges::Instance::current().timer;
}

QCoro::Task<void> sendRegistration() {
  try {
    auto id = co_await KeyManager::getQuendalId();
    // Checked again because the connection may have dropped while the ID was being read.
    if (!RelayConnector::isConnected()) co_return;
    Json request = {{"type", "HOP_BRIDGE_REGISTER"},
                    {"quendal_id", id.value_or(QString()).toStdString()},
                    {"capabilities", Json::array({"hop_bridge", "dtn_carrier"})}};
    co_await RelayConnector::send(request);
  } catch (...) {
    // Registration is best effort; the next connection registers again.
  }
}

}  // namespace

std::optional<std::vector<HopNode>> HopBridges::readHopList(const Json& message, qint64 nowMs) {
  const Json* nodes = json::find(message, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return std::nullopt;
  std::vector<HopNode> list;
  for (const Json& n : *nodes) {
    auto id = json::optString(n, "quendal_id");
    auto url = json::optString(n, "relay_url");
    // An entry lacking either field is skipped without rejecting the rest, so three entries with
    // one lacking `relay_url` give two hops.
    if (!id || !url) continue;
    HopNode hop;
    hop.relayUrl = QString::fromStdString(*url);
    auto latency = json::optDouble(n, "latency");
    // Fractions are cut off: 42.7 becomes 42, and a missing latency becomes 999.
    hop.latencyMs = latency ? static_cast<qint64>(*latency) : kMissingLatencyMs;
    hop.seenAtMs = nowMs;
    list.push_back(std::move(hop));
  }
  return list;
}

void HopBridges::handleHopNodeList(const Json& message) {
  // A message without a `nodes` array leaves the current hop list alone, whereas an empty array
  // replaces it with an empty one.
  if (auto list = readHopList(message, platform::Clock::nowMs())) {
    RelayConnector::setHopNodes(std::move(*list));
  }
}

void HopBridges::startHopDiscovery() {
  auto& t = timer();
  // Assigning a new timer destroys the old one along with its connection, so calling this twice
  // does not double the requests.
  t = std::make_unique<QTimer>();
  QObject::connect(t.get(), &QTimer::timeout, t.get(), [] {
    if (RelayConnector::isConnected()) discoverHopNodes();
  });
  t->start(kDiscoveryInterval);
}

void HopBridges::stopHopDiscovery() {
  timer().reset();
}
bool HopBridges::hopDiscoveryRunning() {
  const auto& t = timer();
  return t && t->isActive();
}

void HopBridges::discoverHopNodes() {
  if (!RelayConnector::isConnected()) return;
  // The lambda captures nothing, so its coroutine may outlive the temporary closure it was started
  // from.
  platform::Background::detach(
      []() -> QCoro::Task<void> {
        Json request = {{"type", "HOP_BRIDGE_DISCOVER"}};
        co_await RelayConnector::send(request);
      }(),
      "RELAY");
}

void HopBridges::registerAsHopBridge() {
  if (!RelayConnector::isConnected()) return;
  platform::Background::detach(sendRegistration(), "RELAY");
}

}  // namespace mox::sdk
