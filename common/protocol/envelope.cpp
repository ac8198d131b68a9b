/*
 * Builds, signs and checks the frames exchanged with the node. On the sending side
 * completeEnvelope() settles the ID, time and code before it calls the signer, because the
 * signature covers a hash of the frame's compact text. The verify functions take out what was
 * added after signing, rebuild the same text and check it against the public key. Key order and
 * step order are therefore part of the signature. nodeFrame() writes frames with both code and
 * name, and dispatchName() resolves either one to a request name.
 */
#include "common/protocol/envelope.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "common/protocol/codebook.h"

namespace mox::protocol {
namespace {

constexpr std::string_view kProvisionalIdPrefix = "PV-";

// What the node reads from a received frame to rebuild the signed text.
struct ReceivedSignature {
  std::int64_t nonce;
  std::int64_t timestamp;
  std::string type;
  crypto::Bytes signature;
};

std::optional<ReceivedSignature> readSignature(const Json& received) {
  if (!received.is_object()) return std::nullopt;
  auto signatureHex = json::optString(received, "signature");
  auto nonce = json::optInt(received, "nonce");
  auto timestamp = json::optInt(received, "timestamp");
  if (!signatureHex || !nonce || !timestamp) return std::nullopt;
  auto signature = crypto::fromHex(*signatureHex);
  // Checking the length here means verification starts only with a signature of the full Ed25519
  // size.
  if (!signature || signature->size() != crypto::kEd25519SignatureSize) return std::nullopt;
  // A coded frame travels without `type`. signFrame() signs an empty type in that case, so the
  // same default is needed here.
  return ReceivedSignature{*nonce, *timestamp, json::optString(received, "type").value_or(""),
                           std::move(*signature)};
}

// `body` is the frame as it stood when it was signed.
bool verifyBody(const Json& body, const ReceivedSignature& sig, std::string_view citizenId,
                ByteView publicKey) {
  const std::string text =
      signedText(citizenId, sig.nonce, sig.timestamp, sig.type, frameDigest(body));
  return crypto::ed25519Verify(publicKey, crypto::asBytes(text), crypto::asBytes(sig.signature));
}

}  // namespace

void addOpCode(Json& frame) {
  if (!frame.is_object() || frame.contains("op")) return;
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) return;
  auto code = encode(type->get_ref<const std::string&>());
  // Requests without a code, such as NODE_REGISTER, keep their `type` and get no `op`.
  if (!code) return;
  // Adding a key may move the object's storage, so the `type` iterator is not used past this
  // point. `code` views the codebook's literals, not the frame, and stays valid.
  frame["op"] = std::string(*code);
  frame.erase("type");
}

std::string stripAppId(std::string_view citizenId) {
  if (citizenId.starts_with(kProvisionalIdPrefix)) return {};
  return std::string(citizenId);
}

std::string helloSignedText(std::string_view citizenId, std::string_view timestamp,
                            std::string_view nodeId) {
  std::string text;
  text.reserve(citizenId.size() + timestamp.size() + nodeId.size() + 2);
  text.append(citizenId).append(":").append(timestamp).append(":").append(nodeId);
  return text;
}

std::string signedText(std::string_view citizenId, std::int64_t nonce, std::int64_t timestampMs,
                       std::string_view type, std::string_view digestHex) {
  std::string text;
  // 48 leaves room for four separators and two 64-bit numbers of at most 20 characters each, 44 in
  // all.
  text.reserve(citizenId.size() + type.size() + digestHex.size() + 48);
  text.append(citizenId).append("|");
  text.append(std::to_string(nonce)).append("|");
  text.append(std::to_string(timestampMs)).append("|");
  text.append(type).append("|");
  text.append(digestHex);
  return text;
}

// Covers each key present, in stored order, so moving a key changes the digest as surely as
// changing a value. Callers must first take out whatever was not there at signing.
std::string frameDigest(const Json& frame) {
  return crypto::sha256Hex(json::compact(frame));
}

std::optional<SignResult> signFrame(const Json& frame, std::string_view citizenId,
                                    std::int64_t nonce, ByteView seed32, std::int64_t nowMs) {
  // The frame's own timestamp wins because the receiver rebuilds the text from that field; `nowMs`
  // serves only when it holds no usable integer.
  const std::int64_t timestamp = json::optInt(frame, "timestamp").value_or(nowMs);
  const std::string type = json::optString(frame, "type").value_or("");
  // The ID in the signed text is the one the frame carries in `node_id`, so the node can
  // rebuild it: a provisional ID signs as the empty text it travels as.
  const std::string text =
      signedText(stripAppId(citizenId), nonce, timestamp, type, frameDigest(frame));
  auto signature = crypto::ed25519Sign(seed32, crypto::asBytes(text));
  if (!signature) return std::nullopt;
  return SignResult{nonce, crypto::toHex(*signature)};
}

