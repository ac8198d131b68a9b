#pragma once
// Pool sockets: up to three extra TLS WebSocket connections to known relays besides the app's
// main connection. Each greets its node with a signed HELLO like the main socket, so that the
// transfer fallback can send a signed request on it when the main socket does not answer.
// Frames from pool sockets reach the message stream as they came, marked as pool frames: no
// routing onto the notice streams (the node pushes each notice to every socket of a citizen),
// and they complete only the transfer fallback's waits (matched by `tx_id`), never another
// pending request.

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "relay/relay_connector.h"
#include "relay/relay_connector_socket.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace pool_sockets_detail {
struct State;
}  // namespace pool_sockets_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::pool_sockets_detail::State>;

namespace mox::sdk {

class PoolSockets {
 public:
  // The state behind these functions (the open pool sockets, the seams); the start-up owns one.
  using Instance = platform::Owned<pool_sockets_detail::State>;

  static constexpr int kMaxPoolSockets = 3;
  static constexpr std::chrono::milliseconds kOpenTimeout{8'000};  // opening and greeting
  static constexpr std::chrono::milliseconds kSyncPause{2'000};
  static constexpr std::chrono::milliseconds kFallbackWait{10'000};
  static constexpr const char* kPoolCachePreference = "relay_pool_cache";

  // Seams to the connection. Each has a working default.
  // The certificate check for a node address. Default: the fingerprint the known relay list
  // holds for that host, else trust on first use for this process, with a diagnostic line.
  using CertificateCheckFor =
      std::function<RelaySocket::CertificateCheck(const QString& host, int port)>;
  // The signed HELLO to greet with (type "HELLO"; the op code is added here); nothing when the
  // app has no identity key to sign with. Default: built from the identity keys. Given the id of
  // the node that greeted, which the HELLO's signature names.
  using HelloBuilder = std::function<QCoro::Task<std::optional<json::Json>>(std::string nodeId)>;
  // Called once a pool socket's HELLO was acknowledged (so the certificate may be pinned).
  using GreetedHook =
      std::function<void(const QString& host, int port, const QString& fingerprint)>;
  // Where pool frames go. Default: the message stream, as they came, marked as pool frames.
  using FrameSink = std::function<void(json::Json frame)>;
  static void setCertificateCheck(CertificateCheckFor check);
  static void setHelloBuilder(HelloBuilder builder);
  static void setGreetedHook(GreetedHook hook);
  static void setFrameSink(FrameSink sink);
  static QCoro::Task<std::optional<json::Json>> defaultHello(std::string nodeId);

  // Opens pool sockets to `urls` in order, one at a time, until three are open.
  static QCoro::Task<void> connectToPool(QStringList urls);
  static int openCount();
  static QStringList urls();
  // Closes every pool socket with code 1000 (the connection's disconnect).
  static void closeAll();

  // The transfer fallback: writes `request` unchanged to each open pool socket in turn and
  // waits up to `wait` on each for a `replyType` frame whose `tx_id` is `txId`.
  static QCoro::Task<std::optional<json::Json>> requestOnPool(
      json::Json request, QString replyType, QString txId,
      std::chrono::milliseconds wait = kFallbackWait);

  // The node pool screen's listing: asks the node first when connected, then the known relays
  // under their canonical ids, else the first candidates.
  static QCoro::Task<std::vector<RelayEntry>> getRelayPool();

  // Puts this module's handlers and services into the connection's hooks.
  static void fillHooks(RelayHooks& hooks);

 private:
  // After a race win: asks the node for its relay list, caches the relays' URLs and opens
  // pool sockets to them.
  static QCoro::Task<void> _syncRelayPool();
};

}  // namespace mox::sdk
