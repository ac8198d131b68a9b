/*
 * Drives one lookup as a loop: next hands out contacts to query, and onResponse feeds peers,
 * tokens and new contacts back in. Contacts are identified by endpoint, not by node id.
 */
#include "common/dht/lookup_state.h"

#include <algorithm>

namespace mox::dht {

std::vector<krpc::Contact> LookupState::next(std::size_t count) {
  std::vector<krpc::Contact> out;
  auto it = _queue.begin();
  while (it != _queue.end() && out.size() < count) {
    // Duplicates can be queued by different responses; the insert fails for the second one, which
    // is dropped without counting.
    if (_asked.insert(it->key()).second) out.push_back(*it);
    it = _queue.erase(it);
  }
  return out;
}

void LookupState::onResponse(const krpc::Message& response, std::uint32_t ipv4,
                             std::uint16_t port) {
  for (const auto& peer : response.peers) {
    // The limit is tested first, so a full list also stops the set from growing.
    if (_peers.size() < kMaxPeers && _peerSet.insert(peer).second) _peers.push_back(peer);
  }
  if (response.id && response.token) {
    krpc::Contact sender{*response.id, ipv4, port};
    _tokens[sender.key()] = {sender, *response.token};
  }
  for (const auto& contact : response.nodes) {
    if (!_asked.contains(contact.key())) _queue.push_back(contact);
  }
  // Sorting must precede the cut, so that the farthest contacts are the ones lost.
  std::stable_sort(_queue.begin(), _queue.end(), [this](const auto& a, const auto& b) {
    return krpc::closer(a.id, b.id, _infoHash);
  });
  if (_queue.size() > kMaxQueue) _queue.resize(kMaxQueue);
}

std::vector<std::pair<krpc::Contact, std::string>> LookupState::closestWithTokens(
    std::size_t count) const {
  std::vector<std::pair<krpc::Contact, std::string>> out;
  for (const auto& [key, entry] : _tokens) out.push_back(entry);
  std::stable_sort(out.begin(), out.end(), [this](const auto& a, const auto& b) {
    return krpc::closer(a.first.id, b.first.id, _infoHash);
  });
  if (out.size() > count) out.resize(count);
  return out;
}

}  // namespace mox::dht
