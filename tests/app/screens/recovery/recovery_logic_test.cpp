// The recovery screen's logic with a scripted node: recognising backup files, the word inputs
// and their paste, the phrase check with its three attempts and the identity put back, back
// requests and files that arrive on return, the guardian wait (its code, polls and updates),
// and the synchronisation after the new PIN.

#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "recovery/backup_file_check.h"
#include "recovery/recovery_logic.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using mox::testing::waitUntil;
using platform::Preferences;
using Phase = RecoveryPhase;
using namespace std::chrono_literals;

// The logic derives an identity from these words itself. The scripted node never computes one, so
// a test that finds kPhraseId in net->installed has run the real derivation.
const QString kPhrase =
    QStringLiteral("legal winner thank year wave sausage worth useful legal winner thank yellow");
// What that phrase derives.
const QString kPhraseId = QStringLiteral("MOX-87DCDE7FA6DF23E1");

// Two refusals are kept apart. Bytes that are not valid UTF-8 give kUnreadableFile, while readable
// text that matches none of the accepted shapes gives kNotABackup. The row with the 0xff byte
// shows the order: its text otherwise resembles a bundle, yet the encoding error is what gets
// reported.
TEST(BackupFileCheckTest, AcceptsTheThreeShapesAndNamesWhatIsWrong) {
  struct Row {
    const char* name;
    std::string bytes;
    bool accepted;
    // Stays empty for accepted rows, so the loop can compare the error of every row without a
    // special case.
    std::string_view error;
  };
  const Row rows[] = {
      {"legacy wallet file", R"({"network":"MOX Network v1","encrypted":true})", true, {}},
      {"legacy file naming its cipher",
       R"({"format":"AES-256-CBC","data":"x","salt":"y"})",
       true,
       {}},
      {"backup bundle", R"({"format":"DUVADI2"})", true, {}},
      {"cipher named but no salt", R"({"format":"AES-256-CBC","data":"x"})", false, kNotABackup},
      {"network not text", R"({"network":1,"format":"AES-256-CBC","salt":"s"})", false,
       kNotABackup},
      {"a JSON array", R"([{"format":"DUVADI2"}])", false, kNotABackup},
      {"not JSON", "MOX Network v1", false, kNotABackup},
      {"empty", "", false, kNotABackup},
      {"a byte that starts nothing", "{\"format\":\"DUVADI2\xff\"}", false, kUnreadableFile},
      {"overlong slash", "\xc0\xaf", false, kUnreadableFile},
      {"a surrogate", "\xed\xa0\x80", false, kUnreadableFile},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false, kUnreadableFile},
      {"cut short", "{\"a\":\"\xe2\x82\"}", false, kUnreadableFile},
  };
  for (const auto& row : rows) {
    const auto check = checkBackupFile(row.bytes);
    EXPECT_EQ(check.accepted.has_value(), row.accepted) << row.name;
    EXPECT_EQ(check.error, row.error) << row.name;
  }
  // The accepting side of the UTF-8 rules: sequences of three and four bytes. The last one, F4 8F
  // BF BF, is U+10FFFF, the highest code point there is; the table's F4 90 80 80 would be
  // U+110000, one past it.
  EXPECT_TRUE(isUtf8("€ \xf0\x9f\x94\x91 \xf4\x8f\xbf\xbf"));
}

