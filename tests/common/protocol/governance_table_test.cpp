// The governance table the node and the app share: the tags a poll may name, the options it
// must offer, and the switches a petition may turn off.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/protocol/governance_table.h"

namespace mox::protocol::governance {
namespace {

std::vector<std::string> texts(std::span<const std::string_view> items) {
  return {items.begin(), items.end()};
}

TEST(GovernanceTable, EveryTagIsOneProtocolOrOneSetting) {
  EXPECT_EQ(protocols().size(), 9u);
  EXPECT_EQ(settings().size(), 24u);
  std::set<std::string_view> tags;
  for (const auto& p : protocols()) EXPECT_TRUE(tags.insert(p.tag).second) << p.tag;
  for (const auto& s : settings()) {
    EXPECT_TRUE(tags.insert(s.key).second) << s.key;
    const std::set<std::string_view> distinct(s.options.begin(), s.options.end());
    EXPECT_GE(distinct.size(), 2u) << s.key;
    EXPECT_EQ(distinct.size(), s.options.size()) << s.key;
  }
}

TEST(GovernanceTable, PollOptionsAndSwitches) {
  EXPECT_EQ(texts(pollOptions("nfc_id")), (std::vector<std::string>{"Activate", "Keep dormant"}));
  EXPECT_EQ(texts(pollOptions("tx_fee_rate")),
            (std::vector<std::string>{"0", "0.0005", "0.001", "0.0025", "0.005"}));
  EXPECT_TRUE(pollOptions("tx_signature_enforce").empty());
  EXPECT_TRUE(pollOptions("").empty());

  // The privacy protocol's poll names its tag; its switch is another key.
  EXPECT_EQ(findProtocol("privacy_toggle")->switchKey, "balance_privacy");
  EXPECT_EQ(protocolOfSwitch("balance_privacy")->tag, "privacy_toggle");
  EXPECT_TRUE(findProtocol("exchange_network_fee")->switchKey.empty());
  EXPECT_FALSE(protocolOfSwitch(""));

  // Every petitionable switch belongs to a protocol; only the forum's is shown on the page.
  EXPECT_EQ(petitionSwitches().size(), 8u);
  for (const auto key : petitionSwitches()) EXPECT_TRUE(protocolOfSwitch(key)) << key;
  for (const auto& p : protocols()) EXPECT_EQ(p.switchShown, p.tag == "mox_enclave") << p.tag;
}

}  // namespace
}  // namespace mox::protocol::governance
