// How the exchange reads and shows what the node sends: amounts as numbers or text, the order
// card's texts and the actions it offers, the order book's lines, and the spark line drawn on
// an image.

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "exchange/exchange_format.h"
#include "exchange/spark_line.h"
#include "scripted_market.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::exchange {
namespace {

using testing::kMe;
using testing::kSeller;
using testing::order;

constexpr qint64 kNow = 1'800'000'000'000;
constexpr qint64 kHour = 3'600'000;

TEST(ExchangeFormat, AmountsBalancesAndReputation) {
  const Json values = Json::array({999'999, 2'500'000, "2500000", 99'990'000, 150'000'000,
                                   "lots", nullptr});
  const char* want[] = {"0.999999 MOX", "2.50 MOX", "2.50 MOX", "99.99 MOX", "150 MOX",
                        "0.000000 MOX", "0 MOX"};
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(fmtMoxFromSeeds(&values[i]), QString::fromUtf8(want[i])) << values[i];
  }
  EXPECT_EQ(fmtMoxFromSeeds(nullptr), "0 MOX");
  EXPECT_EQ(formatBalance(0), "0.000000 MOX");
  EXPECT_EQ(formatBalance(150'000'000), "150.00 MOX");

  EXPECT_EQ(reputationColor(80), ui::colors::green);
  EXPECT_EQ(reputationColor(79), ui::colors::amber);
  EXPECT_EQ(reputationColor(50), ui::colors::amber);
  EXPECT_EQ(reputationColor(49), ui::colors::red);
  EXPECT_EQ(reputationColor(0), ui::colors::red);

  EXPECT_EQ(plainError("ORDER_NOT_FOUND_OR_CLOSED"), "This order is no longer open");
  EXPECT_EQ(plainError("SOME_NEW_CODE"), "Some new code");
  EXPECT_EQ(plainError("No response from relay"), "No response from relay");
}

TEST(ExchangeFormat, OrderCardTextsAndActions) {
  const QString long25 = QStringLiteral("MOX-0123456789ABCDEFWXYZQ");
  struct Case {
    const char* name;
    Json order;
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
         auto o = order("C", kMe);
         o.erase("status");
         return o;
       }(),
       false, false, true, "Fill Order", "1kg maize flour", false},
      {"own filled order", order("D", kMe, {{"status", "filled"}}), false, false, false,
       "Fill Order", "1kg maize flour", false},
      {"no seller", [] {
         auto o = order("E", kSeller);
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
    EXPECT_EQ(card.description.shown, QString::fromUtf8(c.description));
    EXPECT_EQ(card.description.service, c.service);
  }

  // Seller line, pill, relay chip and expiry.
  auto card = orderCard(order("I", long25, {{"seller_reputation_score", 86.6},
                                            {"source_relay_id", "node_0123456789"},
                                            {"expires_at", kNow + 49 * kHour}}),
                        kMe, kNow);
  EXPECT_EQ(card.seller, "MOX-0123456789...FWXYZQ");
  EXPECT_EQ(card.reputationText, "Rep 87");
  EXPECT_EQ(card.reputationColor, ui::colors::green);
  EXPECT_EQ(card.relay, "↗ node_01234…");
  EXPECT_EQ(card.expiry, "Expires in 2 days");
  card = orderCard(order("J", long25.left(24), {{"source_relay_id", "node_012345678"},
                                                {"expires_at", nullptr}}),
                   kMe, kNow);
  EXPECT_EQ(card.seller, long25.left(24));
  // No score from the node: no pill (not "Rep 0" in red).
  EXPECT_FALSE(card.reputation.has_value());
  EXPECT_EQ(card.relay, "↗ node_012345678");
  EXPECT_EQ(card.expiry, "Expired");
  card = orderCard(order("K", kMe, {{"source_relay_id", ""}}), kMe, kNow);
  EXPECT_EQ(card.seller, "Your order");
  EXPECT_TRUE(card.relay.isEmpty());
  EXPECT_EQ(orderCard(order("L", kSeller, {{"payment_method", "  SEPA, cash  "}}), kMe, kNow)
                .payment,
            "SEPA, cash");
}

TEST(ExchangeFormat, OrderBookLines) {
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
    EXPECT_EQ(line.share, 0);
  }

  const auto fill = fillLine(Json{{"price", 0.5}, {"amount_seeds", 2'000'000}}, kNow);
  EXPECT_EQ(fill.price, "0.50 MOX");
  EXPECT_EQ(fill.amount, "2.00 MOX");
  // The node sends the newest fill first; the chart runs oldest first.
  EXPECT_EQ(pricePoints({Json{{"price", 3}}, Json::object(), Json{{"price", 1}}}),
            (std::vector<double>{1, 0, 3}));
}

QImage drawn(std::vector<double> points, QSize size = {100, 40}) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  SparkLinePainter(std::make_shared<const std::vector<double>>(std::move(points)),
                   ui::colors::goldSeed)
      .paint(painter, QSizeF(size));
  return image;
}

TEST(SparkLine, PointsOneThenThreeMakeATriangleALineAndADot) {
  const QImage image = drawn({1, 3});
  const auto alpha = [&](int x, int y) { return qAlpha(image.pixel(x, y)); };
  // The dot at the last point, (100, 0): full colour.
  EXPECT_EQ(QColor(image.pixel(98, 1)).rgb(), ui::colors::goldSeed.rgb());
  EXPECT_EQ(alpha(98, 1), 255);
  // On the line from (0, 40) to (100, 0).
  EXPECT_GE(alpha(50, 19), 100);
  // Below the line: the faint area; above it: nothing.
  EXPECT_GT(alpha(80, 30), 0);
  EXPECT_LT(alpha(80, 30), 60);
  EXPECT_EQ(alpha(20, 10), 0);
  EXPECT_EQ(alpha(5, 2), 0);
}

TEST(SparkLine, EqualPointsDrawAFlatLineAndFewerThanTwoNothing) {
  const QImage flat = drawn({2, 2, 2});
  for (int x : {1, 50, 98}) {
    EXPECT_GT(qAlpha(flat.pixel(x, 20)), 100) << x;
    EXPECT_EQ(qAlpha(flat.pixel(x, 30)), 0) << x;  // no area
  }
  EXPECT_EQ(qAlpha(flat.pixel(98, 17)), 0);  // no dot
  const QImage one = drawn({5});
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 100; ++x) ASSERT_EQ(qAlpha(one.pixel(x, y)), 0);
  }

  // A new painter repaints for another list, even of the same values, or another colour.
  const auto points = std::make_shared<const std::vector<double>>(std::vector<double>{1, 2});
  const SparkLinePainter a(points, ui::colors::goldSeed);
  EXPECT_FALSE(SparkLinePainter(points, ui::colors::goldSeed).shouldRepaint(a));
  EXPECT_TRUE(SparkLinePainter(std::make_shared<const std::vector<double>>(*points),
                               ui::colors::goldSeed)
                  .shouldRepaint(a));
  EXPECT_TRUE(SparkLinePainter(points, ui::colors::teal).shouldRepaint(a));
}

}  // namespace
}  // namespace mox::screens::exchange
