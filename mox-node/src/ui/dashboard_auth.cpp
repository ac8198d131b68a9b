/*
 * Makes the dashboard password on a first start, checks passwords against its hash and keeps the
 * sessions that follow. ensurePassword must finish before signIn, which verifies against the hash
 * loaded or made there. A wrong password is recorded under the caller's address and a right one
 * clears that record; signIn does not look at the wait itself, so its caller asks backOff first.
 * Sessions and failures sit in plain maps without a lock, so the calls belong on one thread, with
 * just the hashing handed to the helpers.
 */
#include "ui/dashboard_auth.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "security/private_file.h"
#include "startup/component.h"

namespace mox::node {
namespace {

constexpr std::size_t kPasswordBytes = 18;  // 24 characters of URL-safe base64
constexpr std::size_t kTokenBytes = 32;

std::string trimLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

DashboardAuth::DashboardAuth(std::filesystem::path dataDir, HelperPool& helpers)
    : _dataDir(std::move(dataDir)),
      _passwordFile(_dataDir / kDashboardPasswordFile),
      _hashFile(_dataDir / kDashboardHashFile),
      _helpers(helpers) {}

asio::awaitable<bool> DashboardAuth::ensurePassword() {
  if (auto stored = readWholeFile(_hashFile)) {
    _hash = trimLine(*stored);
    // A file without this prefix, an empty one included, stops the start rather than being
    // replaced by a new password.
    if (_hash.starts_with("$argon2id$")) co_return false;
    throw StartupError("the dashboard password hash " + _hashFile.string() +
                       " is damaged; delete it to make a new password");
  }
  const std::string password = crypto::base64UrlEncode(crypto::randomBytes(kPasswordBytes));
  auto hashing = _helpers.run([password] { return crypto::argon2idHashString(password); });
  _hash = co_await std::move(hashing);
  // The password file first: a crash between the two writes then leaves no hash, and the next
  // start makes a fresh pair instead of a hash whose password nobody can read.
  writePrivateFile(_passwordFile, password + "\n");
  writePrivateFile(_hashFile, _hash + "\n");
  co_return true;
}

asio::awaitable<std::optional<std::string>> DashboardAuth::signIn(std::string password,
                                                                  std::string address, bool* busy) {
  if (busy) *busy = false;
  if (_checksRunning >= kMaxConcurrentChecks) {
    if (busy) *busy = true;
    co_return std::nullopt;
  }
  // Counted before the co_await, so that a sign-in arriving while this one is suspended sees it;
  // success and exception both give the slot back.
  ++_checksRunning;
  bool good = false;
  try {
    auto checking = _helpers.run([hash = _hash, password = std::move(password)] {
      return crypto::argon2idVerifyString(hash, password);
    });
    good = co_await std::move(checking);
  } catch (...) {
    --_checksRunning;
    throw;
  }
  --_checksRunning;
  if (!good) {
    _noteFailure(address);
    co_return std::nullopt;
  }
  _failures.erase(address);

  _dropExpired();
  // Sessions all get the same lifetime, so the earliest expiry is the oldest sign-in; with 32
  // held, that one goes to make room.
  while (_sessions.size() >= kMaxSessions) {
    const auto oldest =
        std::min_element(_sessions.begin(), _sessions.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    _sessions.erase(oldest);
  }
  auto token = crypto::randomHex(kTokenBytes);
  _sessions.emplace(token, std::chrono::steady_clock::now() + kSessionLifetime);
  co_return token;
}

// A hit does not extend the expiry: a session ends 12 hours after its sign-in, however much it is
// used.
bool DashboardAuth::validSession(const std::optional<std::string>& token) {
  if (!token || token->empty()) return false;
  _dropExpired();
  return _sessions.contains(*token);
}

void DashboardAuth::signOut(const std::optional<std::string>& token) {
  if (token) _sessions.erase(*token);
}

std::string DashboardAuth::sessionCookie(const std::string& token) {
  return std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
         std::to_string(std::chrono::seconds(kSessionLifetime).count());
}

std::string DashboardAuth::clearedCookie() {
  return std::string(kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
}

std::chrono::seconds DashboardAuth::backOff(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(_failures,
                [now](const auto& entry) { return now - entry.second.last >= kForgetAfter; });
  const auto it = _failures.find(address);
  if (it == _failures.end() || it->second.retryAt <= now) return std::chrono::seconds(0);
  // Rounded up: a caller told "0 s" must really be able to try.
  return std::chrono::ceil<std::chrono::seconds>(it->second.retryAt - now);
}

void DashboardAuth::_noteFailure(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  auto& failures = _failures[address];
  failures.count = std::min(failures.count + 1, 30);
  failures.last = now;
  // The first failure waits 1 s and the third 1 << 2 = 4 s; from the seventh on, 1 << 6 = 64 s is
  // cut to 60 s.
  const auto wait = kFirstBackOff * (1LL << std::min(failures.count - 1, 6));
  failures.retryAt = now + std::min<std::chrono::seconds>(wait, kMaxBackOff);
}

void DashboardAuth::_dropExpired() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(_sessions, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace mox::node
