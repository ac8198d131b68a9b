#pragma once
// Test support for the operator tests: a node identity (its key, id and signer), made fresh.

#include <string>

#include "common/crypto/crypto.h"
#include "operators/operator_registry.h"

namespace mox::node::operators {

struct TestNode {
  crypto::Ed25519KeyPair keys = crypto::ed25519Generate();
  std::string id = crypto::sha256Hex(crypto::asBytes(keys.publicKey));
  std::string keyHex = crypto::toHex(keys.publicKey);
  Signer sign = [seed = keys.seed](crypto::ByteView m) { return *crypto::ed25519Sign(seed, m); };
};

}  // namespace mox::node::operators
