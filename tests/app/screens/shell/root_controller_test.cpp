// The root's decisions: auto-lock on return to the foreground, the after-unlock steps, the
// forgotten-PIN path, and what each link scheme opens.

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "shell/root_controller.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using mox::testing::runTask;
using platform::Preferences;

// Drives a RootController through lifecycle changes, an unlock, a forgotten PIN and links, with
// scripted services in place of the node, the dialogs and the clock. The service lambdas capture
// the fixture and read its fields when called, so a test can change the balance, a flag or the
// time after the root is built. What the root asks for lands in the counters and lists here; what
// it wants opened is caught from its signals. Settings go through Preferences, which outlive a
// single root.
class RootTest : public mox::testing::AppDataFixture {
 protected:
  RootServices services() {
    RootServices s;
    s.connect = [this] { ++connects; };
    s.queryBalance = [this](QString id) -> QCoro::Task<std::optional<qint64>> {
      balanceAsked << id;
      co_return balance;
    };
    s.submitLiveness = [this](QString id, QString proof) -> QCoro::Task<std::optional<QString>> {
      liveness << id + ' ' + proof;
      co_return QString();
    };
    s.enrollmentInProgress = [this] { return enrolling; };
    s.externalActivityOpen = [this] { return dialogOpen; };
    s.nowMs = [this] { return now; };
    return s;
  }

  // Leaves at `now`, comes back `awayMs` later.
  void away(RootController& root, qint64 awayMs) {
    root.onLifecycle(Lifecycle::inactive);
    // The clock has to move between the two transitions: the time away runs from the first to the
    // second, so moving it before the first would give zero.
    now += awayMs;
    root.onLifecycle(Lifecycle::resumed);
  }

  int connects = 0;
  QStringList balanceAsked;
  QStringList liveness;
  std::optional<qint64> balance = 7'000'000;
  bool enrolling = false;
  bool dialogOpen = false;
  qint64 now = 1'800'000'000'000;
};

