/*
 * Packs a citizen's signed frame together with the citizen's id, and later checks such a pair
 * against the key in the local citizens table. checkSignedRequest compares shape, id and operation
 * first, so a mismatch there costs neither a query nor a signature check. Passing it is what lets
 * requestFrame read the frame without testing for it.
 */
#include "gateway/signed_requests.h"

#include <cstdlib>

#include "common/crypto/crypto.h"
#include "common/protocol/envelope.h"
#include "gateway/citizen_gateway.h"

namespace mox::node {

using json::Json;

Json signedRequest(const std::string& citizenId, const Json& frame) {
  return Json{{"quendal_id", citizenId}, {"frame", frame}};
}

std::optional<Json> currentSignedRequest() {
  const auto* request = currentRequest();
  if (!request) return std::nullopt;
  return signedRequest(request->citizenId, request->frame);
}

std::optional<crypto::Bytes> citizenPublicKey(sqlite::Database& db, std::string_view citizenId) {
  const auto row = db.queryOne("SELECT public_key FROM citizens WHERE quendal_id = ?1", citizenId);
  if (!row) return std::nullopt;
  // A stored key that does not decode, or has the wrong length, counts as no key, so
  // checkSignedRequest answers KeyUnknown rather than Invalid.
  auto key = crypto::fromHex(json::getString(*row, "public_key"));
  if (!key || key->size() != crypto::kEd25519PublicKeySize) return std::nullopt;
  return key;
}

RequestCheck checkSignedRequest(sqlite::Database& db, const Json& request,
                                std::string_view citizenId, std::string_view operation) {
  const auto* frame = request.is_object() ? json::find(request, "frame") : nullptr;
  if (!frame || !frame->is_object() || citizenId.empty() ||
      json::getString(request, "quendal_id") != citizenId ||
      protocol::dispatchName(*frame).value_or("") != operation) {
    return RequestCheck::Invalid;
  }
  const auto key = citizenPublicKey(db, citizenId);
  if (!key) return RequestCheck::KeyUnknown;
  return protocol::verifyFrameSignature(*frame, citizenId, *key) ? RequestCheck::Valid
                                                                  : RequestCheck::Invalid;
}

const Json& requestFrame(const Json& request) {
  // The reference points into `request`, which must outlive it.
  return request.at("frame");
}

std::optional<std::int64_t> frameSignedAt(const Json& frame) {
  if (auto ms = json::optInt(frame, "timestamp")) return ms;
  if (auto text = json::optString(frame, "timestamp"); text && !text->empty()) {
    char* end = nullptr;
    const auto value = std::strtoll(text->c_str(), &end, 10);
    // The number must reach the end of the text: "1500" gives 1500, while "1500ms" stops at the m
    // and gives nothing.
    if (end && *end == '\0') return value;
  }
  return std::nullopt;
}

}  // namespace mox::node
