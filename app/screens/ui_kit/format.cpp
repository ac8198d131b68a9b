/*
 * Turns amounts, prices, times and ids into display text, and typed text back into numbers.
 * Amounts are held as whole seeds, and the fixed-place coin texts pass through coinsFixed(), which
 * works in integers; the compact and scaled forms go through double, as they round heavily anyway.
 * Ages take the current time as an argument instead of reading the clock, so a caller can format
 * many entries against one moment. Dates are shown in the system's local time zone.
 */
#include "ui_kit/format.h"
#include "ui_kit/typed_number.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include <cmath>
#include <cstdlib>

namespace mox::ui::fmt {
namespace {

constexpr qint64 kMinuteMs = 60'000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kDayMs = 24 * kHourMs;

}  // namespace

QString groupDigits(qint64 value);

namespace {

qint64 pow10(int exponent) {
  qint64 value = 1;
  for (int i = 0; i < exponent; ++i) value *= 10;
  return value;
}

// Seeds as coins with `decimals` (0..6) places, computed in integers so that no amount picks up
// a binary rounding error; the last place rounds half away from zero. Whole coins are grouped
// by three ("1,234.50").
QString coinsFixed(qint64 seeds, int decimals) {
  const bool negative = seeds < 0;
  const qint64 magnitude = negative ? -seeds : seeds;
  // A coin is taken as 1,000,000 seeds here, so the 6 must agree with kSeedsPerCoin. For
  // 1,234,565,000 seeds and two places the step is 10,000, the units are 123,457 and the text is
  // "1,234.57".
  const qint64 step = pow10(6 - decimals);
  const qint64 units = (magnitude + step / 2) / step;
  const qint64 perCoin = pow10(decimals);
  QString result = groupDigits(units / perCoin);
  if (decimals > 0) {
    // The padding keeps leading zeros of the fraction: 105 units at two places are "1.05", not
    // "1.5".
    result += '.' + QString::number(units % perCoin).rightJustified(decimals, '0');
  }
  // An amount that rounds to zero loses its sign: -4,000 seeds at two places read "0.00".
  return negative && units != 0 ? '-' + result : result;
}

QString fixed(double value, int decimals) {
  return QString::number(value, 'f', decimals);
}

QString plural(qint64 count, const char* unit) {
  return QString::number(count) + ' ' + QString::fromUtf8(unit) + (count == 1 ? "" : "s") +
         QStringLiteral(" ago");
}

}  // namespace

// Rounds instead of truncating, because a decimal such as 0.1 has no exact binary form and its
// product may fall just short of a whole seed. The result must fit in qint64, which typedSeeds()
// checks before calling.
qint64 seedsFromCoins(double coins) {
  return static_cast<qint64>(std::round(coins * static_cast<double>(kSeedsPerCoin)));
}

double coinsFromSeeds(qint64 seeds) {
  return static_cast<double>(seeds) / static_cast<double>(kSeedsPerCoin);
}

// Works on the magnitude and drops the sign, so coinsFixed() adds its own.
QString groupDigits(qint64 value) {
  const QString digits = QString::number(value < 0 ? -value : value);
  QString out;
  for (int i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // "1234567" gets one at index 1 and at index 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits.at(i);
  }
  return out;
}

QString seedCount(qint64 seeds) {
  return groupDigits(seeds) + QStringLiteral(" Seeds");
}

// Negative amounts read as zero. Below one coin all six places are shown, so that small amounts
// stay visible: 1,500,000 seeds give "1.50" and 1,500 give "0.001500".
QString coinFigure(qint64 seeds) {
  if (seeds < 0) seeds = 0;
  return coinsFixed(seeds, seeds >= kSeedsPerCoin ? 2 : 6);
}

QString moxAmount(qint64 seeds) {
  return coinFigure(seeds) + QStringLiteral(" MOX");
}

QString moxTwoDecimals(qint64 seeds) {
  return coinsFixed(seeds, 2) + QStringLiteral(" MOX");
}

QString seedCountPlain(qint64 seeds) {
  return QString::number(seeds) + QStringLiteral(" Seeds");
}

QString moxSixDecimals(qint64 seeds) {
  return coinsFixed(seeds, 6) + QStringLiteral(" MOX");
}

QString moxOrSeeds(qint64 seeds) {
  if (seeds >= kSeedsPerCoin) return moxTwoDecimals(seeds);
  return QString::number(seeds) + QStringLiteral(" seeds");
}

// Decimals appear only when there is a fraction: 2,000,000 seeds give "2 MOX" and 2,500,000 give
// "2.500000 MOX".
QString moxWholeOrSix(qint64 seeds) {
  return coinsFixed(seeds, seeds % kSeedsPerCoin == 0 ? 0 : 6) + QStringLiteral(" MOX");
}

QString moxFull(qint64 seeds) {
  if (seeds == 0) return QStringLiteral("0 MOX");
  return coinsFixed(seeds, seeds >= kSeedsPerCoin ? 0 : 6) + QStringLiteral(" MOX");
}

QString moxTiered(qint64 seeds) {
  // Precision falls as the amount grows: six places below one coin, two below a hundred, none from
  // there on.
  const int decimals = seeds >= 100 * kSeedsPerCoin ? 0 : seeds >= kSeedsPerCoin ? 2 : 6;
  return coinsFixed(seeds, decimals) + QStringLiteral(" MOX");
}

QString coinSignTwoDecimals(qint64 seeds) {
  return QStringLiteral("⟡ ") + coinsFixed(seeds, 2);
}

// Goes through whole seeds, so the last place rounds by the same integer rule as other amounts.
QString moxCoinsTwoDecimals(double coins) {
  return coinsFixed(seedsFromCoins(coins), 2) + QStringLiteral(" MOX");
}

QString moxCompact(qint64 seeds) {
  const double coins = coinsFromSeeds(seeds);
  // Trailing zeros go before the suffix: 1,250,000 coins become "1.250" and then "1.25M".
  if (coins >= 1'000'000) return trimZeros(fixed(coins / 1'000'000, 3)) + 'M';
  if (coins >= 1'000) return trimZeros(fixed(coins / 1'000, 2)) + 'K';
  if (coins >= 1) return fixed(coins, 0);
  if (seeds == 0) return QStringLiteral("0");
  return fixed(coins, 4);
}

