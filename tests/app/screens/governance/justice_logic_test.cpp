// The Justice page's state against a scripted node, over the app's own settings store and file
// dialog seat: the dispute form's refusals and what it sends, evidence photos brought under the
// size limit, drafts that outlive the page and go once filed, lists that keep their rows when
// the node is silent, and the answers to invitations, votes and panel expansions.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <QSignalSpy>

#include "governance/governance_logic.h"
#include "governance/justice_logic.h"
#include "platform/background.h"
#include "platform/file_dialogs.h"
#include "platform/preferences.h"
#include "screens/governance/scripted_governance.h"
#include "screens/governance/scripted_justice.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::waitUntil;
using platform::Preferences;
using testing::kCitizen;
using testing::kNow;
using testing::noResponse;
using testing::ok;
using testing::refused;
using testing::ScriptedGovernance;
using testing::ScriptedJustice;

// The two IDs differ right after "MOX-", which the contact search below relies on: "mox-cc" finds
// only the second, "mox-" finds both.
const QString kBob = QStringLiteral("MOX-BB00000000000002");
const QString kCyd = QStringLiteral("MOX-CC00000000000003");

// Letters without blanks, so trimming leaves the length as it is and a test at the 50-character
// limit counts exactly n.
QString chars(int n) {
  return QString(n, QLatin1Char('d'));
}

// A picture of noise, which compresses badly, as the bytes of a BMP file.
QByteArray noisePicture(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  // The generator is not seeded, so the pixels differ on each run. Tests can check the size, shape
  // and order of the resulting photos, but not fixed bytes.
  auto* random = QRandomGenerator::global();
  for (int y = 0; y < height; ++y) {
    // RGB32 stores each pixel in 32 bits, which is why a row can be filled as quint32 values.
    auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) line[x] = random->generate();
  }
  return testing::pictureFile(image, "BMP");
}

// Runs the page against two scripted services whose replies a test may change between calls. Page
// work runs as background tasks, so a test starts a task through run(), which waits for it and for
// whatever it sets off, and then reads the page's state directly.
class JusticeLogicTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    // The fake is shared with the seat, so a test can go on scripting picks and reading the opened
    // titles while the page uses it.
    dialogs = std::make_shared<platform::FakeFileDialogs>();
    seat = std::make_unique<platform::ScopedFileDialogs>(dialogs);
  }
  void TearDown() override {
    // Taken down in the reverse order of use: the page goes first, while the dialog seat and the
    // app data it works with are still in place.
    governance.reset();
    seat.reset();
    AppDataFixture::TearDown();
  }
  // A started page whose first loads have finished.
  JusticeLogic* started() {
    // The earlier page is destroyed before the next one is built, so whatever the new page knows
    // of it must have come through the settings store. Calling started() twice therefore acts as
    // an app restart.
    governance.reset();
    auto services = gov.services();
    // The local variable hides the fixture's method of the same name, hence the this-> in the
    // argument.
    services.justice = node.services(this->services());
    governance = std::make_unique<GovernanceLogic>(kCitizen, std::move(services));
    // Attached before start(), so a notice raised during the first loads is caught as well.
    notices = std::make_unique<QSignalSpy>(governance->justice(), &JusticeLogic::notice);
    governance->start();
    settle();
    return governance->justice();
  }
  void settle() {
    // Waits until no background task is running. A timeout fails the test but does not stop it, so
    // later expectations may fail along with it.
    EXPECT_TRUE(waitUntil([&] { return platform::Background::running() == 0; }));
  }
  void run(QCoro::Task<void> task) {
    platform::Background::detach(std::move(task), "TEST");
    settle();
  }
  QString lastNotice() const {
    // The spy is not emptied between steps, so this is the latest notice since the page was
    // started, and empty if there has been none.
    return notices->isEmpty() ? QString() : notices->last().at(0).toString();
  }
  void fill(JusticeLogic* j, const QString& defendant, const QString& description,
            const QString& hash = {}) {
    j->setDefendant(defendant);
    j->setDescription(description);
    // Leaving out the hash clears the one from an earlier fill or a restored draft, so each call
    // sets the whole form.
    j->setEvidenceHash(hash);
  }

  ScriptedGovernance gov;
  ScriptedJustice node;
  std::shared_ptr<platform::FakeFileDialogs> dialogs;
  std::unique_ptr<platform::ScopedFileDialogs> seat;
  // Declared after the scripted services and the seat, and so destroyed before them if TearDown
  // has not already reset it.
  std::unique_ptr<GovernanceLogic> governance;
  std::unique_ptr<QSignalSpy> notices;
};

