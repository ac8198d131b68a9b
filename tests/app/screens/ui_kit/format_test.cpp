// The formatter library: each screen's own rule for coins, ages and shortened IDs, at the
// boundaries where those rules differ.

#include <QDateTime>

#include <gtest/gtest.h>

#include "ui_kit/format.h"
#include "ui_kit/typed_number.h"
#include "ui_kit/node_words.h"

namespace mox::ui::fmt {
namespace {

constexpr qint64 kSecond = 1000;
constexpr qint64 kMinute = 60 * kSecond;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;
constexpr qint64 kNow = 1'800'000'000'000;

TEST(Format, CoinTexts) {
  struct Row {
    QString got;
    const char* want;
  };
  const Row rows[] = {
      {moxAmount(12'500'000), "12.50 MOX"},
      {moxAmount(500'000), "0.500000 MOX"},
      {moxAmount(0), "0.000000 MOX"},
      {moxAmount(-5), "0.000000 MOX"},
      // Exactly one coin switches to two decimals; one seed is still visible.
      {moxAmount(1'000'000), "1.00 MOX"},
      {moxAmount(1), "0.000001 MOX"},
      // Rounded half away from zero at the last place shown.
      {moxAmount(1'005'000), "1.01 MOX"},
      // A negotiated price is money of the parties' own for one coin: no coin decimals, no
      // grouping, the figure as typed.
      {pricePerCoin(900), "900 / MOX"},
      {pricePerCoin(950.5), "950.5 / MOX"},
      {pricePerCoin(12500), "12500 / MOX"},
      {priceFigure(0.1), "0.1"},
      {moxSixDecimals(2'000'000), "2.000000 MOX"},
      {moxWholeOrSix(2'000'000), "2 MOX"},
      {moxWholeOrSix(1'500'000), "1.500000 MOX"},
      // Whole coins grouped by three.
      {moxAmount(1'234'500'000), "1,234.50 MOX"},
      {coinFigure(12'345'678'900'000), "12,345,678.90"},
      {moxTwoDecimals(-1'005'000'000), "-1,005.00 MOX"},
      {moxWholeOrSix(1'000'000'000), "1,000 MOX"},
      {moxTiered(150'000'000'000), "150,000 MOX"},
      {moxCoinsTwoDecimals(1010), "1,010.00 MOX"},
      {coinSignTwoDecimals(2'500'000'000), "⟡ 2,500.00"},
      {moxFull(50'000'000'000'000), "50,000,000 MOX"},
      {moxFull(250'000), "0.250000 MOX"},
      {moxFull(0), "0 MOX"},
      // Exchange orders: whole coins from 100 up, two decimals from 1, else six.
      {moxTiered(999'999), "0.999999 MOX"},
      {moxTiered(2'500'000), "2.50 MOX"},
      {moxTiered(99'990'000), "99.99 MOX"},
      {moxTiered(150'000'000), "150 MOX"},
      {moxTiered(0), "0.000000 MOX"},
      {moxCoinsTwoDecimals(0.5), "0.50 MOX"},
      {moxCoinsTwoDecimals(950), "950.00 MOX"},
      {moxCompact(30'000'000'000'000), "30M"},
      {moxCompact(12'500'000'000), "12.5K"},
      {moxCompact(250'000'000), "250"},
      {moxCompact(500'000), "0.5000"},
      {moxCompact(0), "0"},
      {moxScaled(2'500'000'000'000'000), "2.50B MOX"},
      {moxScaled(2'500'000'000'000), "2.50M MOX"},
      {moxScaled(12'500'000'000), "12.50K MOX"},
      {moxScaled(12'500'000), "12.50 MOX"},
      {moxScaled(5'000), "0.0050 MOX"},
      {moxScaled(0), "0 MOX"},
      {moxScaled(std::nullopt), "—"},
      {seedCount(1'234'567), "1,234,567 Seeds"},
      {seedCount(-1'500'000), "1,500,000 Seeds"},
      {groupDigits(999), "999"},
      {percent(0.125), "12.50%"},
      {percent(0.00001), "<0.01%"},
      {percent(0), "0.00%"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, QString::fromUtf8(row.want));
  EXPECT_EQ(seedsFromCoins(12.5), 12'500'000);
  EXPECT_EQ(seedsFromCoins(0.0000006), 1);
  EXPECT_EQ(seedsFromCoins(0.0000004), 0);
}

// What a citizen types into a coin or price field reads back as the figures above write it.
TEST(Format, TypedAmounts) {
  struct Row {
    const char* typed;
    std::optional<qint64> seeds;  // nothing: refused
  };
  const Row rows[] = {
      {"1,000", 1'000'000'000},
      {"1,000.5", 1'000'500'000},
      {"1000", 1'000'000'000},
      {" 12,345,678.25 ", 12'345'678'250'000},
      {".5", 500'000},
      {"1e2", 100'000'000},
      // Grouping other than the formatter's: a group of two or four, a leading comma, or the
      // comma as the decimal mark.
      {"1,00", std::nullopt},
      {"1,0000", std::nullopt},
      {"10,00,000", std::nullopt},
      {",5", std::nullopt},
      {"1.000,5", std::nullopt},
      {"1,5", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"abc", std::nullopt},
      {"12 MOX", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e300", std::nullopt},  // beyond a seed count
      // A sign is read; the callers refuse what they cannot take.
      {"-1,000", -1'000'000'000},
      // Decimals below the seed round to it, half away from zero.
      {"12.3456789", 12'345'679},
      {"0.0000004", 0},
      {"0.0000005", 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(typedSeeds(QString::fromUtf8(row.typed)), row.seeds) << '"' << row.typed << '"';
  }
  // Every figure the formatter writes reads back as its seeds.
  for (qint64 seeds : {1'234'500'000LL, 12'345'678'900'000LL, 500'000LL, 1LL}) {
    EXPECT_EQ(typedSeeds(coinFigure(seeds)), seeds) << coinFigure(seeds).toStdString();
  }
  // A price is any finite number, also beyond what seeds carry.
  EXPECT_EQ(typedNumber("1,000,000,000,000,000"), 1e15);
  EXPECT_EQ(typedNumber("1e999"), std::nullopt);
}

TEST(Format, Ages) {
  struct Row {
    QString got;
    const char* want;
  };
  const Row rows[] = {
      {ageShort(kNow - 59 * kSecond, kNow), "just now"},
      {ageShort(kNow - 60 * kSecond, kNow), "1m ago"},
      {ageShort(kNow - 3599 * kSecond, kNow), "59m ago"},
      {ageShort(kNow - kHour, kNow), "1h ago"},
      {ageShort(kNow - 24 * kHour + kMinute, kNow), "23h ago"},
      {ageShort(kNow - kDay, kNow), "1d ago"},
      {ageShort(kNow + 5 * kMinute, kNow), "just now"},
      {ageShortFromZero(kNow - 30 * kSecond, kNow), "0m ago"},
      {ageShortFromZero(kNow - 3 * kDay, kNow), "3d ago"},
      {ageLong(kNow - 90 * kSecond, kNow), "1 minute ago"},
      {ageLong(kNow - 5 * kMinute, kNow), "5 minutes ago"},
      {ageLong(kNow - kHour, kNow), "1 hour ago"},
      {ageLong(kNow - 36 * kHour, kNow), "yesterday"},
      {ageLong(kNow - 29 * kDay, kNow), "29 days ago"},
      {ageSeconds(kNow - 4 * kSecond, kNow), "just now"},
      {ageSeconds(kNow - 42 * kSecond, kNow), "42s ago"},
      {ageSeconds(kNow - 75 * kMinute, kNow), "75m ago"},
      {ageSeconds(std::nullopt, kNow), ""},
      {lastUpdated(kNow - 10 * kSecond, kNow), "Last updated: just now"},
      {lastUpdated(kNow - kMinute, kNow), "Last updated: 1 minute ago"},
      {lastUpdated(kNow - 59 * kMinute, kNow), "Last updated: 59 minutes ago"},
      {lastUpdated(kNow - kHour, kNow), "Last updated: 1 hour ago"},
      {lastUpdated(kNow - 5 * kHour, kNow), "Last updated: 5 hours ago"},
      {timeLeft(kNow, kNow), "Expired"},
      {timeLeft(kNow - kHour, kNow), "Expired"},
      {timeLeft(kNow + 30 * kMinute, kNow), "0 hrs"},
      {timeLeft(kNow + 90 * kMinute, kNow), "1 hr"},
      {timeLeft(kNow + kDay - 1, kNow), "23 hrs"},
      {timeLeft(kNow + 25 * kHour, kNow), "1 day"},
      {timeLeft(kNow + 49 * kHour, kNow), "2 days"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, QString::fromUtf8(row.want));

  // From 30 days on: the exact local date, the year unpadded, every other part two digits.
  const QDateTime at(QDate(2026, 3, 5), QTime(9, 7, 2));
  const qint64 then = at.toMSecsSinceEpoch();
  EXPECT_EQ(ageLong(then, then + 45 * kDay), "2026-03-05 09:07:02");

  // Fills: the time on the same day and month, whatever the year; else day and month.
  const qint64 later = QDateTime(QDate(2026, 3, 5), QTime(21, 40)).toMSecsSinceEpoch();
  EXPECT_EQ(timeOrDayMonth(then, later), "09:07");
  EXPECT_EQ(timeOrDayMonth(QDateTime(QDate(2024, 3, 5), QTime(9, 5)).toMSecsSinceEpoch(), later),
            "09:05");
  EXPECT_EQ(timeOrDayMonth(then, later + kDay), "5/3");
  // A moment on any day: day and month, then the time; the chat drops the day on the day itself.
  EXPECT_EQ(dayMonthTime(then), "5/3 09:07");
  EXPECT_EQ(dayMonthTime(QDateTime(QDate(2026, 12, 18), QTime(23, 5)).toMSecsSinceEpoch()),
            "18/12 23:05");
  EXPECT_EQ(timeOrDayMonthTime(then, later), "09:07");
  EXPECT_EQ(timeOrDayMonthTime(then, later + kDay), "5/3 09:07");
  const QDate epoch = QDateTime::fromMSecsSinceEpoch(0).toLocalTime().date();
  EXPECT_EQ(timeOrDayMonth(0, later), QStringLiteral("%1/%2").arg(epoch.day()).arg(epoch.month()));
}

TEST(Format, ShortenedIds) {
  const QString id = QStringLiteral("MOX-0123456789ABCDEF");  // 20 characters
  struct Row {
    QString got;
    const char* want;
  };
  const Row rows[] = {
      {idHub(id), "MOX-01234567…ABCDEF"},
      {idHub(id.left(18)), "MOX-0123456789ABCD"},
      {idForum(id), "MOX-0123456…BCDEF"},
      {idGroup(QStringLiteral("GRP-1700000000000")), "GRP-…0000"},
      {idLock(id), "MOX-012345…"},
      {idLock(QStringLiteral("MOX-012345")), "MOX-012345"},
      {idPicker(id + QStringLiteral("0123456789")), "MOX-0123456789…23456789"},
      {idPicker(id), "MOX-0123456789ABCDEF"},
      {idHalves(id, 20), "MOX-0123456789ABCDEF"},
      {idHalves(id + QStringLiteral("0123"), 20), "MOX-012345…ABCDEF0123"},
      {idCompletion(id + QStringLiteral("XYZXY")), "MOX-01234567...FXYZXY"},
      {idPayer(id), "MOX-012345…CDEF"},
      {idExchange(id + QStringLiteral("XYZXY")), "MOX-0123456789...FXYZXY"},
      {idExchange(id + QStringLiteral("WXYZ")), "MOX-0123456789ABCDEFWXYZ"},
      {relayExchange(QStringLiteral("node_0123456789")), "node_01234…"},
      {relayExchange(QStringLiteral("node_012345678")), "node_012345678"},
      {relayExchange(QString()), ""},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, QString::fromUtf8(row.want));
}

// A node's refusal codes read in words wherever they are shown; a text that is already words
// passes as it is, and a code this version does not know still never shows raw.
TEST(Format, NodeCodesInPlainWords) {
  struct Row {
    const char* code;
    const char* want;
  };
  const Row rows[] = {
      {"ENCLAVE_NOT_ACTIVE",
       "The Enclave is not open on this node yet: posts and replies are switched off."},
      {"SIGNATURE_REQUIRED", "The node has not confirmed who you are yet. Try again in a moment."},
      {"INSUFFICIENT_BALANCE", "Not enough MOX in your wallet."},
      {"SOME_NEW_CODE", "Some new code"},
      {"No response from relay", "No response from relay"},
      {"database is locked", "database is locked"},
      {"", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ui::nodeWords(QString::fromUtf8(row.code)), QString::fromUtf8(row.want)) << row.code;
  }
  EXPECT_TRUE(ui::isNodeCode(QStringLiteral("NOT_A_MEMBER")));
  EXPECT_FALSE(ui::isNodeCode(QStringLiteral("COOLDOWN")));  // no underscore: could be a word
  EXPECT_FALSE(ui::isNodeCode(QStringLiteral("Not enrolled")));
}

}  // namespace
}  // namespace mox::ui::fmt
