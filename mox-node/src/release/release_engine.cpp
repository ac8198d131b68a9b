/*
 * Adopts signed release manifests and uploads the newest one to each configured store. Manifests
 * come from inbox files or from peers and go through consider(), which checks, stores, broadcasts
 * and publishes them. start() has to run first: it creates the table, restores the newest adopted
 * manifest and launches the inbox loop. Each adoption raises a generation counter, by which
 * retrying uploads of an older manifest notice that they are outdated. The lifeline tells the
 * loops when the engine has stopped.
 */
#include "release/release_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/release/release_manifest.h"
#include "common/util/time.h"
#include "http/http_client.h"
#include "release/sigv4.h"

namespace mox::node::release {

namespace {

// 1,048,576 bytes; an inbox file of exactly this size is still read.
constexpr std::uintmax_t kMaxManifestBytes = 1 << 20;
// Shared because receive() recognises this refusal by its text and stays quiet about it.
constexpr std::string_view kAlreadyAdopted = "already adopted";

// Rows of earlier versions stay in the table, so start() has to pick the newest. `signers` is the
// number of valid signatures counted at adoption.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS release_manifests (
  version TEXT PRIMARY KEY,
  manifest TEXT NOT NULL,
  signers INTEGER NOT NULL,
  source TEXT NOT NULL,
  adopted_at INTEGER NOT NULL
);
)";

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::error_code ec;
  // The size is looked up before reading, so an oversized file is not loaded. A file that has
  // vanished gives an error code, not an exception.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxManifestBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return text.str();
}

}  // namespace

ReleaseEngine::ReleaseEngine(asio::io_context& io, DatabaseSource database, ReleaseConfig config)
    : _io(io), _database(std::move(database)), _config(std::move(config)) {
  _lifeline.end();  // until start()
}

asio::awaitable<void> ReleaseEngine::start() {
  // Without the release role the lifeline stays ended, and neither the table nor the inbox folder
  // is made.
  if (!_config.enabled) co_return;
  _lifeline.start();
  auto& db = _database();
  db.exec(kSchema);
  // isNewer chooses the newest row, since text order in SQL would put 1.10.0 before 1.9.0.
  for (const auto& row : db.query("SELECT version, manifest FROM release_manifests")) {
    const std::string version = json::getString(row, "version");
    if (_adoptedVersion.empty() || mox::release::isNewer(version, _adoptedVersion)) {
      _adoptedVersion = version;
      _adoptedText = json::getString(row, "manifest");
    }
  }
  std::filesystem::create_directories(_config.inbox);
  ::chmod(_config.inbox.c_str(), 0700);
  spdlog::info("      ✓ Release node: {} of {} trusted release keys, {} pointer store(s){}",
               _config.threshold, _config.trustedKeys.size(), _config.stores.size(),
               _adoptedVersion.empty() ? "" : ", manifest " + _adoptedVersion + " adopted");
  asio::co_spawn(_io, _inboxLoop(), asio::detached);
  // A store that missed the adopted manifest while this node was down gets it now.
  if (!_adoptedVersion.empty()) {
    ++_generation;
    _publishAll();
  }
}

// Does not wait: a sleeping loop or upload notices at its next check, once its timer fires or its
// request completes.
void ReleaseEngine::stop() noexcept {
  _lifeline.end();
}

// Changes nothing until all checks have passed; each refusal carries a reason for the log. The row
// is written before the members are set, so if the database throws, the earlier manifest remains
// the adopted one in memory.
ReleaseEngine::Verdict ReleaseEngine::consider(const std::string& text, const std::string& source) {
  auto refuse = [](std::string reason) { return Verdict{false, std::move(reason)}; };
  const auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return refuse("not a JSON object");
  const json::Json& manifest = *parsed;
  if (json::getString(manifest, "kind") != mox::release::kManifestKind) {
    return refuse("not a distribution manifest");
  }
  const auto version = json::optString(manifest, "version");
  if (!version || !mox::release::isSafeVersion(*version)) {
    return refuse("its version is not a version text ([0-9A-Za-z.+-])");
  }
  // Keeps a threshold of 0 from admitting an unsigned manifest, since 0 valid signatures would not
  // be less than 0.
  const int threshold = std::max(_config.threshold, 1);
  const int valid = mox::release::countValidSignatures(manifest, _config.trustedKeys);
  // With a threshold of 2 and a count of 1, version 1.2.0 is refused with `1.2.0 has 1 of the 2
  // trusted signatures it needs`.
  if (valid < threshold) {
    return refuse(*version + " has " + std::to_string(valid) + " of the " +
                  std::to_string(threshold) + " trusted signatures it needs");
  }
  // Adoption only moves forward. The version alone decides: a manifest of the adopted version is
  // refused even if its content or signatures differ.
  if (!_adoptedVersion.empty() && !mox::release::isNewer(*version, _adoptedVersion)) {
    return refuse(*version == _adoptedVersion
                      ? std::string(kAlreadyAdopted)
                      : *version + " is not newer than the adopted " + _adoptedVersion);
  }
  // This one string is stored, broadcast and uploaded, so the database, the peers and the stores
  // get the same text.
  const std::string adoptedText = json::compact(manifest);
  _database().execute(
      "INSERT OR REPLACE INTO release_manifests (version, manifest, signers, source, adopted_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      *version, adoptedText, valid, source, util::nowMs());
  _adoptedVersion = *version;
  _adoptedText = adoptedText;
  // Has to come before _publishAll, which gives the new uploads this number; those still retrying
  // the former manifest see the mismatch and give up.
  ++_generation;
  spdlog::info("[RELEASE] Adopted manifest {} ({} trusted signatures, {} needed) from {}", *version,
               valid, threshold, source);
  // The callback may be unset. A peer that already holds this version refuses it and does not
  // broadcast it again, which ends the spread.
  if (_broadcast) _broadcast(kPeerManifest, json::Json{{"manifest", adoptedText}});
  _publishAll();
  return {true, {}};
}

// The peer's name only labels the source and the log lines; the verdict rests on the manifest,
// checked as an inbox file's would be.
void ReleaseEngine::receive(std::string_view, const json::Json& body, const std::string& fromNode) {
  if (!_config.enabled) return;
  const auto verdict =
      consider(json::getString(body, "manifest"), "peer " + fromNode.substr(0, 12));
  if (verdict.adopted || verdict.reason == kAlreadyAdopted) return;
  spdlog::warn("[RELEASE] Refused manifest from peer {}: {}", fromNode.substr(0, 12),
               verdict.reason);
}

// Uses the same body shape as the broadcast, so receive() can take it. Gives nothing until a
// manifest has been adopted.
std::vector<json::Json> ReleaseEngine::syncBodies() const {
  if (_adoptedText.empty()) return {};
  return {json::Json{{"manifest", _adoptedText}}};
}

void ReleaseEngine::_pollInbox() {
  std::error_code ec;
  // Listed in full before any is handled, because the second loop deletes files and a directory
  // changed during iteration may or may not show the change.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(_config.inbox, ec)) {
    const auto name = entry.path().filename().string();
    // Files still being written carry a leading dot until they are renamed into place.
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    files.push_back(entry.path());
  }
  // Names from `release adopt` start with the time, so this is the order of handing over. With
  // 1.2.0 and 1.3.0 waiting in that order both are adopted; the other way round 1.2.0 is refused
  // as not newer.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const auto text = readSmallFile(file);
    // Removed whatever the verdict, so a refused file does not come back at each poll.
    std::filesystem::remove(file, ec);
    const std::string source = "inbox " + file.filename().string();
    const auto verdict = text ? consider(*text, source) : Verdict{false, "unreadable or too large"};
    if (!verdict.adopted) {
      spdlog::warn("[RELEASE] Refused manifest from {}: {}", source, verdict.reason);
    }
  }
}