// An absent amount gives a dash, which keeps "not known" apart from a known zero, "0 MOX".
QString moxScaled(std::optional<qint64> seeds) {
  if (!seeds) return QStringLiteral("—");
  const double coins = coinsFromSeeds(*seeds);
  if (coins >= 1e9) return fixed(coins / 1e9, 2) + QStringLiteral("B MOX");
  if (coins >= 1e6) return fixed(coins / 1e6, 2) + QStringLiteral("M MOX");
  if (coins >= 1e3) return fixed(coins / 1e3, 2) + QStringLiteral("K MOX");
  if (coins >= 1) return fixed(coins, 2) + QStringLiteral(" MOX");
  if (coins > 0) return fixed(coins, 4) + QStringLiteral(" MOX");
  return QStringLiteral("0 MOX");
}

QString priceFigure(double price) {
  if (std::isfinite(price) && price == std::trunc(price)) {
    // Whole prices are written as integers because the 'g' format below may switch to an exponent.
    // Under 9e15 the value fits in qint64 and the cast is exact.
    if (std::fabs(price) < 9e15) return QString::number(static_cast<qint64>(price));
    return QString::number(price, 'f', 0);
  }
  return QString::number(price, 'g', QLocale::FloatingPointShortest);
}

QString pricePerCoin(double price) {
  return priceFigure(price) + QStringLiteral(" / MOX");
}

QString percent(double fraction) {
  const double value = fraction * 100;
  // A small positive share must not read as nothing: 0.00005 gives "<0.01%", while an exact zero
  // gives "0.00%".
  if (value > 0 && value < 0.01) return QStringLiteral("<0.01%");
  return fixed(value, 2) + '%';
}

QString trimZeros(const QString& text) {
  // Without a decimal point the zeros are significant: "100" must not become "1".
  if (!text.contains('.')) return text;
  QString out = text;
  while (out.endsWith('0')) out.chop(1);
  // "2.000" has become "2." by now and loses the point too.
  if (out.endsWith('.')) out.chop(1);
  return out;
}

