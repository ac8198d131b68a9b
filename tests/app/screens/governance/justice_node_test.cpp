// The Justice page offscreen against the real mox-node, with the app's citizen Alice and two
// others, Bob and Cyd, who act through mox-probe (three enrolled citizens in all, so that each
// case has exactly one juror to draw): a dispute filed against a contact that costs the bond and
// ends in the jury's verdict; jury duty from the invitation to the deciding vote; an invitation
// the node sends again after the next handshake; a disputed trade whose escrow the verdict
// settles; and a node that falls silent.

#ifdef MOX_NODE_EXECUTABLE

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>

#include <csignal>

#include "governance/governance_pages.h"
#include "governance/governance_screen.h"
#include "governance/justice_logic.h"
#include "messaging/contacts_db.h"
#include "messaging/palm_name_engine.h"
#include "platform/file_dialogs.h"
#include "platform/preferences.h"
#include "requests/wallet/requests_fixture.h"
#include "requests/wallet_requests.h"
#include "screens/governance/scripted_justice.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"

namespace mox::requeststest {
namespace {

using screens::GovernanceScreen;
using screens::GovTab;
using screens::JusticeLogic;

// What filing a dispute takes from the plaintiff's spendable balance, in seeds: the first test
// expects exactly this fall, and the trade test expects the same sum back once the verdict upholds
// the plaintiff.
constexpr qint64 kBond = 10 * kCoin;

// Alice acts through the page and the app's own connection, Bob and Cyd through the probe. The
// probe also speaks for Alice where the page plays no part, as when her balance is read or she
// fills an order. The three citizens are static and shared by the suite, while the screen belongs
// to one test.
class JusticeNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
    // Since the same three citizens serve every test, balances are compared with a reading taken
    // earlier in the same test and not with a fixed sum.
    for (auto* c : {&alice, &bob, &cyd}) *c = enrolled();
  }
  void TearDown() override {
    // The screen goes before the base's TearDown, because it was built on services that come from
    // this fixture.
    screen.reset();
    // Set before the base tears the rest down, so that a connection ending there is not taken up
    // again; the pump then lets work still queued in the event loop run out.
    RelayConnector::setSuppressReconnect(true);
    pump(200ms);
    RequestsNodeFixture::TearDown();
  }

