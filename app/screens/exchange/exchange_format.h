#pragma once
// How the exchange screens read and show an order record, a price level and a fill, as the node
// sends them: string-keyed maps in which a key holding null counts as absent and an amount may
// come as a number or as numeric text. Pure functions: the current time is passed in.

#include <QColor>
#include <QString>

#include <optional>

#include "common/json/json.h"

namespace mox::screens::exchange {

using json::Json;

// ---- reading a record
// The text under `key`; nothing when absent, null or not text.
std::optional<QString> textAt(const Json& record, std::string_view key);
// The number under `key`, also from numeric text; nothing when absent, null or not a number.
std::optional<double> numberAt(const Json& record, std::string_view key);

// A decimal number as a chat marker carries it (sign, digits, point, exponent; blanks around
// it): nothing for anything else, digit grouping and words such as "nan" or "inf" included,
// and nothing for a number too large to be finite. Typed fields read ui::fmt::typedNumber.
std::optional<double> readDecimal(const QString& text);

// ---- amounts and times
// The amount text of every order: "0 MOX" without a value; text that is no number counts as 0;
// then no decimals from 100 coins up, 2 from 1 coin, else 6.
QString fmtMoxFromSeeds(const Json* value);
// The listing sheet's balance line: 2 decimals from 1 coin up, else 6.
QString formatBalance(qint64 seeds);
// Time left of a listing: "Expired", "5 hrs", "1 day"; `expiresAtMs` 0 when the order has none.
QString expiresIn(qint64 expiresAtMs, qint64 nowMs);
// Reputation from 80 up green, from 50 up amber, below red.
QColor reputationColor(double score);

// A refusal of the node in plain words: its known codes explained, another code turned into
// a sentence ("SOME_CODE" → "Some code"), any other text as it came.
QString plainError(const QString& error);

// ---- an order's display rules (shared by every card)
struct Description {
  QString shown;  // the text to show, the service marker taken off
  bool service = false;
};
// `asking_description`, else `memo`, else ""; a text that begins with "[SERVICE]" (any case,
// after leading blanks) is a service listing shown without the marker.
Description describe(const Json& order);
// The description as it came (the marker left in).
QString rawDescription(const Json& order);
// "Expires in 2 days", or "Expired" alone.
QString expiryLine(const Json& order, qint64 nowMs);
// "↗ " and the shortened relay id; empty when the order names none.
QString relayChip(const Json& order);
QString orderId(const Json& order);
QString sellerId(const Json& order);
// `status`, "open" when absent.
QString statusOf(const Json& order);
bool isOpen(const Json& order);

// ---- the Browse card
enum class CardAction { fill, chat, cancel };
struct OrderCardView {
  QString amount;
  bool own = false;
  // The seller's reputation: none when the node sent none (then no pill).
  std::optional<double> reputation;
  QString reputationText;  // "Rep 87"
  QColor reputationColor;
  Description description;
  QString payment;  // trimmed; empty: no "Accepts" row
  QString seller;   // "Your order", or the shortened seller ID
  QString fullSeller;
  QString expiry;
  QString relay;
  QString fullRelay;
  // What the card offers: fill (labelled "Hire" for a service), chat, cancel.
  bool canFill = false;
  bool canChat = false;
  bool canCancel = false;
  QString fillLabel;
};
OrderCardView orderCard(const Json& order, const QString& myId, qint64 nowMs);

// ---- My Orders
struct Badge {
  QString text;
  QColor color;
};
// A listing of the citizen's own, and what its card offers.
struct MyOrderCardView {
  QString amount;
  Badge badge;
  Description description;
  QString expiry;
  bool filled = false;
  bool canEdit = false;    // open
  bool canCancel = false;  // open
  // "Chat with Buyer" once filled, else "Inquiries"; the inbox and the confirmation need the
  // order's id.
  QString inboxLabel;
  bool canOpenInbox = false;
  bool canConfirm = false;  // filled
  bool canDispute = false;  // filled
};
MyOrderCardView myOrderCard(const Json& order, qint64 nowMs);
// An order the citizen filled as buyer.
struct FilledOrderCardView {
  QString amount;
  Badge badge;
  QString description;  // quoted, as it came: the service marker stays
  QString seller;       // shortened
  QString fullSeller;
  QString relay;  // "↗ " and the first 10 characters; empty without a relay
  QString filledOn;  // "Filled: 5/3/2026", from the fill time, else the last update
  bool canMessage = false;  // filled, with a seller
  bool canRefund = false;   // filled, and its expiry has passed
  bool canDispute = false;  // filled
  // When the refund comes within reach (a filled order's expiry, still ahead); 0 for none.
  qint64 refundFromMs = 0;
};
FilledOrderCardView filledOrderCard(const Json& order, qint64 nowMs);

// ---- the order book
struct DepthLine {
  QString price;   // "950.00 MOX"
  QString amount;  // "12.50 MOX"
  QString count;   // "3 orders"
  double share = 0;  // of the largest level, 0 to 1
};
// One line per price level; each level's bar against the largest total of them all.
std::vector<DepthLine> depthLines(const std::vector<Json>& bids);
struct FillLine {
  QString time;    // "09:05", or "5/3"
  QString price;   // "950.00 MOX"
  QString amount;  // "2.00 MOX"
};
FillLine fillLine(const Json& fill, qint64 nowMs);
// The chart's points: the fills' prices, oldest first (the node sends the newest first).
std::vector<double> pricePoints(const std::vector<Json>& fills);

}  // namespace mox::screens::exchange