std::optional<double> typedNumber(const QString& text) {
  // Commas are accepted only as proper thousands separators: "1,234.5" passes and "12,34" does
  // not. "5.", ".5" and exponents pass as well.
  static const QRegularExpression number(QStringLiteral(
      "^[+-]?((\\d{1,3}(,\\d{3})+|\\d+)(\\.\\d*)?|\\.\\d+)([eE][+-]?\\d+)?$"));
  QString trimmed = text.trimmed();
  if (!number.match(trimmed).hasMatch()) return std::nullopt;
  trimmed.remove(QLatin1Char(','));
  bool ok = false;
  const double value = trimmed.toDouble(&ok);
  // The pattern lets through numbers too large for a double, such as "1e999"; they are refused
  // here.
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<qint64> typedSeeds(const QString& text) {
  const auto coins = typedNumber(text);
  // The qint64 limit is about 9.22e18, and converting a larger double to it is undefined, so the
  // size is checked first.
  if (!coins || std::fabs(*coins) * static_cast<double>(kSeedsPerCoin) >= 9.2e18) {
    return std::nullopt;
  }
  return seedsFromCoins(*coins);
}

QString ageShort(qint64 thenMs, qint64 nowMs) {
  const qint64 d = nowMs - thenMs;
  // A time in the future gives a negative age and also lands here.
  if (d < kMinuteMs) return QStringLiteral("just now");
  return ageShortFromZero(thenMs, nowMs);
}

QString ageShortFromZero(qint64 thenMs, qint64 nowMs) {
  // A future time counts as now and reads "0m ago". The divisions below round down, so 90 minutes
  // are "1h ago".
  const qint64 d = std::max<qint64>(0, nowMs - thenMs);
  if (d < kHourMs) return QString::number(d / kMinuteMs) + QStringLiteral("m ago");
  if (d < kDayMs) return QString::number(d / kHourMs) + QStringLiteral("h ago");
  return QString::number(d / kDayMs) + QStringLiteral("d ago");
}

QString ageLong(qint64 thenMs, qint64 nowMs) {
  const qint64 d = nowMs - thenMs;
  if (d < kMinuteMs) return QStringLiteral("just now");
  if (d < kHourMs) return plural(d / kMinuteMs, "minute");
  if (d < kDayMs) return plural(d / kHourMs, "hour");
  const qint64 days = d / kDayMs;
  // This goes by elapsed time, not the calendar: anything from 24 up to 48 hours ago is
  // "yesterday".
  if (days == 1) return QStringLiteral("yesterday");
  if (days < 30) return plural(days, "day");
  return exactDate(thenMs);
}

QString exactDate(qint64 ms) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  return QString::number(at.date().year()) + at.toString(QStringLiteral("-MM-dd HH:mm:ss"));
}

QString calendarDay(qint64 ms) {
  const QDate day = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date();
  return QString::number(day.year()) + day.toString(QStringLiteral("-MM-dd"));
}

QString dayMonthYear(const QDate& date) {
  // Fixed English names: the date must read the same whatever the system's language.
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Must come before the table lookup: an invalid date has month 0, which would index before the
  // first name.
  if (!date.isValid()) return {};
  return QString::number(date.day()) + ' ' + QString::fromLatin1(months[date.month() - 1]) + ' ' +
         QString::number(date.year());
}

QString ageSeconds(std::optional<qint64> thenMs, qint64 nowMs) {
  if (!thenMs) return {};
  const qint64 d = nowMs - *thenMs;
  const qint64 seconds = d / 1000;
  if (seconds < 5) return QStringLiteral("just now");
  // Minutes are the largest unit here, so two hours read "120m ago".
  if (seconds > 59) return QString::number(d / kMinuteMs) + QStringLiteral("m ago");
  return QString::number(seconds) + QStringLiteral("s ago");
}

