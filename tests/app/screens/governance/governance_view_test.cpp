// What the governance pages draw, as tables: time left, shortened IDs, a proposal's poll id,
// the value card, poll cards, petition progress and days left, and which protocols and settings
// show as active, voted on or dormant.

#include <gtest/gtest.h>

#include "governance/governance_view.h"

namespace mox::screens::gov {
namespace {

using json::Json;

// A fixed clock in milliseconds since the epoch, passed to the cards as the present moment, so no
// expectation here depends on when the test runs.
constexpr qint64 kNow = 1'700'000'000'000;
// Poll close times are compared in whole minutes, so the division drops the remainder:
// 1'700'000'000'000 / 60'000 gives 28'333'333, and 20 seconds are lost.
constexpr qint64 kNowMinute = kNow / 60'000;
constexpr qint64 kDay = 86'400'000;

TEST(GovernanceTexts, TimeLeft) {
  // Pairs on both sides of each change of unit: 59 minutes stay minutes and 60 become an hour,
  // 1439 stay hours and 1440 become a day. Larger units round down, so 4319 minutes, one short of
  // three days, still read as 2d. Zero and negative remainders share one text.
  const std::pair<qint64, const char*> cases[] = {
      {-5, "Closing"}, {0, "Closing"},      {1, "1m left"},     {59, "59m left"},
      {60, "1h left"}, {1439, "23h left"},  {1440, "1d left"},  {4319, "2d left"},
      {10080, "7d left"},
  };
  for (const auto& [minutes, text] : cases) {
    EXPECT_EQ(formatTimeLeft(minutes), QString::fromUtf8(text)) << minutes;
  }
}

TEST(GovernanceTexts, ShortIdsAndProposalIds) {
  // IDs of up to 20 characters stay whole. From 21 on, the first 10 and the last 6 are kept around
  // a single ellipsis, which turns the 21-character ID below into 17 characters.
  EXPECT_EQ(shortId(QStringLiteral("MOX-0123456789ABCDE")), "MOX-0123456789ABCDE");
  EXPECT_EQ(shortId(QStringLiteral("MOX-0123456789ABCDEF")), "MOX-0123456789ABCDEF");  // 20
  EXPECT_EQ(shortId(QStringLiteral("MOX-0123456789ABCDEF0")), "MOX-012345…BCDEF0");    // 21
  EXPECT_EQ(shortId(QString()), "");
  // The ID joins the millisecond time and the setting's key with underscores. The key may hold
  // underscores of its own, so splitting the ID at each one would not give the key back.
  EXPECT_EQ(proposalPollId(1'700'000'000'000, QStringLiteral("quorum_threshold")),
            "poll_1700000000000_quorum_threshold");
}

TEST(GovernanceTexts, RefusalsInPlainWordsAndUnknownCodesAsTheyCame) {
  EXPECT_EQ(refusalText(QStringLiteral("ALREADY_VOTED")), "You have already voted in this poll.");
  EXPECT_EQ(refusalText(QStringLiteral("Not enrolled")),
            "Only enrolled citizens can take part in governance.");
  // A text with no translation passes through unchanged, so the reader still sees what the node
  // said.
  EXPECT_EQ(refusalText(QStringLiteral("database is locked")), "database is locked");
}

TEST(GovernanceValueCard, ProgressRateEpochAndProposal) {
  struct Case {
    Json status;
    QString percent;
    double progress;
    std::optional<QString> rate;
    QString epoch;
    std::optional<QString> mine;
  };
  // Progress is the vote count over a goal of 5000: 2500 gives 0.5, while 6000 would give 1.2 and
  // is capped at 1.0. A rate of zero counts as no rate and epoch zero as no epoch. Money is
  // rounded to four decimals, so 1.23456 reads $1.2346, and a null proposal is the same as none.
  const Case cases[] = {
      {{{"success", true}, {"vote_count", 2500}, {"current_usd_rate", 0.5}, {"current_epoch", 7}},
       "50%", 0.5, "$0.5000 USD", "Epoch 7", std::nullopt},
      {{{"success", true}, {"vote_count", 6000}, {"my_proposal", 0.5}},
       "100%", 1.0, std::nullopt, "", "Your proposal: $0.5000 USD"},
      {{{"success", true}, {"current_usd_rate", 0}, {"current_epoch", 0}},
       "0%", 0.0, std::nullopt, "", std::nullopt},
      {{{"success", true}, {"current_usd_rate", 1.23456}, {"my_proposal", nullptr}},
       "0%", 0.0, "$1.2346 USD", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto card = ValueCard::from(c.status, false);
    EXPECT_TRUE(card.connected);
    EXPECT_EQ(card.percent, c.percent) << c.status.dump();
    EXPECT_DOUBLE_EQ(card.progress, c.progress);
    EXPECT_EQ(card.rate, c.rate);
    EXPECT_EQ(card.epoch, c.epoch);
    EXPECT_EQ(card.mine, c.mine);
  }
  // With no status at all the card still draws its zero progress against the goal; only the
  // connected flag tells this from a node that reports no votes.
  const auto none = ValueCard::from(std::nullopt, false);
  EXPECT_FALSE(none.connected);
  EXPECT_EQ(none.progressText, "Progress: 0 / 5000 proposals");
  EXPECT_EQ(none.percent, "0%");
}

TEST(GovernanceValueCard, OnlyAPositiveDecimalIsSent) {
  // A comma is accepted only as a thousands separator with exactly three digits after it. That
  // refuses "1,5", which a reader may mean as one and a half, instead of reading it as 15. Zero,
  // negative and non-finite amounts are refused too, with or without separators.
  for (const char* refused : {"", "  ", "0", "-1", "abc", "0.0", "inf", "nan", "1,5", "1,00",
                              "1,0000", "1.000,5", "-1,000"}) {
    EXPECT_FALSE(parseUsd(QString::fromUtf8(refused))) << refused;
  }
  // Blanks around the number are dropped, and separators may repeat as long as every group after
  // the first has three digits.
  const std::pair<const char*, double> taken[] = {
      {"0.50", 0.5},       {" 2 ", 2.0},          {"1000", 1000.0},
      {"1,000", 1000.0},   {"1,000.50", 1000.5},  {"12,345,678.9", 12'345'678.9},
  };
  for (const auto& [typed, usd] : taken) EXPECT_EQ(parseUsd(QString::fromUtf8(typed)), usd) << typed;
}

TEST(GovernancePollCard, SharesTalliesAndButtons) {
  // Three options with only two tallies and a close time exactly one day ahead; the voted and
  // closed variants further down are copies of this poll with one field changed.
  const Json open = {{"poll_id", "p1"},
                     {"question", "Change Transfer Fee?"},
                     {"options", {"0", "0.001", "0.005"}},
                     {"tally", {1, 2}},
                     {"total_votes", 3},
                     {"close_epoch", kNowMinute + 1440},
                     {"quorum_needed", 2},
                     {"quorum_reached", true}};
  const auto card = PollCard::from(open, kNow);
  EXPECT_TRUE(card.open);
  EXPECT_TRUE(card.canVote());
  // The difference is exactly 1440 minutes only if the present time is cut to whole minutes first.
  // Subtracting in milliseconds and rounding down would leave 1439 and read "23h left".
  EXPECT_EQ(card.timeLeft, "1d left");
  EXPECT_EQ(card.votesLine, "3 votes cast");
  EXPECT_EQ(card.quorum, 2);
  EXPECT_TRUE(card.quorumMet);
  ASSERT_EQ(card.options.size(), 3u);
  // Shares are taken of total_votes and rounded to the nearest percent: 1 of 3 is 33%, 2 of 3 is
  // 67%.
  EXPECT_EQ(card.options[0].percent, "33%");
  EXPECT_EQ(card.options[1].percent, "67%");
  // A tally shorter than the options: the rest count 0.
  EXPECT_EQ(card.options[2].count, 0);
  EXPECT_EQ(card.options[2].percent, "0%");

  // Nothing cast, no status, no close time, no quorum.
  const auto bare = PollCard::from(Json{{"options", {"Activate", "Keep dormant"}}}, kNow);
  EXPECT_EQ(bare.question, "Untitled poll");
  EXPECT_TRUE(bare.open);
  EXPECT_EQ(bare.timeLeft, "Closing");
  EXPECT_EQ(bare.votesLine, "0 votes cast");
  EXPECT_FALSE(bare.quorum);
  // With no votes cast the total is zero, so the share has to be set to 0 without dividing by it.
  for (const auto& option : bare.options) {
    EXPECT_EQ(option.percent, "0%");
    EXPECT_EQ(option.share, 0);
  }
  EXPECT_EQ(PollCard::from(Json{{"total_votes", 1}}, kNow).votesLine, "1 vote cast");

  // A vote the node reports, also one that matches no option, takes the buttons away.
  auto voted = open;
  // my_vote is a zero-based index into the options, so 1 marks the second option as the citizen's
  // own.
  voted["my_vote"] = 1;
  const auto mine = PollCard::from(voted, kNow);
  EXPECT_FALSE(mine.canVote());
  EXPECT_TRUE(mine.options[1].mine);
  voted["my_vote"] = 9;
  EXPECT_FALSE(PollCard::from(voted, kNow).canVote());

  // A closed poll: no time left, no buttons, whatever my_vote holds.
  auto closed = open;
  // The close time is still a day ahead here, so the status alone closes the poll and blanks the
  // time left.
  closed["status"] = "closed";
  const auto done = PollCard::from(closed, kNow);
  EXPECT_FALSE(done.open);
  EXPECT_FALSE(done.canVote());
  EXPECT_EQ(done.timeLeft, "");
}

TEST(GovernancePetitions, RatioDaysLeftAndTiers) {
  const struct {
    qint64 signatures, enrolled;
    double ratio;
  } ratios[] = {
      {1, 3, 1.0 / 3}, {2, 0, 2.0}, {0, 1, 0}, {5, -4, 5.0},
      {999'999, 2'000'000, 1.0},  // counted as 999,999
  };
  // An enrolled count below one is raised to one, so 2 over 0 gives 2.0 and 5 over -4 gives 5.0.
  // The ratio itself is not capped at 1.
  for (const auto& r : ratios) {
    EXPECT_DOUBLE_EQ(petitionRatio(r.signatures, r.enrolled), r.ratio)
        << r.signatures << "/" << r.enrolled;
  }
  // Days are rounded up: one millisecond ahead is already 1 day, and a day plus one millisecond is
  // 2. A moment that is past, or exactly now, gives 0, as does an expiry of 0.
  const std::pair<qint64, qint64> days[] = {
      {0, 0}, {kNow - 1, 0}, {kNow, 0}, {kNow + 1, 1}, {kNow + kDay, 1}, {kNow + kDay + 1, 2},
  };
  for (const auto& [expires, left] : days) EXPECT_EQ(daysLeft(expires, kNow), left) << expires;
  // Both thresholds are inclusive and are tested on the exact ratio, not on the rounded percentage
  // the card shows.
  EXPECT_EQ(tierOf(0.32), Tier::below);
  EXPECT_EQ(tierOf(0.33), Tier::poll);
  EXPECT_EQ(tierOf(2.0 / 3), Tier::poll);  // 67 % shown, short of the supermajority
  EXPECT_EQ(tierOf(0.67), Tier::flip);

  // Enrolled missing from the reply counts as one: above 100 % in the text.
  const auto card = PetitionCard::from(
      Json{{"petition_id", "PET-1"}, {"signature_count", 2}, {"created_by", "MOX-0123456789ABCDEF0"}},
      1, kNow);
  EXPECT_EQ(card.percent, "200%");
  EXPECT_TRUE(card.deactivate);  // no direction: a deactivation
  EXPECT_EQ(card.title, "Untitled");
  // No expiry in the reply is treated as 0, which lies in the past.
  EXPECT_EQ(card.daysLeft, 0);
  EXPECT_EQ(card.createdBy, "MOX-012345…BCDEF0");
  EXPECT_FALSE(PetitionCard::from(Json{{"direction", "reactivate"}}, 1, kNow).deactivate);
}

TEST(GovernancePetitions, ActiveProtocolsAndTheirFirstOpenPetition) {
  const std::map<QString, QString> live = {{"mox_enclave", "1"},      {"mox_login", "1"},
                                           {"balance_privacy", "true"}, {"nfc_id", "1.0"},
                                           {"mox_request", "0"},      {"merit_pool", "1"}};
  const std::vector<Json> petitions = {
      // Without a direction: shown as a deactivation card, not counted for the row.
      {{"petition_id", "PET-0"}, {"param_key", "mox_login"}, {"status", "open"}},
      {{"petition_id", "PET-1"},
       {"param_key", "mox_enclave"},
       {"direction", "deactivate"},
       {"status", "open"},
       {"signature_count", 1}},
      {{"petition_id", "PET-2"},
       {"param_key", "mox_enclave"},
       {"direction", "deactivate"},
       {"status", "open"},
       {"signature_count", 2}},
      // Open but without an id: the row offers to start one.
      {{"param_key", "merit_pool"}, {"direction", "deactivate"}, {"status", "open"}},
  };
  // The rows do not follow the map, whose key order would put merit_pool first. The last argument
  // is the enrolled count that signatures are measured against.
  const auto rows = activeProtocols(live, petitions, 3);
  ASSERT_EQ(rows.size(), 3u);  // "true" and "1.0" are not "1"
  EXPECT_EQ(rows[0].title, "MOX Enclave");
  EXPECT_TRUE(rows[0].petitionOpen);
  // Two deactivations are open for this protocol; the first in the list wins, and its single
  // signature gives the 1 / 3 below.
  EXPECT_EQ(rows[0].petitionId, "PET-1");
  EXPECT_EQ(rows[0].progress, "33%  (1 / 3)");
  EXPECT_EQ(rows[1].title, "MOX Login");
  // PET-0 is open for this key, but it names no direction and so does not count.
  EXPECT_FALSE(rows[1].petitionOpen);
  EXPECT_EQ(rows[2].title, "Citizen Merit Pool");
  EXPECT_TRUE(rows[2].petitionOpen);
  EXPECT_FALSE(rows[2].petitionId);
  EXPECT_TRUE(activeProtocols({}, {}, 1).empty());
}

TEST(GovernanceConstitution, ProtocolStatesAndSettingValues) {
  // Only the forum's switch makes a row ACTIVE; other rows show only a vote.
  const std::map<QString, QString> live = {{"mox_enclave", "1"},
                                           {"mox_login", "1"},
                                           {"poll_retention_days", "30"},
                                           {"tx_fee_rate", "0.001"},
                                           {"quorum_threshold", ""}};
  const auto protocols = protocolItems(live, {QStringLiteral("mox_login"), QStringLiteral("mox_enclave")});
  // The rows come from a fixed list, not from the live values: nine here and 24 settings below,
  // though the map holds only five keys. Adding a protocol or a setting changes these counts.
  ASSERT_EQ(protocols.size(), 9u);
  const auto state = [&](const char* tag) {
    for (const auto& p : protocols) {
      if (p.tag == QLatin1String(tag)) return p.state;
    }
    return ProtocolState::dormant;
  };
  // This protocol is also in the list being voted on, yet its live "1" takes precedence. mox_login
  // is live as well but shows only its vote.
  EXPECT_EQ(state("mox_enclave"), ProtocolState::active);
  EXPECT_EQ(state("mox_login"), ProtocolState::voting);
  EXPECT_EQ(state("nfc_id"), ProtocolState::dormant);
  EXPECT_EQ(protocolItems({}, {})[2].state, ProtocolState::dormant);  // no mox_enclave: dormant

  const auto settings = settingItems(live, {QStringLiteral("tx_fee_rate")});
  ASSERT_EQ(settings.size(), 24u);
  const auto setting = [&](const char* key) {
    for (const auto& s : settings) {
      if (s.key == QLatin1String(key)) return s;
    }
    return SettingItem{};
  };
  // The unit is added for display only; the fee below has none and shows its raw value.
  EXPECT_EQ(setting("poll_retention_days").chip, "30 days");
  EXPECT_EQ(setting("tx_fee_rate").chip, "0.001");
  EXPECT_TRUE(setting("tx_fee_rate").voting);
  EXPECT_EQ(setting("quorum_threshold").chip, "");  // empty: no chip
  EXPECT_EQ(setting("release_enforce_mode").chip, "");
  // The choices are there even though the live values do not hold this key.
  EXPECT_EQ(setting("min_poll_duration").options,
            QStringList({"720", "1440", "2880", "4320"}));
}

}  // namespace
}  // namespace mox::screens::gov
