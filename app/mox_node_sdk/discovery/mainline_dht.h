#pragma once
// A small asking-only client of the public Mainline DHT. Nodes of the network announce their
// peer-mesh port under one info hash; when every other source of nodes has failed, the app
// looks that hash up, and it announces the local node's mesh port on the node's behalf.
// Each lookup or announce is an independent run with its own UDP socket and a fresh node id;
// the client never answers queries and keeps no routing table between runs.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/owned_state.h"

namespace mox::sdk {
namespace dht_discovery_detail {
struct State;
}  // namespace dht_discovery_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::dht_discovery_detail::State>;

namespace mox::sdk {

class DhtDiscovery {
 public:
  // The state behind these functions (settings, counts); the start-up owns one.
  using Instance = platform::Owned<dht_discovery_detail::State>;

  static constexpr int kMeshPort = 7771;
  static constexpr int kLookupResultCap = 12;
  static constexpr int kQueriesPerTick = 6;
  static constexpr int kMaxAnnounces = 8;
  static constexpr std::chrono::milliseconds kLookupRunTime{20'000};
  static constexpr std::chrono::milliseconds kAnnounceRunTime{25'000};
  static constexpr std::chrono::milliseconds kTick{250};
  static constexpr std::chrono::milliseconds kResolveTimeout{5'000};
  static constexpr std::chrono::milliseconds kAnnounceSettle{600};
  static constexpr const char* kNetworkId = "mox-network-mainnet-v1";

  // Where runs enter the DHT and how long they last. Routers are "host:udp-port" texts; tests
  // point them at responders on loopback and shorten the run times.
  struct Settings {
    QStringList routers;
    std::chrono::milliseconds lookupRunTime = kLookupRunTime;
    std::chrono::milliseconds announceRunTime = kAnnounceRunTime;
  };
  static Settings defaultSettings();
  static Settings settings();
  static void setSettings(Settings settings);

  // SHA-1 of the network id: the key nodes announce under.
  static QByteArray infohash();

  // Mesh-port peers ("a.b.c.d:7771") in order of first sight; usually ends at the first one.
  static QCoro::Task<QStringList> lookup();
  // Announces `meshPort` (the node's SYNC_PORT) to the closest responders; returns every peer
  // met, any port.
  static QCoro::Task<QStringList> announce(int meshPort);

  // Inbound queries ignored by every run of this process.
  static quint64 ignoredQueries();

 private:
  friend struct DhtDiscoveryTestAccess;
  static QCoro::Task<QStringList> _run(std::optional<int> port, std::chrono::milliseconds runTime,
                                       int resultCap, int stopOnMeshPeers = 0);
};

}  // namespace mox::sdk