void completeEnvelope(Json& frame, std::string_view ownId, std::int64_t nowMs,
                      const FrameSigner& signer) {
  if (!frame.is_object()) throw std::invalid_argument("envelope frame is not a JSON object");
  frame["node_id"] = stripAppId(ownId);
  auto own = frame.find("signature");
  // A null signature counts as none, so the signer's result may replace it.
  const bool ownSignature = own != frame.end() && !own->is_null();
  // A frame that brings its own signature keeps its timestamp, as a new time would break a
  // signature that covers the old one.
  if (!(ownSignature && frame.contains("timestamp"))) frame["timestamp"] = nowMs;
  // Must come before the signer runs, so that the digest covers `op` in place of `type`, as the
  // frame is sent.
  addOpCode(frame);
  if (!signer) return;
  std::optional<SignResult> result;
  try {
    result = signer(frame);
  } catch (const std::exception&) {
    // A signer that fails for any reason leaves the frame unsigned, like one that cannot sign.
    result.reset();
  }
  if (!result) return;
  // Written only after signing, so the digest does not include it. A frame with its own signature
  // still gets this nonce but keeps that signature.
  frame["nonce"] = result->nonce;
  if (!ownSignature) frame["signature"] = result->signature;
}

std::int64_t envelopeNowMs(std::int64_t clockOffsetMs) {
  using namespace std::chrono;
  const auto local = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A negative offset moves the time back: a local 5000 with offset -200 gives 4800.
  return static_cast<std::int64_t>(local) + clockOffsetMs;
}

bool verifyFrameSignature(const Json& received, std::string_view citizenId, ByteView publicKey) {
  auto sig = readSignature(received);
  if (!sig) return false;
  // Works on a copy, leaving the caller's frame whole. Erasing from an ordered object keeps the
  // remaining keys in order, which the digest needs.
  Json body = received;
  body.erase("signature");
  body.erase("nonce");
  return verifyBody(body, *sig, citizenId, publicKey);
}

bool verifyTransferSignature(const Json& received, std::string_view citizenId, ByteView publicKey) {
  auto sig = readSignature(received);
  if (!sig) return false;
  Json body = received;
  body.erase("signature");
  auto txNonce = body.find("tx_nonce");
  if (txNonce != body.end()) {
    // Shape B: the transfer's own nonce was in `nonce` when it was signed; `nonce` exists
    // (readSignature required it), so assignment keeps its position.
    Json shapeB = body;
    // With `nonce` 7 and `tx_nonce` 3, the body is hashed with nonce 3 while the signed text still
    // carries 7. `tx_nonce` itself stays in the hashed body.
    shapeB["nonce"] = *txNonce;
    if (verifyBody(shapeB, *sig, citizenId, publicKey)) return true;
  }
  body.erase("nonce");  // shape A
  return verifyBody(body, *sig, citizenId, publicKey);
}

Json nodeFrame(std::string_view type, const Json& fields) {
  Json frame = Json::object();
  // A name without a reply code goes into `op` in full, so the key is present either way.
  frame["op"] = std::string(codeForReply(type).value_or(type));
  frame["type"] = std::string(type);
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      if (key != "op" && key != "type") frame[key] = value;
    }
  }
  return frame;
}

Json nodeFrame(std::string_view type, Json&& fields) {
  // Json::object() is a temporary, so this calls the same overload once more, now with an empty
  // object, and yields just `op` and `type`.
  if (!fields.is_object()) return nodeFrame(type, Json::object());
  Json frame = Json::object();
  auto& entries = frame.get_ref<Json::object_t&>();
  auto& taken = fields.get_ref<Json::object_t&>();
  entries.reserve(taken.size() + 3);  // room for the gateway's `_n` too
  // Appending directly skips the search for an existing key that operator[] would make on each
  // insertion.
  entries.emplace_back("op", std::string(codeForReply(type).value_or(type)));
  entries.emplace_back("type", std::string(type));
  // The keys of an object are unique already: each goes straight to the end.
  for (auto& [key, value] : taken) {
    if (key != "op" && key != "type") entries.emplace_back(key, std::move(value));
  }
  // Moved-from values are left behind under their old keys; the reset gives the caller a plain
  // null instead of a hollow object.
  fields = Json();
  return frame;
}

std::optional<std::string> dispatchName(const Json& frame) {
  if (!frame.is_object()) return std::nullopt;
  if (auto op = json::optString(frame, "op")) {
    // An `op` that is no request code is not final: control falls through to `type`.
    if (auto name = requestNameForCode(*op)) return std::string(*name);
  }
  auto type = json::optString(frame, "type");
  if (!type || type->empty()) return std::nullopt;
  // Going through the code merges aliases: HEARTBEAT gives C1, which gives PING.
  if (auto code = encode(*type)) return std::string(requestNameForCode(*code).value_or(*type));
  if (auto name = appNameForNodeName(*type)) return std::string(*name);
  // Accepts a code placed in `type`: "C1" gives PING as well.
  if (auto name = requestNameForCode(*type)) return std::string(*name);
  // Uncoded and unknown names come back unchanged, so a result does not prove that the request
  // exists.
  return *type;
}

}  // namespace mox::protocol