// The node and the device as the logic sees them, scripted.
struct Net {
  // Read by both isConnected and connect, and changed by neither, so a test that sets it to false
  // keeps every attempt offline.
  bool connected = true;
  // Separate from connected, so that a test can have a connection that is up but on which no
  // greeting has succeeded.
  bool greeted = true;
  int connects = 0;
  int disconnects = 0;
  // Every call in order, so a test can check that reconnection was held back first and released
  // last.
  QList<bool> suppress;
  // Counts only sleeps whose length equals connectStep; other pauses of the logic do not disturb
  // the number.
  int connectWaits = 0;
  // Balance answers in turn (nothing: no answer), after `balanceDelay`.
  std::vector<std::optional<Json>> balances;
  // The one scripted delay that really passes time. A value above zero keeps the phrase check
  // suspended while the test acts on the logic.
  std::chrono::milliseconds balanceDelay{0};
  int balanceQueries = 0;
  std::optional<Json> ledger;
  // Counts calls of the function that setAsideIdentity hands out, not calls of setAsideIdentity
  // itself.
  int putBacks = 0;
  QStringList installed;
  QString enrolled;
  QString palmName;
  int historySyncs = 0;
  std::vector<Json> merged;
  // Starts at a value no balance has, so a wallet that was not updated differs from one updated to
  // zero.
  double walletBalance = -1;
  int codes = 0;
  int requests = 0;
  // While this is empty the node gives no answer to a recovery request, which the logic treats as
  // not taken and asks again.
  std::optional<Json> opened;
  int statusAsks = 0;
  // Holds the callback of the latest listen call, and is empty until the logic has listened once.
  // Calling it delivers a frame at once, without the event loop.
  std::function<void(const Json&)> push;
  std::optional<QByteArray> pending;
};

// The script's answers are returned as copies: co_return moves from what it is given.
RecoveryServices scripted(std::shared_ptr<Net> net, RecoveryTimings& timings) {
  // The caller must give these same timings to the logic, because the scripted sleep recognises a
  // connection wait by its length. connectStep therefore has to differ from settle: with both at 0
  // ms the settling pauses would be counted too.
  timings.connectStep = 1ms;
  timings.settle = 0ms;
  timings.statusPoll = 20ms;
  RecoveryServices s;
  // A task that yields a second task: the first sets the identity aside, and awaiting the function
  // it returns puts that identity back. Only the second leaves a trace here.
  s.setAsideIdentity = [net]() -> QCoro::Task<std::function<QCoro::Task<void>()>> {
    co_return [net]() -> QCoro::Task<void> {
      ++net->putBacks;
      co_return;
    };
  };
  s.installIdentity = [net](QString, QString id) -> QCoro::Task<void> {
    net->installed << id;
    co_return;
  };
  s.markEnrolled = [net](QString id) { net->enrolled = id; };
  s.isConnected = [net] { return net->connected; };
  s.greeted = [net] { return net->greeted; };
  s.connect = [net]() -> QCoro::Task<bool> {
    ++net->connects;
    co_return net->connected;
  };
  s.disconnect = [net]() -> QCoro::Task<void> {
    ++net->disconnects;
    co_return;
  };
  s.suppressReconnect = [net](bool on) { net->suppress << on; };
  // Returns at once, so sixty connection waits cost no real time. The step is captured by value
  // because timings refers to a local variable of the caller, which is gone when the logic sleeps.
  s.sleep = [net, step = timings.connectStep](std::chrono::milliseconds d) -> QCoro::Task<void> {
    if (d == step) ++net->connectWaits;
    co_return;
  };
  s.queryBalance = [net](QString, std::chrono::milliseconds) -> QCoro::Task<std::optional<Json>> {
    // The turn is taken before the delay, so overlapping queries would still get separate answers.
    // With two answers scripted, turns 0 and 1 get them and turn 2 gets no answer.
    const std::size_t turn = static_cast<std::size_t>(net->balanceQueries++);
    // The coroutine suspends here, and the captured net lives in the lambda object rather than in
    // the coroutine's frame. The logic that holds the services must therefore outlive the wait.
    if (net->balanceDelay.count() > 0) co_await QCoro::sleepFor(net->balanceDelay);
    co_return turn < net->balances.size() ? net->balances[turn] : std::nullopt;
  };
  s.ledgerSync = [net](QString, std::chrono::milliseconds) -> QCoro::Task<std::optional<Json>> {
    co_return std::optional<Json>(net->ledger);
  };
  s.palmName = [net](QString) -> QCoro::Task<QString> { co_return QString(net->palmName); };
  s.forgetOwnPalmName = [] {};
  s.syncHistory = [net](QString) -> QCoro::Task<void> {
    ++net->historySyncs;
    co_return;
  };
  s.mergeTransactions = [net](std::vector<Json> records, QString) -> QCoro::Task<void> {
    net->merged = std::move(records);
    co_return;
  };
  s.initialiseWallet = []() -> QCoro::Task<void> { co_return; };
  s.updateBalance = [net](double seeds) -> QCoro::Task<void> {
    net->walletBalance = seeds;
    co_return;
  };
  s.storedBalance = []() -> QCoro::Task<double> { co_return 0.0; };
  s.newRecoveryCode = [net] {
    // Sixteen digits padded with zeros, from a counter: the first code is
    // RECOVERY-0000000000000001, the second ends in 2. Two starts on the same net can thus be told
    // apart.
    return QStringLiteral("RECOVERY-%1").arg(++net->codes, 16, 10, QChar('0'));
  };
  s.requestGuardianRecovery = [net](QString code,
                                    QByteArray seed) -> QCoro::Task<std::optional<Json>> {
    ++net->requests;
    EXPECT_EQ(seed.size(), 32);
    // The request has been counted by now, so a test can watch the repeats while the node stays
    // silent.
    if (!net->opened) co_return std::nullopt;
    Json reply = *net->opened;
    // The answer has to carry the code of the request, since frames are matched to a recovery by
    // this field.
    reply["recovery_session_id"] = code.toStdString();
    co_return reply;
  };
  s.recoveryStatus = [net](QString) -> QCoro::Task<std::optional<Json>> {
    ++net->statusAsks;
    // Status polls are counted but bring nothing, so in these tests progress after the opening
    // comes from pushed frames alone.
    co_return std::nullopt;
  };
  s.listen = [net](QObject* context, std::function<void(const Json&)> onFrame) {
    // The weak pointer turns null when the context object is destroyed, and later frames are then
    // dropped instead of reaching a callback whose owner is gone.
    QPointer<QObject> alive = context;
    net->push = [alive, onFrame](const Json& frame) {
      if (alive) onFrame(frame);
    };
  };
  s.pendingFile = [net]() -> QCoro::Task<std::optional<QByteArray>> {
    // The file is not consumed: each return to the app finds it again until the test changes
    // net->pending.
    co_return std::optional<QByteArray>(net->pending);
  };
  return s;
}

