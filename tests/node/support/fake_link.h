#pragma once
// Test support for engines behind the real citizen gateway without sockets: a link that keeps
// every frame the gateway sends it and how it was closed, and the signed HELLO that makes a
// connection a citizen's. Header-only so that every test folder under tests/node can include it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"
#include "common/json/json.h"
#include "gateway/ws_server.h"

namespace mox::test {

class FakeLink final : public node::ws::Link {
 public:
  // The gateway admits only a few connections per address: give many links their own.
  explicit FakeLink(std::uint64_t id, std::string address = "10.0.0.1")
      : _id(id), _address(std::move(address)) {}
  std::uint64_t id() const override { return _id; }
  const std::string& remoteAddress() const override { return _address; }
  void sendText(std::string text) override {
    if (isOpen()) sent.push_back(*json::parse(text));
  }
  // The first close wins, as on a real socket.
  void close(std::uint16_t code, std::string reason) override {
    if (closeCode) return;
    closeCode = code;
    closeReason = std::move(reason);
  }
  void ping() override { ++pings; }
  bool isOpen() const override { return !closeCode; }

  // The frames of one type, in order, and the last of them (null when none came).
  std::vector<json::Json> ofType(const std::string& type) const {
    std::vector<json::Json> out;
    for (const auto& f : sent) {
      if (json::getString(f, "type") == type) out.push_back(f);
    }
    return out;
  }
  json::Json last(const std::string& type) const {
    const auto frames = ofType(type);
    return frames.empty() ? json::Json() : frames.back();
  }
  // The types of every frame sent, in order.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& f : sent) out.push_back(json::getString(f, "type"));
    return out;
  }

  std::vector<json::Json> sent;
  std::optional<std::uint16_t> closeCode;  // set once the gateway closed it
  std::string closeReason;
  int pings = 0;

 private:
  std::uint64_t _id;
  std::string _address;
};

// A HELLO for `citizenId` at `nowMs` to the node `nodeId`, signed with a fresh key.
// The same key pair for the same citizen ID, every time: a test can enrol the citizen with it.
inline crypto::Ed25519KeyPair citizenKeys(const std::string& citizenId) {
  const auto seed = crypto::fromHex(crypto::sha256Hex(crypto::asBytes("test-citizen:" + citizenId)));
  return *crypto::ed25519FromSeed(*seed);
}

inline json::Json signedHello(const std::string& citizenId, std::int64_t nowMs,
                              const std::string& nodeId,
                              const crypto::Ed25519KeyPair& keys = crypto::ed25519Generate()) {
  const auto text = protocol::helloSignedText(citizenId, std::to_string(nowMs), nodeId);
  return json::Json{
      {"type", "HELLO"},
      {"quendal_id", citizenId},
      {"public_key", crypto::toHex(keys.publicKey)},
      {"timestamp", nowMs},
      {"signature", crypto::toHex(*crypto::ed25519Sign(keys.seed, crypto::asBytes(text)))}};
}

}  // namespace mox::test
