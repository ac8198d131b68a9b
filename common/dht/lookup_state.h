#pragma once
// The state of one get_peers walk toward an info hash, without sockets: which contacts to ask
// next (closest first by XOR distance, each once), the peers found, and the responders that
// left an announce token. The caller sends the queries and feeds back the responses it
// matched to a query it made.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/dht/mainline_dht_krpc.h"

namespace mox::dht {

class LookupState {
 public:
  // Bounds on what a walk keeps, whatever the responders send.
  static constexpr std::size_t kMaxQueue = 256;
  static constexpr std::size_t kMaxPeers = 256;

  explicit LookupState(std::string infoHash) : _infoHash(std::move(infoHash)) {}

  // Up to `count` contacts not yet asked, closest first; each is marked asked.
  std::vector<krpc::Contact> next(std::size_t count);
  // A response from `from` (its id taken from the message).
  void onResponse(const krpc::Message& response, std::uint32_t ipv4, std::uint16_t port);

  // "a.b.c.d:port" of every peer found, in order of first sight.
  const std::vector<std::string>& peers() const { return _peers; }
  // Up to `count` responders with a token, closest first, with their tokens.
  std::vector<std::pair<krpc::Contact, std::string>> closestWithTokens(std::size_t count) const;
  bool exhausted() const { return _queue.empty(); }

 private:
  std::string _infoHash;
  std::vector<krpc::Contact> _queue;  // sorted, closest first
  std::set<std::string> _asked;       // keys
  std::vector<std::string> _peers;
  std::set<std::string> _peerSet;
  std::map<std::string, std::pair<krpc::Contact, std::string>> _tokens;  // by key
};

}  // namespace mox::dht
