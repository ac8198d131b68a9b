// The readers of outside answers (STUN, IP echo, a peer's dial-back request and answer) and the
// choice of the reachability method.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../mesh/memory_mesh.h"
#include "network/inbound_dialback.h"
#include "network/ip_echo.h"
#include "network/reach_method.h"
#include "network/stun.h"

namespace mox::node::network {
namespace {

// Feeds hand-built datagrams, HTTP bodies and peer messages to the parsers, where an input that
// breaks a rule must yield no value instead of a best guess. The tables pair an input with its
// expected result, and a label names the failing row. One test runs two in-memory mesh nodes on a
// single io_context and holds back a frame to force an arrival order. The remaining tests give
// probe findings to the method choice and check its ranking, the address it trusts and who is
// announced.
const std::string kTid = "ABCDEFGHIJKL";

// A Binding success response to kTid with the given attributes (type, value) appended.
std::string stunResponse(const std::vector<std::pair<std::uint16_t, std::string>>& attributes,
                         std::string_view tid = kTid, std::uint16_t type = 0x0101) {
  std::string body;
  // An attribute is a two-byte type, a two-byte length and the value, both numbers high byte
  // first. The length counts the value without its padding.
  for (const auto& [kind, value] : attributes) {
    body.push_back(static_cast<char>(kind >> 8));
    body.push_back(static_cast<char>(kind & 0xFF));
    body.push_back(static_cast<char>(value.size() >> 8));
    body.push_back(static_cast<char>(value.size() & 0xFF));
    body += value;
    // Values are filled up to a multiple of four: 6 bytes get 2 zeros. The outer % 4 keeps an
    // 8-byte value from getting 4 needless ones.
    body.append((4 - value.size() % 4) % 4, '\0');
  }
  // The header is 20 bytes: these eight, then the 12 of the transaction id. Its length field
  // counts the body alone, so one 8-byte address value gives 4 + 8 = 12.
  std::string out{static_cast<char>(type >> 8),
                  static_cast<char>(type & 0xFF),
                  static_cast<char>(body.size() >> 8),
                  static_cast<char>(body.size() & 0xFF),
                  '\x21',
                  '\x12',
                  '\xA4',
                  '\x42'};
  return out + std::string(tid) + body;
}

// 203.0.113.7 port 4242 as (XOR-)MAPPED-ADDRESS values.
const std::string kPlain{'\0', '\x01', '\x10', '\x92', '\xCB', '\x00', '\x71', '\x07'};
// Port and address are XORed with the leading bytes of the cookie 21 12 A4 42: port 10 92 becomes
// 31 80, and CB 00 71 07 becomes EA 12 D5 45.
const std::string kXored{'\0',
                         '\x01',
                         static_cast<char>(0x10 ^ 0x21),
                         static_cast<char>(0x92 ^ 0x12),
                         static_cast<char>(0xCB ^ 0x21),
                         static_cast<char>(0x00 ^ 0x12),
                         static_cast<char>(0x71 ^ 0xA4),
                         static_cast<char>(0x07 ^ 0x42)};

TEST(Stun, RequestIsABindingWithTheMagicCookieAndOurTransaction) {
  const auto request = stunBindingRequest(kTid);
  // The explicit length 8 is needed because the literal begins with a zero byte and would
  // otherwise end there. The zero length field says that no attributes follow.
  EXPECT_EQ(request, std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8) + kTid);
}

TEST(Stun, ResponsesAreReadStrictly) {
  struct Case {
    const char* what;
    std::string datagram;
    std::optional<std::string> address;
  };
  auto truncated = stunResponse({{0x0020, kXored}});
  // Byte 3 is the low byte of the length: it claims 16 where 12 bytes follow the header.
  truncated[3] = 16;  // says more than there is
  auto fakeCookie = stunResponse({{0x0020, kXored}});
  fakeCookie[4] = 0;
  // The refused rows mostly change one thing in a response that would otherwise be read. Cutting
  // at 24 bytes keeps the header and the attribute's own 4-byte head but none of its value;
  // cutting at 19 leaves the header one byte short.
  const std::vector<Case> cases{
      {"xor-mapped", stunResponse({{0x0020, kXored}}), "203.0.113.7"},
      {"xor-mapped wins over mapped", stunResponse({{0x0001, kPlain}, {0x0020, kXored}}),
       "203.0.113.7"},
      {"older servers' mapped address", stunResponse({{0x8022, "soft"}, {0x0001, kPlain}}),
       "203.0.113.7"},
      {"another transaction", stunResponse({{0x0020, kXored}}, "ZZZZZZZZZZZZ"), std::nullopt},
      {"an error response", stunResponse({{0x0020, kXored}}, kTid, 0x0111), std::nullopt},
      {"no cookie", fakeCookie, std::nullopt},
      {"length beyond the datagram", truncated, std::nullopt},
      {"attribute beyond the message", stunResponse({{0x0020, kXored}}).substr(0, 24),
       std::nullopt},
      {"unknown family", stunResponse({{0x0020, std::string("\0\x07\0\0\0\0\0\0", 8)}}),
       std::nullopt},
      {"no address at all", stunResponse({{0x8022, "soft"}}), std::nullopt},
      {"a header alone is short", stunResponse({}).substr(0, 19), std::nullopt},
      {"oversized", stunResponse({{0x8022, std::string(600, 'x')}}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseStunBindingResponse(c.datagram, kTid), c.address) << c.what;
  }
}

TEST(IpEcho, OnlyABareAddressCounts) {
  // Whitespace around the address is dropped, and 80 leading spaces do not spoil it. The wildcard
  // and multicast addresses are well formed but name no single host, so they are refused like
  // markup or trailing words.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"203.0.113.7\n", "203.0.113.7"},
      {"  2001:db8::1 \r\n", "2001:db8::1"},
      {"0.0.0.0", std::nullopt},
      {"224.0.0.1", std::nullopt},
      {"<html>203.0.113.7</html>", std::nullopt},
      {"203.0.113.7 extra", std::nullopt},
      {"", std::nullopt},
      {std::string(80, ' ') + "203.0.113.7", "203.0.113.7"},
      {"1" + std::string(70, '0'), std::nullopt},
  };
  for (const auto& [body, address] : cases) {
    EXPECT_EQ(parseIpEchoAnswer(body), address) << body;
  }
}

TEST(DialBack, RequestsAndAnswersAreReadStrictly) {
  const auto message = [](std::string_view type, json::Json body) {
    mesh::PeerMessage m;
    m.type = std::string(type);
    m.body = std::move(body);
    return m;
  };
  const std::string peer = "198.51.100.4:7771";
  struct Case {
    const char* what;
    json::Json body;
    std::optional<std::string> target;
  };
  // The target's host must equal that of the peer who asks, while its port may differ (7771 asks
  // for 9000), so a request cannot send the node to a third machine. In the last row the address
  // is acceptable and the padding alone fills the size limit, so size decides.
  const std::vector<Case> requests{
      {"own host, another port", {{"address", "198.51.100.4:9000"}}, "198.51.100.4:9000"},
      {"a third machine", {{"address", "203.0.113.9:7771"}}, std::nullopt},
      {"no port", {{"address", "198.51.100.4"}}, std::nullopt},
      {"port out of range", {{"address", "198.51.100.4:70000"}}, std::nullopt},
      {"not a text", {{"address", 42}}, std::nullopt},
      {"no address", json::Json::object(), std::nullopt},
      {"address too long", {{"address", std::string(300, 'a') + ":1"}}, std::nullopt},
      {"body too long",
       {{"address", "198.51.100.4:9000"}, {"pad", std::string(kDialBackMaxBody, 'x')}},
       std::nullopt},
  };
  for (const auto& c : requests) {
    EXPECT_EQ(dialBackTarget(message(kReachDialBack, c.body), peer), c.target) << c.what;
  }
  // The address is the peer's own, so only the message type can cause the refusal.
  EXPECT_FALSE(dialBackTarget(message("OTHER", {{"address", peer}}), peer));

  EXPECT_EQ(dialBackVerdict(message(kReachDialBackResult, {{"reached", true}})), true);
  EXPECT_EQ(dialBackVerdict(message(kReachDialBackResult, {{"reached", false}})), false);
  EXPECT_FALSE(dialBackVerdict(message(kReachDialBackResult, {{"reached", "yes"}})));
  EXPECT_FALSE(dialBackVerdict(message(kReachDialBackResult, json::Json::object())));
  // This message and the next both carry a true result; the wrong type and the excess size are
  // what void them.
  EXPECT_FALSE(dialBackVerdict(message("OTHER", {{"reached", true}})));
  EXPECT_FALSE(dialBackVerdict(message(
      kReachDialBackResult, {{"reached", true}, {"pad", std::string(kDialBackMaxBody, 'x')}})));
}

// The peer's answer and its dial-back come over two connections, in no fixed order. A node
// that hears "reached" before the dial-back link has shown who dialled still takes that link
// as the proof when it comes.
TEST(DialBack, TheDialBackProvesTheNodeAlsoWhenThePeersAnswerCameFirst) {
  asio::io_context io;
  mesh::test::MemoryNetwork net(io);
  mesh::test::MemoryNode asker(io, 7101, {"127.0.0.1:7201"});
  mesh::test::MemoryNode helper(io, 7201);
  net.attach(asker, 7101);
  net.attach(helper, 7201);
  InboundDialBack askerSide(io, *asker.mesh);
  InboundDialBack helperSide(io, *helper.mesh);
  // The asker starts out unverified, so that the proven() checks below measure this exchange
  // alone.
  asker.mesh->reachability().setReachability("circuit-relay-unverified", "127.0.0.1:7100");
  askerSide.setMeshAddress("127.0.0.1:7101");

  // The link the helper dials back: its proof reaches the asker only when released.
  std::shared_ptr<mesh::test::MemoryLink> dialledBack;
  net.onAccept = [&](mesh::test::MemoryLink& link) {
    // The hook sees accepted links of both nodes, also the one by which the asker first reaches
    // the helper. Holding frames there would stall the wrong connection.
    if (link.ownerNode != asker.nodeId) return;
    link.holdIf = [](const json::Json& frame) {
      return json::getString(frame, "type") == mesh::kPeerProof;
    };
    dialledBack = link.shared_from_this();
  };
  // The hook has to be in place before the meshes begin, or the dial-back link could pass without
  // its proof being held.
  asker.mesh->begin();
  helper.mesh->begin();
  mesh::test::settle(io);
  ASSERT_TRUE(dialledBack) << "the helper did not dial back";
  // One held frame shows that the helper has dialled and sent its proof; until the asker receives
  // it, the node must not count as proven.
  ASSERT_EQ(dialledBack->held.size(), 1u);
  EXPECT_FALSE(asker.mesh->reachability().proven());

  dialledBack->releaseHeld();
  mesh::test::settle(io);
  EXPECT_TRUE(asker.mesh->reachability().proven());
}

TEST(ReachMethod, FirstThatApplies) {
  const std::vector<std::string> local{"192.0.2.2", "fe80::1"};
  ProbeFindings onlyEcho;
  onlyEcho.echoAddress = "203.0.113.7";
  // The STUN address is also in the local list, so the node holds its public address itself. That
  // outranks the UPnP mapping set here as well.
  ProbeFindings ownAddress;
  ownAddress.stunAddress = "192.0.2.2";
  ownAddress.upnpAddress = "203.0.113.7";
  ownAddress.upnpMapped = true;
  ProbeFindings upnp = onlyEcho;
  upnp.upnpMapped = true;
  upnp.natpmpMapped = true;
  ProbeFindings natpmp;
  natpmp.natpmpAddress = "203.0.113.9";
  natpmp.natpmpMapped = true;
  // A mapping without any known public address gives others nothing to dial, so the choice falls
  // back to the relay.
  ProbeFindings mappedWithoutAddress;
  mappedWithoutAddress.upnpMapped = true;

  struct Case {
    bool plugin;
    std::string forced;
    std::string host;
    ProbeFindings found;
    std::string method;
  };
  // Rows go down the ranking, and the upper ones also fill in lower-ranked inputs to show that
  // these lose: plugin, forced method, configured host, own address, UPnP, NAT-PMP, then a bare
  // echo address.
  const std::vector<Case> cases{
      {true, "direct-upnp", "node.example:443", upnp, "plugin-ingress"},
      {false, "circuit-relay", "node.example:443", upnp, "circuit-relay"},
      {false, "", "node.example:443", upnp, "operator-configured-unverified"},
      {false, "", "", ownAddress, "direct-unverified"},
      {false, "", "", upnp, "direct-upnp"},
      {false, "", "", natpmp, "direct-portmap"},
      {false, "", "", onlyEcho, "circuit-relay-unverified"},
      {false, "", "", mappedWithoutAddress, "circuit-relay"},
      {false, "", "", {}, "circuit-relay"},
  };
  for (const auto& c : cases) {
    MethodInputs inputs{c.plugin, c.forced, c.host, c.found, local};
    EXPECT_EQ(chooseMethod(inputs), c.method) << c.method;
    // Probing is needed only when plugin, forced method and host are all unset, as in the last six
    // rows.
    EXPECT_EQ(probesNeeded(inputs), !c.plugin && c.forced.empty() && c.host.empty());
  }
}

TEST(ReachMethod, PublicAddressTrustsEchoThenStunThenGateways) {
  // Sources are added from the least trusted upwards, so each later assignment must replace the
  // answer given before it.
  ProbeFindings found;
  EXPECT_FALSE(publicAddressOf(found));
  found.natpmpAddress = "4.4.4.4";
  found.upnpAddress = "3.3.3.3";
  EXPECT_EQ(publicAddressOf(found), "3.3.3.3");
  found.stunAddress = "2.2.2.2";
  EXPECT_EQ(publicAddressOf(found), "2.2.2.2");
  found.echoAddress = "1.1.1.1";
  EXPECT_EQ(publicAddressOf(found), "1.1.1.1");
}

TEST(ReachMethod, OnlyANodeOthersCanDialGoesOnTheDht) {
  struct Case {
    const char* method;
    bool proven;
    const char* address;
    bool announce;
  };
  // Proof turns the unverified relay from false to true with the same address. For a configured
  // host only the IPv4 literal counts; the host name and the bracketed IPv6 address do not.
  for (const auto& c : std::vector<Case>{
           {"direct-upnp", false, "203.0.113.7:443", true},
           {"direct-unverified", false, "", true},
           {"circuit-relay-unverified", false, "203.0.113.7:443", false},
           {"circuit-relay-unverified", true, "203.0.113.7:443", true},
           {"circuit-relay", false, "", false},
           {"operator-configured-unverified", false, "203.0.113.7:443", true},
           {"operator-configured-unverified", false, "node.example.org:443", false},
           {"operator-configured-unverified", false, "[2001:db8::1]:443", false},
           {"plugin-ingress", false, "ingress.example.org:443", false},
       }) {
    EXPECT_EQ(believesReachable(c.method, c.proven, c.address), c.announce)
        << c.method << " " << c.address;
  }
}

}  // namespace
}  // namespace mox::node::network
