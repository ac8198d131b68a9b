/*
 * Hides a random 128-bit key behind bits read from a palm template. Gf256 supplies table-based
 * field arithmetic, BchCode uses it to build a generator polynomial and to extend 131 message bits
 * to a 255-bit codeword, and FuzzyCommitment XORs that codeword with the palm bits to give the
 * helper data. The tables and the generator are built on first use and stay constant afterwards.
 * applyChiralityBinding is a separate step on a finished result; it has to run before the helper
 * data is exported if the export is to carry it.
 */
#include "keys/fuzzy_commitment.h"

#include <array>
#include <cmath>
#include <stdexcept>

#include "common/crypto/crypto.h"

namespace mox::sdk {
namespace {

namespace crypto = mox::crypto;

// `exp[i]` is 2 to the power i in the field and `log` is its inverse. Zero has no logarithm; its
// slot just stays 0, so callers must handle zero themselves, as Gf256::mul does.
struct Tables {
  std::array<int, 512> exp{};
  std::array<int, 256> log{};
  Tables() {
    int value = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = value;
      log[value] = i;
      value <<= 1;
      // Brings an overflow back into eight bits: 0x80 doubled is 0x100, which becomes 0x1D.
      if (value >= 256) value ^= 0x11D;
    }
    // The powers repeat every 255 steps, so `exp[255]` is 1 again. The loop must ascend:
    // `exp[511]` copies `exp[256]`, which it filled earlier.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

std::string_view view(const QByteArray& bytes) {
  return {bytes.constData(), size_t(bytes.size())};
}

}  // namespace

// ---- GF(2^8) ---------------------------------------------------------------------------

int Gf256::exp(int i) {
  // `at` throws std::out_of_range for an index past 511, and for a negative one, which turns huge
  // as size_t.
  return tables().exp.at(size_t(i));
}
int Gf256::log(int value) {
  return tables().log.at(size_t(value));
}
int Gf256::mul(int a, int b) {
  if (a == 0 || b == 0) return 0;
  // Multiplies by adding logarithms: for 2 and 128 these are 1 and 7, and `exp(8)` gives 29.
  return exp((log(a) + log(b)) % 255);
}

// ---- BCH --------------------------------------------------------------------------------

std::vector<int> BchCode::_gfPolyMul(const std::vector<int>& p, const std::vector<int>& q) {
  // Schoolbook product in which XOR is the field's addition. Neither factor may be empty, as the
  // size is computed unsigned.
  std::vector<int> result(p.size() + q.size() - 1, 0);
  for (size_t i = 0; i < p.size(); ++i) {
    for (size_t j = 0; j < q.size(); ++j) result[i + j] ^= Gf256::mul(p[i], q[j]);
  }
  return result;
}

Bits BchCode::_polyMul(const Bits& p, const Bits& q) {
  Bits result(p.size() + q.size() - 1, 0);
  for (size_t i = 0; i < p.size(); ++i) {
    // Over single bits AND multiplies and XOR adds, so {1,1} times itself gives {1,0,1}.
    for (size_t j = 0; j < q.size(); ++j) result[i + j] ^= std::uint8_t(p[i] & q[j]);
  }
  return result;
}

// Multiplies the factors (x + 2^e) for each exponent e reached by doubling `a` modulo 255. From 1
// that is 1, 2, 4 and so on to 128, giving degree 8; from 17 it is 17, 34, 68, 136, giving degree
// 4. Over such a full cycle the coefficients come out as 0 or 1, so keeping the low bit loses
// nothing.
Bits BchCode::_minimalPoly(int a) {
  const int b = ((a % 255) + 255) % 255;
  std::vector<int> coset{b};
  for (int e = (b * 2) % 255; e != b; e = (e * 2) % 255) coset.push_back(e);
  std::vector<int> poly{1};
  const int log2 = Gf256::log(2);
  for (const int e : coset) poly = _gfPolyMul(poly, {Gf256::exp((e * log2) % 255), 1});
  Bits bits;
  bits.reserve(poly.size());
  for (const int c : poly) bits.push_back(std::uint8_t(c & 1));
  return bits;
}

Bits BchCode::_buildGenerator() {
  Bits g{1};
  // Sixteen polynomials are multiplied: fifteen of degree 8 and, for i = 17, one of degree 4. That
  // makes degree 124, hence 125 coefficients and 255 - 124 = 131 message bits.
  for (int i = 1; i <= 31; i += 2) g = _polyMul(g, _minimalPoly(i));
  return g;
}

const Bits& BchCode::generator() {
  static const Bits g = _buildGenerator();
  return g;
}

// Long division over bits, highest power first. It relies on `g[0]` being 1. The inner loop starts
// at 1 because `work[i]` is not read again; only the last `g.size() - 1` bits are the remainder.
Bits BchCode::_polyMod(const Bits& r, const Bits& g) {
  Bits work = r;
  for (size_t i = 0; i + g.size() <= work.size(); ++i) {
    if (work[i] == 1) {
      for (size_t j = 1; j < g.size(); ++j) work[i + j] ^= g[j];
    }
  }
  return Bits(work.end() - std::ptrdiff_t(g.size() - 1), work.end());
}

Bits BchCode::encode(const Bits& message) {
  if (message.size() != size_t(FuzzyCommitment::kMessageBits)) {
    throw std::invalid_argument("BCH message must be 131 bits");
  }
  const Bits& g = generator();
  Bits shifted = message;
  // Appends 124 zeros to reach 255 bits. Putting the remainder in their place makes the codeword
  // divisible by the generator, with the message unchanged in front.
  shifted.resize(message.size() + g.size() - 1, 0);
  const Bits remainder = _polyMod(shifted, g);
  Bits codeword = message;
  codeword.insert(codeword.end(), remainder.begin(), remainder.end());
  return codeword;
}

// ---- fuzzy commitment -------------------------------------------------------------------

const std::vector<int>& FuzzyCommitment::selectedPositions() {
  // Each number indexes both the template and the 128-bit result, so it must stay below 128.
  // Changing the set changes the bits read from the same palm, which then no longer fit helper
  // data made before.
  static const std::vector<int> positions{
      3,   4,   8,   12,  13,  14,  15,  19,  22,  23,  28,  30,  32,  33,  34,  35,
      38,  40,  41,  42,  43,  46,  47,  48,  51,  56,  57,  59,  62,  66,  67,  71,
      72,  73,  76,  77,  80,  82,  84,  86,  87,  88,  89,  90,  91,  93,  96,  101,
      102, 103, 105, 106, 108, 109, 112, 113, 114, 115, 117, 121, 122, 124, 125, 127};
  return positions;
}

Bits FuzzyCommitment::quantize(const std::vector<double>& palmTemplate, double threshold) {
  Bits bits(kKeyBits, 0);
  // Bits keep their template position and are not packed together. A value equal to the threshold
  // counts as 1.
  for (const int p : selectedPositions()) {
    // A short template reads as below the threshold at the missing positions.
    if (size_t(p) < palmTemplate.size() && palmTemplate[size_t(p)] >= threshold) bits[p] = 1;
  }
  return bits;
}

std::vector<std::uint8_t> FuzzyCommitment::bitsToBytes(const Bits& bits) {
  std::vector<std::uint8_t> bytes((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    // Bit 0 becomes 0x80 of byte 0 and bit 9 becomes 0x40 of byte 1; 255 bits fill 32 bytes.
    if (bits[i]) bytes[i / 8] |= std::uint8_t(1u << (7 - i % 8));
  }
  return bytes;
}

// Checks the number of key bits but not their values: the entries must already be 0 or 1.
EnrollmentResult FuzzyCommitment::enrollWithKeyBits(const std::vector<double>& palmTemplate,
                                                    double threshold, const Bits& keyBits) {
  if (keyBits.size() != size_t(kKeyBits)) throw std::invalid_argument("key must be 128 bits");
  Bits palm = quantize(palmTemplate, threshold);
  palm.resize(kCodeBits, 0);  // 3 message-padding zeros, then 124 for the parity part
  Bits message = keyBits;
  message.resize(kMessageBits, 0);
  const Bits codeword = BchCode::encode(message);
  Bits helper(kCodeBits, 0);
  // XOR undoes itself, so the same palm bits applied to the helper give the codeword back.
  for (int i = 0; i < kCodeBits; ++i) helper[i] = std::uint8_t(codeword[i] ^ palm[i]);
  const auto keyBytes = bitsToBytes(keyBits);
  EnrollmentResult result;
  result.keyBits = keyBits;
  result.helperBits = std::move(helper);
  result.masterKeyHash = QString::fromStdString(crypto::sha256Hex(crypto::ByteView(keyBytes)));
  result.threshold = threshold;
  return result;
}

EnrollmentResult FuzzyCommitment::enroll(const std::vector<double>& palmTemplate,
                                         double threshold) {
  const auto random = crypto::randomBytes(kKeyBits / 8);
  Bits keyBits(kKeyBits, 0);
  // Unpacks the highest bit first, the reverse of bitsToBytes, so the key hash covers exactly
  // these 16 random bytes.
  for (int i = 0; i < kKeyBits; ++i) keyBits[i] = (random[i / 8] >> (7 - i % 8)) & 1;
  return enrollWithKeyBits(palmTemplate, threshold, keyBits);
}

std::vector<std::uint8_t> FuzzyCommitment::_chiralitySaltBytes(const QString& handType,
                                                               const QString& quendalId) {
  const QByteArray utf8 = (handType + quendalId).toUtf8();
  const auto digest = crypto::sha256(crypto::asBytes(view(utf8)));
  // Keeps the first 8 digest bytes; another hand type or id yields another salt.
  return {digest.begin(), digest.begin() + 8};
}

void FuzzyCommitment::applyChiralityBinding(EnrollmentResult& result, const QString& handType,
                                            const QString& quendalId) {
  const auto salt = _chiralitySaltBytes(handType, quendalId);
  for (size_t i = 0; i < result.helperBits.size(); ++i) {
    // The 64 salt bits repeat along the helper, so bit 64 starts again at salt byte 0. A second
    // call with the same arguments cancels the first: apply it once per result.
    result.helperBits[i] ^= std::uint8_t((salt[(i / 8) % 8] >> (7 - i % 8)) & 1);
  }
}

QString EnrollmentResult::helperDataBase64() const {
  const auto bytes = FuzzyCommitment::bitsToBytes(helperBits);
  return QString::fromStdString(crypto::base64Encode(crypto::ByteView(bytes)));
}

// Leaves out the key bits and the threshold; a caller that needs them must take them from the
// struct.
mox::json::Json EnrollmentResult::toJson() const {
  mox::json::Json object = mox::json::Json::object();
  object["helper_data"] = helperDataBase64().toStdString();
  object["master_key_hash"] = masterKeyHash.toStdString();
  return object;
}

}  // namespace mox::sdk
