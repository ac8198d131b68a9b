#pragma once
// The citizen's PIN is kept only as an Argon2id string over the PIN bound to the device tag and
// the citizen ID, so a copied settings file neither reveals the PIN cheaply nor verifies under
// another identity. Both calls are slow by design (tens of milliseconds and 64 MiB): callers on
// a UI or event thread run them on a worker.

#include <string>
#include <string_view>

namespace mox::ids {

class PinManager {
 public:
  PinManager() = delete;

  static std::string hashPin(std::string_view pin, std::string_view citizenId);

  // False for an empty or unreadable stored hash; the comparison is constant-time.
  static bool verifyPin(std::string_view pin, std::string_view storedHash,
                        std::string_view citizenId);

  static std::string deviceTag();
};

}  // namespace mox::ids
