// What other nodes hold of a vault's keys: a verifier that opens the vault for the key hash the
// claimant presents, but is no hash anybody could present.

#include <gtest/gtest.h>

#include <string>

#include "common/crypto/crypto.h"
#include "vaults/vault_store.h"

namespace mox::node::vaults {
namespace {

TEST(VaultKeysTest, AVerifierChecksTheHashAndCannotBePresentedItself) {
  const auto hash = crypto::sha256Hex(crypto::asBytes(std::string("the claim key")));
  const auto other = crypto::sha256Hex(crypto::asBytes(std::string("another key")));
  const auto verifier = keyVerifier(hash);
  EXPECT_EQ(verifier.find(hash), std::string::npos);
  EXPECT_EQ(keyVerifier(verifier), verifier);  // never wrapped twice
  EXPECT_EQ(keyVerifier(""), "");

  const struct {
    const char* name;
    std::string stored;
    std::string presented;
    bool opens;
  } cases[] = {
      {"the hash, where the vault was made", hash, hash, true},
      {"the hash, on another node", verifier, hash, true},
      {"the verifier itself, as a peer holds it", verifier, verifier, false},
      {"another key, on another node", verifier, other, false},
      {"another key, where the vault was made", hash, other, false},
      {"nothing presented", verifier, "", false},
      {"no key kept", "", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyMatches(c.stored, c.presented), c.opens) << c.name;
}

}  // namespace
}  // namespace mox::node::vaults
