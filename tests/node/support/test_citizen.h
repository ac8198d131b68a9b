#pragma once
// Test support: a citizen made from a fresh recovery phrase (its ID and identity key as the app
// derives them), and the mox-probe command that speaks for that citizen to a node.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "support/probe_run.h"

namespace mox::test {

struct TestCitizen {
  std::string phrase;
  std::string id;
  crypto::Bytes seed;
  std::string keyHex;

  static TestCitizen make() {
    TestCitizen c;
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

// mox-probe (built beside `nodeExecutable`) as `citizen`, to the gateway on `moxPort`, with the
// given further arguments; it gives up after 60 s.
inline std::string probeCommand(const std::string& nodeExecutable, std::uint16_t moxPort,
                                const TestCitizen& citizen, const std::vector<std::string>& args) {
  const auto exe = std::filesystem::path(nodeExecutable).parent_path() / "mox-probe";
  std::string command = "timeout 60 " + shellQuote(exe.string()) +
                        " --url wss://127.0.0.1:" + std::to_string(moxPort) + " --phrase " +
                        shellQuote(citizen.phrase);
  for (const auto& arg : args) command += " " + shellQuote(arg);
  return command;
}

}  // namespace mox::test
