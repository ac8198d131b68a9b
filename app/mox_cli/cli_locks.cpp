// spendlock, hwlock, automation and restore.

#include <unistd.h>

#include <QFile>

#include <cmath>
#include <iostream>

#include "common/ids/pin_manager.h"
#include "keys/key_manager.h"
#include "messaging/message_key_manager.h"
#include "mox_cli/cli_client.h"
#include "mox_cli/mox_cli.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"
#include "recovery/identity_restore.h"

namespace mox::cli {
namespace {

using json::Json;
using platform::Preferences;
using sdk::KeyManager;

// Turns command words into changes of how the wallet key is protected, of the spending policy kept
// at the relay, and of the identity itself. The lock commands go straight to KeyManager. The
// policy command first reads the current policy over a CliWS connection, builds a complete new one
// from it and hands the reply to a shared printer. Restoring goes in strict order: obtain and
// check the phrase, derive the identity, install it, then set up the messaging key, lock and PIN
// hash for it. Results are exit codes, 0 or 1, with text or JSON output chosen by the json
// argument.
constexpr int kPolicyWaitSeconds = 12;

using platform::toStd;

// A policy step that failed after the ID check; reported as "automation: <text>".
struct AutomationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Converts a decimal coin amount to whole seeds, one million to the coin: 2.5 becomes 2500000.
// Rounding to the nearest seed matters because a binary product can land just below a whole
// number, and truncation would then lose a seed. Infinity and NaN are refused first, since llround
// has no meaningful result for them; the exception surfaces as "automation: not a finite number".
std::int64_t seedsOf(double coins) {
  if (!std::isfinite(coins)) throw AutomationError("not a finite number");
  return static_cast<std::int64_t>(std::llround(coins * 1'000'000.0));
}

// Builds the complete policy and not a difference, so a caller that changes one value has to pass
// the current ones for the rest. Both caps are in seeds, not coins, and a cap of 0 is shown
// elsewhere here as "(none)".
Json policyRequest(bool enabled, std::int64_t perTx, std::int64_t daily, const Json& allowlist) {
  Json request = Json::object();
  request["type"] = "AUTOMATION_POLICY_SET";
  request["enabled"] = enabled;
  request["per_tx_cap"] = perTx;
  request["daily_cap"] = daily;
  request["allowlist"] = allowlist;
  return request;
}

}  // namespace

// Status is answered before the PIN is looked at; whatever else is typed needs --pin first. An
// unknown word without a PIN therefore gets the PIN message, and reaches the usage text only when
// a PIN is given. KeyManager does the work on the key and answers with a bool, which is turned
// into a message and an exit code here.
QCoro::Task<int> MoxCLI::_cmdSpendLock(Args args, bool json) {
  const QStringList rest = restWords(args);
  const QString operand = rest.isEmpty() ? QStringLiteral("status") : rest.first();
  if (operand == QLatin1String("status")) {
    auto reading = KeyManager::isSpendLockEnabled();
    const bool on = co_await std::move(reading);
    if (json) {
      outJson(Json{{"spend_lock", on}});
    } else {
      out(std::string("spend-lock : ") +
          (on ? "ON (key is PIN-encrypted)" : "off (key stored in the clear)"));
    }
    co_return 0;
  }
  const QString pin = optionText(args, "pin");
  if (pin.isEmpty()) {
    // The operand is whatever the user typed and has not been matched against a known word yet, so
    // it passes through cleanRemote before it is echoed.
    _err("Spend-Lock " + cleanRemote(toStd(operand)) + " requires --pin <code>.", json);
    co_return 1;
  }
  if (operand == QLatin1String("enable")) {
    // Asking first gives "already ON" its own message; the false from enableSpendLock below is
    // reported as a missing key or a failed verification.
    auto reading = KeyManager::isSpendLockEnabled();
    const bool on = co_await std::move(reading);
    if (on) {
      _err("Spend-Lock already ON.", json);
      co_return 1;
    }
    auto enabling = KeyManager::enableSpendLock(pin);
    const bool enabled = co_await std::move(enabling);
    if (!enabled) {
      _err("Could not enable Spend-Lock (no key, or verify failed — nothing changed).", json);
      co_return 1;
    }
    if (json) {
      outJson(Json{{"spend_lock", true}});
    } else {
      out("Spend-Lock ENABLED. Your key is now Argon2id-encrypted; every spend needs --pin.");
    }
    co_return 0;
  }
  if (operand == QLatin1String("disable")) {
    // No state check comes first here, unlike enable: a false result is reported as a wrong PIN.
    auto disabling = KeyManager::disableSpendLock(pin);
    const bool disabled = co_await std::move(disabling);
    if (!disabled) {
      _err("Wrong PIN — Spend-Lock unchanged.", json);
      co_return 1;
    }
    if (json) {
      outJson(Json{{"spend_lock", false}});
    } else {
      out("Spend-Lock disabled. Key restored to secure storage.");
    }
    co_return 0;
  }
  _err("Usage: --cli spendlock <status|enable|disable> [--pin <code>]", json);
  co_return 1;
}

// Hardware lock and Spend-Lock exclude each other, and enable checks that before it touches the
// key. The checks run from already on, to Spend-Lock, to missing secure element, so the user gets
// the first reason that applies. Unlike Spend-Lock no PIN is involved; the optional --hello flag
// asks for a Windows Hello gesture as well.
QCoro::Task<int> MoxCLI::_cmdHwLock(Args args, bool json) {
  const QStringList rest = restWords(args);
  const QString operand = rest.isEmpty() ? QStringLiteral("status") : rest.first();
  if (operand == QLatin1String("status")) {
    auto a = KeyManager::isHardwareLockAvailable();
    const bool available = co_await std::move(a);
    // The provider is asked for only when a secure element is available; otherwise the JSON output
    // carries "none", while the text output prints its own "not available" wording.
    QString provider = QStringLiteral("none");
    if (available) {
      auto p = KeyManager::hardwareBackingProvider();
      QString named = co_await std::move(p);
      provider = named;
    }
    auto e = KeyManager::isHardwareLockEnabled();
    const bool on = co_await std::move(e);
    // The Hello setting belongs to an active lock, so it stays false without a query while the
    // lock is off.
    bool hello = false;
    if (on) {
      auto h = KeyManager::isHardwareLockHello();
      hello = co_await std::move(h);
    }
    if (json) {
      outJson(Json{{"hardware_lock", on},
                   {"require_hello", hello},
                   {"available", available},
                   {"provider", toStd(provider)}});
    } else {
      out(std::string("hardware-lock : ") + (on ? "ON (key sealed in the TPM)" : "off"));
      out(std::string("windows hello : ") + (hello ? "required each unlock" : "not required"));
      out("secure element: " +
          (available ? toStd(provider) : std::string("not available on this machine")));
    }
    co_return 0;
  }
  if (operand == QLatin1String("enable")) {
    auto e = KeyManager::isHardwareLockEnabled();
    const bool on = co_await std::move(e);
    if (on) {
      _err("Hardware-Lock already ON.", json);
      co_return 1;
    }
    // Must come before enableHardwareLock: the two locks may not hold the key at the same time,
    // and the user has to lift Spend-Lock with its PIN first.
    auto s = KeyManager::isSpendLockEnabled();
    const bool spendLocked = co_await std::move(s);
    if (spendLocked) {
      _err("Disable Spend-Lock first (they are mutually exclusive).", json);
      co_return 1;
    }
    auto a = KeyManager::isHardwareLockAvailable();
    const bool available = co_await std::move(a);
    if (!available) {
      _err("No secure element (TPM/CNG) available on this machine — cannot enable.", json);
      co_return 1;
    }
    const bool hello = flag(args, "hello");
    // Printed before the enabling starts, because that call can wait for the user to answer the
    // prompt. In JSON mode the hint is left out so that the output stays a single JSON value.
    if (hello && !json) {
      out("Windows Hello required — approve the prompt when it appears (this is interactive).");
    }
    auto enabling = KeyManager::enableHardwareLock(hello);
    const bool enabled = co_await std::move(enabling);
    if (!enabled) {
      // One bool covers the failures, so the wording is picked by what was asked for: with Hello
      // the likely cause is the prompt, without it the sealing.
      _err(hello ? "Could not enable Hardware-Lock+Hello (prompt cancelled/timed out — nothing "
                   "changed)."
                 : "Could not enable Hardware-Lock (seal/verify failed — nothing changed).",
           json);
      co_return 1;
    }
    if (json) {
      outJson(Json{{"hardware_lock", true}, {"require_hello", hello}});
    } else if (hello) {
      out("Hardware-Lock ENABLED with Windows Hello — every unlock now needs your Hello gesture.");
    } else {
      out("Hardware-Lock ENABLED. Your key is now sealed in the TPM — a copied wallet is useless "
          "off this machine.");
    }
    co_return 0;
  }
  if (operand == QLatin1String("disable")) {
    auto disabling = KeyManager::disableHardwareLock();
    const bool disabled = co_await std::move(disabling);
    if (!disabled) {
      _err("TPM could not unseal the key on this machine — Hardware-Lock unchanged.", json);
      co_return 1;
    }
    if (json) {
      outJson(Json{{"hardware_lock", false}});
    } else {
      out("Hardware-Lock disabled. Key restored to secure storage.");
    }
    co_return 0;
  }
  _err("Usage: --cli hwlock <status|enable|disable>", json);
  co_return 1;
}

// Shared by set, allow, deny and off. A reply can mean three things: applied at once, accepted but
// delayed, or refused; the first two exit with 0. A missing reply counts as refused, so a timeout
// ends with exit code 1.
int MoxCLI::_printSetResult(const std::optional<Json>& reply, bool json) {
  // The member has to be present and equal to true; an absent one counts as false. The test on
  // reply comes first because the later operands dereference it.
  const bool success = reply && json::find(*reply, "success") && (*reply)["success"] == true;
  const bool applied = reply && json::find(*reply, "applied") && (*reply)["applied"] == true;
  if (json) {
    // Copies a member as the relay sent it, or gives null when there is no reply or no such
    // member, so the printed object has the same keys in every case.
    auto copied = [&](const char* member) {
      const Json* value = reply ? json::find(*reply, member) : nullptr;
      return value ? *value : Json();
    };
    outJson(Json{{"ok", success},
                 {"applied", applied},
                 {"pending", copied("pending")},
                 {"pending_at", copied("pending_at")}});
    return success ? 0 : 1;
  }
  if (success && applied) {
    out("Policy applied.");
    return 0;
  }
  // Success without applied means the relay holds the change back for the cooldown. It is still a
  // success for the caller, and 48 hours is printed when the reply does not name the length.
  if (success) {
    const std::int64_t hours = json::getInt(*reply, "cooldown_hours", 48);
    out("Loosening a limit is delayed " + std::to_string(hours) +
        "h for safety. It takes effect after the cooldown unless you run \"automation cancel\" "
        "from any device.");
    return 0;
  }
  const std::string error = reply ? json::getString(*reply, "error") : std::string();
  out("failed: " + cleanRemote(error.empty() ? std::string("unknown") : error));
  return 1;
}

// Input is checked before a connection is made, then every subcommand first fetches the current
// policy, because set, allow and deny send a full policy made from it. Even off and cancel fail
// when that first read gets no answer. An unknown operand is noticed only after the fetch, in the
// last branch.
QCoro::Task<int> MoxCLI::_cmdAutomation(Args args, bool json) {
  const QStringList rest = restWords(args);
  const QString operand = rest.isEmpty() ? QStringLiteral("status") : rest.first();
  const QString id = Preferences::getString(QStringLiteral("quendal_id")).trimmed();
  if (id.isEmpty()) {
    _err("Wallet not set up.", json);
    co_return 1;
  }
  // An allow-list entry that is no citizen ID matches no transfer: once the list holds it,
  // every payment is refused. Such text is turned away before anything is sent; deny still
  // takes any text, so that an entry of that kind can be removed.
  QStringList added;
  // Word 0 is the operand itself, so the ID is word 1; without it the --id option is used.
  if (operand == QLatin1String("allow")) {
    added << (rest.size() >= 2 ? rest.at(1) : optionText(args, "id"));
  } else if (operand == QLatin1String("set") && hasOption(args, "allow")) {
    added = optionText(args, "allow").split(QLatin1Char(','));
  }
  for (QString& entry : added) {
    entry = entry.trimmed();
    // An empty piece, as in "id1,,id2" or a missing argument, is no error here. The set branch
    // skips it when building the list, and the allow branch answers it with its usage text.
    if (entry.isEmpty()) continue;
    const auto citizen = citizenIdOf(entry);
    if (!citizen) {
      _err("Invalid Quendal ID \"" + cleanRemote(toStd(entry)) +
               "\" — a Quendal ID is MOX- followed by 16 hexadecimal digits.",
           json);
      co_return 1;
    }
    // The checked form replaces the typed one. The allow branch compares entries by exact text, so
    // two spellings of one ID would otherwise stand in the list as two entries.
    entry = *citizen;
  }
  auto resolving = _resolveNodeUrl(args);
  const QString url = co_await std::move(resolving);
  const std::vector<std::string> accepted{"AUTOMATION_POLICY_STATE"};
  CliWS client(_clock);
  // Failure is the default; a branch has to set 0 itself or take its code from _printSetResult.
  int code = 1;
  // Failures inside are caught and reported below, so that they still reach the closing of the
  // connection.
  try {
    auto connecting = client.connect(url);
    co_await std::move(connecting);
    auto reading =
        client.sendAndWait(Json{{"type", "AUTOMATION_POLICY_GET"}}, accepted, kPolicyWaitSeconds);
    std::optional<Json> state = co_await std::move(reading);
    // Without the current policy nothing can be shown or changed safely.
    if (!state) throw AutomationError("no response from relay");
    const Json* policyField = json::find(*state, "policy");
    // A missing policy, or one that is not an object, is treated as an empty one: caps 0, no
    // allow-list, not enabled. The reads that follow then need no further checks.
    const Json policy = policyField && policyField->is_object() ? *policyField : Json::object();
    const Json* listField = json::find(policy, "allowlist");
    Json allowlist = listField && listField->is_array() ? *listField : Json::array();
    const std::int64_t perTx = json::getInt(policy, "per_tx_cap", 0);
    const std::int64_t daily = json::getInt(policy, "daily_cap", 0);
    const bool enabled = json::find(policy, "enabled") && policy["enabled"] == true;
    auto capText = [](std::int64_t cap) {
      return cap == 0 ? std::string("(none)") : fmtMox(cap) + " MOX";
    };
    auto setPolicy = [&](Json request) {
      return client.sendAndWait(request, accepted, kPolicyWaitSeconds);
    };

    if (operand == QLatin1String("status")) {
      const std::int64_t spent = json::getInt(*state, "spent_24h_seeds", 0);
      const std::int64_t cooldown = json::getInt(*state, "cooldown_hours", 48);
      if (json) {
        outJson(Json{{"ok", true},
                     {"policy", policy},
                     {"spent_24h_seeds", spent},
                     {"cooldown_hours", cooldown}});
      } else {
        out(std::string("automated-wallet policy : ") + (enabled ? "ENABLED" : "off"));
        out("  per-tx cap   : " + capText(perTx));
        out("  daily cap    : " + capText(daily) + "   spent 24h: " + fmtMox(spent) + " MOX");
        std::string ids;
        // The list comes from the relay, so an entry need not be a string: others are printed as
        // their JSON text. Either way the text is cleaned before it reaches the terminal.
        for (const auto& entry : allowlist) {
          if (!ids.empty()) ids += ", ";
          ids += cleanRemote(entry.is_string() ? entry.get<std::string>() : entry.dump());
        }
        out("  allowlist    : " + (ids.empty() ? std::string("(any destination)") : ids));
        // The presence of pending marks a relaxation still waiting out its cooldown; the policy
        // printed above is the one in force until then.
        if (json::find(policy, "pending")) {
          out("  PENDING relaxation takes effect: " +
              toStd(localDateTime(json::getInt(policy, "pending_at", 0))) + " (cooldown " +
              std::to_string(cooldown) + "h) — \"automation cancel\" to stop it");
        }
      }
      code = 0;
    } else if (operand == QLatin1String("set")) {
      // Keeps the current cap when the option yields no number, so "set --daily 20" changes the
      // daily cap to 20000000 seeds and sends the per-transaction cap back as it was.
      auto capFrom = [&](const char* option, std::int64_t current) {
        const auto given = parseDecimal(optionText(args, option));
        return given ? seedsOf(*given) : current;
      };
      const std::int64_t newPerTx = capFrom("per-tx", perTx);
      const std::int64_t newDaily = capFrom("daily", daily);
      // Without --allow the current list is sent back unchanged. With it the list is replaced, not
      // extended; adding a single ID is what allow is for.
      Json list = allowlist;
      if (hasOption(args, "allow")) {
        list = Json::array();
        for (const QString& entry : added) {
          if (!entry.isEmpty()) list.push_back(toStd(entry));
        }
      }
      auto setting = setPolicy(policyRequest(true, newPerTx, newDaily, list));
      std::optional<Json> reply = co_await std::move(setting);
      code = _printSetResult(reply, json);
    } else if (operand == QLatin1String("allow") || operand == QLatin1String("deny")) {
      const bool allow = operand == QLatin1String("allow");
      // For allow this is the checked ID from above, for deny the raw text. An entry must
      // therefore be typed for deny exactly as it stands in the list, or nothing is removed.
      QString target = allow                ? added.value(0)
                       : rest.size() >= 2 ? rest.at(1)
                                          : optionText(args, "id");
      if (target.isEmpty()) {
        _err(allow ? "Usage: automation allow <quendal_id>" : "Usage: automation deny <quendal_id>",
             json);
        code = 1;
      } else {
        const std::string wanted = toStd(target);
        Json list = Json::array();
        bool present = false;
        // Rebuilds the list in its old order. With [A, B], deny A gives [B], allow A gives [A, B]
        // again and allow C gives [A, B, C]. Entries that are not strings never match and are
        // carried over, so editing one ID does not drop them.
        for (const auto& entry : allowlist) {
          const bool same = entry.is_string() && entry.get<std::string>() == wanted;
          present = present || same;
          if (!(same && !allow)) list.push_back(entry);
        }
        if (allow && !present) list.push_back(wanted);
        // Both caps go back as they were read, and enabled is sent as true whatever it was, so
        // changing the list also switches a disabled policy on.
        auto setting = setPolicy(policyRequest(true, perTx, daily, list));
        std::optional<Json> reply = co_await std::move(setting);
        code = _printSetResult(reply, json);
      }
    } else if (operand == QLatin1String("off")) {
      // Switching off also clears caps and allow-list, so a later set starts from an empty policy
      // unless its options name new values.
      auto setting = setPolicy(policyRequest(false, 0, 0, Json::array()));
      std::optional<Json> reply = co_await std::move(setting);
      code = _printSetResult(reply, json);
    } else if (operand == QLatin1String("cancel")) {
      auto cancelling = client.sendAndWait(Json{{"type", "AUTOMATION_POLICY_CANCEL"}}, accepted,
                                           kPolicyWaitSeconds);
      std::optional<Json> reply = co_await std::move(cancelling);
      if (!reply) throw AutomationError("no response from relay");
      const bool success = json::find(*reply, "success") && (*reply)["success"] == true;
      const bool cancelled = json::find(*reply, "cancelled") && (*reply)["cancelled"] == true;
      if (json) {
        outJson(Json{{"ok", success}, {"cancelled", cancelled}});
      } else {
        out(cancelled ? "Pending relaxation cancelled." : "Nothing pending to cancel.");
      }
      code = 0;
    } else {
      _err(
          "Usage: automation <status|set|allow <id>|deny <id>|off|cancel>\n"
          "  set --per-tx <mox> --daily <mox> --allow id1,id2",
          json);
      code = 1;
    }
  } catch (const std::exception& e) {
    _err(std::string("automation: ") + e.what(), json);
    code = 1;
  }
  // Placed after the handler because C++ does not allow co_await inside a catch block; success and
  // failure both pass here.
  auto closing = client.close();
  co_await std::move(closing);
  co_return code;
}

// Nothing stored is touched until the phrase has been checked and the identity derived, so a
// typing error leaves the present wallet as it is. From install() on the steps build on each other
// and their order matters.
QCoro::Task<int> MoxCLI::_cmdRestore(Args args, bool json) {
  QString phrase;
  const QString seedFile = optionText(args, "seed-file");
  const QString seedOption = optionText(args, "seed");
  // The sources have a fixed priority: --seed-file, then --seed, then standard input. A file that
  // cannot be opened ends the command instead of falling through to the next source.
  if (!seedFile.isEmpty()) {
    QFile file(seedFile);
    if (!file.open(QIODevice::ReadOnly)) {
      _err("Could not read --seed-file \"" + toStd(seedFile) + "\": " + toStd(file.errorString()),
           json);
      co_return 1;
    }
    phrase = QString::fromUtf8(file.readAll());
  } else if (!seedOption.isEmpty()) {
    warn(
        "[warning] --seed is visible in process args and shell history. Prefer --seed-file "
        "<path> or piping the phrase via stdin.");
    phrase = seedOption;
  } else if (!::isatty(STDIN_FILENO)) {
    // Reached only when standard input is not a terminal, so a run without options shows the usage
    // text instead of waiting for typing. Only the first line is read, so the whole phrase must
    // stand on it.
    std::string line;
    if (std::getline(std::cin, line)) phrase = QString::fromUtf8(line);
  }
  // Drops the line end that a file usually carries; a source holding only blanks then counts as no
  // phrase at all.
  phrase = phrase.trimmed();
  if (phrase.isEmpty()) {
    _err(
        "Provide the seed phrase via --seed-file <path>, stdin (echo \"<12 words>\" | … restore "
        "--pin <code>), or --seed \"<12 words>\".",
        json);
    co_return 1;
  }
  const QStringList words = sdk::IdentityRestore::splitWords(phrase);
  if (!sdk::IdentityRestore::isValidPhrase(words)) {
    _err("Invalid seed phrase — expected 12 valid BIP39 words.", json);
    co_return 1;
  }
  const sdk::PhraseIdentity derived = sdk::IdentityRestore::fromPhrase(words);
  if (!derived.seedHex) {
    _err("Could not derive entropy from the seed phrase.", json);
    co_return 1;
  }
  const QString id = derived.citizenId;
  // Taken before install() is given the new ID, so the comparison further down is made with the
  // wallet that was here before.
  const QString previousId = Preferences::getString(QStringLiteral("quendal_id")).trimmed();

  // Installing the key ends both locks and the unlock session of the previous identity.
  auto storing = sdk::IdentityRestore::install(*derived.seedHex, id);
  co_await std::move(storing);
  // Messages need the messaging key pair that the windowed app makes at its first start.
  auto messaging = sdk::MessageKeyManager::initialise();
  co_await std::move(messaging);

  const QString pin = optionText(args, "pin");
  if (!pin.isEmpty()) {
    // Has to follow install(), which ends both locks; a lock set earlier would be lost again.
    auto locking = KeyManager::enableSpendLock(pin);
    co_await std::move(locking);
  }
  // The PIN hash is bound to the citizen ID: bind it to the new one, or drop it when the PIN
  // that protected the old wallet is not known here.
  if (!Preferences::getString(QStringLiteral("pin_hash")).isEmpty() && previousId != id) {
    // The hash is computed with the ID as an input, so the same PIN gives another hash for another
    // wallet. Restoring the same ID skips this block, since the stored hash still fits.
    const QString verified = optionText(args, "_verified_pin");
    if (!verified.isEmpty()) {
      Preferences::setString(
          QStringLiteral("pin_hash"),
          QString::fromStdString(ids::PinManager::hashPin(toStd(verified), toStd(id))));
    } else {
      Preferences::remove(QStringLiteral("pin_hash"));
    }
  }
  sdk::IdentityRestore::markEnrolled(id);
  if (json) {
    outJson(Json{{"ok", true}, {"quendal_id", toStd(id)}});
  } else {
    out("Wallet restored. Quendal ID: " + toStd(id));
  }
  co_return 0;
}

}  // namespace mox::cli
