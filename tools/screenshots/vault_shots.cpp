// The Vault tab: My Vaults waiting, empty and with vaults of every status (a long statement, a
// dimmed cancelled one), the cancel confirmation; Claim a Vault with its search results, with a
// refused key, and with a vault chosen and a refusal; the Justice Council with cards to vote on,
// voted, watched and decided, and empty; the new-vault sheet with its family phrases and an
// error, the date picker and the key dialog. Scripted services.

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "platform/clock.h"
#include "recovery/inheritance_screen.h"
#include "recovery/vault_claim_page.h"
#include "recovery/vault_form_sheet.h"
#include "shots.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/swipe_pages.h"

namespace mox::shots {
namespace {

using json::Json;
using screens::InheritanceLogic;
using screens::InheritanceScreen;
using screens::VaultServices;

// The viewer's own id. It goes to the screen and also into council 7 as the claimant, so that card
// is the one where the viewer watches their own claim; change both uses together.
const QString kMe = QStringLiteral("MOX-3747A08FFF7719DD");
// Amounts in the scripted JSON are in seeds: 250 * kCoin is 250,000,000 seeds.
constexpr qint64 kCoin = 1'000'000;
// In seconds, to match the vault and council dates, which are built from nowMs() / 1000.
constexpr qint64 kDay = 86'400;

// Vaults in five different statuses, dated relative to the clock at the time of the call. The
// total is written by hand and covers the locked and the pending_council vault: 250 + 75 = 325
// coins. The published, claimed and cancelled amounts are not in it, so adjust it when either of
// those two changes.
Json sampleVaults() {
  const qint64 now = platform::Clock::nowMs() / 1000;
  // A year counts as 365 days without leap days, and 0 years gives a release date of this very
  // moment, as for the published vault. Creation is put 30 days back for each vault.
  const auto vault = [now](const char* id, const char* status, qint64 seeds, qint64 years,
                           const char* statement) {
    Json v{{"id", id},
           {"status", status},
           {"amount_seeds", seeds},
           {"release_date", now + years * 365 * kDay},
           {"created_at", now - 30 * kDay}};
    // An empty statement leaves the key out instead of storing an empty text, so the screen meets
    // a vault without that field. The first character is read, so a null pointer is not allowed
    // here.
    if (*statement) v["public_statement"] = statement;
    return v;
  };
  // Built apart from the others because it needs one more key. Its cancellation, 2 days ago, has
  // to fall after its creation 30 days ago.
  Json cancelled = vault("c41d0e2b-77aa", "cancelled", 500'000, 3, "");
  cancelled["cancelled_at"] = now - 2 * kDay;
  return Json{{"allocations",
               Json::array({vault("a93f5c10-2be4", "locked", 250 * kCoin, 5,
                                  "For my granddaughter, when she turns eighteen"),
                            vault("b7e2d4a9-01cc", "published", 2'500'000, 0, ""),
                            vault("d02c6f81-9e3a", "pending_council", 75 * kCoin, 10,
                                  "For the children of my brother, to share equally between "
                                  "them; the council knows the family and will see it right"),
                            vault("e5a1b3c7-44d0", "claimed", 12 * kCoin, 1, ""), cancelled})},
              {"total_locked_seeds", 325 * kCoin}};
}

// Four councils that differ in the two flags and the status: 12 is a member's vote still to cast,
// 9 a vote already cast, 7 one the viewer is no member of, and 3 a decided one. Their deadline
// lies 5 days ahead of the clock.
std::vector<Json> sampleCouncils() {
  const qint64 now = platform::Clock::nowMs() / 1000;
  // The three counts stand in the order approve, reject, abstain: 2, 1, 0 means two for, one
  // against and no abstention. Then come membership and whether the viewer has voted.
  const auto council = [now](qint64 id, const char* status, qint64 a, qint64 r, qint64 ab,
                             bool member, bool voted, const char* claimant, const char* statement) {
    Json c{{"id", id},
           {"status", status},
           {"votes_approve", a},
           {"votes_reject", r},
           {"votes_abstain", ab},
           {"expires_at", now + 5 * kDay},
           {"is_member", member},
           {"has_voted", voted},
           {"claimant_quendal_id", claimant}};
    if (*statement) c["claimant_statement"] = statement;
    return c;
  };
  // The byte array behind kMe.toUtf8().constData() is a temporary that lives until this whole
  // return expression ends, so the pointer holds during the call. Storing it in a variable first
  // would leave it dangling.
  return {council(12, "active", 2, 1, 0, true, false, "MOX-87DCDE7FA6DF23E1A9",
                  "I am Maria Lopez, her granddaughter. The claim key was lost in the flood "
                  "of March; the phrases are the ones she taught me."),
          council(9, "active", 1, 0, 1, true, true, "MOX-2C9E41B7A0D35F68", ""),
          council(7, "active", 0, 0, 0, false, false, kMe.toUtf8().constData(),
                  "My father's vault; his key is gone with his phone."),
          council(3, "approved", 4, 1, 0, true, true, "MOX-9A0F33C2D1E45B78", "")};
}

// The first result must stay first and keep its id: the claim_selected shot selects row 0 and then
// claims "b7e2d4a9". The second result has no statement, which shows a row without one.
std::vector<Json> sampleResults() {
  return {Json{{"allocation_id", "b7e2d4a9"},
               {"amount_seeds", 2 * kCoin},
               {"public_statement", "For Maria, with love"}},
          Json{{"allocation_id", "f1c08e55"}, {"amount_seeds", 250'000}}};
}

// What the node answers in a shot; nothing: never.
struct Script {
  // An empty optional keeps the request waiting; a JSON object with an empty array is an answer
  // that there are no vaults.
  std::optional<Json> vaults = sampleVaults();
  std::optional<std::vector<Json>> councils = sampleCouncils();
  // Not optional, unlike the two members above: a search in a shot gets an answer, at least an
  // empty list.
  std::vector<Json> results = sampleResults();
  // Used for both claim stages, so a shot that replaces it changes the refusal of either.
  Json claimReply = Json{{"success", false}, {"error", "Family key verification failed"}};
};

// Takes the value by copy, so it lives in the coroutine's own frame and does not depend on the
// caller's temporary. Without a value it waits on never(); value_or keeps the last line well
// defined for an empty optional.
QCoro::Task<Json> answerJson(std::optional<Json> value) {
  if (!value) co_await never();
  co_return value.value_or(Json::object());
}
QCoro::Task<std::vector<Json>> answerList(std::optional<std::vector<Json>> value) {
  if (!value) co_await never();
  co_return value.value_or(std::vector<Json>{});
}
// A finished task for the secret draft, whose loader is asynchronous while loadDraft returns its
// text directly.
QCoro::Task<QString> noDraft() {
  co_return QString();
}
QCoro::Task<void> nothing() {
  co_return;
}

// Builds the services around a script. The lambdas that need script data capture their own copies,
// so the script may go when this returns. Answers ignore the arguments and keep no state: after a
// vote or a cancellation, the lists come back as they were.
VaultServices services(Script script) {
  VaultServices s;
  s.isConnected = [] { return true; };
  s.connect = []() -> QCoro::Task<bool> { co_return true; };
  s.allocationList = [v = script.vaults](QString) { return answerJson(v); };
  s.myCouncils = [c = script.councils](QString) { return answerList(c); };
  // The plain list is wrapped in an optional to pass through answerList, where it takes the branch
  // that answers at once.
  s.searchUnclaimed = [r = script.results](QString) {
    return answerList(std::optional<std::vector<Json>>(r));
  };
  s.createAllocation = [](Json) { return answerJson(Json{{"success", true}}); };
  s.cancelAllocation = [](QString, QString) { return answerJson(Json{{"success", true}}); };
  s.claimStage1 = [reply = script.claimReply](QString, QString) { return answerJson(reply); };
  s.claimStage2 = [reply = script.claimReply](QString, QString, QStringList, QString) {
    return answerJson(reply);
  };
  s.castVote = [](QString, qint64, QString) { return answerJson(Json{{"success", true}}); };
  s.loadDraft = [](QString) { return QString(); };
  s.saveDraft = [](QString, QString) {};
  s.clearDrafts = [](QStringList) {};
  s.loadSecretDraft = [](QString) { return noDraft(); };
  s.saveSecretDraft = [](QString, QString) {};
  s.clearSecretDrafts = [](QStringList) { return nothing(); };
  // A fixed key, so repeated runs show the same text. The key_dialog shot spells out the same one,
  // and the refused key in claim_key_refused differs from it in the last character.
  s.newClaimKey = [] { return QStringLiteral("MOXW-7KQ2-XH4P-9TNC"); };
  s.seal = [](QString, QString, QString) -> QCoro::Task<screens::SealedTexts> { co_return {}; };
  // The same clock that dates the samples, so times shown as a distance from now agree with them,
  // such as the 5 days left on a council.
  s.nowMs = [] { return platform::Clock::nowMs(); };
  return s;
}

// Makes a fresh screen and fresh services for each call, so shots share no state. The balance of
// 1,250 coins, or 1,250,000,000 seeds, matters to new_sheet_family, which enters more than that.
QWidget* vaultTab(QSize size, Script script = {}) {
  auto* screen = new InheritanceScreen(kMe, 1'250 * kCoin, services(std::move(script)));
  // The shell shows its tabs in the window's width beside the navigation.
  return besideNavigation(size, screen, screens::ShellTab::vault);
}

// Finds the screen among the window's descendants. Callers use the result without a check, so the
// window must be one that vaultTab made.
InheritanceScreen* screenIn(QWidget* window) {
  return window->findChild<InheritanceScreen*>();
}

void toPage(QWidget* window, int page) {
  screenIn(window)->pages()->setCurrentIndex(page);
}

// Looks a widget up by object name and class together; a matching name on another class gives
// null.
template <class T>
T* named(QWidget* window, const char* name) {
  return window->findChild<T*>(QString::fromLatin1(name));
}

// setText() does not emit textEdited, which Qt keeps for changes by the user, so the signal is
// sent by hand to reach whatever listens for typing. A name that matches no line edit leaves the
// page unchanged without any message.
void type(QWidget* window, const char* name, const QString& text) {
  if (auto* line = named<QLineEdit>(window, name)) {
    line->setText(text);
    Q_EMIT line->textEdited(text);
  }
}

}  // namespace

// Appends the shots of this tab. An entry holds the group name, the state name, a builder that
// makes the window for a size, and an action that then works on that window; empty braces mean no
// action.
void addVaultShots(std::vector<Shot>& shots) {
  const QString name = QStringLiteral("vault");
  shots.push_back(
      {name, QStringLiteral("my_vaults"), [](QSize size) { return vaultTab(size); }, {}});
  shots.push_back({name,
                   QStringLiteral("my_vaults_loading"),
                   [](QSize size) {
                     Script script;
                     // With no value the list request never finishes, so the page stays in its
                     // waiting state.
                     script.vaults = std::nullopt;
                     return vaultTab(size, script);
                   },
                   {}});
  shots.push_back(
      {name,
       QStringLiteral("my_vaults_empty"),
       [](QSize size) {
         Script script;
         // Here the request is answered, with an empty list, which is what sets this shot apart
         // from the loading one.
         script.vaults = Json{{"allocations", Json::array()}, {"total_locked_seeds", 0}};
         return vaultTab(size, script);
       },
       {}});
  shots.push_back({name, QStringLiteral("cancel_dialog"), [](QSize size) { return vaultTab(size); },
                   [](QWidget* window) {
                     // Clicks the first button found under this name. If there is none, the shot
                     // shows the plain page.
                     if (auto* cancel = named<QPushButton>(window, "vault_cancel")) cancel->click();
                   }});
  shots.push_back({name, QStringLiteral("claim"), [](QSize size) { return vaultTab(size); },
                   [](QWidget* window) {
                     toPage(window, InheritanceLogic::claimPage);
                     type(window, "vault_search_name", QStringLiteral("Maria Lopez"));
                     // The search is started on the logic directly, so the results do not depend
                     // on what the typed text sets off by itself.
                     screenIn(window)->claimPage()->logic()->search(QStringLiteral("Maria Lopez"));
                   }});
  shots.push_back(
      {name, QStringLiteral("claim_key_refused"),
       [](QSize size) {
         Script script;
         script.claimReply = Json{{"success", false}, {"error", "Invalid claim key"}};
         return vaultTab(size, script);
       },
       [](QWidget* window) {
         toPage(window, InheritanceLogic::claimPage);
         type(window, "vault_claim_key", QStringLiteral("MOXW-7KQ2-XH4P-9TNX"));
         // claimWithKey() takes no argument, so the key has to be in the field before this call.
         screenIn(window)->claimPage()->claimWithKey();
       }});
  shots.push_back(
      {name, QStringLiteral("claim_selected"), [](QSize size) { return vaultTab(size); },
       [](QWidget* window) {
         toPage(window, InheritanceLogic::claimPage);
         auto* claim = screenIn(window)->claimPage()->logic();
         claim->search(QStringLiteral("Maria Lopez"));
         // Selecting waits for a later turn of the event loop, so that search() can deliver its
         // rows before row 0 is asked for. With the window as context, the timer is dropped if the
         // window goes first, and the captured pointers are not used.
         QTimer::singleShot(0, window, [window, claim] {
           claim->select(0);
           type(window, "vault_claim_phrase_1", QStringLiteral("blue harbour"));
           // Sends the claim with the id of row 0 and one of three phrases filled in. The script's
           // default reply then refuses it with "Family key verification failed".
           screenIn(window)->logic()->claimStage2(QStringLiteral("b7e2d4a9"),
                                                  {QStringLiteral("blue harbour"), {}, {}},
                                                  QStringLiteral("I am her granddaughter"));
         });
       }});
  shots.push_back({name, QStringLiteral("council"), [](QSize size) { return vaultTab(size); },
                   [](QWidget* window) { toPage(window, InheritanceLogic::councilPage); }});
  shots.push_back({name, QStringLiteral("council_empty"),
                   [](QSize size) {
                     Script script;
                     // An empty list, not an empty optional: the latter would leave the page
                     // waiting.
                     script.councils = std::vector<Json>{};
                     return vaultTab(size, script);
                   },
                   [](QWidget* window) { toPage(window, InheritanceLogic::councilPage); }});
  shots.push_back({name, QStringLiteral("new_sheet"), [](QSize size) { return vaultTab(size); },
                   [](QWidget* window) { screenIn(window)->showAddAllocationSheet(); }});
  shots.push_back({name, QStringLiteral("new_sheet_family"),
                   [](QSize size) { return vaultTab(size); },
                   [](QWidget* window) {
                     auto* sheet = screenIn(window)->showAddAllocationSheet();
                     auto* form = sheet->findChild<screens::VaultFormSheet*>();
                     auto* logic = form->logic();
                     type(window, "vault_form_beneficiary_name", QStringLiteral("Maria Lopez"));
                     // Name and amount are given to the logic as well as to the visible fields, so
                     // that both hold the same text when submit() runs.
                     logic->setText(screens::VaultFormLogic::name, QStringLiteral("Maria Lopez"));
                     logic->setText(screens::VaultFormLogic::amount, QStringLiteral("5000"));
                     type(window, "vault_form_amount", QStringLiteral("5000"));
                     // Counted from today, so the date stays in the future whenever the shots are
                     // taken.
                     logic->chooseCustomDate(QDate::currentDate().addYears(7));
                     logic->toggleFamily();
                     // Comes last, so it judges the values set above: 5000 against a balance of
                     // 1,250 coins, with no family phrase filled in.
                     logic->submit();
                   }});
  shots.push_back({name, QStringLiteral("date_picker"), [](QSize size) { return vaultTab(size); },
                   [](QWidget* window) {
                     auto* sheet = screenIn(window)->showAddAllocationSheet();
                     sheet->findChild<screens::VaultFormSheet*>()->pickCustomDate();
                   }});
  shots.push_back({name, QStringLiteral("key_dialog"), [](QSize size) { return vaultTab(size); },
                   [](QWidget* window) {
                     // Opens the dialog straight on the window's host, without filling in or
                     // submitting a form.
                     screens::vault::openKeyReveal(stageHost(window),
                                                   QStringLiteral("MOXW-7KQ2-XH4P-9TNC"),
                                                   QStringLiteral("Maria Lopez"));
                   }});
}

}  // namespace mox::shots
