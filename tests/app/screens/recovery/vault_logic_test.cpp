// The Vault tab's logic with a scripted node: how vaults, councils and amounts read; the new
// vault form's checks, request and drafts; cancelling; both claim stages with their shared busy
// flag and banners; and the tally bar's segments.

#include <QDate>
#include <QDateTime>
#include <QLabel>
#include <QMap>
#include <QPushButton>

#include <limits>

#include <gtest/gtest.h>

#include "keys/inheritance_crypto.h"
#include "recovery/inheritance_logic.h"
#include "recovery/vault_claim_logic.h"
#include "recovery/vault_claim_page.h"
#include "recovery/vault_council_page.h"
#include "recovery/vault_form_logic.h"
#include "recovery/vault_format.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using mox::testing::waitUntil;
using sdk::InheritanceCrypto;

// Runs the vault form, the vault list, both claim stages and two pages in memory, with a shared
// Node record in place of the network and the draft stores. Each fixture test passes
// scripted(node) to the logic under test, drives it with runTask or waitUntil, then reads from the
// same Node what was sent and how often. The reply fields are read at the moment of each call, so
// a test can switch from refusal to success between two calls on one object. Plain TEST cases
// check pure formatting and parsing and need no node.
const QString kMe = QStringLiteral("MOX-AAAAAAAAAAAAAAAA");
// Seeds in one MOX: 2'500'000 seeds read as 2.50 MOX, so a balance of 10 * kCoin is ten MOX.
constexpr qint64 kCoin = 1'000'000;
// Seconds, like the vault times in the JSON; the scripted clock runs in milliseconds, so tests
// divide it by 1000 before combining the two.
constexpr qint64 kDay = 86'400;

// What the scripted node and stores saw, and what they answer.
struct Node {
  // Requests are stored before the reply is given, so refused attempts count too and the index
  // follows the order of attempts.
  std::vector<Json> created;
  Json createReply = Json{{"success", true}, {"allocation_id", "V1"}};
  QStringList cancelled;
  Json cancelReply = Json{{"success", true}};
  Json listReply = Json{{"allocations", Json::array()}, {"total_locked_seeds", 0}};
  int lists = 0;
  QStringList stage1Hashes;
  Json stage1Reply = Json{{"success", true}};
  // Holds just the latest council request, because the script assigns here, while stage1Hashes
  // grows with each call.
  QStringList stage2Hashes;
  Json stage2Reply = Json{{"success", true}, {"council_size", 4}};
  int councilLoads = 0;
  std::vector<Json> councils;
  QStringList searched;
  std::vector<Json> found;
  QMap<QString, QString> drafts;
  QMap<QString, QString> secretDrafts;
  QStringList keys;  // the claim keys handed out, in order
  qint64 nowMs = 1'900'000'000'000;
};

