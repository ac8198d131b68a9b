// The dispatcher's reading of what the node pushes: which cue plays, which banner says what,
// what a transfer or a message the intake filed announces, and how an issuance claim reports.

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "shell/inbound_dispatcher.h"
#include "shell/main_shell_logic.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using Kind = BannerRequest::Kind;

class InboundDispatcherTest : public mox::testing::WidgetFixture {
 protected:
  void SetUp() override {
    WidgetFixture::SetUp();
    DispatchServices s;
    s.playCue = [this](sdk::MoxVoice cue) { cues.push_back(cue); };
    s.notifyTransfer = [this](qint64 seeds, QString sender, QString hash) -> QCoro::Task<void> {
      // The sender and the hash go in through one two-argument call, which fills %2 and %3 in a
      // single pass, so a percent sign inside the sender is not taken for a place marker.
      notifications << QStringLiteral("transfer %1 %2 %3").arg(seeds).arg(sender, hash);
      co_return;
    };
    s.notifyMessage = [this](QString sender, QString body) -> QCoro::Task<void> {
      notifications << QStringLiteral("message %1 %2").arg(sender, body);
      co_return;
    };
    // The reply is read when the claim runs, so a test sets claimReply before each claim; left
    // empty, it stands for a node that gave no answer.
    s.claimIssuance = [this](QStringList epochs) -> QCoro::Task<std::optional<Json>> {
      claimed = epochs;
      co_return claimReply;
    };
    // This shell is never started. The tests use it only for its selected tab and its unread
    // count, so empty services are enough.
    shell = std::make_unique<MainShellLogic>(ShellServices{});
    dispatcher = new InboundDispatcher(shell.get(), std::move(s));
    // Emitted and received on the same thread, the signal runs the lambda directly, so the list is
    // already filled when onNotice returns.
    QObject::connect(dispatcher, &InboundDispatcher::banner, dispatcher,
                     [this](const BannerRequest& b) { banners.push_back(b); });
  }

  // The one banner a notice raised (fails the test when there is not exactly one).
  BannerRequest only(const Json& notice) {
    // Earlier banners are dropped first, so the count below belongs to this notice alone.
    banners.clear();
    dispatcher->onNotice(notice);
    EXPECT_EQ(banners.size(), 1u) << notice;
    // A gtest ASSERT cannot be used in a function that returns a value, so the check above lets
    // the code run on. The blank request keeps back() from being called on an empty vector.
    return banners.empty() ? BannerRequest{} : banners.back();
  }

  std::unique_ptr<MainShellLogic> shell;
  InboundDispatcher* dispatcher = nullptr;
  std::vector<sdk::MoxVoice> cues;
  std::vector<BannerRequest> banners;
  QStringList notifications;
  QStringList claimed;
  std::optional<Json> claimReply;
};

TEST_F(InboundDispatcherTest, NoticesBecomeTheirBanners) {
  struct Case {
    Json notice;
    QString title;
    QString text;
  };
  // Two units meet here. A mox_amount is in whole MOX: 2.5 reads "2.50", while 0.25, being below
  // one, gets six decimals. A claim_amount is in seeds, a million to the MOX: 2'500'000 reads
  // "2.50 MOX" and 750 stays "750 seeds". A long ID keeps its first ten and last four characters,
  // a short one stays whole, and an absent description or group name gets a general word.
  const std::vector<Case> cases = {
      {{{"type", "EXCHANGE_ESCROW_LOCKED"}, {"mox_amount", 2.5}}, "MOX Shield",
       "–2.50 MOX locked"},
      {{{"type", "EXCHANGE_ORDER_FILLED_NOTIFY"}, {"mox_amount", 0.25}}, "MOX Shield",
       "0.250000 MOX ready — deliver: your order"},
      {{{"type", "EXCHANGE_ORDER_FILLED_NOTIFY"}, {"mox_amount", 3}, {"asking_description", "a bike"}},
       "MOX Shield", "3.00 MOX ready — deliver: a bike"},
      {{{"type", "JUSTICE_JUROR_INVITE"}, {"case_id", "CASE-1"}, {"claim_amount", 2'500'000}},
       "Justice Council", "Jury duty — 2.50 MOX case awaits"},
      {{{"type", "JUSTICE_JUROR_INVITE"}, {"case_id", "CASE-2"}, {"claim_amount", 750}},
       "Justice Council", "Jury duty — 750 seeds case awaits"},
      {{{"type", "GUARDIAN_INVITE"}, {"citizen_id", "MOX-0123456789ABCDEF"}}, "Guardian Request",
       "MOX-012345…CDEF nominated you as guardian"},
      {{{"type", "GUARDIAN_APPROVAL_REQUEST"}, {"citizen_id", "MOX-SHORT"}}, "Guardian Recovery",
       "MOX-SHORT needs your approval to recover account"},
      {{{"type", "GUARDIAN_RECOVERY_COMPLETE"}}, "Recovery Approved",
       "Your account has been restored on this device"},
      {{{"type", "GROUP_INVITE"}, {"group_name", "Gardeners"}}, "Group Invite",
       " added you to Gardeners"},
      {{{"type", "GROUP_INVITE"}, {"invited_by", "MOX-AB"}}, "Group Invite",
       "MOX-AB added you to a group"},
  };
  for (const auto& c : cases) {
    // The notice is printed with each failed check, since the rows share these lines and would
    // otherwise look alike.
    const BannerRequest b = only(c.notice);
    EXPECT_EQ(b.kind, Kind::notice) << c.notice;
    EXPECT_EQ(b.title, c.title) << c.notice;
    EXPECT_EQ(b.text, c.text) << c.notice;
  }
}