  // The governance tab, on its Justice page, once both lists have loaded.
  GovernanceScreen* open() {
    // Assigning over a live screen would build the new one before the old one is destroyed, so a
    // test that opens the page twice calls screen.reset() first.
    screen =
        std::make_unique<GovernanceScreen>(alice.id, screens::GovernanceServices::real(services()));
    // The contact picker, the verdict dialog and the notices are looked up under this screen, so
    // it has to be the host before a test opens one.
    ui::setModalHost(screen.get());
    screen->resize(1280, 720);
    screen->show();
    settle();
    return screen.get();
  }
  JusticeLogic* justice() const { return screen->logic()->justice(); }
  QWidget* page() const { return screen->page(GovTab::justice); }
  // Waits until neither list is loading any more. That says a load has ended, not that it
  // succeeded. On a timeout the node's output is printed and the test goes on, since this is an
  // EXPECT.
  void settle() const {
    EXPECT_TRUE(
        pumpUntil([&] { return !justice()->loadingCases() && !justice()->loadingDisputes(); }, 30s))
        << output();
  }
  template <class W>
  W* find(const QString& name) const {
    // A missing widget is reported by its name, and null is still returned.
    auto* found = page()->findChild<W*>(name);
    EXPECT_TRUE(found) << name.toStdString();
    return found;
  }
  // The case card of `caseId`, once the page shows one.
  QWidget* caseCard(const std::string& caseId, std::chrono::milliseconds limit = 20s) const {
    // Null after the limit is a plain answer and not a failure of the test, so callers that need
    // the card assert it themselves.
    QWidget* card = nullptr;
    pumpUntil(
        [&] {
          // The cards share one object name, so the caseId property tells them apart.
          for (auto* c : page()->findChildren<QWidget*>("caseCard")) {
            if (c->property("caseId").toString().toStdString() == caseId) card = c;
          }
          return card != nullptr;
        },
        limit);
    return card;
  }
  // A case card is drawn again whenever its row or a name changes: each look is a fresh one.
  QString caseLabel(const std::string& caseId, const char* name) const {
    // A missing card or label gives an empty string, so a comparison inside pumpUntil just stays
    // false until the card has been drawn again.
    return labelIn(caseCard(caseId, 1s), name);
  }
  QPushButton* caseButton(const std::string& caseId, const char* name) const {
    // Null can mean no such button or no card at all. A test that expects a button to be absent
    // therefore first asserts that the card is there.
    auto* card = caseCard(caseId, 1s);
    return card ? card->findChild<QPushButton*>(QString::fromUtf8(name)) : nullptr;
  }
  static QString labelIn(QWidget* in, const char* name) {
    auto* label = in ? in->findChild<QLabel*>(QString::fromUtf8(name)) : nullptr;
    return label ? label->text() : QString();
  }
  QString notice() const {
    auto* n = ui::Notice::current(screen.get());
    return n ? n->text() : QString();
  }
  // Sends one frame in the citizen's name and has the probe listen until a frame of the reply type
  // comes. The last frame of that type is returned, or a null Json when none came.
  Json probeOne(const Citizen& who, const Json& frame, const std::string& reply) {
    const auto found = ofType(
        probe(who, {"--wait", "10000", "--until", reply, "--send", json::compact(frame)}), reply);
    return found.empty() ? Json() : found.back();
  }
  qint64 spendable(const Citizen& who) {
    const Json reply = probeOne(who, Json{{"type", "BALANCE_QUERY"}}, "MOX_BALANCE_RESULT");
    // The fallback is -1 and not 0, so a reply without the field cannot pass for an empty balance.
    return json::getInt(reply, "spendable_seeds", -1);
  }
  // Cyd, the only citizen left to draw, sits on the case and votes.
  void cydJudges(const std::string& caseId, const char* verdict) {
    EXPECT_EQ(
        probeOne(
            cyd,
            Json{{"type", "JUSTICE_JUROR_RESPOND"}, {"case_id", caseId}, {"response", "accept"}},
            "JUSTICE_JUROR_RESPONSE_RESULT")["success"],
        true);
    // One vote already reaches the verdict, because a case between the two others leaves Cyd as
    // the whole jury. The seat has to be accepted first, which is why the two frames go out in
    // this order.
    EXPECT_EQ(
        probeOne(cyd, Json{{"type", "JUSTICE_VOTE"}, {"case_id", caseId}, {"verdict", verdict}},
                 "JUSTICE_VOTE_RECORDED")["verdict_reached"],
        true);
  }
  // The name is worked out from the ID alone. The cards are expected to show it even in the first
  // test, where Alice's contacts hold Bob as Bobby.
  static QString palmName(const Citizen& c) { return sdk::PalmNameEngine::fallbackName(c.id); }

  static inline Citizen alice, bob, cyd;
  std::unique_ptr<GovernanceScreen> screen;
};

