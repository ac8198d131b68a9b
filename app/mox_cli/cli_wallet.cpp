// status, balance, send and history.

#include <chrono>

#include <qcoro/qcorotimer.h>

#include "mox_cli/cli_client.h"
#include "mox_cli/mox_cli.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"
#include "wallet/transaction_store.h"

namespace mox::cli {
namespace {

using json::Json;
using platform::Preferences;

// Both waits are passed to sendAndWait in seconds. Balance queries wait 10 in fetchBalance,
// transfers 15 in _cmdSend.
constexpr int kBalanceWaitSeconds = 10;
constexpr int kTransferWaitSeconds = 15;
constexpr auto kRetryPause = std::chrono::milliseconds(400);

using platform::toStd;

// Trimmed, so an ID setting made up of spaces counts as no wallet in the isEmpty checks of the
// commands.
QString storedId() {
  return Preferences::getString(QStringLiteral("quendal_id")).trimmed();
}

// `reached` must be checked before `seeds` is used: a default result has seeds 0, which means an
// unknown balance and not an empty wallet.
struct BalanceResult {
  QString nodeId;
  bool reached = false;
  std::int64_t seeds = 0;
};

// The node answered the balance query without a balance; `code` is its error code.
struct NoBalance : std::runtime_error {
  NoBalance(const std::string& message, std::string nodeCode)
      : std::runtime_error(message), code(std::move(nodeCode)) {}
  std::string code;
  // An exact match on the node's code after fetchBalance has passed it through cleanRemote. The
  // commands use it to tell a missing enrollment from other refusals.
  bool notEnrolled() const { return code == "NOT_ENROLLED"; }
};

std::optional<std::int64_t> balanceIn(const Json& reply) {
  for (const char* member : {"balance_seeds", "balance"}) {
    const auto it = reply.find(member);
    if (it != reply.end() && it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  }
  return std::nullopt;
}

// Two attempts, each on a fresh connection. Only a reply that carries a number counts as a
// balance: a node that answers without one (not enrolled) or not at all is a failure, never 0.
QCoro::Task<BalanceResult> fetchBalance(QString citizenId, QString url, NodeClock& clock) {
  // Both outlive the loop, so what the first attempt reported is still known if the second ends
  // without a balance.
  std::optional<std::string> lastError;
  std::optional<std::string> refusal;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) co_await QCoro::sleepFor(kRetryPause);
    CliWS client(clock);
    // Filled inside the try but returned after it, so that the connection is closed on success, on
    // refusal and after an exception alike.
    std::optional<BalanceResult> result;
    try {
      auto connecting = client.connect(url);
      co_await std::move(connecting);
      Json query{{"type", "BALANCE_QUERY"}, {"quendal_id", toStd(citizenId)}};
      auto asking =
          client.sendAndWait(query, {"MOX_BALANCE_RESULT", "BALANCE_RESULT"}, kBalanceWaitSeconds);
      std::optional<Json> reply = co_await std::move(asking);
      // A reply from a client with an empty node ID counts as no answer. It sets neither lastError
      // nor refusal, so two of these end in the default result with reached false.
      if (reply && !client.nodeId().isEmpty()) {
        if (auto seeds = balanceIn(*reply)) {
          result = BalanceResult{client.nodeId(), true, *seeds};
        } else {
          refusal = json::getString(*reply, "error", "no balance in the reply");
        }
      }
    } catch (const std::exception& e) {
      lastError = e.what();
    }
    // Placed after the handler because C++ does not allow co_await inside a catch block.
    auto closing = client.close();
    co_await std::move(closing);
    // A refusal does not end the loop early: the second attempt is made after it, just as after an
    // exception.
    if (result) co_return *result;
  }
  // An exception from either attempt outranks a refusal. If the first attempt throws and the
  // second is refused, the caller sees ConnectError and not NoBalance.
  if (lastError) throw ConnectError(*lastError);
  if (refusal) {
    // The text comes from the node and ends up in a printed message, so it is cleaned before it is
    // compared or shown.
    const std::string code = cleanRemote(*refusal);
    throw NoBalance(code == "NOT_ENROLLED" ? "not enrolled at this relay"
                                           : "the relay gave no balance: " + code,
                    code);
  }
  co_return BalanceResult{};
}

double coins(std::int64_t seeds) {
  // One MOX is 1,000,000 seeds, so 2,500,000 seeds give 2.5.
  return static_cast<double>(seeds) / 1'000'000.0;
}

}  // namespace

