/*
 * Moves the wallet seed between a plain entry in the store and one sealed with an RSA key kept by
 * a Windows key provider. The script builders produce PowerShell text, a runner executes it, and
 * the KeyManager methods decide when the stored entries may change. Enabling seals the seed,
 * proves it can be unsealed and then swaps the entries; unlocking unseals into the session only;
 * disabling swaps back. These three hold the same mutex from start to end, because each reads
 * entries that another may rewrite. The Hello flag picks the key, so the value used for sealing is
 * kept in the preferences for later unsealing.
 */
#include "keys/hardware_lock.h"

#include <QRegularExpression>

#include "common/crypto/crypto.h"
#include "keys/key_manager.h"
#include "keys/key_manager_state.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/program_finder.h"

namespace mox::sdk {

// ---- scripts ------------------------------------------------------------------------------

namespace hardware_scripts {
namespace {

// Common head: stop on any error, load the security assembly, name the key and the providers
// in the order they are tried.
QString head(const QString& keyName) {
  // 'Stop' turns cmdlet errors into terminating ones, which the try blocks in the later scripts
  // need in order to move on to the next provider. The names land inside single quotes and so must
  // contain no quote character.
  return QStringLiteral(
             "$ErrorActionPreference = 'Stop'\n"
             "Add-Type -AssemblyName System.Security\n"
             "$keyName = '%1'\n"
             "$providers = @('%2', '%3')\n")
      .arg(keyName, kPlatformProvider, kSoftwareProvider);
}

// Two functions shared by the scripts. New-MoxKey makes a 2048-bit RSA key that cannot be
// exported; with `$hello` it adds a policy that makes Windows ask the user when the key is used.
// The creation options do not include overwriting, since replacing a key would make everything
// sealed with it unreadable. Open-MoxKey returns null for a missing key, so callers can tell that
// case from a failing provider.
const QString kCreateKey = QStringLiteral(
    "function New-MoxKey($providerName, $hello) {\n"
    "  $params = New-Object System.Security.Cryptography.CngKeyCreationParameters\n"
    "  $params.Provider = New-Object System.Security.Cryptography.CngProvider($providerName)\n"
    "  $params.ExportPolicy = [System.Security.Cryptography.CngExportPolicies]::None\n"
    "  $params.KeyCreationOptions = "
    "[System.Security.Cryptography.CngKeyCreationOptions]::None\n"
    "  $length = [BitConverter]::GetBytes([int]2048)\n"
    "  $property = New-Object System.Security.Cryptography.CngProperty('Length', $length, "
    "[System.Security.Cryptography.CngPropertyOptions]::None)\n"
    "  $params.Parameters.Add($property)\n"
    "  if ($hello) {\n"
    "    $ui = New-Object System.Security.Cryptography.CngUIPolicy("
    "[System.Security.Cryptography.CngUIProtectionLevels]::ProtectKey, 'MOX Wallet', "
    "'Approve MOX wallet unlock', $null, $null)\n"
    "    $params.UIPolicy = $ui\n"
    "  }\n"
    "  return [System.Security.Cryptography.CngKey]::Create("
    "[System.Security.Cryptography.CngAlgorithm]::Rsa, $keyName, $params)\n"
    "}\n"
    "function Open-MoxKey($providerName) {\n"
    "  $provider = New-Object System.Security.Cryptography.CngProvider($providerName)\n"
    "  if ([System.Security.Cryptography.CngKey]::Exists($keyName, $provider)) {\n"
    "    return [System.Security.Cryptography.CngKey]::Open($keyName, $provider)\n"
    "  }\n"
    "  return $null\n"
    "}\n");

}  // namespace

// PowerShell's -EncodedCommand expects base64 over UTF-16LE text, which also spares the script any
// command-line quoting. The low byte goes first whatever the host's byte order: 'A' becomes 41 00.
QString psEncode(const QString& script) {
  QByteArray utf16le;
  utf16le.reserve(script.size() * 2);
  for (const QChar unit : script) {
    const char16_t code = unit.unicode();
    utf16le.append(char(code & 0xFF));
    utf16le.append(char(code >> 8));
  }
  return QString::fromLatin1(utf16le.toBase64());
}

// Reports the first provider that can open or create the key, as `OK` and its name with exit code
// 0, or `NO` with exit code 1. A probe can therefore leave a new key behind; it is the non-Hello
// key, which a later seal opens again.
QString probeScript() {
  return head(kKeyName) + kCreateKey +
         QStringLiteral(
             "foreach ($p in $providers) {\n"
             "  try {\n"
             "    $key = Open-MoxKey $p\n"
             "    if ($key -eq $null) { $key = New-MoxKey $p $false }\n"
             "    Write-Output ('OK ' + $p)\n"
             "    exit 0\n"
             "  } catch { }\n"
             "}\n"
             "Write-Output 'NO'\n"
             "exit 1\n");
}

QString tpmScript(const QString& mode, bool hello) {
  // Hello and non-Hello use different key names, so a value sealed under one cannot be unsealed
  // under the other.
  QString script = head(hello ? kHelloKeyName : kKeyName) + kCreateKey;
  if (mode == QLatin1String("seal")) {
    // Opens the key or creates it at the first provider that works, then reads the seed as hex
    // from standard input. 64 digits become 32 bytes, well within the 190 that OAEP with SHA-256
    // allows for a 2048-bit key. The `$%1` turns into `$true` or `$false`.
    script += QStringLiteral(
                  "$key = $null\n"
                  "foreach ($p in $providers) {\n"
                  "  try {\n"
                  "    $key = Open-MoxKey $p\n"
                  "    if ($key -eq $null) { $key = New-MoxKey $p $%1 }\n"
                  "    if ($key -ne $null) { break }\n"
                  "  } catch { $key = $null }\n"
                  "}\n"
                  "if ($key -eq $null) { [Console]::Error.WriteLine('no provider'); exit 1 }\n"
                  "$hex = [Console]::In.ReadToEnd().Trim()\n"
                  "$bytes = New-Object byte[] ($hex.Length / 2)\n"
                  "for ($i = 0; $i -lt $bytes.Length; $i++) {\n"
                  "  $bytes[$i] = [Convert]::ToByte($hex.Substring($i * 2, 2), 16)\n"
                  "}\n"
                  "$rsa = New-Object System.Security.Cryptography.RSACng($key)\n"
                  "$cipher = $rsa.Encrypt($bytes, "
                  "[System.Security.Cryptography.RSAEncryptionPadding]::OaepSHA256)\n"
                  "Write-Output ([Convert]::ToBase64String($cipher))\n")
                  .arg(hello ? QStringLiteral("true") : QStringLiteral("false"));
  } else {
    // Any mode other than `seal` unseals. This branch only opens keys, because a newly created one
    // could not decrypt an existing value. 'x2' prints two digits per byte, so 0x0A gives `0a` and
    // 32 bytes always give 64 characters.
    script += QStringLiteral(
        "$key = $null\n"
        "foreach ($p in $providers) {\n"
        "  try { $key = Open-MoxKey $p; if ($key -ne $null) { break } } catch { $key = $null }\n"
        "}\n"
        "if ($key -eq $null) { [Console]::Error.WriteLine('no key'); exit 1 }\n"
        "$text = [Console]::In.ReadToEnd().Trim()\n"
        "$cipher = [Convert]::FromBase64String($text)\n"
        "$rsa = New-Object System.Security.Cryptography.RSACng($key)\n"
        "$plain = $rsa.Decrypt($cipher, "
        "[System.Security.Cryptography.RSAEncryptionPadding]::OaepSHA256)\n"
        "Write-Output (($plain | ForEach-Object { $_.ToString('x2') }) -join '')\n");
  }
  return script;
}

}  // namespace hardware_scripts

// ---- runners ------------------------------------------------------------------------------

QStringList PowerShellScriptRunner::arguments(const QString& script, bool interactive) {
  // Skipping the profile keeps a user's start-up script from adding lines to the output that is
  // parsed afterwards. -NonInteractive is left out for interactive runs, which may need to ask the
  // user.
  QStringList args{QStringLiteral("-NoProfile")};
  if (!interactive) args << QStringLiteral("-NonInteractive");
  args << QStringLiteral("-EncodedCommand") << hardware_scripts::psEncode(script);
  return args;
}

// The mode and the Hello flag go unused here, since the script text already reflects both.
QCoro::Task<HardwareScriptResult> PowerShellScriptRunner::run(HardwareScriptMode, bool,
                                                              QString script,
                                                              std::optional<QString> input,
                                                              bool interactive) {
  HardwareScriptResult result;
  const auto program = platform::programFinder()->find(QStringLiteral("powershell"));
  if (!program) {
    result.error = QStringLiteral("powershell not found");
    co_return result;
  }
  platform::ProcessRequest request(*program, arguments(script, interactive));
  // Standard input is closed in any case; the seed or ciphertext travels only there.
  request.standardInput = input ? input->toUtf8() : QByteArray();
  request.timeout = interactive ? kInteractiveLimit : kDefaultLimit;
  const auto ran = co_await platform::processRunner()->run(std::move(request));
  // Callers look only at the exit code, so a run that did not start, timed out or crashed must not
  // show 0; it becomes -1.
  result.exitCode = (ran.started && !ran.timedOut && !ran.crashed) ? ran.exitCode : -1;
  // Removes the line end that Write-Output adds; otherwise it would end up in the stored
  // ciphertext.
  result.output = QString::fromUtf8(ran.standardOutput).trimmed();
  result.error = QString::fromUtf8(ran.standardError).trimmed();
  co_return result;
}

// Runs nothing and answers through the same interface, so the KeyManager methods need no platform
// checks of their own.
QCoro::Task<HardwareScriptResult> UnavailableScriptRunner::run(HardwareScriptMode, bool, QString,
                                                               std::optional<QString>, bool) {
  HardwareScriptResult result;
  result.error = QStringLiteral("unavailable: no hardware key store on this platform");
  co_return result;
}

std::shared_ptr<HardwareScriptRunner> defaultHardwareScriptRunner() {
#ifdef Q_OS_WIN
  return std::make_shared<PowerShellScriptRunner>();
#else
  return std::make_shared<UnavailableScriptRunner>();
#endif
}

// ---- the lock's rules (KeyManager) -----------------------------------------------------

namespace {

using namespace key_manager_detail;
using platform::Preferences;

// Uses the non-Hello key and a non-interactive run, so checking for support does not ask the user
// for approval.
QCoro::Task<HardwareScriptResult> runProbe() {
  co_return co_await hardwareRunner()->run(HardwareScriptMode::Probe, false,
                                           hardware_scripts::probeScript(), std::nullopt, false);
}

bool probeSucceeded(const HardwareScriptResult& result) {
  return result.exitCode == 0 && result.output.startsWith(QLatin1String("OK"));
}

}  // namespace

// A value without the prefix passes through unchanged.
QString KeyManager::_stripHwPrefix(const QString& stored) {
  return stored.startsWith(kHardwarePrefix) ? stored.mid(kHardwarePrefix.size()) : stored;
}

// `hello` is passed as the key choice and again as the interactive flag, because a Hello key may
// bring up a prompt. The seed goes in as input and never becomes part of the script text.
QCoro::Task<std::optional<QString>> KeyManager::_hwSeal(QString seedHex, bool hello) {
  const auto result = co_await hardwareRunner()->run(
      HardwareScriptMode::Seal, hello, hardware_scripts::tpmScript(QStringLiteral("seal"), hello),
      seedHex, hello);
  if (result.exitCode != 0 || result.output.isEmpty()) co_return std::nullopt;
  co_return std::optional<QString>(result.output);
}

QCoro::Task<std::optional<QString>> KeyManager::_hwUnseal(QString ciphertextBase64, bool hello) {
  static const QRegularExpression kSeedHex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
  const auto result = co_await hardwareRunner()->run(
      HardwareScriptMode::Unseal, hello,
      hardware_scripts::tpmScript(QStringLiteral("unseal"), hello), ciphertextBase64, hello);
  // Only exactly 64 hex digits, that is 32 bytes, count as a seed. Any other output is treated as
  // a failure even with exit code 0, so a stray message cannot be taken for a key.
  if (result.exitCode != 0 || !kSeedHex.match(result.output).hasMatch()) co_return std::nullopt;
  co_return std::optional<QString>(result.output.toLower());
}

QCoro::Task<bool> KeyManager::isHardwareLockEnabled() {
  // Reads the stored flag only; whether a sealed entry exists is not checked here.
  co_return Preferences::getBool(kHardwareLockEnabled);
}

QCoro::Task<bool> KeyManager::isHardwareLockHello() {
  co_return Preferences::getBool(kHardwareLockHello);
}

QCoro::Task<bool> KeyManager::isHardwareLockAvailable() {
  co_return probeSucceeded(co_await runProbe());
}

QCoro::Task<QString> KeyManager::hardwareBackingProvider() {
  const auto result = co_await runProbe();
  if (!probeSucceeded(result)) co_return QStringLiteral("none");
  // Skips the three characters of `OK ` and leaves the provider's name.
  co_return result.output.mid(3).trimmed();
}

QCoro::Task<bool> KeyManager::enableHardwareLock(bool useHello) {
  // Held until the method returns, so that no unlock or disable can run between the reads and
  // writes below.
  auto guard = co_await state().lockMutex.lock();
  // With the spend lock on, the request is refused before the store is touched.
  if (Preferences::getBool(kSpendLockEnabled)) co_return false;
  auto s = store();
  const auto seed = co_await s->read(kPrivateKey);
  // Without a plain seed there is nothing to seal. That is a success if a sealed entry already
  // exists, in which case `useHello` has no effect, and a failure if there is no seed at all.
  if (!seed) co_return (co_await s->read(kHardwareSealed)).has_value();
  const auto sealed = co_await _hwSeal(*seed, useHello);
  if (!sealed) co_return false;
  // Only a sealed value proven to give the seed back may replace it.
  const auto check = co_await _hwUnseal(*sealed, useHello);
  // Case is ignored because _hwUnseal returns lower case while the stored seed may hold capitals.
  if (!check || check->compare(*seed, Qt::CaseInsensitive) != 0) co_return false;
  // The sealed entry is written before the plain one is removed, so an interruption between the
  // two leaves both and not neither. The flags follow once the swap is done.
  co_await s->write(kHardwareSealed, kHardwarePrefix + *sealed);
  co_await s->remove(kPrivateKey);
  Preferences::setBool(kHardwareLockEnabled, true);
  Preferences::setBool(kHardwareLockHello, useHello);
  co_return true;
}

QCoro::Task<bool> KeyManager::disableHardwareLock() {
  auto guard = co_await state().lockMutex.lock();
  auto s = store();
  const auto stored = co_await s->read(kHardwareSealed);
  // Nothing is sealed, so clearing the flag completes the request.
  if (!stored) {
    Preferences::setBool(kHardwareLockEnabled, false);
    co_return true;
  }
  const auto seed =
      co_await _hwUnseal(_stripHwPrefix(*stored), Preferences::getBool(kHardwareLockHello));
  // A refused prompt or an unavailable key ends here with the sealed entry and the flags
  // untouched, so the call can be repeated.
  if (!seed) co_return false;
  // Again the new entry is written before the old one goes, so the seed is in the store at every
  // moment.
  co_await s->write(kPrivateKey, *seed);
  co_await s->remove(kHardwareSealed);
  Preferences::setBool(kHardwareLockEnabled, false);
  Preferences::setBool(kHardwareLockHello, false);
  // Drops the seed an earlier unlock put in the session; from here on the plain entry holds it.
  clearSession();
  co_return true;
}

QCoro::Task<bool> KeyManager::unlockHardwareSession() {
  auto guard = co_await state().lockMutex.lock();
  const auto stored = co_await store()->read(kHardwareSealed);
  // Without a sealed entry the answer depends on the flag: with the lock off there is nothing to
  // unlock and the result is true; with it on the sealed seed is missing and the result is false.
  if (!stored) co_return !Preferences::getBool(kHardwareLockEnabled);
  const auto seed =
      co_await _hwUnseal(_stripHwPrefix(*stored), Preferences::getBool(kHardwareLockHello));
  if (!seed) co_return false;
  // The seed goes to the session alone; the store keeps just the sealed form.
  openSession(*seed);
  co_return true;
}

}  // namespace mox::sdk
