#pragma once
// External-site sign-in. A citizen registers a website from the wallet (PLATFORM_REGISTER, for
// a fee to the operator pool) and gets the site's callback secret and a ready-made site kit.
// The site then talks to the node's public HTTP port, each request signed with that secret:
//   /mox-login/initiate-app      opens a pairing: a six-digit code the visitor types in the app
//   /mox-login/challenge-create  opens a sign-in: a moxlogin:// link with a fresh challenge
//   /mox-login/session-status    what became of one of its sessions
//   /mox-login/password-check    a linked citizen's site password, sealed to the node's site key
// The app checks a pairing code on /mox-login/check-app (open; rate-limited per address and in
// all, and a code dies after a few wrong tries from anywhere) and
// confirms it on its TLS citizen connection (MOX_LOGIN_AUTHORIZE_APP, which may carry the site
// password; the plain-HTTP /mox-login/authorize-app refuses one). A sign-in is approved with
// MOX_LOGIN_RESPOND, after the app asked MOX_LOGIN_SESSION_INFO which site holds the session.
// Each verified session is told to the site by a signed callback to its return URL.
//
// Platforms, sessions, codes and links travel to the peers, so a code made on one node can be
// checked and confirmed on another. A platform's callback secret does not: it stays on the node
// that took the registration (its home), which alone checks the site's requests and signs the
// callbacks, also for sessions verified on other nodes. Link password verifiers are Argon2id
// strings, which do not reveal the password.
//
// Peer messages (bodies are the stored records):
//   SITE_LOGIN_PLATFORM {platform}: a registration or renewal, from the node that took the fee,
//                       to every peer, with its owner's signature. Kept when that signature
//                       holds and no other citizen holds the domain unexpired.
//   SITE_LOGIN_SESSION  {session, pairing_code?}: a session opened, or verified, on the sender;
//                       the receiver adds it or moves it forward (pending → verified, code
//                       used), never back; verified only with the citizen's signed approval.
//   SITE_LOGIN_LINK     {link}: a citizen's first link to a site; the first one kept wins.
// A peer just met is sent the platforms, the live sessions and the links this node holds.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "gateway/citizen_gateway.h"
#include "http/http_routes.h"
#include "mesh/peer_refusals.h"
#include "startup/component.h"
#include "startup/helper_pool.h"
#include "storage/database_source.h"

namespace mox::node {

namespace site_login {
inline constexpr std::string_view kPeerPlatform = "SITE_LOGIN_PLATFORM";
inline constexpr std::string_view kPeerSession = "SITE_LOGIN_SESSION";
inline constexpr std::string_view kPeerLink = "SITE_LOGIN_LINK";
inline constexpr std::string_view kPeerTypes[] = {kPeerPlatform, kPeerSession, kPeerLink};

inline constexpr std::string_view kHmacHeader = "X-Mox-Callback-Hmac";
inline constexpr std::int64_t kMaxSkewMs = 60'000;
inline constexpr std::int64_t kPairingLifetimeMs = 5 * 60'000;
inline constexpr std::int64_t kChallengeLifetimeMs = 10 * 60'000;
inline constexpr std::int64_t kPasswordMissesBeforeLock = 5;
inline constexpr std::int64_t kPasswordLockMs = 15 * 60'000;
// Code checks: per address, and from everybody together.
inline constexpr std::size_t kCodeChecksPerMinute = 20;
inline constexpr std::size_t kCodeChecksPerMinuteInAll = 120;
// A wrong code does not tell which code it was a guess at: every live code counts the wrong
// tries made anywhere since it was made, and dies at this many. A guesser then finds a given
// code with a chance of this many in a million, whatever the number of addresses.
inline constexpr std::uint64_t kWrongTriesPerCode = 5;
inline constexpr std::chrono::milliseconds kCallbackTimeout{5'000};
inline constexpr std::size_t kMinPasswordLength = 8;
inline constexpr std::size_t kMaxPasswordLength = 256;

// The domain as sign-in knows it: lower case, without a leading http:// or https://, cut at the
// first "/", trimmed.
std::string cleanDomain(std::string_view domain);
// Dot-separated labels of letters, digits and inner hyphens, at most 253 characters.
bool isHostName(std::string_view host);
// First 32 hex characters of the SHA-256 of the cleaned domain.
std::string platformIdOf(std::string_view cleanedDomain);
// Hex HMAC-SHA256 of `body` under the callback secret's hex text.
std::string callbackHmac(std::string_view secretHex, std::string_view body);
}  // namespace site_login

struct SiteLoginOptions {
  // Callbacks may go to loopback and private addresses (a site on the operator's own network).
  bool allowPrivateCallbacks = false;
  // Base URLs (http://host:port) of this node's public HTTP, written into site kits.
  std::function<std::vector<std::string>()> nodeUrls;
  // Public addresses of this node, told to the registering citizen.
  std::function<std::vector<std::string>()> relayIps;
};

class SiteLoginEngine final : public Component {
 public:
  using Broadcast = std::function<void(std::string_view type, const json::Json& body)>;

