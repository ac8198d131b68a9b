/*
 * Takes one invocation from its argument list to an exit code. A leading help request is answered
 * at once; otherwise the words are parsed, a PIN is taken from --pin or MOX_PIN, the PIN hash is
 * checked, the spend and hardware locks are opened, and then the matching command handler is
 * awaited. A restore branches off before the general PIN check and follows its own rules. Refusals
 * and exceptions end in _err and exit code 1. Prompts and warnings go to standard error, so that
 * standard output carries results that a script can capture.
 */
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "common/ids/pin_manager.h"
#include "discovery/node_discovery.h"
#include "keys/key_manager.h"
#include "mox_cli/mox_cli.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"

namespace mox::cli {
namespace {

using json::Json;
using platform::Preferences;
using sdk::KeyManager;

using platform::toStd;

constexpr const char* kPinWarning =
    "warning: --pin is visible to other users of this machine (process list, shell history); "
    "prefer MOX_PIN or the prompt.";

}  // namespace

void MoxCLI::out(const std::string& line) {
  std::cout << line << '\n';
}

// Numbers as written: integers as digits, reals in plain decimals with a fraction or ".0"
// (10.0 stays 10.0, a hundred-thousandth is 0.00001).
void MoxCLI::outJson(const Json& value) {
  std::cout << dumpJson(value) << '\n';
}

void MoxCLI::warn(const std::string& line) {
  std::cerr << line << '\n' << std::flush;
}

// With json set, the error goes to standard output as {"ok":false,"error":...}, so a script reads
// success and failure from the same stream. The plain form goes to standard error.
void MoxCLI::_err(const std::string& message, bool json) {
  if (json) {
    outJson(Json{{"ok", false}, {"error", message}});
  } else {
    std::cerr << "error: " << message << '\n' << std::flush;
  }
}

void MoxCLI::_printHelp() {
  std::cout << helpText();
}

// Yields nothing at end of input and an empty string for a blank line; _checkPin refuses both.
std::optional<QString> MoxCLI::_promptPin() {
  std::cerr << "PIN: " << std::flush;
  termios saved{};
  // tcgetattr fails when standard input is a pipe or a file. There is no echo to switch off then,
  // and the line is read as it comes.
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    // Only the echo is cleared. Line editing stays on, so backspace still works and getline still
    // waits for Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  // Restored before the result is looked at, so that end of input also leaves the terminal echoing
  // again.
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::cerr << '\n' << std::flush;
  if (!got) return std::nullopt;
  // A line piped in with a CR LF ending keeps its CR after getline: "6083\r" must become "6083" or
  // the check would fail.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return QString::fromStdString(line);
}

// True also means that no PIN is needed. A missing pin_enabled setting counts as on, so only an
// explicit false or a missing hash skips the check. The prompt appears only when no PIN was passed
// at all; one passed as empty text is refused without asking.
QCoro::Task<bool> MoxCLI::_checkPin(std::optional<QString> pin) {
  const QString hash = Preferences::getString(QStringLiteral("pin_hash"));
  if (!Preferences::getBool(QStringLiteral("pin_enabled"), true) || hash.isEmpty()) {
    co_return true;
  }
  if (!pin) pin = _promptPin();
  if (!pin || pin->isEmpty()) co_return false;
  co_return ids::PinManager::verifyPin(toStd(*pin), toStd(hash),
                                       toStd(Preferences::getString(QStringLiteral("quendal_id"))));
}

// Returns the ID in canonical form. On refusal the error has already been printed, so a caller
// only has to stop.
std::optional<QString> MoxCLI::_checkRecipient(const QString& typed, const QString& ownId,
                                               bool json) {
  const auto id = citizenIdOf(typed);
  if (!id) {
    _err("Invalid recipient \"" + cleanRemote(toStd(typed)) +
             "\" — a Quendal ID is MOX- followed by 16 hexadecimal digits.",
         json);
    return std::nullopt;
  }
  // citizenIdOf gives upper case, so the own ID is brought to the same form before comparing. An
  // empty own ID skips this test.
  if (!ownId.isEmpty() && *id == ownId.trimmed().toUpper()) {
    _err("You cannot send to your own wallet (" + toStd(*id) + ").", json);
    return std::nullopt;
  }
  return id;
}

// Order of choice: --node, then the custom_node preference, then the first discovered node; an
// empty string means that none was found. A blank --node passes over the preference and goes
// straight to discovery.
QCoro::Task<QString> MoxCLI::_resolveNodeUrl(Args args) {
  if (hasOption(args, "node")) {
    const QString given = optionText(args, "node").trimmed();
    if (!given.isEmpty()) co_return given;
  } else {
    QString custom = Preferences::getString(QStringLiteral("custom_node")).trimmed();
    if (!custom.isEmpty()) {
      // Only the preference gets a default scheme; the --node text is used as typed, apart from
      // trimming.
      if (!custom.contains(QStringLiteral("://"))) custom.prepend(QStringLiteral("wss://"));
      co_return custom;
    }
  }
  auto starting = sdk::NodeDiscovery::init();
  co_await std::move(starting);
  auto nodes = sdk::NodeDiscovery::all();
  if (nodes.empty()) {
    auto refreshing = sdk::NodeDiscovery::refresh();
    auto fresh = co_await std::move(refreshing);
    nodes = std::move(fresh);
  }
  if (nodes.empty()) co_return QString();
  co_return nodes.front().wsUrl();
}

QCoro::Task<int> MoxCLI::run(QStringList arguments) {
  // Matches the first word only, before any PIN is asked for. In "--json help" the word comes
  // later, so that call is parsed and passes the PIN check first.
  if (arguments.isEmpty() || arguments.first() == QLatin1String("-h") ||
      arguments.first() == QLatin1String("--help") || arguments.first() == QLatin1String("help")) {
    _printHelp();
    co_return 0;
  }
  Args args = _parseGlobal(arguments);
  const bool json = flag(args, "json");
  const std::string command = json::getString(args, "_command");

  // The PIN given without a prompt: --pin (which others can see, hence the warning), else
  // MOX_PIN. Either one counts wherever a command reads --pin.
  std::optional<QString> givenPin;
  if (hasOption(args, "pin")) {
    warn(kPinWarning);
    givenPin = optionText(args, "pin");
  } else if (const char* env = std::getenv("MOX_PIN")) {
    givenPin = QString::fromUtf8(env);
    args["pin"] = toStd(*givenPin);
  }

  // Every path in this branch returns, so the lock steps further down do not apply to restore.
  if (command == "restore") {
    try {
      // Replacing an installed wallet needs that wallet's PIN.
      const bool pinSet = Preferences::getBool(QStringLiteral("pin_enabled"), true) &&
                          !Preferences::getString(QStringLiteral("pin_hash")).isEmpty();
      if (pinSet && !Preferences::getString(QStringLiteral("quendal_id")).trimmed().isEmpty()) {
        // Prompted for here and not inside _checkPin, which takes its argument by value and would
        // not hand the typed text back for _verified_pin.
        std::optional<QString> pin = givenPin ? givenPin : _promptPin();
        bool allowed = false;
        if (pin && !pin->isEmpty()) {
          auto checking = _checkPin(pin);
          allowed = co_await std::move(checking);
        }
        if (!allowed) {
          _err("PIN verification failed.", json);
          co_return 1;
        }
        args["_verified_pin"] = toStd(*pin);
      }
      auto restoring = _cmdRestore(args, json);
      const int code = co_await std::move(restoring);
      co_return code;
    } catch (const std::exception& e) {
      _err(std::string("Restore failed: ") + e.what(), json);
      co_return 1;
    }
  }

  try {
    // A PIN typed at the prompt stays inside _checkPin. The spend lock below therefore opens only
    // with one from --pin or MOX_PIN.
    auto checking = _checkPin(givenPin);
    const bool allowed = co_await std::move(checking);
    if (!allowed) {
      _err("PIN verification failed.", json);
      co_return 1;
    }
    // These commands run without unlocking the key, so the lock commands stay reachable while a
    // lock is on.
    const bool lockCommand = command == "help" || command == "spendlock" || command == "hwlock";
    if (!lockCommand) {
      auto reading = KeyManager::isSpendLockEnabled();
      const bool spendLocked = co_await std::move(reading);
      if (spendLocked) {
        bool unlocked = false;
        if (givenPin && !givenPin->isEmpty()) {
          auto unlocking = KeyManager::unlockSession(*givenPin);
          unlocked = co_await std::move(unlocking);
        }
        if (!unlocked) {
          // Told to pass --pin after passing one, a citizen would not know the PIN was wrong.
          _err(givenPin && !givenPin->isEmpty()
                   ? "Wrong PIN — the encrypted key stays locked."
                   : "Wallet is Spend-Locked — pass --pin <code> to unlock the encrypted key.",
               json);
          co_return 1;
        }
      }
      auto readingHw = KeyManager::isHardwareLockEnabled();
      const bool hardwareLocked = co_await std::move(readingHw);
      // Both locks can be on together, and then both have to open before a handler runs.
      if (hardwareLocked) {
        auto unlocking = KeyManager::unlockHardwareSession();
        const bool unlocked = co_await std::move(unlocking);
        if (!unlocked) {
          _err("Wallet is Hardware-Locked but the TPM could not unseal it on this machine.", json);
          co_return 1;
        }
      }
    }

    if (command == "help") {
      _printHelp();
      co_return 0;
    }
    // The command is a single string, so at most one line fills the handler; if it is still empty
    // afterwards, the command is unknown.
    std::optional<QCoro::Task<int>> handler;
    if (command == "status") handler.emplace(_cmdStatus(args, json));
    if (command == "balance") handler.emplace(_cmdBalance(args, json));
    if (command == "send") handler.emplace(_cmdSend(args, json));
    if (command == "history") handler.emplace(_cmdHistory(args, json));
    if (command == "contacts") handler.emplace(_cmdContacts(json));
    if (command == "msg") handler.emplace(_cmdMsg(args, json));
    if (command == "spendlock") handler.emplace(_cmdSpendLock(args, json));
    if (command == "hwlock") handler.emplace(_cmdHwLock(args, json));
    if (command == "automation") handler.emplace(_cmdAutomation(args, json));
    if (command == "node") handler.emplace(_cmdNode(args, json));
    if (command == "exchange") handler.emplace(_cmdExchange(args, json));
    if (!handler) {
      _err("Unknown command \"" + cleanRemote(command) +
               "\". Run MoxNode.exe --cli --help for usage.",
           json);
      co_return 1;
    }
    const int code = co_await std::move(*handler);
    co_return code;
  } catch (const std::exception& e) {
    _err(std::string("Unexpected error: ") + e.what(), json);
    co_return 1;
  }
}

}  // namespace mox::cli
