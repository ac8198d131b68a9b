/*
 * Turns the MOX_RELEASE_* variables and the stores' credentials file into typed settings.
 * ReleaseConfig::load throws SettingsError at the first value it cannot use, and only works out
 * the credentials and inbox paths without opening them. loadCredentials is a separate step that
 * reads the file on each call, so the engine's upload attempts see a file that was added or
 * corrected while the node runs.
 */
#include "release/release_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/release/release_manifest.h"
#include "security/private_file.h"

namespace mox::node::release {

namespace {

// The result points into the caller's text and must not outlive it. The cast is needed because
// isspace is undefined for negative char values, which bytes beyond ASCII can be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Blank items are dropped, so `a, ,b,` gives `a` and `b`; an unset variable gives an empty list.
std::vector<std::string> commaList(const std::optional<std::string>& value) {
  std::vector<std::string> items;
  if (!value) return items;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

}  // namespace

ReleaseConfig ReleaseConfig::load(const Environment& env, const std::filesystem::path& dataDir) {
  ReleaseConfig config;
  // Only `1` turns the role on; `true` or `yes` leaves it off. The temporary string lives until
  // the end of this statement, long enough for the view trim returns.
  config.enabled = trim(env.get("MOX_RELEASE_NODE").value_or("")) == "1";
  for (const auto& key : commaList(env.get("MOX_RELEASE_TRUSTED_KEYS"))) {
    // Keys are tried one at a time so that an empty result points to the entry at fault and the
    // message can name it.
    const auto accepted = mox::release::trustedKeySet({key});
    if (accepted.empty()) {
      throw SettingsError("MOX_RELEASE_TRUSTED_KEYS entry \"" + key +
                          "\" is not an Ed25519 public key (64 hex digits)");
    }
    config.trustedKeys.insert(*accepted.begin());
  }
  if (const auto text = env.get("MOX_RELEASE_THRESHOLD")) {
    const auto value = trim(*text);
    int threshold = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), threshold);
    // The whole trimmed text has to be digits, so `2x` and a blank value are refused, whereas a
    // blank region or object name falls back to its default.
    if (ec != std::errc() || end != value.data() + value.size() || threshold < 1) {
      throw SettingsError("MOX_RELEASE_THRESHOLD must be a whole number of at least 1, not \"" +
                          std::string(value) + "\"");
    }
    config.threshold = threshold;
  }
  for (const auto& store : commaList(env.get("MOX_RELEASE_STORES"))) {
    auto url = http::parseUrl(store);
    // A target of one character is a bare `/` without a bucket. A query is refused because the
    // engine appends the object name to the target, where it would end up inside the query.
    if (!url || url->target.size() < 2 || url->target.find('?') != std::string::npos) {
      throw SettingsError("MOX_RELEASE_STORES entry \"" + store +
                          "\" is not a bucket URL (http(s)://endpoint/bucket)");
    }
    while (url->target.size() > 1 && url->target.back() == '/') url->target.pop_back();
    config.stores.push_back({std::move(*url), store});
  }
  if (const auto region = env.get("MOX_RELEASE_REGION"); region && !trim(*region).empty()) {
    config.region = std::string(trim(*region));
  }
  if (const auto object = env.get("MOX_RELEASE_OBJECT"); object && !trim(*object).empty()) {
    config.objectName = std::string(trim(*object));
    // The name becomes the last part of the upload path, so a slash or `..` would address
    // something other than an object directly in the bucket.
    if (config.objectName.find('/') != std::string::npos || config.objectName == "..") {
      throw SettingsError("MOX_RELEASE_OBJECT must be a plain object name");
    }
  }
  const auto credentials = env.get("MOX_RELEASE_CREDENTIALS");
  config.credentialsFile = credentials && !trim(*credentials).empty()
                               ? std::filesystem::path(std::string(trim(*credentials)))
                               : dataDir / kCredentialsFile;
  config.inbox = dataDir / kInboxFolder;
  return config;
}

StoreCredentials loadCredentials(const std::filesystem::path& file) {
  std::optional<std::string> text;
  try {
    text = readWholeFile(file);
  } catch (const std::exception& e) {
    throw SettingsError("the release store credentials " + file.string() + " cannot be read");
  }
  if (!text) throw SettingsError("no release store credentials at " + file.string());
  // Checked before parsing, so values from a file open to others are not used at all.
  if (isSharedWithOthers(file)) {
    throw SettingsError("the release store credentials " + file.string() +
                        " may be read by others: make the file owner-only (chmod 600)");
  }
  StoreCredentials out;
  // A view into `text`, which has to stay alive until the loop is done.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const auto line = trim(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    // Splits at the first `=`, so a secret may contain further ones. Lines without `=` and unknown
    // names are ignored, and a repeated name keeps its last value.
    const auto equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    const auto name = trim(line.substr(0, equals));
    const auto value = std::string(trim(line.substr(equals + 1)));
    if (name == "access_key_id") out.accessKeyId = value;
    if (name == "secret_access_key") out.secretAccessKey = value;
  }
  if (out.accessKeyId.empty() || out.secretAccessKey.empty()) {
    throw SettingsError("the release store credentials " + file.string() +
                        " need access_key_id and secret_access_key lines");
  }
  return out;
}

}  // namespace mox::node::release
