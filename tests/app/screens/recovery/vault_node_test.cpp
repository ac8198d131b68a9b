// The Vault tab offscreen against the real mox-node, driven by object names: a vault made in the
// sheet (its key shown once, only hashes and sealed texts sent, the drafts kept until then),
// cancelled and aged out; a vault claimed by its key; and a vault claimed with family phrases
// before a council of four that decides by three approvals.

#ifdef MOX_NODE_EXECUTABLE

#include <QCheckBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "keys/inheritance_crypto.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "recovery/inheritance_screen.h"
#include "recovery/vault_claim_page.h"
#include "requests/allocation_requests.h"
#include "requests/wallet/requests_fixture.h"
#include "support/widget_test.h"
#include "ui_kit/notice.h"
#include "ui_kit/swipe_pages.h"

namespace mox::requeststest {
namespace {

using platform::Preferences;
using screens::InheritanceLogic;
using screens::InheritanceScreen;
using screens::VaultServices;
using sdk::AllocationRequests;
using sdk::InheritanceCrypto;

// Drives an InheritanceScreen in an offscreen window while the fixture's node answers its
// requests. A test signs a citizen in, calls open(), then acts through click() and type() and
// reads back with textOf() and shows(). The wrapped services let a test compare what the screen
// displays with what it sent. Later citizens are reached with switchTo(), because the app holds
// one signed-in identity at a time.
class VaultNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }
  void TearDown() override {
    // The window goes before the connection is wound down, so no screen is left to react to it.
    // Reconnecting is suppressed before the pump, which then only drains what is still pending.
    window.reset();
    RelayConnector::setSuppressReconnect(true);
    pump(200ms);
    RequestsNodeFixture::TearDown();
  }

  // The real services, with what reaches the node's wrappers recorded and a clock that runs
  // `daysAhead` in front.
  VaultServices services() {
    VaultServices s = VaultServices::real();
    // The original callable is copied out before the member is overwritten, and the lambda keeps
    // that copy. Going through the member again would call the recorder itself. The fields are
    // stored before they are moved on, so a create the node refuses is recorded too.
    auto create = s.createAllocation;
    s.createAllocation = [this, create](Json fields) {
      sentCreates.push_back(fields);
      return create(std::move(fields));
    };
    auto cancel = s.cancelAllocation;
    s.cancelAllocation = [this, cancel](QString id, QString vault) {
      // Counts attempts, not successes: it rises before the node has answered.
      ++sentCancels;
      return cancel(std::move(id), std::move(vault));
    };
    // Reads daysAhead at each call, so a test can move time while the screen is open. Only the
    // screen's clock shifts: with daysAhead at 7 it runs 604,800,000 ms in front, while
    // platform::Clock stays as it is.
    s.nowMs = [this] { return platform::Clock::nowMs() + daysAhead * 86'400'000LL; };
    return s;
  }

  // The balance is in seeds and is simply handed to the screen, not asked of the node. The window
  // owns the layout and the screen; calling this again destroys the earlier window with everything
  // in it.
  InheritanceScreen* open(const Citizen& c, qint64 balance) {
    window = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    screen = new InheritanceScreen(c.id, balance, services(), window.get());
    column->addWidget(screen);
    window->resize(1280, 720);
    window->show();
    return screen;
  }

