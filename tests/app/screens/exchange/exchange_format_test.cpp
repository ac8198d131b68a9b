// How the exchange reads and shows what the node sends: amounts as numbers or text, the order
// card's texts and the actions it offers, the order book's lines, and the spark line drawn on
// an image.

#include <QDateTime>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "exchange/exchange_format.h"
#include "exchange/listing_logic.h"
#include "exchange/negotiation_logic.h"
#include "exchange/spark_line.h"
#include "ui_kit/format.h"
#include "scripted_market.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::exchange {
namespace {

using testing::kMe;
using testing::kSeller;
using testing::order;

// The card and line functions take the current time as an argument, so one fixed instant keeps
// every "Expires in" and refund result the same on whichever day the tests run. Both constants are
// in milliseconds, the unit of expires_at in these orders.
constexpr qint64 kNow = 1'800'000'000'000;
constexpr qint64 kHour = 3'600'000;

// Amounts arrive in seeds, 1'000'000 to one MOX, and the number of decimals shrinks as the amount
// grows: 999'999 shows six, 2'500'000 shows two as "2.50", and 150'000'000 shows none. The same
// amount may also come as digits in a string.
TEST(ExchangeFormat, AmountsBalancesAndReputation) {
  const Json values = Json::array({999'999, 2'500'000, "2500000", 99'990'000, 150'000'000,
                                   "lots", nullptr});
  // Matched to values by index, so a new value needs its text at the same place. Text that is no
  // number counts as an amount of zero with six decimals, while null gives the short "0 MOX".
  const char* want[] = {"0.999999 MOX", "2.50 MOX", "2.50 MOX", "99.99 MOX", "150 MOX",
                        "0.000000 MOX", "0 MOX"};
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(fmtMoxFromSeeds(&values[i]), QString::fromUtf8(want[i])) << values[i];
  }
  // The function takes a pointer so that a missing field can be passed as nullptr; it reads the
  // same as a JSON null.
  EXPECT_EQ(fmtMoxFromSeeds(nullptr), "0 MOX");
  EXPECT_EQ(formatBalance(0), "0.000000 MOX");
  // A balance keeps its two decimals at 150 MOX, where fmtMoxFromSeeds above drops them. The two
  // are not interchangeable.
  EXPECT_EQ(formatBalance(150'000'000), "150.00 MOX");

  // Both limits belong to the better colour: 80 is already green and 50 is already amber.
  EXPECT_EQ(reputationColor(80), ui::colors::green);
  EXPECT_EQ(reputationColor(79), ui::colors::amber);
  EXPECT_EQ(reputationColor(50), ui::colors::amber);
  EXPECT_EQ(reputationColor(49), ui::colors::red);
  EXPECT_EQ(reputationColor(0), ui::colors::red);

  EXPECT_EQ(plainError("ORDER_NOT_FOUND_OR_CLOSED"), "This order is no longer open");
  // A code without a sentence of its own is made readable by turning underscores into blanks and
  // keeping just the first capital. Text that is already a sentence, as in the next check, must
  // pass through unchanged.
  EXPECT_EQ(plainError("SOME_NEW_CODE"), "Some new code");
  EXPECT_EQ(plainError("No response from relay"), "No response from relay");
}