// Shows the stored ID, name and relay even when the balance cannot be fetched. In that case the
// balance is marked as missing and the exit code is 1.
QCoro::Task<int> MoxCLI::_cmdStatus(Args args, bool json) {
  const QString id = storedId();
  const QString name = Preferences::getString(QStringLiteral("palm_name"));
  if (id.isEmpty()) {
    _err("Wallet not set up — import your 12-word phrase via the GUI first.", json);
    co_return 1;
  }
  auto resolving = _resolveNodeUrl(args);
  const QString url = co_await std::move(resolving);
  BalanceResult balance;
  // Why no balance is known; a silent or refusing relay is never shown as a zero balance.
  std::optional<std::string> problem;
  // Kept beside `problem` because the text output words this case differently from an unreachable
  // relay.
  bool notEnrolled = false;
  try {
    auto fetching = fetchBalance(id, url, _clock);
    BalanceResult fetched = co_await std::move(fetching);
    balance = fetched;
    // fetchBalance can return without throwing and still have no answer, so this case needs its
    // own check.
    if (!balance.reached) problem = "relay unreachable (no response)";
  } catch (const NoBalance& e) {
    notEnrolled = e.notEnrolled();
    problem = e.what();
  } catch (const std::exception& e) {
    problem = std::string("relay unreachable (") + e.what() + ")";
  }
  if (json) {
    // Without a balance both amounts are null, so a reader cannot take the default 0 for a real
    // one. relay_node_id is then an empty string, since `balance` keeps its default value.
    Json status{{"quendal_id", toStd(id)},
                {"name", toStd(name)},
                {"balance_mox", problem ? Json(nullptr) : Json(coins(balance.seeds))},
                {"balance_seeds", problem ? Json(nullptr) : Json(balance.seeds)},
                {"relay", toStd(url)},
                {"relay_node_id", cleanRemote(toStd(balance.nodeId))}};
    if (problem) status["error"] = *problem;
    outJson(status);
    co_return problem ? 1 : 0;
  }
  if (problem) warn("warning: " + *problem + " — balance unavailable");
  out("quendal_id : " + toStd(id));
  if (!name.isEmpty()) out("name         : " + toStd(name));
  const std::string shown = notEnrolled ? std::string("not enrolled at this relay")
                            : problem   ? std::string("unavailable")
                                        : fmtMox(balance.seeds) + " MOX";
  out("balance      : " + shown);
  out("relay        : " + toStd(url));
  if (!balance.nodeId.isEmpty()) {
    // The text output shows the first 16 characters; the full node ID is in the JSON output.
    out("node_id      : " + toStd(cleanRemote(balance.nodeId).left(16)) + "…");
  }
  co_return problem ? 1 : 0;
}

// Runs the same query as _cmdStatus, but without a balance it reports the error alone and returns
// 1. On success the text output is the bare amount with no unit.
QCoro::Task<int> MoxCLI::_cmdBalance(Args args, bool json) {
  const QString id = storedId();
  if (id.isEmpty()) {
    _err("Wallet not set up.", json);
    co_return 1;
  }
  auto resolving = _resolveNodeUrl(args);
  const QString url = co_await std::move(resolving);
  BalanceResult balance;
  try {
    auto fetching = fetchBalance(id, url, _clock);
    BalanceResult fetched = co_await std::move(fetching);
    balance = fetched;
  } catch (const NoBalance& e) {
    _err(e.notEnrolled() ? "Not enrolled at this relay: it holds no wallet for " + toStd(id) + "."
                         : std::string(e.what()),
         json);
    co_return 1;
  } catch (const std::exception& e) {
    _err(std::string("Could not reach relay: ") + e.what(), json);
    co_return 1;
  }
  // Without this check the default 0 seeds would be printed as a balance.
  if (!balance.reached) {
    _err("No response from relay — balance unknown.", json);
    co_return 1;
  }
  if (json) {
    outJson(Json{{"balance_mox", coins(balance.seeds)}, {"balance_seeds", balance.seeds}});
  } else {
    out(fmtMox(balance.seeds));
  }
  co_return 0;
}