  // The widget of that name on screen (a closed dialog's may linger until it is deleted).
  template <class T = QPushButton>
  T* find(const QString& name) const {
    if (!window) return nullptr;
    const auto all = window->findChildren<T*>(name);
    for (T* widget : all) {
      if (widget->isVisible()) return widget;
    }
    // With no visible match a hidden one is returned, so a non-null result does not prove the
    // widget is on screen. Null means that no such object exists in the window.
    return all.isEmpty() ? nullptr : all.first();
  }
  void click(const QString& name) {
    // An ASSERT in a helper returns from the helper only: after a timeout the failure is recorded,
    // but the calling test runs on to its next line.
    ASSERT_TRUE(pumpUntil([&] {
      auto* button = find(name);
      return button && button->isVisible() && button->isEnabled();
    })) << name.toStdString();
    find(name)->click();
  }
  void type(const QString& name, const QString& text) {
    // The field must already exist, since only its visibility is waited for. If it is created
    // later, wait for it before calling type().
    auto* field = find<QWidget>(name);
    ASSERT_NE(field, nullptr) << name.toStdString();
    ASSERT_TRUE(pumpUntil([&] { return field->isVisible(); })) << name.toStdString();
    // Clearing first makes the text replace a restored draft or an earlier attempt instead of
    // being appended to it. The key events then reach the field's handlers one character at a
    // time, as from a user.
    if (auto* line = qobject_cast<QLineEdit*>(field)) line->clear();
    if (auto* lines = qobject_cast<QPlainTextEdit*>(field)) lines->clear();
    QTest::keyClicks(field, text);
  }
  // Also reads a label that is hidden, for instance on another page, and gives an empty string
  // when there is none. Use shows() when visibility matters.
  QString textOf(const QString& name) const {
    auto* label = find<QLabel>(name);
    return label ? label->text() : QString();
  }
  bool shows(const QString& name) const {
    auto* widget = find<QWidget>(name);
    return widget && widget->isVisible();
  }
  QString notice() const {
    auto* n = ui::Notice::current(window.get());
    return n ? n->text() : QString();
  }
  static QString secretDraft(const QString& key) {
    // A missing entry and a stored empty string both come back empty, so a check for emptiness
    // does not tell them apart.
    return run(platform::secureStore()->read(key)).value_or(QString());
  }
  // The vault `donor` makes through the app's wrapper, then the app signs in as `next`.
  void createThroughWrapper(const Citizen& donor, Json fields, const Citizen& next) {
    // The donor must be the signed-in citizen when the vault is submitted, and quendal_id is
    // filled in here, so callers leave it out. If the node refuses, the function returns before
    // the switch and the donor stays signed in.
    signIn(donor);
    fields["quendal_id"] = donor.sid();
    const Json reply = run(AllocationRequests::submitAllocationCreate(fields));
    ASSERT_EQ(reply["success"], true) << reply;
    switchTo(next);
  }
  void switchTo(const Citizen& c) {
    // Suppression comes before the disconnect, so that the old session is not brought back, and is
    // lifted again before the next sign-in.
    RelayConnector::setSuppressReconnect(true);
    run(RelayConnector::disconnect());
    RelayConnector::setSuppressReconnect(false);
    signIn(c);
  }

  std::unique_ptr<QWidget> window;
  // Owned by the window and dangling after window.reset() until the next open().
  InheritanceScreen* screen = nullptr;
  std::vector<Json> sentCreates;
  int sentCancels = 0;
  qint64 daysAhead = 0;
};