TEST_F(InboundDispatcherTest, IssuanceAmountsAndWhatRaisesNothing) {
  // A whole number of MOX is written without decimals here, 3'000'000 seeds as "3 MOX", whereas
  // 1'500'000 further down gives "1.50 MOX". The epoch IDs must come through in their order, as a
  // claim is made with them.
  BannerRequest b = only({{"type", "ISSUANCE_AVAILABLE"},
                          {"amount_seeds", 3'000'000},
                          {"epoch_ids", {"e1", "e2"}}});
  EXPECT_EQ(b.kind, Kind::issuance);
  EXPECT_EQ(b.text, "3 MOX");
  EXPECT_EQ(b.epochIds, QStringList({"e1", "e2"}));
  b = only({{"type", "ISSUANCE_AVAILABLE"}, {"amount_seeds", 1'500'000}, {"epoch_ids", {"e"}}});
  EXPECT_EQ(b.text, "1.50 MOX");

  banners.clear();
  // These go straight to onNotice, because only() would demand a banner from each. They are known
  // types with a needed field absent, zero or of the wrong kind, and types that have no banner.
  for (const Json& quiet : std::vector<Json>{
           {{"type", "ISSUANCE_AVAILABLE"}, {"amount_seeds", 3'000'000}},  // no epochs
           {{"type", "EXCHANGE_ESCROW_LOCKED"}, {"mox_amount", 0}},
           {{"type", "JUSTICE_JUROR_INVITE"}, {"claim_amount", 5}},  // no case
           {{"type", "GUARDIAN_INVITE"}},
           {{"type", "CALL_INVITE"}},
           {{"type", "SOMETHING_NEW"}},
           // A field of the wrong kind ends that notice only.
           {{"type", "GUARDIAN_INVITE"}, {"citizen_id", 42}},
       }) {
    dispatcher->onNotice(quiet);
  }
  EXPECT_TRUE(banners.empty());
  // Sent after the notice whose citizen_id is a number, this shows that the dispatcher still
  // handles the next one.
  b = only({{"type", "GUARDIAN_RECOVERY_COMPLETE"}});
  EXPECT_EQ(b.title, "Recovery Approved");
}

TEST_F(InboundDispatcherTest, EachNoticeTypePlaysItsCue) {
  // Each notice carries nothing but its type, so the cue cannot depend on any other field.
  for (const char* type : {"MOX_TRANSFER_RECEIVED", "MESSAGE_INCOMING", "GROUP_MESSAGE_INCOMING",
                           "ENCLAVE_NEW_POST", "ENCLAVE_NEW_REPLY", "EXCHANGE_ORDER_FILLED_NOTIFY",
                           "GUARDIAN_INVITE", "CALL_ENDED"}) {
    dispatcher->onNotice({{"type", type}});
  }
  using V = sdk::MoxVoice;
  // Eight notices give six cues: a post and a reply share the enclave cue, and GUARDIAN_INVITE and
  // CALL_ENDED play none. Comparing whole vectors checks the order as well.
  EXPECT_EQ(cues, (std::vector<V>{V::transferReceived, V::message, V::groupMessage, V::enclave,
                                  V::enclave, V::exchangeFilled}));
}