TEST_F(JusticeLogicTest, TheFormRefusesUnderItsFieldsAndSendsTheHashOrTheDescription) {
  struct Case {
    const char* what;
    QString defendant, description, hash;
    std::optional<QString> defendantError, descriptionError;
    QString sentHash;
  };
  const QString fifty = chars(50);
  // The first 64 characters are 'd' and the other 136 are 'e', so the expected hash of 64 'd'
  // shows that the description is cut at 64 and taken from its start.
  const QString long200 = chars(64) + QString(136, QLatin1Char('e'));
  // Both fields are checked in one go, so two errors can show together. The length is that of the
  // trimmed text: 49 letters and four blanks count as 49, and are refused.
  const Case cases[] = {
      {"blank defendant",
       QStringLiteral("   "),
       fifty,
       {},
       QStringLiteral("Enter a transaction ID"),
       std::nullopt,
       {}},
      {"blank defendant and a short description",
       {},
       QStringLiteral("too short"),
       {},
       QStringLiteral("Enter a transaction ID"),
       QStringLiteral("Description must be at least 50 characters (9/50)"),
       {}},
      {"49 characters and blanks",
       kBob,
       chars(49) + QStringLiteral("    "),
       {},
       std::nullopt,
       QStringLiteral("Description must be at least 50 characters (49/50)"),
       {}},
      {"exactly 50, no hash", kBob, fifty, {}, std::nullopt, std::nullopt, fifty},
      {"200 characters, no hash",
       QStringLiteral("  ") + kBob,
       long200,
       {},
       std::nullopt,
       std::nullopt,
       chars(64)},
      {"typed hash", kBob, fifty, QStringLiteral(" abc123 "), std::nullopt, std::nullopt,
       QStringLiteral("abc123")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* j = started();
    // The scripted node outlives each page, so filings of the previous case must be cleared.
    // Drafts of that case come back with the new page, but the fill below replaces them all.
    node.filings.clear();
    fill(j, c.defendant, c.description, c.hash);
    run(j->submitDispute());
    EXPECT_EQ(j->defendantError(), c.defendantError);
    EXPECT_EQ(j->descriptionError(), c.descriptionError);
    if (c.defendantError || c.descriptionError) {
      // A refused form does not reach the node and sets no result; its messages stay with the
      // fields.
      EXPECT_TRUE(node.filings.empty());
      EXPECT_FALSE(j->result());
      continue;
    }
    ASSERT_EQ(node.filings.size(), 1u);
    const Json& sent = node.filings[0];
    // The ID is sent trimmed, also when it was typed with leading blanks.
    EXPECT_EQ(sent["defendant_id"], kBob.toStdString());
    // A typed hash is sent trimmed. Without one, the start of the description stands in for it:
    // all 50 characters of the shorter text, the first 64 of the longer.
    EXPECT_EQ(sent["evidence_hash"], c.sentHash.toStdString());
    EXPECT_EQ(sent["memo"], c.description.trimmed().toStdString());
    // Without photos the key is left out altogether, not sent as an empty list.
    EXPECT_FALSE(sent.contains("evidence_images"));
    EXPECT_EQ(j->result(), JusticeLogic::kFiled);
  }
  // The counter counts the text as typed: 49 characters and blanks read as enough.
  const auto counter = justice::DescriptionCounter::of(chars(49) + QStringLiteral("  "));
  // 49 letters and two blanks give 51 here, while submitting the same text would count 49 and
  // refuse it.
  EXPECT_EQ(counter.text, "51/50 minimum");
  EXPECT_TRUE(counter.enough);
  EXPECT_FALSE(justice::DescriptionCounter::of(chars(49)).enough);
}

TEST_F(JusticeLogicTest, PhotosAreReencodedUnderTheLimitThreeAtMostInTheirOrder) {
  auto* j = started();
  const QByteArray large = noisePicture(1800, 1400);
  // Each opened dialog takes the next pick, and an empty one stands for a cancelled dialog. Four
  // dialogs therefore leave three photos, which is exactly the maximum.
  dialogs->picks = {platform::PickedFile{"a.bmp", large},
                    platform::PickedFile{"b.bmp", noisePicture(300, 200)},
                    std::nullopt,  // cancelled
                    platform::PickedFile{"c.bmp", noisePicture(200, 300)}};
  for (int i = 0; i < 4; ++i) run(j->addPhoto());
  ASSERT_EQ(j->photos().size(), 3u);
  // The dialog was open under the relay's external-activity flag, which is down again.
  EXPECT_EQ(node.activityWhilePicking, std::vector<bool>(4, true));
  EXPECT_FALSE(sdk::RelayConnector::externalActivityOpen());
  // The photo is stored as JPEG although a BMP was picked. Noise of this size compresses badly, so
  // it takes real shrinking to meet the limits on side and bytes.
  const QImage first = QImage::fromData(j->photos()[0], "JPEG");
  ASSERT_FALSE(first.isNull());
  EXPECT_LE(std::max(first.width(), first.height()), JusticeLogic::kPhotoSide);
  EXPECT_LE(j->photos()[0].size(), JusticeLogic::kPhotoBytes);
  EXPECT_GT(first.width(), first.height());  // the shape kept

  // A fourth is refused before any dialog opens.
  const auto opened = dialogs->openTitles.size();
  run(j->addPhoto());
  EXPECT_EQ(lastNotice(), "Maximum 3 evidence photos");
  EXPECT_EQ(dialogs->openTitles.size(), opened);

  // Removing the first sends the other two in their order.
  const QByteArray second = j->photos()[1];
  const QByteArray third = j->photos()[2];
  j->removePhoto(0);
  fill(j, kBob, chars(60));
  run(j->submitDispute());
  ASSERT_EQ(node.filings.size(), 1u);
  // The stored JPEG bytes are sent as Base64 text, without being encoded as a picture again.
  EXPECT_EQ(node.filings[0]["evidence_images"],
            Json::array({second.toBase64().toStdString(), third.toBase64().toStdString()}));
  EXPECT_TRUE(j->photos().empty());  // gone with the filing
}

TEST_F(JusticeLogicTest, APictureThatCannotBeBroughtUnderTheLimitIsRefused) {
  auto* j = started();
  struct Case {
    const char* what;
    std::optional<platform::PickedFile> pick;
    std::optional<QString> failure;
    QString notice;
  };
  // The first file is one byte over the read limit and is no picture either. It gets the size
  // message, so the size is judged before any decoding is tried.
  const Case cases[] = {
      {"beyond what is read",
       platform::PickedFile{"big.bmp", QByteArray(JusticeLogic::kPickReadLimit + 1, 'x')},
       std::nullopt, JusticeLogic::kTooLarge},
      {"not a picture", platform::PickedFile{"notes.txt", QByteArray("just words")}, std::nullopt,
       QStringLiteral("This file is not a picture the app can read")},
      {"the dialog fails", std::nullopt, QStringLiteral("No file dialog on this system"),
       QStringLiteral("No file dialog on this system")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dialogs->picks = {c.pick};
    // Assigned for every case, so a failure scripted for one does not carry over into the next.
    dialogs->openFailure = c.failure;
    run(j->addPhoto());
    EXPECT_TRUE(j->photos().empty());
    EXPECT_EQ(lastNotice(), c.notice);
    // The flag has to come down on every way out, also when the dialog itself fails.
    EXPECT_FALSE(sdk::RelayConnector::externalActivityOpen());
  }
}

TEST_F(JusticeLogicTest, DraftsOutliveThePageUnderTheirKeysAndGoOnceFiled) {
  auto* j = started();
  // The setters alone store the drafts; nothing is submitted before the restart, and the text is
  // still too short to be.
  fill(j, kBob, QStringLiteral("typed before the restart"), QStringLiteral("hash"));
  // The description and the hash sit under each other's names, as stored drafts always did.
  EXPECT_EQ(Preferences::getString(QStringLiteral("draft_justice_defendant_id")), kBob);
  EXPECT_EQ(Preferences::getString(QStringLiteral("draft_justice_evidence_hash")),
            "typed before the restart");
  EXPECT_EQ(Preferences::getString(QStringLiteral("draft_justice_claim_amount")), "hash");

  j = started();  // the app again
  EXPECT_EQ(j->defendant(), kBob);
  EXPECT_EQ(j->description(), "typed before the restart");
  EXPECT_EQ(j->evidenceHash(), "hash");

  // A refusal keeps everything; a filing clears the form and its keys.
  node.filed = refused("INSUFFICIENT_BALANCE_FOR_BOND");
  // The restored text has fewer than 50 characters and would be stopped by the form itself. With
  // 55 the filing reaches the node, so the refusal tested is the node's.
  j->setDescription(chars(55));
  run(j->submitDispute());
  EXPECT_EQ(j->result(), "Your balance does not cover the 10 MOX bond a dispute takes.");
  EXPECT_TRUE(Preferences::contains(QStringLiteral("draft_justice_defendant_id")));
  node.filed = ok();
  const int loads = node.caseLoads;
  // Sent again without refilling, which works only because the refusal left the form as it was.
  run(j->submitDispute());
  EXPECT_EQ(j->result(), JusticeLogic::kFiled);
  EXPECT_TRUE(j->defendant().isEmpty() && j->description().isEmpty() &&
              j->evidenceHash().isEmpty());
  for (const char* key : {"draft_justice_defendant_id", "draft_justice_evidence_hash",
                          "draft_justice_claim_amount"}) {
    // The keys are removed, not stored as empty strings.
    EXPECT_FALSE(Preferences::contains(QString::fromUtf8(key))) << key;
  }
  EXPECT_EQ(node.caseLoads, loads + 1);  // the lists reload
}

TEST_F(JusticeLogicTest, AFilingThatFailsKeepsTheInputAndSaysWhyInPlainWords) {
  struct Case {
    Json reply;
    bool unreachable;
    QString shown;
  };
  // A known code gets its own sentence, a failure without a code the general one. Silence and a
  // failed call are worded apart, and in the last case the call fails even though a successful
  // reply is scripted.
  const Case cases[] = {
      {refused("NO_JURORS_AVAILABLE"), false,
       "No other citizens are available to sit on a jury right now."},
      {Json{{"success", false}}, false, "Submission failed"},
      {noResponse(), false, "No response from relay"},
      {ok(), true, "Could not reach relay — try again"},
  };
  auto* j = started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.toStdString());
    node.filed = c.reply;
    node.unreachable = c.unreachable;
    fill(j, kBob, chars(50));
    run(j->submitDispute());
    EXPECT_EQ(j->result(), c.shown);
    // The flag must drop after every outcome, a failed call included, or the page would go on
    // showing a filing under way.
    EXPECT_FALSE(j->submitting());
    EXPECT_EQ(j->defendant(), kBob);
  }
}

