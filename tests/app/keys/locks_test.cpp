// The spend lock, the hardware lock and what a restore does to them.

#include <QStringList>

#include "common/json/json.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/program_finder.h"
#include "tests_keys_support.h"

namespace mox::sdk {
namespace {

using mox::json::Json;
using mox::testing::runTask;
using platform::Preferences;
using testing::fixedSeed;
using LocksTest = testing::KeyFixture;

// Tries a real signature, so each success also uses up a counter value. Only KeyManagerError
// counts as "cannot sign"; a store failure or any other exception still fails the test.
bool canSign() {
  try {
    runTask(KeyManager::signMessage(Json::object()));
    return true;
  } catch (const KeyManagerError&) {
    return false;
  }
}

TEST_F(LocksTest, SpendLockEnableUnlockExpireAndDisable) {
  platform::ScopedFakeClock clock(1'700'000'000'000);
  runTask(KeyManager::storeRestoredKeys(fixedSeed(), "MOX-X"));
  EXPECT_FALSE(runTask(KeyManager::enableSpendLock("")));
  EXPECT_EQ(stored(KeyManager::kPrivateKey), fixedSeed());

  ASSERT_TRUE(runTask(KeyManager::enableSpendLock("1234")));
  // The plain seed must be gone once the blob is stored, or the lock would protect nothing.
  EXPECT_FALSE(stored(KeyManager::kPrivateKey));
  const auto blob = stored(KeyManager::kSpendLockBlob);
  ASSERT_TRUE(blob);
  const QStringList parts = blob->split(':');
  ASSERT_EQ(parts.size(), 3);
  EXPECT_EQ(parts[0].size(), 32);
  EXPECT_EQ(parts[1].size(), 24);
  // Hex digits again, for 80 bytes: the 64 characters of the seed and 16 more. With the two colons
  // the blob has 32 + 24 + 160 + 2 = 218 characters.
  EXPECT_EQ(parts[2].size(), 160);
  EXPECT_EQ(blob->size(), 218);
  EXPECT_TRUE(runTask(KeyManager::isSpendLockEnabled()));
  EXPECT_FALSE(canSign()) << "no session after enabling";

  // Enabling again finds the blob and changes nothing.
  EXPECT_TRUE(runTask(KeyManager::enableSpendLock("1234")));
  EXPECT_EQ(stored(KeyManager::kSpendLockBlob), blob);

  EXPECT_FALSE(runTask(KeyManager::unlockSession("9999")));
  EXPECT_TRUE(runTask(KeyManager::unlockSession("1234")));
  EXPECT_TRUE(KeyManager::isSessionUnlocked());
  EXPECT_TRUE(canSign());
  // A wrong password leaves an open session open.
  EXPECT_FALSE(runTask(KeyManager::unlockSession("9999")));
  EXPECT_TRUE(KeyManager::isSessionUnlocked());

  // The session ends exactly at its full length: one millisecond earlier signing still works. That
  // signature does not extend it, as the next millisecond closes it.
  clock.advance(KeyManager::kSessionLengthMs - 1);
  EXPECT_TRUE(canSign());
  clock.advance(1);
  EXPECT_FALSE(KeyManager::isSessionUnlocked());
  EXPECT_FALSE(canSign());

  // A wrong password must leave both the blob and the flag. Losing the blob here would lose the
  // seed, since no plain copy is stored.
  EXPECT_FALSE(runTask(KeyManager::disableSpendLock("9999")));
  EXPECT_TRUE(stored(KeyManager::kSpendLockBlob));
  EXPECT_TRUE(Preferences::getBool(KeyManager::kSpendLockEnabled));
  // The session has expired by now, so disabling relies on the password alone.
  EXPECT_TRUE(runTask(KeyManager::disableSpendLock("1234")));
  EXPECT_EQ(stored(KeyManager::kPrivateKey), fixedSeed());
  EXPECT_FALSE(stored(KeyManager::kSpendLockBlob));
  EXPECT_FALSE(Preferences::getBool(KeyManager::kSpendLockEnabled));
  // Signing needs no session any more, because the plain seed is back.
  EXPECT_TRUE(canSign());
}

TEST_F(LocksTest, DamagedOrMisshapenBlobsNeverDecrypt) {
  const QString seed = fixedSeed();
  const QString blob = runTask(KeyManagerTestAccess::encryptPriv(seed, "pw"));
  const QString other = runTask(KeyManagerTestAccess::encryptPriv(seed, "pw"));
  EXPECT_NE(blob, other) << "fresh salt and nonce each time";
  EXPECT_EQ(runTask(KeyManagerTestAccess::decryptPriv(other, "pw")), seed);

  QString flipped = blob;
  // Replaces the last digit with a different one that is still hex, so the blob keeps its shape
  // and only the decryption itself can notice.
  flipped[blob.size() - 1] = blob.endsWith('0') ? QChar('1') : QChar('0');
  const QStringList parts = blob.split(':');
  // In order: a changed digit, two parts instead of three, four parts, a first part that is not
  // hex, and a last part of only two bytes. Each must give nullopt and not an exception, because
  // unlocking treats it like a wrong password.
  for (const QString& bad :
       {flipped, parts[0] + ":" + parts[2], blob + ":00",
        QString("zz:") + parts[1] + ":" + parts[2], parts[0] + ":" + parts[1] + ":00ff"}) {
    EXPECT_EQ(runTask(KeyManagerTestAccess::decryptPriv(bad, "pw")), std::nullopt) << bad.toStdString();
  }

  // A damaged stored blob refuses to unlock, like a wrong password.
  runTask(KeyManager::storeRestoredKeys(seed, "MOX-X"));
  ASSERT_TRUE(runTask(KeyManager::enableSpendLock("pw")));
  store->setEntry(KeyManager::kSpendLockBlob, flipped);
  EXPECT_FALSE(runTask(KeyManager::unlockSession("pw")));
  EXPECT_FALSE(runTask(KeyManager::disableSpendLock("pw")));
}

TEST_F(LocksTest, HardwareLockSealsUnlocksAndDisablesThroughTheRunner) {
  platform::ScopedFakeClock clock(1'700'000'000'000);
  runTask(KeyManager::storeRestoredKeys(fixedSeed(), "MOX-X"));
  EXPECT_TRUE(runTask(KeyManager::isHardwareLockAvailable()));
  // The name comes from the fixture's script runner, which the test reaches through tpm; no real
  // key store is used.
  EXPECT_EQ(runTask(KeyManager::hardwareBackingProvider()),
            "Microsoft Software Key Storage Provider");
  EXPECT_TRUE(runTask(KeyManager::unlockHardwareSession())) << "no lock needs no session";

  ASSERT_TRUE(runTask(KeyManager::enableHardwareLock(true)));
  EXPECT_TRUE(tpm->lastInteractive) << "Hello runs are interactive";
  const auto sealed = stored(KeyManager::kHardwareSealed);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->startsWith("HWSEALv1:"));
  // The prefix has 9 characters and the rest 344, the Base64 length of 256 bytes.
  EXPECT_EQ(sealed->size(), 353);
  EXPECT_FALSE(stored(KeyManager::kPrivateKey));
  EXPECT_TRUE(runTask(KeyManager::isHardwareLockEnabled()));
  EXPECT_TRUE(runTask(KeyManager::isHardwareLockHello()));
  EXPECT_FALSE(canSign());
  // With both locks on there would be two locked forms of one seed, so the second lock is refused
  // while the first is in force.
  EXPECT_FALSE(runTask(KeyManager::enableSpendLock("pw"))) << "the locks exclude each other";

