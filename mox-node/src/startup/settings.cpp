/*
 * Turns the text of the process environment and a `.env` file into typed settings. fromProcess
 * parses the file into a map once, and get looks a name up in the process first and that map
 * second. The helpers each trim, check and convert one value, and Settings::load calls them in
 * turn to fill the struct. The two sources of error are treated differently: the `.env` parser
 * skips a line it cannot read, while a value that fails its check throws SettingsError and ends
 * the load at that entry.
 */
#include "startup/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mox::node {
namespace {

// Returns a view into the caller's characters, so that text must outlive the result. Text of
// blanks alone comes back empty.
std::string_view trim(std::string_view s) {
  // The character functions are undefined for negative values, which a non-ASCII byte has where
  // char is signed, hence the cast here and in the other checks.
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The empty test must come first, as front() on an empty view is undefined.
bool validKey(std::string_view key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key.front()))) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
}

std::string unquoteDouble(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) {
      const char next = body[++i];
      switch (next) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        default:
          out += next;
          break;
      }
    } else {
      out += body[i];
    }
  }
  return out;
}

// The value part of one line; nullopt when a quote is never closed.
std::optional<std::string> parseValue(std::string_view raw) {
  raw = trim(raw);
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    const char quote = raw.front();
    std::size_t end = 1;
    while (end < raw.size() && raw[end] != quote) {
      end += (quote == '"' && raw[end] == '\\') ? std::size_t{2} : std::size_t{1};
    }
    if (end >= raw.size()) return std::nullopt;
    // Whatever follows the closing quote is dropped, so "a" # note gives a.
    const auto body = raw.substr(1, end - 1);
    return quote == '"' ? unquoteDouble(body) : std::string(body);
  }
  // The # needs a blank or tab before it to start a comment: a#b stays whole, a #b gives a. With
  // both cuts made, the earlier mark decides.
  if (const auto hash = raw.find(" #"); hash != std::string_view::npos) raw = raw.substr(0, hash);
  if (const auto tab = raw.find("\t#"); tab != std::string_view::npos) raw = raw.substr(0, tab);
  return std::string(trim(raw));
}