QString timeLeft(qint64 endMs, qint64 nowMs) {
  const qint64 left = endMs - nowMs;
  if (left <= 0) return QStringLiteral("Expired");
  // Whole units are rounded down: 47 hours left read "1 day", and less than an hour reads "0 hrs".
  const qint64 days = left / kDayMs;
  if (days < 1) {
    const qint64 hours = left / kHourMs;
    return QString::number(hours) + (hours == 1 ? QStringLiteral(" hr") : QStringLiteral(" hrs"));
  }
  return QString::number(days) + (days == 1 ? QStringLiteral(" day") : QStringLiteral(" days"));
}

QString timeOrDayMonth(qint64 ms, qint64 nowMs) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs).toLocalTime().date();
  if (at.date().day() == today.day() && at.date().month() == today.month()) {
    return at.toString(QStringLiteral("HH:mm"));
  }
  return QStringLiteral("%1/%2").arg(at.date().day()).arg(at.date().month());
}

QString dayMonthTime(qint64 ms) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  // The day comes before the month, both without padding, while the time is padded: 5 March at
  // 09:07 gives "5/3 09:07".
  return QStringLiteral("%1/%2 ").arg(at.date().day()).arg(at.date().month()) +
         at.toString(QStringLiteral("HH:mm"));
}

QString timeOrDayMonthTime(qint64 ms, qint64 nowMs) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  const QDate today = QDateTime::fromMSecsSinceEpoch(nowMs).toLocalTime().date();
  // Compares full local dates, so the same day and month of another year still shows its date.
  if (at.date() == today) return at.toString(QStringLiteral("HH:mm"));
  return dayMonthTime(ms);
}

QString dayMonthYearNumeric(qint64 ms) {
  const QDate day = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date();
  return QStringLiteral("%1/%2/%3").arg(day.day()).arg(day.month()).arg(day.year());
}

QString lastUpdated(std::optional<qint64> thenMs, qint64 nowMs) {
  if (!thenMs) return {};
  const qint64 d = nowMs - *thenMs;
  const QString prefix = QStringLiteral("Last updated: ");
  if (d < kMinuteMs) return prefix + QStringLiteral("just now");
  if (d < kHourMs) return prefix + plural(d / kMinuteMs, "minute");
  // Hours do not roll over into days: 49 hours read "49 hours ago".
  return prefix + plural(d / kHourMs, "hour");
}

// maxLength only decides whether to shorten; the result's length comes from head, ellipsis and
// tail. idPicker() leaves 28 characters alone and turns any longer id into 14 + 1 + 8 = 23.
QString shortenMiddle(const QString& text, int maxLength, int head, int tail,
                      const QString& ellipsis) {
  if (text.size() <= maxLength) return text;
  return text.left(head) + ellipsis + text.right(tail);
}

QString shortenEnd(const QString& text, int maxLength) {
  if (text.size() <= maxLength) return text;
  // The ellipsis comes on top of the limit, so a shortened text has maxLength + 1 characters.
  return text.left(maxLength) + QStringLiteral("…");
}

QString idHub(const QString& id) {
  return shortenMiddle(id, 18, 12, 6);
}
QString idForum(const QString& id) {
  return shortenMiddle(id, 18, 11, 5);
}
QString idGroup(const QString& id) {
  return shortenMiddle(id, 8, 4, 4);
}
QString idLock(const QString& id) {
  return shortenEnd(id, 10);
}
QString idPicker(const QString& id) {
  return shortenMiddle(id, 28, 14, 8);
}
// An odd limit rounds down: 9 keeps four characters at each end.
QString idHalves(const QString& id, int limit) {
  return shortenMiddle(id, limit, limit / 2, limit / 2);
}
QString idCompletion(const QString& id) {
  return shortenMiddle(id, 24, 12, 6, QStringLiteral("..."));
}
QString idExchange(const QString& id) {
  return shortenMiddle(id, 24, 14, 6, QStringLiteral("..."));
}
QString relayExchange(const QString& id) {
  // With a tail of 0 the text ends in the ellipsis after its first ten characters.
  return shortenMiddle(id, 14, 10, 0);
}
QString idPayer(const QString& id) {
  return shortenMiddle(id, 16, 10, 4);
}

}  // namespace mox::ui::fmt