// The page's side: what the PIN screen and the dialogs would do.
struct Page {
  bool pinGiven = true;
  QStringList dialogs;
  QStringList notices;
  int handOvers = 0;
  // One entry per dialog, at the same index as dialogs. It keeps the status shown at that moment,
  // which later steps overwrite.
  QStringList statusAtDialog;
};

// The services capture the net that is current when make() runs, so a test that wants a fresh node
// must replace net first. The page is reached through the fixture instead, and all logics of a
// test write to the same one.
class RecoveryLogicTest : public mox::testing::WidgetFixture {
 protected:
  std::unique_ptr<RecoveryLogic> make(RecoveryLogic::Entry entry = RecoveryLogic::Entry::methods,
                                      std::optional<QByteArray> file = std::nullopt) {
    RecoveryTimings timings;
    auto services = scripted(net, timings);
    auto logic = std::make_unique<RecoveryLogic>(entry, file, std::move(services), timings);
    RecoveryUi ui;
    // The callbacks need the logic they belong to, but its owner is returned to the test. A plain
    // pointer is enough because the logic itself holds these callbacks.
    RecoveryLogic* raw = logic.get();
    ui.choosePin = [this](QString, QString,
                          std::function<QCoro::Task<bool>(QString)> store) -> QCoro::Task<bool> {
      // Leaving the PIN screen means that store is not called, so no new hash is written.
      // Otherwise the result of store decides, and "new-hash" is what the tests look for
      // afterwards.
      if (!page.pinGiven) co_return false;
      co_return co_await store(QStringLiteral("new-hash"));
    };
    ui.inform = [this, raw](QString title, QString, QString) -> QCoro::Task<void> {
      page.dialogs << title;
      page.statusAtDialog << raw->syncStatus();
      co_return;
    };
    ui.notice = [this](QString text, std::chrono::milliseconds) { page.notices << text; };
    ui.handOver = [this] { ++page.handOvers; };
    logic->setUi(std::move(ui));
    return logic;
  }
  void typePhrase(RecoveryLogic& logic, const QString& phrase = kPhrase) {
    logic.chooseWordsOrFile();
    logic.typeWords();
    logic.pasteAllWords(phrase);
  }