// Checks the input, connects, sends at most two signed requests and then records the outcome. The
// stored nonce and the local history change after a reply with success true, and in no other case.
QCoro::Task<int> MoxCLI::_cmdSend(Args args, bool json) {
  const QString typed = optionText(args, "to");
  const QString amountText = optionText(args, "amount");
  if (typed.isEmpty() || amountText.isEmpty()) {
    _err("Usage: --cli send --to <quendal-id> --amount <mox>", json);
    co_return 1;
  }
  // Checked after conversion: an amount that rounds to no seed at all is refused, and nothing
  // (not even the nonce) moves.
  const auto seeds = parseCoins(amountText);
  if (!seeds) {
    _err("Invalid amount \"" + toStd(amountText) + "\" — " + coinsProblem(amountText), json);
    co_return 1;
  }
  // Dereferenced without a check because parseCoins has already accepted the same text. The
  // transfer itself uses `seeds`; this value goes into the JSON output.
  const double amount = *parseDecimal(amountText);
  const QString id = storedId();
  // Reports its own error, so an empty result just ends the command. It runs before the wallet
  // check, so a bad recipient is named even when no wallet is set up.
  const auto to = _checkRecipient(typed, id, json);
  if (!to) co_return 1;
  if (id.isEmpty()) {
    _err("Wallet not set up.", json);
    co_return 1;
  }
  auto resolving = _resolveNodeUrl(args);
  const QString url = co_await std::move(resolving);
  const QString memo = optionText(args, "memo");
  CliWS client(_clock);
  int code = 1;
  try {
    auto connecting = client.connect(url);
    co_await std::move(connecting);
    // The setting holds the nonce of the last confirmed transfer. With 7 stored this sends 8, and
    // with nothing stored it sends 1.
    std::int64_t nonce = Preferences::getInt(QStringLiteral("tx_nonce"), 0) + 1;
    std::optional<Json> reply;
    std::string txId;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A new ID for each attempt, also given to sendAndWait as the reply key, which ties the
      // awaited answer to this request and not to the one before.
      txId = makeId(platform::Clock::nowMs());
      Json request = Json::object();
      request["type"] = "MOX_TRANSFER";
      request["from_quendal_id"] = toStd(id);
      request["to_quendal_id"] = toStd(*to);
      request["amount_seeds"] = *seeds;
      request["tx_id"] = txId;
      request["tx_nonce"] = nonce;
      if (!memo.isEmpty()) request["memo"] = toStd(memo);
      // Signed after the last field is set. The second attempt has another tx_id and nonce, so it
      // needs a signature of its own.
      auto signing = signInPlace(request, _clock);
      co_await std::move(signing);
      auto asking = client.sendAndWait(request, {"MOX_TRANSFER_RESULT"}, kTransferWaitSeconds,
                                       ReplyKey{"tx_id", txId});
      std::optional<Json> answer = co_await std::move(asking);
      reply = std::move(answer);
      // With no answer, or one without `success`, the loop stops and does not send again: the
      // first request may have been carried out.
      if (!reply || json::find(*reply, "success") == nullptr) break;
      // The type check comes first because get<bool> throws on a value that is not a boolean.
      const bool success = (*reply)["success"].is_boolean() && (*reply)["success"].get<bool>();
      const std::string error = json::getString(*reply, "error");
      const auto expected = json::find(*reply, "expected_nonce");
      // The node tells which nonce it expects when ours is behind or ahead: use it once.
      if (attempt == 0 && !success && expected && expected->is_number() &&
          (error == "NONCE_FUTURE" || error == "NONCE_ALREADY_USED")) {
        // With 4 stored, nonce 5 is sent. If the node answers NONCE_FUTURE and expects 3, the
        // second attempt sends 3, success stores 3, and the next send starts from 4.
        nonce = static_cast<std::int64_t>(expected->get<double>());
        continue;
      }
      break;
    }
    if (!reply) {
      _err("No response from relay — transfer state unknown.", json);
    } else if (!(json::find(*reply, "success") && (*reply)["success"] == true)) {
      _err("Transfer rejected: " + cleanRemote(json::getString(*reply, "error", "UNKNOWN")), json);
    } else {
      // Stores the nonce that was accepted, which may be the corrected one. It is written before
      // the history record, so it is kept even if saving that record throws.
      Preferences::setInt(QStringLiteral("tx_nonce"), nonce);
      const std::int64_t fee = json::getInt(*reply, "fee_seeds", 0);
      // A confirmed transfer is kept in the local history right away.
      Json record = Json::object();
      const std::string hash = json::getString(*reply, "tx_hash");
      record["tx_id"] = txId;
      // The type and counterparty_id let _cmdHistory show direction and party without comparing
      // IDs.
      record["type"] = "sent";
      record["amount_seeds"] = *seeds;
      record["counterparty_id"] = toStd(*to);
      // The transfer's own ID stands in when the reply carries no hash.
      record["tx_hash"] = hash.empty() ? txId : hash;
      record["timestamp"] = platform::Clock::nowMs();
      record["status"] = "confirmed";
      record["relay_id"] = toStd(client.nodeId());
      record["answered_by"] = "";
      record["from_quendal_id"] = toStd(id);
      record["to_quendal_id"] = toStd(*to);
      record["fee_seeds"] = fee;
      if (!memo.trimmed().isEmpty()) record["memo"] = toStd(memo.trimmed());
      auto saving = sdk::TransactionStore::save(record);
      co_await std::move(saving);
      if (json) {
        outJson(Json{{"ok", true},
                     {"tx_id", txId},
                     {"amount_mox", amount},
                     {"fee_mox", coins(fee)},
                     {"to", toStd(*to)}});
      } else {
        out("ok  tx=" + txId.substr(0, 12) + "  amount=" + fmtMox(*seeds) +
            " MOX  fee=" + fmtReal(coins(fee)) + " MOX  to=" + toStd(*to));
      }
      code = 0;
    }
  } catch (const std::exception& e) {
    _err(std::string("Send failed: ") + e.what(), json);
    code = 1;
  }
  // Reached after success, rejection and exception alike. It stands outside the handler because
  // co_await is not allowed there.
  auto closing = client.close();
  co_await std::move(closing);
  co_return code;
}

