// The PIN's rules: which new PINs are refused, the two-step choice with its failures, and the
// wrong-PIN counting that the lock and the change-PIN screen share, which outlives a restart.

#include <QKeyEvent>

#include <gtest/gtest.h>

#include "lock/pin_attempts.h"
#include "lock/pin_lock_logic.h"
#include "pin/pin_setup_logic.h"
#include "platform/preferences.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using mox::testing::waitUntil;
using platform::Preferences;

// The one PIN fakeVerifier accepts. Its digits neither repeat nor run in steps of one, so it would
// also pass as a new PIN.
constexpr const char* kRightPin = "135790";

// The "hash" spells out its inputs, for example "h:246801:MOX-1", so a test can read from the
// stored value which PIN and which ID were used.
PinSetupLogic::Hasher fakeHasher() {
  return [](QString pin, QString id) -> QCoro::Task<QString> { co_return "h:" + pin + ":" + id; };
}

// Accepts the right PIN only together with the hash "stored", so a test must supply that text,
// either as the pin_hash preference or as the current hash given to PinSetupLogic.
PinSetupLogic::Verifier fakeVerifier() {
  return [](QString pin, QString hash, QString) -> QCoro::Task<bool> {
    co_return pin == kRightPin && hash == "stored";
  };
}

// Enters digits one at a time, as a keypad would, for either kind of logic. The sixth digit
// submits the PIN, and what follows may run asynchronously, so callers wait for its effect.
void type(auto& logic, const QString& digits) {
  for (QChar c : digits) logic.onDigit(c.digitValue());
}

class PinLogicTest : public mox::testing::WidgetFixture {};

// The length is judged first: "12345" is also a straight run but gets the message about six
// digits. A run needs the same step of one throughout, so 789012 passes because 9 to 0 is a step
// of -9.
TEST(PinValidation, RefusesRepeatsAndStraightRuns) {
  const QString same = "PIN cannot be all the same digit";
  const QString up = "PIN cannot be a sequential number (e.g. 123456)";
  const QString down = "PIN cannot be a sequential number (e.g. 654321)";
  const std::vector<std::pair<QString, std::optional<QString>>> cases = {
      {"12345", QString("PIN must be 6 digits")},
      {"000000", same},
      {"777777", same},
      {"012345", up},
      {"456789", up},
      {"987654", down},
      {"543210", down},
      {"121212", std::nullopt},  // repeated pairs
      {"135790", std::nullopt},  // gaps of two
      {"789012", std::nullopt},  // a run through 9 → 0 does not wrap
      {"210987", std::nullopt},
      {"123457", std::nullopt},
  };
  for (const auto& [pin, refusal] : cases) {
    EXPECT_EQ(PinSetupLogic::validate(pin), refusal) << pin.toStdString();
  }
}

TEST_F(PinLogicTest, TwoStepsHashForTheCitizenAndHandTheHashOver) {
  // The ID the hasher is given, which comes back at the end of the stored text.
  Preferences::setString("quendal_id", "MOX-1");
  QString stored;
  // Stands for saving the PIN: it keeps the hash and reports success. The empty second argument
  // means there is no current PIN, so the logic starts at the enter step.
  PinSetupLogic logic([&](QString hash) -> QCoro::Task<bool> {
    stored = hash;
    co_return true;
  }, {}, fakeHasher(), fakeVerifier());
  bool completed = false;
  QObject::connect(&logic, &PinSetupLogic::completed, [&] { completed = true; });

  type(logic, "111111");
  EXPECT_EQ(logic.error(), "PIN cannot be all the same digit");
  EXPECT_EQ(logic.step(), PinSetupLogic::Step::enter);
  EXPECT_TRUE(logic.entry().isEmpty());

  type(logic, "2468");
  logic.onPinComplete();  // the submit key with four digits does nothing
  EXPECT_EQ(logic.step(), PinSetupLogic::Step::enter);
  type(logic, "01");  // the sixth digit ends the step at once
  EXPECT_EQ(logic.step(), PinSetupLogic::Step::confirm);
  EXPECT_EQ(logic.firstPin(), "246801");
  EXPECT_TRUE(logic.entry().isEmpty());

  type(logic, "246800");
  EXPECT_EQ(logic.error(), "PINs do not match. Try again.");
  EXPECT_EQ(logic.step(), PinSetupLogic::Step::enter);
  EXPECT_TRUE(logic.firstPin().isEmpty());

  // Typed twice because the mismatch dropped the first PIN and went back to the first step.
  type(logic, "246801");
  type(logic, "246801");
  ASSERT_TRUE(waitUntil([&] { return completed; }));
  EXPECT_EQ(stored, "h:246801:MOX-1");
  EXPECT_TRUE(logic.saving()) << "stays busy until the screen closes";
}

