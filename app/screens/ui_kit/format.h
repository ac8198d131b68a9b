#pragma once
// Texts that several screens show: coin amounts, seed counts, ages and shortened IDs. Screens do
// not agree on one rule for each (a history row and a receive row write the same amount
// differently, the forum shortens an ID more than the hub), so each rule has its own name here
// and a screen picks the one it draws with. Pure functions: `nowMs` is passed in.

#include <QDate>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace mox::ui::fmt {

constexpr qint64 kSeedsPerCoin = 1'000'000;

// ---- coins and seeds

// A typed coin amount in seeds: × 1,000,000, rounded half away from zero.
qint64 seedsFromCoins(double coins);
double coinsFromSeeds(qint64 seeds);

// "1,500,000": the absolute value with a comma between groups of three digits.
QString groupDigits(qint64 value);
// "1,500,000 Seeds".
QString seedCount(qint64 seeds);

// Coin amounts group their whole coins by three ("1,234.50 MOX"), as the seed counts do, with
// the point and comma of the English the screens are written in.

// Send, history, banners: 2 decimals from 1 coin up, else 6; a negative amount reads as 0.
// 12,500,000 → "12.50 MOX"; 500,000 → "0.500000 MOX"; 0 → "0.000000 MOX".
QString moxAmount(qint64 seeds);
// The number of moxAmount without its unit: "1,234.50", "0.500000".
QString coinFigure(qint64 seeds);
// A restored wallet: always 2 decimals ("2.75 MOX").
QString moxTwoDecimals(qint64 seeds);
// "2750000 Seeds": the count as it is, without separators.
QString seedCountPlain(qint64 seeds);
// Completion and share texts: always 6 decimals ("2.000000 MOX").
QString moxSixDecimals(qint64 seeds);
// Receive history rows: no decimals on whole coins, else 6 ("2 MOX", "1.500000 MOX").
QString moxWholeOrSix(qint64 seeds);
// Vault search results: 2 decimals from 1 coin up, else the plain seed count ("2.00 MOX",
// "250000 seeds").
QString moxOrSeeds(qint64 seeds);
// Economy totals: no decimals from 1 coin up, else 6; none at all ("0 MOX") ("50,000,000 MOX").
QString moxFull(qint64 seeds);
// Exchange orders: no decimals from 100 coins up, 2 from 1 coin, else 6 ("150 MOX",
// "2.50 MOX", "0.999999 MOX").
QString moxTiered(qint64 seeds);
// Order book prices and amounts, from a number of coins: always 2 decimals ("0.50 MOX").
QString moxCoinsTwoDecimals(double coins);
// Justice cards: the coin sign and always 2 decimals ("⟡ 1.50").
QString coinSignTwoDecimals(qint64 seeds);
// Economy pool columns, without unit: "30M", "12.5K", "250", "0.5000", "0".
QString moxCompact(qint64 seeds);
// Node statistics: "2.50B MOX", "2.50M MOX", "12.50K MOX", "12.50 MOX", "0.0050 MOX", "0 MOX";
// no value gives "—".
QString moxScaled(std::optional<qint64> seeds);
// Exchange negotiation: a price in the parties' own money for one coin (no currency travels
// with it, so none is shown, nor any grouping): a whole number without a point ("950"), any
// other as the shortest text that reads back the same ("950.5"). The chat's price marks carry
// the same text.
QString priceFigure(double price);
// "950 / MOX".
QString pricePerCoin(double price);
// "12.50%", "<0.01%" for a fraction above 0 that would round to nothing.
QString percent(double fraction);
// Drops trailing zeros (and a trailing point) of a fixed-point text: "12.50" → "12.5".
QString trimZeros(const QString& fixed);

// ---- ages (timestamps and now in ms since the epoch)

// Hub, forum, conversation: "just now" under 60 s (and in the future), "5m ago", "3h ago",
// "2d ago".
QString ageShort(qint64 thenMs, qint64 nowMs);
// Contacts and receive history: as ageShort but under a minute reads "0m ago".
QString ageShortFromZero(qint64 thenMs, qint64 nowMs);
// Transaction history: "just now", "1 minute ago", "5 minutes ago", "1 hour ago", "yesterday",
// "12 days ago", and the exact local date from 30 days on.
QString ageLong(qint64 thenMs, qint64 nowMs);
// "2026-03-05 09:07:02" in local time; the year unpadded.
QString exactDate(qint64 ms);
// "2026-03-05": the local calendar day.
QString calendarDay(qint64 ms);
// "5 Mar 2031": the day without a leading zero, the English month abbreviation, the year.
QString dayMonthYear(const QDate& date);
// Node status: "just now" under 5 s, "42s ago", then whole minutes "75m ago"; no time gives "".
QString ageSeconds(std::optional<qint64> thenMs, qint64 nowMs);
// Time left until `endMs`: "Expired" once it has come; under a day whole hours ("0 hrs",
// "1 hr", "23 hrs"), else whole days ("1 day", "6 days").
QString timeLeft(qint64 endMs, qint64 nowMs);
// Exchange fills: "09:05" (local time) on the same day and month as now, whatever the year;
// else day and month without leading zeros, "5/3".
QString timeOrDayMonth(qint64 ms, qint64 nowMs);
// "5/3 09:07": local day and month without leading zeros, then the time.
QString dayMonthTime(qint64 ms);
// Exchange chat: "09:07" (local time) on today's date; any other day as dayMonthTime.
QString timeOrDayMonthTime(qint64 ms, qint64 nowMs);
// Exchange fill cards: the local calendar day as day, month and year without leading zeros,
// "5/3/2026".
QString dayMonthYearNumeric(qint64 ms);
// Node pool: "Last updated: just now" … "Last updated: 3 hours ago"; no time gives "".
QString lastUpdated(std::optional<qint64> thenMs, qint64 nowMs);

// ---- shortened IDs

// Text of at most `maxLength` characters unchanged; else its first `head` characters,
// `ellipsis` and its last `tail`.
QString shortenMiddle(const QString& text, int maxLength, int head, int tail,
                      const QString& ellipsis = QStringLiteral("…"));
// Text of at most `maxLength` characters unchanged; else its first `maxLength` and "…".
QString shortenEnd(const QString& text, int maxLength);

// Hub, contacts, conversation, banners: over 18 → 12 … 6.
QString idHub(const QString& id);
// Forum thread page: over 18 → 11 … 5.
QString idForum(const QString& id);
// Group channel: over 8 → 4 … 4.
QString idGroup(const QString& id);
// Lock overlay: over 10 → first 10 and "…".
QString idLock(const QString& id);
// Contact picker and receive screen: over 28 → 14 … 8.
QString idPicker(const QString& id);
// Transaction history (`limit` 20 for counterparts, 28 for relay ids): half and half.
QString idHalves(const QString& id, int limit);
// Send completion "To": over 24 → 12 "..." 6 (three dots).
QString idCompletion(const QString& id);
// Exchange cards: over 24 → 14 "..." 6 (three dots).
QString idExchange(const QString& id);
// Exchange relay chips: over 14 → first 10 and "…".
QString relayExchange(const QString& id);
// Payer in the receive snack bar: over 16 → 10 … 4.
QString idPayer(const QString& id);

}  // namespace mox::ui::fmt
