#pragma once
// A release node's settings. A release node adopts release manifests signed by enough of the
// trusted release keys and publishes them to the pointer stores the app's update check reads.
//
//   MOX_RELEASE_NODE          "1": this node takes the release role (default off)
//   MOX_RELEASE_TRUSTED_KEYS  comma-separated release public keys (64 hex digits each)
//   MOX_RELEASE_THRESHOLD     distinct trusted signatures a manifest needs (default 2, at least 1)
//   MOX_RELEASE_STORES        comma-separated pointer stores, each an S3-compatible bucket in
//                             path style: http(s)://endpoint[:port]/bucket
//   MOX_RELEASE_REGION        the stores' signing region (default us-east-1)
//   MOX_RELEASE_OBJECT        the object name (default mox-manifest.json)
//   MOX_RELEASE_CREDENTIALS   the stores' credentials file (default <data>/release-credentials):
//                             `access_key_id=…` and `secret_access_key=…` lines, owner-only

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "startup/settings.h"

namespace mox::node::release {

inline constexpr const char* kReleaseKeyFile = "release.key";
inline constexpr const char* kReleasePublicFile = "release.pub";
inline constexpr const char* kInboxFolder = "release-inbox";
inline constexpr const char* kCredentialsFile = "release-credentials";

struct PointerStore {
  http::Url endpoint;  // the bucket's URL; its target is "/bucket"
  std::string text;    // as configured, for log lines
};

struct StoreCredentials {
  std::string accessKeyId;
  std::string secretAccessKey;
};

struct ReleaseConfig {
  bool enabled = false;
  std::set<std::string> trustedKeys;  // lower-case hex
  int threshold = 2;
  std::vector<PointerStore> stores;
  std::string region = "us-east-1";
  std::string objectName = "mox-manifest.json";
  std::filesystem::path credentialsFile;
  std::filesystem::path inbox;
  std::chrono::milliseconds inboxPoll{1000};

  // Throws SettingsError for a value that cannot be used (a key that is not hex, a store that
  // is not an http(s) URL with a bucket, a threshold that is not a number).
  static ReleaseConfig load(const Environment& env, const std::filesystem::path& dataDir);
};

// Reads the credentials file. Refuses (SettingsError) one that others may read, or that lacks
// either line; the secret is never part of a message.
StoreCredentials loadCredentials(const std::filesystem::path& file);

}  // namespace mox::node::release
