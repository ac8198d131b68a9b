/*
 * Turns the node's JSON records and the live parameter map into plain structs whose texts are
 * ready to draw. The functions keep no state: the current time, the enrolled count and the open
 * poll tags come in as arguments, so equal input gives equal output. Fields are read mostly
 * through textAt and wholeNumber, which replace a missing or wrongly typed value with a fallback
 * instead of failing. The petition cards and the active protocol rows share petitionRatio and
 * wholePercent, so both show the same figure for the same signatures.
 */
#include "governance/governance_view.h"

#include <algorithm>
#include <cmath>

#include "common/protocol/governance_table.h"
#include "ui_kit/node_words.h"
#include "ui_kit/typed_number.h"

namespace mox::screens::gov {

using json::Json;
namespace table = protocol::governance;

namespace {

constexpr qint64 kDayMs = 86'400'000;
constexpr qint64 kMaxEnrolledCounted = 999'999;
constexpr double kPollShare = 0.33;
constexpr double kFlipShare = 0.67;

// The length is passed along because a string_view need not end in a zero byte.
QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Rounds to the nearest whole, halves away from zero: 0.125 gives "13%". It does not limit the
// range, so a ratio of 1.5 reads "150%".
QString wholePercent(double fraction) {
  return QString::number(std::llround(fraction * 100)) + QLatin1Char('%');
}

QString fourDecimals(double value) {
  return QString::number(value, 'f', 4);
}

}  // namespace

// The fallback stands in for a missing field or one that is not a string. A field present but
// empty is returned empty.
QString textAt(const Json& record, const char* key, const QString& fallback) {
  const Json* value = json::find(record, key);
  if (!value || !value->is_string()) return fallback;
  return QString::fromStdString(value->get<std::string>());
}

// Rounds down to the largest unit that fits: 59 gives "59m left", 119 gives "1h left" and 2879
// gives "1d left". Zero and negative values, a closing time already past, read "Closing".
QString formatTimeLeft(qint64 minutes) {
  if (minutes <= 0) return QStringLiteral("Closing");
  if (minutes < 60) return QString::number(minutes) + QStringLiteral("m left");
  if (minutes < 1440) return QString::number(minutes / 60) + QStringLiteral("h left");
  return QString::number(minutes / 1440) + QStringLiteral("d left");
}

// Up to 20 characters are shown whole; a longer id becomes 17, the first ten, an ellipsis and the
// last six.
QString shortId(const QString& id) {
  if (id.size() <= 20) return id;
  return id.left(10) + QStringLiteral("…") + id.right(6);
}

QString proposalPollId(qint64 nowMs, const QString& tag) {
  return QStringLiteral("poll_") + QString::number(nowMs) + QLatin1Char('_') + tag;
}

QString refusalText(const QString& code) {
  // Governance says more than the shared words about who may take part; the rest reads alike on
  // every screen.
  if (code == QLatin1String("NOT_ENROLLED") || code == QLatin1String("Not enrolled")) {
    return QStringLiteral("Only enrolled citizens can take part in governance.");
  }
  return ui::nodeWords(code);
}

// Strings come out without their JSON quotes and other values as compact JSON, so true reads
// "true" and 5 reads "5". Null becomes an empty text.
QString paramText(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(json::compact(value));
}

std::optional<qint64> wholeNumber(const Json& record, const char* key) {
  const Json* value = json::find(record, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<qint64>();
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // Converting a double outside the range of qint64 is undefined behaviour; the bound lies just
    // under that type's limit of about 9.22e18.
    if (std::isfinite(number) && std::fabs(number) < 9.2e18) {
      return static_cast<qint64>(std::trunc(number));
    }
  }
  return std::nullopt;
}

// ---- polls

PollCard PollCard::from(const Json& poll, qint64 nowMs) {
  PollCard card;
  card.pollId = textAt(poll, "poll_id");
  card.question = textAt(poll, "question", QStringLiteral("Untitled poll"));
  card.total = wholeNumber(poll, "total_votes").value_or(0);
  card.votesLine = QString::number(card.total) + QStringLiteral(" vote") +
                   (card.total == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" cast");
  const Json* mine = json::find(poll, "my_vote");
  // Any non-null my_vote marks the poll as voted, while marking the chosen option below also needs
  // it to read as a whole number.
  card.voted = mine && !mine->is_null();
  const auto myVote = wholeNumber(poll, "my_vote");
  // Anything but exactly "closed" counts as open, a missing status included.
  card.open = textAt(poll, "status") != QLatin1String("closed");
  card.quorum = wholeNumber(poll, "quorum_needed");
  card.quorumMet = json::optBool(poll, "quorum_reached").value_or(false);
  if (card.open) {
    // close_epoch is counted in minutes, so the clock is divided down to match. At nowMs 600'000
    // the minute is 10, and a close_epoch of 75 leaves 65, shown as "1h left". A missing value
    // reads as 0 and normally ends up as "Closing".
    const qint64 closeMinute = wholeNumber(poll, "close_epoch").value_or(0);
    card.timeLeft = formatTimeLeft(closeMinute - nowMs / 60'000);
  }

  std::vector<qint64> tally;
  if (const Json* counts = json::find(poll, "tally"); counts && counts->is_array()) {
    for (const auto& n : *counts) {
      // wholeNumber reads a named field, so the bare element is wrapped in an object to follow the
      // same rules. An unreadable entry becomes 0 rather than being skipped, since counts are
      // matched to options by position.
      const Json wrapped{{"n", n}};
      tally.push_back(wholeNumber(wrapped, "n").value_or(0));
    }
  }
  if (const Json* options = json::find(poll, "options"); options && options->is_array()) {
    for (std::size_t i = 0; i < options->size(); ++i) {
      Option option;
      option.text = paramText((*options)[i]);
      option.count = i < tally.size() ? tally[i] : 0;
      // Shares are taken of total_votes, not of the tally's sum, and a poll without votes gives 0
      // instead of dividing by zero. Counts of 2 and 1 out of 3 read "67%" and "33%"; each is
      // rounded alone, so three equal thirds add up to 99.
      option.share = card.total >= 1
                         ? static_cast<double>(option.count) / static_cast<double>(card.total)
                         : 0.0;
      option.percent = wholePercent(option.share);
      option.mine = myVote && *myVote == static_cast<qint64>(i);
      card.options.push_back(std::move(option));
    }
  }
  return card;
}

// ---- petitions

double petitionRatio(qint64 signatures, qint64 enrolled) {
  // The lower bound keeps the division defined when nobody is enrolled. Above the upper bound the
  // base stops growing: 330'000 signatures among 2'000'000 citizens give about 0.33, not 0.165.
  const qint64 base = std::clamp<qint64>(enrolled, 1, kMaxEnrolledCounted);
  return static_cast<double>(signatures) / static_cast<double>(base);
}

// Rounds up, so one millisecond left still counts as a day, exactly 86'400'000 is one day and one
// more millisecond makes two. Past expiry it is 0.
qint64 daysLeft(qint64 expiresAtMs, qint64 nowMs) {
  const qint64 left = expiresAtMs - nowMs;
  if (left < 1) return 0;
  return (left + kDayMs - 1) / kDayMs;
}

// Compares the exact ratio, not the rounded percentage on the card: 329 of 1000 is displayed as
// "33%" but is still below, and 330 of 1000 reaches the poll tier. The higher share is tested
// first because it also satisfies the lower one.
Tier tierOf(double ratio) {
  if (ratio >= kFlipShare) return Tier::flip;
  if (ratio >= kPollShare) return Tier::poll;
  return Tier::below;
}

PetitionCard PetitionCard::from(const Json& petition, qint64 enrolled, qint64 nowMs) {
  PetitionCard card;
  card.petitionId = textAt(petition, "petition_id");
  card.paramKey = textAt(petition, "param_key");
  // A missing direction is taken as a deactivation here, unlike in activeProtocols, which passes
  // over such a petition.
  card.deactivate =
      textAt(petition, "direction", QStringLiteral("deactivate")) == QLatin1String("deactivate");
  card.title = textAt(petition, "title", QStringLiteral("Untitled"));
  card.description = textAt(petition, "description");
  card.signatures = wholeNumber(petition, "signature_count").value_or(0);
  card.enrolled = enrolled;
  card.ratio = petitionRatio(card.signatures, enrolled);
  card.percent = wholePercent(card.ratio);
  // The namespace is spelled out because inside this member function the plain name would find the
  // card's own daysLeft field.
  card.daysLeft = gov::daysLeft(wholeNumber(petition, "expires_at").value_or(0), nowMs);
  card.createdBy = shortId(textAt(petition, "created_by"));
  card.tier = tierOf(card.ratio);
  return card;
}

// Lists the petition switches that are live with the "on" value, in the table's order; a switch
// missing from liveParams gives no row. Each row takes its figures from the first open
// deactivation petition for its key, and further ones are ignored.
std::vector<ActiveProtocolRow> activeProtocols(const std::map<QString, QString>& liveParams,
                                               const std::vector<Json>& petitions,
                                               qint64 enrolled) {
  std::vector<ActiveProtocolRow> rows;
  for (const auto key : table::petitionSwitches()) {
    const QString k = q(key);
    const auto live = liveParams.find(k);
    if (live == liveParams.end() || live->second != q(table::kSwitchOn)) continue;
    ActiveProtocolRow row;
    row.key = k;
    if (auto protocol = table::protocolOfSwitch(key)) row.title = q(protocol->title);
    for (const auto& petition : petitions) {
      // A row without a direction is not counted as a deactivation here.
      if (textAt(petition, "param_key") != k ||
          textAt(petition, "direction") != QLatin1String("deactivate") ||
          textAt(petition, "status") != QLatin1String("open")) {
        continue;
      }
      // Set even when the petition carries no id, so an open petition does not guarantee a filled
      // petitionId.
      row.petitionOpen = true;
      if (const QString id = textAt(petition, "petition_id"); !id.isEmpty()) row.petitionId = id;
      row.signatures = wholeNumber(petition, "signature_count").value_or(0);
      break;
    }
    row.ratio = petitionRatio(row.signatures, enrolled);
    // With 12 signatures and 48 enrolled this reads "25%  (12 / 48)". The enrolled count is
    // printed as given, while the percentage uses the bounded base of petitionRatio.
    row.progress = wholePercent(row.ratio) + QStringLiteral("  (") +
                   QString::number(row.signatures) + QStringLiteral(" / ") +
                   QString::number(enrolled) + QLatin1Char(')');
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- the value card and the constitution

ValueCard ValueCard::from(const std::optional<Json>& status, bool loading) {
  ValueCard card;
  card.loading = loading;
  card.connected = status.has_value();
  // Without a status the fields are read from an empty object, so they take the same defaults as a
  // status that lacks them, and connected alone tells the two apart.
  const Json empty = Json::object();
  const Json& s = status ? *status : empty;
  const double rate = json::optDouble(s, "current_usd_rate").value_or(0);
  const qint64 epoch = wholeNumber(s, "current_epoch").value_or(0);
  card.votes = wholeNumber(s, "vote_count").value_or(0);
  if (epoch > 0) card.epoch = QStringLiteral("Epoch ") + QString::number(epoch);
  if (rate > 0) card.rate = QStringLiteral("$") + fourDecimals(rate) + QStringLiteral(" USD");
  // Held at 1.0 once the votes pass kValueTarget, so the percentage stops at "100%" while the text
  // beside it keeps showing the real count.
  card.progress = std::clamp(static_cast<double>(card.votes) / kValueTarget, 0.0, 1.0);
  card.progressText = QStringLiteral("Progress: ") + QString::number(card.votes) +
                      QStringLiteral(" / ") + QString::number(kValueTarget) +
                      QStringLiteral(" proposals");
  card.percent = wholePercent(card.progress);
  if (auto mine = json::optDouble(s, "my_proposal")) {
    card.mine = QStringLiteral("Your proposal: $") + fourDecimals(*mine) + QStringLiteral(" USD");
  }
  return card;
}

std::optional<double> parseUsd(const QString& typed) {
  // Read as the other money fields read, so a value typed with its thousands grouped, as the
  // app writes them, is taken too.
  const auto value = ui::fmt::typedNumber(typed);
  // Zero and negative amounts are refused just like text that is not a number, so a returned value
  // is a usable proposal.
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

std::vector<ProtocolItem> protocolItems(const std::map<QString, QString>& liveParams,
                                        const std::set<QString>& openPollTags) {
  std::vector<ProtocolItem> items;
  for (const auto& protocol : table::protocols()) {
    ProtocolItem item;
    item.title = q(protocol.title);
    item.tag = q(protocol.tag);
    // Only the switches this page shows decide "ACTIVE"; the other rows show only a vote.
    if (protocol.switchShown) item.switchKey = q(protocol.switchKey);
    item.description = q(protocol.description);
    const auto live = liveParams.find(item.switchKey);
    // The empty-key test keeps a row with a hidden switch from ever becoming active. An active
    // protocol stays active even while a poll on its tag is open; a row with neither keeps the
    // struct's default state.
    const bool active = !item.switchKey.isEmpty() && live != liveParams.end() &&
                        live->second == q(table::kSwitchOn);
    if (active) {
      item.state = ProtocolState::active;
    } else if (openPollTags.count(item.tag)) {
      item.state = ProtocolState::voting;
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<SettingItem> settingItems(const std::map<QString, QString>& liveParams,
                                      const std::set<QString>& openPollTags) {
  std::vector<SettingItem> items;
  for (const auto& setting : table::settings()) {
    SettingItem item;
    item.title = q(setting.title);
    item.key = q(setting.key);
    for (const auto option : setting.options) item.options << q(option);
    item.unit = q(setting.unit);
    item.description = q(setting.description);
    if (auto live = liveParams.find(item.key); live != liveParams.end()) item.value = live->second;
    // The chip stays empty until the live value is known, so a unit never stands alone. The two
    // are joined without a space: "5" and "%" give "5%".
    if (!item.value.isEmpty()) item.chip = item.value + item.unit;
    // Polls on settings are matched by the setting's key, those on protocols by their tag.
    item.voting = openPollTags.count(item.key) > 0;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace mox::screens::gov