  std::shared_ptr<Net> net = std::make_shared<Net>();
  Page page;
};

TEST_F(RecoveryLogicTest, WordInputsFillFromAPasteAndGateTheButton) {
  auto logic = make();
  typePhrase(*logic, QStringLiteral("  LEGAL, winner\nthank,,year wave\tsausage worth useful legal "
                                    "winner thank yellow extra"));
  EXPECT_EQ(logic->words()[0], "legal");
  EXPECT_EQ(logic->words()[11], "yellow") << "a thirteenth word is dropped";
  EXPECT_TRUE(logic->canRestore());

  logic->pasteAllWords(QStringLiteral("one two three four five six seven eight nine ten eleven"));
  EXPECT_EQ(page.notices, QStringList{RecoveryLogic::kClipboardShort});
  EXPECT_EQ(logic->words()[0], "legal") << "a short paste leaves the inputs as they were";

  logic->setWord(11, QStringLiteral("   "));
  EXPECT_FALSE(logic->canRestore()) << "an input of spaces counts as empty";
  // All twelve inputs hold a word again, so the empty-input gate no longer applies and the refusal
  // has to come from checking the phrase as a whole.
  logic->setWord(11, QStringLiteral("winner"));
  runTask(logic->recoverViaSeed());
  EXPECT_EQ(logic->wordEntryError(), RecoveryLogic::kInvalidPhrase);
  EXPECT_EQ(logic->phase(), Phase::seedEntry);
  EXPECT_TRUE(net->installed.isEmpty()) << "an invalid phrase touches no identity";
}

TEST_F(RecoveryLogicTest, NodeAnswersDecideTheOutcome) {
  struct Row {
    const char* name;
    std::optional<Json> reply;
    Phase phase;
    QString failure;
    qint64 balance;
  };
  // A reply may carry its amount under several names, and seeds wins over balance: 7, not 5. A
  // success without any amount is not read as a balance of zero but as an account that was not
  // found.
  const Row rows[] = {
      {"balance_seeds only",
       Json{{"success", true}, {"balance_seeds", 2'750'000}},
       Phase::success,
       {},
       2'750'000},
      {"seeds first", Json{{"success", true}, {"balance", 5}, {"seeds", 7}}, Phase::success, {}, 7},
      {"no balance field", Json{{"success", true}}, Phase::failed, RecoveryLogic::kNotFound, 0},
      {"not enrolled", Json{{"success", false}, {"error", "NOT_ENROLLED"}}, Phase::failed,
       RecoveryLogic::kNotFound, 0},
      {"no answer in three attempts", std::nullopt, Phase::failed, RecoveryLogic::kCannotReach, 0},
  };
  for (const auto& row : rows) {
    net = std::make_shared<Net>();
    // The same reply for all three attempts, so the outcome does not depend on which attempt reads
    // it.
    net->balances = {row.reply, row.reply, row.reply};
    auto logic = make();
    typePhrase(*logic);
    runTask(logic->recoverViaSeed());
    EXPECT_EQ(logic->phase(), row.phase) << row.name;
    EXPECT_EQ(logic->failureMessage(), row.failure) << row.name;
    EXPECT_EQ(net->installed, QStringList{kPhraseId}) << row.name;
    EXPECT_EQ(net->suppress.first(), true) << row.name;
    EXPECT_EQ(net->suppress.last(), false) << "reconnection is allowed again: " << row.name;
    const bool confirmed = row.phase == Phase::success;
    EXPECT_EQ(net->putBacks, confirmed ? 0 : 1) << "the earlier identity comes back: " << row.name;
    EXPECT_EQ(net->enrolled, confirmed ? kPhraseId : QString()) << row.name;
    if (confirmed) {
      EXPECT_EQ(logic->restoredBalance(), static_cast<double>(row.balance)) << row.name;
      EXPECT_EQ(net->walletBalance, static_cast<double>(row.balance)) << row.name;
    }
  }
  // net still belongs to the last row, the one without answers: one query for each of the three
  // attempts.
  EXPECT_EQ(net->balanceQueries, 3);
}