std::uint16_t portSetting(const Environment& env, const char* name, std::uint16_t fallback) {
  const auto value = env.get(name);
  // A blank value counts as unset and gives the fallback, not an error.
  if (!value || trim(*value).empty()) return fallback;
  const std::string text(trim(*value));
  const bool digits = std::all_of(
      text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  // The order matters: std::stoul throws its own exceptions on text without digits or on overflow,
  // so digits and length are checked first and the caller sees only SettingsError. 65536 passes
  // the length check and is caught by the range; 00443 is accepted as 443.
  if (!digits || text.size() > 5 || std::stoul(text) == 0 || std::stoul(text) > 65535) {
    throw SettingsError(std::string(name) + " must be a port number from 1 to 65535, not \"" +
                        text + "\"");
  }
  return static_cast<std::uint16_t>(std::stoul(text));
}

// A count setting: nothing when unset, else a whole number from 1 up (eight digits at most).
std::optional<std::size_t> countSetting(const Environment& env, const char* name) {
  const auto value = env.get(name);
  if (!value || trim(*value).empty()) return std::nullopt;
  const std::string text(trim(*value));
  const bool digits = std::all_of(
      text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  // Eight digits, at most 99999999, fit even a 32-bit unsigned long, so std::stoul cannot overflow
  // here.
  if (!digits || text.size() > 8 || std::stoul(text) == 0) {
    throw SettingsError(std::string(name) + " must be a whole number from 1 up, not \"" + text +
                        "\"");
  }
  return static_cast<std::size_t>(std::stoul(text));
}

std::vector<std::string> peerList(const Environment& env) {
  std::vector<std::string> peers;
  const auto value = env.get("MOX_PEERS");
  if (!value) return peers;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto entry = trim(rest.substr(0, comma));
    // Moves on before the empty entry is skipped; otherwise the continue would loop on the same
    // text for ever. For example, a,,b:9000 gives a:7771 and b:9000.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    // This port is written out apart from kDefaultSyncPort, so the two have to be changed
    // together.
    auto address = withDefaultPort(entry, "7771");
    // The last colon is the one before the port, even in [::1]:7771. One is always found, because
    // withDefaultPort returns a non-empty host with a colon in it.
    const auto colon = address.rfind(':');
    const auto port = address.substr(colon + 1);
    const bool valid =
        colon > 0 && address[colon - 1] != ':' && !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
        std::stoul(port) >= 1 && std::stoul(port) <= 65535;
    if (!valid) {
      throw SettingsError("MOX_PEERS entry \"" + std::string(entry) +
                          "\" is not a host:port of another node's peer mesh");
    }
    peers.push_back(std::move(address));
  }
  return peers;
}

// Zero is refused here, so the 0 that means the real period in operatorPeriod can only come from
// leaving that setting unset.
std::chrono::milliseconds millisecondsSetting(const Environment& env, const char* name,
                                              std::chrono::milliseconds fallback) {
  const auto value = env.get(name);
  if (!value || trim(*value).empty()) return fallback;
  const std::string text(trim(*value));
  // Seven digits allow up to 9999999 ms, a little under 2 hours 47 minutes.
  const bool digits = text.size() <= 7 && std::all_of(text.begin(), text.end(), [](char c) {
                        return std::isdigit(static_cast<unsigned char>(c));
                      });
  if (!digits || std::stoul(text) == 0) {
    throw SettingsError(std::string(name) + " must be a number of milliseconds, not \"" + text +
                        "\"");
  }
  return std::chrono::milliseconds(std::stoul(text));
}

// Comma-separated entries, trimmed, empty ones dropped; "off" alone gives none.
std::vector<std::string> listSetting(const Environment& env, const char* name,
                                     std::vector<std::string> fallback) {
  const auto value = env.get(name);
  if (!value || trim(*value).empty()) return fallback;
  std::vector<std::string> entries;
  // Only the whole value off, in lower case, gives an empty list; beside other entries it is kept
  // as an entry like them.
  if (trim(*value) == "off") return entries;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (const auto entry = trim(rest.substr(0, comma)); !entry.empty()) {
      entries.emplace_back(entry);
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return entries;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::filesystem::path> homeFolder(const Environment& env) {
  // HOME is asked through env, so a `.env` entry can supply it when the process has none.
  if (auto home = env.get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  // The user database is the way out when HOME is unset or empty. The entry belongs to the C
  // library and a later call may overwrite it, so the path is copied out at once.
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> parseDotEnv(std::string_view text) {
  std::map<std::string, std::string> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // Trimming also takes off the carriage return that a file with Windows line ends leaves on
    // each line.
    std::string_view view = trim(line);
    if (view.empty() || view.front() == '#') continue;
    if (view.substr(0, 7) == "export ") view = trim(view.substr(7));
    // The first = splits the line, so a value may hold more of them: A=b=c gives b=c.
    const auto eq = view.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = trim(view.substr(0, eq));
    if (!validKey(key)) continue;
    // A quote that is never closed drops this line alone, and an earlier entry for the same key
    // stays.
    if (auto value = parseValue(view.substr(eq + 1))) entries[std::string(key)] = std::move(*value);
  }
  return entries;
}

Environment::Environment(Lookup processLookup, std::map<std::string, std::string> dotEnv)
    : _process(std::move(processLookup)), _dotEnv(std::move(dotEnv)) {}

Environment Environment::fromProcess(const std::filesystem::path& dotEnvFile) {
  std::map<std::string, std::string> entries;
  // A file that cannot be opened is treated like an absent one: the map stays empty.
  if (std::ifstream in(dotEnvFile); in) {
    std::ostringstream text;
    text << in.rdbuf();
    entries = parseDotEnv(text.str());
  }
  return Environment(
      [](const std::string& name) -> std::optional<std::string> {
        // The variable is read at each lookup, while the file was read once. The copy matters
        // because a later change to the environment may invalidate the pointer.
        if (const char* value = std::getenv(name.c_str())) return std::string(value);
        return std::nullopt;
      },
      std::move(entries));
}

std::optional<std::string> Environment::get(const std::string& name) const {
  if (_process) {
    // A variable that is set but empty still counts as found and hides the `.env` entry. The
    // settings helpers then see a blank value and use the default.
    if (auto value = _process(name)) return value;
  }
  if (const auto it = _dotEnv.find(name); it != _dotEnv.end()) return it->second;
  return std::nullopt;
}

std::string withDefaultPort(std::string_view host, std::string_view defaultPort) {
  // An unset host stays empty instead of becoming a bare ":443".
  if (host.empty()) return {};
  if (host.front() == '[') {
    if (host.find("]:") != std::string_view::npos) return std::string(host);
    return std::string(host) + ":" + std::string(defaultPort);
  }
  // Counting colons tells the forms apart: one means host:port and is kept, more mean a bare IPv6
  // address, so ::1 becomes [::1]:443.
  const auto colons = std::count(host.begin(), host.end(), ':');
  if (colons == 1) return std::string(host);
  if (colons > 1) return "[" + std::string(host) + "]:" + std::string(defaultPort);
  return std::string(host) + ":" + std::string(defaultPort);
}

std::optional<std::filesystem::path> Settings::dataDirOf(const Environment& env) {
  if (auto dir = env.get("MOX_DATA_DIR")) {
    // A blank MOX_DATA_DIR falls through to the home folder.
    if (auto trimmed = trim(*dir); !trimmed.empty()) return std::filesystem::path(trimmed);
  }
  auto home = homeFolder(env);
  if (!home) return std::nullopt;
  return *home / ".mox-node";
}

Settings Settings::load(const Environment& env) {
  Settings s;
  const auto text = [&](const char* name) -> std::string {
    const auto value = env.get(name);
    return value ? std::string(trim(*value)) : std::string();
  };

  if (auto dir = dataDirOf(env)) {
    s.dataDir = std::move(*dir);
  } else {
    throw SettingsError("no home folder is known: set MOX_DATA_DIR");
  }

  s.operatorQuendalId = text("OPERATOR_QUENDAL_ID");
  // Makes an ID typed in small letters match the capital prefix that isWellFormedOperatorId
  // compares with.
  std::transform(s.operatorQuendalId.begin(), s.operatorQuendalId.end(),
                 s.operatorQuendalId.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

  // These switches turn on for exactly 1; true or yes leaves them off.
  s.noTray = text("MOX_NO_TRAY") == "1";
  s.allowPrivateCallbacks = text("MOX_LOGIN_ALLOW_PRIVATE_CALLBACKS") == "1";
  s.meshDialPrivate = text("MOX_MESH_DIAL_PRIVATE") == "1";
  s.allowFreshLedger = text("MOX_ALLOW_FRESH_LEDGER") == "1";
  s.publicHost = withDefaultPort(text("MOX_PUBLIC_HOST"));
  s.forceReachability = text("MOX_FORCE_REACHABILITY");
  // Assigned only when there is text, so that a blank entry keeps the default given in the struct.
  if (auto level = lower(text("LOG_LEVEL")); !level.empty()) s.logLevel = level;
  if (auto relay = text("RELAY_ID"); !relay.empty()) s.relayId = relay;
  if (auto network = text("MOX_DHT_NETWORK"); !network.empty()) s.dhtNetwork = network;

  s.moxPort = portSetting(env, "MOX_PORT", kDefaultMoxPort);
  s.syncPort = portSetting(env, "SYNC_PORT", kDefaultSyncPort);
  s.httpPort = portSetting(env, "MOX_HTTP_PORT", kDefaultHttpPort);
  s.dashboardPort = portSetting(env, "DASHBOARD_PORT", kDefaultDashboardPort);
  s.peers = peerList(env);
  s.maxCitizenConnections = countSetting(env, "MOX_MAX_CITIZEN_CONNECTIONS");

  s.ipEchoUrls =
      listSetting(env, "MOX_IP_ECHO_URLS", {"https://api.ipify.org", "https://icanhazip.com"});
  // The fallback is put in before off is tested, so an empty result means that the probe was
  // turned off, never that the entry was left out.
  const auto endpoint = [&](const char* name, const char* fallback) {
    auto value = text(name);
    if (value.empty()) value = fallback;
    return value == "off" ? std::string() : value;
  };
  s.stunServer = endpoint("MOX_STUN_SERVER", "stun.l.google.com:19302");
  s.upnpUrl = endpoint("MOX_UPNP_URL", "auto");
  s.natpmpGateway = endpoint("MOX_NATPMP_GATEWAY", "auto");
  // The field's own initial value is passed as the fallback, which keeps that default in one
  // place, the struct.
  s.probeTimeout = millisecondsSetting(env, "MOX_PROBE_TIMEOUT_MS", s.probeTimeout);
  s.dhtLookupTime = millisecondsSetting(env, "MOX_DHT_LOOKUP_MS", s.dhtLookupTime);
  s.operatorPeriod = millisecondsSetting(env, "MOX_OPERATOR_PERIOD_MS", s.operatorPeriod);
  s.dhtRouters = listSetting(env, "MOX_DHT_ROUTERS",
                             {"router.bittorrent.com:6881", "dht.transmissionbt.com:6881",
                              "router.utorrent.com:6881", "dht.libtorrent.org:25401"});
  s.dhtPort = portSetting(env, "MOX_DHT_PORT", s.dhtPort);
  return s;
}

}  // namespace mox::node
