/*
 * Turns JSON rows about disputes, cases and jury invitations into display-ready cards, and checks
 * what a citizen types when filing a dispute. The card builders take the current time and a name
 * lookup from the caller, so they read no clock and hold no state between calls. They share the
 * helpers for amounts, shortened IDs, verdict words and remaining time. The form helpers return a
 * message when input is refused and an empty optional when it passes.
 */
#include "governance/justice_view.h"

#include <set>

#include "governance/governance_view.h"
#include "ui_kit/format.h"

namespace mox::screens::justice {

using gov::textAt;
using json::Json;

namespace {

// The fallback applies whenever wholeNumber yields no value, so the card builders can read a
// number without checking for the key first.
qint64 numberAt(const Json& row, const char* key, qint64 otherwise = 0) {
  return gov::wholeNumber(row, key).value_or(otherwise);
}

}  // namespace

// An unrecognised word comes back unchanged, so a verdict unknown here still shows up on the card
// instead of vanishing.
QString fmtVerdict(const QString& word) {
  if (word == kUphold) return QStringLiteral("Uphold Plaintiff");
  if (word == kDismiss) return QStringLiteral("Dismiss");
  return word;
}

QString coins(qint64 seeds) {
  return ui::fmt::coinSignTwoDecimals(seeds);
}

// Both arguments are in milliseconds. The division drops part minutes: 90,000 ms left is passed on
// as 1 minute, and 59,999 ms as 0. "Closing" appears only once the deadline is reached or passed.
QString timeLeft(qint64 expiresAtMs, qint64 nowMs) {
  const qint64 left = expiresAtMs - nowMs;
  if (left < 1) return QStringLiteral("Closing");
  return gov::formatTimeLeft(left / 60'000);
}

QString cutId(const QString& id, int length) {
  return id.size() > length ? id.left(length) : id;
}

// Codes in this table get wording specific to disputes and juries; any other code falls through to
// the general governance texts. An entry here therefore takes precedence over one for the same
// code there.
QString refusalText(const QString& code) {
  static const std::pair<const char*, const char*> kTexts[] = {
      {"INSUFFICIENT_BALANCE_FOR_BOND",
       "Your balance does not cover the 10 MOX bond a dispute takes."},
      {"NO_JURORS_AVAILABLE", "No other citizens are available to sit on a jury right now."},
      {"CANNOT_DISPUTE_SELF", "You cannot file a dispute against yourself."},
      {"DEFENDANT_NOT_FOUND", "No citizen or transaction with this ID is known to the node."},
      {"CASE_ID_EXISTS", "The node already holds a case with this ID. Try again."},
      {"INVALID_CASE_ID", "The node did not accept this case ID. Try again."},
      {"EVIDENCE_IMAGE_TOO_LARGE", "One of the photos is too large for the node."},
      {"INVALID_EVIDENCE_IMAGE", "The node could not read one of the photos."},
      {"TOO_MANY_EVIDENCE_IMAGES", "At most 3 evidence photos can go with a dispute."},
      {"CASE_NOT_ACTIVE", "This case is no longer open."},
      {"ALREADY_VOTED", "You have already voted on this case."},
      {"INVALID_VOTE", "The node did not accept this verdict."},
      {"NOT_AN_ACCEPTED_JUROR", "Only jurors who accepted this case can do that."},
      {"NOT_INVITED_OR_ALREADY_RESPONDED",
       "This invitation was already answered or is no longer open."},
      {"PANEL_AT_MAXIMUM", "The jury panel is already at its largest."},
  };
  for (const auto& [known, text] : kTexts) {
    if (code == QLatin1String(known)) return QString::fromUtf8(text);
  }
  return gov::refusalText(code);
}

// Collects each party once, in order of first appearance. Rows may name parties as plaintiff and
// defendant or as from and to, so all four keys are tried.
QStringList partyIds(const std::vector<Json>& rows) {
  QStringList ids;
  std::set<QString> seen;
  for (const Json& row : rows) {
    for (const char* key : {"plaintiff_id", "defendant_id", "from_id", "to_id"}) {
      const QString id = textAt(row, key);
      // The prefix test runs first, so absent or differently shaped values never enter the set.
      // insert().second is true only for an ID not seen before.
      if (id.startsWith(QLatin1String("MOX-")) && seen.insert(id).second) ids << id;
    }
  }
  return ids;
}

CaseCard CaseCard::from(const Json& row, qint64 nowMs, const NameOf& name) {
  CaseCard card;
  card.caseId = textAt(row, "case_id");
  card.title = QStringLiteral("Case ") + cutId(card.caseId, 12);
  // A missing or non-string status counts as open, which also lets the card show its remaining
  // time and, for a juror, voting.
  const Json* status = json::find(row, "status");
  const QString statusText =
      status && status->is_string() ? textAt(row, "status") : QStringLiteral("open");
  card.open = statusText == QLatin1String("open");
  card.statusChip = statusText.toUpper();
  // A missing or non-string role is treated as plaintiff, so voting is never offered by default.
  const Json* role = json::find(row, "role");
  const QString roleText =
      role && role->is_string() ? textAt(row, "role") : QStringLiteral("plaintiff");
  if (roleText == QLatin1String("plaintiff")) {
    card.role = Role::plaintiff;
    card.roleChip = QStringLiteral("Plaintiff");
  } else if (roleText == QLatin1String("defendant")) {
    // The citizen a dispute names: they follow it, but a defendant has no vote.
    card.role = Role::defendant;
    card.roleChip = QStringLiteral("Defendant");
  } else {
    // Only the exact word "juror" yields the juror role, which canVote below depends on.
    card.role = roleText == QLatin1String("juror") ? Role::juror : Role::defendant;
    card.roleChip = QStringLiteral("Juror");
  }
  card.versus = QStringLiteral("vs ") + name(textAt(row, "defendant_id"));
  card.claimed = coins(numberAt(row, "claim_amount")) + QStringLiteral(" claimed");
  // The namespace must be spelled out: inside this member function a bare timeLeft would find the
  // card's own field. A closed case leaves that field unset.
  if (card.open) card.timeLeft = justice::timeLeft(numberAt(row, "expires_at"), nowMs);
  card.votesUphold = numberAt(row, "votes_uphold");
  card.votesDismiss = numberAt(row, "votes_dismiss");
  card.totalJurors = numberAt(row, "total_jurors");
  const QString verdict = textAt(row, "verdict");
  if (!verdict.isEmpty()) {
    card.verdict = QStringLiteral("VERDICT: ") + fmtVerdict(verdict).toUpper();
    card.verdictUpheld = verdict == kUphold;
  }
  // Both an absent my_vote and an explicit null mean that no vote has been cast; any other value
  // blocks a second one.
  const Json* myVote = json::find(row, "my_vote");
  const bool voted = myVote && !myVote->is_null();
  if (voted)
    card.myVote = QStringLiteral("You voted: ") + fmtVerdict(textAt(row, "my_vote")).toUpper();
  // Depends on open, role and voted, so it has to stay below the steps that set them. Expanding
  // additionally needs a juror count above zero.
  card.canVote = card.open && card.role == Role::juror && !voted;
  card.canExpand = card.canVote && card.totalJurors > 0;
  return card;
}

namespace {

// The second key is read only if the first is absent or not a string. An empty string under the
// first key is still used as it is.
QString partyOf(const Json& row, const char* key, const char* otherKey, const NameOf& name) {
  const Json* value = json::find(row, key);
  return name(value && value->is_string() ? textAt(row, key) : textAt(row, otherKey));
}

}  // namespace

OpenDisputeCard OpenDisputeCard::from(const Json& row, qint64 nowMs, const NameOf& name) {
  OpenDisputeCard card;
  card.title = QStringLiteral("Case ") + cutId(textAt(row, "case_id"), 10);
  card.parties = partyOf(row, "plaintiff_id", "from_id", name) + QStringLiteral(" → ") +
                 partyOf(row, "defendant_id", "to_id", name);
  card.amount = coins(numberAt(row, "claim_amount"));
  card.timeLeft = justice::timeLeft(numberAt(row, "expires_at"), nowMs);
  return card;
}

InviteCard InviteCard::from(const Json& row, qint64 nowMs, const NameOf& name) {
  InviteCard card;
  card.caseId = textAt(row, "case_id");
  card.title = QStringLiteral("Jury Duty — Case ") + cutId(card.caseId, 10);
  card.parties = name(textAt(row, "plaintiff_id")) + QStringLiteral(" vs ") +
                 name(textAt(row, "defendant_id"));
  card.stake = coins(numberAt(row, "claim_amount")) + QStringLiteral(" at stake");
  card.window = QString::number(numberAt(row, "response_window_hours", kDefaultResponseHours)) +
                QStringLiteral("h to respond");
  // A missing expiry reads as 0, so with a present-day clock the expiry line is left unset, just
  // as for a case already past its deadline.
  const qint64 expires = numberAt(row, "expires_at");
  if (expires > nowMs) {
    // "2d left" reads "Case expires in 2d".
    QString left = gov::formatTimeLeft((expires - nowMs) / 60'000);
    // Five is the length of " left" including its space; the check keeps text without that ending
    // whole.
    if (left.endsWith(QLatin1String(" left"))) left.chop(5);
    card.expires = QStringLiteral("Case expires in ") + left;
  }
  return card;
}

DescriptionCounter DescriptionCounter::of(const QString& typed) {
  return {QString::number(typed.size()) + QStringLiteral("/50 minimum"),
          typed.size() >= kMinDescription};
}

std::optional<QString> defendantFault(const QString& defendant) {
  if (defendant.trimmed().isEmpty()) return QStringLiteral("Enter a transaction ID");
  return std::nullopt;
}

// Surrounding whitespace is trimmed before counting, so padding cannot help a short description
// reach the minimum.
std::optional<QString> descriptionFault(const QString& description) {
  const QString text = description.trimmed();
  if (text.size() < kMinDescription) {
    return QStringLiteral("Description must be at least 50 characters (%1/50)").arg(text.size());
  }
  return std::nullopt;
}

// Without a typed hash, the start of the trimmed description stands in for it, cut to
// kEvidenceFallbackLength characters. A hash of only spaces counts as not typed.
QString evidenceHash(const QString& typedHash, const QString& description) {
  const QString hash = typedHash.trimmed();
  return hash.isEmpty() ? description.trimmed().left(kEvidenceFallbackLength) : hash;
}

QString PickableContact::displayName() const {
  return nickname.isEmpty() ? gov::shortId(id) : nickname;
}

// Follows displayName, so a contact without a nickname gets the first character of its shortened
// ID. The question mark appears only if that is empty too.
QString PickableContact::initial() const {
  const QString name = displayName();
  return name.isEmpty() ? QStringLiteral("?") : name.left(1).toUpper();
}

// Case-insensitive substring match on nickname or full ID, keeping the input order. An empty query
// matches every contact, because every string contains the empty string.
std::vector<PickableContact> filterContacts(const std::vector<PickableContact>& contacts,
                                            const QString& query) {
  const QString needle = query.toLower();
  std::vector<PickableContact> found;
  for (const auto& contact : contacts) {
    if (contact.nickname.toLower().contains(needle) || contact.id.toLower().contains(needle)) {
      found.push_back(contact);
    }
  }
  return found;
}

}  // namespace mox::screens::justice
