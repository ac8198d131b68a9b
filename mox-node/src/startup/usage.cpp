/*
 * Decides from the first argument what the program is to do, and builds the help text. The text is
 * a fixed introduction, a table of settings in two columns, a note on low ports and the data
 * folder found for the given environment. It is returned as one string, so printing is the
 * caller's part. The defaults in the table are plain text, so a default changed in Settings has to
 * be changed here as well.
 */
#include "startup/usage.h"

#include <array>

namespace mox::node {

// The arguments must come without the program's name, since an empty list means Run. Only the
// first one counts: release --help gives Release, not Help, and words after --help are ignored.
Invocation invocationOf(const std::vector<std::string>& args) {
  if (args.empty()) return Invocation::Run;
  const std::string_view first = args.front();
  if (first == "--help" || first == "-h" || first == "help") return Invocation::Help;
  if (first == "release") return Invocation::Release;
  return Invocation::Unknown;
}

std::string usageText(const Environment& env) {
  // Holds pointers to string literals, which lets the whole table be a compile-time constant.
  struct Entry {
    const char* name;
    const char* meaning;
  };
  // Grouped as an operator meets them: where the node lives and listens, who runs it, how it
  // finds others, then the release role.
  static constexpr std::array kSettings{
      Entry{"MOX_DATA_DIR", "data folder: keys, node.db, logs (default ~/.mox-node)"},
      Entry{"MOX_PORT", "citizen port, TLS WebSocket (443)"},
      Entry{"SYNC_PORT", "peer mesh port (7771)"},
      Entry{"MOX_HTTP_PORT", "public HTTP: /relay-pool, /economy/snapshot (80; 8080 if refused)"},
      Entry{"DASHBOARD_PORT", "operator dashboard on 127.0.0.1 (8080)"},
      Entry{"OPERATOR_QUENDAL_ID", "the citizen who runs this node (MOX-<16 hex>)"},
      Entry{"MOX_PEERS", "host:port,… of other nodes' peer meshes to join"},
      Entry{"MOX_NO_TRAY", "1: no tray icon"},
      Entry{"LOG_LEVEL", "trace, debug, info, warn or error (info)"},
      Entry{"RELAY_ID", "the node's name in relay lists (MOX Node)"},
      Entry{"MOX_PUBLIC_HOST", "the public host:port; skips the reachability probes"},
      Entry{"MOX_FORCE_REACHABILITY", "use this reachability method without probing"},
      Entry{"MOX_IP_ECHO_URLS", "IP-echo services, comma-separated, or off"},
      Entry{"MOX_STUN_SERVER", "host:port of a STUN server, or off"},
      Entry{"MOX_UPNP_URL", "the router's UPnP description URL, auto or off"},
      Entry{"MOX_NATPMP_GATEWAY", "the NAT-PMP gateway's address, auto or off"},
      Entry{"MOX_PROBE_TIMEOUT_MS", "time for all reachability probes (3000)"},
      Entry{"MOX_DHT_ROUTERS", "DHT entry points, comma-separated, or off"},
      Entry{"MOX_DHT_PORT", "the DHT's UDP port (6881)"},
      Entry{"MOX_DHT_NETWORK", "the network's name on the DHT (mox-network-mainnet-v1)"},
      Entry{"MOX_DHT_LOOKUP_MS", "one walk of the DHT (10000)"},
      Entry{"MOX_MAX_CITIZEN_CONNECTIONS", "citizen connections at once (the open-file limit)"},
      Entry{"MOX_ALLOW_FRESH_LEDGER", "1: begin a new ledger in a folder whose node.db is lost"},
      Entry{"MOX_LOGIN_ALLOW_PRIVATE_CALLBACKS", "1: site callbacks may reach private addresses"},
      Entry{"MOX_MESH_DIAL_PRIVATE", "1: dial private addresses peers share (nodes on one LAN)"},
      Entry{"MOX_OPERATOR_PERIOD_MS", "a shorter operator service period (tests)"},
      Entry{"MOX_RELEASE_NODE", "1: adopt and publish signed release manifests"},
      Entry{"MOX_RELEASE_TRUSTED_KEYS", "release public keys, comma-separated"},
      Entry{"MOX_RELEASE_THRESHOLD", "trusted signatures a manifest needs (2)"},
      Entry{"MOX_RELEASE_STORES", "S3-compatible bucket URLs to publish to"},
      Entry{"MOX_RELEASE_REGION", "the stores' signing region (us-east-1)"},
      Entry{"MOX_RELEASE_OBJECT", "the manifest's object name (mox-manifest.json)"},
      Entry{"MOX_RELEASE_CREDENTIALS", "the stores' credentials file (<data>/release-credentials)"},
  };
  std::string out =
      "usage: mox-node              run the node until SIGINT or SIGTERM\n"
      "       mox-node --help       this text\n"
      "       mox-node release keygen|build|sign|adopt …\n"
      "                             a release operator's manifests (mox-node release --help)\n"
      "\n"
      "Settings come from the environment and from a .env file in the working folder\n"
      "(KEY=VALUE lines; the environment wins):\n";
  // The longest name, MOX_LOGIN_ALLOW_PRIVATE_CALLBACKS, has 33 characters; with the indent of two
  // it ends at 35, which leaves two blanks before its meaning. A longer name may need a wider
  // column.
  constexpr std::size_t kColumn = 37;
  for (const auto& entry : kSettings) {
    std::string line = "  ";
    line += entry.name;
    // The sizes are unsigned, so subtracting from a line past the column would wrap to a huge
    // count; such a line gets one blank instead. MOX_PORT fills 10 characters with its indent and
    // gets 27.
    line.append(line.size() < kColumn ? kColumn - line.size() : 1, ' ');
    out += line + entry.meaning + "\n";
  }
  out += "\nPorts below 1024 need root or the capability to bind them:\n"
         "  sudo setcap cap_net_bind_service=+ep <path of mox-node>\n";
  // Asks the same function as Settings::load, so the help names the folder a run with this
  // environment would use. Calling load itself would let an unusable port or peer entry throw and
  // keep the operator from the help.
  const auto dataDir = Settings::dataDirOf(env);
  out += "\nData folder: " +
         (dataDir ? dataDir->string() : std::string("none (no home folder; set MOX_DATA_DIR)")) +
         "\n";
  return out;
}

}  // namespace mox::node
