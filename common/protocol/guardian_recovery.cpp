/*
 * Makes and checks the proof that a device holds the new key. Both sides build the signed text
 * with guardianRecoverySignedText, so a change to its prefix, order or separators makes requests
 * from devices with the older text fail at the check.
 */
#include "common/protocol/guardian_recovery.h"

#include <algorithm>
#include <cctype>

namespace mox::protocol {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Going through unsigned char matters because tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string guardianRecoverySignedText(std::string_view recoverySessionId,
                                       std::string_view publicKeyHex) {
  std::string text = "mox-guardian-recovery-v1|";
  // Lowering the key here lets a request whose hex arrives in upper case still yield the text that
  // was signed.
  text.append(recoverySessionId).append("|").append(lower(publicKeyHex));
  return text;
}

std::optional<json::Json> guardianRecoveryRequest(std::string_view recoverySessionId,
                                                  crypto::ByteView seed) {
  auto keys = crypto::ed25519FromSeed(seed);
  if (!keys) return std::nullopt;
  const auto keyHex = crypto::toHex(keys->publicKey);
  const auto text = guardianRecoverySignedText(recoverySessionId, keyHex);
  auto signature = crypto::ed25519Sign(seed, crypto::asBytes(text));
  if (!signature) return std::nullopt;
  return json::Json{{"type", "GUARDIAN_RECOVERY_REQUEST"},
                    {"recovery_session_id", std::string(recoverySessionId)},
                    {"new_public_key", keyHex},
                    {"new_key_signature", crypto::toHex(*signature)}};
}

bool verifyGuardianRecoveryKey(std::string_view recoverySessionId, std::string_view publicKeyHex,
                               std::string_view signatureHex) {
  const auto key = crypto::fromHex(publicKeyHex);
  const auto signature = crypto::fromHex(signatureHex);
  // Hex that does not decode, or a key of the wrong length, counts as a failed proof and not as an
  // error.
  if (!key || key->size() != crypto::kEd25519PublicKeySize || !signature) return false;
  const auto text = guardianRecoverySignedText(recoverySessionId, publicKeyHex);
  return crypto::ed25519Verify(*key, crypto::asBytes(text), *signature);
}

}  // namespace mox::protocol