TEST_F(VaultNodeTest, AVaultMadeInTheSheetLocksItsCoinsAndIsCancelledAndAgedOut) {
  const auto owner = enrolled();
  signIn(owner);
  open(owner, kReward);
  ASSERT_TRUE(pumpUntil([&] { return shows("vault_empty"); }, 20s)) << output();
  // Amounts above zero are expected with two decimals, while zero is written with six.
  EXPECT_EQ(textOf("vault_available"), "1,000.00 MOX");
  EXPECT_EQ(textOf("vault_in_vault"), "0.000000 MOX");

  // Half a form, its sheet closed: the drafts wait, the phrase only in the secure store.
  click("vault_create_first");
  type("vault_form_beneficiary_name", "Maria Lopez");
  type("vault_form_amount", "2.5");
  click("vault_form_family");
  type("vault_form_phrase_1", "blue harbour");
  type("vault_form_hint_1", "our first boat");
  // Lets draft writes that do not happen within the keystroke itself run before the sheet is
  // closed.
  pump(700ms);
  QTest::keyClick(find<QWidget>("vault_form_sheet"), Qt::Key_Escape);
  ASSERT_TRUE(pumpUntil([&] { return !shows("vault_form_sheet"); }));
  EXPECT_EQ(Preferences::getString("draft_vault_beneficiary_name"), "Maria Lopez");
  EXPECT_EQ(secretDraft("draft_vault_family_key_1"), "blue harbour");
  // The same key is looked up in both stores: the phrase must be in the secure one and must not
  // have leaked into the plain preferences.
  EXPECT_TRUE(Preferences::getString("draft_vault_family_key_1").isEmpty());

  click("vault_new");
  // The secure store is read asynchronously, so the phrase may arrive after the sheet has opened.
  // Waiting for it also ensures the sheet is there before the amount is read.
  ASSERT_TRUE(pumpUntil([&] {
    auto* phrase = find<QLineEdit>("vault_form_phrase_1");
    return phrase && phrase->text() == "blue harbour";
  }));
  EXPECT_EQ(find<QLineEdit>("vault_form_amount")->text(), "2.5");
  type("vault_form_personal_note", "The letters are under the oak");
  type("vault_form_public_statement", "For my granddaughter");
  click("vault_form_create");

  // The key dialog: its button waits for the tick.
  ASSERT_TRUE(pumpUntil([&] { return shows("vault_key_dialog"); }, 30s)) << output();
  // Read while the dialog is open, because the key is needed further down to open the sealed
  // texts.
  const QString key = textOf("vault_key_text");
  EXPECT_TRUE(InheritanceCrypto::validateClaimKeyFormat(key)) << key.toStdString();
  EXPECT_EQ(textOf("vault_key_for"), "For: Maria Lopez");
  EXPECT_FALSE(find("vault_key_done")->isEnabled());
  find<QCheckBox>("vault_key_saved")->click();
  EXPECT_TRUE(find("vault_key_done")->isEnabled());
  // Unticking must disable the button again; the last tick leaves it enabled, which click() waits
  // for.
  find<QCheckBox>("vault_key_saved")->click();
  EXPECT_FALSE(find("vault_key_done")->isEnabled());
  find<QCheckBox>("vault_key_saved")->click();
  click("vault_key_done");
  ASSERT_TRUE(pumpUntil([&] { return !shows("vault_form_sheet"); }, 10s));

  // The card and the summary.
  ASSERT_TRUE(pumpUntil([&] { return shows("vault_chip"); }, 20s));
  EXPECT_EQ(find<QLabel>("vault_chip")->text(), "Locked");
  EXPECT_EQ(textOf("vault_amount"), "2.50 MOX");
  // 1,000.00 less the 2.50 now locked leaves 997.50.
  EXPECT_EQ(textOf("vault_available"), "997.50 MOX");
  EXPECT_EQ(textOf("vault_in_vault"), "2.50 MOX");

  // What reached the node: hashes and sealed texts that only the key opens.
  ASSERT_EQ(sentCreates.size(), 1u);
  const Json& sent = sentCreates[0];
  // Searching the whole serialized request catches a leak in whichever field it occurs. The hint
  // and the public statement travel in clear, so a word listed as secret must not appear in either
  // of them.
  const std::string wire = sent.dump();
  for (const QString& secret : {QStringLiteral("Maria"), QStringLiteral("maria"),
                                QStringLiteral("oak"), QStringLiteral("blue harbour"), key}) {
    EXPECT_EQ(wire.find(secret.toStdString()), std::string::npos) << secret.toStdString();
  }
  const QString name =
      QString::fromStdString(sent["beneficiary_name_encrypted"].get<std::string>());
  const QString note = QString::fromStdString(sent["personal_note_encrypted"].get<std::string>());
  EXPECT_TRUE(name.startsWith("v2:"));
  EXPECT_TRUE(note.startsWith("v2:"));
  // Opening both texts with the key read from the dialog shows that the displayed key is the one
  // they were sealed with.
  EXPECT_EQ(InheritanceCrypto::openWithKey(name, key), "Maria Lopez");
  EXPECT_EQ(InheritanceCrypto::openWithKey(note, key), "The letters are under the oak");
  EXPECT_EQ(sent["claim_key_hash"], InheritanceCrypto::hashClaimKey(key).toStdString());
  EXPECT_EQ(sent["family_key_1_hint"], "our first boat");
  EXPECT_FALSE(hasLine(key));
  // The drafts went with the vault.
  EXPECT_TRUE(Preferences::getString("draft_vault_beneficiary_name").isEmpty());
  EXPECT_TRUE(secretDraft("draft_vault_family_key_1").isEmpty());

  // "Keep" sends nothing; "Cancel Vault" reloads, then says so.
  click("vault_cancel");
  click("dialog_cancel");
  // Gives a cancel sent by mistake time to reach the counter before it is checked.
  pump(300ms);
  EXPECT_EQ(sentCancels, 0);
  click("vault_cancel");
  click("dialog_confirm");
  // The notice follows the reload, so the card and summary can be checked right after it without
  // further waiting.
  ASSERT_TRUE(pumpUntil([&] { return notice() == "Vault cancelled — seeds unlocked"; }, 15s));
  EXPECT_EQ(sentCancels, 1);
  EXPECT_EQ(find<QLabel>("vault_chip")->text(), "Cancelled");
  EXPECT_EQ(textOf("vault_in_vault"), "0.000000 MOX");
  // find() returns hidden widgets too, so this demands that the button is gone, not merely hidden.
  EXPECT_FALSE(find("vault_cancel"));
  QWidget* card = find<QLabel>("vault_chip")->parentWidget();
  ASSERT_NE(card, nullptr);
  auto* dim = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect());
  ASSERT_NE(dim, nullptr);
  EXPECT_DOUBLE_EQ(dim->opacity(), 0.45);

  // Seven days on it still shows; eight days on a reload leaves it out.
  daysAhead = 7;
  click("vault_refresh");
  // Gives the reload time to begin; polled straight after the click, vaultsLoading() could still
  // be false from before it.
  pump(500ms);
  ASSERT_TRUE(pumpUntil([&] { return !screen->logic()->vaultsLoading(); }));
  EXPECT_TRUE(shows("vault_chip"));
  daysAhead = 8;
  click("vault_refresh");
  ASSERT_TRUE(pumpUntil([&] { return shows("vault_empty"); }, 10s));
}