// Works from the local transaction store alone and opens no connection to a node.
QCoro::Task<int> MoxCLI::_cmdHistory(Args args, bool json) {
  // A limit that is missing or does not parse as an integer becomes 20.
  const int limit = static_cast<int>(parseInteger(optionText(args, "limit")).value_or(20));
  const QString id = storedId();
  auto list = sdk::TransactionStore::readList();
  // Cut before the reversal, so the first entries in stored order are the ones kept. Stored A, B,
  // C with limit 2 prints B, then A. A negative limit keeps the whole list.
  if (limit >= 0 && static_cast<std::size_t>(limit) < list.size()) list.resize(limit);
  std::reverse(list.begin(), list.end());
  if (json) {
    outJson(Json(list));
    co_return 0;
  }
  if (list.empty()) {
    out("No transaction history cached locally. Connect the wallet to sync.");
    co_return 0;
  }
  out(toStd(padRight(QStringLiteral("Date"), 22) + QStringLiteral(" ") +
            padRight(QStringLiteral("Dir"), 5) + QStringLiteral(" ") +
            padRight(QStringLiteral("Amount (MOX)"), 16) + QStringLiteral(" Party")));
  out(toStd(QString(72, QChar(0x2500))));
  for (const auto& entry : list) {
    // created_at wins over timestamp, the field _cmdSend writes. A value below 1 in both shows as
    // "?".
    std::int64_t when = json::getInt(entry, "created_at", 0);
    if (when < 1) when = json::getInt(entry, "timestamp", 0);
    const QString time = when < 1 ? QStringLiteral("?") : localDateTime(when).left(19);
    const std::string type = json::getString(entry, "type");
    std::string sender = json::getString(entry, "from_quendal_id");
    if (sender.empty()) sender = json::getString(entry, "from_id");
    // The stored record says which way it went and with whom; the raw ends are the fallback.
    bool outgoing = type == "sent";
    // For the three known types the type decides, so received and enrollment_reward are incoming.
    // For others the sender is compared with our ID; without the isEmpty check, an empty ID would
    // match an entry with no sender and mark it outgoing.
    if (type != "sent" && type != "received" && type != "enrollment_reward") {
      outgoing = !id.isEmpty() && sender == toStd(id);
    }
    std::string party = json::getString(entry, "counterparty_id");
    if (party.empty()) {
      if (outgoing) {
        party = json::getString(entry, "to_quendal_id");
        if (party.empty()) party = json::getString(entry, "to_id");
        if (party.empty()) party = "?";
      } else {
        party = sender;
      }
    }
    // "OUT" or "IN " plus three spaces takes 6 characters, the same as the header's 5-wide Dir
    // column and its separator, so the amounts line up.
    out(toStd(padRight(time, 22)) + " " + (outgoing ? "OUT" : "IN ") + "   " +
        toStd(
            padRight(QString::fromStdString(fmtMox(json::getInt(entry, "amount_seeds", 0))), 16)) +
        " " + cleanRemote(party));
  }
  co_return 0;
}

}  // namespace mox::cli
