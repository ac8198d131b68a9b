#include "common/ids/pin_manager.h"

#include "common/crypto/crypto.h"

namespace mox::ids {

namespace {

// Binds the hash to this system, so the same PIN and ID hash differently elsewhere.
constexpr std::string_view kPinTag = "KAT-ROW-Q3";
constexpr std::string_view kDeviceTag = "unknown-platform";

// PIN ‖ device tag ‖ citizen ID ‖ fixed tag, with no separator. Held as bytes so it can be
// wiped once the hash is made.
crypto::Bytes pinMaterial(std::string_view pin, std::string_view citizenId) {
  crypto::Bytes material;
  material.reserve(pin.size() + kDeviceTag.size() + citizenId.size() + kPinTag.size());
  for (std::string_view part : {pin, kDeviceTag, citizenId, kPinTag}) {
    material.insert(material.end(), part.begin(), part.end());
  }
  return material;
}

std::string_view asText(const crypto::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string PinManager::deviceTag() {
  return std::string(kDeviceTag);
}

std::string PinManager::hashPin(std::string_view pin, std::string_view citizenId) {
  crypto::Bytes material = pinMaterial(pin, citizenId);
  std::string hash = crypto::argon2idHashString(asText(material));
  crypto::wipe(material);
  return hash;
}

bool PinManager::verifyPin(std::string_view pin, std::string_view storedHash,
                           std::string_view citizenId) {
  // An absent hash means no PIN was ever set: nothing may verify against it.
  if (storedHash.empty()) return false;
  crypto::Bytes material = pinMaterial(pin, citizenId);
  const bool ok = crypto::argon2idVerifyString(storedHash, asText(material));
  crypto::wipe(material);
  return ok;
}

}  // namespace mox::ids
