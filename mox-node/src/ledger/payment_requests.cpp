/*
 * Stores a citizen's request to be paid, answers with a link describing it, and marks it paid once
 * a transfer settles it. Creation comes in as a gateway frame; the row in payment_requests is the
 * only state, read back through one lookup that the other steps share. The transfer engine drives
 * the rest in a fixed order: isPaid before any money moves, markPaid among the transfer's own
 * writes, notifyPaid once the transfer's result goes out.
 */
#include "ledger/payment_requests.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "gateway/engine_kit.h"

namespace mox::node {
namespace {

using json::Json;

constexpr std::int64_t kHourMs = 3600LL * 1000;
constexpr std::size_t kMaxMemo = 500;

// encodeURIComponent: everything but letters, digits and - _ . ! ~ * ' ( ) as %XX of its bytes.
std::string encodeComponent(std::string_view text) {
  static constexpr std::string_view kKept = "-_.!~*'()";
  std::string out;
  for (const char character : text) {
    // Where char is signed, a byte above 0x7F would be negative: isalnum must not be given such a
    // value, and %02X would print more than two digits.
    const auto c = static_cast<unsigned char>(character);
    // The 0x80 bound keeps the locale from letting accented letters through unescaped.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the closing null: a space becomes %20, and a
      // UTF-8 é, being two bytes, becomes %C3%A9.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The values are listed in the order PaymentRequest declares its fields, so reordering the struct
// means reordering them here.
PaymentRequest fromRow(const Json& row) {
  return {json::getString(row, "request_id"), json::getString(row, "requester_id"),
          json::getInt(row, "amount_seeds"),  json::getString(row, "memo"),
          json::getString(row, "status"),     json::getInt(row, "created_at"),
          json::getInt(row, "expires_at")};
}

}  // namespace

std::string paymentRequestLink(const PaymentRequest& r) {
  std::string link = "moxreq://" + r.requesterId + "?";
  // An amount of 0 means none was named, so the link leaves it out. Each optional part ends in "&"
  // because req always follows: 2500000 with the memo "Tea time" gives
  // amount=2500000&memo=Tea%20time&req=...
  if (r.amountSeeds > 0) link += "amount=" + std::to_string(r.amountSeeds) + "&";
  if (!r.memo.empty()) link += "memo=" + encodeComponent(r.memo) + "&";
  link += "req=" + encodeComponent(r.requestId) + "&expires=" + std::to_string(r.expiresAt);
  return link;
}

bool isValidRequestId(std::string_view id) {
  return id.size() >= 8 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
         });
}

PaymentRequests::PaymentRequests(CitizenGateway& gateway, DatabaseSource db)
    : _gateway(gateway), _db(std::move(db)) {}

void PaymentRequests::registerHandlers() {
  _gateway.registerHandler("MOX_REQUEST_CREATE",
                           [this](const GatewayCall& call) { _create(call); });
}

std::optional<PaymentRequest> PaymentRequests::find(std::string_view requestId) {
  auto row = _db().queryOne(
      "SELECT request_id, requester_id, amount_seeds, memo, status, created_at, expires_at "
      "FROM payment_requests WHERE request_id = ?1",
      requestId);
  if (!row) return std::nullopt;
  return fromRow(*row);
}

// An unknown id counts as not paid, so a transfer naming one is not stopped by this check.
bool PaymentRequests::isPaid(std::string_view requestId) {
  auto request = find(requestId);
  return request && request->status == "paid";
}

std::optional<PaymentRequest> PaymentRequests::markPaid(std::string_view requestId,
                                                        std::string_view recipientId,
                                                        std::string_view payerId,
                                                        std::string_view txId, std::int64_t nowMs) {
  auto request = find(requestId);
  // Only a payment to the requester settles the request.
  if (!request || request->status != "pending" || request->requesterId != recipientId) {
    return std::nullopt;
  }
  // Repeating the pending condition in the statement keeps a row that is already paid from getting
  // a second payer.
  _db().execute(
      "UPDATE payment_requests SET status = 'paid', paid_at = ?2, payer_id = ?3, paid_tx_id = ?4 "
      "WHERE request_id = ?1 AND status = 'pending'",
      requestId, nowMs, payerId, txId);
  // The copy was read before the update, so it is brought in line with the row here.
  request->status = "paid";
  return request;
}

void PaymentRequests::notifyPaid(const PaymentRequest& request, std::string_view payerId,
                                 std::int64_t amountSeeds, std::string_view memo,
                                 std::string_view txId, std::int64_t nowMs) {
  // The amount and memo sent are those of the transfer, which may differ from what the request
  // asked for.
  _gateway.deliverOrQueue(
      request.requesterId,
      _gateway.makeFrame("MOX_REQUEST_PAID_NOTIFY", Json{{"request_id", request.requestId},
                                                         {"payer_id", std::string(payerId)},
                                                         {"amount_seeds", amountSeeds},
                                                         {"memo", std::string(memo)},
                                                         {"tx_id", std::string(txId)},
                                                         {"ts", nowMs}}));
}

void PaymentRequests::_create(const GatewayCall& call) {
  auto& session = *call.session;
  const auto& citizenId = session.citizenId();
  const auto now = _gateway.nowMs();
  // Refusals go out under the same frame type as a success and echo the request id, so the client
  // can match them.
  auto refuse = [&](std::string_view error) {
    _gateway.send(
        session, "MOX_REQUEST_CREATED",
        merged(refusal(error), {{"request_id", json::getString(call.frame, "request_id")}}));
  };
  const auto requestId = json::getString(call.frame, "request_id");
  if (requestId.empty()) return refuse("MISSING_REQUEST_ID");
  if (!isValidRequestId(requestId)) return refuse("INVALID_REQUEST_ID");
  // The requester is the connection's citizen; a request naming somebody else is refused.
  if (namesAnotherActor(call.frame, citizenId, {"requester_id"})) return refuse("SENDER_MISMATCH");

  // Creating is repeatable: the requester sending the same id again gets the stored request and
  // its link back, with the new frame's amount, memo and expiry ignored. Only another citizen's id
  // is refused.
  auto stored = find(requestId);
  if (stored && stored->requesterId != citizenId) return refuse("REQUEST_ID_EXISTS");
  if (!stored) {
    PaymentRequest request;
    request.requestId = requestId;
    request.requesterId = citizenId;
    // A missing or negative amount is stored as 0.
    request.amountSeeds = std::max<std::int64_t>(0, json::getInt(call.frame, "amount_seeds", 0));
    request.memo = json::getString(call.frame, "memo").substr(0, kMaxMemo);
    request.status = "pending";
    request.createdAt = now;
    const auto latest = now + kMaxRequestHours * kHourMs;
    if (auto hours = json::optInt(call.frame, "expires_in_hours")) {
      // Hours take precedence over expires_at. They are clamped before the multiplication, so a
      // huge value cannot overflow: 0 becomes 1 and 1000 becomes 720.
      request.expiresAt = now + std::clamp<std::int64_t>(*hours, 1, kMaxRequestHours) * kHourMs;
    } else if (auto at = json::optInt(call.frame, "expires_at"); at && *at > now) {
      request.expiresAt = std::min(*at, latest);
    } else {
      // Reached also when expires_at is not in the future: the request then gets 24 hours rather
      // than being refused.
      request.expiresAt = now + kDefaultRequestHours * kHourMs;
    }
    _db().execute(
        "INSERT INTO payment_requests (request_id, requester_id, amount_seeds, memo, status, "
        "created_at, expires_at) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6)",
        request.requestId, request.requesterId, request.amountSeeds, request.memo, now,
        request.expiresAt);
    stored = request;
  }
  _gateway.send(session, "MOX_REQUEST_CREATED",
                Json{{"success", true},
                     {"request_id", stored->requestId},
                     {"requester_id", stored->requesterId},
                     {"amount_seeds", stored->amountSeeds},
                     {"memo", stored->memo},
                     {"expires_at", stored->expiresAt},
                     {"link", paymentRequestLink(*stored)},
                     {"ts", now}});
}

}  // namespace mox::node