TEST_F(RecoveryLogicTest, WithoutAConnectionEachOfThreeAttemptsWaitsItsTwentySteps) {
  net->connected = false;
  auto logic = make();
  typePhrase(*logic);
  runTask(logic->recoverViaSeed());
  EXPECT_EQ(logic->failureMessage(), RecoveryLogic::kCannotReach);
  // Three attempts, and one more connection to greet with the identity put back.
  EXPECT_EQ(net->connects, 4);
  // Three attempts of twenty steps each. The fourth connection, made after the identity is put
  // back, adds no waits.
  EXPECT_EQ(net->connectWaits, 60);
  EXPECT_EQ(net->balanceQueries, 0);
  EXPECT_EQ(net->putBacks, 1);

  // A connection that never greeted is not asked either: its answer would not be the citizen's.
  net = std::make_shared<Net>();
  net->greeted = false;
  auto ungreeted = make();
  typePhrase(*ungreeted);
  runTask(ungreeted->recoverViaSeed());
  EXPECT_EQ(net->balanceQueries, 0);
  EXPECT_EQ(ungreeted->failureMessage(), RecoveryLogic::kCannotReach);
}

TEST_F(RecoveryLogicTest, ABackRequestLeavesARunningCheckGoingAndNoSecondStarts) {
  net->balances = {Json{{"success", true}, {"seeds", 1}}};
  net->balanceDelay = 150ms;
  auto logic = make();
  typePhrase(*logic);
  // The task is not awaited. It runs up to its first suspension before the call returns, so the
  // phase can be checked on the next line while the balance answer is 150 ms away.
  logic->recoverViaSeed();
  ASSERT_EQ(logic->phase(), Phase::verifying);
  EXPECT_FALSE(logic->requestBack());
  EXPECT_EQ(logic->phase(), Phase::methodSelect);
  EXPECT_EQ(logic->words()[0], "legal") << "the typed words stay";
  // Back at the grid while the check runs: the button stays off and a second start is ignored.
  logic->chooseWordsOrFile();
  logic->typeWords();
  EXPECT_FALSE(logic->canRestore());
  logic->recoverViaSeed();
  ASSERT_TRUE(waitUntil([&] { return logic->phase() == Phase::success; }));
  // One installation proves that the second start did nothing; a second run would have installed
  // the identity again.
  EXPECT_EQ(net->installed.size(), 1);
  EXPECT_TRUE(logic->canRestore());
  // The left side runs first, so the phase is read after the back request has taken effect.
  EXPECT_TRUE(logic->requestBack() == false && logic->phase() == Phase::methodSelect);
  EXPECT_TRUE(logic->requestBack()) << "from the method choice the screen may close";
}

TEST_F(RecoveryLogicTest, OpenedAndPendingFilesLeadToTheFileView) {
  const QByteArray bundle(R"({"format":"DUVADI2","salt":"s","data":"d"})");
  auto opened = make(RecoveryLogic::Entry::methods, bundle);
  EXPECT_EQ(opened->phase(), Phase::seedEntry);
  EXPECT_FALSE(opened->fileLoaded()) << "checked after the first frame";
  opened->afterFirstFrame();
  EXPECT_TRUE(opened->fileLoaded());
  EXPECT_TRUE(opened->backupPassword().isEmpty());

  auto interrupted = make(RecoveryLogic::Entry::fileInterrupted);
  EXPECT_EQ(interrupted->phase(), Phase::seedEntry);
  interrupted->afterFirstFrame();
  EXPECT_EQ(page.notices, QStringList{RecoveryLogic::kInterrupted});

  // On return to the app: from the word grid the grid stays; from a later phase the file view.
  net->pending = bundle;
  auto typing = make();
  typePhrase(*typing);
  runTask(typing->onResumed());
  EXPECT_EQ(typing->phase(), Phase::seedEntry);
  EXPECT_TRUE(typing->typingWords());
  EXPECT_TRUE(typing->fileLoaded());

  net->balances = {Json{{"success", true}, {"seeds", 1}}};
  auto restored = make();
  typePhrase(*restored);
  runTask(restored->recoverViaSeed());
  restored->leaveWordGrid();
  ASSERT_EQ(restored->phase(), Phase::success);
  runTask(restored->onResumed());
  EXPECT_EQ(restored->phase(), Phase::seedEntry);
  EXPECT_TRUE(restored->fileLoaded());

  // A file that is no backup shows its error and changes nothing else.
  restored->clearFile();
  // The earlier bundle was cleared beforehand, so fileLoaded() below speaks for this file alone.
  restored->processIncomingFile(QByteArray("\xff\xfe"));
  EXPECT_EQ(
      restored->fileError().value_or(QString()),
      QString::fromUtf8(kUnreadableFile.data(), static_cast<qsizetype>(kUnreadableFile.size())));
  EXPECT_FALSE(restored->fileLoaded());
  EXPECT_EQ(restored->phase(), Phase::seedEntry);
  EXPECT_FALSE(restored->requestBack());
  EXPECT_FALSE(restored->fileError().has_value()) << "a back request clears the file state";
}

