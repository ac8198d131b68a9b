#pragma once
// The operator dashboard's sign-in. Only an Argon2id hash of the password is kept; on the
// first start a random password is made and written once to an owner-only file for the
// operator to read. A signed-in browser holds a random session token in a cookie; sessions
// live in memory, so a restart signs everyone out.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "startup/asio.h"
#include "startup/helper_pool.h"

namespace mox::node {

inline constexpr const char* kDashboardPasswordFile = "dashboard_password.txt";
inline constexpr const char* kDashboardHashFile = "dashboard_password.argon2id";

class DashboardAuth {
 public:
  static constexpr std::chrono::hours kSessionLifetime{12};
  static constexpr std::size_t kMaxSessions = 32;
  static constexpr std::size_t kMaxConcurrentChecks = 2;
  static constexpr const char* kCookieName = "mox_dashboard";
  // Wrong passwords back off per address: the first makes the next try wait kFirstBackOff, each
  // further one doubles the wait up to kMaxBackOff. An address is forgotten after kForgetAfter
  // without a failure, or by a success.
  static constexpr std::chrono::seconds kFirstBackOff{1};
  static constexpr std::chrono::seconds kMaxBackOff{60};
  static constexpr std::chrono::minutes kForgetAfter{15};

  DashboardAuth(std::filesystem::path dataDir, HelperPool& helpers);

  // Loads the password hash, or on a first start makes the password, writes it to its file
  // and keeps its hash. Returns true when it made a new password.
  asio::awaitable<bool> ensurePassword();
  const std::filesystem::path& passwordFile() const { return _passwordFile; }

  // Checks a password off the loop; on success opens a session and returns its token.
  // nullopt for a wrong password, or when too many checks already run (then `busy` is set).
  // A wrong password makes the address wait before its next try (see backOff).
  asio::awaitable<std::optional<std::string>> signIn(std::string password, std::string address,
                                                     bool* busy = nullptr);
  // How long the address must still wait before it may try a password; zero when it may now.
  std::chrono::seconds backOff(const std::string& address);
  bool validSession(const std::optional<std::string>& token);
  void signOut(const std::optional<std::string>& token);

  // The Set-Cookie value for a token, and the one that clears the cookie.
  static std::string sessionCookie(const std::string& token);
  static std::string clearedCookie();

 private:
  void _dropExpired();
  void _noteFailure(const std::string& address);

  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point retryAt;
  };

  std::filesystem::path _dataDir;
  std::filesystem::path _passwordFile;
  std::filesystem::path _hashFile;
  HelperPool& _helpers;
  std::string _hash;
  std::size_t _checksRunning = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> _sessions;  // token → expiry
  std::map<std::string, Failures> _failures;                               // by address
};

}  // namespace mox::node