TEST_F(PinLogicTest, AFailedSaveStaysOnConfirmAndAcceptsAnotherTry) {
  int calls = 0;
  PinSetupLogic logic([&](QString) -> QCoro::Task<bool> {
    // Fails on the first call only, so the second try goes through the same callback and succeeds.
    if (++calls == 1) throw std::runtime_error("disk full");
    co_return true;
  }, {}, fakeHasher(), fakeVerifier());
  bool completed = false;
  QObject::connect(&logic, &PinSetupLogic::completed, [&] { completed = true; });
  type(logic, "246801");
  type(logic, "246801");
  ASSERT_TRUE(waitUntil([&] { return logic.error().has_value(); }));
  EXPECT_EQ(logic.error(), "Could not save PIN. Try again.");
  // The first PIN is kept after a failed save, so typing the confirmation once more is enough;
  // going back would need it typed twice.
  EXPECT_EQ(logic.step(), PinSetupLogic::Step::confirm);
  EXPECT_FALSE(logic.saving());
  type(logic, "246801");
  EXPECT_TRUE(waitUntil([&] { return completed; }));
}

TEST_F(PinLogicTest, KeysAndBackRequests) {
  PinSetupLogic logic([](QString) -> QCoro::Task<bool> { co_return true; }, {}, fakeHasher(),
                      fakeVerifier());
  QKeyEvent seven(QEvent::KeyPress, Qt::Key_7, Qt::NoModifier, "7");
  QKeyEvent letter(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  // A release carries the same text as its press and must be ignored, or each key would enter its
  // digit twice.
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_7, Qt::NoModifier, "7");
  EXPECT_TRUE(logic.onKey(&seven));
  EXPECT_TRUE(logic.onKey(&seven));
  EXPECT_FALSE(logic.onKey(&letter));
  EXPECT_FALSE(logic.onKey(&up));
  EXPECT_EQ(logic.entry(), "77");
  EXPECT_TRUE(logic.onKey(&del));
  EXPECT_EQ(logic.entry(), "7");

  EXPECT_TRUE(logic.onWillPop()) << "step 1 may close";
  // Removes the 7 left from the keys above. With it still there, the next six digits would
  // complete the PIN one digit early and spill into the confirm step.
  logic.onBackspace();
  type(logic, "246801");
  type(logic, "24");
  // The call does more than answer: by refusing to close it also takes the logic back a step.
  EXPECT_FALSE(logic.onWillPop()) << "step 2 goes back to an empty step 1";
  EXPECT_EQ(logic.step(), PinSetupLogic::Step::enter);
  EXPECT_TRUE(logic.entry().isEmpty());
  EXPECT_TRUE(logic.firstPin().isEmpty());
}

// Each call acts as a new start of the app: the counts come from the preferences, so a test sets
// those before calling it.
std::unique_ptr<PinLockLogic> makeLock() {
  return std::make_unique<PinLockLogic>(fakeVerifier());
}

// Enters one wrong PIN and waits until it has been counted, as the check is asynchronous. The lock
// must be accepting digits; during a lock-out they are ignored, the total never rises and the wait
// fails.
void wrong(PinLockLogic& lock) {
  const int before = lock.failedTotal();
  type(lock, "111111");
  ASSERT_TRUE(waitUntil([&] { return lock.failedTotal() == before + 1; }));
}

// Every third wrong PIN locks for 30 seconds, and the tenth leads to recovery. The warning counts
// within a round, so the fourth wrong PIN says "2 attempts" again, just as the first did.
TEST_F(PinLogicTest, WrongPinsWarnThenLockThenSendToRecovery) {
  Preferences::setString("pin_hash", "stored");
  auto lock = makeLock();
  wrong(*lock);
  EXPECT_EQ(lock->error(), "Wrong PIN. 2 attempts before lockout.");
  wrong(*lock);
  EXPECT_EQ(lock->error(), "Wrong PIN. 1 attempt before lockout.");
  wrong(*lock);
  EXPECT_TRUE(lock->lockedOut());
  EXPECT_EQ(lock->lockoutSeconds(), 30);
  lock->onDigit(1);
  EXPECT_TRUE(lock->entry().isEmpty()) << "digits are ignored while locked out";
  // One tick for each second, so the lock-out ends without real waiting.
  for (int i = 0; i < 30; ++i) lock->tick();
  EXPECT_FALSE(lock->lockedOut());
  wrong(*lock);
  EXPECT_EQ(lock->error(), "Wrong PIN. 2 attempts before lockout.");

  bool forgot = false;
  QObject::connect(lock.get(), &PinLockLogic::forgotPin, [&] { forgot = true; });
  // Four wrong PINs are already counted, so this enters the fifth to the tenth. A lock-out is
  // accepted at 6 and 9 and has to be ticked away before the next PIN can be typed.
  for (int n = 5; n <= 10; ++n) {
    wrong(*lock);
    if (lock->lockedOut()) {
      EXPECT_TRUE(n == 6 || n == 9) << n;
      for (int i = 0; i < 30; ++i) lock->tick();
    }
  }
  EXPECT_EQ(lock->error(), PinAttempts::recoveryMessage());
  EXPECT_FALSE(forgot) << "the message stays a moment first";
  EXPECT_TRUE(waitUntil([&] { return forgot; }));
}