// Each lambda that records or answers from the node holds its own shared_ptr to it, so the record
// lives as long as the services do. The coroutine bodies contain no co_await, so they finish
// within the call and their counts are already up to date when the caller gets its task back.
VaultServices scripted(const std::shared_ptr<Node>& node) {
  VaultServices s;
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<bool> { co_return true; };
  s.allocationList = [node](QString) -> QCoro::Task<Json> {
    ++node->lists;
    co_return node->listReply;
  };
  s.createAllocation = [node](Json fields) -> QCoro::Task<Json> {
    node->created.push_back(fields);
    co_return node->createReply;
  };
  s.cancelAllocation = [node](QString, QString vault) -> QCoro::Task<Json> {
    node->cancelled << vault;
    co_return node->cancelReply;
  };
  s.claimStage1 = [node](QString, QString hash) -> QCoro::Task<Json> {
    node->stage1Hashes << hash;
    co_return node->stage1Reply;
  };
  s.claimStage2 = [node](QString, QString, QStringList hashes, QString) -> QCoro::Task<Json> {
    node->stage2Hashes = hashes;
    co_return node->stage2Reply;
  };
  s.searchUnclaimed = [node](QString hash) -> QCoro::Task<std::vector<Json>> {
    node->searched << hash;
    co_return node->found;
  };
  s.myCouncils = [node](QString) -> QCoro::Task<std::vector<Json>> {
    ++node->councilLoads;
    co_return node->councils;
  };
  s.castVote = [](QString, qint64, QString) -> QCoro::Task<Json> {
    co_return Json{{"success", true}};
  };
  s.loadDraft = [node](QString key) { return node->drafts.value(key); };
  // Saving empty text removes the entry instead of storing an empty one, so a test can take
  // drafts.isEmpty() to mean that no draft is left.
  s.saveDraft = [node](QString key, QString text) {
    if (text.isEmpty()) {
      node->drafts.remove(key);
    } else {
      node->drafts[key] = text;
    }
  };
  // Removes just the keys it is given; a draft the form leaves out of its list stays behind and
  // fails the isEmpty() checks.
  s.clearDrafts = [node](QStringList keys) {
    for (const auto& k : keys) node->drafts.remove(k);
  };
  s.loadSecretDraft = [node](QString key) -> QCoro::Task<QString> {
    co_return node->secretDrafts.value(key);
  };
  // Follows the same rule as saveDraft but in a separate map, so a test can tell which of the two
  // stores a phrase went to.
  s.saveSecretDraft = [node](QString key, QString text) {
    if (text.isEmpty()) {
      node->secretDrafts.remove(key);
    } else {
      node->secretDrafts[key] = text;
    }
  };
  s.clearSecretDrafts = [node](QStringList keys) -> QCoro::Task<void> {
    for (const auto& k : keys) node->secretDrafts.remove(k);
    co_return;
  };
  // Uses the real key generator and notes each key as it is handed out, so a test can hash keys[1]
  // and compare it with the request even though keys differ from run to run.
  s.newClaimKey = [node] {
    node->keys << InheritanceCrypto::generateClaimKey();
    return node->keys.back();
  };
  // Gives back the length of the name instead of the name itself. That keeps the plain text out of
  // the request and still shows which form of the name was sealed. An empty note gives an empty
  // text.
  s.seal = [](QString name, QString note, QString) -> QCoro::Task<SealedTexts> {
    co_return SealedTexts{QStringLiteral("v2:name-of-") + QString::number(name.size()),
                          note.isEmpty() ? QString() : QStringLiteral("v2:note")};
  };
  s.nowMs = [node] { return node->nowMs; };
  return s;
}

class VaultLogicTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    // Some of these tests build pages and labels, and Qt needs its application object before the
    // first QWidget is constructed.
    mox::testing::ensureWidgetApp();
  }
  // GoogleTest constructs a new fixture object for each test, so counters, replies and drafts
  // start fresh every time.
  std::shared_ptr<Node> node = std::make_shared<Node>();
};

