// What the Justice page's cards show for the rows the node sends: the defaults of a row that
// lacks fields, which actions a role and a vote leave, verdict words, amounts, cut case ids and
// time left.

#include <gtest/gtest.h>

#include "governance/justice_view.h"

namespace mox::screens::justice {
namespace {

using json::Json;

// A fixed present, passed to each card, so the time left comes out the same on each run.
constexpr qint64 kNow = 1'700'000'000'000;

// The lookup the cards are given. The question mark shows that a name went through it: a card that
// printed the bare ID would fail the comparison.
QString named(const QString& id) {
  return id == QLatin1String("MOX-BB00000000000002") ? QStringLiteral("Bob")
                                                     : QStringLiteral("?") + id;
}

TEST(JusticeViewTest, ACaseCardOffersWhatItsRoleStatusAndVoteAllow) {
  // One row from the node and what its card must show. An empty optional means that the card
  // leaves that line out.
  struct Case {
    const char* what;
    Json row;
    QString role, status;
    std::optional<QString> timeLeft;
    bool canVote, canExpand;
    std::optional<QString> verdict, myVote;
    bool tally;
  };
  const Json bob = "MOX-BB00000000000002";
  // Voting needs the exact role "juror", an open case and no vote yet: "witness" is labelled Juror
  // but gets no buttons. Expanding the panel also needs total_jurors above 0. The tally depends on
  // that count alone, so the decided plaintiff's case shows it too. An open row without expires_at
  // reads "Closing", while kNow + 7'200'000 ms reads "2h left"; a closed one shows no time.
  const Case cases[] = {
      {"bare row", Json::object(), "Plaintiff", "OPEN", QStringLiteral("Closing"), false, false,
       std::nullopt, std::nullopt, false},
      {"defendant",
       {{"role", "defendant"}, {"defendant_id", bob}},
       "Defendant",
       "OPEN",
       QStringLiteral("Closing"),
       false,
       false,
       std::nullopt,
       std::nullopt,
       false},
      {"another role word",
       {{"role", "witness"}},
       "Juror",
       "OPEN",
       QStringLiteral("Closing"),
       false,
       false,
       std::nullopt,
       std::nullopt,
       false},
      {"juror who voted",
       {{"role", "juror"},
        {"my_vote", "dismiss"},
        {"total_jurors", 3},
        {"expires_at", kNow + 7'200'000}},
       "Juror",
       "OPEN",
       QStringLiteral("2h left"),
       false,
       false,
       std::nullopt,
       QStringLiteral("You voted: DISMISS"),
       true},
      {"juror, no panel yet",
       {{"role", "juror"}, {"total_jurors", 0}},
       "Juror",
       "OPEN",
       QStringLiteral("Closing"),
       true,
       false,
       std::nullopt,
       std::nullopt,
       false},
      {"juror, panel seated",
       {{"role", "juror"}, {"total_jurors", 3}},
       "Juror",
       "OPEN",
       QStringLiteral("Closing"),
       true,
       true,
       std::nullopt,
       std::nullopt,
       true},
      {"decided",
       {{"status", "closed"}, {"verdict", "dismiss"}, {"total_jurors", 3}},
       "Plaintiff",
       "CLOSED",
       std::nullopt,
       false,
       false,
       QStringLiteral("VERDICT: DISMISS"),
       std::nullopt,
       true},
      {"unknown verdict",
       {{"status", "closed"}, {"verdict", "no_verdict"}},
       "Plaintiff",
       "CLOSED",
       std::nullopt,
       false,
       false,
       QStringLiteral("VERDICT: NO_VERDICT"),
       std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto card = CaseCard::from(c.row, kNow, named);
    EXPECT_EQ(card.roleChip, c.role);
    EXPECT_EQ(card.statusChip, c.status);
    EXPECT_EQ(card.timeLeft, c.timeLeft);
    EXPECT_EQ(card.canVote, c.canVote);
    EXPECT_EQ(card.canExpand, c.canExpand);
    EXPECT_EQ(card.verdict, c.verdict);
    EXPECT_EQ(card.myVote, c.myVote);
    EXPECT_EQ(card.showsTally(), c.tally);
    // None of the rows above upholds the plaintiff; the one that does is checked after the loop.
    EXPECT_FALSE(card.verdictUpheld);
  }
  const auto upheld = CaseCard::from({{"verdict", "uphold_plaintiff"}}, kNow, named);
  EXPECT_EQ(upheld.verdict, "VERDICT: UPHOLD PLAINTIFF");
  EXPECT_TRUE(upheld.verdictUpheld);
  const auto defendant =
      CaseCard::from({{"role", "defendant"}, {"defendant_id", bob}}, kNow, named);
  EXPECT_EQ(defendant.versus, "vs Bob");
}

TEST(JusticeViewTest, AmountsCaseIdsAndPartiesAsTheCardsWriteThem) {
  // The case card writes all 12 characters of this ID, while the open dispute and the invitation
  // cut theirs to 10: CASE-1234567 becomes CASE-12345.
  const Json row = {{"case_id", "CASE-1234567"},  // 12 characters
                    {"claim_amount", 1'500'000},
                    {"from_id", "MOX-BB00000000000002"},
                    {"to_id", "a1b2c3"},
                    {"expires_at", kNow + 3 * 86'400'000LL}};
  const auto card = CaseCard::from(row, kNow, named);
  EXPECT_EQ(card.title, "Case CASE-1234567");
  // 1'500'000 seeds are shown as 1.50, with two decimals; a row without an amount shows 0.00 and
  // not an empty label.
  EXPECT_EQ(card.claimed, "⟡ 1.50 claimed");
  EXPECT_EQ(CaseCard::from(Json::object(), kNow, named).claimed, "⟡ 0.00 claimed");
  const auto dispute = OpenDisputeCard::from(row, kNow, named);
  EXPECT_EQ(dispute.title, "Case CASE-12345");
  EXPECT_EQ(dispute.parties, "Bob → ?a1b2c3");
  EXPECT_EQ(dispute.amount, "⟡ 1.50");
  EXPECT_EQ(dispute.timeLeft, "3d left");

  // The case expired one millisecond ago, so the line about its expiry is left out. The response
  // window is separate from that and falls back to 48 hours when the row gives none.
  const auto invite = InviteCard::from({{"case_id", "CASE-ABCDEF0123456789"},
                                        {"plaintiff_id", "MOX-BB00000000000002"},
                                        {"defendant_id", "x"},
                                        {"expires_at", kNow - 1}},
                                       kNow, named);
  EXPECT_EQ(invite.title, "Jury Duty — Case CASE-ABCDE");
  EXPECT_EQ(invite.parties, "Bob vs ?x");
  EXPECT_EQ(invite.window, "48h to respond");
  EXPECT_EQ(invite.stake, "⟡ 0.00 at stake");
  EXPECT_FALSE(invite.expires);
  // The expiry line is reckoned from expires_at, three days ahead, and not from the 24-hour
  // response window.
  EXPECT_EQ(
      InviteCard::from({{"expires_at", kNow + 3 * 86'400'000LL}, {"response_window_hours", 24}},
                       kNow, named)
          .expires,
      "Case expires in 3d");

  // Only citizen IDs are looked up, each once, in the order met.
  EXPECT_EQ(partyIds({row,
                      {{"plaintiff_id", "MOX-CC00000000000003"},
                       {"defendant_id", "MOX-BB00000000000002"}}}),
            (QStringList{"MOX-BB00000000000002", "MOX-CC00000000000003"}));
  EXPECT_EQ(fmtVerdict("uphold_plaintiff"), "Uphold Plaintiff");
  // A word that is not known passes through unchanged; the capitals in "VERDICT: NO_VERDICT" are
  // added by the card.
  EXPECT_EQ(fmtVerdict("something"), "something");
}

}  // namespace
}  // namespace mox::screens::justice
