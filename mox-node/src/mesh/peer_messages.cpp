#include "mesh/peer_messages.h"

#include <algorithm>

namespace mox::node::mesh {
namespace {

using json::Json;

constexpr std::string_view kProofTag = "mox-peer-proof-v1";
constexpr std::string_view kMessageTag = "mox-peer-msg-v1\n";
constexpr std::size_t kChallengeBytes = 32;
constexpr std::size_t kMessageIdBytes = 16;

bool isLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::uint16_t> port(const Json& frame, std::string_view key) {
  const auto value = json::optInt(frame, key);
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::string signedText(const Json& envelope) {
  Json withoutSig = envelope;
  withoutSig.erase("sig");
  return std::string(kMessageTag) + json::compact(withoutSig);
}

}  // namespace

std::string_view peerCloseReason(PeerClose code) {
  switch (code) {
    case PeerClose::HandshakeTimeout:
      return "HANDSHAKE_TIMEOUT";
    case PeerClose::BadHello:
      return "BAD_HELLO";
    case PeerClose::BadProof:
      return "BAD_PROOF";
    case PeerClose::WrongNetwork:
      return "WRONG_NETWORK";
    case PeerClose::SelfConnection:
      return "SELF_CONNECTION";
    case PeerClose::DuplicateLink:
      return "DUPLICATE_LINK";
    case PeerClose::ClockSkew:
      return "CLOCK_SKEW";
    case PeerClose::NotVerified:
      return "NOT_VERIFIED";
    case PeerClose::Silent:
      return "SILENT";
    case PeerClose::Full:
      return "NODE_FULL";
  }
  return "";
}

bool isNodeId(std::string_view text) {
  return isLowerHex(text, 64);
}

std::string newMessageId() {
  return crypto::randomHex(kMessageIdBytes);
}

Json PeerHello::toJson() const {
  return Json{{"type", std::string(kPeerHello)},
              {"node_id", nodeId},
              {"public_key", publicKeyHex},
              {"challenge", challenge},
              {"network", network},
              {"version", version},
              {"mesh_port", meshPort},
              {"citizen_port", citizenPort},
              {"ts", ts},
              {"dialed", dialed},
              {"dial_back", dialBack}};
}

std::optional<PeerHello> PeerHello::fromJson(const Json& frame) {
  PeerHello hello;
  hello.nodeId = json::getString(frame, "node_id");
  hello.publicKeyHex = json::getString(frame, "public_key");
  hello.challenge = json::getString(frame, "challenge");
  hello.network = json::getString(frame, "network");
  hello.version = json::getString(frame, "version");
  hello.dialed = json::getString(frame, "dialed");
  hello.dialBack = json::getBool(frame, "dial_back");
  const auto meshPort = port(frame, "mesh_port");
  const auto citizenPort = port(frame, "citizen_port");
  const auto ts = json::optInt(frame, "ts");
  const auto key = crypto::fromHex(hello.publicKeyHex);
  if (!isNodeId(hello.nodeId) || !key || key->size() != crypto::kEd25519PublicKeySize ||
      crypto::sha256Hex(crypto::asBytes(*key)) != hello.nodeId ||
      !isLowerHex(hello.challenge, 2 * kChallengeBytes) || hello.network.empty() ||
      hello.version.size() > 64 || hello.dialed.size() > 300 || !meshPort || !citizenPort || !ts) {
    return std::nullopt;
  }
  hello.meshPort = *meshPort;
  hello.citizenPort = *citizenPort;
  hello.ts = *ts;
  return hello;
}

std::string proofText(std::string_view network, std::string_view challenge,
                      std::string_view proverId, std::string_view verifierId) {
  std::string text(kProofTag);
  for (const auto part : {network, challenge, proverId, verifierId}) {
    text += '|';
    text += part;
  }
  return text;
}

Json sealPeerMessage(const PeerMessage& message,
                     const std::function<crypto::Bytes(crypto::ByteView)>& sign) {
  Json envelope{{"type", message.type},
                {"from", message.from},
                {"to", message.to},
                {"id", message.id},
                {"ts", message.ts}};
  if (!message.re.empty()) envelope["re"] = message.re;
  envelope["body"] = message.body.is_object() ? message.body : Json::object();
  envelope["sig"] = crypto::toHex(sign(crypto::asBytes(signedText(envelope))));
  return envelope;
}

std::optional<PeerMessage> openPeerMessage(const Json& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  PeerMessage message;
  message.type = json::getString(envelope, "type");
  message.from = json::getString(envelope, "from");
  message.to = json::getString(envelope, "to");
  message.id = json::getString(envelope, "id");
  message.re = json::getString(envelope, "re");
  const auto ts = json::optInt(envelope, "ts");
  const auto* body = json::find(envelope, "body");
  if (message.type.empty() || !isNodeId(message.from) || !isNodeId(message.to) ||
      !isLowerHex(message.id, 2 * kMessageIdBytes) || !ts || !body || !body->is_object() ||
      !json::optString(envelope, "sig") ||
      (!message.re.empty() && !isLowerHex(message.re, 2 * kMessageIdBytes))) {
    return std::nullopt;
  }
  message.ts = *ts;
  message.body = *body;
  return message;
}

bool peerSignatureValid(const Json& envelope, crypto::ByteView publicKey) {
  const auto signature = crypto::fromHex(json::getString(envelope, "sig"));
  if (!signature || signature->size() != crypto::kEd25519SignatureSize) return false;
  return crypto::ed25519Verify(publicKey, crypto::asBytes(signedText(envelope)), *signature);
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

std::optional<std::uint16_t> portOf(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto closing = address.rfind(']');
  if (address.starts_with('[') ? closing != colon - 1 : address.find(':') != colon) {
    return std::nullopt;
  }
  const auto digits = address.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto value = std::stoi(std::string(digits));
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace mox::node::mesh
