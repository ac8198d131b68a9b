// Every request wrapper of the exchange, governance, justice, allocation, academy and site
// sign-in families against the scripted node, one row each: the request it sends, what it
// makes of the node's answer (field names as the node sends them), of a refusal, and of
// silence.

#include <map>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "fakenode/fake_node_fixture.h"
#include "requests/academy_requests.h"
#include "requests/allocation_requests.h"
#include "requests/exchange_requests.h"
#include "requests/governance_requests.h"
#include "requests/justice_requests.h"
#include "requests/site_login_requests.h"

namespace mox::fakenode {
namespace {

using sdk::AcademyRequests;
using sdk::AllocationRequests;
using sdk::ExchangeRequests;
using sdk::GovernanceRequests;
using sdk::JusticeRequests;
using sdk::SiteLoginRequests;

// The identity's id as a std::string, so that it compares directly with the JSON text found in
// request frames. The wrappers themselves are called with kCitizenId in its original string type.
const std::string kMe = kCitizenId.toStdString();
// Works as a wildcard in requestMatches alone, and there just for top-level fields. Inside a
// nested value, or in an expected result, it would be compared as the literal text.
const Json kAny = "<any>";      // a request field that must be present, whatever its value
// Differs from an empty array: a wrapper that returns an empty list has to be matched with
// Json::array(), because null and [] are unequal in resultMatches.
const Json kNothing = nullptr;  // the wrapper gives nothing
// Being a map, it is matched field by field, so a silent call may return further fields beside
// these two. The error text has to agree exactly.
const Json kNoResponse = {{"success", false}, {"error", "No response from relay"}};
// The secret a scripted registration seals to the app's X25519 key.
const std::string kCallbackSecret(64, 'c');

// Every wrapper's result as JSON: a map, a list (array) or nothing (null).
QCoro::Task<Json> asJson(QCoro::Task<Json> task) {
  // Passes a plain Json result through unchanged. The overload exists so that a row can write
  // asJson(...) around a wrapper without regard to its return type. The task is moved because a
  // QCoro task cannot be copied.
  co_return co_await std::move(task);
}
// Here an empty optional turns into JSON null, which is what kNothing stands for in the rows. A
// wrapper that holds a value yields that value as it is.
QCoro::Task<Json> asJson(QCoro::Task<std::optional<Json>> task) {
  std::optional<Json> value = co_await std::move(task);
  // Both branches have to be Json for the conditional to compile, hence the explicit Json(nullptr)
  // rather than a bare nullptr.
  co_return value ? *value : Json(nullptr);
}
// A list result becomes a JSON array, with its elements in the same order.
QCoro::Task<Json> asJson(QCoro::Task<std::vector<Json>> task) {
  std::vector<Json> value = co_await std::move(task);
  // Parentheses matter here: they convert the vector itself, whereas braces could be read as a
  // list holding one element. An empty vector gives [], not null, so a row can tell "no entries"
  // from "no result".
  co_return Json(value);
}

using Reply = std::function<Json(const Json& request)>;

// Ignores the request and gives the same fields each time it is asked. The fields are captured by
// value because the returned function is stored in a Row and runs long after this call has ended.
Reply fixed(Json fields) {
  return [fields](const Json&) { return fields; };
}
// The node repeats the request's own key.
Reply echoing(const char* key, Json fields) {
  // For key "order_id" and a request carrying "ORD-7", the reply holds order_id "ORD-7" beside the
  // given fields. The captured key is a bare pointer, so it has to outlive the row; the rows pass
  // string literals, which do.
  return [key, fields](const Json& request) { return echo(request, {key}, fields); };
}

// One wrapper's whole contract. The test runs `call` three times: against `reply`, against
// `refusal` and against a node that stays silent, and compares the outcomes with onSuccess,
// onRefusal and onSilence. Rows are filled by position, so a field added or moved here shifts the
// meaning of the initialisers in all four tables below.
struct Row {
  // Becomes the last part of the test's name, so it has to be unique across all tables and made of
  // letters, digits and underscores, as GoogleTest demands of parameter names.
  std::string name;
  // A function that makes a task, not a task: a coroutine task runs once, and the test needs a
  // fresh one for the answer, the refusal and the silence. It also delays the wrapper call until
  // the node is connected.
  std::function<QCoro::Task<Json>()> call;
  std::string operation;  // as the node dispatches it
  // Fields found in the frame but not named here are ignored, so a row need not list what the
  // transport adds. An empty {} leaves this null, and then no field is checked at all apart from
  // those in `absent`.
  Json sent;              // request fields, in this order (kAny: any value)
  // Fields the request must not carry. Since unlisted fields are otherwise ignored, this is the
  // one way for a row to state that something is left out, such as "role" in getJusticeMyCases.
  std::vector<std::string> absent;
  // Given to the node for the answer and for the refusal alike, so a refusal arrives under the
  // same type as a success would.
  std::string replyType;
  // Receives the request that arrived, which lets an answer depend on values the app made up
  // itself, such as a new order id or a public key.
  Reply reply;
  Json onSuccess;  // a map: these fields of the result; otherwise the whole result
  // Has to contain "error" as a string: the test reads it with at() and get, and both throw if it
  // is missing or of another type. Further fields, such as cooldown_until, are handed to the node
  // as well.
  Json refusal;    // fields of a refusal
  // This and onSilence are compared by the same rule as onSuccess: a map is a partial match, an
  // array or null an exact one.
  Json onRefusal;
  Json onSilence;
};

// GoogleTest finds this through the namespace of Row and uses it when it prints a test parameter.
// Without it a Row would be shown as a dump of its raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

// `expected` as a map names fields the result must carry with these values; anything else
// must equal the result.
::testing::AssertionResult resultMatches(const Json& result, const Json& expected) {
  // Arrays and null take this path and have to match completely. For viewMyListings the expected
  // [order] fails if the stray 7 from the reply is still in the list, and an expected [] fails if
  // the wrapper returns null.
  if (!expected.is_object()) {
    if (result == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "result " << result.dump() << " expected " << expected.dump();
  }
  // Catches a wrapper that returned null or a list where a map was due, and reports it as a
  // readable failure before any field is looked up.
  if (!result.is_object()) return ::testing::AssertionFailure() << "not a map: " << result.dump();
  // Only the outermost level is partial. Given {"success": true, "order": {...}}, extra fields
  // beside "order" are accepted, while the value of "order" itself has to be equal as a whole. An
  // expected empty map would accept any map.
  for (const auto& [key, value] : expected.items()) {
    // The presence test comes first because at() throws on a missing key, which would end the test
    // with an exception instead of naming the field.
    if (!result.contains(key) || result.at(key) != value) {
      return ::testing::AssertionFailure()
             << "field " << key << " of " << result.dump() << " expected " << value.dump();
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult requestMatches(const Json& frame, const Json& sent,
                                          const std::vector<std::string>& absent) {
  // Collects the frame's keys in the order they were sent, keeping just those the row names. With
  // order_id and quendal_id expected, a frame of op, order_id, ts, quendal_id gives order_id,
  // quendal_id and passes; the same two the other way round fail below.
  std::vector<std::string> order;
  for (const auto& [key, value] : frame.items()) {
    // When `sent` is null, contains() is false for each key, so nothing is collected and both
    // lists end up empty and equal.
    if (sent.contains(key)) order.push_back(key);
  }
  std::vector<std::string> expectedOrder;
  // Checks presence before value, so at() on the next step cannot throw, and a field that is
  // missing is reported as such rather than as a wrong order.
  for (const auto& [key, value] : sent.items()) {
    expectedOrder.push_back(key);
    if (!frame.contains(key)) return ::testing::AssertionFailure() << "missing " << key;
    // A wildcard field still had to be present and still counts towards the order; just its value
    // is left open. The rows use it for generated ids, keys, timestamps and signatures.
    if (value != kAny && frame.at(key) != value) {
      return ::testing::AssertionFailure()
             << key << " is " << frame.at(key).dump() << ", expected " << value.dump();
    }
  }
  // By now each expected key is known to be in the frame, so a difference between the two lists
  // can only come from their sequence.
  if (order != expectedOrder) {
    return ::testing::AssertionFailure() << "fields out of order in " << frame.dump();
  }
  // Runs independently of `sent`, which makes it the whole request check for a call such as
  // listPetitions, whose expected fields are empty.
  for (const auto& key : absent) {
    if (frame.contains(key)) return ::testing::AssertionFailure() << "unexpected " << key;
  }
  return ::testing::AssertionSuccess();
}

// Plays the node's half of the registration: it encrypts the known secret to the public key found
// in the request, so that only the holder of the matching secret key can open it. The test can
// then compare what the app unsealed with kCallbackSecret.
Json sealTo(const Json& request) {
  // Read from the request each time, since the row leaves the key's value open and cannot know it
  // beforehand. at() throws if the request carries no such field.
  auto appKey = crypto::fromHex(request.at("x25519_pubkey_hex").get<std::string>());
  // A new key pair and nonce are made for each reply, so two registrations never yield the same
  // ciphertext and no expected value can be written down for it. The row therefore checks the
  // unsealed secret instead.
  const auto ephemeral = crypto::x25519Generate();
  const auto nonce = crypto::randomBytes(crypto::kBoxNonceSize);
  // Sealing combines the app's public key with the ephemeral secret key. The app reaches the same
  // shared key from the other two halves, its own secret key and the ephemeral public key.
  auto box = crypto::boxSeal(crypto::asBytes(kCallbackSecret), nonce, *appKey, ephemeral.secretKey);
  // Everything needed to open the box apart from the app's secret key travels here: the ephemeral
  // public key, the nonce and the ciphertext, in hex. The ephemeral secret key stays in this
  // function.
  return Json{{"v", 1},
              {"ephemeral_pubkey", crypto::toHex(ephemeral.publicKey)},
              {"nonce", crypto::toHex(nonce)},
              {"ciphertext", crypto::toHex(*box)}};
}

// Rows for orders, their confirmation, market data and order chat. Delivery, refund and dispute
// share the operation EXCHANGE_CONFIRM and are told apart by confirmation_type alone, yet each is
// answered under its own reply type, so a wrapper waiting for the wrong type would miss its
// answer. The amounts sent back for a delivery add up: 1485000 released plus a fee of 15000 makes
// the order's 1500000.
std::vector<Row> exchangeRows() {
  // A stored order as the node would return it, shared by the listing rows and by the reply to a
  // new listing. It is local, so a reply function that uses it has to capture it by value.
  const Json order = {
      {"order_id", "ORD-1-1000"}, {"seller_id", kMe}, {"mox_amount", 1500000}, {"status", "open"}};
  // What the node is told to send: the bare code, without a success field in the row.
  const auto refused = [](const char* code) { return Json{{"error", code}}; };
  // What the caller is to receive for that code: success false beside the unchanged error text.
  // Comparing the two shows how a wrapper turns a refusal into a result the app can test by
  // `success`.
  const auto refusedMap = [](const char* code) {
    return Json{{"success", false}, {"error", code}};
  };
  // Silence has three outcomes in this table. Calls that change something, and the chat send, give
  // kNoResponse; listings, fills, chat threads and chat messages give an empty list; the order
  // book and the price history give null. For the list calls an empty result therefore does not
  // tell silence from an empty answer, and a caller of the two market calls has to handle null.
  return {
      {"listExchangeOrder",
       [] {
         // Shows the conversions of a listing: 1.5 MOX goes out as 1500000, a factor of one
         // million, and 3 days as 72 hours. The price of 0 and the currency "OTC" are sent
         // although the call names neither. The order id is open because the wrapper is given none
         // and has to produce one itself.
         return asJson(
             ExchangeRequests::listExchangeOrder(kCitizenId, "bank transfer", 3, "SEPA", 1.5));
       },
       "EXCHANGE_LIST_ORDER",
       {{"quendal_id", kMe},
        {"order_id", kAny},
        {"mox_amount", 1500000},
        {"price_per_mox", 0},
        {"memo", "bank transfer"},
        {"expires_in_hours", 72},
        {"currency_code", "OTC"},
        {"payment_method", "SEPA"}},
       {},
       "EXCHANGE_ORDER_LISTED",
       [order](const Json& r) {
         // A copy is needed because the captured order is const inside this lambda, and the shared
         // one must stay as it is for later calls.
         Json stored = order;
         // The id is made by the app anew, so the stored order takes it from the request; the
         // fixed "ORD-1-1000" would contradict the id at the top of the same reply.
         stored["order_id"] = r.at("order_id");
         return echo(r, {"order_id"}, {{"success", true}, {"order", stored}});
       },
       {{"success", true}},
       refused("INSUFFICIENT_BALANCE"),
       refusedMap("INSUFFICIENT_BALANCE"),
       kNoResponse},
      {"editExchangeOrder",
       [] {
         // The one description goes out twice, as asking_description and as memo, and both have to
         // carry it. The duration stays in days here, as expires_in_days 5, whereas listing an
         // order sends hours.
         return asJson(ExchangeRequests::editExchangeOrder("ORD-7", kCitizenId, 5, "cash only"));
       },
       "EXCHANGE_EDIT_ORDER",
       {{"order_id", "ORD-7"},
        {"quendal_id", kMe},
        {"asking_description", "cash only"},
        {"expires_in_days", 5},
        {"memo", "cash only"}},
       {},
       "EXCHANGE_ORDER_EDITED",
       fixed({{"success", true}, {"order", {{"order_id", "ORD-7"}, {"memo", "cash only"}}}}),
       {{"success", true}, {"order", {{"order_id", "ORD-7"}, {"memo", "cash only"}}}},
       refused("ORDER_NOT_FOUND_OR_NOT_EDITABLE"),
       refusedMap("ORDER_NOT_FOUND_OR_NOT_EDITABLE"),
       kNoResponse},
      {"cancelExchangeOrder",
       [] { return asJson(ExchangeRequests::cancelExchangeOrder("ORD-7", kCitizenId)); },
       "EXCHANGE_CANCEL_ORDER",
       {{"order_id", "ORD-7"}, {"quendal_id", kMe}},
       {},
       "EXCHANGE_ORDER_CANCELLED",
       echoing("order_id", {{"success", true}, {"returned_seeds", 1500000}}),
       {{"success", true}, {"order_id", "ORD-7"}, {"returned_seeds", 1500000}},
       refused("ORDER_NOT_FOUND_OR_ALREADY_CLOSED"),
       refusedMap("ORDER_NOT_FOUND_OR_ALREADY_CLOSED"),
       kNoResponse},
      {"fillExchangeOrder",
       [] { return asJson(ExchangeRequests::fillExchangeOrder("ORD-7", kCitizenId, 0.9)); },
       "EXCHANGE_FILL_ORDER",
       {{"buyer_quendal_id", kMe}, {"order_id", "ORD-7"}, {"agreed_price_per_mox", 0.9}},
       {},
       "EXCHANGE_ORDER_FILLED",
       echoing("order_id", {{"success", true}, {"mox_amount", 1500000}, {"seller_id", "MOX-S"}}),
       {{"success", true}, {"order_id", "ORD-7"}, {"seller_id", "MOX-S"}},
       refused("CANNOT_FILL_OWN_ORDER"),
       refusedMap("CANNOT_FILL_OWN_ORDER"),
       kNoResponse},
      {"confirmDelivery",
       [] { return asJson(ExchangeRequests::confirmDelivery("ORD-7", kCitizenId)); },
       "EXCHANGE_CONFIRM",
       {{"confirming_quendal_id", kMe},
        {"order_id", "ORD-7"},
        {"confirmation_type", "SELLER_CONFIRMS_PAYMENT_RECEIVED"}},
       {},
       "EXCHANGE_DELIVERY_CONFIRMED",
       echoing("order_id", {{"success", true}, {"released_seeds", 1485000}, {"fee_seeds", 15000}}),
       {{"success", true}, {"released_seeds", 1485000}, {"fee_seeds", 15000}},
       refused("ORDER_NOT_FOUND_OR_NOT_FILLED"),
       refusedMap("ORDER_NOT_FOUND_OR_NOT_FILLED"),
       kNoResponse},
      {"requestExchangeRefund",
       [] { return asJson(ExchangeRequests::requestExchangeRefund("ORD-7", kCitizenId)); },
       "EXCHANGE_CONFIRM",
       {{"confirming_quendal_id", kMe},
        {"order_id", "ORD-7"},
        {"confirmation_type", "BUYER_REQUESTS_REFUND"}},
       {},
       "EXCHANGE_REFUND_PROCESSED",
       echoing("order_id", {{"success", true}}),
       {{"success", true}, {"order_id", "ORD-7"}},
       refused("ORDER_NOT_FOUND_OR_NOT_REFUNDABLE"),
       refusedMap("ORDER_NOT_FOUND_OR_NOT_REFUNDABLE"),
       kNoResponse},
      {"raiseExchangeDispute",
       [] { return asJson(ExchangeRequests::raiseExchangeDispute("ORD-7", kCitizenId)); },
       "EXCHANGE_CONFIRM",
       {{"confirming_quendal_id", kMe}, {"order_id", "ORD-7"}, {"confirmation_type", "DISPUTE"}},
       {},
       "EXCHANGE_DISPUTE_RAISED",
       echoing("order_id", {{"success", true}}),
       {{"success", true}, {"order_id", "ORD-7"}},
       refused("ORDER_NOT_FOUND_OR_NOT_DISPUTED"),
       refusedMap("ORDER_NOT_FOUND_OR_NOT_DISPUTED"),
       kNoResponse},
      {"viewMyListings",
       [] { return asJson(ExchangeRequests::viewMyListings(kCitizenId)); },
       "EXCHANGE_VIEW_MY_LISTINGS",
       {{"quendal_id", kMe}},
       {},
       "EXCHANGE_MY_LISTINGS_LIST",
       fixed({{"orders", Json::array({order, 7})}, {"ts", 1}}),
       Json::array({order}),  // only maps are kept
       {{"orders", Json::array()}, {"error", "database is locked"}},
       Json::array(),
       Json::array()},
      {"viewMyFilledOrders",
       [] { return asJson(ExchangeRequests::viewMyFilledOrders(kCitizenId)); },
       "EXCHANGE_VIEW_MY_FILLS",
       {{"quendal_id", kMe}},
       {},
       "EXCHANGE_MY_FILLS_LIST",
       fixed({{"orders", Json::array({order})}, {"ts", 1}}),
       Json::array({order}),
       {{"orders", Json::array()}, {"error", "database is locked"}},
       Json::array(),
       Json::array()},
      {"getOrderBook",
       [] { return asJson(ExchangeRequests::getOrderBook()); },
       "EXCHANGE_ORDER_BOOK",
       {{"limit", 20}, {"currency_code", "OTC"}},
       {},
       "EXCHANGE_ORDER_BOOK_RESULT",
       fixed(
           {{"bids",
             Json::array(
                 {{{"price", 0.9}, {"total_seeds", 1500000}, {"orders", 1}, {"total_mox", 1.5}}})},
            {"asks", Json::array()}}),
       {{"bids",
         Json::array(
             {{{"price", 0.9}, {"total_seeds", 1500000}, {"orders", 1}, {"total_mox", 1.5}}})},
        {"asks", Json::array()}},
       refused("INTERNAL_ERROR"),
       refusedMap("INTERNAL_ERROR"),
       kNothing},
      {"getPriceHistory",
       [] { return asJson(ExchangeRequests::getPriceHistory()); },
       "EXCHANGE_PRICE_HISTORY",
       {{"limit", 50}, {"currency_code", "OTC"}},
       {},
       "EXCHANGE_PRICE_HISTORY_RESULT",
       fixed({{"fills", Json::array({{{"price", 0.9},
                                      {"amount_seeds", 1500000},
                                      {"filled_at", 5},
                                      {"amount_mox", 1.5}}})}}),
       {{"fills", Json::array({{{"price", 0.9},
                                {"amount_seeds", 1500000},
                                {"filled_at", 5},
                                {"amount_mox", 1.5}}})}},
       refused("INTERNAL_ERROR"),
       refusedMap("INTERNAL_ERROR"),
       kNothing},
      {"getExchangeChatThreads",
       [] { return asJson(ExchangeRequests::getExchangeChatThreads("ORD-7")); },
       "EXCHANGE_CHAT_THREADS",
       {{"order_id", "ORD-7"}},
       {},
       "EXCHANGE_CHAT_THREADS_RESULT",
       echoing("order_id", {{"success", true},
                            {"threads", Json::array({{{"buyer_id", "MOX-B"}, {"unread", 2}}})}}),
       Json::array({{{"buyer_id", "MOX-B"}, {"unread", 2}}}),
       // a refusal that still carries threads gives none
       {{"error", "NOT_THE_SELLER"}, {"threads", Json::array({{{"buyer_id", "MOX-B"}}})}},
       Json::array(),
       Json::array()},
      {"getExchangeChatMessages",
       [] { return asJson(ExchangeRequests::getExchangeChatMessages("ORD-7", QString("MOX-B"))); },
       "EXCHANGE_CHAT_LIST",
       {{"order_id", "ORD-7"}, {"buyer_id", "MOX-B"}},
       {},
       "EXCHANGE_CHAT_LIST_RESULT",
       fixed({{"messages", Json::array({{{"msg_id", "m1"}, {"content", "hi"}}})}, {"ts", 1}}),
       Json::array({{{"msg_id", "m1"}, {"content", "hi"}}}),
       // messages are read whatever `success` says
       {{"error", "INTERNAL_ERROR"}, {"messages", Json::array({{{"msg_id", "m1"}}})}},
       Json::array({{{"msg_id", "m1"}}}),
       Json::array()},
      {"sendExchangeChatMessage",
       [] {
         // The text comes first in the call but last in the request. The four arguments all have
         // different values, so two of them swapped inside the wrapper would show up as a wrong
         // field.
         return asJson(
             ExchangeRequests::sendExchangeChatMessage("hello", kCitizenId, "ORD-7", "MOX-B"));
       },
       "EXCHANGE_CHAT_SEND",
       {{"order_id", "ORD-7"}, {"from_id", kMe}, {"to_id", "MOX-B"}, {"content", "hello"}},
       {},
       "EXCHANGE_CHAT_SEND_RESULT",
       fixed({{"success", true}, {"msg_id", "m2"}, {"ts", 3}}),
       {{"success", true}, {"msg_id", "m2"}},
       refused("CANNOT_MESSAGE_SELF"),
       refusedMap("CANNOT_MESSAGE_SELF"),
       kNoResponse},
  };
}

// Rows for value proposals, polls, petitions and disputes. Polls, petitions and the parameter list
// give null on silence, while the value calls and the dispute actions give kNoResponse. Some
// fields are filled in without an argument: a petition on "mox_enclave" goes out with direction
// "deactivate". A jury response is sent twice, so "accept" has to appear under both `response` and
// `decision`.
std::vector<Row> governanceAndJusticeRows() {
  const auto refused = [](const char* code) { return Json{{"error", code}}; };
  const auto refusedMap = [](const char* code) {
    return Json{{"success", false}, {"error", code}};
  };
  // One case, used for both dispute lists. The scripted replies carry it under `cases` and again
  // under `disputes`, and the open-dispute row expects both names to survive.
  const Json row = {{"case_id", "CASE-1"},
                    {"role", "plaintiff"},
                    {"status", "jury_selection"},
                    {"claim_amount", 0}};
  // Two rows share the operation JUSTICE_DISPUTE_LIST and differ by one field: listOpenDisputes
  // sends role "juror" first, getJusticeMyCases must send no role. Their reply types differ too.
  // On silence both return an error map that still holds empty lists, so a caller can walk through
  // `cases` without checking for the error first.
  return {
      {"getMoxValueStatus",
       [] { return asJson(GovernanceRequests::getMoxValueStatus(kCitizenId)); },
       "MOX_VALUE_STATUS",
       {{"quendal_id", kMe}},
       {},
       "MOX_VALUE_STATUS_RESULT",
       fixed({{"success", true},
              {"current_usd_rate", 0.25},
              {"current_epoch", 29000000},
              {"vote_count", 3},
              {"citizen_count", 9},
              {"my_proposal", nullptr}}),
       {{"success", true}, {"current_usd_rate", 0.25}, {"vote_count", 3}, {"my_proposal", nullptr}},
       refused("database is locked"),
       refusedMap("database is locked"),
       kNoResponse},
      {"submitMoxValueProposal",
       [] { return asJson(GovernanceRequests::submitMoxValueProposal(kCitizenId, 0.3)); },
       "MOX_VALUE_SUBMIT",
       {{"quendal_id", kMe}, {"proposed_usd", 0.3}},
       {},
       "MOX_VALUE_SUBMITTED",
       fixed({{"success", true}, {"proposed_usd", 0.3}, {"epoch", 29000000}}),
       {{"success", true}, {"proposed_usd", 0.3}},
       refused("Not enrolled"),
       refusedMap("Not enrolled"),
       kNoResponse},
      {"listPolls",
       [] { return asJson(GovernanceRequests::listPolls("closed", kCitizenId)); },
       "POLL_LIST",
       {{"status", "closed"}, {"quendal_id", kMe}},
       {},
       "POLL_LIST_RESULT",
       echoing("status", {{"success", true}, {"polls", Json::array({{{"poll_id", "poll_1"}}})}}),
       {{"success", true}, {"polls", Json::array({{{"poll_id", "poll_1"}}})}},
       {{"error", "SENDER_MISMATCH"}, {"status", "closed"}},
       refusedMap("SENDER_MISMATCH"),
       kNothing},
      {"governanceParams",
       [] { return asJson(GovernanceRequests::governanceParams()); },
       "GOV_PARAMS_ALL",
       {},
       {"quendal_id"},
       "GOV_PARAMS_ALL",
       fixed({{"success", true}, {"params", {{"tx_fee_rate", "0.001"}}}}),
       {{"params", {{"tx_fee_rate", "0.001"}}}},
       refused("database is locked"),
       refusedMap("database is locked"),
       kNothing},
      {"createPoll",
       [] {
         // The duration is in minutes: 43200 is 30 days of 1440 minutes. No description is given
         // among these values, yet the request has to carry the field, as an empty string between
         // title and options.
         sdk::PollProposal p{kCitizenId, "poll_1700000000000_nfc_id", "nfc_id", "Activate NFC Identity Tap?",
                             {"Activate", "Keep dormant"}, 43200, "activate"};
         // The proposal passes through as it stands, including the poll id, which the caller
         // chooses; the row expects exactly that id in the request rather than a wildcard.
         return asJson(GovernanceRequests::createPoll(p));
       },
       "POLL_CREATE",
       {{"quendal_id", kMe},
        {"poll_id", "poll_1700000000000_nfc_id"},
        {"tag", "nfc_id"},
        {"title", "Activate NFC Identity Tap?"},
        {"description", ""},
        {"options", Json::array({"Activate", "Keep dormant"})},
        {"duration_minutes", 43200},
        {"direction", "activate"}},
       {},
       "POLL_CREATED",
       echoing("poll_id", {{"success", true}, {"close_epoch", 28343333}}),
       {{"success", true}, {"close_epoch", 28343333}},
       refused("POLL_ALREADY_OPEN"),
       refusedMap("POLL_ALREADY_OPEN"),
       kNothing},
      {"votePoll",
       [] { return asJson(GovernanceRequests::votePoll(kCitizenId, "poll_1", "Activate")); },
       "POLL_VOTE",
       {{"quendal_id", kMe}, {"poll_id", "poll_1"}, {"option", "Activate"}},
       {},
       "POLL_VOTE_RECORDED",
       echoing("poll_id", {{"success", true}, {"total_votes", 1}}),
       {{"success", true}, {"total_votes", 1}},
       {{"error", "ALREADY_VOTED"}, {"poll_id", "poll_1"}},
       refusedMap("ALREADY_VOTED"),
       kNothing},
      {"listPetitions",
       [] { return asJson(GovernanceRequests::listPetitions()); },
       "PETITION_LIST",
       {},
       {"quendal_id"},
       "PETITION_LIST_RESULT",
       fixed({{"success", true}, {"petitions", Json::array()}, {"enrolled", 3}}),
       {{"petitions", Json::array()}, {"enrolled", 3}},
       refused("NOT_ENROLLED"),
       refusedMap("NOT_ENROLLED"),
       kNothing},
      {"signPetition",
       [] { return asJson(GovernanceRequests::signPetition("PET-1")); },
       "PETITION_SIGN",
       {{"petition_id", "PET-1"}},
       {},
       "PETITION_SIGN_RESULT",
       echoing("petition_id", {{"success", true}, {"signature_count", 2}, {"enrolled", 3}}),
       {{"success", true}, {"signature_count", 2}},
       {{"error", "ALREADY_SIGNED"}, {"petition_id", "PET-1"}},
       refusedMap("ALREADY_SIGNED"),
       kNothing},
      {"createPetition",
       [] { return asJson(GovernanceRequests::createPetition("mox_enclave", "Close it for now", "")); },
       "PETITION_CREATE",
       {{"param_key", "mox_enclave"},
        {"direction", "deactivate"},
        {"title", "Close it for now"},
        {"description", ""}},
       {},
       "PETITION_RESULT",
       fixed({{"success", true}, {"petition_id", "PET-9"}}),
       {{"success", true}, {"petition_id", "PET-9"}},
       refused("SWITCH_NOT_ACTIVE"),
       refusedMap("SWITCH_NOT_ACTIVE"),
       kNothing},
      {"getJusticeMyCases",
       [] { return asJson(JusticeRequests::getJusticeMyCases(kCitizenId)); },
       "JUSTICE_DISPUTE_LIST",
       {{"quendal_id", kMe}},
       {"role"},
       "JUSTICE_MY_CASES_RESULT",
       fixed({{"success", true}, {"cases", Json::array({row})}, {"disputes", Json::array({row})}}),
       {{"success", true}, {"cases", Json::array({row})}},
       refused("INTERNAL_ERROR"),
       refusedMap("INTERNAL_ERROR"),
       {{"success", false}, {"cases", Json::array()}, {"error", "No response from relay"}}},
      {"listOpenDisputes",
       [] { return asJson(JusticeRequests::listOpenDisputes(kCitizenId)); },
       "JUSTICE_DISPUTE_LIST",
       {{"role", "juror"}, {"quendal_id", kMe}},
       {},
       "JUSTICE_LIST_OPEN_RESULT",
       fixed({{"success", true}, {"cases", Json::array({row})}, {"disputes", Json::array({row})}}),
       {{"success", true}, {"cases", Json::array({row})}, {"disputes", Json::array({row})}},
       refused("INTERNAL_ERROR"),
       refusedMap("INTERNAL_ERROR"),
       {{"success", false},
        {"cases", Json::array()},
        {"disputes", Json::array()},
        {"error", "No response from relay"}}},
      {"openJusticeDispute",
       [] {
         // The case id is left open because the call supplies none. Both claim_amount and
         // amount_seeds have to be sent as 0, although no amount is passed, and the image names
         // travel as an array even when there is just one.
         return asJson(
             JusticeRequests::openJusticeDispute("MOX-D", "abc123", "What happened", {"img-1"},
                                                 kCitizenId));
       },
       "JUSTICE_DISPUTE_OPEN",
       {{"quendal_id", kMe},
        {"case_id", kAny},
        {"defendant_id", "MOX-D"},
        {"evidence_hash", "abc123"},
        {"memo", "What happened"},
        {"claim_amount", 0},
        {"amount_seeds", 0},
        {"evidence_images", Json::array({"img-1"})}},
       {},
       "JUSTICE_DISPUTE_OPENED",
       echoing("case_id", {{"success", true},
                           {"plaintiff_id", kMe},
                           {"defendant_id", "MOX-D"},
                           {"juror_count", 3},
                           {"bond_held", 10000000}}),
       {{"success", true}, {"juror_count", 3}, {"bond_held", 10000000}},
       refused("INSUFFICIENT_BALANCE_FOR_BOND"),
       refusedMap("INSUFFICIENT_BALANCE_FOR_BOND"),
       kNoResponse},
      {"expandJuryPanel",
       [] { return asJson(JusticeRequests::expandJuryPanel("CASE-1", kCitizenId)); },
       "JUSTICE_EXPAND_PANEL",
       {{"requester_quendal_id", kMe}, {"case_id", "CASE-1"}},
       {},
       "JUSTICE_EXPAND_PANEL_RESULT",
       echoing("case_id",
               {{"success", true}, {"added_jurors", 1}, {"total_jurors", 4}, {"max_jurors", 7}}),
       {{"success", true}, {"case_id", "CASE-1"}, {"total_jurors", 4}, {"max_jurors", 7}},
       refused("PANEL_AT_MAXIMUM"),
       refusedMap("PANEL_AT_MAXIMUM"),
       kNoResponse},
      {"castJusticeVote",
       [] {
         // The caller's word is sent unchanged as `verdict` and also translated for `vote`:
         // "uphold_plaintiff" becomes "conviction". The answer reports the translated word in
         // vote_recorded, so a caller cannot compare that field with what it passed in.
         return asJson(JusticeRequests::castJusticeVote("CASE-1", kCitizenId, "uphold_plaintiff"));
       },
       "JUSTICE_VOTE",
       {{"juror_quendal_id", kMe},
        {"case_id", "CASE-1"},
        {"verdict", "uphold_plaintiff"},
        {"vote", "conviction"}},
       {},
       "JUSTICE_VOTE_RECORDED",
       echoing("case_id",
               {{"success", true}, {"vote_recorded", "conviction"}, {"verdict_reached", false}}),
       {{"success", true}, {"vote_recorded", "conviction"}, {"verdict_reached", false}},
       refused("ALREADY_VOTED"),
       refusedMap("ALREADY_VOTED"),
       kNoResponse},
      {"respondToJuryDuty",
       [] { return asJson(JusticeRequests::respondToJuryDuty("CASE-1", "accept", kCitizenId)); },
       "JUSTICE_JUROR_RESPOND",
       {{"juror_quendal_id", kMe},
        {"case_id", "CASE-1"},
        {"response", "accept"},
        {"decision", "accept"}},
       {},
       "JUSTICE_JUROR_RESPONSE_RESULT",
       echoing("case_id", {{"success", true}, {"decision", "accepted"}}),
       {{"success", true}, {"decision", "accepted"}},
       refused("NOT_INVITED_OR_ALREADY_RESPONDED"),
       refusedMap("NOT_INVITED_OR_ALREADY_RESPONDED"),
       kNoResponse},
  };
}

// Rows for allocations, their claims and the councils that vote on them. The ids tie the replies
// together: the second claim stage answers with council 4, which is the council listed for the
// member and the one the vote is cast in.
std::vector<Row> allocationRows() {
  // This family's refusals are mostly sentences rather than codes, for example "Allocation not
  // found". They reach the caller word for word, so any code that tests for them depends on the
  // exact wording.
  const auto refused = [](const char* text) { return Json{{"error", text}}; };
  const auto refusedMap = [](const char* text) {
    return Json{{"success", false}, {"error", text}};
  };
  // Its amount equals total_locked_seeds in the list reply, 5000000, as it is the single
  // allocation there.
  const Json allocation = {{"id", "ALLOC-1"}, {"amount_seeds", 5000000}, {"status", "locked"}};
  // The council id is a number, unlike the allocation ids, and has to go out as a number in the
  // vote request: 4 and "4" are unequal as JSON.
  const Json council = {{"id", 4}, {"status", "active"}, {"is_member", true}, {"has_voted", false}};
  // Kept apart from `allocation` by id and amount, so the search row cannot pass with data from
  // the list row.
  const Json match = {{"allocation_id", "ALLOC-2"}, {"amount_seeds", 7000000}};
  // The list calls differ when things go wrong. fetchAllocationList reports a refusal as an error
  // map, but on silence gives an empty list with a total of 0. fetchMyCouncils and searchUnclaimed
  // give an empty list in both cases, so their callers cannot tell a failure from no matches. The
  // search also names its operation in `type` and must not send `op`.
  return {
      {"fetchAllocationList",
       [] { return asJson(AllocationRequests::fetchAllocationList(kCitizenId)); },
       "ALLOCATION_LIST",
       {{"quendal_id", kMe}},
       {},
       "ALLOCATION_LIST_RESULT",
       fixed({{"success", true},
              {"allocations", Json::array({allocation})},
              {"total_locked_seeds", 5000000}}),
       {{"allocations", Json::array({allocation})}, {"total_locked_seeds", 5000000}},
       refused("Missing quendal_id"),
       refusedMap("Missing quendal_id"),
       {{"allocations", Json::array()}, {"total_locked_seeds", 0}}},
      {"fetchMyCouncils",
       [] { return asJson(AllocationRequests::fetchMyCouncils(kCitizenId)); },
       "ALLOCATION_MY_COUNCILS",
       {{"quendal_id", kMe}},
       {},
       "ALLOCATION_MY_COUNCILS_RESULT",
       fixed({{"success", true}, {"councils", Json::array({council})}}),
       Json::array({council}),
       refused("database is locked"),
       Json::array(),
       Json::array()},
      {"submitAllocationCreate",
       [] {
         // The caller builds the whole map, and the four fields have to arrive with the same
         // names, values and order. The row says nothing about further fields the wrapper may add.
         return asJson(
             AllocationRequests::submitAllocationCreate(Json{{"beneficiary_name_hash", "h1"},
                                                             {"amount_seeds", 5000000},
                                                             {"release_date", 1900000000},
                                                             {"claim_key_hash", "k1"}}));
       },
       "ALLOCATION_CREATE",
       {{"beneficiary_name_hash", "h1"},
        {"amount_seeds", 5000000},
        {"release_date", 1900000000},
        {"claim_key_hash", "k1"}},
       {},
       "ALLOCATION_CREATED",
       fixed({{"success", true}, {"allocation_id", "ALLOC-9"}}),
       {{"success", true}, {"allocation_id", "ALLOC-9"}},
       refused("Missing required fields"),
       refusedMap("Missing required fields"),
       kNoResponse},
      {"cancelAllocation",
       [] { return asJson(AllocationRequests::cancelAllocation(kCitizenId, "ALLOC-1")); },
       "ALLOCATION_CANCEL",
       {{"quendal_id", kMe}, {"allocation_id", "ALLOC-1"}},
       {},
       "ALLOCATION_CANCELLED",
       echoing("allocation_id", {{"success", true}}),
       {{"success", true}, {"allocation_id", "ALLOC-1"}},
       refused("Allocation not found"),
       refusedMap("Allocation not found"),
       kNoResponse},
      {"claimStage1",
       [] { return asJson(AllocationRequests::claimStage1(kCitizenId, "k1")); },
       "ALLOCATION_CLAIM_STAGE1",
       {{"claim_key_hash", "k1"}, {"claimant_quendal_id", kMe}},
       {},
       "ALLOCATION_CLAIMED",
       fixed({{"success", true},
              {"allocation_id", "ALLOC-1"},
              {"claimed_by", kMe},
              {"amount_seeds", 5000000}}),
       {{"success", true}, {"allocation_id", "ALLOC-1"}, {"amount_seeds", 5000000}},
       refused("Invalid claim key"),
       refusedMap("Invalid claim key"),
       kNoResponse},
      {"claimStage2",
       [] {
         // The two hashes have to arrive as an array in the given order. The claimant is the first
         // argument of the call but comes after the statement in the request, as the expected
         // order of fields records.
         return asJson(
             AllocationRequests::claimStage2(kCitizenId, "ALLOC-1", {"f1", "f2"}, "I am the heir"));
       },
       "ALLOCATION_CLAIM_STAGE2",
       {{"allocation_id", "ALLOC-1"},
        {"family_key_hashes", Json::array({"f1", "f2"})},
        {"claimant_statement", "I am the heir"},
        {"claimant_quendal_id", kMe}},
       {},
       "ALLOCATION_CLAIM_STAGE2_RESULT",
       echoing("allocation_id", {{"success", true}, {"council_id", 4}, {"council_size", 9}}),
       {{"success", true}, {"council_id", 4}, {"council_size", 9}},
       refused("Family key verification failed"),
       refusedMap("Family key verification failed"),
       kNoResponse},
      {"castCouncilVote",
       [] { return asJson(AllocationRequests::castCouncilVote(kCitizenId, 4, "approve")); },
       "ALLOCATION_COUNCIL_VOTE",
       {{"quendal_id", kMe}, {"council_id", 4}, {"vote", "approve"}},
       {},
       "ALLOCATION_COUNCIL_VOTE_RESULT",
       fixed({{"success", true}, {"council_id", 4}, {"vote", "approve"}}),
       {{"success", true}, {"council_id", 4}},
       refused("Already voted"),
       refusedMap("Already voted"),
       kNoResponse},
      {"searchUnclaimed",
       [] { return asJson(AllocationRequests::searchUnclaimed("n1")); },
       "UNCLAIMED_BROADCAST_SEARCH",
       {{"type", "UNCLAIMED_BROADCAST_SEARCH"}, {"name_hash", "n1"}},
       {"op"},
       "UNCLAIMED_BROADCAST_RESULT",
       // the node's name for the matches is `results`
       fixed({{"success", true}, {"results", Json::array({match})}, {"count", 1}}),
       Json::array({match}),
       {{"error", "Missing name_hash"}, {"results", Json::array()}},
       Json::array(),
       Json::array()},
  };
}

// Rows for articles, assessments and the three sign-in calls. An assessment refused with COOLDOWN
// has to keep cooldown_until, 99 in the row, beside the error, since the caller has no other
// source for it in that result. A failed assessment is no refusal: it comes back with success true
// and passed false.
std::vector<Row> academyAndSiteRows() {
  const auto refused = [](const char* code) { return Json{{"error", code}}; };
  const auto refusedMap = [](const char* code) {
    return Json{{"success", false}, {"error", code}};
  };
  // Serves as a list entry and as the single article. getArticle has to return this map itself,
  // taken out of the reply's `article` field, without the surrounding success flag.
  const Json article = {{"article_id", "art-1"},
                        {"author_id", "MOX-A"},
                        {"title", "Relays"},
                        {"category", "network"},
                        {"upvote_count", 2}};
  // The scripted status sends this once, as `certs`; the result has to hold it twice, as `certs`
  // and as `certifications`.
  const Json certs = {
      {"relay_engineer", true}, {"enrollment_agent", false}, {"protocol_specialist", false}};
  // Sent as assessment_attempts and expected again under attempts_by_spec. Dropping either name
  // from the result would fail the row.
  const Json attempts = {{"enrollment_agent", {{"failed_count", 1}, {"last_attempt", 5}}}};
  // Failures take many shapes here. listArticles gives an empty list and getArticle gives null,
  // for a refusal as well as for silence. Upvoting, publishing and answering a login give null on
  // silence, the assessment calls kNoResponse. Registration and app pairing use codes of their
  // own, NO_RESPONSE and NETWORK_ERROR, so code that looks for silence by its error text has to
  // know which call it made.
  return {
      {"listArticles",
       [] { return asJson(AcademyRequests::listArticles(QString("network"))); },
       "ACADEMY_LIST",
       {{"category", "network"}, {"limit", 50}, {"offset", 0}},
       {},
       "ACADEMY_LIST_RESULT",
       fixed({{"articles", Json::array({article})}, {"ts", 1}}),
       Json::array({article}),
       refused("INTERNAL_ERROR"),
       Json::array(),
       Json::array()},
      {"getArticle",
       [] { return asJson(AcademyRequests::getArticle("art-1")); },
       "ACADEMY_GET",
       {{"article_id", "art-1"}},
       {},
       "ACADEMY_GET_RESULT",
       fixed({{"success", true}, {"article", article}}),
       article,
       refused("ARTICLE_NOT_FOUND"),
       kNothing,
       kNothing},
      {"upvoteArticle",
       [] { return asJson(AcademyRequests::upvoteArticle("art-1", kCitizenId)); },
       "ACADEMY_UPVOTE",
       {{"article_id", "art-1"}, {"voter_id", kMe}},
       {},
       "ACADEMY_UPVOTE_RESULT",
       fixed({{"success", true}, {"article_id", "art-1"}, {"upvote_count", 3}}),
       {{"success", true}, {"upvote_count", 3}},
       refused("ALREADY_UPVOTED"),
       refusedMap("ALREADY_UPVOTED"),
       kNothing},
      {"publishArticle",
       [] {
         // The call takes body, category, title, while the request has title, body, category. The
         // three texts differ, so a mix-up between them cannot pass unnoticed.
         return asJson(
             AcademyRequests::publishArticle("art-2", kCitizenId, "Body text", "network", "Title"));
       },
       "ACADEMY_PUBLISH",
       {{"article_id", "art-2"},
        {"author_id", kMe},
        {"title", "Title"},
        {"body", "Body text"},
        {"category", "network"}},
       {},
       "ACADEMY_PUBLISH_RESULT",
       fixed({{"success", true}, {"article", {{"article_id", "art-2"}, {"title", "Title"}}}}),
       {{"success", true}, {"article", {{"article_id", "art-2"}, {"title", "Title"}}}},
       refused("INSUFFICIENT_BALANCE_FOR_BOND"),
       refusedMap("INSUFFICIENT_BALANCE_FOR_BOND"),
       kNothing},
      {"pioneerGetStatus",
       [] { return asJson(AcademyRequests::pioneerGetStatus(kCitizenId)); },
       "PIONEER_GET_STATUS",
       {{"quendal_id", kMe}},
       {},
       "PIONEER_STATUS_RESULT",
       // the node's names only: the result carries the app's names too
       fixed({{"success", true},
              {"is_pioneer", true},
              {"rank", "pioneer"},
              {"certs", certs},
              {"assessment_attempts", attempts}}),
       {{"success", true},
        {"rank", "pioneer"},
        {"certs", certs},
        {"certifications", certs},
        {"assessment_attempts", attempts},
        {"attempts_by_spec", attempts}},
       refused("MISSING_QUENDAL_ID"),
       refusedMap("MISSING_QUENDAL_ID"),
       kNoResponse},
      {"pioneerStartAssessment",
       [] { return asJson(AcademyRequests::pioneerStartAssessment(kCitizenId, "relay_engineer")); },
       "PIONEER_START_ASSESSMENT",
       {{"quendal_id", kMe}, {"specialisation", "relay_engineer"}},
       {},
       "PIONEER_ASSESSMENT_STARTED",
       fixed({{"success", true},
              {"assessment_id", 12},
              {"attempt_number", 1},
              {"attempts_remaining", 2},
              {"questions",
               Json::array({{{"id", 3},
                             {"question", "Q?"},
                             {"options", {{"A", "a"}, {"B", "b"}, {"C", "c"}, {"D", "d"}}}}})}}),
       {{"success", true}, {"assessment_id", 12}, {"attempts_remaining", 2}},
       {{"error", "COOLDOWN"}, {"cooldown_until", 99}},
       {{"success", false}, {"error", "COOLDOWN"}, {"cooldown_until", 99}},
       kNoResponse},
      {"pioneerSubmitAssessment",
       [] {
         // Question ids are numbers in the call but become the text keys "3" and "17" in the
         // request, because JSON object keys are strings. The scripted answer, a score of 70
         // against a pass mark of 85, checks that a fail is still delivered as a successful
         // request.
         return asJson(
             AcademyRequests::pioneerSubmitAssessment(kCitizenId, 12, {{3, "A"}, {17, "C"}}));
       },
       "PIONEER_SUBMIT_ASSESSMENT",
       {{"quendal_id", kMe}, {"assessment_id", 12}, {"answers", {{"3", "A"}, {"17", "C"}}}},
       {},
       "PIONEER_SUBMIT_RESULT",
       fixed({{"success", true},
              {"passed", false},
              {"score", 70},
              {"pass_mark", 85},
              {"attempts_remaining", 1},
              {"message", "Score: 70%. Need 85% to pass."}}),
       {{"success", true}, {"passed", false}, {"score", 70}, {"attempts_remaining", 1}},
       refused("ASSESSMENT_NOT_FOUND"),
       refusedMap("ASSESSMENT_NOT_FOUND"),
       kNoResponse},
      {"registerPlatform",
       [] {
         return asJson(SiteLoginRequests::registerPlatform("HTTPS://Shop.Example/login",
                                                           "https://shop.example/cb"));
       },
       "PLATFORM_REGISTER",
       {{"type", "PLATFORM_REGISTER"},
        {"domain", "shop.example"},
        {"return_url", "https://shop.example/cb"},
        {"registering_quendal_id", kMe},
        {"x25519_pubkey_hex", kAny},
        {"timestamp", kAny},
        {"signature", kAny}},
       {"op"},
       "PLATFORM_REGISTER_RESULT",
       [](const Json& r) {
         // Built per request rather than with fixed(), because the sealed copy has to be encrypted
         // to the key in this very request. The row expects unsealed_callback_secret, a name
         // absent from this reply, so the wrapper has to add that field to the result itself.
         return Json{{"success", true},
                     {"platform_id", "p1"},
                     {"callback_secret", kCallbackSecret},
                     {"sealed_callback_secret", sealTo(r)},
                     {"sdk_filename", "mox-login-sdk-shop.example.zip"}};
       },
       {{"success", true}, {"platform_id", "p1"}, {"unsealed_callback_secret", kCallbackSecret}},
       refused("DOMAIN_ALREADY_CLAIMED"),
       refusedMap("DOMAIN_ALREADY_CLAIMED"),
       {{"success", false}, {"error", "NO_RESPONSE"}}},
      {"authorizeAppPairing",
       [] {
         // The session id is the last argument but the first field. The domain passed in is not
         // among the expected fields, and as unlisted fields are ignored, the row leaves open
         // whether it is sent. The citizen id again comes from the identity, not from the call.
         return asJson(
             SiteLoginRequests::authorizeAppPairing("hunter22pass", "shop.example", "S-1"));
       },
       "MOX_LOGIN_AUTHORIZE_APP",
       {{"session_id", "S-1"},
        {"quendal_id", kMe},
        {"signature", kAny},
        {"timestamp", kAny},
        {"password", "hunter22pass"}},
       {},
       "MOX_LOGIN_AUTHORIZE_APP_RESULT",
       echoing("session_id", {{"success", true},
                              {"status", "authorized"},
                              {"quendal_id", kMe},
                              {"palm_name", "IronHawk"},
                              {"platform_domain", "shop.example"}}),
       {{"success", true}, {"status", "authorized"}, {"palm_name", "IronHawk"}},
       {{"error", "ALREADY_LINKED"}, {"message", "linked"}},
       {{"success", false}, {"error", "ALREADY_LINKED"}},
       {{"success", false}, {"error", "NETWORK_ERROR"}}},
      {"respondMoxLogin",
       [] { return asJson(SiteLoginRequests::respondMoxLogin("chal-9", "S-2")); },
       "MOX_LOGIN_RESPOND",
       {{"session_id", "S-2"}, {"quendal_id", kMe}, {"challenge", "chal-9"}, {"signature", kAny}},
       {},
       "MOX_LOGIN_RESPOND_RESULT",
       echoing("session_id", {{"success", true}, {"ts", 4}}),
       {{"success", true}, {"session_id", "S-2"}},
       refused("SESSION_NOT_FOUND_OR_EXPIRED"),
       refusedMap("SESSION_NOT_FOUND_OR_EXPIRED"),
       kNothing},
  };
}

// Joins the four tables into the single list that GoogleTest takes its parameters from. A new
// table has to be added here, or its rows never run.
std::vector<Row> allRows() {
  std::vector<Row> rows;
  // Elements of a braced list are const, so `part` is taken by value: the copy can be changed,
  // which the move inside the loop needs. With a const reference the rows would be copied again
  // without a word from the compiler.
  for (auto part :
       {exchangeRows(), governanceAndJusticeRows(), allocationRows(), academyAndSiteRows()}) {
    // Leaves the rows of `part` in a moved-from state, which does no harm as `part` is dropped at
    // the end of this round.
    for (auto& row : part) rows.push_back(std::move(row));
  }
  return rows;
}

// Joins the node fixture with access to the current Row through GetParam(). GoogleTest makes a new
// object for each row, so fixture members are not carried over from one wrapper to the next.
class WrapperTable : public FakeNodeFixture, public ::testing::WithParamInterface<Row> {};

// Takes one wrapper through three rounds on the same connection: answer, refusal, silence. In each
// round the node is scripted first and the wrapper called afterwards. Apart from the set-up and
// the arrival of the first request, the checks are EXPECTs, so a wrong answer does not hide what
// happens on refusal or silence.
TEST_P(WrapperTable, AnswerRefusalAndSilence) {
  const Row& row = GetParam();
  ScriptedNode node;
  // Has to happen before the calls, since several wrappers are given no citizen id and their
  // requests are still expected to carry kMe.
  installIdentity();
  // Ends the test at once on failure; without a connection the rounds below would just report the
  // same cause many times over.
  ASSERT_TRUE(connectTo(node));

  // The operation selects which request is answered, the reply type labels the answer, and the
  // function computes its fields from the request when it arrives.
  node.reply(row.operation, row.replyType, row.reply);
  const Json answered = run(row.call());
  // Fetched now, while the latest frame of this operation is still the one from the first round.
  // The later rounds send the same request again.
  const auto request = node.lastOf(row.operation);
  // Must be an ASSERT, as the next line dereferences the request. It also separates a wrapper that
  // sent nothing, or used another operation name, from one that sent wrong fields.
  ASSERT_TRUE(request) << "no " << row.operation << " reached the node";
  // The fields of the request are checked in this round alone; the two calls that follow are
  // judged by their results, and the silent one also by having sent something.
  EXPECT_TRUE(requestMatches(*request, row.sent, row.absent));
  EXPECT_TRUE(resultMatches(answered, row.onSuccess)) << "answer";

  // Replaces the scripted answer for the same operation. The code is passed on its own and again
  // within the full refusal, so that extra fields such as a leftover list of threads reach the
  // wrapper too.
  node.refuse(row.operation, row.replyType, row.refusal.at("error").get<std::string>(),
              row.refusal);
  // Calls the row's function again for a new task, since the one from the first round has already
  // been used up.
  EXPECT_TRUE(resultMatches(run(row.call()), row.onRefusal)) << "refusal";

  // From here on requests of this operation get no answer, so the wrapper has to come to an end by
  // itself.
  node.silence(row.operation);
  // Comes before the call because the fixture has to know in advance that the missing answer is
  // intended.
  expectSilence();
  // The frames of the first two rounds are still counted, so the number is taken just before the
  // silent call. Merely asking whether any frame exists would be met by the earlier rounds.
  const auto before = node.framesOf(row.operation).size();
  EXPECT_TRUE(resultMatches(run(row.call()), row.onSilence)) << "silence";
  // Shows that the silent result came after a real request: a wrapper that returned its fallback
  // without sending would pass the check above but fail here. Greater-than, not exactly one more,
  // leaves room for a wrapper that sends its request again while waiting.
  EXPECT_GT(node.framesOf(row.operation).size(), before);
}

// Makes one test per row and names it after the row instead of its index, for example
// Families/WrapperTable.AnswerRefusalAndSilence/votePoll. A single wrapper can thus be picked with
// a test filter, and adding a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Families, WrapperTable, ::testing::ValuesIn(allRows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace mox::fakenode
