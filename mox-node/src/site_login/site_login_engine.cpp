/*
 * Lets citizens register sites, link their identity to them and sign in there. Registrations and
 * sign-in approvals arrive as frames on the citizen's connection, while sites and the pairing app
 * use HTTP routes. A site request opens a pending session, a citizen's signature turns it
 * verified, and the site is told by a callback signed with its secret. Registrations, sessions and
 * links are committed here before peers hear of them, and receive() takes in the same records from
 * peers. start() has to run before any request, as it creates the tables and the site key.
 * Coroutines that wait for password hashing read their rows again afterwards.
 */
#include "site_login/site_login_engine.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <spdlog/spdlog.h>

#include "gateway/engine_kit.h"
#include "http/http_client.h"
#include "ledger/ledger_events.h"
#include "ledger/ledger_store.h"
#include "site_login/site_kit.h"
#include "site_login/site_login_peer_checks.h"
#include "site_login/site_login_store.h"
#include "storage/governance_params.h"

namespace mox::node {

using json::Json;

namespace site_login {

std::string cleanDomain(std::string_view domain) {
  std::string out(domain);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (out.rfind(scheme, 0) == 0) {
      out.erase(0, scheme.size());
      break;
    }
  }
  out = out.substr(0, out.find('/'));
  const auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
}

// Applies the DNS limits of 253 characters in all and 63 per label. Upper case is refused, so the
// input should have gone through cleanDomain. A single label without a dot passes.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // The bound includes host.size() on purpose: for "a." the second round starts at 2, finds an
  // empty label and refuses the trailing dot.
  while (start <= host.size()) {
    const auto dot = host.find('.', start);
    const auto label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Keeps the first 32 hex digits, 128 bits, of the hash. The id depends on nothing but the domain,
// so a renewed registration keeps its id and receive() can recompute it to check what a peer
// sends. An uncleaned domain would give a different id.
std::string platformIdOf(std::string_view cleanedDomain) {
  return crypto::sha256Hex(cleanedDomain).substr(0, 32);
}

// The key is the hex text itself, 64 characters, not the 32 bytes it stands for. The PHP class
// passes the same text to hash_hmac, so decoding it here would make every signature differ.
std::string callbackHmac(std::string_view secretHex, std::string_view body) {
  return crypto::toHex(crypto::hmacSha256(crypto::asBytes(secretHex), crypto::asBytes(body)));
}

}  // namespace site_login

namespace {

namespace sl = site_login;

constexpr std::string_view kSiteKeyName = "site_x25519_secret";
constexpr std::string_view kSealedFormat = "crypto_box_x25519_xsalsa20poly1305";
constexpr int kFeeAttempts = 3;

http::Response toResponse(unsigned status, const Json& body) {
  return http::Response::json(status, json::compact(body));
}

// A timestamp in ms as a number (or the digits of one).
std::optional<std::int64_t> timestampOf(const Json& body) {
  if (auto value = json::optInt(body, "timestamp")) return value;
  auto text = json::optString(body, "timestamp");
  // Eighteen digits at most keep stoll in range: 999999999999999999 is below the 64-bit limit of
  // about 9.22e18. Signs, blanks and fractions are refused as well.
  if (!text || text->empty() || text->size() > 18 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoll(*text);
}

// A platform as peers get it: its callback secret stays on the node that took the
// registration, which alone checks the site's requests and signs its callbacks.
Json withoutSecret(Json platform) {
  // Erases from its own copy, so a caller that passes its platform by copy keeps the secret.
  platform.erase("callback_secret");
  return platform;
}

bool isHex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

// Hex that cannot be decoded, in the key or in the signature, counts as a signature that does not
// verify.
bool verifies(const std::string& publicKeyHex, std::string_view text, std::string_view sigHex) {
  auto key = crypto::fromHex(publicKeyHex);
  auto signature = crypto::fromHex(sigHex);
  return key && signature && crypto::ed25519Verify(*key, crypto::asBytes(text), *signature);
}

// Passwords leave no copy behind in freed memory.
void wipeText(std::string& text) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeros as writes to
  // memory nobody reads again. The clear comes last because the loop needs the old size.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// An explicit null counts as no password. An empty string counts as one, and goes on to the length
// check in _authorize.
bool mentionsPassword(const Json& body) {
  return body.is_object() && body.contains("password") && !body["password"].is_null();
}

// Expiry is worked out on reading and is not written to the session. A pending session counts as
// expired from the very millisecond of expires_at; a verified one stays verified after it.
std::string statusNow(const Json& session, std::int64_t nowMs) {
  const auto status = json::getString(session, "status");
  if (status == sl::kPending && json::getInt(session, "expires_at") <= nowMs) return "expired";
  return status;
}

// One POST of a signed event to the site; its outcome is only logged (the site can also ask
// for the session's status).
asio::awaitable<void> deliverCallback(http::Url url, std::string body, http::PostOptions options,
                                      std::string event, std::string target) {
  // All parameters are held by value because this coroutine runs detached and goes on after
  // _callback has returned; references to that function's locals would dangle.
  try {
    auto job = http::post(url, std::move(body), std::move(options));
    auto answer = co_await std::move(job);
    spdlog::info("[SITE_LOGIN] callback {} to {}: {}", event, target, answer.status);
  } catch (const std::exception& e) {
    spdlog::warn("[SITE_LOGIN] callback {} to {} failed: {}", event, target, e.what());
  }
}

}  // namespace

SiteLoginEngine::SiteLoginEngine(CitizenGateway& gateway, DatabaseSource database,
                                 HelperPool& helpers, SiteLoginOptions options)
    : _gateway(gateway),
      _database(std::move(database)),
      _helpers(helpers),
      _options(std::move(options)) {
  // The handlers keep a pointer to this engine, so it has to stay alive for as long as the gateway
  // can call them. Pairing is registered as asynchronous because it may wait for a password hash;
  // the other three finish within the call.
  _gateway.registerHandler("PLATFORM_REGISTER", [this](const GatewayCall& c) { _register(c); });
  _gateway.registerAsyncHandler("MOX_LOGIN_AUTHORIZE_APP",
                                [this](const GatewayCall& c) { return _authorizeOnConnection(c); });
  _gateway.registerHandler("MOX_LOGIN_RESPOND", [this](const GatewayCall& c) { _respond(c); });
  _gateway.registerHandler("MOX_LOGIN_SESSION_INFO",
                           [this](const GatewayCall& c) { _sessionInfo(c); });
}

asio::awaitable<void> SiteLoginEngine::start() {
  auto& db = _db();
  // The tables have to exist before the stored site key can be looked up.
  sl::ensureSchema(db);
  // The site key: sites seal passwords to it. Kept in the (encrypted) node database.
  if (auto stored = sl::ownValue(db, kSiteKeyName)) {
    if (auto secret = crypto::fromHex(*stored);
        secret && secret->size() == crypto::kX25519KeySize) {
      _siteSecret = std::move(*secret);
    }
  }
  // Reached on the first run, and also when the stored text is not hex or has the wrong length. A
  // new key has a price: site kits carry the public key of their time, so passwords sealed with an
  // earlier kit no longer open.
  if (_siteSecret.empty()) {
    auto keys = crypto::x25519Generate();
    _siteSecret = keys.secretKey;
    sl::setOwnValue(db, kSiteKeyName, crypto::toHex(_siteSecret));
  }
  // Derived from the secret on both paths, since the secret is all that is stored.
  _sitePublic = *crypto::x25519PublicFromSecret(_siteSecret);
  _sitePublicHex = crypto::toHex(_sitePublic);
  co_return;
}

// Two kinds of route are added. siteRoute wraps a plain member function: it runs _siteRequest,
// passes a refusal on as it is, and turns an exception into a 500. route hands the request
// straight to a member coroutine, which does its own checks and error handling.
void SiteLoginEngine::addRoutes(http::Routes& routes) {
  const auto route = [&](const char* path, auto member) {
    routes.add("POST", path, [this, member](const http::Request& r) { return (this->*member)(r); });
  };
  // A site's request passes the common checks first; its own part answers synchronously.
  const auto siteRoute = [&](const char* path,
                             Answer (SiteLoginEngine::*member)(const SiteRequest&)) {
    // The path is captured as a bare pointer for the log line. That works because the callers pass
    // string literals; a temporary string's buffer would be gone by the time a request fails.
    routes.add("POST", path,
               [this, path, member](const http::Request& r) -> asio::awaitable<http::Response> {
                 try {
                   auto checked = _siteRequest(r);
                   if (auto* refused = std::get_if<Answer>(&checked)) {
                     co_return toResponse(refused->status, refused->body);
                   }
                   const Answer answer = (this->*member)(std::get<SiteRequest>(checked));
                   co_return toResponse(answer.status, answer.body);
                 } catch (const std::exception& e) {
                   spdlog::error("[SITE_LOGIN] {} failed: {}", path, e.what());
                 }
                 co_return toResponse(500, refusal("INTERNAL_ERROR"));
               });
  };
  siteRoute("/mox-login/initiate-app", &SiteLoginEngine::_initiateApp);
  siteRoute("/mox-login/challenge-create", &SiteLoginEngine::_challengeCreate);
  siteRoute("/mox-login/session-status", &SiteLoginEngine::_sessionStatus);
  // password-check is a site request too, but it has to wait for a hash and so calls _siteRequest
  // itself. The two routes after it are for the citizen's app, which has no callback secret to
  // sign with.
  route("/mox-login/password-check", &SiteLoginEngine::_passwordCheck);
  route("/mox-login/check-app", &SiteLoginEngine::_checkApp);
  route("/mox-login/authorize-app", &SiteLoginEngine::_authorizeOverHttp);
}

// ---- registration

void SiteLoginEngine::_register(const GatewayCall& call) {
  const auto reply = [&](const Json& fields) {
    _gateway.send(*call.session, "PLATFORM_REGISTER_RESULT", fields);
  };
  const Json& f = call.frame;
  if (!call.session->authenticated()) return reply(refusal("AUTH_REQUIRED"));
  const auto citizenId = call.session->citizenId();
  // The id in the frame just has to be present and agree with the connection. Signature, ownership
  // and fee all go by citizenId, which comes from the session.
  const auto claimed = json::getString(f, "registering_quendal_id");
  if (namesAnotherActor(f, citizenId, {"registering_quendal_id"})) {
    return reply(refusal("QUENDAL_ID_MISMATCH"));
  }
  // Fetched in a try of its own so that a database that is not available gets
  // REGISTRATION_UNAVAILABLE instead of the general INTERNAL_ERROR below.
  sqlite::Database* dbp = nullptr;
  try {
    dbp = &_db();
  } catch (const std::exception&) {
    return reply(refusal("REGISTRATION_UNAVAILABLE"));
  }
  auto& db = *dbp;
  try {
    const auto domainText = json::getString(f, "domain");
    const auto returnUrl = json::getString(f, "return_url");
    const auto pubHex = json::getString(f, "x25519_pubkey_hex");
    const auto signature = json::getString(f, "signature");
    const auto timestamp = timestampOf(f);
    if (domainText.empty() || returnUrl.empty() || claimed.empty() || pubHex.empty() ||
        signature.empty() || !timestamp) {
      return reply(refusal("MISSING_FIELDS"));
    }
    const auto now = _now();
    // Taken as a distance, so a timestamp too far in the future is refused like one too far in the
    // past.
    if (std::llabs(now - *timestamp) > sl::kMaxSkewMs) return reply(refusal("STALE_TIMESTAMP"));
    storage::GovernanceParams params(db);
    if (params.get("mox_login") != "1") return reply(refusal("MOX_LOGIN_NOT_ACTIVATED"));
    const auto enrolled = _gateway.store().enrollment(citizenId);
    if (!enrolled) return reply(refusal("NOT_ENROLLED"));
    const auto domain = sl::cleanDomain(domainText);
    const auto signedText = sl::registrationText(domain, returnUrl, citizenId, pubHex, *timestamp);
    if (!verifies(enrolled->publicKey, signedText, signature)) {
      return reply(refusal("INVALID_SIGNATURE"));
    }
    if (!sl::isHostName(domain)) return reply(refusal("INVALID_DOMAIN"));
    if (!http::parseUrl(returnUrl)) return reply(refusal("INVALID_RETURN_URL"));
    // 64 hex digits are the 32 bytes of an X25519 key. The fromHex further down is dereferenced
    // without a check and relies on this line.
    if (!isHex(pubHex, 64)) return reply(refusal("INVALID_X25519_PUBKEY"));
    // Another citizen's claim blocks the domain while it runs, up to but not including expires_at.
    // The owner can register again at any time, and after expiry anyone can.
    if (auto held = sl::platformByDomain(db, domain);
        held && json::getString(*held, "owner_id") != citizenId &&
        json::getInt(*held, "expires_at") > now) {
      Json out = refusal("DOMAIN_ALREADY_CLAIMED");
      out["message"] = "This domain was registered by a different citizen.";
      return reply(out);
    }
    // The parameter counts units of a million seeds, so a setting of 10 costs 10,000,000 seeds. A
    // setting of 0 makes registration free and skips the wallet, the pool and the ledger event
    // below.
    const auto fee = params.getInt("platform_register_fee", 10) * 1'000'000;
    auto wallet = ledger::readWallet(db, citizenId);
    const auto have = wallet ? wallet->balanceSeeds : 0;
    // An early answer that spares the transaction. It does not settle the matter, since
    // debitWallet can still find the balance changed.
    if (have < fee) {
      Json out = refusal("INSUFFICIENT_BALANCE");
      out["required_seeds"] = fee;
      out["have_seeds"] = have;
      return reply(out);
    }

    const auto platformId = sl::platformIdOf(domain);
    // Registering a domain again also draws a new secret and counts its period from now; time left
    // on the old registration is not added. With 365 days the period is 31,536,000,000 ms.
    const auto secretHex = crypto::randomHex(32);
    const auto periodMs = params.getInt("platform_fee_period_days", 365) * 24 * 3600 * 1000;
    const Json platform{{"platform_id", platformId},   {"domain", domain},
                        {"return_url", returnUrl},     {"owner_id", citizenId},
                        {"x25519_pubkey_hex", pubHex}, {"callback_secret", secretHex},
                        {"registered_at", now},        {"expires_at", now + periodMs},
                        {"signature", signature},      {"signed_at", *timestamp}};
    std::int64_t balanceAfter = 0;
    {
      // The fee is a ledger event every node redoes (the platform travels on its own).
      const auto txId = "PLATFORM-" + platformId.substr(0, 16) + "-" + std::to_string(now);
      // Declared ahead of the transaction, so it is in place before the first ledger write and is
      // destroyed after the transaction.
      ledger::EventCapture event(txId, "platform_fee");
      sqlite::Transaction tx(db);
      if (fee > 0) {
        // The refusals in this switch return before tx.commit(), so neither a debit nor the
        // platform is committed with them.
        switch (ledger::debitWallet(db, citizenId, fee, now, kFeeAttempts)) {
          case ledger::DebitOutcome::Debited:
            break;
          case ledger::DebitOutcome::Raced:
            return reply(refusal("FEE_DEDUCTION_RACE"));
          default: {
            // Read again because the balance has moved since the check above; the app should see
            // the amount that made the debit fail.
            const auto current = ledger::readWallet(db, citizenId);
            Json out = refusal("INSUFFICIENT_BALANCE");
            out["required_seeds"] = fee;
            out["have_seeds"] = current ? current->balanceSeeds : 0;
            return reply(out);
          }
        }
      }
      const auto after = ledger::readWallet(db, citizenId);
      balanceAfter = after ? after->balanceSeeds : 0;
      // What was taken from the wallet goes to the operator pool in the same transaction, so seeds
      // are moved and not lost. The event is saved in it too, and so stands or falls with the
      // debit it describes.
      if (fee > 0) {
        ledger::returnToPool(db, ledger::kOperatorPool, fee, "platform_fee", now);
        ledger::recordTransaction(
            db, {txId,
                 ledger::transactionHash(txId, citizenId, ledger::kOperatorPool.data(), fee, 0,
                                         std::nullopt, now),
                 "platform_fee", citizenId, std::string(ledger::kOperatorPool), fee, 0,
                 "Platform registration: " + domain, "", std::nullopt, signature, now,
                 _gateway.nodeId()});
        event.save(db, now, _gateway.nodeId());
      }
      // Shares the fee's transaction: a failure here leaves the citizen with neither the charge
      // nor the platform.
      sl::savePlatform(db, platform);
      tx.commit();
    }
    spdlog::info("[SITE_LOGIN] {} registered {} ({}), fee {} seeds", citizenId, domain, platformId,
                 fee);
    // Sent after the commit, so peers do not hear of a registration that was rolled back.
    _tell(sl::kPeerPlatform, Json{{"platform", withoutSecret(platform)}});

    // The secret sealed to the registration's key from a one-time key of ours: only the app
    // that made the registration can open it.
    const auto recipient = *crypto::fromHex(pubHex);
    auto ephemeral = crypto::x25519Generate();
    const auto nonce = crypto::randomBytes(crypto::kBoxNonceSize);
    auto sealed =
        crypto::boxSeal(crypto::asBytes(secretHex), nonce, recipient, ephemeral.secretKey);
    // The one-time secret has done its work once the box exists. Its public half goes into the
    // reply, since the app needs it to open the box.
    crypto::wipe(ephemeral.secretKey);
    if (!sealed) return reply(refusal("INVALID_X25519_PUBKEY"));
    // The URL source is optional. Without it the list is empty and the kit is built with no node
    // to call.
    std::vector<std::string> nodeUrls =
        _options.nodeUrls ? _options.nodeUrls() : std::vector<std::string>{};
    const auto zip = sl::siteKitZip({platformId, domain, secretHex, _sitePublicHex, nodeUrls});
    Json relayIps = Json::array();
    if (_options.relayIps) {
      for (const auto& ip : _options.relayIps()) relayIps.push_back(ip);
    }
    reply(Json{
        {"success", true},
        {"platform_id", platformId},
        {"domain", domain},
        {"sealed_callback_secret", Json{{"v", 1},
                                        {"ephemeral_pubkey", crypto::toHex(ephemeral.publicKey)},
                                        {"nonce", crypto::toHex(nonce)},
                                        {"ciphertext", crypto::toHex(*sealed)}}},
        {"network_pubkey_hex", _sitePublicHex},
        {"canonical_relay_ips", relayIps},
        {"hmac_algorithm", "HMAC-SHA256"},
        {"hmac_header_name", std::string(sl::kHmacHeader)},
        {"sealed_secret_format", std::string(kSealedFormat)},
        {"fee_seeds_routed_to_operator_pool", fee},
        {"balance_after_fee_seeds", balanceAfter},
        {"expires_at", json::getInt(platform, "expires_at")},
        {"callback_secret", secretHex},
        {"sdk_zip_base64", crypto::base64Encode(zip)},
        {"sdk_filename", sl::siteKitFileName(domain)}});
  } catch (const std::exception& e) {
    spdlog::error("[SITE_LOGIN] registration by {} failed: {}", citizenId, e.what());
    reply(refusal("INTERNAL_ERROR"));
  }
}

// ---- site requests

std::variant<SiteLoginEngine::Answer, SiteLoginEngine::SiteRequest> SiteLoginEngine::_siteRequest(
    const http::Request& request) {
  // The checks run from cheap to costly: form and time need no database, then the platform is
  // looked up for its secret, then the HMAC is compared. Nothing is caught here, so a database
  // error goes to the caller, which answers 500.
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) return Answer{400, refusal("INVALID_JSON")};
  const auto platformId = json::getString(*body, "platform_id");
  const auto timestamp = timestampOf(*body);
  if (platformId.empty() || !timestamp) return Answer{400, refusal("MISSING_FIELDS")};
  const auto now = _now();
  if (std::llabs(now - *timestamp) > sl::kMaxSkewMs) return Answer{400, refusal("STALE_TIMESTAMP")};
  auto platform = sl::platformById(_db(), platformId);
  if (!platform) return Answer{404, refusal("PLATFORM_NOT_REGISTERED")};
  // Without its secret (kept by the node that took the registration) nothing here can be
  // checked: an empty key must not pass for one.
  if (json::getString(*platform, "callback_secret").empty()) {
    return Answer{401, refusal("INVALID_HMAC")};
  }
  const auto given = request.header(sl::kHmacHeader).value_or("");
  // Computed over the body exactly as received. Writing the parsed JSON out again could change
  // spacing or key order, and with them the HMAC.
  const auto expected =
      sl::callbackHmac(json::getString(*platform, "callback_secret"), request.body);
  std::string lowered = given;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The lengths are compared first so that both inputs of the constant-time comparison are equally
  // long. An expected HMAC has 64 hex digits whatever the secret, so this reveals nothing. The
  // header was lower-cased above, so upper-case hex is accepted.
  if (lowered.size() != expected.size() ||
      !crypto::equalConstantTime(crypto::asBytes(lowered), crypto::asBytes(expected))) {
    return Answer{401, refusal("INVALID_HMAC")};
  }
  // Comes after the HMAC, so that a caller holding the secret is the one told about the expiry.
  if (json::getInt(*platform, "expires_at") <= now) {
    Json out = refusal("PLATFORM_EXPIRED");
    out["message"] = "This site's registration has expired; its owner renews it from the wallet.";
    return Answer{403, out};
  }
  return SiteRequest{std::move(*body), std::move(*platform)};
}

// Opens a pending session of either kind. A sign-in gets a random challenge for the citizen to
// sign; a pairing gets an empty challenge and a six-digit code for the visitor to type in. The
// stored session goes to peers, so another node can take the approval.
Json SiteLoginEngine::_openSession(const Json& platform, std::string_view kind) {
  const auto now = _now();
  const bool pairing = kind == sl::kPairing;
  Json session{{"session_id", crypto::randomHex(16)},
               {"platform_id", json::getString(platform, "platform_id")},
               {"kind", std::string(kind)},
               {"challenge", pairing ? std::string() : crypto::randomHex(32)},
               {"status", std::string(sl::kPending)},
               {"quendal_id", ""},
               {"palm_name", ""},
               {"issued_at", now},
               {"expires_at", now + (pairing ? sl::kPairingLifetimeMs : sl::kChallengeLifetimeMs)},
               {"verified_at", 0}};
  auto& db = _db();
  sqlite::Transaction tx(db);
  sl::saveSession(db, session);
  // Copies the session before the code is added to it below. The code reaches peers as a row of
  // its own, with its expiry and used flag.
  Json message{{"session", session}};
  if (pairing) {
    std::string code;
    // Draws again while the code belongs to a live pairing, since the app finds the session by the
    // code alone.
    do {
      code = std::to_string(crypto::randomUniform(1'000'000));
      // Pads with zeros to six digits: 42 becomes "000042". The draw stays below 1,000,000, so the
      // text has six digits at most and the subtraction cannot wrap around.
      code.insert(0, 6 - code.size(), '0');
    } while (sl::codeIsLive(db, code, now));
    Json row{{"code", code},
             {"session_id", session["session_id"]},
             {"platform_id", session["platform_id"]},
             {"used", 0},
             {"expires_at", session["expires_at"]}};
    sl::savePairingCode(db, row);
    // Notes how many wrong tries there have been so far, so that _guessedAt counts those made from
    // here on.
    _watchCode(code, json::getInt(row, "expires_at"));
    // Set after the session was saved, so it reaches the site's answer without being stored in the
    // session row.
    session["pairing_code"] = code;
    message["pairing_code"] = row;
  }
  tx.commit();
  _tell(sl::kPeerSession, message);
  return session;
}

SiteLoginEngine::Answer SiteLoginEngine::_initiateApp(const SiteRequest& site) {
  auto session = _openSession(site.platform, sl::kPairing);
  return {200, Json{{"success", true},
                    {"session_id", session["session_id"]},
                    {"pairing_code", session["pairing_code"]},
                    {"issued_at", session["issued_at"]},
                    {"expires_at", session["expires_at"]}}};
}

// The link carries the session id and the challenge to the citizen's app, which signs both;
// _respond then checks that signature against the challenge stored here.
SiteLoginEngine::Answer SiteLoginEngine::_challengeCreate(const SiteRequest& site) {
  auto session = _openSession(site.platform, sl::kSignIn);
  const auto sessionId = json::getString(session, "session_id");
  const auto challenge = json::getString(session, "challenge");
  return {200, Json{{"success", true},
                    {"session_id", sessionId},
                    {"challenge", challenge},
                    {"link", "moxlogin://" + json::getString(site.platform, "domain") +
                                 "?s=" + sessionId + "&c=" + challenge},
                    {"issued_at", session["issued_at"]},
                    {"expires_at", session["expires_at"]}}};
}

SiteLoginEngine::Answer SiteLoginEngine::_sessionStatus(const SiteRequest& site) {
  auto session = sl::session(_db(), json::getString(site.body, "session_id"));
  // Another site's session is as unknown to this one as a made-up id.
  if (!session ||
      json::getString(*session, "platform_id") != json::getString(site.platform, "platform_id")) {
    return {404, refusal("SESSION_NOT_FOUND")};
  }
  const auto status = statusNow(*session, _now());
  Json out{{"success", true},
           {"session_id", (*session)["session_id"]},
           {"kind", (*session)["kind"]},
           {"status", status},
           {"expires_at", (*session)["expires_at"]}};
  // Who the visitor is comes out once the session is verified; a pending or expired one gives
  // nothing but its kind, status and expiry.
  if (status == sl::kVerified) {
    out["quendal_id"] = (*session)["quendal_id"];
    out["palm_name"] = (*session)["palm_name"];
    out["verified_at"] = (*session)["verified_at"];
  }
  return {200, out};
}

// Checks a sealed password against the link's Argon2id verifier and counts misses until the link
// is locked. The hash runs on a helper thread, so the link is read twice: once to decide whether
// hashing is worthwhile, and once to act on its present state.
asio::awaitable<http::Response> SiteLoginEngine::_passwordCheck(const http::Request& request) {
  try {
    auto checked = _siteRequest(request);
    if (auto* a = std::get_if<Answer>(&checked)) co_return toResponse(a->status, a->body);
    const auto& site = std::get<SiteRequest>(checked);
    const auto citizenId = json::getString(site.body, "quendal_id");
    const auto sealedHex = json::getString(site.body, "sealed_password");
    const auto platformId = json::getString(site.platform, "platform_id");
    if (citizenId.empty() || sealedHex.empty())
      co_return toResponse(400, refusal("MISSING_FIELDS"));
    auto linked = sl::link(_db(), citizenId, platformId);
    if (!linked) co_return toResponse(404, refusal("NOT_LINKED"));
    const auto now = _now();
    // A locked link is refused before the box is opened or anything is hashed, so tries during a
    // lock cost little.
    if (json::getInt(*linked, "locked_until") > now) {
      Json out = refusal("LINK_LOCKED");
      out["locked_until"] = (*linked)["locked_until"];
      co_return toResponse(423, out);
    }
    const auto verifier = json::getString(*linked, "password_verifier");
    if (verifier.empty()) co_return toResponse(409, refusal("NO_PASSWORD_SET"));
    auto sealed = crypto::fromHex(sealedHex);
    // Opened with the site key whose public half every kit carries. Bad hex and a box that does
    // not open get the same answer, and neither counts as a miss.
    auto opened = sealed ? crypto::sealedBoxOpen(*sealed, _sitePublic, _siteSecret) : std::nullopt;
    if (!opened) co_return toResponse(400, refusal("SEALED_PASSWORD_UNREADABLE"));
    std::string password = crypto::asString(*opened);
    crypto::wipe(*opened);
    // Argon2 is slow by design and would hold up other requests if it ran here. The lambda is
    // mutable because it wipes its own copy of the password when it is done.
    auto job = _helpers.run([verifier, password]() mutable {
      const bool ok = crypto::argon2idVerifyString(verifier, password);
      wipeText(password);
      return ok;
    });
    // The lambda took its copy when it was built, so this one can go before the wait instead of
    // staying in the coroutine frame.
    wipeText(password);
    const bool valid = co_await std::move(job);
    // Read again: other checks may have counted misses while this one was hashing.
    auto current = sl::link(_db(), citizenId, platformId);
    if (!current) co_return toResponse(404, refusal("NOT_LINKED"));
    const auto nowAfter = _now();
    // A lock set by another check during the hashing holds even against the right password.
    if (json::getInt(*current, "locked_until") > nowAfter) {
      Json out = refusal("LINK_LOCKED");
      out["locked_until"] = (*current)["locked_until"];
      co_return toResponse(423, out);
    }
    if (valid) {
      // A right password sets the count back to 0, so misses add up when they follow one another
      // without a success between them.
      sl::recordPasswordCheck(_db(), citizenId, platformId, 0, 0);
      co_return toResponse(200, Json{{"success", true}, {"valid", true}});
    }
    // Counts on from the row just read, with no co_await between reading and recording, so misses
    // stored during the hashing are included. Were the limit 5, a stored 3 would become 4 with one
    // attempt left, and a stored 4 would become 5 and lock the link.
    const auto misses = json::getInt(*current, "failed_checks") + 1;
    if (misses >= sl::kPasswordMissesBeforeLock) {
      const auto until = nowAfter + sl::kPasswordLockMs;
      // The count returns to 0 along with the lock, so the link has its full number of tries again
      // once the lock runs out.
      sl::recordPasswordCheck(_db(), citizenId, platformId, 0, until);
      spdlog::warn("[SITE_LOGIN] {} on {}: password locked after {} misses", citizenId, platformId,
                   misses);
      co_return toResponse(
          200,
          Json{{"success", true}, {"valid", false}, {"attempts_left", 0}, {"locked_until", until}});
    }
    sl::recordPasswordCheck(_db(), citizenId, platformId, misses, 0);
    co_return toResponse(200, Json{{"success", true},
                                   {"valid", false},
                                   {"attempts_left", sl::kPasswordMissesBeforeLock - misses}});
  } catch (const std::exception& e) {
    spdlog::error("[SITE_LOGIN] password-check failed: {}", e.what());
  }
  co_return toResponse(500, refusal("INTERNAL_ERROR"));
}

// ---- the app's pairing

bool SiteLoginEngine::_rateLimited(const std::string& address) {
  // Two sliding windows of one minute, one per address and one over all addresses, so spreading
  // the tries over many addresses still meets a limit. The steady clock keeps them right when the
  // system time is changed. Times are appended in order, so the oldest is at the front.
  const auto now = std::chrono::steady_clock::now();
  const auto forgetOld = [&](auto& recent) {
    while (!recent.empty() && now - recent.front() >= std::chrono::minutes(1)) recent.pop_front();
  };
  forgetOld(_allCodeChecks);
  auto& recent = _codeChecks[address];
  forgetOld(recent);
  // A refused request is not entered in either window, so asking again while limited does not
  // prolong the wait. With a limit of 10, the eleventh request within a minute is refused, and one
  // passes again when the oldest turns a minute old.
  if (recent.size() >= sl::kCodeChecksPerMinute ||
      _allCodeChecks.size() >= sl::kCodeChecksPerMinuteInAll) {
    return true;
  }
  recent.push_back(now);
  _allCodeChecks.push_back(now);
  // Forget addresses that have gone quiet, so the table does not grow without bound.
  if (_codeChecks.size() > 4096) {
    // The address served just now has an entry from this moment and so survives the sweep.
    std::erase_if(_codeChecks, [&](const auto& entry) {
      return entry.second.empty() || now - entry.second.back() >= std::chrono::minutes(1);
    });
  }
  return false;
}

// Remembers for a code the value _wrongTries had when it was first seen. The counter itself runs
// on for all codes together; the difference between the two is what _guessedAt looks at.
void SiteLoginEngine::_watchCode(const std::string& code, std::int64_t expiresAt) {
  // Codes that lapsed are forgotten now and then, so the table holds about the live ones.
  if (_codeWatch.size() >= 4096) {
    const auto now = _now();
    std::erase_if(_codeWatch, [&](const auto& entry) { return entry.second.expiresAt <= now; });
  }
  // The same code told again (a peer's sync) keeps counting from when it was first seen.
  auto [watch, added] = _codeWatch.try_emplace(code, CodeWatch{_wrongTries, expiresAt});
  // Another expiry under the same digits means the code was given out again for a new pairing,
  // which should not inherit the wrong tries of the old one.
  if (!added && watch->second.expiresAt != expiresAt) watch->second = {_wrongTries, expiresAt};
}

// A wrong guess does not say which pairing it was aimed at, so it counts against every code live
// at the time. If the counter stood at 120 when the code was opened and stands at 150 now, the
// code has 30 tries against it.
bool SiteLoginEngine::_guessedAt(const std::string& code, std::int64_t expiresAt) {
  auto watch = _codeWatch.find(code);
  if (watch == _codeWatch.end() || watch->second.expiresAt != expiresAt) {
    _watchCode(code, expiresAt);  // a code seen made before a restart, or a code made again
    return false;
  }
  return _wrongTries - watch->second.wrongTriesBefore >= sl::kWrongTriesPerCode;
}

asio::awaitable<http::Response> SiteLoginEngine::_checkApp(const http::Request& request) {
  // Comes before the parsing, so malformed requests use up the allowance as well.
  if (_rateLimited(request.remoteAddress)) co_return toResponse(429, refusal("RATE_LIMITED"));
  try {
    auto body = json::parse(request.body);
    const auto code = body && body->is_object() ? json::getString(*body, "pairing_code") : "";
    // Input of the wrong form is refused without counting as a wrong try, since it could not have
    // matched any code.
    if (code.size() != 6 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      co_return toResponse(400, refusal("INVALID_PAIRING_CODE_FORMAT"));
    }
    sqlite::Database* db = nullptr;
    try {
      db = &_db();
    } catch (const std::exception&) {
      co_return toResponse(503, refusal("DB_UNAVAILABLE"));
    }
    auto row = sl::pairingCode(*db, code);
    if (!row) {
      // Unknown, used and expired codes all raise the counter: each is a guess that opened no
      // pairing, and a live code is measured against the sum.
      ++_wrongTries;
      co_return toResponse(404, refusal("PAIRING_CODE_NOT_FOUND"));
    }
    if (json::getInt(*row, "used") != 0) {
      ++_wrongTries;
      co_return toResponse(403, refusal("PAIRING_CODE_ALREADY_USED"));
    }
    const auto expiresAt = json::getInt(*row, "expires_at");
    if (expiresAt <= _now()) {
      ++_wrongTries;
      co_return toResponse(410, refusal("PAIRING_CODE_EXPIRED"));
    }
    if (_guessedAt(code, expiresAt)) {
      // Its lifetime ends here: the site opens a new pairing, with a new code.
      sl::expirePairingCode(*db, code, _now());
      _codeWatch.erase(code);
      spdlog::warn("[SITE_LOGIN] pairing code of session {} withdrawn after {} wrong tries",
                   json::getString(*row, "session_id"), sl::kWrongTriesPerCode);
      co_return toResponse(410, refusal("PAIRING_CODE_EXPIRED"));
    }
    // Looking a code up does not use it up. The app can ask again until _authorize marks the code
    // used.
    auto session = sl::session(*db, json::getString(*row, "session_id"));
    if (!session) co_return toResponse(404, refusal("SESSION_NOT_FOUND"));
    auto platform = sl::platformById(*db, json::getString(*session, "platform_id"));
    // A platform that is not stored here leaves the domain and return URL empty, while the session
    // is still described.
    co_return toResponse(200, Json{{"success", true},
                                   {"session_id", (*session)["session_id"]},
                                   {"platform_id", (*session)["platform_id"]},
                                   {"platform_domain", platform ? (*platform)["domain"] : Json("")},
                                   {"return_url", platform ? (*platform)["return_url"] : Json("")},
                                   {"issued_at", (*session)["issued_at"]},
                                   {"expires_at", (*session)["expires_at"]}});
  } catch (const std::exception& e) {
    spdlog::error("[SITE_LOGIN] check-app failed: {}", e.what());
  }
  co_return toResponse(500, refusal("INTERNAL_ERROR"));
}

asio::awaitable<http::Response> SiteLoginEngine::_authorizeOverHttp(const http::Request& request) {
  auto body = json::parse(request.body);
  if (!body || !body->is_object()) co_return toResponse(400, refusal("MISSING_FIELDS"));
  // A site password never travels in plain HTTP: the app sends it on its TLS connection.
  if (mentionsPassword(*body)) co_return toResponse(400, refusal("USE_CITIZEN_CONNECTION"));
  // No logged-in connection stands behind this path. The citizen named in the body is proved by
  // the signature _authorize checks against the enrolled key. The body is passed by reference and
  // lives in this frame until the job is done.
  auto job = _authorize(*body);
  Answer answer = co_await std::move(job);
  co_return toResponse(answer.status, answer.body);
}

asio::awaitable<void> SiteLoginEngine::_authorizeOnConnection(const GatewayCall& call) {
  // The session and the id are copied out first, so that nothing after the wait has to read the
  // call again.
  const auto session = call.session;
  const auto sessionId = json::getString(call.frame, "session_id");
  Json body;
  if (!session->authenticated()) {
    body = refusal("AUTH_REQUIRED");
  } else if (namesAnotherActor(call, {"quendal_id"})) {
    body = refusal("SENDER_MISMATCH");
  } else {
    Json request = call.frame;
    // Sets the citizen from the connection in a copy of the frame, so the approval is checked
    // against the key of whoever is connected, even when the frame names nobody.
    request["quendal_id"] = session->citizenId();
    auto job = _authorize(request);
    Answer answer = co_await std::move(job);
    body = std::move(answer.body);
  }
  // Added at the end, so refusals carry it too and the app can match the answer to its request.
  body["session_id"] = sessionId;
  _gateway.send(*session, "MOX_LOGIN_AUTHORIZE_APP_RESULT", body);
}

// Confirms a pairing for both the HTTP route and the citizen's connection. Everything is checked
// first, then the optional password is hashed off the thread, then the session is checked again
// and the result stored, told to peers and sent to the site. Each outcome comes back as an Answer,
// exceptions included.
asio::awaitable<SiteLoginEngine::Answer> SiteLoginEngine::_authorize(const Json& request) {
  try {
    const auto sessionId = json::getString(request, "session_id");
    const auto citizenId = json::getString(request, "quendal_id");
    const auto signature = json::getString(request, "signature");
    const auto timestamp = timestampOf(request);
    if (sessionId.empty() || citizenId.empty() || signature.empty() || !timestamp) {
      co_return Answer{400, refusal("MISSING_FIELDS")};
    }
    if (std::llabs(_now() - *timestamp) > sl::kMaxSkewMs) {
      co_return Answer{400, refusal("STALE_TIMESTAMP")};
    }
    // The password is optional. Without one the link is saved with an empty verifier, and
    // _passwordCheck later answers NO_PASSWORD_SET.
    std::string password;
    if (mentionsPassword(request)) {
      if (!request["password"].is_string())
        co_return Answer{400, refusal("INVALID_PASSWORD_LENGTH")};
      password = request["password"].get<std::string>();
      if (password.size() < sl::kMinPasswordLength || password.size() > sl::kMaxPasswordLength) {
        co_return Answer{400, refusal("INVALID_PASSWORD_LENGTH")};
      }
    }
    auto& db = _db();
    auto session = sl::session(db, sessionId);
    // A sign-in session is turned away here even with a valid id: it has a challenge of its own
    // and is approved through _respond.
    if (!session || json::getString(*session, "kind") != sl::kPairing ||
        json::getString(*session, "status") != sl::kPending) {
      co_return Answer{404, refusal("SESSION_NOT_FOUND_OR_NOT_PENDING")};
    }
    if (json::getInt(*session, "expires_at") <= _now())
      co_return Answer{410, refusal("SESSION_EXPIRED")};
    const auto platformId = json::getString(*session, "platform_id");
    auto platform = sl::platformById(db, platformId);
    if (!platform) co_return Answer{404, refusal("PLATFORM_NOT_REGISTERED")};
    if (json::getInt(*platform, "expires_at") <= _now()) {
      Json out = refusal("PLATFORM_EXPIRED");
      out["message"] = "This site's registration has expired.";
      co_return Answer{403, out};
    }
    const auto enrolled = _gateway.store().enrollment(citizenId);
    if (!enrolled) co_return Answer{403, refusal("NOT_ENROLLED")};
    const auto domain = json::getString(*platform, "domain");
    // The domain in the signed text comes from the stored platform, so an approval given for one
    // site does not verify for another.
    const auto signedText = sl::pairingText(sessionId, citizenId, domain, *timestamp);
    if (!verifies(enrolled->publicKey, signedText, signature)) {
      co_return Answer{403, refusal("INVALID_SIGNATURE")};
    }
    // An existing link stops a request that brings a password, so a password already set is not
    // replaced this way. Without one, a linked citizen can pair again: the session is verified and
    // the link stays as it was.
    if (auto existing = sl::link(db, citizenId, platformId); existing && !password.empty()) {
      Json out = refusal("ALREADY_LINKED");
      out["message"] = "This MOX ID is already linked to " + domain + ".";
      out["issued_at"] = (*existing)["issued_at"];
      co_return Answer{409, out};
    }
    std::string verifier;
    if (!password.empty()) {
      // Hashed on the helper pool for the same reason as in _passwordCheck, with a copy of the
      // password for the helper and both copies wiped.
      auto job = _helpers.run([password]() mutable {
        auto hashed = crypto::argon2idHashString(password);
        wipeText(password);
        return hashed;
      });
      wipeText(password);
      verifier = co_await std::move(job);
    }

    // The hashing let other frames run: the session may have been taken meanwhile.
    auto& after = _db();
    auto current = sl::session(after, sessionId);
    if (!current || json::getString(*current, "status") != sl::kPending) {
      co_return Answer{404, refusal("SESSION_NOT_FOUND_OR_NOT_PENDING")};
    }
    const auto now = _now();
    Json verified = *current;
    verified["status"] = std::string(sl::kVerified);
    verified["quendal_id"] = citizenId;
    verified["palm_name"] = enrolled->palmName;
    verified["verified_at"] = now;
    // The signature is kept together with its timestamp, since the signed text contains the
    // timestamp and could not be rebuilt for a later check without it.
    verified["approval"] = signature;
    verified["approved_at"] = *timestamp;
    const Json linkRow{{"quendal_id", citizenId},         {"platform_id", platformId},
                       {"password_verifier", verifier},    {"issued_at", now},
                       {"session_id", sessionId},          {"approval", signature},
                       {"approved_at", *timestamp}};
    // Asked after the wait, because a link could have been made during the hashing; the first one
    // is kept.
    const bool firstLink = !sl::link(after, citizenId, platformId);
    {
      // Session, code and link change together. Otherwise a failure halfway could leave a verified
      // session whose code still looks unused.
      sqlite::Transaction tx(after);
      sl::saveSession(after, verified);
      sl::markCodeUsed(after, sessionId);
      if (firstLink) sl::saveLink(after, linkRow);
      tx.commit();
    }
    spdlog::info("[SITE_LOGIN] {} paired with {} (session {})", citizenId, domain, sessionId);
    Json told{{"session", verified}};
    // Read after the commit, so peers receive the code already marked as used.
    if (auto code = sl::pairingCodeOfSession(after, sessionId)) told["pairing_code"] = *code;
    _tell(sl::kPeerSession, told);
    if (firstLink) _tell(sl::kPeerLink, Json{{"link", linkRow}});
    _callback(*platform, "link.authorized", verified);
    co_return Answer{200, Json{{"success", true},
                               {"status", "authorized"},
                               {"quendal_id", citizenId},
                               {"palm_name", enrolled->palmName},
                               {"platform_domain", domain}}};
  } catch (const std::exception& e) {
    spdlog::error("[SITE_LOGIN] pairing confirmation failed: {}", e.what());
  }
  co_return Answer{500, refusal("INTERNAL_ERROR")};
}

// ---- sign-in approval

void SiteLoginEngine::_respond(const GatewayCall& call) {
  const auto sessionId = json::getString(call.frame, "session_id");
  // An id that was given is repeated in every answer, refusals included; one that was missing is
  // left out.
  const auto reply = [&](Json fields) {
    if (!sessionId.empty()) fields["session_id"] = sessionId;
    _gateway.send(*call.session, "MOX_LOGIN_RESPOND_RESULT", fields);
  };
  try {
    if (!call.session->authenticated()) return reply(refusal("AUTH_REQUIRED"));
    auto& db = _db();
    if (storage::GovernanceParams(db).get("mox_login") != "1") {
      return reply(refusal("MOX_LOGIN_NOT_ACTIVATED"));
    }
    const auto signature = json::getString(call.frame, "signature");
    if (sessionId.empty() || signature.empty()) return reply(refusal("MISSING_FIELDS"));
    auto session = sl::session(db, sessionId);
    // Unknown, of the other kind, already answered and expired all get one answer, so the app is
    // not told which it was.
    if (!session || json::getString(*session, "kind") != sl::kSignIn ||
        json::getString(*session, "status") != sl::kPending ||
        json::getInt(*session, "expires_at") <= _now()) {
      return reply(refusal("SESSION_NOT_FOUND_OR_EXPIRED"));
    }
    const auto citizenId = call.session->citizenId();
    const auto enrolled = _gateway.store().enrollment(citizenId);
    if (!enrolled) return reply(refusal("NOT_ENROLLED"));
    // The challenge is taken from the stored session and not from the frame, so a signature made
    // for another session does not fit this one.
    if (!verifies(enrolled->publicKey,
                  sl::signInText(sessionId, json::getString(*session, "challenge")), signature)) {
      return reply(refusal("INVALID_SIGNATURE"));
    }
    const auto now = _now();
    // Nothing in this function suspends between the check for a pending session and this point, so
    // unlike _authorize it does not read the session a second time.
    Json verified = *session;
    verified["status"] = std::string(sl::kVerified);
    verified["quendal_id"] = citizenId;
    verified["palm_name"] = enrolled->palmName;
    verified["verified_at"] = now;
    verified["approval"] = signature;
    sl::saveSession(db, verified);
    spdlog::info("[SITE_LOGIN] {} signed in (session {})", citizenId, sessionId);
    _tell(sl::kPeerSession, Json{{"session", verified}});
    // Without the platform's record there is no address to call; the sign-in stands all the same,
    // and the app gets its success.
    if (auto platform = sl::platformById(db, json::getString(*session, "platform_id"))) {
      _callback(*platform, "login.verified", verified);
    }
    reply(Json{{"success", true}, {"ts", now}});
  } catch (const std::exception& e) {
    spdlog::error("[SITE_LOGIN] sign-in answer failed: {}", e.what());
    reply(refusal("INTERNAL_ERROR"));
  }
}

void SiteLoginEngine::_sessionInfo(const GatewayCall& call) {
  const auto sessionId = json::getString(call.frame, "session_id");
  Json out;
  try {
    auto session = sessionId.empty() ? std::nullopt : sl::session(_db(), sessionId);
    auto platform =
        session ? sl::platformById(_db(), json::getString(*session, "platform_id")) : std::nullopt;
    // A session whose platform is not stored here is answered as not found, because there would be
    // no domain to show the citizen.
    if (!session || !platform) {
      out = refusal("SESSION_NOT_FOUND");
    } else {
      out = Json{{"success", true},
                 {"platform_domain", (*platform)["domain"]},
                 {"status", statusNow(*session, _now())},
                 {"expires_at", (*session)["expires_at"]}};
    }
  } catch (const std::exception& e) {
    spdlog::error("[SITE_LOGIN] session info failed: {}", e.what());
    out = refusal("INTERNAL_ERROR");
  }
  out["session_id"] = sessionId;
  _gateway.send(*call.session, "MOX_LOGIN_SESSION_INFO_RESULT", out);
}

// ---- callbacks to the site

void SiteLoginEngine::_callback(const Json& platform, std::string_view event, const Json& session) {
  // Only the node that took the registration holds the secret; it tells the site.
  if (json::getString(platform, "callback_secret").empty()) return;
  const auto returnUrl = json::getString(platform, "return_url");
  auto url = http::parseUrl(returnUrl);
  if (!url) {
    spdlog::warn("[SITE_LOGIN] no callback: return URL of {} is not usable",
                 json::getString(platform, "domain"));
    return;
  }
  // Written out once and then both signed and sent, so the HMAC covers the very bytes the site
  // receives. The ts lets the site refuse an old copy; the PHP class allows 60000 ms either way.
  const auto body = json::compact(Json{{"event", std::string(event)},
                                       {"platform_id", platform["platform_id"]},
                                       {"session_id", session["session_id"]},
                                       {"quendal_id", session["quendal_id"]},
                                       {"palm_name", session["palm_name"]},
                                       {"ts", _now()}});
  http::PostOptions options;
  options.timeout = sl::kCallbackTimeout;
  options.headers.emplace_back(
      std::string(sl::kHmacHeader),
      sl::callbackHmac(json::getString(platform, "callback_secret"), body));
  // The return URL is whatever the registration named, so the address it leads to is restricted to
  // public ones unless the options lift this.
  if (!_options.allowPrivateCallbacks) options.allowAddress = &http::isPublicAddress;
  // Runs apart from the caller, so a slow site does not delay the citizen's answer. The body and
  // the options go along by value.
  asio::co_spawn(_gateway.io(),
                 deliverCallback(*url, body, std::move(options), std::string(event), returnUrl),
                 asio::detached);
}

// ---- peers

void SiteLoginEngine::_tell(std::string_view type, const Json& body) {
  // Without a broadcaster set the node simply keeps the record to itself.
  if (_broadcast) _broadcast(type, body);
}

// Takes in a record from a peer. Nothing here calls _tell, so what one peer sends is stored but
// not passed on, and records do not circle between nodes. An exception ends at the log, and the
// sender gets no answer.
void SiteLoginEngine::receive(std::string_view type, const Json& body,
                              const std::string& fromNode) {
  try {
    auto& db = _db();
    const auto now = _now();
    if (type == sl::kPeerPlatform) {
      // The node that took the registration keeps the secret; this one is its home no more.
      const auto platform = withoutSecret(body.value("platform", Json::object()));
      const auto domain = json::getString(platform, "domain");
      // The id is recomputed from the domain, so a record cannot tie one site's id to another
      // site's domain.
      if (!sl::isHostName(domain) ||
          json::getString(platform, "platform_id") != sl::platformIdOf(domain)) {
        return _refusals.refuse(fromNode, "the site " + domain, "a malformed registration");
      }
      // The later registration wins. An equal time counts as already known, so a sync that repeats
      // a record changes nothing.
      if (auto held = sl::platformByDomain(db, domain);
          held && json::getInt(*held, "registered_at") >= json::getInt(platform, "registered_at")) {
        return;  // what this node holds is as new
      }
      if (const auto check = sl::checkPlatform(db, platform, now); !check.ok()) {
        // A check has three outcomes: accepted, refused, or neither. The last is dropped without a
        // record against the sender, and so are sessions and links in that state below.
        if (check.refused()) _refusals.refuse(fromNode, "the site " + domain, check.reason);
        return;
      }
      sl::savePlatform(db, platform);
    } else if (type == sl::kPeerSession) {
      const auto session = body.value("session", Json::object());
      if (json::getString(session, "session_id").empty()) return;
      if (json::getString(session, "status") == sl::kVerified) {
        const auto check = sl::checkVerifiedSession(db, session);
        if (check.refused()) {
          return _refusals.refuse(fromNode, "the session " + json::getString(session, "session_id"),
                                  check.reason);
        }
        if (!check.ok()) return;
      }
      // Read before the save below, which would make every verified session look already known.
      // The comparison keeps a repeated message from sending the site a second callback.
      const auto held = sl::session(db, json::getString(session, "session_id"));
      const bool newlyVerified =
          json::getString(session, "status") == sl::kVerified &&
          (!held || json::getString(*held, "status") != sl::kVerified);
      sqlite::Transaction tx(db);
      sl::saveSession(db, session);
      if (body.contains("pairing_code")) {
        const auto& code = body["pairing_code"];
        sl::savePairingCode(db, code);
        // Wrong tries made at this node count against codes opened on others too, from the moment
        // each was first heard of.
        _watchCode(json::getString(code, "code"), json::getInt(code, "expires_at"));
      }
      if (json::getString(session, "status") == sl::kVerified) {
        // Done even when the message brings no code row, as this node may have stored the code
        // from an earlier one.
        sl::markCodeUsed(db, json::getString(session, "session_id"));
      }
      tx.commit();
      // Verified on another node: the site hears it from the home of its secret, here.
      if (auto platform = sl::platformById(db, json::getString(session, "platform_id"));
          newlyVerified && platform && !json::getString(*platform, "callback_secret").empty()) {
        // The event name follows the session's kind, so the site gets the same event as when this
        // node takes the approval itself.
        _callback(*platform,
                  json::getString(session, "kind") == sl::kPairing ? "link.authorized"
                                                                   : "login.verified",
                  session);
      }
    } else if (type == sl::kPeerLink) {
      const auto row = body.value("link", Json::object());
      if (json::getString(row, "quendal_id").empty()) return;
      if (sl::link(db, json::getString(row, "quendal_id"), json::getString(row, "platform_id"))) {
        return;  // the first link kept stands
      }
      if (const auto check = sl::checkLink(db, row); !check.ok()) {
        if (check.refused()) {
          _refusals.refuse(fromNode,
                           "the link of " + json::getString(row, "quendal_id") + " to " +
                               json::getString(row, "platform_id"),
                           check.reason);
        }
        return;
      }
      // Reached when no link of this citizen to this site is held and the check has passed, so a
      // peer cannot replace a stored password verifier.
      sl::saveLink(db, row);
    }
  } catch (const std::exception& e) {
    spdlog::warn("[SITE_LOGIN] {} from a peer not kept: {}", type, e.what());
  }
}

// Collects what a newly met peer needs, in the message forms receive() accepts: platforms and
// sessions that have not expired, and all links. Platforms come first because receive() looks up a
// session's platform when it handles the session.
std::vector<std::pair<std::string_view, Json>> SiteLoginEngine::syncMessages() {
  std::vector<std::pair<std::string_view, Json>> out;
  try {
    auto& db = _db();
    const auto now = _now();
    for (auto& p : db.query("SELECT * FROM platforms WHERE expires_at > ?1", now)) {
      out.emplace_back(sl::kPeerPlatform, Json{{"platform", withoutSecret(std::move(p))}});
    }
    for (auto& s : db.query("SELECT * FROM login_sessions WHERE expires_at > ?1", now)) {
      Json message{{"session", s}};
      if (auto code = sl::pairingCodeOfSession(db, json::getString(s, "session_id"))) {
        message["pairing_code"] = *code;
      }
      out.emplace_back(sl::kPeerSession, std::move(message));
    }
    // The columns are listed so that failed_checks and locked_until stay behind: misses and locks
    // are counted by each node for itself.
    for (auto& l : db.query("SELECT quendal_id, platform_id, password_verifier, issued_at, "
                            "session_id, approval, approved_at FROM site_links")) {
      out.emplace_back(sl::kPeerLink, Json{{"link", std::move(l)}});
    }
  } catch (const std::exception& e) {
    spdlog::warn("[SITE_LOGIN] nothing to hand a new peer: {}", e.what());
  }
  // After a failure this still returns whatever was gathered before it.
  return out;
}

}  // namespace mox::node
