// The palm key binding: GF(2^8), the BCH generator, encoding, quantising and binding.

#include "keys/fuzzy_commitment.h"
#include "common/crypto/crypto.h"

#include <gtest/gtest.h>

namespace mox::sdk {

struct BchCodeTestAccess {
  static Bits minimalPoly(int a) { return BchCode::_minimalPoly(a); }
};

struct FuzzyCommitmentTestAccess {
  static std::vector<std::uint8_t> chiralitySaltBytes(const QString& handType,
                                                      const QString& quendalId) {
    return FuzzyCommitment::_chiralitySaltBytes(handType, quendalId);
  }
};

namespace {

// Expands each hex digit with its highest bit first and keeps the last count bits. The 32 digits
// of the generator give 128 bits, of which 125 are wanted, so three leading zeros of the first
// digit 1 (0001) drop out. count must not exceed four times the number of digits.
Bits bitsOfHex(const std::string& hex, size_t count) {
  Bits bits;
  for (char c : hex) {
    const int v = std::stoi(std::string(1, c), nullptr, 16);
    for (int b = 3; b >= 0; --b) bits.push_back(std::uint8_t((v >> b) & 1));
  }
  return Bits(bits.end() - std::ptrdiff_t(count), bits.end());
}

TEST(FuzzyCommitmentTest, FieldTablesAndGeneratorPolynomial) {
  EXPECT_EQ(Gf256::exp(0), 1);
  // Eight doublings of 1 give 0x100, which the field polynomial 0x11D reduces to 0x1D. The powers
  // of 2 repeat after 255 steps, hence exp(255) is 1 again.
  EXPECT_EQ(Gf256::exp(8), 0x1D);
  EXPECT_EQ(Gf256::exp(255), 1);
  EXPECT_EQ(Gf256::log(2), 1);
  EXPECT_EQ(Gf256::mul(0x80, 2), 0x1D);
  // Doubling modulo 255 runs 17, 34, 68, 136 and back to 17 (272 - 255), so the polynomial has
  // degree 4 and five coefficients.
  EXPECT_EQ(BchCodeTestAccess::minimalPoly(17).size(), 5u) << "the coset of 17 has 4 elements";
  const Bits& g = BchCode::generator();
  // Degree 124, the number of parity bits: 255 - 131.
  ASSERT_EQ(g.size(), 125u);
  EXPECT_EQ(g, bitsOfHex("139AE1411889FD0AA352C12CE66DA7B1", 125));
}

TEST(FuzzyCommitmentTest, EncodingIsSystematicAndLinear) {
  Bits last(131, 0);
  // The last message bit is the constant term. Shifted up by 124 places and divided by the
  // generator, it leaves the generator without its leading 1, which is what the parity bits are
  // compared with.
  last[130] = 1;
  const Bits codeword = BchCode::encode(last);
  ASSERT_EQ(codeword.size(), 255u);
  EXPECT_EQ(Bits(codeword.begin(), codeword.begin() + 131), last);
  EXPECT_EQ(Bits(codeword.begin() + 131, codeword.end()),
            Bits(BchCode::generator().begin() + 1, BchCode::generator().end()));
  EXPECT_EQ(BchCode::encode(Bits(131, 0)), Bits(255, 0));
}

TEST(FuzzyCommitmentTest, KnownTemplateGivesKnownPalmBitsAndHelperData) {
  // Value i at position i, threshold 64: exactly the selected positions from 64 on are set.
  std::vector<double> palm(128);
  for (int i = 0; i < 128; ++i) palm[i] = i;
  const Bits bits = FuzzyCommitment::quantize(palm, 64.0);
  // 128 bits packed into 16 bytes, highest bit first. 0x31 is 00110001, so of output bits 64 to 71
  // only 66, 67 and 71 are set.
  EXPECT_EQ(FuzzyCommitment::bitsToBytes(bits),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0xCC, 0xAB, 0xF4, 0x87, 0x6C,
                                       0xF4, 0x6D}));

  // Key zero: the codeword is zero, so the helper data is the palm bits themselves.
  const auto zero = FuzzyCommitment::enrollWithKeyBits(palm, 64.0, Bits(128, 0));
  EXPECT_EQ(zero.helperDataBase64(), "AAAAAAAAAAAxzKv0h2z0bQAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_EQ(zero.masterKeyHash, "37439d495e87fb1bb76a5b0d5fd1264dfc921590fe0954ed9523e33bccea5cff");
  EXPECT_EQ(zero.toJson()["helper_data"], zero.helperDataBase64().toStdString());
  EXPECT_EQ(zero.toJson()["master_key_hash"], zero.masterKeyHash.toStdString());

  // Below the threshold everywhere: the helper bits are the codeword.
  const auto low = FuzzyCommitment::enroll(std::vector<double>(128, 0.0), 1.0);
  Bits message = low.keyBits;
  // The key has 128 bits and the code takes 131; the three extra message bits are zeros at the
  // end.
  message.resize(131, 0);
  EXPECT_EQ(low.helperBits, BchCode::encode(message));
  EXPECT_EQ(low.masterKeyHash.toStdString(),
            crypto::sha256Hex(crypto::ByteView(FuzzyCommitment::bitsToBytes(low.keyBits))));
}

TEST(FuzzyCommitmentTest, PackingAndChiralityBinding) {
  EnrollmentResult ones;
  ones.helperBits = Bits(255, 1);
  const auto packed = crypto::base64Decode(ones.helperDataBase64().toStdString());
  ASSERT_EQ(packed->size(), 32u);
  EXPECT_EQ(packed->at(30), 0xFF);
  // 255 bits fill 32 bytes except for the lowest bit of the last one, which stays 0: 0xFE.
  EXPECT_EQ(packed->at(31), 0xFE);

  std::vector<double> palm(128);
  // Spreads values from 0.0 to 1.0 around the threshold: i = 1 gives 0.4, i = 2 gives 0.8.
  for (int i = 0; i < 128; ++i) palm[i] = (i * 37 % 11) / 10.0;
  auto result = FuzzyCommitment::enroll(palm, 0.5);
  const Bits original = result.helperBits;
  FuzzyCommitment::applyChiralityBinding(result, "LEFT", "MOX-AB310123456789AB");
  const Bits left = result.helperBits;
  EXPECT_NE(left, original);
  // The binding is an XOR, so applying it twice with the same hand and ID cancels it. The RIGHT
  // binding below thus starts from the original bits.
  FuzzyCommitment::applyChiralityBinding(result, "LEFT", "MOX-AB310123456789AB");
  EXPECT_EQ(result.helperBits, original);
  FuzzyCommitment::applyChiralityBinding(result, "RIGHT", "MOX-AB310123456789AB");
  EXPECT_NE(result.helperBits, left);
  // The salt is the first 8 bytes of SHA-256("RIGHT" + ID), repeated along the bits.
  const auto salt = FuzzyCommitmentTestAccess::chiralitySaltBytes("RIGHT", "MOX-AB310123456789AB");
  const auto digest = crypto::sha256(crypto::asBytes("RIGHTMOX-AB310123456789AB"));
  EXPECT_EQ(salt, std::vector<std::uint8_t>(digest.begin(), digest.begin() + 8));
  // The salt has 64 bits, so helper bit 64 is the first to reuse it, starting again at the top bit
  // of byte 0.
  EXPECT_EQ(result.helperBits[64] ^ original[64], (salt[0] >> 7) & 1);
}

}  // namespace
}  // namespace mox::sdk