TEST_F(InboundDispatcherTest, RecordedTransfersAreAnnouncedWithTheirAmount) {
  // Both come from the Shield, but only the refund adds its reason to the text. The second,
  // 500'000 seeds, is below one MOX and so shows six decimals.
  runTask(dispatcher->onTransferRecorded({"MOX-SHIELD", 2'000'000, "h1", "exchange_refund"}));
  runTask(dispatcher->onTransferRecorded({"MOX-SHIELD", 500'000, "h2", "exchange_release"}));
  runTask(dispatcher->onTransferRecorded({"MOX-0123456789ABCDEF", 12'000'000, "h3", "transfer"}));
  ASSERT_EQ(banners.size(), 3u);
  EXPECT_EQ(banners[0].title, "MOX Shield");
  EXPECT_EQ(banners[0].text, "+2.00 MOX (escrow refunded)");
  EXPECT_EQ(banners[1].text, "+0.500000 MOX");
  EXPECT_EQ(banners[2].text, "+12.00 MOX");
  // The expected title is computed by the same function the dispatcher offers, so the next check
  // is needed to rule out that it merely returns the ID.
  EXPECT_EQ(banners[2].title, InboundDispatcher::displayName("MOX-0123456789ABCDEF"));
  EXPECT_NE(banners[2].title, "MOX-0123456789ABCDEF") << "a palm name, not the bare ID";
  // Index 2 is the third transfer, so the two from the Shield were notified too. The notification
  // gets the raw seeds, not the formatted amount.
  EXPECT_EQ(notifications.at(2), "transfer 12000000 MOX-0123456789ABCDEF h3");
}

TEST_F(InboundDispatcherTest, FiledMessagesRaiseTheBadgeBannerAndNotification) {
  runTask(dispatcher->onMessageFiled({"MOX-0123456789ABCDEF", "m1", "hello", "text", false}));
  // This message and the next have no body, so their banner text has to come from the other
  // fields: a fixed phrase for the sealed one, the type in brackets for the image.
  runTask(dispatcher->onMessageFiled({"MOX-0123456789ABCDEF", "m2", "", "sealed", true}));
  runTask(dispatcher->onMessageFiled({"MOX-0123456789ABCDEF", "m3", "", "image", false}));
  ASSERT_EQ(banners.size(), 3u);
  EXPECT_EQ(banners[0].kind, Kind::message);
  EXPECT_EQ(banners[0].text, "hello");
  EXPECT_EQ(banners[1].text, "🔒 Encrypted message");
  EXPECT_EQ(banners[2].text, "[image]");
  EXPECT_EQ(notifications.at(0), "message MOX-0123456789ABCDEF hello");
  EXPECT_EQ(shell->unread(), 3);

  // Selecting the tab clears the three already counted, and the message filed next must not start
  // the count again.
  shell->selectTab(static_cast<int>(ShellTab::messages));
  runTask(dispatcher->onMessageFiled({"MOX-0123456789ABCDEF", "m4", "again", "text", false}));
  EXPECT_EQ(shell->unread(), 0) << "no badge while the Messages tab shows";
}

TEST_F(InboundDispatcherTest, AClaimReportsWhatWasCreditedOrWhyNot) {
  QSignalSpy outcomes(dispatcher, &InboundDispatcher::claimFinished);
  // The three claims cover the three outcomes: credited seeds give success and an amount, zero
  // credited gives the node's error code, and no reply at all gives a general text.
  claimReply = Json{{"credited_seeds", 2'500'000}};
  runTask(dispatcher->claim({"e1"}));
  claimReply = Json{{"credited_seeds", 0}, {"error", "EPOCH_ALREADY_CLAIMED"}};
  runTask(dispatcher->claim({"e1"}));
  claimReply.reset();
  runTask(dispatcher->claim({"e1"}));
  ASSERT_EQ(outcomes.count(), 3);
  EXPECT_EQ(claimed, QStringList({"e1"}));
  EXPECT_EQ(outcomes[0], (QVariantList{true, QStringLiteral("2.50 MOX claimed from MOX Network")}));
  EXPECT_EQ(outcomes[1], (QVariantList{false, QStringLiteral("EPOCH_ALREADY_CLAIMED")}));
  EXPECT_EQ(outcomes[2], (QVariantList{false, QStringLiteral("Claim failed")}));
}

}  // namespace
}  // namespace mox::screens
