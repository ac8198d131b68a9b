#pragma once
// Carried transfers (delay-tolerant forwarding): a signed transfer packet for other citizens
// that reaches this app is kept in `mox_dtn.db` and handed to the node the app is connected to
// at the next chance, until it expires or has travelled kMaxHops hops.
//
// Handing a packet on is not delivery. A packet stays waiting after its frame was written and
// is offered again on later passes; only a node's confirmation (confirmDelivered) makes it
// delivered. Until a node answers for carried packets they wait until they expire.
//
// Every database call runs on the SqliteWorker; the handle is opened on first use and kept
// until closeDb.

#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace dtn_store_detail {
struct State;
}  // namespace dtn_store_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::dtn_store_detail::State>;

namespace mox::sdk {

// Stored as the lower-case name. Pending and carrying packets wait; the other two are final.
enum class DTNPacketStatus { pending, carrying, delivered, expired };

QString dtnStatusName(DTNPacketStatus status);

struct DTNPacket {
  QString packetId;
  QString txHash;
  QString fromId;
  QString toId;
  double amount = 0;
  QString signedPayload;
  qint64 createdAt = 0;
  qint64 expiresAt = 0;
  qint64 hopCount = 0;
  qint64 maxHops = 0;
  DTNPacketStatus status = DTNPacketStatus::pending;

  // Every field required with its exact type (texts; a number for amount; integers for the
  // counters and times); an unknown status reads as pending. Throws std::invalid_argument.
  static DTNPacket fromMap(const mox::json::Json& map);
  // The eleven fields under their column names, in column order.
  mox::json::Json toMap() const;
};

// The node connection as the packet store needs it.
class DtnUplink {
 public:
  virtual ~DtnUplink() = default;
  virtual bool isConnected() const = 0;
  // Sends `frame` (its "type" first, then the fields) as a signed request; true when the frame
  // was written.
  virtual QCoro::Task<bool> send(mox::json::Json frame) = 0;
};

class DTNStore {
 public:
  // The state behind these functions (the open file, the uplink, the timer); the start-up owns one.
  using Instance = platform::Owned<dtn_store_detail::State>;

  static constexpr int kSchemaVersion = 1;
  static constexpr const char* kFileName = "mox_dtn.db";
  static constexpr qint64 kMaxHops = 10;
  static constexpr int kForwardIntervalMs = 60'000;

  static QString path();
  // The connection packets are handed to; without one the store only collects.
  static void setUplink(std::shared_ptr<DtnUplink> uplink);

  // Stores a DTN_PACKET message to carry, counting this device as one more hop. A known
  // packet id, an incoming hop count of kMaxHops - 1 or more, or an expiry in the past drop it
  // silently. A missing or wrongly typed field throws std::invalid_argument before anything is
  // stored.
  static QCoro::Task<void> receiveCarriedPacket(mox::json::Json message);
  // One forwarding pass: marks expired packets, offers the others to the node when connected.
  // A pass that starts while another runs returns at once.
  static QCoro::Task<void> forwardPending();
  // Runs a pass every kForwardIntervalMs while connected; a second call restarts the timer.
  static void startAutoForward();
  static bool autoForwardActive();

  // Waiting packets (pending or carrying), in storage order.
  static QCoro::Task<std::vector<DTNPacket>> getPendingPackets();
  // Waiting packets not yet past their expiry.
  static QCoro::Task<int> getPendingCount();
  // A node confirmed it took the packet: it becomes delivered, and when the carried transfer
  // was addressed to this citizen, its wallet row is confirmed too.
  static QCoro::Task<void> confirmDelivered(QString packetId);
  // The event log of one packet, oldest first (packet_id, event, node_id, timestamp).
  static QCoro::Task<std::vector<mox::json::Json>> eventLog(QString packetId);

  // Lets go of the database handle; the next call reopens (or recreates) the file.
  static QCoro::Task<void> closeDb();

 private:
  static QCoro::Task<void> _markDelivered(QString packetId);
  static QCoro::Task<void> _markExpired(QString packetId);
  static QCoro::Task<void> _logEvent(QString event, QString packetId,
                                     std::optional<QString> nodeId = std::nullopt);
};

}  // namespace mox::sdk
