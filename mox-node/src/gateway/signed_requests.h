#pragma once
// A citizen's signed request as it travels with a record made from it, so that a node that did
// not take the request can check for itself that the citizen asked for what the record says:
// {quendal_id, frame}, the frame as the app signed it.

#include <optional>
#include <string>
#include <string_view>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"

namespace mox::node {

json::Json signedRequest(const std::string& citizenId, const json::Json& frame);
// The request the handler running now works on (see currentRequest()), or nothing.
std::optional<json::Json> currentSignedRequest();

// The citizen's Ed25519 key as this node holds it; nothing for a citizen not enrolled here.
std::optional<crypto::Bytes> citizenPublicKey(sqlite::Database& db, std::string_view citizenId);

enum class RequestCheck {
  Valid,       // a frame of the operation, signed by the citizen it names
  KeyUnknown,  // the citizen is not enrolled here (yet): nothing can be said
  Invalid,     // malformed, of another operation, another citizen's, or not signed by them
};
// Whether `request` is `citizenId`'s signed frame of `operation`. The caller checks that the
// frame's fields say what the record says.
RequestCheck checkSignedRequest(sqlite::Database& db, const json::Json& request,
                                std::string_view citizenId, std::string_view operation);
// The frame of a request that passed checkSignedRequest.
const json::Json& requestFrame(const json::Json& request);
// When the citizen signed a frame (its `timestamp`, a number or its text), if it says.
std::optional<std::int64_t> frameSignedAt(const json::Json& frame);

}  // namespace mox::node
