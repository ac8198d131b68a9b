#pragma once
// Binds the citizen's 128-bit root key to the palm (fuzzy commitment): the key bits are encoded
// with a binary BCH(255,131) code and XORed with 128 bits quantised from the palm template;
// the result (helper data) plus the root-key hash is what enrollment keeps. The helper data
// and the key hash are secrets of this device: they go to the secure store, never to the
// settings file or to the node. There is no decoder here.

#include <QString>

#include <cstdint>
#include <vector>

#include "common/json/json.h"

namespace mox::sdk {

using Bits = std::vector<std::uint8_t>;  // each entry 0 or 1

struct EnrollmentResult {
  Bits keyBits;           // 128
  Bits helperBits;        // 255
  QString masterKeyHash;  // hex SHA-256 of the 16 packed key bytes
  double threshold = 0.0;

  // The 255 helper bits packed MSB first into 32 bytes, standard base64 (44 characters).
  QString helperDataBase64() const;
  mox::json::Json toJson() const;
};

class FuzzyCommitment {
 public:
  static constexpr int kKeyBits = 128;
  static constexpr int kMessageBits = 131;
  static constexpr int kCodeBits = 255;
  static const std::vector<int>& selectedPositions();  // the 64 template positions read

  FuzzyCommitment() = delete;

  static EnrollmentResult enroll(const std::vector<double>& palmTemplate, double threshold);
  // `enroll` with the key bits given (tests and reproducible runs).
  static EnrollmentResult enrollWithKeyBits(const std::vector<double>& palmTemplate,
                                            double threshold, const Bits& keyBits);
  static Bits quantize(const std::vector<double>& palmTemplate, double threshold);
  static void applyChiralityBinding(EnrollmentResult& result, const QString& handType,
                                    const QString& quendalId);
  // Packs bits eight to a byte, the first bit the highest; a last partial byte is zero-filled.
  static std::vector<std::uint8_t> bitsToBytes(const Bits& bits);

 private:
  friend struct FuzzyCommitmentTestAccess;
  static std::vector<std::uint8_t> _chiralitySaltBytes(const QString& handType,
                                                       const QString& quendalId);
};

// The BCH(255,131) systematic encoder over GF(2^8) (primitive polynomial 0x11D).
class BchCode {
 public:
  BchCode() = delete;
  static const Bits& generator();  // 125 coefficients, g[0] the highest power
  static Bits encode(const Bits& message131);

 private:
  friend struct BchCodeTestAccess;
  static Bits _polyMod(const Bits& r, const Bits& g);
  static Bits _polyMul(const Bits& p, const Bits& q);
  static std::vector<int> _gfPolyMul(const std::vector<int>& p, const std::vector<int>& q);
  static Bits _minimalPoly(int a);
  static Bits _buildGenerator();
};

class Gf256 {
 public:
  Gf256() = delete;
  static int exp(int i);  // i in 0..511
  static int log(int value);
  static int mul(int a, int b);
};

}  // namespace mox::sdk
