// The pure pieces of site sign-in: which callback targets the node may dial, how URLs and
// domains are read, and how values are written into the PHP site kit.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "http/http_client.h"
#include "site_login/site_kit.h"
#include "site_login/site_login_engine.h"

namespace mox::node {
namespace {

// The tests call free functions and compare the results with literal values, largely through
// tables of accepted and rejected input that print the failing entry. They share no state, so they
// can run in any order. Callback targets are covered twice, as parsed addresses and as URL text,
// followed by domain names and the generated PHP kit.
TEST(CallbackTargets, OnlyPublicAddressesAreDialled) {
  const std::vector<std::pair<const char*, bool>> cases{{"93.184.216.34", true},
                                                        {"2606:2800:220:1::1", true},
                                                        {"127.0.0.1", false},
                                                        {"10.1.2.3", false},
                                                        {"172.16.0.1", false},
                                                        {"172.32.0.1", true},
                                                        {"192.168.1.1", false},
                                                        {"169.254.169.254", false},
                                                        {"100.64.0.1", false},
                                                        {"0.0.0.0", false},
                                                        {"224.0.0.1", false},
                                                        {"255.255.255.255", false},
                                                        {"::1", false},
                                                        {"::", false},
                                                        {"fe80::1", false},
                                                        {"fd00::1", false},
                                                        {"::ffff:127.0.0.1", false},
                                                        {"::ffff:8.8.8.8", true},
                                                        {"64:ff9b::a00:1", false},
                                                        {"2001:db8::1", false}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(http::isPublicAddress(boost::asio::ip::make_address(text)), expected) << text;
  }
}

TEST(CallbackTargets, UrlsAreReadStrictly) {
  // One URL shows several rules: scheme and host are lowercased, the given port replaces the
  // default, the query stays in the target and the fragment is dropped.
  const auto url = http::parseUrl("HTTPS://Shop.Example:8443/api/cb?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->tls);
  EXPECT_EQ(url->host, "shop.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->target, "/api/cb?x=1");
  // The brackets only set an IPv6 host apart from its port, so they are not part of host. With no
  // port given, http means 80.
  const auto v6 = http::parseUrl("http://[::1]/cb");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 80);
  EXPECT_EQ(http::parseUrl("https://shop.example")->target, "/");
  // Among these are user info, an empty host, a port above 65535 and a colon with no port after
  // it.
  for (const char* bad : {"ftp://shop.example/", "https://user@shop.example/", "https:///cb",
                          "https://shop.example:99999/", "https://shop.example:/", "javascript:x",
                          "https://sh op.example/"}) {
    EXPECT_FALSE(http::parseUrl(bad)) << bad;
  }
}

TEST(SiteDomains, CleanedThenCheckedAsHostNames) {
  EXPECT_EQ(site_login::cleanDomain("HTTPS://Shop.Example/login"), "shop.example");
  EXPECT_EQ(site_login::cleanDomain("  shop.example "), "shop.example");
  for (const char* good : {"shop.example", "a-b.c", "localhost", "x1.example.org"}) {
    EXPECT_TRUE(site_login::isHostName(good)) << good;
  }
  // A hyphen may stand inside a label but not at its edge, and a trailing dot is refused like any
  // other empty label.
  for (const char* bad : {"", "shop..example", "-shop.example", "shop-.example", "sh_op.example",
                          "shop.example.", "shop!.example", "shop example"}) {
    EXPECT_FALSE(site_login::isHostName(bad)) << bad;
  }
  EXPECT_EQ(site_login::platformIdOf("shop.example").size(), 32u);
}

TEST(SiteKit, ValuesCannotBreakOutOfTheirPhpLiterals) {
  // The five characters a'b\c become nine: both the quote and the backslash are escaped. An
  // unescaped backslash at the end of a value would swallow the closing quote.
  EXPECT_EQ(site_login::phpLiteral("a'b\\c"), "'a\\'b\\\\c'");
  EXPECT_EQ(site_login::siteKitFileName("shop-1.example"), "mox-login-sdk-shop_1.example.zip");
  const auto zip = site_login::siteKitZip(
      {"p", "shop.example", std::string(64, 'a'), std::string(64, 'b'), {"http://127.0.0.1:80"}});
  // The size is asserted first so that the indexing below stays in range; a zip file opens with
  // the letters PK.
  ASSERT_GT(zip.size(), 4u);
  EXPECT_EQ(zip[0], 'P');
  EXPECT_EQ(zip[1], 'K');
}

}  // namespace
}  // namespace mox::node