// Each row builds one order, runs it through orderCard as seen by kMe, and compares the offered
// actions and the description. The single cards after the table cover the texts that depend on
// length, rounding or time.
TEST(ExchangeFormat, OrderCardTextsAndActions) {
  // 25 characters, one more than the longest seller id that is shown whole; left(24) below gives
  // the other side of that limit.
  const QString long25 = QStringLiteral("MOX-0123456789ABCDEFWXYZQ");
  struct Case {
    const char* name;
    Json order;
    // In these rows fill depends on whose order it is and not on its status, chat also needs a
    // seller id, and cancel needs an own order that is still open.
    bool fill, chat, cancel;
    const char* fillLabel;
    const char* description;
    bool service;
  };
  const Case cases[] = {
      {"another's open order", order("A", kSeller), true, true, false, "Fill Order",
       "1kg maize flour", false},
      {"another's order an update marked filled", order("B", kSeller, {{"status", "filled"}}),
       true, true, false, "Fill Order", "1kg maize flour", false},
      {"own order without a status", [] {
         // Built in a lambda because the key has to be removed, not set to null, inside an
         // initializer. An absent status counts as open, so the owner can still cancel.
         auto o = order("C", kMe);
         o.erase("status");
         return o;
       }(),
       false, false, true, "Fill Order", "1kg maize flour", false},
      {"own filled order", order("D", kMe, {{"status", "filled"}}), false, false, false,
       "Fill Order", "1kg maize flour", false},
      {"no seller", [] {
         auto o = order("E", kSeller);
         // Without a seller there is nobody to write to, so chat goes away, but the order still
         // counts as another's and can be filled.
         o.erase("seller_id");
         return o;
       }(),
       true, false, false, "Fill Order", "1kg maize flour", false},
      {"service in lower case after blanks",
       order("F", kSeller, {{"memo", "  [service]  Plumbing repair, 1hr "}}), true, true, false,
       "Hire", "Plumbing repair, 1hr", true},
      {"asking description over memo",
       order("G", kSeller, {{"asking_description", "[SERVICE]Logo"}, {"memo", "x"}}), true, true,
       false, "Hire", "Logo", true},
      {"marker inside the text", order("H", kSeller, {{"memo", "Not a [SERVICE] listing"}}), true,
       true, false, "Fill Order", "Not a [SERVICE] listing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto card = orderCard(c.order, kMe, kNow);
    EXPECT_EQ(card.canFill, c.fill);
    EXPECT_EQ(card.canChat, c.chat);
    EXPECT_EQ(card.canCancel, c.cancel);
    EXPECT_EQ(card.fillLabel, QString::fromUtf8(c.fillLabel));
    // The shown text has lost the service marker and the blanks around it. The marker counts in
    // either case but only at the start of the text, so "Not a [SERVICE] listing" stays whole and
    // remains an ordinary order.
    EXPECT_EQ(card.description.shown, QString::fromUtf8(c.description));
    EXPECT_EQ(card.description.service, c.service);
  }

  // Seller line, pill, relay chip and expiry.
  auto card = orderCard(order("I", long25, {{"seller_reputation_score", 86.6},
                                            {"source_relay_id", "node_0123456789"},
                                            {"expires_at", kNow + 49 * kHour}}),
                        kMe, kNow);
  // A long id keeps its first 14 and last 6 characters around three dots: "MOX-0123456789" and
  // "FWXYZQ".
  EXPECT_EQ(card.seller, "MOX-0123456789...FWXYZQ");
  // The score is rounded for the text, 86.6 to 87, and lies above the green limit of 80.
  EXPECT_EQ(card.reputationText, "Rep 87");
  EXPECT_EQ(card.reputationColor, ui::colors::green);
  // A relay id of 15 characters is cut to its first 10 plus an ellipsis. The one of 14 characters
  // on the next card is shown in full.
  EXPECT_EQ(card.relay, "↗ node_01234…");
  // 49 hours are two days and one hour; the odd hour is not shown.
  EXPECT_EQ(card.expiry, "Expires in 2 days");
  card = orderCard(order("J", long25.left(24), {{"source_relay_id", "node_012345678"},
                                                {"expires_at", nullptr}}),
                   kMe, kNow);
  EXPECT_EQ(card.seller, long25.left(24));
  // No score from the node: no pill (not "Rep 0" in red).
  EXPECT_FALSE(card.reputation.has_value());
  EXPECT_EQ(card.relay, "↗ node_012345678");
  // An expires_at of null reads as a time already past, so the card says "Expired" and does not
  // leave the line blank.
  EXPECT_EQ(card.expiry, "Expired");
  card = orderCard(order("K", kMe, {{"source_relay_id", ""}}), kMe, kNow);
  // The viewer's own order names no id at all, and an empty relay id gives no chip, not a lone
  // arrow.
  EXPECT_EQ(card.seller, "Your order");
  EXPECT_TRUE(card.relay.isEmpty());
  EXPECT_EQ(orderCard(order("L", kSeller, {{"payment_method", "  SEPA, cash  "}}), kMe, kNow)
                .payment,
            "SEPA, cash");
}

// Each line's bar is its total measured against the largest total in the list, so the shares can
// only be checked with several lines together.
TEST(ExchangeFormat, OrderBookLines) {
  // The largest total is 25, on the second line, so the first gets 12.5 / 25 = 0.5 and the second
  // 1.0. The third has a null count, which must read as "0 orders".
  const std::vector<Json> bids{Json{{"price", 950.0}, {"total_mox", 12.5}, {"orders", 3}},
                               Json{{"price", 0.5}, {"total_mox", 25.0}, {"orders", 1}},
                               Json{{"price", 10}, {"total_mox", 5}, {"orders", nullptr}}};
  const auto lines = depthLines(bids);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].price, "950.00 MOX");
  EXPECT_EQ(lines[0].amount, "12.50 MOX");
  EXPECT_EQ(lines[0].count, "3 orders");
  EXPECT_DOUBLE_EQ(lines[0].share, 0.5);
  EXPECT_EQ(lines[1].price, "0.50 MOX");
  EXPECT_EQ(lines[1].count, "1 order");
  EXPECT_DOUBLE_EQ(lines[1].share, 1.0);
  EXPECT_EQ(lines[2].count, "0 orders");
  // Nothing open anywhere: no bars.
  for (const auto& line : depthLines({Json{{"total_mox", 0}}, Json::object()})) {
    // With no total above zero there is no largest value to divide by, so the share has to be a
    // plain 0. The empty object checks the same for a line without the field.
    EXPECT_EQ(line.share, 0);
  }

  // The price is already in MOX while the amount is in seeds, so only the amount is divided:
  // 2'000'000 becomes 2.00.
  const auto fill = fillLine(Json{{"price", 0.5}, {"amount_seeds", 2'000'000}}, kNow);
  EXPECT_EQ(fill.price, "0.50 MOX");
  EXPECT_EQ(fill.amount, "2.00 MOX");
  // The node sends the newest fill first; the chart runs oldest first.
  EXPECT_EQ(pricePoints({Json{{"price", 3}}, Json::object(), Json{{"price", 1}}}),
            (std::vector<double>{1, 0, 3}));
}

