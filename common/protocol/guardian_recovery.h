#pragma once
// Guardian recovery moves a citizen's account to a fresh key on a new device. The device proves
// it holds that key by signing the recovery code together with it, so nobody who merely
// overhears the code can swap in a key of their own.

#include <optional>
#include <string>
#include <string_view>

#include "common/crypto/crypto.h"
#include "common/json/json.h"

namespace mox::protocol {

// "mox-guardian-recovery-v1|" + recovery code + "|" + the new key in lower-case hex.
std::string guardianRecoverySignedText(std::string_view recoverySessionId,
                                       std::string_view publicKeyHex);

// GUARDIAN_RECOVERY_REQUEST with `recovery_session_id`, `new_public_key` and
// `new_key_signature` for the key of `seed` (32 bytes); nullopt for a seed of another size.
std::optional<json::Json> guardianRecoveryRequest(std::string_view recoverySessionId,
                                                  crypto::ByteView seed);

// True when `signatureHex` is the key's signature of the text above.
bool verifyGuardianRecoveryKey(std::string_view recoverySessionId, std::string_view publicKeyHex,
                               std::string_view signatureHex);

}  // namespace mox::protocol