  EXPECT_TRUE(runTask(KeyManager::unlockHardwareSession()));
  EXPECT_TRUE(canSign());

  // A value stored without the prefix is unsealed as it stands.
  store->setEntry(KeyManager::kHardwareSealed, KeyManagerTestAccess::stripHwPrefix(*sealed));
  // Disabling unseals the value, writes the plain seed back and then drops the sealed entry and
  // both flags. It also ends the session opened above, which a plain seed does not need.
  EXPECT_TRUE(runTask(KeyManager::disableHardwareLock()));
  EXPECT_EQ(stored(KeyManager::kPrivateKey), fixedSeed());
  EXPECT_FALSE(stored(KeyManager::kHardwareSealed));
  EXPECT_FALSE(Preferences::getBool(KeyManager::kHardwareLockEnabled));
  EXPECT_FALSE(Preferences::getBool(KeyManager::kHardwareLockHello));
  EXPECT_FALSE(KeyManager::isSessionUnlocked());
}

TEST_F(LocksTest, HardwareLockFailuresLeaveThePlainSeed) {
  runTask(KeyManager::storeRestoredKeys(fixedSeed(), "MOX-X"));
  // The check unseal is refused (a cancelled Hello prompt): nothing is stored.
  tpm->refuseUnseal = true;
  // Enabling unseals its own result before it relies on it. If that fails, the plain seed has to
  // stay, as it would be the only usable copy.
  EXPECT_FALSE(runTask(KeyManager::enableHardwareLock(true)));
  EXPECT_EQ(stored(KeyManager::kPrivateKey), fixedSeed());
  EXPECT_FALSE(stored(KeyManager::kHardwareSealed));
  tpm->refuseUnseal = false;

  // Unseal output must be exactly 64 hex digits.
  for (const QString& output :
       {fixedSeed().left(63), fixedSeed() + "0", fixedSeed().left(63) + "x"}) {
    tpm->unsealOutputOverride = output;
    EXPECT_FALSE(runTask(KeyManager::enableHardwareLock(false))) << output.toStdString();
  }
  tpm->unsealOutputOverride = fixedSeed().toUpper();
  // This call really enables the lock, and the last step of the test builds on the flag it sets.
  EXPECT_TRUE(runTask(KeyManager::enableHardwareLock(false))) << "either case is accepted";
  tpm->unsealOutputOverride.reset();

  // The flag without a sealed value: no session can be opened.
  store->setEntry(KeyManager::kHardwareSealed, "");
  runTask(store->remove(KeyManager::kHardwareSealed));
  // Because the flag is still set, this is not the case without a lock, where the same call
  // returns true.
  EXPECT_FALSE(runTask(KeyManager::unlockHardwareSession()));
}

TEST_F(LocksTest, WithoutAKeyStoreTheLockIsUnavailable) {
  // Replaces the fixture's runner with the default one, which finds no key store here. Enabling
  // must then refuse and leave the seed as it was.
  KeyManager::setHardwareScriptRunner(defaultHardwareScriptRunner());
  runTask(KeyManager::storeRestoredKeys(fixedSeed(), "MOX-X"));
  EXPECT_FALSE(runTask(KeyManager::isHardwareLockAvailable()));
  EXPECT_EQ(runTask(KeyManager::hardwareBackingProvider()), "none");
  EXPECT_FALSE(runTask(KeyManager::enableHardwareLock(false)));
  EXPECT_EQ(stored(KeyManager::kPrivateKey), fixedSeed());
}

TEST_F(LocksTest, PowerShellRunsWithAnArgumentListAndTheSecretOnStandardInput) {
  // PowerShell expects an encoded command as Base64 over UTF-16LE: "ab" becomes 61 00 62 00.
  EXPECT_EQ(hardware_scripts::psEncode("ab"), "YQBiAA==");
  auto finder = std::make_shared<platform::FakeProgramFinder>();
  finder->add("powershell", "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
  platform::ScopedProgramFinder scopedFinder(finder);
  // Nothing is launched: the fake records each request and gives the same answer to all of them.
  auto runner = std::make_shared<platform::FakeProcessRunner>([](const platform::ProcessRequest&) {
    platform::ProcessResult result;
    result.started = true;
    result.exitCode = 0;
    // Spaces and a line ending surround the value, as console output often has; the result below
    // must come back trimmed.
    result.standardOutput = "  c2VhbGVk \r\n";
    return result;
  });
  platform::ScopedProcessRunner scopedRunner(runner);

  PowerShellScriptRunner powershell;
  const QString script = hardware_scripts::tpmScript("seal", false);
  const auto result =
      runTask(powershell.run(HardwareScriptMode::Seal, false, script, fixedSeed(), false));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "c2VhbGVk");
  ASSERT_EQ(runner->requests().size(), 1u);
  const auto& request = runner->requests()[0];
  EXPECT_EQ(request.program, "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
  // The script travels as one encoded argument, so no quoting can change it.
  EXPECT_EQ(request.arguments, (QStringList{"-NoProfile", "-NonInteractive", "-EncodedCommand",
                                            hardware_scripts::psEncode(script)}));
  // Arguments can be seen in the system's process list, so the seed goes through standard input
  // instead.
  EXPECT_EQ(request.standardInput, fixedSeed().toUtf8());
  EXPECT_EQ(request.timeout, HardwareScriptRunner::kDefaultLimit);
  EXPECT_FALSE(script.contains(fixedSeed())) << "the seed never goes into the script";
  EXPECT_TRUE(script.contains("MOX_Wallet_TPM_v1"));
  // The two modes use different key names, so a seed sealed in one has to be unsealed in the same
  // mode.
  EXPECT_TRUE(hardware_scripts::tpmScript("seal", true).contains("MOX_Wallet_TPM_Hello_v1"));

  runTask(powershell.run(HardwareScriptMode::Unseal, true, script, "x", true));
  // With -NonInteractive PowerShell refuses to prompt, so an interactive run leaves it out and
  // uses its own time limit for the person to answer.
  EXPECT_FALSE(runner->requests()[1].arguments.contains("-NonInteractive"));
  EXPECT_EQ(runner->requests()[1].timeout, HardwareScriptRunner::kInteractiveLimit);
}

TEST_F(LocksTest, RestoringKeysEndsBothLocksAndTheSession) {
  runTask(KeyManager::initialise());
  ASSERT_TRUE(runTask(KeyManager::enableSpendLock("pw")));
  ASSERT_TRUE(runTask(KeyManager::unlockSession("pw")));
  // Set by hand, because enabling the hardware lock properly would be a second lock beside the
  // spend lock. The restore has to clear traces of both at once.
  store->setEntry(KeyManager::kHardwareSealed, "HWSEALv1:old");
  Preferences::setBool(KeyManager::kHardwareLockEnabled, true);
  Preferences::setBool(KeyManager::kHardwareLockHello, true);

  runTask(KeyManager::storeRestoredKeys(fixedSeed(), "MOX-NEW"));
  EXPECT_FALSE(stored(KeyManager::kSpendLockBlob));
  EXPECT_FALSE(stored(KeyManager::kHardwareSealed));
  EXPECT_FALSE(Preferences::getBool(KeyManager::kSpendLockEnabled));
  EXPECT_FALSE(Preferences::getBool(KeyManager::kHardwareLockEnabled));
  EXPECT_FALSE(Preferences::getBool(KeyManager::kHardwareLockHello));
  // The open session belonged to the old seed; if it survived, signing could go on with the wrong
  // key.
  EXPECT_FALSE(KeyManager::isSessionUnlocked());
  EXPECT_EQ(runTask(KeyManager::getQuendalId()), QString("MOX-NEW"));
  EXPECT_EQ(runTask(KeyManagerTestAccess::getPrivateKey()), fixedSeed());
  // No unlock is needed after the restore: the new seed is stored plainly and signs at once, with
  // the first number.
  EXPECT_EQ(runTask(KeyManager::signMessage(Json::object()))["nonce"], 1);
}

}  // namespace
}  // namespace mox::sdk