// Two kinds of card are checked: myOrderCard for what the citizen listed and filledOrderCard for
// what the citizen filled. The same status gives them different badges and actions.
TEST(ExchangeFormat, MyOrdersCardsOfferWhatTheStatusAllows) {
  struct Case {
    const char* status;  // nullptr: absent
    const char* badge;
    bool edit, inbox, confirm, dispute;
    const char* inboxLabel;
  };
  // Editing and cancelling end once the order is no longer open; confirming and disputing exist
  // only while it is filled. A status without a text of its own, such as "refunded" here, is shown
  // as the raw word.
  const Case listings[] = {
      {"open", "Open", true, true, false, false, "Inquiries"},
      {nullptr, "Open", true, true, false, false, "Inquiries"},
      {"filled", "Filled — awaiting delivery", false, true, true, true, "Chat with Buyer"},
      {"cancelled", "Cancelled", false, true, false, false, "Inquiries"},
      {"confirmed", "Completed", false, true, false, false, "Inquiries"},
      {"disputed", "disputed", false, true, false, false, "Inquiries"},
      {"refunded", "refunded", false, true, false, false, "Inquiries"},
  };
  for (const auto& c : listings) {
    SCOPED_TRACE(c.status ? c.status : "absent");
    Json o = order("M", kMe);
    if (c.status) {
      o["status"] = c.status;
    } else {
      // Removes the key, so that the row tests an absent status and not an empty or null one.
      o.erase("status");
    }
    const auto v = myOrderCard(o, kNow);
    EXPECT_EQ(v.badge.text, QString::fromUtf8(c.badge));
    EXPECT_EQ(v.canEdit, c.edit);
    // Compared with the edit column on purpose: in each of these statuses the two actions are
    // allowed or refused together.
    EXPECT_EQ(v.canCancel, c.edit);
    EXPECT_EQ(v.canOpenInbox, c.inbox);
    EXPECT_EQ(v.inboxLabel, QString::fromUtf8(c.inboxLabel));
    EXPECT_EQ(v.canConfirm, c.confirm);
    EXPECT_EQ(v.canDispute, c.dispute);
  }
  EXPECT_EQ(myOrderCard(order("M", kMe, {{"status", "confirmed"}}), kNow).badge.color,
            ui::colors::green);
  // Without an id there is no inbox to open and nothing to confirm.
  Json bare = order("M", kMe, {{"status", "filled"}});
  // The dispute action stays on offer without an id, unlike the inbox and the confirmation, so the
  // three flags cannot be folded into one check.
  bare.erase("order_id");
  const auto noId = myOrderCard(bare, kNow);
  EXPECT_FALSE(noId.canOpenInbox);
  EXPECT_FALSE(noId.canConfirm);
  EXPECT_TRUE(noId.canDispute);
  const auto service = myOrderCard(order("S", kMe, {{"memo", "[SERVICE] Logo design"}}), kNow);
  EXPECT_TRUE(service.description.service);
  EXPECT_EQ(service.description.shown, "Logo design");

  struct Fill {
    const char* name;
    // Laid over the standard order, so a row names just the fields that matter to it.
    Json extra;
    const char* badge;
    bool message, refund, dispute;
  };
  // A refund needs a filled order whose expiry has passed: kNow - 1 allows it and an hour left
  // does not. An expiry of 0 means none was set, not one long past, so it offers no refund. A
  // refunded order offers none either, although its time is over.
  const Fill fills[] = {
      {"filled, time left", {{"status", "filled"}, {"expires_at", kNow + kHour}},
       "Deliver item to seller", true, false, true},
      {"filled, expired", {{"status", "filled"}, {"expires_at", kNow - 1}},
       "Deliver item to seller", true, true, true},
      {"filled, no expiry", {{"status", "filled"}, {"expires_at", 0}}, "Deliver item to seller",
       true, false, true},
      {"filled, no seller", {{"status", "filled"}, {"seller_id", ""}}, "Deliver item to seller",
       false, false, true},
      {"refunded", {{"status", "refunded"}, {"expires_at", kNow - 1}}, "Refunded", false, false,
       false},
      {"confirmed", {{"status", "confirmed"}}, "Completed — MOX released", false, false, false},
      {"disputed", {{"status", "disputed"}}, "disputed", false, false, false},
  };
  for (const auto& c : fills) {
    SCOPED_TRACE(c.name);
    const auto v = filledOrderCard(order("F", kSeller, c.extra), kNow);
    EXPECT_EQ(v.badge.text, QString::fromUtf8(c.badge));
    EXPECT_EQ(v.canMessage, c.message);
    EXPECT_EQ(v.canRefund, c.refund);
    EXPECT_EQ(v.canDispute, c.dispute);
  }
  // The fill card quotes the description as it came, marker and all; cuts a relay at 10; dates
  // the fill by its time, else by the order's last update.
  const QDateTime fifth(QDate(2026, 3, 5), QTime(10, 0));
  const auto v = filledOrderCard(order("F", kSeller, {{"memo", "[SERVICE] Logo"},
                                                      {"source_relay_id", "node_01234x"},
                                                      {"updated_at", fifth.toMSecsSinceEpoch()}}),
                                 kNow);
  EXPECT_EQ(v.description, "\"[SERVICE] Logo\"");
  // "node_01234x" has 11 characters and loses its last one without an ellipsis, unlike the relay
  // chip of orderCard. An id of exactly 10 characters stays as it is.
  EXPECT_EQ(v.relay, "↗ node_01234");
  // Day before month, without leading zeros. The time was built in local time, so the expected day
  // does not depend on the zone of the machine.
  EXPECT_EQ(v.filledOn, "Filled: 5/3/2026");
  EXPECT_EQ(filledOrderCard(order("F", kSeller, {{"source_relay_id", "node_01234"}}), kNow).relay,
            "↗ node_01234");
  // With neither a fill time nor an update time the line is left empty, not filled with a date
  // from 1970.
  EXPECT_TRUE(filledOrderCard(order("F", kSeller), kNow).filledOn.isEmpty());
}

