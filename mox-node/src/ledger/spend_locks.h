#pragma once
// Spend locks: while one transfer of a citizen is being settled no other may start, so two
// transfers can never both spend the same coins. SpendLocks guards one node's batch;
// PeerSpendLocks, when the node has peers, agrees with them which node may settle a citizen's
// transfers, so the same coins cannot be spent through two nodes at once.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mox::node {

class SpendLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(SpendLocks* owner, std::string citizenId)
        : _owner(owner), _citizenId(std::move(citizenId)) {}
    Guard(Guard&& other) noexcept : _owner(other._owner), _citizenId(std::move(other._citizenId)) {
      other._owner = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (_owner) _owner->_held.erase(_citizenId);
    }
    explicit operator bool() const { return _owner != nullptr; }

   private:
    SpendLocks* _owner = nullptr;
    std::string _citizenId;
  };

  // The lock for the citizen, or an empty guard when another transfer holds it.
  Guard acquire(std::string_view citizenId, std::string_view txId) {
    auto [it, inserted] = _held.try_emplace(std::string(citizenId), std::string(txId));
    if (!inserted) return Guard();
    return Guard(this, it->first);
  }
  bool held(std::string_view citizenId) const { return _held.contains(std::string(citizenId)); }

 private:
  std::unordered_map<std::string, std::string> _held;  // citizen → transfer holding the lock
};

// The lock of a citizen agreed across nodes (implemented by the ledger's replication). A holder
// takes one use per transfer and gives it back once the transfer is settled and sent to peers.
class PeerSpendLocks {
 public:
  enum class Answer {
    Granted,  // this node holds the lock: one use taken
    Denied,   // another node holds it
    Ask,      // only another node can say: call ask()
  };
  virtual ~PeerSpendLocks() = default;
  virtual Answer tryHold(const std::string& citizenId) = 0;
  // Asks the node that decides; `done(true)` when a use was taken.
  virtual void ask(const std::string& citizenId, const std::string& txId,
                   std::function<void(bool granted)> done) = 0;
  virtual void release(const std::string& citizenId) = 0;
};

}  // namespace mox::node
