#pragma once
// What a node refused from its peers: each record that did not verify is logged once, with the
// peer's ID and why, and counted against that peer.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace mox::node::mesh {

// What a check of a peer's record found: it may be taken, it cannot be told yet (something it
// names has not arrived: dropped without blame, it comes again), or it is refused, and why.
struct RecordCheck {
  enum class Outcome { Pass, Wait, Refuse };
  Outcome outcome = Outcome::Pass;
  std::string reason;

  bool ok() const { return outcome == Outcome::Pass; }
  bool refused() const { return outcome == Outcome::Refuse; }
  static RecordCheck pass() { return {}; }
  static RecordCheck wait(std::string why) { return {Outcome::Wait, std::move(why)}; }
  static RecordCheck refuse(std::string why) { return {Outcome::Refuse, std::move(why)}; }
};

class PeerRefusals {
 public:
  // `tag`: the log's tag for the records refused ("[GOVERNANCE]").
  explicit PeerRefusals(std::string tag) : _tag(std::move(tag)) {}

  void refuse(const std::string& peer, std::string_view recordId, std::string_view why);
  std::size_t from(const std::string& peer) const;

 private:
  std::string _tag;
  std::unordered_map<std::string, std::size_t> _counts;  // by peer
  std::unordered_set<std::string> _logged;               // peer + record id
};

}  // namespace mox::node::mesh