TEST_F(VaultNodeTest, AKeyTypedInLowerCaseClaimsAReleasedVault) {
  const auto donor = enrolled();
  const auto heir = enrolled();
  const QString key = InheritanceCrypto::generateClaimKey();
  // The release date is in seconds, hence the division by 1000, and lies one day back, so the key
  // alone is enough for a claim. The same key must seal the name and give the hash.
  createThroughWrapper(
      donor,
      Json{{"beneficiary_name_hash", InheritanceCrypto::hashBeneficiaryName("Tom").toStdString()},
           {"beneficiary_name_encrypted",
            InheritanceCrypto::encryptBeneficiaryName("Tom", key).toStdString()},
           {"amount_seeds", 3 * kCoin},
           {"release_date", platform::Clock::nowMs() / 1000 - 86'400},
           {"claim_key_hash", InheritanceCrypto::hashClaimKey(key).toStdString()},
           {"public_statement", nullptr},
           {"publish_after_years", 10}},
      heir);
  open(heir, kReward);
  screen->tabs()->setCurrentIndex(InheritanceLogic::claimPage);

  // Passes the form but belongs to no vault, so the refusal comes from the lookup.
  type("vault_claim_key", "MOXW-2222-3333-4444");
  click("vault_claim_now");
  ASSERT_TRUE(pumpUntil([&] { return shows("vault_claim_error"); }, 20s));
  EXPECT_EQ(textOf("vault_claim_error_text"), "Allocation not found");

  // The vault stores the hash of the key as generated, so this claim succeeds only if the input is
  // brought to the same form before hashing. Return submits just as the button does.
  type("vault_claim_key", key.toLower());
  QTest::keyClick(find<QWidget>("vault_claim_key"), Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return shows("vault_claim_result"); }, 20s));
  EXPECT_EQ(textOf("vault_claim_result_text"),
            "Claim approved! Funds transferred to your balance.");
  EXPECT_FALSE(shows("vault_claim_error"));
  // Asked of the node, since the balance given to open() says nothing about a payment.
  EXPECT_EQ(run(sdk::WalletRequests::queryBalance(heir.id)), kReward + 3 * kCoin);
}

// Six citizens on a node of their own: the owner, the claimant and the four who sit.
class VaultCouncilNodeTest : public VaultNodeTest {};