TEST_F(RecoveryLogicTest, GuardianWaitCountsOnlyItsOwnRecoveryAndStopsWhenLeft) {
  auto logic = make();
  logic->startGuardianRecovery();
  const QString first = logic->recoveryCode();
  EXPECT_TRUE(first.startsWith("RECOVERY-"));
  EXPECT_EQ(logic->phase(), Phase::guardianWait);
  // Not taken by the node yet: the polls ask again.
  ASSERT_TRUE(waitUntil([&] { return net->requests >= 3; }));
  EXPECT_EQ(net->statusAsks, 0);

  logic->leaveGuardianWait();
  logic->startGuardianRecovery();
  EXPECT_NE(logic->recoveryCode(), first) << "a new start draws a new code";
  // The fields are taken by value because type and code are added to them, and the frame reaches
  // the logic before the call returns.
  const auto update = [&](const QString& code, Json fields) {
    fields["type"] = "GUARDIAN_APPROVAL_UPDATE";
    fields["recovery_session_id"] = code.toStdString();
    net->push(fields);
  };
  update(first, Json{{"approvals_received", 2}, {"status", "complete"}, {"citizen_id", "MOX-X"}});
  EXPECT_EQ(logic->approvalsReceived(), 0) << "the update of another recovery is ignored";
  update(logic->recoveryCode(), Json{{"approvals_received", 1}});
  EXPECT_EQ(logic->approvalsReceived(), 1);
  update(logic->recoveryCode(), Json{{"approvals_received", "many"}});
  EXPECT_EQ(logic->approvalsReceived(), 0) << "a count that is no number counts as none";

  // Back out: no more requests of any kind.
  EXPECT_FALSE(logic->requestBack());
  EXPECT_FALSE(logic->polling());
  const int asked = net->requests + net->statusAsks;
  // Four poll intervals of 20 ms, enough for a poll that was still running to show itself in the
  // counts.
  QTest::qWait(80);
  EXPECT_EQ(net->requests + net->statusAsks, asked);
  update(logic->recoveryCode(), Json{{"approvals_received", 1}});
  EXPECT_EQ(logic->approvalsReceived(), 0) << "an update after leaving is not received";

  // Taken by the node: the polls ask for the state instead.
  net->opened = Json{{"type", "GUARDIAN_RECOVERY_INIT_RESULT"},
                     {"success", true},
                     {"approvals_received", 0},
                     {"status", "open"}};
  logic->startGuardianRecovery();
  ASSERT_TRUE(waitUntil([&] { return net->statusAsks >= 2; }));
  // The count once the node has taken the recovery. It must not grow any more, since polls now ask
  // for the status.
  const int opens = net->requests;
  update(logic->recoveryCode(), Json{{"approvals_received", 3},
                                     {"status", "complete"},
                                     {"citizen_id", "MOX-AAAABBBBCCCCDDDD"}});
  update(logic->recoveryCode(), Json{{"approvals_received", 3},
                                     {"status", "complete"},
                                     {"citizen_id", "MOX-AAAABBBBCCCCDDDD"}});
  EXPECT_EQ(page.dialogs, QStringList{"Guardians Approved"}) << "the dialog opens once";
  EXPECT_EQ(net->installed, QStringList{"MOX-AAAABBBBCCCCDDDD"});
  EXPECT_EQ(net->enrolled, "MOX-AAAABBBBCCCCDDDD");
  ASSERT_TRUE(waitUntil([&] { return page.handOvers == 1; }));
  EXPECT_EQ(Preferences::getString("pin_hash"), "new-hash");
  EXPECT_EQ(net->requests, opens);
  EXPECT_FALSE(logic->polling());
}