TEST_F(JusticeNodeTest, ADisputeAgainstAContactCostsTheBondAndEndsInTheVerdict) {
  signInWithWallet(alice);
  run(sdk::ContactsDb::recordInteraction(QStringLiteral("Bobby"), bob.id));
  // Read before filing, so that the difference measured afterwards is the bond and nothing else.
  const qint64 before = spendable(alice);
  open();

  // Bob, picked from the contacts by his nickname.
  QTest::mouseClick(find<QPushButton>("disputeContacts"), Qt::LeftButton);
  ui::Sheet* picker = nullptr;
  ASSERT_TRUE(
      pumpUntil([&] { return (picker = screen->findChild<ui::Sheet*>("contactPickerLayer")); }));
  // Typed in capitals although the contact is saved as "Bobby": the search has to ignore case and
  // match part of a name, which leaves one row.
  QTest::keyClicks(picker->findChild<QLineEdit*>("contactSearch"), QStringLiteral("BOB"));
  auto* list = picker->findChild<QListWidget*>("contactList");
  ASSERT_EQ(list->count(), 1);
  EXPECT_TRUE(list->item(0)->text().startsWith("Bobby\n"));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualItemRect(list->item(0)).center());
  // The choice reaches the form through the event loop, so the field is polled and not read
  // straight after the click.
  ASSERT_TRUE(pumpUntil([&] { return find<QLineEdit>("disputeDefendant")->text() == bob.id; }));

  auto* description = find<QPlainTextEdit>("disputeDescription");
  description->setFocus();
  QTest::keyClicks(description,
                   QStringLiteral("I paid for a bicycle on the market and nothing came."));
  // The sentence has 52 characters, two more than the minimum, so the same text can be filed
  // further down.
  EXPECT_EQ(labelIn(page(), "disputeCounter"), "52/50 minimum");

  // The app again: what was typed is back.
  screen.reset();
  // The new screen shares no widget with the old one, so the text can only come from the saved
  // drafts, the same ones that must be gone after filing.
  open();
  EXPECT_EQ(find<QLineEdit>("disputeDefendant")->text(), bob.id);
  // Looked up again, because the earlier pointer died with the first screen.
  description = find<QPlainTextEdit>("disputeDescription");
  EXPECT_EQ(description->toPlainText(), "I paid for a bicycle on the market and nothing came.");

  // Two photos, one of them large, made to fit what the node takes.
  auto dialogs = std::make_shared<platform::FakeFileDialogs>();
  platform::ScopedFileDialogs seat(dialogs);
  // Random pixels hardly compress, so this picture stays large in whatever format it is encoded
  // and really has to be reduced. A plain fill of the same size would shrink to almost nothing.
  QImage noise(1800, 1400, QImage::Format_RGB32);
  for (int y = 0; y < noise.height(); ++y) {
    auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
    for (int x = 0; x < noise.width(); ++x) line[x] = QRandomGenerator::global()->generate();
  }
  QImage small(200, 150, QImage::Format_RGB32);
  small.fill(Qt::darkCyan);
  dialogs->picks = {
      platform::PickedFile{"receipt.bmp", screens::testing::pictureFile(noise, "BMP")},
      platform::PickedFile{"chat.png", screens::testing::pictureFile(small, "PNG")}};
  // A photo is added some time after the click, so each round waits for the count to reach i
  // before the next pick is asked for.
  for (int i = 1; i <= 2; ++i) {
    find<QPushButton>("disputeAddPhoto")->click();
    ASSERT_TRUE(pumpUntil([&] { return justice()->photos().size() == std::size_t(i); }, 20s));
  }

  description->setFocus();
  QTest::keyClick(description, Qt::Key_Return);  // Enter files
  ASSERT_TRUE(pumpUntil(
      [&] {
        return labelIn(page(), "disputeResultText") == "Dispute filed. Jurors have been notified.";
      },
      20s))
      << output();
  EXPECT_TRUE(find<QLineEdit>("disputeDefendant")->text().isEmpty());
  // Filing clears the drafts along with the fields; a draft left behind would fill the form with
  // an already filed dispute at the next start.
  for (const QString& key : {JusticeLogic::kDraftDefendant, JusticeLogic::kDraftDescription,
                             JusticeLogic::kDraftEvidenceHash}) {
    EXPECT_FALSE(platform::Preferences::contains(key)) << key.toStdString();
  }
  EXPECT_EQ(spendable(alice), before - kBond);

  ASSERT_TRUE(pumpUntil([&] { return !justice()->cases().empty(); }, 20s));
  const Json filed = justice()->cases().front();
  const std::string caseId = filed["case_id"];
  // Both pictures are counted in the node's own row, so the large one got through as well.
  EXPECT_EQ(filed["evidence_image_count"], 2);
  EXPECT_EQ(filed["memo"], "I paid for a bicycle on the market and nothing came.");
  ASSERT_TRUE(caseCard(caseId));
  // Polled, because the name may arrive after the card has been drawn.
  EXPECT_TRUE(pumpUntil([&] { return caseLabel(caseId, "caseVersus") == "vs " + palmName(bob); }));
  EXPECT_EQ(caseLabel(caseId, "caseRole"), "Plaintiff");
  EXPECT_EQ(caseLabel(caseId, "caseStatus"), "OPEN");
  EXPECT_FALSE(caseButton(caseId, "caseVoteUphold"));

  cydJudges(caseId, "dismiss");
  // The node's case update reloads the cases.
  ASSERT_TRUE(
      pumpUntil([&] { return caseLabel(caseId, "caseVerdict") == "VERDICT: DISMISS"; }, 20s))
      << output();
  EXPECT_EQ(caseLabel(caseId, "caseStatus"), "CLOSED");
}