TEST_F(PinLogicTest, ALockoutAndTheCountSurviveARestart) {
  Preferences::setString("pin_hash", "stored");
  {
    auto lock = makeLock();
    for (int i = 0; i < 3; ++i) wrong(*lock);
    ASSERT_TRUE(lock->lockedOut());
  }
  auto again = makeLock();
  EXPECT_TRUE(again->lockedOut());
  // The time left is worked out from a stored end time, so a few seconds may have passed since the
  // lock was set; the range allows for that.
  EXPECT_GT(again->lockoutSeconds(), 25);
  EXPECT_LE(again->lockoutSeconds(), 30);
  EXPECT_EQ(again->failedTotal(), 3);
  again->onDigit(1);
  EXPECT_TRUE(again->entry().isEmpty());

  // A lock-out that ended while the app was closed is over; the total still counts.
  Preferences::setInt("pin_lockout_until", PinAttempts::nowMs() - 1);
  auto later = makeLock();
  EXPECT_FALSE(later->lockedOut());
  bool unlocked = false;
  QObject::connect(later.get(), &PinLockLogic::unlocked, [&] { unlocked = true; });
  type(*later, kRightPin);
  ASSERT_TRUE(waitUntil([&] { return unlocked; }));
  EXPECT_EQ(PinAttempts::failedTotal(), 0) << "the right PIN clears the counts";
}

TEST_F(PinLogicTest, TenWrongPinsBeforeARestartStillLeadToRecovery) {
  Preferences::setInt("pin_failed_total", 10);
  auto lock = makeLock();
  bool forgot = false;
  // Connected after the lock is made, so the signal must come later than the constructor for the
  // test to see it.
  QObject::connect(lock.get(), &PinLockLogic::forgotPin, [&] { forgot = true; });
  lock->onDigit(1);
  EXPECT_TRUE(lock->entry().isEmpty());
  EXPECT_TRUE(waitUntil([&] { return forgot; }));
}

TEST_F(PinLogicTest, ChangingThePinAsksForTheCurrentOneAndCountsWrongTries) {
  // Presets the total but not the count within a round. The next wrong PIN is therefore the eighth
  // in total yet the first of its round, which is why the message still says "2 attempts".
  Preferences::setInt("pin_failed_total", 7);
  PinSetupLogic logic([](QString) -> QCoro::Task<bool> { co_return true; }, "stored",
                      fakeHasher(), fakeVerifier());
  bool forgot = false;
  QObject::connect(&logic, &PinSetupLogic::forgotPin, [&] { forgot = true; });
  // Passing a current hash adds this step in front of the two for the new PIN.
  EXPECT_EQ(logic.step(), PinSetupLogic::Step::current);
  type(logic, "111111");
  ASSERT_TRUE(waitUntil([&] { return logic.error().has_value(); }));
  EXPECT_EQ(logic.error(), "Wrong PIN. 2 attempts before lockout.");
  EXPECT_EQ(PinAttempts::failedTotal(), 8);
  type(logic, kRightPin);
  ASSERT_TRUE(waitUntil([&] { return logic.step() == PinSetupLogic::Step::enter; }));
  EXPECT_EQ(PinAttempts::failedTotal(), 0);

  // One below the limit, so a single wrong PIN makes ten and leads to recovery from this screen as
  // well.
  Preferences::setInt("pin_failed_total", 9);
  PinSetupLogic last([](QString) -> QCoro::Task<bool> { co_return true; }, "stored",
                     fakeHasher(), fakeVerifier());
  QObject::connect(&last, &PinSetupLogic::forgotPin, [&] { forgot = true; });
  type(last, "111111");
  EXPECT_TRUE(waitUntil([&] { return forgot; }));
  EXPECT_EQ(last.error(), PinAttempts::recoveryMessage());
}

}  // namespace
}  // namespace mox::screens