TEST_F(JusticeLogicTest, ASilentNodeKeepsTheListsAndOneNeverHeardSaysSo) {
  node.cases = noResponse("cases");
  node.disputes = noResponse("disputes");
  auto* j = started();
  // Not known is kept apart from empty: no reply has arrived yet, so the page cannot say that
  // there are no cases.
  EXPECT_FALSE(j->casesKnown());
  EXPECT_FALSE(j->disputesKnown());
  EXPECT_TRUE(j->relaySilent());

  const Json row = {
      {"case_id", "CASE-1"}, {"role", "plaintiff"}, {"defendant_id", kBob.toStdString()}};
  node.cases = ok({{"cases", Json::array({row})}});
  node.disputes = ok({{"disputes", Json::array({row})}});
  run(j->refresh());
  EXPECT_FALSE(j->relaySilent());
  ASSERT_EQ(j->cases().size(), 1u);

  node.cases = noResponse("cases");
  // The reply claims success but holds text where the list belongs, so it must not replace the
  // rows already loaded.
  node.disputes = Json{{"success", true}, {"disputes", "not a list"}};
  run(j->refresh());
  EXPECT_TRUE(j->relaySilent());
  EXPECT_EQ(j->cases().size(), 1u);         // silence: kept
  EXPECT_EQ(j->openDisputes().size(), 1u);  // malformed: kept
  node.cases = refused("SENDER_MISMATCH");
  run(j->loadCases());
  // Unlike silence, a refusal empties the list, since the node did reply and gave this citizen no
  // cases.
  EXPECT_TRUE(j->cases().empty());  // a refusal is an answer
}

