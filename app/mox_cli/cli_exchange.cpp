// exchange: the escrow market from the command line — browse, list coins for sale, negotiate,
// fill, confirm the fiat payment, cancel. One connection, at most one request.

#include <exception>

#include "mox_cli/cli_client.h"
#include "mox_cli/mox_cli.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"

namespace mox::cli {
namespace {

using json::Json;
using platform::Preferences;

constexpr int kListWaitSeconds = 12;
constexpr int kActionWaitSeconds = 15;
constexpr int kDefaultDays = 7;
// The --days message spells out the range 1 to 30, so a new limit has to be changed there as well.
constexpr int kMaxDays = 30;
constexpr const char* kSubcommands =
    "orders|mine|create|chat|chat-send|threads|fill|confirm|cancel";

using platform::toStd;

// A member of a record from the node as text for the terminal; `fallback` when absent.
std::string textOf(const Json& record, const char* member, const std::string& fallback = "") {
  // A null counts as absent, but an empty string is returned as it is and does not bring in the
  // fallback. Values that are not text appear in their JSON form, so the number 5 gives "5"; what
  // the node sent passes through cleanRemote before it can reach the terminal.
  const Json* value = json::find(record, member);
  if (!value || value->is_null()) return fallback;
  return cleanRemote(value->is_string() ? value->get<std::string>() : value->dump());
}

// A number from the node in its JSON form (10, 0.5, 100.0); `fallback` when absent.
std::string numberOf(const Json& record, const char* member, const std::string& fallback) {
  // A number sent as text, such as "10" in quotes, is not a number here and gives the fallback.
  const Json* value = json::find(record, member);
  return value && value->is_number() ? value->dump() : fallback;
}

// The amount is a count of seeds, read as a double so that 5.0 is taken like 5; a fraction of a
// seed is cut off, and a missing or non-numeric amount shows as 0.
std::string amountOf(const Json& record) {
  const Json* value = json::find(record, "mox_amount");
  return fmtMox(value && value->is_number() ? static_cast<std::int64_t>(value->get<double>()) : 0);
}

// No reply, no such member or a member that is not an array all give an empty list, and entries
// that are not objects are left out, so the callers can read members without checks.
std::vector<Json> recordsIn(const std::optional<Json>& reply, const char* member) {
  std::vector<Json> out;
  const Json* list = reply ? json::find(*reply, member) : nullptr;
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

bool succeeded(const std::optional<Json>& reply) {
  return reply && json::getBool(*reply, "success");
}

// A reply that carries no error text reads as "no response" too, the same as a wait that ran out.
std::string failure(const std::optional<Json>& reply) {
  if (!reply) return "no response";
  const auto error = textOf(*reply, "error");
  return error.empty() ? std::string("no response") : error;
}

}  // namespace

// Checks made before the client exists may return directly; from the `try` onwards each branch
// falls through to the shared close at the end, so a new subcommand must set `code` rather than
// return.
QCoro::Task<int> MoxCLI::_cmdExchange(Args args, bool json) {
  const QString id = Preferences::getString(QStringLiteral("quendal_id")).trimmed();
  if (id.isEmpty()) {
    _err("Wallet not set up.", json);
    co_return 1;
  }
  const QStringList words = restWords(args);
  const QString sub = words.isEmpty() ? QString() : words.first();
  const std::string orderId = toStd(optionText(args, "order"));
  const std::string ownId = toStd(id);

  // A listing's own fields are checked before any node is reached: a typing mistake costs no
  // round trip, and never reaches the escrow.
  std::int64_t listingSeeds = 0;
  std::int64_t listingDays = kDefaultDays;
  if (sub == QLatin1String("create")) {
    const QString amountText = optionText(args, "amount");
    const auto seeds = parseCoins(amountText);
    if (!seeds) {
      // No amount at all gets the usage; a positive one too small for a seed is named.
      const auto value = parseDecimal(amountText);
      // Zero, a negative amount or text that is no number shows the usage; a positive amount that
      // parseCoins refused gets its reason from coinsProblem.
      _err(value && *value > 0
               ? "Invalid --amount \"" + cleanRemote(toStd(amountText)) + "\" — " +
                     coinsProblem(amountText)
               : std::string("Usage: exchange create --amount <mox> --memo \"<text>\" "
                             "[--payment \"...\"] [--price N --currency XXX]"),
           json);
      co_return 1;
    }
    listingSeeds = *seeds;
    // Without --days the listing keeps the default of 7; 1 and 30 are accepted, 0 and 31 are
    // refused.
    if (hasOption(args, "days")) {
      const QString daysText = optionText(args, "days");
      const auto days = parseInteger(daysText);
      if (!days || *days < 1 || *days > kMaxDays) {
        _err("Invalid --days \"" + cleanRemote(toStd(daysText)) +
                 "\" — a listing lasts a whole number of days from 1 to 30.",
             json);
        co_return 1;
      }
      listingDays = *days;
    }
  }

  auto resolving = _resolveNodeUrl(args);
  const QString url = co_await std::move(resolving);
  // The client and the signing below share `_clock`, so an offset learned from a stale greeting
  // also corrects the time in the signed request.
  CliWS client(_clock);
  // Failure is the starting value, so the branches that fail only need to print; 0 is set once the
  // node's answer has been shown.
  int code = 1;
  // C++ allows no co_await inside a catch handler, so an unexpected exception is kept here until
  // the connection has been closed.
  std::exception_ptr unexpected;
  // A request and its reply, matched by the order it names when it names one.
  auto ask = [&client, &clock = _clock](Json request, std::string reply, int seconds, bool sign,
                       const std::string& order) -> QCoro::Task<std::optional<Json>> {
    if (sign) {
      // `request` is a parameter by value and lives in this coroutine's frame, which keeps the
      // reference given to signInPlace valid while it waits.
      auto signing = signInPlace(request, clock);
      co_await std::move(signing);
    }
    std::optional<ReplyKey> key;
    // `order` is a reference read after signing may have suspended, so a signed call must pass a
    // string that outlives the wait, as `orderId` and `newOrder` do. An empty one switches off
    // matching by order: the reply is then taken by name alone.
    if (!order.empty()) key = ReplyKey{"order_id", order};
    auto asking = client.sendAndWait(std::move(request), {reply}, seconds, key);
    std::optional<Json> answer = co_await std::move(asking);
    co_return answer;
  };
  auto usage = [&](const std::string& line) {
    _err(line, json);
    return 1;
  };

  try {
    auto connecting = client.connect(url);
    co_await std::move(connecting);

    if (sub == QLatin1String("orders") || sub == QLatin1String("mine")) {
      const bool mine = sub == QLatin1String("mine");
      Json request{{"type", mine ? "EXCHANGE_VIEW_MY_LISTINGS" : "EXCHANGE_VIEW_ORDERS"}};
      if (mine) request["quendal_id"] = ownId;
      auto asking =
          ask(std::move(request), mine ? "EXCHANGE_MY_LISTINGS_LIST" : "EXCHANGE_ORDERS_LIST",
              kListWaitSeconds, false, {});
      std::optional<Json> reply = co_await std::move(asking);
      if (!reply) {
        _err(toStd(sub) + " failed: no response", json);
      } else if (json) {
        outJson(Json{{"ok", true}, {"orders", (*reply).value("orders", Json::array())}});
        code = 0;
      } else {
        const auto orders = recordsIn(reply, "orders");
        if (orders.empty()) out(mine ? "no listings" : "no open orders");
        for (const auto& o : orders) {
          if (mine) {
            // An order nobody took carries an empty `filled_by`.
            const auto filledBy = textOf(o, "filled_by");
            out(textOf(o, "order_id") + "  " + amountOf(o) + " MOX  status=" + textOf(o, "status") +
                "  filled_by=" + (filledBy.empty() ? "-" : filledBy));
            continue;
          }
          // The seller's own member is preferred, then the plain ID, then "?"; the inner call is
          // made first and becomes the outer one's fallback.
          const auto seller = textOf(o, "seller_quendal_id", textOf(o, "quendal_id", "?"));
          out(textOf(o, "order_id") + "  " + amountOf(o) +
              " MOX  price=" + numberOf(o, "price_per_mox", "0") + " " +
              textOf(o, "currency_code") + "  seller=" + seller + "  pay=\"" +
              textOf(o, "payment_method") + "\"  memo=\"" + textOf(o, "memo") + "\"");
        }
        code = 0;
      }
    } else if (sub == QLatin1String("create")) {
      const QString amountText = optionText(args, "amount");
      const double price = parseDecimal(optionText(args, "price")).value_or(0.0);
      QString currency = QStringLiteral("OTC");
      // A currency is chosen for a positive price only: without one it stays OTC and --currency is
      // not looked at, and with one it defaults to USD.
      if (price > 0) {
        currency =
            hasOption(args, "currency") ? optionText(args, "currency") : QStringLiteral("USD");
      }
      // The ID is made here from the local clock, so 5000 ms gives ORD-5000-cli. It is known
      // before sending, which lets the reply be matched by it and the ID be printed without
      // reading it back.
      const std::string newOrder = "ORD-" + std::to_string(platform::Clock::nowMs()) + "-cli";
      // The amount travels in seeds and the lifetime in hours: the default of 7 days becomes 168,
      // the limit of 30 becomes 720.
      Json request{{"type", "EXCHANGE_LIST_ORDER"},
                   {"quendal_id", ownId},
                   {"order_id", newOrder},
                   {"mox_amount", listingSeeds},
                   {"price_per_mox", price},
                   {"memo", toStd(optionText(args, "memo"))},
                   {"expires_in_hours", listingDays * 24},
                   {"currency_code", toStd(currency)},
                   {"payment_method", toStd(optionText(args, "payment"))}};
      auto asking =
          ask(std::move(request), "EXCHANGE_ORDER_LISTED", kActionWaitSeconds, true, newOrder);
      std::optional<Json> reply = co_await std::move(asking);
      if (!succeeded(reply)) {
        _err("create failed: " + failure(reply), json);
      } else {
        if (json) {
          outJson(Json{{"ok", true}, {"order_id", newOrder}});
        } else {
          out("ok  order=" + newOrder + "  escrowed=" + toStd(amountText) + " MOX");
        }
        code = 0;
      }
    } else if (sub == QLatin1String("chat")) {
      if (orderId.empty()) {
        code = usage("exchange chat --order <id> [--buyer <sid>]");
      } else {
        Json request{{"type", "EXCHANGE_CHAT_LIST"}, {"order_id", orderId}};
        if (!optionText(args, "buyer").isEmpty()) {
          request["buyer_id"] = toStd(optionText(args, "buyer"));
        }
        auto asking =
            ask(std::move(request), "EXCHANGE_CHAT_LIST_RESULT", kListWaitSeconds, false, orderId);
        std::optional<Json> reply = co_await std::move(asking);
        if (!reply) {
          _err("chat failed: no response", json);
        } else if (json) {
          outJson(Json{{"ok", true}, {"messages", (*reply).value("messages", Json::array())}});
          code = 0;
        } else {
          const auto messages = recordsIn(reply, "messages");
          if (messages.empty()) out("no messages");
          for (const auto& m : messages) {
            out("[" + textOf(m, "from_id") + "] " + textOf(m, "content"));
          }
          code = 0;
        }
      }
    } else if (sub == QLatin1String("chat-send")) {
      // The words after the subcommand are joined with single spaces, so hi there typed without
      // quotes is sent as the one text "hi there".
      const QString text = words.mid(1).join(QLatin1Char(' '));
      const QString to = optionText(args, "to");
      if (orderId.empty() || to.isEmpty() || text.isEmpty()) {
        code = usage("exchange chat-send --order <id> --to <sid> \"<text>\"");
      } else {
        Json request{{"type", "EXCHANGE_CHAT_SEND"},
                     {"order_id", orderId},
                     {"from_id", ownId},
                     {"to_id", toStd(to)},
                     {"content", toStd(text)}};
        // Unlike reading a chat, sending is signed, and it needs a reply with `success` set, not
        // just any reply.
        auto asking =
            ask(std::move(request), "EXCHANGE_CHAT_SEND_RESULT", kListWaitSeconds, true, orderId);
        std::optional<Json> reply = co_await std::move(asking);
        if (!succeeded(reply)) {
          _err("chat-send failed: " + failure(reply), json);
        } else {
          if (json) {
            outJson(Json{{"ok", true}});
          } else {
            out("sent");
          }
          code = 0;
        }
      }
    } else if (sub == QLatin1String("threads")) {
      if (orderId.empty()) {
        code = usage("exchange threads --order <id>");
      } else {
        auto asking = ask(Json{{"type", "EXCHANGE_CHAT_THREADS"}, {"order_id", orderId}},
                          "EXCHANGE_CHAT_THREADS_RESULT", kListWaitSeconds, false, orderId);
        std::optional<Json> reply = co_await std::move(asking);
        if (!reply) {
          _err("threads failed: no response", json);
        } else if (json) {
          outJson(Json{{"ok", succeeded(reply)},
                       {"threads", (*reply).value("threads", Json::array())}});
          code = 0;
        } else {
          const auto threads = recordsIn(reply, "threads");
          if (threads.empty()) out("no threads");
          // A missing unread count shows as 0, while a missing reputation shows as "-" so that it
          // cannot be taken for a score of 0.
          for (const auto& t : threads) {
            out(textOf(t, "buyer_id") + "  unread=" + numberOf(t, "unread", "0") + "  last=\"" +
                textOf(t, "last_content") + "\"  rep=" + numberOf(t, "reputation_score", "-"));
          }
          code = 0;
        }
      }
    } else if (sub == QLatin1String("fill")) {
      if (orderId.empty()) {
        code = usage("exchange fill --order <id> [--agreed <fiat/MOX>]");
      } else {
        Json request{
            {"type", "EXCHANGE_FILL_ORDER"}, {"buyer_quendal_id", ownId}, {"order_id", orderId}};
        const double agreed = parseDecimal(optionText(args, "agreed")).value_or(0.0);
        // An agreed price goes out only when it is above zero; --agreed 0, unreadable text or no
        // option leaves the member out of the request.
        if (agreed > 0) request["agreed_price_per_mox"] = agreed;
        auto asking =
            ask(std::move(request), "EXCHANGE_ORDER_FILLED", kActionWaitSeconds, true, orderId);
        std::optional<Json> reply = co_await std::move(asking);
        if (!succeeded(reply)) {
          _err("fill failed: " + failure(reply), json);
        } else {
          if (json) {
            outJson(Json{{"ok", true}, {"resp", *reply}});
          } else {
            out("ok  filled " + orderId +
                "  release_deadline=" + textOf(*reply, "release_deadline", "-"));
          }
          code = 0;
        }
      }
    } else if (sub == QLatin1String("confirm") || sub == QLatin1String("cancel")) {
      const bool confirm = sub == QLatin1String("confirm");
      const std::string name = toStd(sub);
      if (orderId.empty()) {
        code = usage("exchange " + name + " --order <id>");
      } else {
        // The two requests name the citizen under different members, `confirming_quendal_id` and
        // `quendal_id`; the signature, the time limit and the matching by order are shared.
        Json request = confirm ? Json{{"type", "EXCHANGE_CONFIRM_DELIVERY"},
                                      {"confirming_quendal_id", ownId},
                                      {"order_id", orderId},
                                      {"confirmation_type", "SELLER_CONFIRMS_PAYMENT_RECEIVED"}}
                               : Json{{"type", "EXCHANGE_CANCEL_ORDER"},
                                      {"quendal_id", ownId},
                                      {"order_id", orderId}};
        auto asking = ask(std::move(request),
                          confirm ? "EXCHANGE_DELIVERY_CONFIRMED" : "EXCHANGE_ORDER_CANCELLED",
                          kActionWaitSeconds, true, orderId);
        std::optional<Json> reply = co_await std::move(asking);
        if (!succeeded(reply)) {
          _err(name + " failed: " + failure(reply), json);
        } else {
          if (json) {
            outJson(Json{{"ok", true}});
          } else {
            out(confirm ? "ok  confirmed — escrow released" : "ok  cancelled");
          }
          code = 0;
        }
      }
    } else {
      // A call without a subcommand ends here too, with an empty name in the message; `code` still
      // holds 1.
      _err("Unknown exchange subcommand \"" + cleanRemote(toStd(sub)) + "\". Use: " + kSubcommands,
           json);
    }
  } catch (const ConnectError& e) {
    _err(std::string("Could not reach relay: ") + e.what(), json);
  } catch (...) {
    unexpected = std::current_exception();
  }
  // Runs after success, failure and exception alike, since both handlers above return to this
  // point; with no socket left it ends at once.
  auto closing = client.close();
  co_await std::move(closing);
  // A connection that failed ends through the entry's unexpected-error path.
  if (unexpected) std::rethrow_exception(unexpected);
  co_return code;
}

}  // namespace mox::cli