TEST_F(JusticeNodeTest, JuryDutyFromTheInvitationToTheDecidingVote) {
  signInWithWallet(alice);
  open();
  // With Bob as plaintiff and Cyd as defendant, Alice is the one citizen left to draw, so the
  // invitation must come to her.
  const Json opened = probeOne(bob,
                               Json{{"type", "JUSTICE_DISPUTE_OPEN"},
                                    {"defendant_id", cyd.sid()},
                                    {"memo", "Cyd sold me a broken lamp and will not answer."}},
                               "JUSTICE_DISPUTE_OPENED");
  ASSERT_EQ(opened["success"], true) << opened;
  const std::string caseId = opened["case_id"];
  ASSERT_TRUE(pumpUntil([&] { return page()->findChild<QWidget*>("inviteCard") != nullptr; }, 20s));
  EXPECT_TRUE(pumpUntil([&] {
    return labelIn(page()->findChild<QWidget*>("inviteCard"), "inviteParties") ==
           palmName(bob) + " vs " + palmName(cyd);
  }));
  EXPECT_EQ(labelIn(page()->findChild<QWidget*>("inviteCard"), "inviteWindow"), "48h to respond");

  // The same invitation again (as after a reconnection) adds nothing.
  const Json again = justice()->juryInvites().front();
  // Feeds the stored invitation back into the stream the page listens to. That nothing is added
  // cannot be waited for, so a short pump gives a second card time to appear before the cards are
  // counted.
  RelayConnector::streams().jurorInviteStream(again);
  pump(100ms);
  EXPECT_EQ(page()->findChildren<QWidget*>("inviteCard").size(), 1);

  QTest::mouseClick(
      page()->findChild<QWidget*>("inviteCard")->findChild<QPushButton*>("inviteAccept"),
      Qt::LeftButton);
  ASSERT_TRUE(
      pumpUntil([&] { return notice() == "Jury duty accepted — you are now a juror."; }, 20s));
  ASSERT_TRUE(caseCard(caseId));
  // Accepting turns the invitation into a case: its card leaves the page and a case card with the
  // juror's role takes its place.
  EXPECT_FALSE(page()->findChild<QWidget*>("inviteCard"));
  EXPECT_EQ(caseLabel(caseId, "caseRole"), "Juror");
  ASSERT_TRUE(caseButton(caseId, "caseVoteDismiss"));
  // The button on the card opens a dialog, and the verdict is given with the dialog's own button.
  QTest::mouseClick(caseButton(caseId, "caseVoteUphold"), Qt::LeftButton);
  ui::Sheet* dialog = nullptr;
  ASSERT_TRUE(
      pumpUntil([&] { return (dialog = screen->findChild<ui::Sheet*>("verdictDialogLayer")); }));
  QTest::mouseClick(dialog->findChild<QPushButton*>("verdictUphold"), Qt::LeftButton);
  // Alice is the only juror, so her vote closes the case and the notice names the verdict at once.
  ASSERT_TRUE(pumpUntil([&] { return notice() == "Verdict reached: Uphold Plaintiff"; }, 20s))
      << output();
  EXPECT_TRUE(pumpUntil(
      [&] { return caseLabel(caseId, "caseVerdict") == "VERDICT: UPHOLD PLAINTIFF"; }, 20s));
  EXPECT_EQ(caseLabel(caseId, "caseMyVote"), "You voted: UPHOLD PLAINTIFF");
}

TEST_F(JusticeNodeTest, AnUnansweredInvitationIsBackAfterTheNextHandshake) {
  signInWithWallet(alice);
  open();
  const Json opened =
      probeOne(bob,
               Json{{"type", "JUSTICE_DISPUTE_OPEN"},
                    {"defendant_id", cyd.sid()},
                    {"memo", "A second quarrel between Bob and Cyd, left unanswered."}},
               "JUSTICE_DISPUTE_OPENED");
  ASSERT_EQ(opened["success"], true) << opened;
  // The invitation must have arrived once before the restart; otherwise the test would show a
  // first delivery and not a repeated one.
  ASSERT_TRUE(pumpUntil([&] { return !justice()->juryInvites().empty(); }, 20s));

  // The app closes and starts again: a new tab, and a new connection to the node.
  screen.reset();
  // A new screen alone would keep the old connection and bring no handshake, so the connection is
  // closed too.
  run(RelayConnector::disconnect());
  open();
  // The page starts without the invitation, so the card below can only come from the new
  // connection. The screen is opened before connecting so that it is already listening when the
  // node sends it.
  EXPECT_TRUE(justice()->juryInvites().empty());
  ASSERT_TRUE(run(RelayConnector::connect())) << output();
  ASSERT_TRUE(pumpUntil([&] { return page()->findChild<QWidget*>("inviteCard") != nullptr; }, 20s))
      << output();
  EXPECT_EQ(justice()->juryInvites().front()["case_id"], opened["case_id"]);
}

