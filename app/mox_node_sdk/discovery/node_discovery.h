#pragma once
// The app's own pool of discovered nodes, and how it finds new ones when the pool is stale,
// empty or useless: the pointer mirrors first, then bootstrap addresses, then the Mainline DHT,
// whose candidates must prove over HTTP that they are nodes of this network before they are
// trusted as a source of further nodes. No node address is built into the app.
//
// A facade of static functions over state the services' owner (AppRuntime) holds; every failure
// is a diagnostic line, never an error for the caller.

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace node_discovery_detail {
struct State;
}  // namespace node_discovery_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::node_discovery_detail::State>;

namespace mox::sdk {

// One discovered node.
struct MoxNodeEntry {
  QString nodeId;
  QString address;  // "wss://" + host + ":443", or empty when no host could be read
  QString ip;       // host part of the source's address
  int port = 443;
  QString nickname;
  qint64 addedAt = 0;
  int failCount = 0;  // in memory only

  QString wsUrl() const;
  bool isValid() const { return !ip.isEmpty() && !address.isEmpty(); }
  // node_id, address, ip, port, nickname, added_at; the fail count is never stored.
  json::Json toJson() const;
  // Reads a stored entry, a mirror entry or a node's pool feed entry. Nothing when a key is
  // present with a value of the wrong kind.
  static std::optional<MoxNodeEntry> fromJson(const json::Json& object);
  // The entry for a bare host (a bootstrap address or a DHT candidate).
  static MoxNodeEntry forHost(const QString& host, qint64 addedAt);
};

class NodeDiscovery {
 public:
  // The state behind these functions (settings, the pool); the start-up owns one.
  using Instance = platform::Owned<node_discovery_detail::State>;

  static constexpr const char* kPoolPreference = "mox_node_pool_v1";
  static constexpr const char* kLastFetchPreference = "mox_node_pool_last_fetch";
  static constexpr qint64 kRefreshAgeMs = 3'600'000;
  static constexpr int kLivenessProbes = 6;
  static constexpr int kDhtCandidates = 6;
  static constexpr int kDhtProbeAttempts = 3;
  static constexpr std::chrono::milliseconds kDhtProbePause{500};
  static constexpr std::chrono::milliseconds kFetchConnectTimeout{6'000};
  static constexpr std::chrono::milliseconds kFetchResponseTimeout{8'000};
  static constexpr std::chrono::milliseconds kProbeConnectTimeout{3'000};
  static constexpr std::chrono::milliseconds kProbeResponseTimeout{3'000};
  // A pool document is small (at most 500 entries); anything far larger is not one.
  static constexpr qint64 kMaxDocumentBytes = 4 * 1024 * 1024;

  // Build settings. Tests point the mirrors at loopback and the public HTTP port of nodes
  // (80 in the field) at a free port.
  struct Settings {
    QStringList pointerMirrors;
    QStringList bootstrapAddresses;
    int nodeHttpPort = 80;
  };
  static Settings defaultSettings();
  static Settings settings();
  static void setSettings(Settings settings);

  static QCoro::Task<int> init();
  static QCoro::Task<std::vector<MoxNodeEntry>> refresh();
  // A copy of the pool, fewest failures first.
  static std::vector<MoxNodeEntry> all();
  static void markFailure(const QString& url);
  static void markSuccess(const QString& url);
  static std::optional<MoxNodeEntry> getNextNode(const QString& avoid);
  // Whether a node-pool answer has the shape our nodes give it; checked before anything in it
  // is trusted.
  static bool looksLikeMoxNodeResponse(const json::Json& doc);

  // The entries of a pool document; nothing when the document is unreadable (wrong shape, or
  // a signature that does not verify against the key the document names).
  static std::optional<std::vector<MoxNodeEntry>> readPoolDocument(const json::Json& doc);

  // A node's pool document at `url`. Throws on network and format errors.
  static QCoro::Task<std::vector<MoxNodeEntry>> fetchPoolFromUrl(QString url);
  // How many background refreshes init() has started in this process.
  static int backgroundRefreshesStarted();

 private:
  // Pieces of refresh. They throw on network and format errors.
  static QCoro::Task<std::vector<MoxNodeEntry>> _fetchFromBootstrap();
  static QCoro::Task<bool> _anyNodeAlive(std::vector<MoxNodeEntry> entries);
  static QCoro::Task<std::vector<MoxNodeEntry>> _discoverViaDht();
};

}  // namespace mox::sdk
