#pragma once
// The site kit a registration hands back: a ZIP holding mox-login.php, a small PHP class with
// the platform's values written in, which opens pairings and sign-ins on the node, signs its
// requests with the callback secret, checks the node's signed callbacks and checks a citizen's
// site password.

#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/crypto.h"

namespace mox::node::site_login {

struct SiteKitValues {
  std::string platformId;
  std::string domain;
  std::string callbackSecret;         // 64 hex
  std::string networkPubkeyHex;       // the node's X25519 site key
  std::vector<std::string> nodeUrls;  // http://host:port of the nodes the site calls
};

// `text` as a single-quoted PHP string literal.
std::string phpLiteral(std::string_view text);
std::string siteKitPhp(const SiteKitValues& values);
// The ZIP's bytes; throws std::runtime_error when it cannot be made.
crypto::Bytes siteKitZip(const SiteKitValues& values);
// "mox-login-sdk-" + the domain with every character other than a-z, 0-9 and "." as "_".
std::string siteKitFileName(std::string_view domain);

}  // namespace mox::node::site_login