// listingAmount returns no value for text it refuses, so a caller can tell a bad entry from a
// number. listingMemo makes the text that goes out with the order.
TEST(ExchangeFormat, ListingAmountsAndServiceMarker) {
  // "nan", "inf" and "1e999" are here because a number parser may turn them into a double that is
  // no usable amount. "1,00" is refused because a comma must group three digits, as it does in
  // "1,000.5" below.
  for (const char* bad : {"0", "-1", "", "  ", "1,00", "nan", "inf", "-inf", "1e999", "12 MOX",
                          "0x10"}) {
    EXPECT_FALSE(listingAmount(QString::fromUtf8(bad)).has_value()) << bad;
  }
  EXPECT_EQ(listingAmount(" 12.5 "), 12.5);
  EXPECT_EQ(listingAmount("1e2"), 100);
  EXPECT_EQ(listingAmount(".5"), 0.5);
  EXPECT_EQ(listingAmount("1,000.5"), 1000.5);  // grouped as the amounts are shown
  // This is 0.4 of a seed. The check asks for a value above zero and does not round to seeds, so
  // the amount passes here.
  EXPECT_EQ(listingAmount("0.0000004"), 0.0000004);  // the node refuses 0 seeds

  // The marker is added once: text that already starts with it, in either case and with or without
  // a blank after it, is only trimmed. With the flag off, a marker typed by hand is neither added
  // nor removed.
  EXPECT_EQ(listingMemo("  Plumbing, 1hr ", true), "[SERVICE] Plumbing, 1hr");
  EXPECT_EQ(listingMemo("[service] Plumbing", true), "[service] Plumbing");
  EXPECT_EQ(listingMemo(" [SERVICE]Logo", true), "[SERVICE]Logo");
  EXPECT_EQ(listingMemo("[SERVICE] by accident", false), "[SERVICE] by accident");
  EXPECT_EQ(listingMemo(" maize ", false), "maize");
}

