#pragma once
// The node's settings: read once at start from the process environment and an optional `.env`
// file, each with its default. Values in the real environment win over the file, so an
// operator can override one entry for a single run without editing the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mox::node {

// A setting that cannot be used (a port that is not a number, no home folder): a fatal start-up
// error whose message names the entry.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses the text of a `.env` file: KEY=VALUE lines, blank lines and `#` comments ignored, an
// optional leading `export `, values in single quotes taken literally, values in double quotes
// with \n, \t, \" and \\ escapes, unquoted values trimmed and cut at " #". Lines without a
// valid key are skipped. A later line for the same key wins.
std::map<std::string, std::string> parseDotEnv(std::string_view text);

// Where setting values come from: the process environment first, then the `.env` entries.
class Environment {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string&)>;

  Environment(Lookup processLookup, std::map<std::string, std::string> dotEnv);
  // The real process environment plus `.env` in the working folder when it exists.
  static Environment fromProcess(const std::filesystem::path& dotEnvFile = ".env");

  std::optional<std::string> get(const std::string& name) const;

 private:
  Lookup _process;
  std::map<std::string, std::string> _dotEnv;
};

struct Settings {
  static constexpr std::uint16_t kDefaultMoxPort = 443;
  static constexpr std::uint16_t kDefaultSyncPort = 7771;
  static constexpr std::uint16_t kDefaultHttpPort = 80;
  static constexpr std::uint16_t kDefaultDashboardPort = 8080;

  std::filesystem::path dataDir;     // MOX_DATA_DIR, default <home>/.mox-node
  std::string operatorQuendalId;     // OPERATOR_QUENDAL_ID, trimmed and upper-cased ("" = none)
  bool noTray = false;               // MOX_NO_TRAY == "1"
  std::string publicHost;            // MOX_PUBLIC_HOST with ":443" added when it has no port
  std::string forceReachability;     // MOX_FORCE_REACHABILITY
  std::string logLevel = "info";     // LOG_LEVEL, lower case
  std::string relayId = "MOX Node";  // RELAY_ID
  std::string dhtNetwork = "mox-network-mainnet-v1";    // MOX_DHT_NETWORK
  std::uint16_t moxPort = kDefaultMoxPort;              // MOX_PORT: citizen gateway
  std::uint16_t syncPort = kDefaultSyncPort;            // SYNC_PORT: peer mesh
  std::uint16_t httpPort = kDefaultHttpPort;            // MOX_HTTP_PORT: public HTTP
  std::uint16_t dashboardPort = kDefaultDashboardPort;  // DASHBOARD_PORT: 127.0.0.1 only
  // MOX_PEERS: comma-separated host:port of other nodes' peer meshes to join (":7771" added
  // to an entry without a port).
  std::vector<std::string> peers;
  // MOX_LOGIN_ALLOW_PRIVATE_CALLBACKS == "1": site callbacks may go to loopback and private
  // addresses (a site on the operator's own network; tests).
  bool allowPrivateCallbacks = false;
  bool meshDialPrivate = false;  // MOX_MESH_DIAL_PRIVATE: dial private addresses peers share
  // MOX_ALLOW_FRESH_LEDGER == "1": a data folder that holds the node's keys but no node.db may
  // start a new, empty ledger, and a database whose log lost commits the node confirmed starts
  // on what is left (deliberate; without it such a start is refused).
  bool allowFreshLedger = false;
  // MOX_MAX_CITIZEN_CONNECTIONS: citizen connections admitted at once (unset, or above it: the
  // citizen port's share of the open-file limit).
  std::optional<std::size_t> maxCitizenConnections;

  // How the node learns its public address and maps its ports (network/). Each endpoint is
  // "off" to leave that probe out; "auto" finds the gateway from the default route.
  std::vector<std::string> ipEchoUrls;  // MOX_IP_ECHO_URLS: comma-separated http(s) URLs
  std::string stunServer;               // MOX_STUN_SERVER: host:port of a STUN server
  std::string upnpUrl;                  // MOX_UPNP_URL: the gateway's UPnP description URL
  std::string natpmpGateway;            // MOX_NATPMP_GATEWAY: IPv4 address of the gateway
  std::chrono::milliseconds probeTimeout{3'000};  // MOX_PROBE_TIMEOUT_MS: all probes together
  std::vector<std::string> dhtRouters;  // MOX_DHT_ROUTERS: host:port entry points of the DHT
  std::uint16_t dhtPort = 6881;         // MOX_DHT_PORT: the DHT's UDP port
  std::chrono::milliseconds dhtLookupTime{10'000};  // MOX_DHT_LOOKUP_MS: one walk of the DHT
  // MOX_OPERATOR_PERIOD_MS (tests): a service period this long instead of 30 days; challenges,
  // the qualifying window and the allowed gap shrink with it. 0: the real period.
  std::chrono::milliseconds operatorPeriod{0};

  // Throws SettingsError for a value that cannot be used.
  static Settings load(const Environment& env);
  // The data folder alone, as load() reads it; nothing when no home folder is known. Lets a
  // refusal of the other settings still reach the data folder's log.
  static std::optional<std::filesystem::path> dataDirOf(const Environment& env);
};

// Adds ":443" to a host without a port; a bare IPv6 address is put in brackets first.
std::string withDefaultPort(std::string_view host, std::string_view defaultPort = "443");

}  // namespace mox::node
