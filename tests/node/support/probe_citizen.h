#pragma once
// Test support: citizens made from fresh 12-word phrases, as the mox-probe tool derives them,
// and the frames that enrol one with a node before any handshake. Header-only.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "common/json/json.h"
#include "support/probe_run.h"

namespace mox::test {

struct ProbeCitizen {
  std::string phrase;
  std::string id;
  crypto::Bytes seed;
  std::string keyHex;

  static ProbeCitizen make() {
    ProbeCitizen c;
    c.phrase = ids::Bip39::entropyToMnemonic(crypto::randomBytes(16));
    std::vector<std::string> words;
    std::istringstream in(c.phrase);
    for (std::string w; in >> w;) words.push_back(w);
    c.id = ids::Bip39::mnemonicToQuendalId(words);
    c.seed = *crypto::fromHex(ids::Bip39::mnemonicToMasterKeyHash(words));
    c.keyHex = crypto::toHex(crypto::ed25519FromSeed(c.seed)->publicKey);
    return c;
  }
};

// A palm template far from every other one this process makes: a random direction in 128
// dimensions.
inline json::Json randomPalmTemplate() {
  static std::mt19937 rng(std::random_device{}());
  std::normal_distribution<double> normal;
  json::Json values = json::Json::array();
  for (int i = 0; i < 128; ++i) values.push_back(std::round(normal(rng) * 10000) / 10000);
  return values;
}

// ENROLLMENT_REGISTER and PALM_EMBEDDING_REGISTER as a new device sends them, compact.
inline std::vector<std::string> enrolmentFrames(const ProbeCitizen& c) {
  return {json::compact(json::Json{
              {"type", "ENROLLMENT_REGISTER"}, {"quendal_id", c.id}, {"public_key", c.keyHex}}),
          json::compact(json::Json{{"type", "PALM_EMBEDDING_REGISTER"},
                                   {"quendal_id", c.id},
                                   {"embedding", json::compact(randomPalmTemplate())},
                                   {"hand_type", "LEFT"},
                                   {"palm_name", "Palm"}})};
}

// mox-probe (built beside `nodeExecutable`) as `citizen` (see probeCommand in probe_run.h).
inline std::string probeCommand(const std::string& nodeExecutable, std::uint16_t moxPort,
                                const ProbeCitizen& citizen, const std::vector<std::string>& args) {
  return probeCommand(std::filesystem::path(nodeExecutable), moxPort, citizen.phrase, args);
}

}  // namespace mox::test