TEST_F(JusticeNodeTest, ADisputedTradeIsAlicesCaseAndTheVerdictSettlesItsEscrow) {
  signInWithWallet(alice);
  // A random ID keeps this order apart from others the node may hold.
  const std::string orderId = "ORD-" + crypto::randomHex(6);
  ASSERT_EQ(probeOne(bob,
                     Json{{"type", "EXCHANGE_LIST_ORDER"},
                          {"order_id", orderId},
                          {"mox_amount", 20 * kCoin},
                          {"currency_code", "OTC"}},
                     "EXCHANGE_ORDER_LISTED")["success"],
            true);
  ASSERT_EQ(probeOne(alice, Json{{"type", "EXCHANGE_FILL_ORDER"}, {"order_id", orderId}},
                     "EXCHANGE_ORDER_FILLED")["success"],
            true);
  // Alice filled Bob's order, so disputing the delivery makes her the plaintiff of a case without
  // using the page's form.
  const Json raised = probeOne(alice,
                               Json{{"type", "EXCHANGE_CONFIRM_DELIVERY"},
                                    {"order_id", orderId},
                                    {"confirmation_type", "DISPUTE"}},
                               "EXCHANGE_DISPUTE_RAISED");
  ASSERT_EQ(raised["success"], true) << raised;
  const std::string caseId = raised["case_id"];
  // Read after the dispute was raised, when the bond is already gone from the balance. That is why
  // the final sum adds the bond back.
  const qint64 before = spendable(alice);
  open();
  ASSERT_TRUE(caseCard(caseId));
  EXPECT_EQ(caseLabel(caseId, "caseRole"), "Plaintiff");
  EXPECT_EQ(caseLabel(caseId, "caseClaim"), "⟡ 20.00 claimed");

  cydJudges(caseId, "uphold_plaintiff");
  ASSERT_TRUE(pumpUntil(
      [&] { return caseLabel(caseId, "caseVerdict") == "VERDICT: UPHOLD PLAINTIFF"; }, 20s));
  // Upheld: the bond back and the escrow, less the exchange's fee, Alice's.
  EXPECT_EQ(spendable(alice), before + kBond + 20 * kCoin - 20 * kCoin / 100);
}

TEST_F(JusticeNodeTest, ASilentNodeKeepsTheListsAndSaysSo) {
  signInWithWallet(alice);
  // Bob's dispute names Alice: she follows it, without a vote.
  const Json opened =
      probeOne(bob,
               Json{{"type", "JUSTICE_DISPUTE_OPEN"},
                    {"defendant_id", alice.sid()},
                    {"memo", "Alice promised a delivery last week that never came."}},
               "JUSTICE_DISPUTE_OPENED");
  ASSERT_EQ(opened["success"], true) << opened;
  open();
  const std::string caseId = opened["case_id"];
  ASSERT_TRUE(caseCard(caseId));
  EXPECT_EQ(caseLabel(caseId, "caseRole"), "Defendant");
  EXPECT_FALSE(caseButton(caseId, "caseVoteUphold"));
  EXPECT_FALSE(caseButton(caseId, "caseExpandPanel"));
  // Counted now and compared later, so the test does not depend on how many other cases Alice
  // already has.
  const auto shown = page()->findChildren<QWidget*>("caseCard").size();
  auto* banner = find<QWidget>("justiceSilent");
  EXPECT_FALSE(banner->isVisible());

  // SIGSTOP freezes the process but leaves its connection open, so requests go unanswered instead
  // of being refused.
  node->signal(SIGSTOP);
  screen->refreshShown();
  const bool silent = pumpUntil([&] { return justice()->relaySilent(); }, 25s);
  // The node is woken before the result is asserted: a failed ASSERT returns at once and would
  // leave it frozen for the teardown.
  node->signal(SIGCONT);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(labelIn(banner, "justiceSilentText"), "No response from relay");
  // The failed refresh must leave the earlier rows in place and not empty the list.
  EXPECT_EQ(page()->findChildren<QWidget*>("caseCard").size(), shown);
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
