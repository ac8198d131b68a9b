#pragma once
// Command-line mode: `MoxNode --cli <command> [options]` runs one command against this
// installation's wallet (the same settings, secure store and databases as the windowed app)
// and returns the process exit code: 0 success, 1 failure.
//
// Output: whole lines on standard output; with --json exactly one compact JSON line. Failures
// go through _err ({"ok":false,"error":…} on standard output with --json, else "error: …" on
// standard error). Text that came from the network is printed without control characters.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "mox_cli/cli_client.h"
#include "mox_cli/cli_text.h"
#include "runtime/app_services.h"

namespace mox::cli {

class MoxCLI {
 public:
  // One run of the command line over the runtime's services context.
  explicit MoxCLI(sdk::AppServices& services) : _services(services) {}
  MoxCLI(const MoxCLI&) = delete;
  MoxCLI& operator=(const MoxCLI&) = delete;

  sdk::AppServices& services() const { return _services; }

  // The arguments after "--cli"; the result is the exit code.
  QCoro::Task<int> run(QStringList arguments);

  // Output: one line on standard output / standard error.
  static void out(const std::string& line);
  static void outJson(const json::Json& value);
  static void warn(const std::string& line);

 private:
  friend struct MoxCLITestAccess;

  static Args _parseGlobal(const QStringList& arguments) { return parseArguments(arguments); }
  // True when the command may run. `pin` is the PIN given without a prompt (--pin or MOX_PIN).
  static QCoro::Task<bool> _checkPin(std::optional<QString> pin);
  static std::optional<QString> _promptPin();
  static void _err(const std::string& message, bool json);
  static void _printHelp();
  static std::string _fmtMox(std::int64_t seeds) { return fmtMox(seeds); }

  // ---- wallet
  QCoro::Task<int> _cmdStatus(Args args, bool json);
  QCoro::Task<int> _cmdBalance(Args args, bool json);
  QCoro::Task<int> _cmdSend(Args args, bool json);
  QCoro::Task<int> _cmdHistory(Args args, bool json);
  // ---- messages and contacts
  QCoro::Task<int> _cmdContacts(bool json);
  QCoro::Task<int> _cmdMsg(Args args, bool json);
  QCoro::Task<int> _cmdMsgList(Args args, bool json);
  // ---- locks, automation, restore
  QCoro::Task<int> _cmdSpendLock(Args args, bool json);
  QCoro::Task<int> _cmdHwLock(Args args, bool json);
  QCoro::Task<int> _cmdAutomation(Args args, bool json);
  static int _printSetResult(const std::optional<json::Json>& reply, bool json);
  QCoro::Task<int> _cmdRestore(Args args, bool json);
  // ---- the full node of this installation
  QCoro::Task<int> _cmdNode(Args args, bool json);
  QCoro::Task<int> _cmdNodeStatus(Args args, bool json);
  QCoro::Task<int> _cmdNodeOn(Args args, bool json);
  QCoro::Task<int> _cmdNodeOff(bool json);
  // True when our node answers on the local dashboard port.
  static QCoro::Task<bool> _localNodeAlive();
  static std::optional<QString> _locateBundledNode();

  // The recipient typed after --to as a citizen ID (upper-cased); nothing, after reporting why,
  // for text that is not a citizen ID or for the wallet's own ID.
  static std::optional<QString> _checkRecipient(const QString& typed, const QString& ownId,
                                                bool json);
  // ---- the escrow market
  QCoro::Task<int> _cmdExchange(Args args, bool json);

  // The node to use: --node, else the setting custom_node, else node discovery; "" for none.
  static QCoro::Task<QString> _resolveNodeUrl(Args args);

  sdk::AppServices& _services;
  // The node's clock as this run learned it.
  NodeClock _clock;
};

}  // namespace mox::cli
