#pragma once
// The app's half of the external-site sign-in: a site owner registers a site from the wallet,
// a citizen links the app to a site with the six-digit pairing code the site shows, and a
// citizen answers a sign-in challenge scanned from a site.
//
// Registration, the pairing confirmation and the challenge answer travel over the citizen's
// TLS connection to its one node; the confirmation carries the citizen's site password, which
// therefore never crosses plain HTTP. Only the pairing-code check uses the HTTP side channel.
// Each operation-specific signature is made here over the operation's own text; the envelope
// keeps it (and its `timestamp`) as set.

#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/crypto/crypto.h"
#include "common/json/json.h"

namespace mox::sdk {

using json::Json;

class SiteLoginRequests {
 public:
  SiteLoginRequests() = delete;

  static constexpr std::chrono::milliseconds kRegisterWait{20'000};
  static constexpr std::chrono::milliseconds kAuthorizeWait{15'000};
  static constexpr std::chrono::milliseconds kRespondWait{10'000};
  static constexpr std::chrono::milliseconds kSessionInfoWait{10'000};
  // The pairing confirmation over the citizen connection, and its answer.
  static constexpr const char* kAuthorizeType = "MOX_LOGIN_AUTHORIZE_APP";
  static constexpr const char* kAuthorizeResultType = "MOX_LOGIN_AUTHORIZE_APP_RESULT";

  // The reply; on success the secret sealed to this registration's X25519 key is opened and
  // added as `unsealed_callback_secret` (hex). Local failures and no reply give
  // {success false, error}: NO_QUENDAL_ID, INVALID_DOMAIN, INVALID_RETURN_URL,
  // "SIGNING_FAILED: …", NO_RESPONSE.
  static QCoro::Task<Json> registerPlatform(QString domain, QString returnUrl);
  // The node's answer for a six-digit code; INVALID_PAIRING_CODE_FORMAT without a request for
  // any other text; nothing when no node address is known.
  static QCoro::Task<std::optional<Json>> checkAppPairing(QString pairingCode);
  // Confirms the pairing for the domain the check returned; `password` travels only when it is
  // not empty. NOT_ENROLLED without a request when the identity has no citizen ID;
  // NETWORK_ERROR when no answer came.
  static QCoro::Task<Json> authorizeAppPairing(QString password, QString platformDomain,
                                               QString sessionId);
  // The reply, or nothing (no answer, or no citizen ID: then nothing is sent).
  static QCoro::Task<std::optional<Json>> respondMoxLogin(QString challenge, QString sessionId);
  // The site the node holds for a sign-in session ({success, session_id, platform_domain,
  // status, expires_at}), which the approval shows instead of the link's own host text; nothing
  // when no answer came.
  static QCoro::Task<std::optional<Json>> sessionInfo(QString sessionId);

  // Lower case, without a leading "http://" or "https://", cut at the first "/", trimmed.
  static QString cleanDomain(const QString& domain);
  // The secret of a `sealed_callback_secret` ({v, ephemeral_pubkey, nonce, ciphertext} in hex,
  // as an object or as its JSON text) opened with the registration's X25519 secret key; hex.
  static std::optional<QString> openSealedSecret(const Json& sealed, crypto::ByteView secretKey);
};

}  // namespace mox::sdk
