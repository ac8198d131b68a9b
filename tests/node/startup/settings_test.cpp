// Settings: the .env syntax, the environment over the file, defaults, and refused values.

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "startup/operator_id.h"
#include "startup/settings.h"

namespace {

using mox::node::Environment;
using mox::node::Settings;
using mox::node::SettingsError;

// Builds the settings source from two maps, so a test fixes both layers and a load sees no
// variable of the machine it runs on unless the test lists it.
Environment envOf(std::map<std::string, std::string> process,
                  std::map<std::string, std::string> dotEnv = {}) {
  // The lambda captures the map by copy because it is called after this function has returned and
  // its parameter is gone.
  return Environment(
      [process](const std::string& name) -> std::optional<std::string> {
        // A name mapped to an empty string counts as set and is returned as such; only an absent
        // name gives nullopt.
        if (auto it = process.find(name); it != process.end()) return it->second;
        return std::nullopt;
      },
      std::move(dotEnv));
}

TEST(DotEnv, ParsesTheUsualForms) {
  const auto entries = mox::node::parseDotEnv(
      "# a comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED  =  padded value  \n"
      "export EXPORTED=yes\n"
      "TRAILING=kept # cut here\n"
      "HASHED=a#b\n"
      "DOUBLE=\"two words # not a comment\\n\\\"quoted\\\"\"\n"
      "SINGLE='raw \\n kept'\n"
      "EMPTY=\n"
      "UNCLOSED=\"never closed\n"
      "1BAD=skipped\n"
      "no equals sign\n"
      "WINDOWS=crlf\r\n"
      "PLAIN=later wins\n");
  // Comparing the whole map also proves what must be absent: the unclosed quote, the name starting
  // with a digit and the line without an equals sign add no entry, and parsing goes on after them.
  // EMPTY stays as an empty value. A # cuts only in TRAILING, where a space precedes it, and \n
  // becomes a line break in double quotes but not in single ones.
  const std::map<std::string, std::string> expected{
      {"PLAIN", "later wins"},    {"SPACED", "padded value"},
      {"EXPORTED", "yes"},        {"TRAILING", "kept"},
      {"HASHED", "a#b"},          {"DOUBLE", "two words # not a comment\n\"quoted\""},
      {"SINGLE", "raw \\n kept"}, {"EMPTY", ""},
      {"WINDOWS", "crlf"},
  };
  EXPECT_EQ(entries, expected);
}

TEST(Settings, DefaultsWhenNothingIsSet) {
  // HOME is supplied because the default data directory is derived from it.
  const auto s = Settings::load(envOf({{"HOME", "/home/op"}}));
  EXPECT_EQ(s.dataDir, "/home/op/.mox-node");
  EXPECT_EQ(s.operatorQuendalId, "");
  EXPECT_FALSE(s.noTray);
  EXPECT_EQ(s.publicHost, "");
  EXPECT_EQ(s.logLevel, "info");
  EXPECT_EQ(s.relayId, "MOX Node");
  EXPECT_EQ(s.dhtNetwork, "mox-network-mainnet-v1");
  EXPECT_EQ(s.moxPort, 443);
  EXPECT_EQ(s.syncPort, 7771);
  EXPECT_EQ(s.httpPort, 80);
  EXPECT_EQ(s.dashboardPort, 8080);
}

TEST(Settings, EnvironmentWinsOverDotEnvAndValuesAreNormalised) {
  const auto s = Settings::load(envOf({{"HOME", "/home/op"},
                                       {"DASHBOARD_PORT", "9090"},
                                       {"OPERATOR_QUENDAL_ID", "  mox-0123456789abcdef\t"},
                                       {"LOG_LEVEL", "DEBUG"}},
                                      {{"DASHBOARD_PORT", "1111"},
                                       {"MOX_DATA_DIR", "/srv/node"},
                                       {"MOX_NO_TRAY", "1"},
                                       {"MOX_PUBLIC_HOST", "node.example.org"},
                                       {"SYNC_PORT", " 7000 "}}));
  // The only name present in both maps: 9090 from the process beats 1111 from the file. The names
  // found in just one map show that the layers merge per variable.
  EXPECT_EQ(s.dashboardPort, 9090);
  EXPECT_EQ(s.dataDir, "/srv/node");
  EXPECT_TRUE(s.noTray);
  // The surrounding spaces and the tab are trimmed before the letters are raised to upper case.
  EXPECT_EQ(s.operatorQuendalId, "MOX-0123456789ABCDEF");
  EXPECT_EQ(s.logLevel, "debug");
  EXPECT_EQ(s.publicHost, "node.example.org:443");
  EXPECT_EQ(s.syncPort, 7000);
}

TEST(Settings, RefusesPortsThatAreNotPorts) {
  // 0 and 65536 sit just outside the range 1 to 65535, 99999999999 overflows 32 bits, and "80a"
  // and "8080 8081" start with a valid number, so a parser that stops at the first bad character
  // would accept them.
  for (const std::string bad : {"0", "65536", "80a", "-1", "99999999999", "8080 8081"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Settings::load(envOf({{"HOME", "/h"}, {"MOX_PORT", bad}})), SettingsError);
  }
}

TEST(Settings, PublicHostGetsThePortWhenItHasNone) {
  // A bare IPv6 address is full of colons, so the 1 ending 2001:db8::1 must not pass for a port;
  // the address is bracketed before :443 is added.
  const std::pair<std::string, std::string> cases[] = {
      {"example.org", "example.org:443"},     {"example.org:8443", "example.org:8443"},
      {"203.0.113.5", "203.0.113.5:443"},     {"[2001:db8::1]", "[2001:db8::1]:443"},
      {"[2001:db8::1]:7", "[2001:db8::1]:7"}, {"2001:db8::1", "[2001:db8::1]:443"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mox::node::withDefaultPort(in), out) << in;
}

TEST(Settings, BootstrapPeersAreAListOfMeshAddresses) {
  const auto s = Settings::load(envOf(
      {{"HOME", "/h"}, {"MOX_PEERS", " 203.0.113.5:7771, node.example.org ,,[2001:db8::1]:9 "}}));
  // Entries are trimmed, the empty one between the two commas is dropped, and a peer without a
  // port gets 7771, the sync default, not 443.
  EXPECT_EQ(s.peers, (std::vector<std::string>{"203.0.113.5:7771", "node.example.org:7771",
                                               "[2001:db8::1]:9"}));
  EXPECT_TRUE(Settings::load(envOf({{"HOME", "/h"}})).peers.empty());
  for (const std::string bad : {"host:0", "host:70000", "host:x", "host:", ":7771"}) {
    SCOPED_TRACE(bad);
    // The valid a:1 in front shows that one bad entry refuses the whole list instead of being
    // skipped.
    EXPECT_THROW(Settings::load(envOf({{"HOME", "/h"}, {"MOX_PEERS", "a:1," + bad}})),
                 SettingsError);
  }
}

TEST(OperatorId, Verdicts) {
  using mox::node::checkOperatorId;
  using mox::node::OperatorIdVerdict;
  EXPECT_EQ(checkOperatorId("MOX-0123456789ABCDEF", true, true), OperatorIdVerdict::Ok);
  // One digit short, with 15 after the prefix; the next id has the right length but ends in X,
  // which is no hex digit.
  EXPECT_EQ(checkOperatorId("MOX-0123456789ABCDE", false, false), OperatorIdVerdict::Malformed);
  EXPECT_EQ(checkOperatorId("MOX-0123456789ABCDEX", false, false), OperatorIdVerdict::Malformed);
  // For an empty id the two flags decide: both set gives MissingJoin, either one alone gives
  // MissingWarn.
  EXPECT_EQ(checkOperatorId("", true, true), OperatorIdVerdict::MissingJoin);
  EXPECT_EQ(checkOperatorId("", true, false), OperatorIdVerdict::MissingWarn);
  EXPECT_EQ(checkOperatorId("", false, true), OperatorIdVerdict::MissingWarn);
  const auto block = mox::node::operatorIdProblemBlock(OperatorIdVerdict::Malformed, "MOX-1");
  bool titled = false;
  for (const auto& line : block)
    titled |= line.find("CANNOT START — operator Quendal ID problem") != std::string::npos;
  EXPECT_TRUE(titled);
}

}  // namespace