TEST_F(JusticeLogicTest, AnsweringAnInvitationDropsItOnlyWhenTheNodeTakesTheAnswer) {
  auto* j = started();
  auto& streams = gov.streams;
  const Json invite = {{"case_id", "CASE-7"},
                       {"plaintiff_id", kBob.toStdString()},
                       {"defendant_id", kCyd.toStdString()}};
  // The same invitation arrives twice and is listed once; the names of both parties are also
  // fetched only once.
  streams.jurorInviteStream(invite);
  streams.jurorInviteStream(invite);
  ASSERT_EQ(j->juryInvites().size(), 1u);
  EXPECT_EQ(node.prefetched, (std::vector<QString>{kBob, kCyd}));

  node.responded = refused("NOT_INVITED_OR_ALREADY_RESPONDED");
  run(j->respondJuryDuty(invite, "accept"));
  EXPECT_EQ(lastNotice(), "This invitation was already answered or is no longer open.");
  // After any failed answer the invitation stays, so the citizen can answer it again.
  EXPECT_EQ(j->juryInvites().size(), 1u);
  node.responded = noResponse();
  run(j->respondJuryDuty(invite, "accept"));
  EXPECT_EQ(lastNotice(), "No response from relay");
  // The failed call takes precedence over the scripted reply, which is still the silent one.
  node.unreachable = true;
  run(j->respondJuryDuty(invite, "accept"));
  EXPECT_EQ(lastNotice(), "Could not reach relay — try again");
  EXPECT_EQ(j->juryInvites().size(), 1u);

  node.unreachable = false;
  node.responded = ok();
  // Counted just before the accepted answer, so the check below sees exactly one reload caused by
  // it.
  const int loads = node.caseLoads;
  run(j->respondJuryDuty(invite, "accept"));
  EXPECT_EQ(lastNotice(), "Jury duty accepted — you are now a juror.");
  EXPECT_TRUE(j->juryInvites().empty());
  EXPECT_FALSE(j->respondingJury());
  EXPECT_EQ(node.caseLoads, loads + 1);
  EXPECT_EQ(node.answers.back(),
            std::make_pair(QStringLiteral("CASE-7"), QStringLiteral("accept")));
}

