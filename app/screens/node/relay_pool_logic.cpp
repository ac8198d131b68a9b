#include "node/relay_pool_logic.h"

#include <QPointer>

#include "node/node_format.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "relay/certificate_pins.h"
#include "relay/pool_sockets.h"
#include "relay/relay_connector.h"

namespace mox::screens {

using platform::Preferences;
using sdk::RelayConnector;

namespace {
const QString kCustomNode = QStringLiteral("custom_node");
}  // namespace

RelayPoolServices RelayPoolServices::real() {
  RelayPoolServices s;
  s.relayPool = [] { return sdk::PoolSockets::getRelayPool(); };
  s.disconnect = [] { return RelayConnector::disconnect(); };
  s.connect = [] { return RelayConnector::connect(); };
  s.connectToNode = [](QString url) { return RelayConnector::connectToNode(std::move(url)); };
  s.isConnected = [] { return RelayConnector::isConnected(); };
  s.currentUrl = [] { return RelayConnector::currentUrl(); };
  s.currentRelayId = [] { return RelayConnector::currentRelayId(); };
  s.pingTimes = [] { return RelayConnector::relayPingTimes(); };
  s.certificatePin = [](const QString& host, int port) {
    return sdk::certificatePin(host, port);
  };
  s.forgetCertificatePin = [](const QString& host, int port) {
    RelayConnector::forgetCertificatePin(host, port);
  };
  return s;
}

RelayPoolLogic::RelayPoolLogic(RelayPoolServices services, QObject* parent)
    : QObject(parent), _services(std::move(services)) {}

QCoro::Task<void> RelayPoolLogic::fetch() {
  const auto alive = _lifeline.token();
  _loading = true;
  _error.reset();
  Q_EMIT changed();
  // A copy: the page (and its services) may go while the load waits.
  const auto relayPool = _services.relayPool;
  try {
    auto loading = relayPool();
    auto relays = co_await std::move(loading);
    if (!alive) co_return;
    _relays = std::move(relays);
    _lastUpdatedMs = platform::Clock::nowMs();
  } catch (const std::exception& e) {
    if (!alive) co_return;
    _error = QString::fromUtf8(e.what());
  }
  _loading = false;
  Q_EMIT changed();
}

bool RelayPoolLogic::carriesSession(const sdk::RelayEntry& entry) const {
  if (!_services.isConnected()) return false;
  const QString url = _services.currentUrl();
  const QString relayId = _services.currentRelayId();
  const QString host = nodefmt::urlHost(url);
  if (!url.isEmpty() && url == entry.wsUrl()) return true;
  if (!relayId.isEmpty() && relayId == entry.relayId) return true;
  return !host.isEmpty() && host == nodefmt::typedHost(entry.ip);
}

std::optional<qint64> RelayPoolLogic::pingOf(const sdk::RelayEntry& entry) const {
  const auto times = _services.pingTimes();
  const auto it = times.find(entry.relayId);
  if (it == times.end()) return std::nullopt;
  return it->second;
}

QString RelayPoolLogic::fingerprintOf(const sdk::RelayEntry& entry) const {
  QString fingerprint = entry.fingerprint;
  if (fingerprint.size() != 64) fingerprint = _services.certificatePin(entry.ip, entry.port);
  return fingerprint.size() == 64 ? fingerprint : QString();
}

QString RelayPoolLogic::fingerprintShort(const QString& fingerprint) {
  return fingerprint.left(12) + QStringLiteral("…") + fingerprint.right(12);
}

QString RelayPoolLogic::customNode() {
  return Preferences::getString(kCustomNode);
}

void RelayPoolLogic::_forgetPinOf(const QString& node) {
  const QString host = nodefmt::typedHost(node);
  if (!host.isEmpty()) _services.forgetCertificatePin(host, nodefmt::typedPort(node));
}

QCoro::Task<void> RelayPoolLogic::saveCustomNode(QString text) {
  const QString node = text.trimmed();
  const QString previous = customNode();
  if (!previous.isEmpty() && previous != node) _forgetPinOf(previous);
  if (node.isEmpty()) {
    Preferences::remove(kCustomNode);
    co_await _reconnectAfterCustomNodeChange(std::nullopt, QStringLiteral("Cleared."));
    co_return;
  }
  Preferences::setString(kCustomNode, node);
  co_await _reconnectAfterCustomNodeChange(node, QStringLiteral("Saved. Connecting to ") + node +
                                                     QStringLiteral("…"));
}

QCoro::Task<void> RelayPoolLogic::clearCustomNode() {
  const QString previous = customNode();
  if (!previous.isEmpty()) _forgetPinOf(previous);
  Preferences::remove(kCustomNode);
  co_await _reconnectAfterCustomNodeChange(std::nullopt,
                                           QStringLiteral("Cleared — using the public pool."));
}

QCoro::Task<void> RelayPoolLogic::_reconnectAfterCustomNodeChange(std::optional<QString> node,
                                                                  QString message) {
  const auto alive = _lifeline.token();
  // The services outlive the page: the reconnection finishes even when the page has closed.
  const RelayPoolServices services = _services;
  _reconnecting = true;
  Q_EMIT notice(message);
  Q_EMIT changed();
  co_await services.disconnect();
  if (node && !node->isEmpty()) {
    co_await services.connectToNode(nodefmt::nodeUrl(*node));
  } else {
    co_await services.connect();
  }
  if (!alive) co_return;
  _reconnecting = false;
  fetch();
  if (!node || node->isEmpty()) co_return;

  const QString expected = nodefmt::typedHost(*node);
  const QString current = services.currentUrl().toLower();
  const bool connected = services.isConnected();
  Outcome result;
  result.onOwnNode = connected && !expected.isEmpty() && nodefmt::urlHost(current) == expected;
  if (result.onOwnNode) {
    result.title = QStringLiteral("Connected to your node ✓");
    result.text = QStringLiteral("You are now connected directly to your node:\n") + expected;
  } else if (connected) {
    result.title = QStringLiteral("Not on your node");
    result.text = QStringLiteral("Your node \"") + expected +
                  QStringLiteral("\" was unreachable, so the app stayed on the network pool:\n") +
                  current +
                  QStringLiteral("\n\nCheck the node is running and the address is exactly right "
                                 "(host only, no http://).");
  } else {
    result.title = QStringLiteral("Not on your node");
    result.text = QStringLiteral("Could not connect to \"") + expected +
                  QStringLiteral("\" and no pool fallback succeeded. Check your internet "
                                 "connection and the node address.");
  }
  Q_EMIT outcome(result);
}

}  // namespace mox::screens
