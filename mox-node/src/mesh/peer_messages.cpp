/*
 * Builds, signs, checks and parses the JSON that nodes exchange on a peer link, from the handshake
 * frames to the signed envelopes that follow. Sealing and checking both sign or verify the text of
 * an envelope without its signature, so the two sides must arrive at the same bytes, key order
 * included. An outgoing list is split into lone envelopes and batches; an incoming envelope is
 * opened into a message, and a batch is then opened again into its parts. Parsers answer with an
 * empty optional instead of throwing on a malformed field. The functions share no state, apart
 * from the per-thread counter behind message ids.
 */
#include "mesh/peer_messages.h"

#include <algorithm>

namespace mox::node::mesh {
namespace {

using json::Json;

constexpr std::string_view kProofTag = "mox-peer-proof-v1";
// Differs from the proof tag, so a signature made over a handshake proof can't pass as one over an
// envelope, or the reverse.
constexpr std::string_view kMessageTag = "mox-peer-msg-v1\n";
constexpr std::size_t kChallengeBytes = 32;
constexpr std::size_t kMessageIdBytes = 16;

// `length` counts characters, hence the doubled byte sizes at the callers. Upper case is refused,
// so an id has one spelling and can be compared as plain text.
bool isLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::uint16_t> port(const Json& frame, std::string_view key) {
  const auto value = json::optInt(frame, key);
  // The range is checked before narrowing: 65616 cast to 16 bits would otherwise come out as port
  // 80.
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// The compact text of the envelope without `sig`, written without copying it: a batch's
// envelope is large.
std::string signedText(const Json& envelope) {
  std::string text(kMessageTag);
  text += '{';
  bool first = true;
  // Every key but `sig` is covered, unknown ones too, so a field added on the way breaks the
  // signature.
  for (const auto& [key, value] : envelope.items()) {
    if (key == "sig") continue;
    if (!first) text += ',';
    first = false;
    text += json::compact(Json(key));
    text += ':';
    text += json::compact(value);
  }
  text += '}';
  return text;
}

// A message inside a batch: its envelope less what the batch's envelope says for all.
Json innerMessage(const PeerMessage& message) {
  Json inner{{"type", message.type}, {"id", message.id}, {"ts", message.ts}};
  if (!message.re.empty()) inner["re"] = message.re;
  inner["body"] = message.body.is_object() ? message.body : Json::object();
  return inner;
}

// The fields of a message as it travels (an envelope, or a message inside a batch) into
// `message`, the body moved out of `object`; false when one is missing or not well formed.
bool takeMessageFields(Json& object, PeerMessage& message) {
  message.type = json::getString(object, "type");
  message.id = json::getString(object, "id");
  message.re = json::getString(object, "re");
  const auto ts = json::optInt(object, "ts");
  const auto bodyAt = object.find("body");
  // All checks come before the move, so a refused object keeps its body. `message` may be partly
  // filled by then and must be dropped on false. An empty `re` passes: it means the message is no
  // reply.
  if (message.type.empty() || !isLowerHex(message.id, 2 * kMessageIdBytes) || !ts ||
      bodyAt == object.end() || !bodyAt->is_object() ||
      (!message.re.empty() && !isLowerHex(message.re, 2 * kMessageIdBytes))) {
    return false;
  }
  message.ts = *ts;
  message.body = std::move(*bodyAt);
  return true;
}

// One PEER_BATCH envelope around the compact texts of its messages; the text is written as
// compact() would write the envelope, so the receiver's check finds the same bytes.
std::string sealBatch(const PeerMessage& first, const std::vector<std::string>& inners,
                      std::size_t from, std::size_t to,
                      const std::function<crypto::Bytes(crypto::ByteView)>& sign, std::int64_t ts) {
  std::string text = json::compact(Json{{"type", std::string(kPeerBatch)},
                                        {"from", first.from},
                                        {"to", first.to},
                                        {"id", newMessageId()},
                                        {"ts", ts}});
  text.pop_back();  // the closing brace: the body follows
  // The inner texts are spliced in as they are, so a large batch isn't serialised a second time.
  text += R"(,"body":{"messages":[)";
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) text += ',';
    text += inners[i];
  }
  text += "]}}";
  // At this point the text is the whole envelope without `sig`, closing brace included, which is
  // what signedText() rebuilds at the receiver. Only afterwards is that brace taken off to append
  // the signature.
  const auto signature = sign(crypto::asBytes(std::string(kMessageTag) + text));
  text.pop_back();
  text += R"(,"sig":")" + crypto::toHex(signature) + "\"}";
  return text;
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
  // Reached only by a value outside the enum, such as a number cast to it.
  return "";
}

bool isNodeId(std::string_view text) {
  return isLowerHex(text, 64);
}

