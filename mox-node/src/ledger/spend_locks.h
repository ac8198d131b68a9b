#pragma once
// Spend locks: while one transfer of a citizen is being settled no other may start, so two
// transfers can never both spend the same coins. Local to this node until the peer mesh
// agrees locks across nodes.

#include <chrono>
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

}  // namespace mox::node