// Offers and acceptances travel as chat text, a marker followed by a price. These checks cover
// writing and reading that price, then the short texts of the thread list.
TEST(ExchangeFormat, NegotiationTexts) {
  EXPECT_EQ(priceStr(950.0), "950");
  EXPECT_EQ(priceStr(950), "950");
  EXPECT_EQ(priceStr(950.5), "950.5");
  EXPECT_EQ(priceStr(0.1), "0.1");
  // 1e20 is larger than a 64-bit integer can hold and would normally print with an exponent. The
  // text must still give each digit, so a detour through an integer type would break it.
  EXPECT_EQ(priceStr(1e20), "100000000000000000000");

  EXPECT_EQ(parsePrice("[[OFFER]]950", kOfferMarker), 950);
  EXPECT_EQ(parsePrice("[[OFFER]] 950.5 ", kOfferMarker), 950.5);
  EXPECT_FALSE(parsePrice("[[OFFER]]lots", kOfferMarker));
  // The marker must match in case and stand at the very start, and a number must follow. Anything
  // else is ordinary chat and gives no price.
  EXPECT_FALSE(parsePrice("[[offer]]950", kOfferMarker));
  EXPECT_FALSE(parsePrice("[[OFFER]]", kOfferMarker));
  EXPECT_FALSE(parsePrice("I offer [[OFFER]]950", kOfferMarker));
  EXPECT_EQ(parsePrice("[[ACCEPT]]950", kAcceptMarker), 950);
  // The caller's marker decides: an acceptance must not be read as an offer, although the price
  // behind it is valid.
  EXPECT_FALSE(parsePrice("[[ACCEPT]]950", kOfferMarker));

  // Message times: the record's own, else the push's; none shows "…".
  EXPECT_EQ(messageTime(Json{{"created_at", 5}, {"ts", 7}}), 5);
  EXPECT_EQ(messageTime(Json{{"ts", 7}}), 7);
  // A created_at of 0 counts as missing, so the time of the push is used; with no ts either, there
  // is no time.
  EXPECT_EQ(messageTime(Json{{"created_at", 0}, {"ts", 7}}), 7);
  EXPECT_FALSE(messageTime(Json{{"created_at", 0}}));

  const QDateTime now(QDate(2026, 3, 5), QTime(18, 30));
  // Steps by calendar days and then sets the clock time, so a change to or from summer time in
  // between cannot move the expected hour.
  const auto at = [&now](int days, QTime time) {
    return QDateTime(now.date().addDays(days), time).toMSecsSinceEpoch();
  };
  const qint64 nowMs = now.toMSecsSinceEpoch();
  EXPECT_EQ(ui::fmt::timeOrDayMonthTime(at(0, QTime(9, 7)), nowMs), "09:07");
  // Less than 19 hours back but on the day before, so the date is shown: the calendar day decides,
  // not the age.
  EXPECT_EQ(ui::fmt::timeOrDayMonthTime(at(-1, QTime(23, 59)), nowMs), "4/3 23:59");
  // The same day and month one year earlier. Comparing just those two would wrongly show the bare
  // time.
  EXPECT_EQ(ui::fmt::timeOrDayMonthTime(at(-365, QTime(9, 7)), nowMs), "5/3 09:07");

  struct Age {
    qint64 then;
    const char* text;
  };
  const qint64 minute = 60'000;
  // Zero and negative times mean no time and give no text, while a time slightly ahead, as from a
  // clock that runs fast, reads "just now". Units are cut, not rounded: 59'999 ms is not yet a
  // minute and 25 hours make one day.
  for (const Age& c : {Age{0, ""}, Age{-5, ""}, Age{nowMs + 30'000, "just now"},
                       Age{nowMs - 59'999, "just now"}, Age{nowMs - 59 * minute, "59m ago"},
                       Age{nowMs - 60 * minute, "1h ago"}, Age{nowMs - 25 * 60 * minute, "1d ago"}}) {
    EXPECT_EQ(ago(c.then, nowMs), QString::fromUtf8(c.text)) << c.then;
  }
  EXPECT_EQ(shortId("MOX-0123456789ABCD"), "MOX-01234567…ABCD");
  // 17 characters is the shortest id that gets cut, to its first 12 and last 4. At 16 those two
  // parts would already be the whole id.
  EXPECT_EQ(shortId("MOX-0123456789ABC"), "MOX-01234567…9ABC");
  EXPECT_EQ(shortId("MOX-0123456789AB"), "MOX-0123456789AB");
  // Two characters after the prefix are needed, shown in capitals; with just one the avatar falls
  // back to "?".
  EXPECT_EQ(avatarLetters("MOX-ab12"), "AB");
  EXPECT_EQ(avatarLetters("MOX-a"), "?");

  const auto thread = threadView(Json{{"buyer_id", "MOX-C0FFEE1234567890"},
                                      {"unread", 2.9},
                                      {"reputation_score", 87.6},
                                      {"trades_completed", 3},
                                      {"last_from_me", true},
                                      {"last_content", "see you"},
                                      {"last_ts", nowMs - 5 * minute}},
                                 nowMs);
  // The unread count is cut, 2.9 to 2, while the reputation is rounded, 87.6 to 88.
  EXPECT_EQ(thread.unread, 2);
  EXPECT_EQ(thread.reputation, "Rep 88 · 3 trades");
  EXPECT_EQ(thread.preview, "You: see you");
  EXPECT_EQ(thread.age, "5m ago");
  EXPECT_EQ(thread.letters, "C0");
  // "yes" is not a boolean and must not count as true. The remaining fields are absent, which
  // gives the defaults checked below; a missing score reads as 100 here, whereas the order card
  // shows no pill.
  const auto bare = threadView(Json{{"last_from_me", "yes"}}, nowMs);
  EXPECT_EQ(threadView(Json{{"last_content", "[[OFFER]]950"}}, nowMs).preview, "Offer: 950 / MOX");
  EXPECT_EQ(bare.reputation, "Rep 100 · 0 trades");
  EXPECT_EQ(bare.preview, "");
  EXPECT_EQ(bare.age, "");
  EXPECT_EQ(bare.letters, "?");
  EXPECT_EQ(totalUnread({Json{{"unread", 2}}, Json{{"unread", 0}}, Json{{"unread", 3}}}), 5);
}

// An acceptance by the other party settles its price by itself. One from the citizen counts only
// if the other party offered that same price earlier in the thread, and only once it has been
// sent.
TEST(ExchangeFormat, AgreedPriceNeedsTheOtherPartysWord) {
  const auto msg = [](const QString& from, const char* content, Json marks = Json::object()) {
    Json m{{"from_id", from.toStdString()}, {"content", content}};
    // Copies the local marks into the message, so that a row can describe one that is still on its
    // way or that failed.
    for (auto it = marks.begin(); it != marks.end(); ++it) m[it.key()] = it.value();
    return m;
  };
  const Json pending{{"_pending", true}};
  const Json failed{{"_pending", true}, {"_failed", true}};
  struct Case {
    const char* name;
    std::vector<Json> thread;
    std::optional<double> agreed;
  };
  const Case cases[] = {
      {"nothing", {msg(kSeller, "hello")}, std::nullopt},
      {"the seller accepts", {msg(kMe, "[[OFFER]]950"), msg(kSeller, "[[ACCEPT]]950")}, 950},
      {"I accept the seller's offer", {msg(kSeller, "[[OFFER]]950"), msg(kMe, "[[ACCEPT]]950")},
       950},
      {"my acceptance on its way", {msg(kSeller, "[[OFFER]]950"), msg(kMe, "[[ACCEPT]]950", pending)},
       std::nullopt},
      {"my acceptance failed", {msg(kSeller, "[[OFFER]]950"), msg(kMe, "[[ACCEPT]]950", failed)},
       std::nullopt},
      {"I accept my own offer", {msg(kMe, "[[OFFER]]900"), msg(kMe, "[[ACCEPT]]900")},
       std::nullopt},
      {"I accept before the offer", {msg(kMe, "[[ACCEPT]]950"), msg(kSeller, "[[OFFER]]950")},
       std::nullopt},
      {"I accept another price", {msg(kSeller, "[[OFFER]]950"), msg(kMe, "[[ACCEPT]]900")},
       std::nullopt},
      {"the newest agreement counts",
       {msg(kSeller, "[[ACCEPT]]900"), msg(kSeller, "[[OFFER]]950"), msg(kMe, "[[ACCEPT]]950")},
       950},
      {"an unanswered acceptance of mine does not undo an agreement",
       {msg(kSeller, "[[ACCEPT]]900"), msg(kMe, "[[ACCEPT]]1000")}, 900},
      {"a marker in lower case", {msg(kSeller, "[[accept]]950")}, std::nullopt},
      {"no sender", {msg(QString(), "[[ACCEPT]]950")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agreedPrice(c.thread, kMe), c.agreed);
  }
}

// Paints a spark line into an image of its own, so that the tests can read single pixels without a
// window.
QImage drawn(std::vector<double> points, QSize size = {100, 40}) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels; without this fill the checks for untouched areas would
  // mean nothing.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  SparkLinePainter(std::make_shared<const std::vector<double>>(std::move(points)),
                   ui::colors::goldSeed)
      .paint(painter, QSizeF(size));
  return image;
}

TEST(SparkLine, PointsOneThenThreeMakeATriangleALineAndADot) {
  // The lowest value lies on the bottom edge and the highest on the top one, so the line falls
  // from y = 40 to y = 0 across 100 pixels, and at x the line is at 40 - 0.4 * x.
  const QImage image = drawn({1, 3});
  const auto alpha = [&](int x, int y) { return qAlpha(image.pixel(x, y)); };
  // The dot at the last point, (100, 0): full colour.
  EXPECT_EQ(QColor(image.pixel(98, 1)).rgb(), ui::colors::goldSeed.rgb());
  EXPECT_EQ(alpha(98, 1), 255);
  // On the line from (0, 40) to (100, 0).
  EXPECT_GE(alpha(50, 19), 100);
  // Below the line: the faint area; above it: nothing.
  EXPECT_GT(alpha(80, 30), 0);
  // At x = 80 the line is at y = 8, which puts this point 22 pixels below it, in the area. The
  // upper limit tells the faint fill from the line itself.
  EXPECT_LT(alpha(80, 30), 60);
  EXPECT_EQ(alpha(20, 10), 0);
  EXPECT_EQ(alpha(5, 2), 0);
}

TEST(SparkLine, EqualPointsDrawAFlatLineAndFewerThanTwoNothing) {
  // Equal values leave no range to scale by, so the line goes to mid height, y = 20 of 40.
  const QImage flat = drawn({2, 2, 2});
  for (int x : {1, 50, 98}) {
    EXPECT_GT(qAlpha(flat.pixel(x, 20)), 100) << x;
    EXPECT_EQ(qAlpha(flat.pixel(x, 30)), 0) << x;  // no area
  }
  EXPECT_EQ(qAlpha(flat.pixel(98, 17)), 0);  // no dot
  const QImage one = drawn({5});
  for (int y = 0; y < 40; ++y) {
    // ASSERT stops at the first painted pixel; EXPECT could report 4000 failures for one fault.
    for (int x = 0; x < 100; ++x) ASSERT_EQ(qAlpha(one.pixel(x, y)), 0);
  }

  // A new painter repaints for another list, even of the same values, or another colour.
  const auto points = std::make_shared<const std::vector<double>>(std::vector<double>{1, 2});
  const SparkLinePainter a(points, ui::colors::goldSeed);
  EXPECT_FALSE(SparkLinePainter(points, ui::colors::goldSeed).shouldRepaint(a));
  // Lists are compared by pointer, not by content. A caller has to hand over a new list to get new
  // values drawn.
  EXPECT_TRUE(SparkLinePainter(std::make_shared<const std::vector<double>>(*points),
                               ui::colors::goldSeed)
                  .shouldRepaint(a));
  EXPECT_TRUE(SparkLinePainter(points, ui::colors::teal).shouldRepaint(a));
}

}  // namespace
}  // namespace mox::screens::exchange
