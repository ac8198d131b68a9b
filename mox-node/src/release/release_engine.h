#pragma once
// Release manifests on a release node. A manifest is adopted when at least this node's
// threshold of distinct trusted release keys signed it and it is newer than the manifest
// adopted before (the same version rule as the app's update check; a manifest's own
// `signing.threshold` never lowers the node's). An adopted manifest is kept in
// `release_manifests`, offered to every peer, and published to each pointer store, where the
// app's update check finds it; a store that cannot be reached is tried again, with growing
// pauses, until it takes the manifest or a newer one replaces it.
//
// Manifests come from the operator (`mox-node release adopt` leaves the file in the data
// folder's inbox, which the node reads every second) and from peers:
//   RELEASE_MANIFEST {manifest: the manifest's JSON text}: an adopted manifest, to every peer
//                    when adopted and to a peer just met; each release node judges it alike.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/sqlite/sqlite.h"
#include "release/release_config.h"
#include "startup/component.h"
#include "startup/lifeline.h"
#include "storage/database_source.h"

namespace mox::node::release {

inline constexpr std::string_view kPeerManifest = "RELEASE_MANIFEST";
inline constexpr std::string_view kPeerSync = kPeerManifest;
inline constexpr std::string_view kPeerTypes[] = {kPeerManifest};

inline constexpr std::chrono::milliseconds kFirstRetry{1000};
inline constexpr std::chrono::milliseconds kLongestRetry{30'000};
inline constexpr std::chrono::milliseconds kStoreTimeout{10'000};

class ReleaseEngine final : public Component {
 public:
  using Broadcast = std::function<void(std::string_view type, const json::Json& body)>;

  ReleaseEngine(asio::io_context& io, DatabaseSource database, ReleaseConfig config);

  bool enabled() const { return _config.enabled; }
  std::string_view name() const override { return "release manifests"; }
  asio::awaitable<void> start() override;
  void stop() noexcept override;

  // The mesh (mesh/engine_mesh.h).
  void setBroadcast(Broadcast broadcast) { _broadcast = std::move(broadcast); }
  void receive(std::string_view type, const json::Json& body, const std::string& fromNode);
  std::vector<json::Json> syncBodies() const;

  struct Verdict {
    bool adopted = false;
    std::string reason;  // why not, for the log
  };
  // Judges one manifest text and adopts it when it passes.
  Verdict consider(const std::string& text, const std::string& source);
  // The adopted manifest's version; empty before any.
  const std::string& adoptedVersion() const { return _adoptedVersion; }

 private:
  void _pollInbox();
  asio::awaitable<void> _inboxLoop();
  void _publishAll();
  asio::awaitable<void> _publish(std::size_t store, std::uint64_t generation, std::string text,
                                 std::string version);

  asio::io_context& _io;
  DatabaseSource _database;
  ReleaseConfig _config;
  Broadcast _broadcast;
  Lifeline _lifeline;
  std::string _adoptedVersion;
  std::string _adoptedText;
  std::uint64_t _generation = 0;  // one per adoption: older publications give way
};

}  // namespace mox::node::release