asio::awaitable<void> ReleaseEngine::_inboxLoop() {
  const auto alive = _lifeline.token();
  asio::steady_timer timer(_io);
  while (alive) {
    // An exception leaving this detached coroutine would end the polling for good, so it is logged
    // and the loop goes on.
    try {
      _pollInbox();
    } catch (const std::exception& e) {
      spdlog::error("[RELEASE] Reading the inbox failed: {}", e.what());
    }
    timer.expires_after(_config.inboxPoll);
    boost::system::error_code ec;
    // The wait reports through `ec`, not by throwing. Its value is not needed, as `alive` decides
    // whether to continue.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// One coroutine per store, so a store that fails does not hold up the others.
void ReleaseEngine::_publishAll() {
  for (std::size_t i = 0; i < _config.stores.size(); ++i) {
    asio::co_spawn(_io, _publish(i, _generation, _adoptedText, _adoptedVersion), asio::detached);
  }
}

// Text and version are taken by value: the coroutine outlives the call, and a later adoption
// overwrites the members they came from. It retries without a limit until the store accepts, the
// engine stops or a newer manifest is adopted.
asio::awaitable<void> ReleaseEngine::_publish(std::size_t store, std::uint64_t generation,
                                              std::string text, std::string version) {
  const auto alive = _lifeline.token();
  const PointerStore target = _config.stores[store];
  http::Url url = target.endpoint;
  // With the target `/bucket` and the default object name this gives `/bucket/mox-manifest.json`.
  url.target += "/" + _config.objectName;
  // Asked again after each suspension, as both may change meanwhile. `alive` comes first so that
  // the member is not read once the engine has ended.
  auto current = [&] { return alive && generation == _generation; };
  asio::steady_timer timer(_io);
  auto pause = kFirstRetry;
  std::string lastProblem;
  while (true) {
    std::string problem;
    try {
      // Read anew for each attempt, so a missing or wrong file can be put right without a restart.
      // Its error becomes the `problem` text like any other failure.
      const auto credentials = loadCredentials(_config.credentialsFile);
      http::PostOptions options;
      options.timeout = kStoreTimeout;
      // Signed afresh for each attempt because the signature covers the current time and S3 stores
      // reject old ones. It also covers the method, address and text, which have to match the
      // request sent below.
      options.headers = sigV4Headers(
          "PUT", url, text, {credentials.accessKeyId, credentials.secretAccessKey, _config.region},
          amzDateNow());
      auto putting = http::send("PUT", url, text, std::move(options));
      const auto response = co_await std::move(putting);
      if (response.status >= 200 && response.status < 300) {
        if (alive) spdlog::info("[RELEASE] Published manifest {} to {}", version, target.text);
        co_return;
      }
      problem = "the store answered HTTP " + std::to_string(response.status);
    } catch (const std::exception& e) {
      problem = e.what();
    }
    if (!current()) co_return;
    // Logged only when the text changes, so a store that stays down with the same error gives one
    // line instead of one per attempt.
    if (problem != lastProblem) {
      spdlog::warn("[RELEASE] Store {} did not take manifest {}: {}; trying again", target.text,
                   version, problem);
      lastProblem = problem;
    }
    timer.expires_after(pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!current()) co_return;
    // The waits are kFirstRetry, then twice and four times that, and so on up to kLongestRetry.
    pause = std::min(pause * 2, kLongestRetry);
  }
}

}  // namespace mox::node::release