TEST(VaultFormat, AmountsStatusesAndTexts) {
  EXPECT_EQ(vault::formatMox(2'500'000), "2.50 MOX");
  // One seed short of a MOX keeps all six decimals; with two decimals it would round up to 1.00
  // and show more than there is.
  EXPECT_EQ(vault::formatMox(999'999), "0.999999 MOX");
  EXPECT_EQ(vault::formatMox(0), "0.000000 MOX");
  EXPECT_EQ(vault::formatMox(1'000'000), "1.00 MOX");
  EXPECT_EQ(vault::formatMox(1), "0.000001 MOX");
  EXPECT_EQ(vault::formatMoxSeeds(2'000'000), "2.00 MOX");
  // Below one MOX this variant counts in seeds, where formatMox would give a decimal fraction.
  EXPECT_EQ(vault::formatMoxSeeds(250'000), "250000 seeds");

  // A status the chip does not know is shown as it came, and a missing one as a dash; both are
  // grey.
  const struct {
    Json vault;
    QString chip;
    vault::Tone tone;
  } chips[] = {{Json{{"status", "locked"}}, "Locked", vault::Tone::gold},
               {Json{{"status", "published"}}, "Published", vault::Tone::blue},
               {Json{{"status", "claimed"}}, "Claimed", vault::Tone::green},
               {Json{{"status", "cancelled"}}, "Cancelled", vault::Tone::grey},
               {Json{{"status", "pending_council"}}, "pending_council", vault::Tone::grey},
               {Json::object(), "—", vault::Tone::grey}};
  for (const auto& c : chips) {
    EXPECT_EQ(vault::statusChip(c.vault).text, c.chip);
    EXPECT_EQ(vault::statusChip(c.vault).tone, c.tone) << c.chip.toStdString();
  }
  // A time of zero or below means no date is known and reads as a dash, not as a day around 1970.
  EXPECT_EQ(vault::releasesText(0), "Releases: —");
  EXPECT_EQ(vault::expiresText(-5), "Expires: —");
  // The ellipsis is added even when nothing was cut; a longer ID keeps its first eight characters.
  EXPECT_EQ(vault::shortId("abc"), "abc…");
  EXPECT_EQ(vault::shortId("0123456789ab"), "01234567…");
  // Twenty characters are the longest ID shown whole. At twenty-one it drops to the first fourteen
  // and an ellipsis.
  EXPECT_EQ(vault::claimantText(QString(20, 'A')), "Claimant: " + QString(20, 'A'));
  EXPECT_EQ(vault::claimantText(QString(21, 'B')), "Claimant: " + QString(14, 'B') + "…");
  EXPECT_EQ(vault::votesCastText(0), "0 votes cast");
  EXPECT_EQ(vault::votesCastText(1), "1 vote cast");
  EXPECT_EQ(vault::votesCastText(3), "3 votes cast");
  // The fraction is cut off, not rounded, and a null value counts as zero.
  EXPECT_EQ(vault::whole(Json{{"n", 2.9}}, "n"), 2);
  EXPECT_EQ(vault::whole(Json{{"n", nullptr}}, "n"), 0);
  // Node codes read as words; its sentences as they came.
  EXPECT_EQ(vault::plainNodeText("Invalid claim key", "x"), "Invalid claim key");
  EXPECT_EQ(vault::plainNodeText("", "Claim failed"), "Claim failed");
  EXPECT_EQ(vault::plainNodeText("FAMILY_KEY_MISMATCH", "x"), "Family key mismatch.");
}

TEST(VaultFormat, CancelledVaultsAgeOutAfterSevenWholeDays) {
  const qint64 now = 2'000'000'000;
  const auto cancelled = [](Json extra) {
    extra["status"] = "cancelled";
    return extra;
  };
  // The age counts in whole days and must exceed seven. Eight days less an hour is 687'600 s, or
  // 7.96 days, which counts as seven, so the vault still shows; the full 691'200 s make eight and
  // hide it.
  EXPECT_FALSE(vault::agedOut(cancelled({{"cancelled_at", now - 8 * kDay + 3600}}), now));
  EXPECT_TRUE(vault::agedOut(cancelled({{"cancelled_at", now - 8 * kDay}}), now));
  // Without a cancellation time the creation counts; without either it always shows.
  EXPECT_TRUE(vault::agedOut(cancelled({{"created_at", now - 9 * kDay}}), now));
  // A creation time of zero counts as missing; taken as a real time it would make the vault
  // decades old and hide it.
  EXPECT_FALSE(vault::agedOut(cancelled({{"created_at", 0}}), now));
  // Age matters just for cancelled vaults: this locked one dates from 1970 and still shows.
  EXPECT_FALSE(vault::agedOut(Json{{"status", "locked"}, {"created_at", 1}}, now));
}

TEST(VaultFormat, CouncilBallotsAndTally) {
  using vault::Ballot;
  EXPECT_EQ(vault::ballot(Json{{"is_member", true}}), Ballot::buttons);  // no status: active
  EXPECT_EQ(vault::ballot(Json{{"status", "active"}, {"is_member", true}, {"has_voted", true}}),
            Ballot::voted);
  // A vote already cast still shows once the council has decided, whereas a member who did not
  // vote gets no buttons then, as the last case below shows.
  EXPECT_EQ(vault::ballot(Json{{"status", "approved"}, {"is_member", true}, {"has_voted", true}}),
            Ballot::voted);
  EXPECT_EQ(vault::ballot(Json{{"status", "active"}, {"is_member", false}}), Ballot::none);
  EXPECT_EQ(vault::ballot(Json{{"status", "approved"}, {"is_member", true}}), Ballot::none);

  using Bar = vault::TallyBar;
  EXPECT_EQ(Bar::segments(2, 1, 0, 300), (std::array<int, 3>{200, 100, 0}));
  // With no votes there is no total to divide by, so all three widths are zero.
  EXPECT_EQ(Bar::segments(0, 0, 0, 300), (std::array<int, 3>{0, 0, 0}));
  // The widths must add up to the whole bar. Rounding the running edges does that: 33.3 becomes 33
  // and 66.7 becomes 67, which gives 33, 34 and 33, while rounding each share by itself would give
  // 99.
  EXPECT_EQ(Bar::segments(1, 1, 1, 100), (std::array<int, 3>{33, 34, 33}));
  EXPECT_EQ(Bar::segments(0, 0, 5, 90), (std::array<int, 3>{0, 0, 90}));
  // A negative count from the node counts as none instead of pushing an edge out of the bar.
  EXPECT_EQ(Bar::segments(4, -3, 0, 100), (std::array<int, 3>{100, 0, 0}));
  // The sum of these two counts does not fit in a qint64, so the total has to be formed in a way
  // that cannot overflow; equal counts still split the bar in half.
  EXPECT_EQ(
      Bar::segments(std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(), 0, 100),
      (std::array<int, 3>{50, 50, 0}));
}

TEST(VaultForm, AmountChecksAndRounding) {
  for (const char* bad : {"abc", "-1", "0", "inf", "nan", "1e999"}) {
    EXPECT_EQ(VaultFormLogic::amountCheck(bad), "Invalid amount") << bad;
  }
  EXPECT_EQ(VaultFormLogic::amountCheck("  "), "Enter amount");
  // The field check passes any positive number, even one worth less than a seed. Rounding comes
  // afterwards: 0.4 of a seed becomes 0 and 0.5 becomes 1, so submit() has to refuse the zero
  // itself.
  EXPECT_EQ(VaultFormLogic::amountCheck("0.0000004"), "");
  EXPECT_EQ(VaultFormLogic::seedsOf("0.0000004"), 0);
  EXPECT_EQ(VaultFormLogic::seedsOf("0.0000005"), 1);
  EXPECT_EQ(VaultFormLogic::seedsOf(" 2.5 "), 2'500'000);
}

TEST_F(VaultLogicTest, FormRefusesWhatItCannotSend) {
  VaultFormLogic form(kMe, 3 * kCoin, scripted(node));
  // Submitting the untouched form marks both missing fields at once, so the user need not find
  // them one at a time.
  runTask(form.submit());
  EXPECT_EQ(form.fieldError(VaultFormLogic::name), "Enter beneficiary name");
  EXPECT_EQ(form.fieldError(VaultFormLogic::amount), "Enter amount");

  form.setText(VaultFormLogic::name, "Maria");
  const struct {
    const char* amount;
    QString error;
  } cases[] = {{"0.0000004", "Enter a valid amount"},
               {"3.000001", "Amount exceeds available balance (3.000000 MOX)"}};
  for (const auto& c : cases) {
    form.setText(VaultFormLogic::amount, c.amount);
    runTask(form.submit());
    EXPECT_EQ(form.formError(), c.error) << c.amount;
  }
  // A chosen day removed leaves no number of years.
  form.setText(VaultFormLogic::amount, "3");
  form.chooseCustomDate(QDate(2031, 3, 5));
  EXPECT_EQ(form.customDateText(), "Release: 5 Mar 2031");
  // Clearing the day does not bring back the five years an untouched form sends, so the owner has
  // to choose again before anything goes out.
  form.clearCustomDate();
  runTask(form.submit());
  EXPECT_EQ(form.formError(), "Choose a release date");
  // Covers every submit above: none of the refusals reached the node.
  EXPECT_TRUE(node->created.empty());
}

TEST_F(VaultLogicTest, FormSendsHashesAndSealedTextsThenDropsItsDrafts) {
  VaultFormLogic form(kMe, 10 * kCoin, scripted(node));
  QStringList shownKeys;
  // The callback stands for showing the owner the claim key. It records each key, so the test can
  // tell that the refused attempt's key was not shown.
  form.setRevealKey([&](QString key, QString name) -> QCoro::Task<void> {
    EXPECT_EQ(name, "Maria Lopez");
    shownKeys << key;
    co_return;
  });
  int completed = 0;
  QObject::connect(&form, &VaultFormLogic::completed, [&] { ++completed; });
  // The spaces around the name are deliberate: the callback above expects the trimmed name.
  form.setText(VaultFormLogic::name, "  Maria Lopez ");
  form.setText(VaultFormLogic::amount, "2.5");
  form.setText(VaultFormLogic::phrase1, "blue harbour");
  form.setText(VaultFormLogic::hint2, "a hint with no phrase");
  form.setText(VaultFormLogic::phrase3, "old oak");
  // Phrases are saved as they are typed, before any submit, and go to the secret store. QMap
  // returns its keys sorted, so the order here is fixed.
  EXPECT_EQ(node->secretDrafts.keys(),
            (QStringList{"draft_vault_family_key_1", "draft_vault_family_key_3"}));
  EXPECT_FALSE(node->drafts.contains("draft_vault_family_key_1"));

  // A refusal keeps the form and its drafts; the next attempt makes a new key.
  node->createReply = Json{{"success", false}, {"error", "Insufficient balance"}};
  runTask(form.submit());
  EXPECT_EQ(form.formError(), "Insufficient balance");
  EXPECT_FALSE(form.submitting());
  node->createReply = Json{{"success", true}};
  runTask(form.submit());
  // Both attempts were recorded, so index 1 is the accepted one in created and in keys alike.
  ASSERT_EQ(node->created.size(), 2u);
  ASSERT_EQ(node->keys.size(), 2);
  EXPECT_EQ(shownKeys, QStringList{node->keys[1]});
  EXPECT_EQ(completed, 1);

  const Json& sent = node->created[1];
  // The hash matches that of the lower-case name. A claimant's search is hashed the same way, so
  // differences in capitals or outer spaces do not hide a vault.
  EXPECT_EQ(sent["beneficiary_name_hash"],
            InheritanceCrypto::hashBeneficiaryName("maria lopez").toStdString());
  // Eleven is the length of "Maria Lopez"; the text as typed, with its outer spaces, would have
  // given 14.
  EXPECT_EQ(sent["beneficiary_name_encrypted"], "v2:name-of-11");
  EXPECT_EQ(sent["claim_key_hash"], InheritanceCrypto::hashClaimKey(node->keys[1]).toStdString());
  EXPECT_EQ(sent["amount_seeds"], 2'500'000);
  // No release choice was made in this test, so five years is the form's starting value.
  EXPECT_EQ(sent["publish_after_years"], 5);
  EXPECT_EQ(sent["release_date"], InheritanceCrypto::releaseYearsToTimestamp(5));
  // The two empty texts travel differently: the public statement goes as an explicit null, the
  // personal note is left out altogether.
  EXPECT_TRUE(sent["public_statement"].is_null());
  EXPECT_FALSE(sent.contains("personal_note_encrypted"));
  EXPECT_EQ(sent["family_key_1_hash"],
            InheritanceCrypto::hashFamilyKey("blue harbour").toStdString());
  EXPECT_FALSE(sent.contains("family_key_2_hash"));
  EXPECT_FALSE(sent.contains("family_key_2_hint"));  // a hint never goes without its phrase
  EXPECT_TRUE(sent.contains("family_key_3_hash"));
  // Searching the whole serialised request catches a plain name or phrase in any field, including
  // one added later.
  const std::string wire = sent.dump();
  for (const char* secret : {"Maria", "blue harbour", "old oak"}) {
    EXPECT_EQ(wire.find(secret), std::string::npos) << secret;
  }
  // The node gets the hash of the claim key; the key itself goes just to the owner.
  EXPECT_EQ(wire.find(node->keys[1].toStdString()), std::string::npos);
  EXPECT_TRUE(node->drafts.isEmpty());
  EXPECT_TRUE(node->secretDrafts.isEmpty());
}

TEST_F(VaultLogicTest, CustomDaySendsItsMidnightAndTenYears) {
  VaultFormLogic form(kMe, 10 * kCoin, scripted(node));
  form.setText(VaultFormLogic::name, "Ann");
  form.setText(VaultFormLogic::amount, "1");
  form.chooseCustomDate(QDate(2031, 3, 5));
  runTask(form.submit());
  ASSERT_EQ(node->created.size(), 1u);
  // With a custom day the years field is a fixed 10, although 2031 need not be ten years away; the
  // exact day travels in release_date.
  EXPECT_EQ(node->created[0]["publish_after_years"], 10);
  // QDateTime without a time zone means local time, so the release is midnight where the owner is,
  // not midnight UTC.
  EXPECT_EQ(node->created[0]["release_date"],
            QDateTime(QDate(2031, 3, 5), QTime(0, 0)).toSecsSinceEpoch());
}

TEST_F(VaultLogicTest, DraftsComeBackWithoutOverwritingTyping) {
  node->drafts["draft_vault_beneficiary_name"] = "Draft Name";
  node->drafts["draft_vault_amount"] = "4";
  node->secretDrafts["draft_vault_family_key_2"] = "secret two";
  VaultFormLogic form(kMe, 10 * kCoin, scripted(node));
  // Typed before the drafts arrive. Loading is asynchronous, so a user can be quicker than the
  // stores, and the typed 7 must win over the stored 4.
  form.setText(VaultFormLogic::amount, "7");
  runTask(form.loadDrafts());
  EXPECT_EQ(form.text(VaultFormLogic::name), "Draft Name");
  EXPECT_EQ(form.text(VaultFormLogic::amount), "7");
  EXPECT_EQ(form.text(VaultFormLogic::phrase2), "secret two");
}

TEST_F(VaultLogicTest, KeepingAVaultSendsNothingAndACancelReloadsBeforeItsMessage) {
  InheritanceLogic logic(kMe, 10 * kCoin, scripted(node));
  QStringList notices;
  // Starts at -1 so that a notice which never came differs from one that came before any reload.
  int listsAtNotice = -1;
  QObject::connect(&logic, &InheritanceLogic::notice, [&](const QString& text, bool) {
    notices << text;
    listsAtNotice = node->lists;
  });
  bool answer = false;
  // Captures answer by reference, so the same handler declines the first cancel and accepts the
  // later ones.
  logic.setConfirmCancel([&]() -> QCoro::Task<bool> { co_return answer; });
  runTask(logic.cancelAllocation("V1"));
  EXPECT_TRUE(node->cancelled.isEmpty());
  EXPECT_TRUE(notices.isEmpty());

  answer = true;
  runTask(logic.cancelAllocation("V1"));
  EXPECT_EQ(node->cancelled, QStringList{"V1"});
  EXPECT_EQ(notices, QStringList{"Vault cancelled — seeds unlocked"});
  // The list had already been requested again when the notice came, so the message does not appear
  // over the old list.
  EXPECT_EQ(listsAtNotice, 1);

  // A refusal without an error text falls back to a general message.
  node->cancelReply = Json{{"success", false}};
  runTask(logic.cancelAllocation("V1"));
  EXPECT_EQ(notices.last(), "Cancel failed");
  EXPECT_EQ(node->lists, 1);  // a failed cancel reloads nothing
}

TEST_F(VaultLogicTest, SummaryAndTheFirstPages) {
  // The second vault was cancelled nine days ago and has aged out, so one of the two is shown. The
  // locked total of 12 MOX deliberately exceeds the balance of 10.
  node->listReply =
      Json{{"allocations", Json::array({Json{{"id", "V1"}, {"status", "locked"}},
                                        Json{{"id", "V2"},
                                             {"status", "cancelled"},
                                             {"cancelled_at", node->nowMs / 1000 - 9 * kDay}}})},
           {"total_locked_seeds", 12 * kCoin}};
  InheritanceLogic logic(kMe, 10 * kCoin, scripted(node));
  logic.start();
  ASSERT_TRUE(waitUntil([&] { return !logic.vaultsLoading(); }));
  // The amount for display stops at zero, while the one for a new vault keeps the shortfall: 10 -
  // 12 = -2 MOX.
  EXPECT_EQ(logic.availableSeeds(), 0);
  EXPECT_EQ(logic.availableForNewVault(), -2 * kCoin);
  ASSERT_EQ(logic.shownVaults().size(), 1u);
  EXPECT_TRUE(logic.councilsLoading());  // not before the page is chosen
  // Opening the claim page loads nothing, so both counters keep their values.
  logic.onTabChange(InheritanceLogic::claimPage);
  EXPECT_EQ(node->lists, 1);
  EXPECT_EQ(node->councilLoads, 0);
  // Together these two page changes bring one more list request and the first council request.
  logic.onTabChange(InheritanceLogic::myVaultsPage);
  logic.onTabChange(InheritanceLogic::councilPage);
  ASSERT_TRUE(waitUntil([&] { return node->councilLoads == 1 && node->lists == 2; }));
}

TEST_F(VaultLogicTest, ClaimStagesShareTheBusyFlagAndBanners) {
  InheritanceLogic logic(kMe, 0, scripted(node));
  EXPECT_EQ(InheritanceLogic::claimKeyCheck(" "), "Enter your claim key");
  // The first key has a group of three characters, the second one group too many.
  for (const char* bad : {"MOXW-ABC-DEFG-HJKL", "MOXW-ABCD-EFGH-JKLM-NPQR"}) {
    EXPECT_EQ(InheritanceLogic::claimKeyCheck(bad), "Key must be MOXW-XXXX-XXXX-XXXX format");
  }
  EXPECT_EQ(InheritanceLogic::claimKeyCheck("moxw-abcd-efgh-jklm"), "");

  // A key typed in lower case is the key the owner was shown.
  runTask(logic.claimStage1(" moxw-abcd-efgh-jk2m "));
  EXPECT_EQ(node->stage1Hashes,
            QStringList{InheritanceCrypto::hashClaimKey("MOXW-ABCD-EFGH-JK2M")});
  EXPECT_EQ(logic.claimResult(), "Claim approved! Funds transferred to your balance.");

  // Leaves out council_size, so the message must show "?" instead of a made-up number.
  node->stage2Reply = Json{{"success", true}};
  int requested = -1;
  QObject::connect(&logic, &InheritanceLogic::pageRequested, [&](int page) { requested = page; });
  // The blank phrase is dropped and the spaces around the last one do not count, so two hashes go
  // out for three entries, in the order typed.
  EXPECT_TRUE(runTask(logic.claimStage2("V9", {"one", "", " three "}, "me")));
  EXPECT_EQ(node->stage2Hashes, (QStringList{InheritanceCrypto::hashFamilyKey("one"),
                                             InheritanceCrypto::hashFamilyKey("three")}));
  EXPECT_EQ(logic.claimResult(),
            "Justice council formed — ? members assigned. You will be "
            "notified when a 2/3 majority votes.");
  EXPECT_TRUE(logic.claimError().isEmpty());
  // A successful council request asks the window to turn to the council page, where the vote can
  // be followed.
  EXPECT_EQ(requested, InheritanceLogic::councilPage);

  node->stage1Reply = Json{{"success", false}, {"error", "Invalid claim key"}};
  // The refusal also clears the success text left by the council request, since both stages write
  // to the same banners, and it releases the busy flag so that another try is possible.
  runTask(logic.claimStage1("MOXW-ABCD-EFGH-JKLM"));
  EXPECT_EQ(logic.claimError(), "Invalid claim key");
  EXPECT_TRUE(logic.claimResult().isEmpty());
  EXPECT_FALSE(logic.claimBusy());
}

TEST_F(VaultLogicTest, ARefusedCouncilReviewKeepsItsDrafts) {
  node->found = {Json{{"allocation_id", "V7"}, {"amount_seeds", 250'000}}};
  InheritanceLogic screen(kMe, 0, scripted(node));
  VaultClaimLogic claim(&screen);
  runTask(claim.search("  Maria LOPEZ "));
  EXPECT_EQ(node->searched, QStringList{InheritanceCrypto::hashBeneficiaryName("maria lopez")});
  claim.select(0);
  ASSERT_TRUE(claim.selected());

  // The second phrase alone is not enough: the error lands on the first phrase field, and nothing
  // is sent.
  claim.setText(VaultClaimLogic::phrase2, "only two");
  runTask(claim.requestReview());
  EXPECT_EQ(claim.fieldError(VaultClaimLogic::phrase1), "Enter at least one family phrase");
  EXPECT_EQ(claim.fieldError(VaultClaimLogic::statement), "Enter a statement");
  EXPECT_TRUE(node->stage2Hashes.isEmpty());

  claim.setText(VaultClaimLogic::phrase1, "one");
  claim.setText(VaultClaimLogic::statement, "I am her daughter");
  node->stage2Reply = Json{{"success", false}, {"error", "Family key verification failed"}};
  runTask(claim.requestReview());
  EXPECT_EQ(screen.claimError(), "Family key verification failed");
  // After a refusal both stores still hold what was typed, so the claimant can correct it and try
  // again; the accepted request below empties them.
  EXPECT_EQ(node->secretDrafts.value("draft_claim_family_keyword"), "one");
  EXPECT_EQ(node->drafts.value("draft_claim_statement"), "I am her daughter");

  node->stage2Reply = Json{{"success", true}, {"council_size", 4}};
  runTask(claim.requestReview());
  EXPECT_TRUE(node->secretDrafts.isEmpty());
  EXPECT_TRUE(node->drafts.isEmpty());
  EXPECT_TRUE(claim.selected());  // the form stays on its claim part

  node->found.clear();
  runTask(claim.search("nobody"));
  EXPECT_EQ(claim.searchError(), "No unclaimed vaults found for that name");
  runTask(claim.search("   "));  // an empty search does nothing
  // Counts the two real searches; the blank one did not reach the node.
  EXPECT_EQ(node->searched.size(), 2);
}

// A refused claim shows its reason under the way it went, not above both: a refused key under
// "Claim Now", a refused council review under its button; the page's own texts keep their
// object names for both.
TEST_F(VaultLogicTest, AClaimErrorShowsUnderTheStageItConcerns) {
  node->found = {Json{{"allocation_id", "V7"}, {"amount_seeds", 250'000}}};
  InheritanceLogic screen(kMe, 0, scripted(node));
  VaultClaimPage page(&screen);
  page.resize(480, 1400);
  page.show();
  // Looks the widget up again on each use, so the checks do not rely on the page keeping the same
  // error widget from one stage to the next.
  const auto error = [&] { return page.findChild<QWidget*>(QStringLiteral("vault_claim_error")); };
  const auto bottomOf = [&](const char* name) {
    auto* w = page.findChild<QWidget*>(QString::fromUtf8(name));
    // Both helpers map into page coordinates, so widgets with different parents can be compared by
    // height.
    return w->mapTo(&page, QPoint(0, w->height())).y();
  };
  const auto topOfError = [&] {
    // Pending layout work has to run first, or the position read would be that of the previous
    // arrangement.
    QApplication::processEvents();
    return error()->mapTo(&page, QPoint(0, 0)).y();
  };

  node->stage1Reply = Json{{"success", false}, {"error", "Invalid claim key"}};
  // Called on the shared logic rather than through a button; the page has to pick up the refusal
  // from there.
  runTask(screen.claimStage1("MOXW-ABCD-EFGH-JKLM"));
  ASSERT_TRUE(waitUntil([&] { return error()->isVisible(); }));
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("vault_claim_error_text"))->text(),
            "Invalid claim key");
  EXPECT_GE(topOfError(), bottomOf("vault_claim_now"));
  // Together with the line above this places the error between the claim button and the search
  // field, inside the first stage's part of the page.
  EXPECT_LT(topOfError(), page.findChild<QWidget*>(QStringLiteral("vault_search_name"))
                              ->mapTo(&page, QPoint(0, 0)).y());

  runTask(page.logic()->search("Maria"));
  page.logic()->select(0);
  page.logic()->setText(VaultClaimLogic::phrase1, "one");
  page.logic()->setText(VaultClaimLogic::statement, "I am her daughter");
  node->stage2Reply = Json{{"success", false}, {"error", "Family key verification failed"}};
  runTask(page.logic()->requestReview());
  ASSERT_TRUE(waitUntil([&] { return error()->isVisible(); }));
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("vault_claim_error_text"))->text(),
            "Family key verification failed");
  EXPECT_GE(topOfError(), bottomOf("vault_request_review"));
}

// A council card as narrow as a small window allows: the claimant line ends in "…" inside the
// card rather than running past its edge, and the whole ID is the line's tool-tip.
TEST_F(VaultLogicTest, ANarrowCouncilCardShortensTheClaimantAndKeepsItWholeInTheTip) {
  // At 22 characters this is longer than the 20 that claimantText leaves whole, so a shortened
  // line is expected at both widths.
  const QString claimant = QStringLiteral("MOX-87DCDE7FA6DF23E1A9");
  node->councils = {Json{{"id", 12},
                         {"status", "active"},
                         {"expires_at", node->nowMs / 1000 + 5 * kDay},
                         {"is_member", false},
                         {"claimant_quendal_id", claimant.toStdString()}}};
  InheritanceLogic logic(kMe, 0, scripted(node));
  VaultCouncilPage page(&logic);
  logic.onTabChange(InheritanceLogic::councilPage);
  QLabel* line = nullptr;
  // The label exists once the council has loaded and its card is built, so the test polls for it
  // by name.
  ASSERT_TRUE(waitUntil([&] {
    line = page.findChild<QLabel*>(QStringLiteral("vault_council_claimant"));
    return line != nullptr;
  }));
  // The same page is resized from wide to narrow, so the line has to fit itself again after it was
  // first laid out.
  for (const int width : {400, 240}) {
    page.resize(width, 600);
    page.show();
    QApplication::processEvents();
    // Two separate limits: the text must fit its label, and the label's right edge must lie within
    // the page. A label wider than the page would pass the first check alone.
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->width()) << width;
    EXPECT_LE(line->mapTo(&page, QPoint(line->width(), 0)).x(), page.width()) << width;
    EXPECT_TRUE(line->text().endsWith(QStringLiteral("…"))) << width;
    EXPECT_EQ(line->toolTip(), claimant);
  }
}

}  // namespace
}  // namespace mox::screens