TEST_F(RecoveryLogicTest, TheSynchronisationFollowsTheLedgerAndAlwaysHandsOver) {
  struct Row {
    const char* name;
    std::optional<Json> ledger;
    QString palmQuery;
    qint64 cached;
    QString palmName;
    bool notFound;
  };
  // A ledger balance in coins is converted to seeds: 2.5 becomes 2,500,000. An account counts as
  // not found only when the ledger answers with neither an amount nor a name, even if the separate
  // name query knows one. A missing answer proves nothing, so it opens no dialog.
  const Row rows[] = {
      {"coins only",
       Json{{"balance", 2.5}, {"palm_name", "Quiet River"}},
       {},
       2'500'000,
       "Quiet River",
       false},
      {"nothing, no name", Json{{"balance_seeds", 0}, {"palm_name", ""}}, "Asked Name", 0, "",
       true},
      {"nothing, a name",
       Json{{"balance_seeds", 0}, {"palm_name", "Quiet River"}},
       {},
       0,
       "Quiet River",
       false},
      {"no answer", std::nullopt, {}, 0, "", false},
  };
  for (const auto& row : rows) {
    // Preferences outlive a single logic, so values stored by one row would otherwise satisfy the
    // checks of the next.
    Preferences::clear();
    page = Page{};
    net = std::make_shared<Net>();
    net->ledger = row.ledger;
    net->palmName = row.palmQuery;
    Preferences::setString("pin_hash", "old");
    Preferences::setString("palm_embedding", "old");
    Preferences::setInt("pin_failed_total", 10);
    auto logic = make();
    runTask(logic->enforcePinAndGoHome(kPhraseId));
    EXPECT_EQ(page.handOvers, 1) << row.name;
    EXPECT_EQ(Preferences::getString("pin_hash"), "new-hash") << row.name;
    EXPECT_FALSE(Preferences::contains("palm_embedding")) << row.name;
    EXPECT_FALSE(Preferences::contains("pin_failed_total"))
        << "wrong PINs of the old identity no longer count: " << row.name;
    EXPECT_EQ(Preferences::getInt("cached_balance_seeds", 0), row.cached) << row.name;
    EXPECT_EQ(Preferences::getString("palm_name"), row.palmName) << row.name;
    EXPECT_EQ(page.dialogs, row.notFound ? QStringList{"Account Not Found"} : QStringList())
        << row.name;
    if (row.notFound) {
      // The dialog opens while the synchronisation is still under way; the status moves on to
      // complete afterwards.
      EXPECT_EQ(page.statusAtDialog.first(), "Syncing history…");
    }
    EXPECT_EQ(logic->syncStatus(), row.ledger ? QStringLiteral("Sync complete!")
                                              : QStringLiteral("Relay timeout — proceeding…"))
        << row.name;
    // The history follows any ledger answer, including the one that found no account, and is
    // skipped after a timeout.
    EXPECT_EQ(net->historySyncs, row.ledger ? 1 : 0) << row.name;
  }

  // The PIN screen left without a PIN: nothing moves on, and the old PIN is gone.
  Preferences::clear();
  page = Page{};
  // Must come after the page is replaced, since a new Page gives a PIN by default.
  page.pinGiven = false;
  Preferences::setString("pin_hash", "old");
  auto logic = make();
  runTask(logic->enforcePinAndGoHome(kPhraseId));
  EXPECT_EQ(page.handOvers, 0);
  EXPECT_FALSE(Preferences::contains("pin_hash"));
  EXPECT_NE(logic->phase(), Phase::syncing);
}

}  // namespace
}  // namespace mox::screens