std::string newMessageId() {
  // Unique, not secret: a message is its sender's by the signature, and its id has only to
  // differ from every other the sender signs. A random prefix per thread and a count spare
  // the system's random source a call for every message.
  thread_local const auto prefix = crypto::randomBytes(kMessageIdBytes / 2);
  thread_local std::uint64_t count = 0;
  ++count;
  crypto::Bytes id(prefix.begin(), prefix.end());
  // High byte first and always eight bytes, so the id is 8 + 8 bytes, or 32 hex digits, as
  // takeMessageFields() demands. A count of 258 ends the id in 0102.
  for (int shift = 56; shift >= 0; shift -= 8) {
    id.push_back(static_cast<std::uint8_t>(count >> shift));
  }
  return crypto::toHex(id);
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
              {"dial_back", dialBack},
              {"batches", batches}};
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
  hello.batches = json::getBool(frame, "batches");
  const auto meshPort = port(frame, "mesh_port");
  const auto citizenPort = port(frame, "citizen_port");
  const auto ts = json::optInt(frame, "ts");
  const auto key = crypto::fromHex(hello.publicKeyHex);
  // Tying the id to the key's hash stops a node from claiming another's id with its own key. `key`
  // is tested before it is dereferenced, so the order of these conditions matters. An empty
  // `version` or `dialed` is accepted; only their length is capped.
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

// The prover puts in the challenge it received, the verifier the one it sent, and both must keep
// the prover's id first. With the ids swapped the text differs, so a proof can't serve in the
// other direction.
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
  // Signed once all other fields are in place; anything set after this line would invalidate the
  // signature.
  envelope["sig"] = crypto::toHex(sign(crypto::asBytes(signedText(envelope))));
  return envelope;
}

std::optional<PeerMessage> openPeerMessage(Json envelope) {
  if (!envelope.is_object()) return std::nullopt;
  PeerMessage message;
  message.from = json::getString(envelope, "from");
  message.to = json::getString(envelope, "to");
  // takeMessageFields() comes last because it moves the body out.
  if (!isNodeId(message.from) || !isNodeId(message.to) || !json::optString(envelope, "sig") ||
      !takeMessageFields(envelope, message)) {
    return std::nullopt;
  }
  return message;
}

// Needs the envelope with its body still in place, so call it before handing the envelope over to
// openPeerMessage() by move.
bool peerSignatureValid(const Json& envelope, crypto::ByteView publicKey) {
  const auto signature = crypto::fromHex(json::getString(envelope, "sig"));
  if (!signature || signature->size() != crypto::kEd25519SignatureSize) return false;
  return crypto::ed25519Verify(publicKey, crypto::asBytes(signedText(envelope)), *signature);
}

std::vector<std::string> sealPeerMessages(
    const std::vector<PeerMessage>& messages,
    const std::function<crypto::Bytes(crypto::ByteView)>& sign, std::int64_t ts) {
  std::vector<std::string> texts;
  if (messages.size() == 1) {
    texts.push_back(json::compact(sealPeerMessage(messages.front(), sign)));
    return texts;
  }
  std::vector<std::string> inners;
  inners.reserve(messages.size());
  for (const auto& message : messages) inners.push_back(json::compact(innerMessage(message)));
  std::size_t start = 0;
  std::size_t bytes = 0;
  // Runs one step past the end to flush the last group. With 513 small messages, i = 512 closes a
  // batch of 512 and i = 513 sends the remaining one as an ordinary envelope. An empty list yields
  // no texts.
  for (std::size_t i = 0; i <= inners.size(); ++i) {
    // `i > start` lets a message over the byte limit still go out, alone. Three texts of 700,000
    // bytes each become three envelopes, since any two exceed 1,048,576.
    const bool full = i == inners.size() || i - start == kMaxBatchMessages ||
                      (i > start && bytes + inners[i].size() > kMaxBatchBytes);
    if (full && i > start) {
      texts.push_back(i - start == 1 ? json::compact(sealPeerMessage(messages[start], sign))
                                     : sealBatch(messages[start], inners, start, i, sign, ts));
      start = i;
      bytes = 0;
    }
    // Counted after a possible flush, so message i belongs to the new group; the extra 1 is its
    // comma.
    if (i < inners.size()) bytes += inners[i].size() + 1;
  }
  return texts;
}

std::optional<std::vector<PeerMessage>> openPeerBatch(PeerMessage batch) {
  if (!batch.body.is_object()) return std::nullopt;
  const auto found = batch.body.find("messages");
  if (found == batch.body.end()) return std::nullopt;
  auto* list = &*found;
  // The sender splits at the same count, so lowering the limit makes this node refuse full batches
  // from peers that keep the old one.
  if (!list->is_array() || list->empty() || list->size() > kMaxBatchMessages) return std::nullopt;
  std::vector<PeerMessage> messages;
  messages.reserve(list->size());
  for (auto& inner : *list) {
    if (!inner.is_object()) return std::nullopt;
    PeerMessage message;
    message.from = batch.from;
    message.to = batch.to;
    // One bad message refuses the whole batch, including those already read.
    if (!takeMessageFields(inner, message) || message.type == kPeerBatch) return std::nullopt;
    messages.push_back(std::move(message));
  }
  return messages;
}

// Pass an IPv6 host without brackets, as any colon adds them: "::1" and 443 give "[::1]:443".
std::string joinHostPort(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

std::optional<std::uint16_t> portOf(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto closing = address.rfind(']');
  // In "[::1]:443" the bracket must sit right before the last colon. Without brackets only one
  // colon is allowed, so a bare "::1" isn't read as port 1.
  if (address.starts_with('[') ? closing != colon - 1 : address.find(':') != colon) {
    return std::nullopt;
  }
  const auto digits = address.substr(colon + 1);
  // Five digits at most keep std::stoi from overflowing; the range check below then turns away
  // values such as 99999.
  if (digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto value = std::stoi(std::string(digits));
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace mox::node::mesh
