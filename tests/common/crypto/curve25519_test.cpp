/*
 * Checks Ed25519 signatures, X25519 key agreement, and the two kinds of public-key box built on
 * such key pairs. Published RFC vectors pin the exact bytes of the signatures and shared secrets,
 * while the boxes are tested by round trips with fresh keys. Each group also feeds in wrong sizes,
 * and the signature and box tests add altered data and foreign keys. Refusal shows as a result
 * without a value, or as false from ed25519Verify.
 */
#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "hex_literal.h"

namespace mox::crypto {
namespace {

using testing::hex;

// The fields other than the name hold hex text. The seed is the 32-byte private key of the RFC,
// from which the public key is derived.
struct Ed25519Case {
  const char* name;
  std::string_view seed;
  std::string_view publicKey;
  std::string_view message;
  std::string_view signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Ed25519Case kEd25519Cases[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kEd25519Cases) {
    SCOPED_TRACE(c.name);
    const Bytes seed = hex(c.seed);
    const Bytes message = hex(c.message);
    const auto pair = ed25519FromSeed(seed);
    // An assertion rather than an expectation, because the lines below dereference the pair.
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->seed, seed);
    EXPECT_EQ(toHex(pair->publicKey), c.publicKey);
    const auto signature = ed25519Sign(seed, message);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(toHex(*signature), c.signature);
    // Signing takes either a bare seed or a whole key pair. Ed25519 signatures are deterministic,
    // so both must give the same published bytes.
    EXPECT_EQ(toHex(ed25519Sign(*pair, message).value()), c.signature);
    EXPECT_TRUE(ed25519Verify(pair->publicKey, message, *signature));
  }
}

TEST(Ed25519, VerifyFailsOnAnyFlippedBit) {
  const auto pair = ed25519Generate();
  ASSERT_EQ(pair.seed.size(), kEd25519SeedSize);
  ASSERT_EQ(pair.publicKey.size(), kEd25519PublicKeySize);
  const std::string_view text = "signed frame";
  const Bytes message(text.begin(), text.end());
  const Bytes signature = ed25519Sign(pair.seed, message).value();
  // The untouched signature has to pass first; otherwise the failures below would prove nothing.
  ASSERT_TRUE(ed25519Verify(pair.publicKey, message, signature));

  // A signature is 64 bytes, the point R and then the scalar S. Bit 0 is the first bit of R, bit
  // 255 is the top bit of byte 31, which is R's sign bit, and bit 511 is the top bit of byte 63,
  // the end of S.
  for (const std::size_t bit : {std::size_t{0}, std::size_t{255}, std::size_t{511}}) {
    Bytes forged = signature;
    forged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ed25519Verify(pair.publicKey, message, forged)) << "signature bit " << bit;
  }
  Bytes alteredMessage = message;
  alteredMessage[0] ^= 1;
  EXPECT_FALSE(ed25519Verify(pair.publicKey, alteredMessage, signature));
  Bytes otherKey = pair.publicKey;
  // The altered key may be another point or no valid point at all; verification must return false
  // in both cases.
  otherKey[31] ^= 0x01;
  EXPECT_FALSE(ed25519Verify(otherKey, message, signature));
}

TEST(Ed25519, WrongSizesAreRefused) {
  EXPECT_FALSE(ed25519FromSeed(Bytes(31)).has_value());
  EXPECT_FALSE(ed25519Sign(Bytes(33), asBytes("m")).has_value());
  const auto pair = ed25519Generate();
  // The pair form checks both halves: first the public key is a byte short, then the seed.
  EXPECT_FALSE(ed25519Sign(Ed25519KeyPair{pair.seed, Bytes(31)}, asBytes("m")).has_value());
  EXPECT_FALSE(ed25519Sign(Ed25519KeyPair{Bytes(31), pair.publicKey}, asBytes("m")).has_value());
  const Bytes signature = ed25519Sign(pair.seed, asBytes("m")).value();
  // Verification answers false for a key or signature that is one byte short, so a caller needs no
  // length check of its own to get a plain refusal.
  EXPECT_FALSE(ed25519Verify(Bytes(pair.publicKey.begin(), pair.publicKey.end() - 1), asBytes("m"),
                             signature));
  EXPECT_FALSE(
      ed25519Verify(pair.publicKey, asBytes("m"), Bytes(signature.begin(), signature.end() - 1)));
}

// Hex text again: u is the peer's public coordinate and out the expected product of scalar and
// point.
struct X25519Case {
  const char* name;
  std::string_view scalar;
  std::string_view u;
  std::string_view out;
};

