#pragma once
// The node's entry on the Mainline DHT: at every cycle it looks up the info hash of its network
// (SHA-1 of MOX_DHT_NETWORK) and announces its mesh port there, retrying every 12 s until an
// announce is acknowledged and then every 15 minutes. It announces only while it believes
// itself reachable (an entry for a node nobody can dial would waste every reader's time), but
// looks up in every cycle all the same.
//
// On its UDP socket it answers `ping`, refuses BEP 44 storage (`get`, `put`) with error 203 and
// ignores every other query. Answers count only when they carry the transaction id of a query
// this node sent to that very address; datagrams are bounded and read strictly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/dht/mainline_dht_krpc.h"
#include "startup/component.h"

namespace mox::node::network {

struct DhtOptions {
  std::vector<std::string> routers;  // host:port entry points
  std::uint16_t udpPort = 6881;      // 0: any free port
  std::string network = "mox-network-mainnet-v1";
  std::chrono::milliseconds lookupTime{10'000};  // one walk toward the info hash
  std::chrono::milliseconds retryInterval{12'000};
  std::chrono::milliseconds refreshInterval{15 * 60 * 1000};
};

class DhtAnnouncer final : public Component {
 public:
  static constexpr std::size_t kMaxDatagram = 1500;
  static constexpr std::size_t kQueriesPerTick = 6;
  static constexpr std::size_t kMaxAnnounces = 8;
  static constexpr std::chrono::milliseconds kTick{250};
  static constexpr std::chrono::milliseconds kAnnounceWait{2'000};

  DhtAnnouncer(asio::io_context& io, DhtOptions options);
  ~DhtAnnouncer() override;

  // Asked before every cycle: whether to announce, and which port (the mesh's public one).
  void setReachable(std::function<bool()> reachable) { _reachable = std::move(reachable); }
  void setAnnouncedPort(std::function<std::uint16_t()> port) { _port = std::move(port); }

  std::string_view name() const override { return "DHT announcement"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  std::uint16_t udpPort() const;
  const std::string& infoHash() const { return _infoHash; }

 private:
  struct Pending;
  asio::awaitable<void> _receiveLoop();
  asio::awaitable<void> _cycleLoop();
  // One walk toward the info hash, then the announce when `announce`; true when one was
  // acknowledged.
  asio::awaitable<bool> _cycle(bool announce);
  asio::awaitable<std::vector<asio::ip::udp::endpoint>> _resolveRouters();
  std::shared_ptr<Pending> _send(const asio::ip::udp::endpoint& to, std::string_view tid,
                                 const std::string& datagram);
  std::string _nextTid();

  asio::io_context& _io;
  DhtOptions _options;
  std::string _infoHash;
  std::string _nodeId;
  std::function<bool()> _reachable;
  std::function<std::uint16_t()> _port;
  std::unique_ptr<asio::ip::udp::socket> _socket;
  std::unique_ptr<asio::steady_timer> _cycleTimer;
  std::map<std::string, std::shared_ptr<Pending>> _pending;  // by transaction id
  std::uint16_t _tidCounter = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace mox::node::network
