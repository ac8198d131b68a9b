/*
 * Turns the node's JSON records for vaults and councils into the strings, chip tones and yes/no
 * answers that the pages show. Fields are read mostly through whole() and text(), so the functions
 * built on them branch on plain values; where a missing field must differ from a mistyped one,
 * json::find looks at it first. The current time is passed in rather than read from a clock, so
 * equal inputs give equal answers.
 */
#include "recovery/vault_format.h"

#include <QDateTime>
#include <QRegularExpression>

#include <cmath>

#include "ui_kit/format.h"

namespace mox::screens::vault {

namespace {
constexpr qint64 kDaySeconds = 86'400;
constexpr int kIdPrefix = 8;
constexpr int kClaimantWhole = 20;
constexpr int kClaimantCut = 14;

// Record times are in seconds while calendarDay() is handed milliseconds; both callers pass only
// values above 0.
QString day(qint64 seconds) {
  return ui::fmt::calendarDay(seconds * 1000);
}
}  // namespace

qint64 whole(const Json& record, const char* key) {
  // Tried first because a double holds integers exactly only up to 2^53, and a larger seed count
  // would lose its last digits.
  if (const auto exact = json::optInt(record, key)) return *exact;
  const auto number = json::optDouble(record, key);
  if (!number || !std::isfinite(*number)) return 0;
  const double cut = std::trunc(*number);
  // Casting a double outside the qint64 range is undefined. The limit sits just under 2^63 (about
  // 9.22e18), and a value at or beyond it counts as 0.
  if (cut >= 9.2e18 || cut <= -9.2e18) return 0;
  return static_cast<qint64>(cut);
}

QString text(const Json& record, const char* key) {
  const Json* value = json::find(record, key);
  if (!value || !value->is_string()) return {};
  return QString::fromStdString(value->get<std::string>());
}

bool succeeded(const Json& reply) {
  const Json* success = json::find(reply, "success");
  return success && success->is_boolean() && success->get<bool>();
}

QString formatMox(qint64 seeds) {
  return ui::fmt::moxAmount(seeds);
}

QString formatMoxSeeds(qint64 seeds) {
  return ui::fmt::moxOrSeeds(seeds);
}

Chip statusChip(const Json& vault) {
  // Missing or null shows a dash. A status that is not text passes this test, reads as empty and
  // ends as a grey chip with no words.
  const Json* status = json::find(vault, "status");
  if (!status || status->is_null()) return {QStringLiteral("—"), Tone::grey};
  const QString s = text(vault, "status");
  if (s == QLatin1String("locked")) return {QStringLiteral("Locked"), Tone::gold};
  if (s == QLatin1String("published")) return {QStringLiteral("Published"), Tone::blue};
  if (s == QLatin1String("claimed")) return {QStringLiteral("Claimed"), Tone::green};
  if (s == QLatin1String("cancelled")) return {QStringLiteral("Cancelled"), Tone::grey};
  return {s, Tone::grey};
}

bool agedOut(const Json& vault, qint64 nowSeconds) {
  if (text(vault, "status") != QLatin1String("cancelled")) return false;
  const Json* cancelled = json::find(vault, "cancelled_at");
  // Only a missing or null cancellation time falls back to the creation time. One that is present
  // but not a number reads as 0, and the vault stays shown.
  const qint64 at = cancelled && !cancelled->is_null() ? whole(vault, "cancelled_at")
                                                       : whole(vault, "created_at");
  if (at <= 0) return false;
  // Whole days gone; a time still ahead of now has none.
  const qint64 elapsed = nowSeconds - at;
  // The division drops part days: 691,199 seconds count as 7 days and keep the vault, 691,200
  // count as 8 and age it out.
  return elapsed > 0 && elapsed / kDaySeconds > kCancelledShownDays;
}

QString releasesText(qint64 releaseDateSeconds) {
  return QStringLiteral("Releases: ") +
         (releaseDateSeconds > 0 ? day(releaseDateSeconds) : QStringLiteral("—"));
}

QString shortId(const QString& id) {
  return id.left(kIdPrefix) + QStringLiteral("…");
}

bool isActive(const Json& council) {
  const Json* status = json::find(council, "status");
  // A council without a status counts as active, but one whose status is not text does not.
  return !status || status->is_null() || text(council, "status") == QLatin1String("active");
}

QString claimantText(const QString& claimantId) {
  const QString shown = claimantId.size() > kClaimantWhole
                            ? claimantId.left(kClaimantCut) + QStringLiteral("…")
                            : claimantId;
  return QStringLiteral("Claimant: ") + shown;
}

QString expiresText(qint64 expiresAtSeconds) {
  return QStringLiteral("Expires: ") +
         (expiresAtSeconds > 0 ? day(expiresAtSeconds) : QStringLiteral("—"));
}

QString votesCastText(qint64 total) {
  return QString::number(total) +
         (total == 1 ? QStringLiteral(" vote cast") : QStringLiteral(" votes cast"));
}

Ballot ballot(const Json& council) {
  const bool member = json::getBool(council, "is_member");
  const bool voted = json::getBool(council, "has_voted");
  // A member's buttons need an active council, while the "voted" line stays after the council has
  // closed.
  if (isActive(council) && member && !voted) return Ballot::buttons;
  if (voted) return Ballot::voted;
  return Ballot::none;
}

QString plainNodeText(const QString& error, const QString& fallback) {
  if (error.isEmpty()) return fallback;
  // At least one "_" part is required, so a single upper-case word such as "FAILED" is returned
  // unchanged.
  static const QRegularExpression code(QStringLiteral("^[A-Z][A-Z0-9]*(_[A-Z0-9]+)+$"));
  if (!code.match(error).hasMatch()) return error;
  if (error == QLatin1String("SENDER_MISMATCH")) {
    return QStringLiteral("The node did not accept this request for your account.");
  }
  if (error == QLatin1String("SIGNATURE_REQUIRED")) {
    return QStringLiteral("The node needs a signed connection for this. Reconnect and try again.");
  }
  if (error == QLatin1String("NOT_ENROLLED")) {
    return QStringLiteral("This account is not enrolled on the node.");
  }
  if (error == QLatin1String("RATE_LIMITED")) {
    return QStringLiteral("Too many requests. Wait a moment and try again.");
  }
  // Any other code: its words, readable.
  QString words = error.toLower().replace(QLatin1Char('_'), QLatin1Char(' '));
  // The pattern admits no text shorter than three characters, so index 0 exists; VAULT_NOT_FOUND
  // becomes "Vault not found."
  words[0] = words[0].toUpper();
  return words + QLatin1Char('.');
}

}  // namespace mox::screens::vault