TEST_F(RootTest, AutoLockAfterTheConfiguredTimeAway) {
  struct Row {
    const char* name;
    qint64 awayMs;
    // An empty optional leaves the key unstored, so the default applies. Zero is a stored value
    // and differs from empty: with it 1 ms away already locks.
    std::optional<qint64> lockoutMs;
    std::optional<bool> autoLock;
    std::optional<bool> pinEnabled;
    bool locks;
  };
  // The limit must be exceeded, not just reached: by default 10,000 ms away stays unlocked and
  // 10,001 ms locks.
  const Row rows[] = {
      {"defaults, 10,000 ms", 10'000, {}, {}, {}, false},
      {"defaults, 10,001 ms", 10'001, {}, {}, {}, true},
      {"immediately", 1, 0, {}, {}, true},
      {"never", 600'000, {}, false, {}, false},
      {"PIN off", 600'000, {}, {}, false, false},
  };
  for (const auto& row : rows) {
    // Settings outlast the row that wrote them. The auto-lock switched off by "never" would
    // otherwise carry over to "PIN off", which would then pass for the wrong reason.
    Preferences::clear();
    if (row.lockoutMs) Preferences::setInt("pin_lockout_ms", *row.lockoutMs);
    if (row.autoLock) Preferences::setBool("auto_lock_enabled", *row.autoLock);
    if (row.pinEnabled) Preferences::setBool("pin_enabled", *row.pinEnabled);
    connects = 0;
    RootController root(false, QStringLiteral("hash"), services());
    away(root, row.awayMs);
    EXPECT_EQ(root.locked(), row.locks) << row.name;
    // An unlocked root reconnects on every return; a locked one after the unlock.
    EXPECT_EQ(connects, row.locks ? 0 : 1) << row.name;
  }
}

TEST_F(RootTest, LeavingTheForegroundArmsOnlyWithAPinAndNoDialogOpen) {
  {
    RootController root(false, QString(), services());
    // A minute is well past the default 10,000 ms, so here and in the next two blocks it is the
    // condition under test that keeps the root unlocked.
    away(root, 60'000);
    EXPECT_FALSE(root.locked());
    EXPECT_EQ(connects, 0) << "no PIN hash: neither armed nor reconnected";
  }
  {
    dialogOpen = true;
    RootController root(false, QStringLiteral("hash"), services());
    away(root, 60'000);
    EXPECT_FALSE(root.locked()) << "a file dialog was open";
    // The flag lives in the fixture, not in the block; left set, it would also keep the enrolment
    // case unlocked.
    dialogOpen = false;
  }
  {
    enrolling = true;
    RootController root(false, QStringLiteral("hash"), services());
    away(root, 60'000);
    EXPECT_FALSE(root.locked()) << "enrolment under way";
    enrolling = false;
  }
  {
    // Several transitions while away: the first one's time counts.
    RootController root(false, QStringLiteral("hash"), services());
    // Counted from here the time away is 8,000 + 3,000 = 11,000 ms, over the default limit.
    // Counted from hidden it would be 3,000 ms, and the root would stay unlocked.
    root.onLifecycle(Lifecycle::inactive);
    now += 8'000;
    root.onLifecycle(Lifecycle::hidden);
    now += 3'000;
    root.onLifecycle(Lifecycle::paused);
    root.onLifecycle(Lifecycle::resumed);
    EXPECT_TRUE(root.locked());
  }
}

TEST_F(RootTest, UnlockSubmitsLivenessReconnectsAndRestoresTheTab) {
  Preferences::setString("quendal_id", "MOX-0123456789ABCDEF");
  RootController root(true, QStringLiteral("hash"), services());
  QSignalSpy restored(&root, &RootController::restoreLastTab);
  root.onUnlocked();
  EXPECT_FALSE(root.locked());
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(restored.size(), 1);
  ASSERT_EQ(liveness.size(), 1);
  // The fake clock stands still during the unlock, so a proof computed here from the same ID and
  // time equals the one submitted.
  EXPECT_EQ(liveness.first(),
            "MOX-0123456789ABCDEF " + RootController::livenessProof("MOX-0123456789ABCDEF", now));
  EXPECT_EQ(RootController::livenessProof("MOX-1", 2).size(), 64);
}

TEST_F(RootTest, ForgottenPinOpensRecoveryAndIgnoresLinksUntilANewPin) {
  Preferences::setString("quendal_id", "MOX-0123456789ABCDEF");
  RootController root(true, QStringLiteral("hash"), services());
  QSignalSpy recovery(&root, &RootController::openRecovery);
  QSignalSpy card(&root, &RootController::showIdCard);
  root.onForgotPin();
  EXPECT_FALSE(root.locked());
  EXPECT_TRUE(root.pinHash().isEmpty());
  EXPECT_EQ(recovery.size(), 1);

  runTask(root.handleDeepLink(QUrl("moxid://MOX-0123456789ABCDEF")));
  EXPECT_EQ(card.size(), 0);
  // Leaving now does not arm the lock: there is no PIN to ask for.
  away(root, 60'000);
  EXPECT_FALSE(root.locked());

  root.updatePinCache(QStringLiteral("new-hash"));
  EXPECT_FALSE(root.recoveryRequired());
  // One card in total shows that the earlier link was dropped, not held back for the new PIN; a
  // held link would make it two.
  runTask(root.handleDeepLink(QUrl("moxid://MOX-0123456789ABCDEF")));
  EXPECT_EQ(card.size(), 1);
}

TEST_F(RootTest, DeepLinks) {
  Preferences::setString("quendal_id", "MOX-AAAAAAAAAAAAAAAA");
  RootController root(false, QString(), services());
  QStringList opened;
  QObject::connect(&root, &RootController::showIdCard,
                   [&](const QString& id) { opened << "card " + id; });
  QObject::connect(&root, &RootController::openLoginConfirm,
                   [&](const QString& s, const QString& c, const QString& host) {
                     opened << "login " + s + ' ' + c + ' ' + host;
                   });
  QObject::connect(&root, &RootController::openSend, [&](const SendRequest& r) {
    // A dash marks a value the request leaves unset, which keeps an absent amount apart from an
    // amount of 0.
    opened << QStringLiteral("send %1 %2 %3 %4 %5 %6")
                  .arg(r.recipientId)
                  .arg(r.amountCoins ? QString::number(*r.amountCoins) : "-")
                  .arg(r.memo.value_or("-"))
                  .arg(r.requestId.value_or("-"))
                  .arg(r.balanceSeeds)
                  .arg(r.ownId);
  });

  struct Row {
    const char* link;
    const char* opens;  // "" for nothing
  };
  // IDs open in upper case whatever the link's case, and one without the MOX- prefix opens
  // nothing. A login needs both s and c non-empty, and its host is passed on without the port.
  // Amounts arrive in seeds: 2500000 becomes 2.5 coins. An amount that is zero, negative or not a
  // whole number is left out, but the send screen still opens.
  const Row rows[] = {
      {"moxid://mox-0123456789abcdef", "card MOX-0123456789ABCDEF"},
      {"moxid://citizen-1", ""},
      {"MOXID://MOX-1", "card MOX-1"},
      {"moxlogin://shop.example:8443/x?s=S1&c=C1", "login S1 C1 shop.example"},
      {"moxlogin://shop.example?s=S1&c=", ""},
      {"moxlogin://shop.example?c=C1", ""},
      {"moxreq://MOX-BBBBBBBBBBBBBBBB?amount=2500000&memo=lunch%20money&req=REQ-1",
       "send MOX-BBBBBBBBBBBBBBBB 2.5 lunch money REQ-1 7000000 MOX-AAAAAAAAAAAAAAAA"},
      {"moxreq://MOX-BBBBBBBBBBBBBBBB?amount=0",
       "send MOX-BBBBBBBBBBBBBBBB - - - 7000000 "
       "MOX-AAAAAAAAAAAAAAAA"},
      {"moxreq://MOX-BBBBBBBBBBBBBBBB?amount=-5",
       "send MOX-BBBBBBBBBBBBBBBB - - - 7000000 "
       "MOX-AAAAAAAAAAAAAAAA"},
      {"moxreq://MOX-BBBBBBBBBBBBBBBB?amount=2.5",
       "send MOX-BBBBBBBBBBBBBBBB - - - 7000000 "
       "MOX-AAAAAAAAAAAAAAAA"},
      {"moxreq://BBBB?amount=5", ""},
      {"https://MOX-BBBBBBBBBBBBBBBB", ""},
  };
  for (const auto& row : rows) {
    opened.clear();
    runTask(root.handleDeepLink(QUrl(QString::fromUtf8(row.link))));
    EXPECT_EQ(opened.join('|'), QString::fromUtf8(row.opens)) << row.link;
  }

  // No answer about the balance: the send screen still opens, with 0.
  balance = std::nullopt;
  opened.clear();
  runTask(root.handleDeepLink(QUrl("moxreq://MOX-BBBBBBBBBBBBBBBB")));
  EXPECT_EQ(opened.join('|'), "send MOX-BBBBBBBBBBBBBBBB - - - 0 MOX-AAAAAAAAAAAAAAAA");

  // Without an own ID a payment link is ignored and nothing is asked of the node.
  Preferences::remove("quendal_id");
  opened.clear();
  // The payment links above have already filled this list, so it must be emptied before the check
  // that nothing was asked.
  balanceAsked.clear();
  runTask(root.handleDeepLink(QUrl("moxreq://MOX-BBBBBBBBBBBBBBBB?amount=5")));
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_TRUE(balanceAsked.isEmpty());
}

}  // namespace
}  // namespace mox::screens
