/*
 * Registers sites for sign-in and answers their sign-in and pairing requests with the identity's
 * key. The calls that prove identity join the request's values into one text, have KeyManager sign
 * it, and send the values and the signature through RequestKit::ask; text and frame must be built
 * from the same values or the signature will not match. Registration also makes a key pair for
 * that one call, whose secret half opens the callback secret in the answer and is wiped before
 * returning. The pairing-code check goes over HTTP instead. No state is kept here between calls.
 */
#include "requests/site_login_requests.h"

#include <QRegularExpression>

#include <exception>

#include "common/protocol/envelope.h"
#include "requests/http_side_channel.h"
#include "keys/key_manager.h"
#include "relay/relay_connector.h"
#include "requests/request_family_kit.h"
#include "platform/diag.h"
#include "platform/preferences.h"

namespace mox::sdk {

namespace {

using K = RequestKit;
using platform::Preferences;

// Uses the same two keys as RequestKit::noResponse, with a short code as the error, so a screen
// can read a local refusal and a missing answer the same way.
Json failure(const std::string& code) {
  return Json{{"success", false}, {"error", code}};
}

// The identity's citizen ID; a provisional pre-enrollment ID counts as none.
QCoro::Task<QString> identityCitizenId() {
  auto job = KeyManager::getQuendalId();
  std::optional<QString> id = co_await std::move(job);
  co_return QString::fromStdString(protocol::stripAppId(id.value_or(QString()).toStdString()));
}

// Checks no length; openSealedSecret does that for the key and the nonce.
std::optional<crypto::Bytes> hexField(const Json& object, const char* key) {
  auto value = json::optString(object, key);
  if (!value) return std::nullopt;
  return crypto::fromHex(*value);
}

}  // namespace

// Lowercasing comes first because the scheme comparison is case-sensitive. A port survives:
// "Shop.Test:8080/Login" becomes "shop.test:8080". Input that is only a scheme ends as empty text,
// which registerPlatform refuses.
QString SiteLoginRequests::cleanDomain(const QString& domain) {
  QString out = domain.toLower();
  for (const char* scheme : {"http://", "https://"}) {
    if (out.startsWith(scheme)) {
      out = out.mid(static_cast<int>(qstrlen(scheme)));
      break;
    }
  }
  const auto slash = out.indexOf(QLatin1Char('/'));
  if (slash >= 0) out.truncate(slash);
  return out.trimmed();
}

std::optional<QString> SiteLoginRequests::openSealedSecret(const Json& sealed,
                                                           crypto::ByteView secretKey) {
  Json box = sealed;
  // The sealed box may arrive as an object or as a string holding that object's JSON; both end up
  // as an object in `box`.
  if (box.is_string()) {
    auto parsed = json::parse(box.get<std::string>());
    if (!parsed) return std::nullopt;
    box = std::move(*parsed);
  }
  if (!box.is_object()) return std::nullopt;
  auto ephemeral = hexField(box, "ephemeral_pubkey");
  auto nonce = hexField(box, "nonce");
  auto ciphertext = hexField(box, "ciphertext");
  // The key and nonce must have their exact sizes before boxOpen sees them; the ciphertext's
  // length is left to boxOpen.
  if (!ephemeral || !nonce || !ciphertext || nonce->size() != crypto::kBoxNonceSize ||
      ephemeral->size() != crypto::kX25519KeySize) {
    return std::nullopt;
  }
  auto secret = crypto::boxOpen(*ciphertext, *nonce, *ephemeral, secretKey);
  if (!secret) return std::nullopt;
  // The node seals either the raw secret or its hex text; the caller gets hex either way.
  const std::string asText = crypto::asString(*secret);
  // 64 bytes of hex text are returned in lower case instead of being encoded again to 128 digits.
  // A raw secret of 32 bytes is too short to match and is encoded to 64 digits.
  static const QRegularExpression hex64(QStringLiteral("^[0-9a-fA-F]{64}$"));
  QString out = hex64.match(QString::fromStdString(asText)).hasMatch()
                    ? QString::fromStdString(asText).toLower()
                    : QString::fromStdString(crypto::toHex(*secret));
  crypto::wipe(*secret);
  return out;
}

QCoro::Task<Json> SiteLoginRequests::registerPlatform(QString domain, QString returnUrl) {
  // The stored IDs are tried first, and the identity is asked only when both are empty. All checks
  // on ID, domain and return URL come before the key pair is made, so these early returns have no
  // secret to wipe.
  QString ownId = Preferences::getString(QStringLiteral("quendal_id"));
  if (ownId.isEmpty()) ownId = Preferences::getString(QStringLiteral("node_id"));
  if (ownId.isEmpty()) {
    auto job = identityCitizenId();
    QString fromIdentity = co_await std::move(job);
    ownId = std::move(fromIdentity);
  }
  if (ownId.isEmpty()) co_return failure("NO_QUENDAL_ID");
  const QString cleaned = cleanDomain(domain);
  if (cleaned.isEmpty()) co_return failure("INVALID_DOMAIN");
  // The comparison is case-sensitive and nothing is rewritten: a return URL with its scheme in
  // capitals is refused, unlike a domain, which is lowercased first.
  if (!returnUrl.startsWith(QStringLiteral("http://")) &&
      !returnUrl.startsWith(QStringLiteral("https://"))) {
    co_return failure("INVALID_RETURN_URL");
  }

  // Kept until the answer is in: the node seals the site's callback secret to its public half.
  crypto::X25519KeyPair keys = crypto::x25519Generate();
  const std::string publicHex = crypto::toHex(keys.publicKey);
  // Read once for both the signed text and the `timestamp` field; a second reading could differ by
  // a millisecond and break the signature.
  const qint64 nowMs = RelayConnector::nowMs();
  // Joined, not formatted: a return URL may hold "%3A"-like escapes that arg() would replace.
  const QString text = QStringLiteral("mox-platform-register-v1|") + cleaned + QLatin1Char('|') +
                       returnUrl + QLatin1Char('|') + ownId + QLatin1Char('|') +
                       QString::fromStdString(publicHex) + QLatin1Char('|') +
                       QString::number(nowMs);
  QString signature;
  try {
    auto job = KeyManager::signChallenge(text);
    QString made = co_await std::move(job);
    signature = std::move(made);
  } catch (const std::exception& error) {
    crypto::wipe(keys.secretKey);
    co_return failure(std::string("SIGNING_FAILED: ") + error.what());
  }

  // Travels by its full name; the node checks `signature` over this `timestamp`.
  Json request = {{"type", "PLATFORM_REGISTER"},      {"domain", K::text(cleaned)},
                  {"return_url", K::text(returnUrl)}, {"registering_quendal_id", K::text(ownId)},
                  {"x25519_pubkey_hex", publicHex},   {"timestamp", nowMs},
                  {"signature", K::text(signature)}};
  // A refusal for the frame limit sends this same signed request again, with its old timestamp.
  // With two pauses of 1.1 seconds, a third try leaves at least 2.2 seconds after `nowMs` was
  // taken.
  auto job = K::ask(std::move(request), "PLATFORM_REGISTER_RESULT", kRegisterWait);
  std::optional<Json> reply = co_await std::move(job);
  if (!reply) {
    crypto::wipe(keys.secretKey);
    co_return failure("NO_RESPONSE");
  }
  Json result = std::move(*reply);
  // A secret that does not open does not turn the answer into a failure. The caller can tell only
  // by the absence of `unsealed_callback_secret`.
  if (auto sealed = result.find("sealed_callback_secret"); sealed != result.end()) {
    if (auto secret = openSealedSecret(*sealed, keys.secretKey)) {
      result["unsealed_callback_secret"] = K::text(*secret);
    } else {
      platform::diagLine(QStringLiteral("[SITE_LOGIN] sealed callback secret did not open"));
    }
  }
  // From here on the sealed secret in `result` can no longer be opened, so the unsealing has to
  // come before this.
  crypto::wipe(keys.secretKey);
  co_return result;
}

QCoro::Task<std::optional<Json>> SiteLoginRequests::checkAppPairing(QString pairingCode) {
  static const QRegularExpression sixDigits(QStringLiteral("^[0-9]{6}$"));
  // A malformed code is answered here without a request, and as a present failure object, so it
  // differs from nothing. The code stays text, which keeps the leading zeros of one like "004217".
  if (!sixDigits.match(pairingCode).hasMatch()) {
    co_return failure("INVALID_PAIRING_CODE_FORMAT");
  }
  auto job = HttpSideChannel::httpPostJsonRelayPool(QStringLiteral("/mox-login/check-app"),
                                                    Json{{"pairing_code", K::text(pairingCode)}});
  std::optional<Json> answer = co_await std::move(job);
  co_return answer;
}

QCoro::Task<Json> SiteLoginRequests::authorizeAppPairing(QString password, QString platformDomain,
                                                         QString sessionId) {
  auto idJob = identityCitizenId();
  // The stored preferences are not consulted here, unlike in registerPlatform: without an ID from
  // the identity itself the call ends.
  const QString ownId = co_await std::move(idJob);
  if (ownId.isEmpty()) co_return failure("NOT_ENROLLED");
  const qint64 nowMs = RelayConnector::nowMs();
  // `platformDomain` is signed exactly as passed in, without cleanDomain, and is not a field of
  // the frame. The other values in this text must equal the ones sent.
  const QString text = QStringLiteral("mox-link-v1-app:") + sessionId + QLatin1Char(':') + ownId +
                       QLatin1Char(':') + platformDomain + QLatin1Char(':') +
                       QString::number(nowMs);
  QString signature;
  try {
    auto job = KeyManager::signChallenge(text);
    QString made = co_await std::move(job);
    signature = std::move(made);
  } catch (const std::exception& error) {
    co_return failure(std::string("SIGNING_FAILED: ") + error.what());
  }
  Json request = {{"type", kAuthorizeType},
                  {"session_id", K::text(sessionId)},
                  {"quendal_id", K::text(ownId)},
                  {"signature", K::text(signature)},
                  {"timestamp", nowMs}};
  // Without a password the key is left out of the frame, not sent as empty text.
  if (!password.isEmpty()) request["password"] = K::text(password);
  auto job = K::ask(std::move(request), kAuthorizeResultType, kAuthorizeWait);
  std::optional<Json> reply = co_await std::move(job);
  if (!reply) {
    // The code for a missing answer differs from registerPlatform's NO_RESPONSE, so callers
    // comparing codes must not mix the two.
    Json noAnswer = failure("NETWORK_ERROR");
    noAnswer["detail"] = "No response from node";
    co_return noAnswer;
  }
  co_return std::move(*reply);
}

QCoro::Task<std::optional<Json>> SiteLoginRequests::respondMoxLogin(QString challenge,
                                                                    QString sessionId) {
  // Nothing is returned for three causes: no stored ID, a failed signature, or no answer. Only the
  // failed signature is logged in this method.
  const QString ownId = Preferences::getString(QStringLiteral("quendal_id"));
  if (ownId.isEmpty()) co_return std::nullopt;
  QString signature;
  try {
    // The session comes first, the reverse of the parameter order: session "s1" and challenge "c9"
    // are signed as "s1:c9".
    auto job = KeyManager::signChallenge(sessionId + QLatin1Char(':') + challenge);
    QString made = co_await std::move(job);
    signature = std::move(made);
  } catch (const std::exception& error) {
    platform::diagLine(QStringLiteral("[SITE_LOGIN] sign-in answer not signed: ") +
                       QString::fromUtf8(error.what()));
    co_return std::nullopt;
  }
  Json request = {{"type", "MOX_LOGIN_RESPOND"},
                  {"session_id", K::text(sessionId)},
                  {"quendal_id", K::text(ownId)},
                  {"challenge", K::text(challenge)},
                  {"signature", K::text(signature)}};
  auto job = K::ask(std::move(request), "MOX_LOGIN_RESPOND_RESULT", kRespondWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

// Sends the session ID without reading the own ID or signing, so a missing identity does not stop
// it here. A refusal by the node comes back as a reply, not as nothing.
QCoro::Task<std::optional<Json>> SiteLoginRequests::sessionInfo(QString sessionId) {
  Json request = {{"type", "MOX_LOGIN_SESSION_INFO"}, {"session_id", K::text(sessionId)}};
  auto job = K::ask(std::move(request), "MOX_LOGIN_SESSION_INFO_RESULT", kSessionInfoWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

}  // namespace mox::sdk