TEST_F(JusticeLogicTest, AVoteSaysWhetherItReachedTheVerdictByName) {
  auto* j = started();
  const Json row = {{"case_id", "CASE-9"}, {"role", "juror"}};
  // Cancelling the choice ends the step before anything is sent.
  node.verdictChoice = std::nullopt;  // cancelled
  run(j->castVerdict(row));
  EXPECT_TRUE(node.votes.empty());

  struct Case {
    Json reply;
    QString shown;
  };
  // The verdict is named only when verdict_reached is true, and its code is turned into words. Any
  // other successful vote is simply confirmed, so the empty verdict never shows.
  const Case cases[] = {
      {ok({{"verdict_reached", true}, {"verdict", "uphold_plaintiff"}}),
       "Verdict reached: Uphold Plaintiff"},
      {ok({{"verdict_reached", false}, {"verdict", ""}}), "Vote recorded ✓"},
      {refused("ALREADY_VOTED"), "You have already voted on this case."},
      {Json{{"success", false}}, "Vote failed"},
      {noResponse(), "No response from relay"},
  };
  // One scripted choice answers the dialog in every case below, so only the node's reply varies.
  node.verdictChoice = justice::kUphold;
  for (const Case& c : cases) {
    node.voted = c.reply;
    run(j->castVerdict(row));
    EXPECT_EQ(lastNotice(), c.shown);
  }
  EXPECT_EQ(node.votes.back(), std::make_pair(QStringLiteral("CASE-9"), justice::kUphold));
  node.unreachable = true;
  run(j->castVerdict(row));
  // A vote that cannot be sent has its own wording, different from that for filings and
  // invitations.
  EXPECT_EQ(lastNotice(), "Relay error — try again");

  node.unreachable = false;
  run(j->expandPanel("CASE-9"));
  // No reply is set for this call beforehand, so the juror counts in the text come from the
  // scripted node's default.
  EXPECT_EQ(lastNotice(), "Panel expanded — 4 of 9 jurors now selected.");
  node.expanded = refused("PANEL_AT_MAXIMUM");
  run(j->expandPanel("CASE-9"));
  EXPECT_EQ(lastNotice(), "The jury panel is already at its largest.");
}

