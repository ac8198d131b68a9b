#pragma once
// The citizen envelope: what the app adds around a request before it leaves (own ID, clock,
// op code, signing counter, signature) and how the node checks it. Both sides rebuild the same
// signed text from the same compact JSON, so everything that must agree byte for byte lives
// here and nowhere else.
//
// Signed text: citizenId|nonce|timestamp|type|digest, where `type` is the frame's `type` (empty
// once an op code has replaced it) and `digest` the lower-case hex SHA-256 of the compact JSON
// of the frame as it stood when it was signed (without the envelope's `nonce` and `signature`,
// which are appended afterwards).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto/crypto.h"
#include "common/json/json.h"

namespace mox::protocol {

using crypto::ByteView;
using json::Json;

// Replaces a known `type` by its `op`. A frame that already has `op`, or has no text `type`,
// or whose type has no code, is left as it is (the latter travels by its full name).
void addOpCode(Json& frame);

// A provisional pre-enrollment ID ("PV-…") is not a citizen ID the node can know: it travels as
// empty text. Any other ID is returned unchanged.
std::string stripAppId(std::string_view citizenId);

std::string signedText(std::string_view citizenId, std::int64_t nonce, std::int64_t timestampMs,
                       std::string_view type, std::string_view digestHex);

// What a citizen's HELLO signs: its ID, its clock (as the frame carries it) and the full id of
// the node it greets (RELAY_HELLO's `node_id`, or the `target_node_id` it asks to reach), so
// that a greeting captured on one node opens no other.
std::string helloSignedText(std::string_view citizenId, std::string_view timestamp,
                            std::string_view nodeId);

// Lower-case hex SHA-256 of the compact text of `frame`.
std::string frameDigest(const Json& frame);

struct SignResult {
  std::int64_t nonce = 0;
  std::string signature;  // 128 lower-case hex characters
};

// Signs `frame` as it stands, without changing it: timestamp is the frame's integer `timestamp`
// when it has one, else `nowMs`; type is the frame's text `type`, else empty; the ID is
// stripAppId(citizenId), as `node_id` carries it. Nothing for a seed that is not 32 bytes.
std::optional<SignResult> signFrame(const Json& frame, std::string_view citizenId,
                                    std::int64_t nonce, ByteView seed32, std::int64_t nowMs);

// Signs the frame as it stands; nothing when no signature can be made (no identity yet, a
// locked key, a broken counter): the frame then goes out unsigned.
using FrameSigner = std::function<std::optional<SignResult>(const Json& frame)>;

// Completes `frame` in place into the envelope the app sends:
//  1. `node_id` = the own ID (a provisional ID as empty text);
//  2. `timestamp` = `nowMs` (the envelope clock), unless the frame carries both its own
//     `signature` and its own `timestamp`;
//  3. the op code (addOpCode);
//  4. `nonce` and `signature` from `signer`. A frame carrying its own `signature` (a proof over
//     its own fields) keeps it and gets only the `nonce`. Keys already present keep their
//     position and take the new value, so a request's own `nonce` is overwritten in place.
void completeEnvelope(Json& frame, std::string_view ownId, std::int64_t nowMs,
                      const FrameSigner& signer);

// The envelope clock: local time in ms since the epoch plus the offset learned from the node.
std::int64_t envelopeNowMs(std::int64_t clockOffsetMs);

// Node side: checks the envelope signature of a received frame against the citizen's key.
// Rebuilds the signed state by removing `signature` and `nonce`, and the signed text from the
// received `nonce`, `timestamp` and `type` (empty when absent). False for a missing or
// malformed `signature`, `nonce` or `timestamp`.
bool verifyFrameSignature(const Json& received, std::string_view citizenId, ByteView publicKey);

// Node side, for a transfer: a transfer that carried its own `nonce` when it was signed had it
// overwritten by the signing counter, and repeats it in `tx_nonce`. Accepts either shape:
// A, the frame without `nonce`; B (only when `tx_nonce` is present), the frame with `nonce` set
// back to `tx_nonce` in its own position.
bool verifyTransferSignature(const Json& received, std::string_view citizenId, ByteView publicKey);

// A frame the node sends: `op` and the full name in `type` first, then `fields` (an object;
// any `op` or `type` in it is ignored). A name without a code travels with the name as its
// `op`, so every node frame carries both keys.
Json nodeFrame(std::string_view type, const Json& fields = Json::object());
// The same frame, taking the fields' values instead of copying them.
Json nodeFrame(std::string_view type, Json&& fields);

// The operation the node dispatches a received frame on, by its first app name
// (see codebook.h): by `op` when it is a request code; otherwise by `type`, read as an app
// name, a node name, or a request code; a `type` found nowhere is the operation itself (a
// request that travels by its full name). Nothing when the frame names no operation.
std::optional<std::string> dispatchName(const Json& frame);

}  // namespace mox::protocol
