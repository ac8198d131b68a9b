#pragma once
// The two device-to-device channels of the in-app node core: the nearby mesh (Wi-Fi Aware:
// devices advertise themselves and hand each other messages directly) and tap-to-pay. Both ask
// the platform first; the desktop has neither, so there both report themselves unavailable, the
// mesh never starts and its message stream stays silent.
//
// A platform that has a Wi-Fi Aware service plugs it in as a MeshChannel; the mesh then
// advertises the citizen, keeps the peers the service reports (forgetting those not seen for
// two minutes) and puts the messages it receives on its stream.

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

enum class MeshStatus { idle, discovering, connected, unavailable };
enum class NFCStatus { idle, unavailable };

// A nearby device as the platform reports it.
struct WifiAwarePeer {
  QString quendalId;
  QString publicKey;
  double balance = 0;  // seeds
  int signalStrength = -70;
  qint64 lastSeenMs = 0;

  // Nothing when `quendal_id`, `public_key` or a numeric `balance` is missing; a missing
  // `signal_strength` reads as -70.
  static std::optional<WifiAwarePeer> fromJson(const json::Json& object, qint64 nowMs);
  json::Json toJson() const;
};

// The platform's Wi-Fi Aware service. startDiscovery throws MeshPlatformError when the platform
// refuses; each event is a JSON text.
struct MeshPlatformError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
class MeshChannel : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual QCoro::Task<void> startDiscovery(QString serviceName, QString advertisement) = 0;

 Q_SIGNALS:
  void event(const QString& text);
};

// The mesh's message stream.
class MeshMessages : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 Q_SIGNALS:
  void message(const mox::json::Json& message);
};

class WifiAwareMesh {
 public:
  static constexpr const char* kServiceName = "mox_mesh";
  static constexpr std::chrono::milliseconds kRefreshInterval{30'000};
  static constexpr qint64 kPeerTimeoutMs = 120'000;

  WifiAwareMesh() = delete;

  // Creates the message stream once; the status becomes idle where the platform has a mesh,
  // else unavailable.
  static QCoro::Task<void> initialise();
  // Advertises the citizen and listens for peers, unless the mesh is unavailable. A refusal of
  // the platform makes it unavailable for good; other failures reach the caller.
  static QCoro::Task<void> startDiscovery();
  static std::vector<WifiAwarePeer> nearbyPeers();
  // Nullptr before initialise.
  static MeshMessages* messageStream();
  static bool isAvailable();
  static MeshStatus status();

  // The platform's service; none (the desktop) means unsupported.
  static void setChannel(std::shared_ptr<MeshChannel> channel);

 private:
  static void _handleEvent(const QString& text);
  friend struct WifiAwareMeshTestAccess;
  // Forgets the peers not reported for kPeerTimeoutMs; the status stays as it is.
  static void _refresh();
};

class NFCTapHandler {
 public:
  NFCTapHandler() = delete;
  // The status becomes idle where the platform offers tap-to-pay; on the desktop it does not.
  static QCoro::Task<void> initialise();
  static bool isAvailable();
  static NFCStatus status();
};

}  // namespace mox::sdk