  SiteLoginEngine(CitizenGateway& gateway, DatabaseSource database, HelperPool& helpers,
                  SiteLoginOptions options = {});

  // The site and app routes of the public HTTP port.
  void addRoutes(http::Routes& routes);
  // ---- peers
  void setBroadcast(Broadcast broadcast) { _broadcast = std::move(broadcast); }
  // A peer's record, taken only when it checks out (site_login_peer_checks.h); a refusal is
  // logged once and counted against `fromNode`.
  void receive(std::string_view type, const json::Json& body, const std::string& fromNode);
  std::size_t refusedFrom(const std::string& nodeId) const { return _refusals.from(nodeId); }
  // What a peer just met is sent, as (type, body) pairs.
  std::vector<std::pair<std::string_view, json::Json>> syncMessages();

  std::string_view name() const override { return "site login"; }
  asio::awaitable<void> start() override;

  // The node's X25519 site key (public half, hex); empty before start.
  const std::string& networkPublicKeyHex() const { return _sitePublicHex; }

 private:
  struct Answer {
    unsigned status = 200;
    json::Json body;
  };
  struct SiteRequest {
    json::Json body;
    json::Json platform;
  };

  // ---- citizen connection
  void _register(const GatewayCall& call);
  asio::awaitable<void> _authorizeOnConnection(const GatewayCall& call);
  void _respond(const GatewayCall& call);
  void _sessionInfo(const GatewayCall& call);

  // ---- HTTP
  Answer _initiateApp(const SiteRequest& site);
  Answer _challengeCreate(const SiteRequest& site);
  Answer _sessionStatus(const SiteRequest& site);
  asio::awaitable<http::Response> _passwordCheck(const http::Request& request);
  asio::awaitable<http::Response> _checkApp(const http::Request& request);
  asio::awaitable<http::Response> _authorizeOverHttp(const http::Request& request);

  // Pairing confirmation shared by both paths; `password` only from the citizen connection.
  asio::awaitable<Answer> _authorize(const json::Json& request);
  // The checks every site request passes: JSON, platform_id and timestamp, fresh, known,
  // signed, not expired. An error answer, or the request and its platform.
  std::variant<Answer, SiteRequest> _siteRequest(const http::Request& request);
  json::Json _openSession(const json::Json& platform, std::string_view kind);
  bool _rateLimited(const std::string& address);
  // Wrong tries: counted, and each code learns of them from when it was made (or, for one this
  // node has not seen made, from when it is first checked). True when the code has outlived
  // its share of them.
  void _watchCode(const std::string& code, std::int64_t expiresAt);
  bool _guessedAt(const std::string& code, std::int64_t expiresAt);

  void _callback(const json::Json& platform, std::string_view event, const json::Json& session);
  void _tell(std::string_view type, const json::Json& body);
  sqlite::Database& _db() { return _database(); }
  std::int64_t _now() const { return _gateway.nowMs(); }

  CitizenGateway& _gateway;
  DatabaseSource _database;
  HelperPool& _helpers;
  SiteLoginOptions _options;
  Broadcast _broadcast;
  mesh::PeerRefusals _refusals{"[SITE_LOGIN]"};
  crypto::Bytes _siteSecret;
  crypto::Bytes _sitePublic;
  std::string _sitePublicHex;
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> _codeChecks;
  std::deque<std::chrono::steady_clock::time_point> _allCodeChecks;
  struct CodeWatch {
    std::uint64_t wrongTriesBefore = 0;
    std::int64_t expiresAt = 0;
  };
  std::uint64_t _wrongTries = 0;
  std::unordered_map<std::string, CodeWatch> _codeWatch;
};

}  // namespace mox::node