// RFC 7748 section 5.2 (single steps) and section 6.1 (Alice's secret with Bob's public key).
constexpr X25519Case kX25519Cases[] = {
    {"5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"5.2 second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    {"6.1 shared", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
     "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
};

// The single-step vectors use raw inputs, so they also cover the bit masking of the RFC. The first
// scalar begins with a5, whose low three bits must be cleared to give a0; the second u ends in 93,
// whose top bit must be ignored, leaving 13.
TEST(X25519, Rfc7748Vectors) {
  for (const auto& c : kX25519Cases) {
    EXPECT_EQ(toHex(x25519(hex(c.scalar), hex(c.u)).value()), c.out) << c.name;
  }
}

// The same pair of keys as in the 6.1 vector, this time starting from both secrets, so deriving
// the public keys is tested too.
TEST(X25519, Rfc7748KeyAgreement) {
  const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes alicePublic = x25519PublicFromSecret(alice).value();
  const Bytes bobPublic = x25519PublicFromSecret(bob).value();
  EXPECT_EQ(toHex(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Either side combines its own secret with the other's public key and arrives at the same value.
  // The value itself is pinned by the 6.1 vector above.
  EXPECT_EQ(x25519(bob, alicePublic), x25519(alice, bobPublic));
}

TEST(X25519, LowOrderPeerAndBadSizesAreRefused) {
  const auto pair = x25519Generate();
  ASSERT_EQ(pair.publicKey, x25519PublicFromSecret(pair.secretKey));
  // With this peer key the product is zero whatever the secret is, so the result would be known to
  // everyone; it is reported as a failure instead of being returned.
  EXPECT_FALSE(x25519(pair.secretKey, Bytes(32, 0)).has_value());  // the identity point
  EXPECT_FALSE(x25519(pair.secretKey, Bytes(31, 9)).has_value());
  EXPECT_FALSE(x25519PublicFromSecret(Bytes(16)).has_value());
}

TEST(Box, RoundTripAndWrongKeyRejected) {
  const auto alice = x25519Generate();
  const auto bob = x25519Generate();
  const auto eve = x25519Generate();
  const Bytes nonce = randomBytes(kBoxNonceSize);
  const Bytes message{'h', 'e', 'l', 'l', 'o'};

  // Sealing takes the recipient's public key and the sender's secret key; opening takes the
  // opposite halves. Mixing them up is the easiest mistake to make with this interface.
  const Bytes sealed = boxSeal(message, nonce, bob.publicKey, alice.secretKey).value();
  EXPECT_EQ(sealed.size(), message.size() + 16);
  EXPECT_EQ(boxOpen(sealed, nonce, alice.publicKey, bob.secretKey), message);
  EXPECT_FALSE(boxOpen(sealed, nonce, alice.publicKey, eve.secretKey).has_value());
  // The message is intact and the recipient is right, but the named sender is wrong: a box also
  // proves who sealed it.
  EXPECT_FALSE(boxOpen(sealed, nonce, eve.publicKey, bob.secretKey).has_value());
  Bytes tampered = sealed;
  tampered.back() ^= 1;
  EXPECT_FALSE(boxOpen(tampered, nonce, alice.publicKey, bob.secretKey).has_value());
  Bytes otherNonce = nonce;
  otherNonce[0] ^= 1;
  EXPECT_FALSE(boxOpen(sealed, otherNonce, alice.publicKey, bob.secretKey).has_value());
  // 15 bytes are one fewer than the 16 that sealing adds, so not even an empty message could fit.
  EXPECT_FALSE(boxOpen(Bytes(15), nonce, alice.publicKey, bob.secretKey).has_value());
  EXPECT_FALSE(boxSeal(message, Bytes(12), bob.publicKey, alice.secretKey).has_value());

  const Bytes empty = boxSeal(Bytes{}, nonce, bob.publicKey, alice.secretKey).value();
  EXPECT_EQ(boxOpen(empty, nonce, alice.publicKey, bob.secretKey), Bytes{});
}

// Unlike the box above, a sealed box takes no sender key and no nonce from the caller, so opening
// it says nothing about who sent it.
TEST(SealedBox, RoundTripAndWrongKeyRejected) {
  const auto bob = x25519Generate();
  const auto eve = x25519Generate();
  const Bytes message{1, 2, 3, 4};
  const Bytes sealed = sealedBoxSeal(message, bob.publicKey).value();
  EXPECT_EQ(sealed.size(), message.size() + 48);             // ephemeral key and MAC
  EXPECT_NE(sealedBoxSeal(message, bob.publicKey), sealed);  // a fresh ephemeral key each time
  EXPECT_EQ(sealedBoxOpen(sealed, bob.publicKey, bob.secretKey), message);
  EXPECT_FALSE(sealedBoxOpen(sealed, eve.publicKey, eve.secretKey).has_value());
  // The right public key doesn't help without the matching secret; together with the line above,
  // this covers a wholly foreign pair and a mixed one.
  EXPECT_FALSE(sealedBoxOpen(sealed, bob.publicKey, eve.secretKey).has_value());
  Bytes tampered = sealed;
  tampered[40] ^= 1;
  EXPECT_FALSE(sealedBoxOpen(tampered, bob.publicKey, bob.secretKey).has_value());
  // One byte less than the fixed overhead of 48.
  EXPECT_FALSE(sealedBoxOpen(Bytes(47), bob.publicKey, bob.secretKey).has_value());
  EXPECT_EQ(
      sealedBoxOpen(sealedBoxSeal(Bytes{}, bob.publicKey).value(), bob.publicKey, bob.secretKey),
      Bytes{});
}

}  // namespace
}  // namespace mox::crypto
