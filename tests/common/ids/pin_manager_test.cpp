#include "common/ids/pin_manager.h"

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"

namespace mox::ids {
namespace {

constexpr const char* kId = "MOX-AB26212CD34EF567";
constexpr const char* kOtherId = "MOX-CD31012AB34EF567";

TEST(PinManager, HashIsAnArgon2idStringThatVerifiesOnlyTheRightPin) {
  const std::string hash = PinManager::hashPin("123456", kId);
  EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
  EXPECT_EQ(hash.find("123456"), std::string::npos);

  EXPECT_TRUE(PinManager::verifyPin("123456", hash, kId));
  EXPECT_FALSE(PinManager::verifyPin("123457", hash, kId));
  EXPECT_FALSE(PinManager::verifyPin("", hash, kId));
  // The ID is bound into the hash: the same PIN under another ID does not verify.
  EXPECT_FALSE(PinManager::verifyPin("123456", hash, kOtherId));
  EXPECT_FALSE(PinManager::verifyPin("123456", hash, ""));
}

TEST(PinManager, SamePinUnderTwoIdsHashesDifferently) {
  const std::string first = PinManager::hashPin("123456", kId);
  const std::string second = PinManager::hashPin("123456", kOtherId);
  EXPECT_NE(first, second);
  EXPECT_TRUE(PinManager::verifyPin("123456", second, kOtherId));
  EXPECT_FALSE(PinManager::verifyPin("123456", second, kId));
}

TEST(PinManager, ContentIsBoundToTheDeviceTagAndFixedTag) {
  EXPECT_EQ(PinManager::deviceTag(), "unknown-platform");
  // The material is PIN ‖ device tag ‖ ID ‖ fixed tag with no separators.
  const std::string hash = crypto::argon2idHashString("123456unknown-platformMOX-1KAT-ROW-Q3");
  EXPECT_TRUE(PinManager::verifyPin("123456", hash, "MOX-1"));
}

TEST(PinManager, EmptyOrForeignStoredHashNeverVerifies) {
  // An absent hash (no PIN set) must not let anything in, not even an empty PIN.
  EXPECT_FALSE(PinManager::verifyPin("123456", "", kId));
  EXPECT_FALSE(PinManager::verifyPin("", "", ""));
  // An old-style SHA-256 hex hash of the same material is not accepted.
  const std::string legacy =
      crypto::sha256Hex("123456unknown-platform" + std::string(kId) + "KAT-ROW-Q3");
  EXPECT_FALSE(PinManager::verifyPin("123456", legacy, kId));
  EXPECT_FALSE(PinManager::verifyPin("123456", "$argon2id$garbage", kId));
}

}  // namespace
}  // namespace mox::ids