TEST_F(VaultCouncilNodeTest, FamilyPhrasesBringAClaimBeforeACouncilThatPaysOnce) {
  const auto owner = enrolled();
  const auto heir = enrolled();
  std::vector<Citizen> others;
  // With the owner and the claimant left out, these four are the only citizens who can fill the
  // four seats, so each of them is known to be a member.
  for (int i = 0; i < 4; ++i) others.push_back(enrolled());
  const QString key = InheritanceCrypto::generateClaimKey();
  // The release date is a year ahead, so this claim has to go through the family phrases. They are
  // stored as hashes 1 and 2.
  createThroughWrapper(
      owner,
      Json{{"beneficiary_name_hash",
            InheritanceCrypto::hashBeneficiaryName("Maria Lopez").toStdString()},
           {"beneficiary_name_encrypted",
            InheritanceCrypto::encryptBeneficiaryName("Maria Lopez", key).toStdString()},
           {"amount_seeds", 4 * kCoin},
           {"release_date", platform::Clock::nowMs() / 1000 + 86'400 * 365},
           {"claim_key_hash", InheritanceCrypto::hashClaimKey(key).toStdString()},
           {"public_statement", "For Maria"},
           {"publish_after_years", 0},
           {"family_key_1_hash", InheritanceCrypto::hashFamilyKey("blue harbour").toStdString()},
           {"family_key_2_hash", InheritanceCrypto::hashFamilyKey("old oak").toStdString()}},
      heir);
  open(heir, kReward);
  screen->tabs()->setCurrentIndex(InheritanceLogic::claimPage);

  // The hash was made from "Maria Lopez"; finding the vault with other case and extra blanks shows
  // that names are normalised before hashing.
  type("vault_search_name", "  MARIA Lopez ");
  QTest::keyClick(find<QWidget>("vault_search_name"), Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return shows("vault_result_0"); }, 20s));
  click("vault_result_0");
  EXPECT_EQ(textOf("vault_selected_amount"), "4.00 MOX");
  EXPECT_EQ(textOf("vault_selected_statement"), "For Maria");

  // A refusal keeps what was typed for the claim.
  type("vault_claim_phrase_1", "wrong phrase");
  type("vault_claim_statement", "I am her granddaughter");
  click("vault_request_review");
  ASSERT_TRUE(pumpUntil([&] { return shows("vault_claim_error"); }, 20s));
  EXPECT_EQ(textOf("vault_claim_error_text"), "Family key verification failed");
  pump(700ms);
  EXPECT_EQ(secretDraft("draft_claim_family_keyword"), "wrong phrase");
  EXPECT_EQ(Preferences::getString("draft_claim_statement"), "I am her granddaughter");

  // Phrases 1 and 3 convene the council, and the page moves to it.
  type("vault_claim_phrase_1", "blue harbour");
  // The second phrase was stored as number 2 but is typed into field 3, so a match must not depend
  // on the position. The statement is not typed again: it is still there from the refused attempt.
  type("vault_claim_phrase_3", "old oak");
  click("vault_request_review");
  // The page moves on at once; the banner waits on the claim page.
  ASSERT_TRUE(pumpUntil([&] { return !screen->logic()->claimResult().isEmpty(); }, 20s))
      << screen->logic()->claimError().toStdString();
  EXPECT_EQ(textOf("vault_claim_result_text"),
            "Justice council formed — 4 members assigned. You will be notified when a 2/3 "
            "majority votes.");
  ASSERT_TRUE(pumpUntil([&] { return screen->pages()->currentIndex() == 2; }));
  ASSERT_TRUE(pumpUntil([&] { return shows("vault_council_votes"); }, 20s));
  EXPECT_FALSE(shows("vault_vote_approve"));  // the claimant only watches
  EXPECT_FALSE(shows("vault_council_voted"));
  EXPECT_TRUE(secretDraft("draft_claim_family_keyword").isEmpty());
  EXPECT_TRUE(Preferences::getString("draft_claim_statement").isEmpty());
  // Removes the claimant's screen before the app signs in as somebody else.
  window.reset();

  // Two members vote through the wrappers.
  qint64 councilId = 0;
  // Two approvals of four are 50%, short of the two-thirds majority, so the council is still open
  // when the third member arrives. Each member must find exactly one council.
  for (int i = 0; i < 2; ++i) {
    switchTo(others[static_cast<std::size_t>(i)]);
    const auto councils = run(AllocationRequests::fetchMyCouncils(others[i].id));
    ASSERT_EQ(councils.size(), 1u);
    councilId = councils[0]["id"].get<qint64>();
    const Json vote = run(AllocationRequests::castCouncilVote(others[i].id, councilId, "approve"));
    ASSERT_EQ(vote["success"], true) << vote;
  }
  // The third through the buttons.
  switchTo(others[2]);
  open(others[2], kReward);
  screen->tabs()->setCurrentIndex(InheritanceLogic::councilPage);
  ASSERT_TRUE(pumpUntil([&] { return shows("vault_vote_approve"); }, 20s));
  EXPECT_EQ(textOf("vault_council_votes"), "2 votes cast");
  click("vault_vote_approve");
  ASSERT_TRUE(pumpUntil([&] { return notice() == "Vote recorded"; }, 15s));
  ASSERT_TRUE(pumpUntil([&] { return shows("vault_council_voted"); }, 15s));
  EXPECT_EQ(textOf("vault_council_voted"), "✓ You have voted");

  // The fourth finds the council decided; the claim was paid once.
  switchTo(others[3]);
  // The third approval made it 75% and settled the claim, so a further vote is refused.
  const Json late = run(AllocationRequests::castCouncilVote(others[3].id, councilId, "approve"));
  EXPECT_EQ(late["success"], false);
  switchTo(heir);
  // A second payment would show here as kReward plus eight coins.
  EXPECT_EQ(run(sdk::WalletRequests::queryBalance(heir.id)), kReward + 4 * kCoin);
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