TEST_F(JusticeLogicTest, TheDefendantIsPickedFromContactsByItsFullId) {
  auto* j = started();
  run(j->pickDefendant());
  // With no contacts the page explains where to add them.
  EXPECT_EQ(lastNotice(), "No contacts yet — add contacts in MOX Speak first");

  node.contactList = {{kBob, QStringLiteral("Bob")}, {kCyd, QString()}};
  // The choice is an index into the contact list. Position 1 has no nickname, and its full ID is
  // what lands in the form.
  node.contactChoice = 1;
  QSignalSpy reset(j, &JusticeLogic::formReset);
  run(j->pickDefendant());
  EXPECT_EQ(j->defendant(), kCyd);
  // Emitted once for the pick, which changes the form from outside its input fields.
  EXPECT_EQ(reset.count(), 1);
  // A picked defendant is kept as a draft just like a typed one.
  EXPECT_EQ(Preferences::getString(JusticeLogic::kDraftDefendant), kCyd);

  // Search by nickname or ID, ignoring case; a contact without a nickname goes by its ID.
  const auto& all = node.contactList;
  // Only the nickname can match here, as neither ID contains "bo".
  EXPECT_EQ(justice::filterContacts(all, "bo").size(), 1u);
  ASSERT_EQ(justice::filterContacts(all, "mox-cc").size(), 1u);
  EXPECT_EQ(justice::filterContacts(all, "mox-").size(), 2u);
  EXPECT_EQ(all[1].displayName(), kCyd);
  // Without a nickname the initial comes from the ID, so it is the M of "MOX-"; with neither, it
  // is a question mark.
  EXPECT_EQ(all[1].initial(), "M");
  EXPECT_EQ(justice::PickableContact{}.initial(), "?");
}

TEST_F(JusticeLogicTest, NamesAreFetchedOnceForCitizenIdsOnly) {
  // Set before the page starts, because the names are fetched during its first loads.
  node.names[kBob] = QStringLiteral("Bob Palm");
  node.cases = ok({{"cases", Json::array({
                                 {{"case_id", "CASE-1"}, {"defendant_id", kBob.toStdString()}},
                                 {{"case_id", "CASE-2"},
                                  {"defendant_id", "a1b2c3d4e5f6a7b8c9d0e1"},
                                  {"plaintiff_id", kBob.toStdString()}},
                             })}});
  auto* j = started();
  // The same citizen is defendant in one case and plaintiff in the other, yet is asked for once.
  // The other defendant's ID lacks the "MOX-" form and is not looked up at all.
  EXPECT_EQ(node.prefetched, std::vector<QString>{kBob});
  EXPECT_EQ(j->nameOf(kBob), "Bob Palm");
  // An ID without a known name is shown shortened: of its 22 characters the first 10 and the last
  // 6 remain.
  EXPECT_EQ(j->nameOf("a1b2c3d4e5f6a7b8c9d0e1"), QStringLiteral("a1b2c3d4e5…c9d0e1"));
}

}  // namespace
}  // namespace mox::screens
