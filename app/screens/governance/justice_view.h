#pragma once
// What the Justice page draws, worked out from the node's rows apart from any widget: a case
// card, an open-dispute card, a jury invitation card, the dispute form's counter and evidence,
// and the contact picker's search. Pure functions; the time and the names are passed in.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <vector>

#include "common/json/json.h"

namespace mox::screens::justice {

// The display name of a citizen ID.
using NameOf = std::function<QString(const QString& id)>;

inline constexpr int kMinDescription = 50;
inline constexpr int kEvidenceFallbackLength = 64;
inline constexpr int kMaxPhotos = 3;
inline constexpr qint64 kDefaultResponseHours = 48;

inline const QString kUphold = QStringLiteral("uphold_plaintiff");
inline const QString kDismiss = QStringLiteral("dismiss");

// "Uphold Plaintiff", "Dismiss", or any other word as it came.
QString fmtVerdict(const QString& word);
// "⟡ 1.50": seeds as coins with two decimals.
QString coins(qint64 seeds);
// The time left until `expiresAtMs` as a card shows it ("Closing" once it has come).
QString timeLeft(qint64 expiresAtMs, qint64 nowMs);
// `id` cut to its first `length` characters when longer.
QString cutId(const QString& id, int length);
// A node's justice refusal code in plain words; an unknown code as it came.
QString refusalText(const QString& code);

// The citizen IDs ("MOX-…") the rows name as parties, each once, in the order first met.
QStringList partyIds(const std::vector<json::Json>& rows);

struct CaseCard {
  QString caseId;  // whole, for the requests
  QString title;   // "Case CASE-1234567…" cut to 12
  enum class Role { plaintiff, juror, defendant } role = Role::plaintiff;
  QString roleChip;    // "Plaintiff", "Juror", "Defendant"
  QString statusChip;  // upper case
  bool open = true;
  QString versus;                   // "vs Bob"
  QString claimed;                  // "⟡ 1.50 claimed"
  std::optional<QString> timeLeft;  // open cases only
  qint64 votesUphold = 0;
  qint64 votesDismiss = 0;
  qint64 totalJurors = 0;
  std::optional<QString> verdict;  // "VERDICT: DISMISS"
  bool verdictUpheld = false;
  std::optional<QString> myVote;  // "You voted: UPHOLD PLAINTIFF"
  bool canVote = false;
  bool canExpand = false;
  bool showsTally() const { return totalJurors > 0; }

  static CaseCard from(const json::Json& row, qint64 nowMs, const NameOf& name);
};

struct OpenDisputeCard {
  QString title;    // "Case " + id cut to 10
  QString parties;  // "Alice → Bob"
  QString amount;
  QString timeLeft;

  static OpenDisputeCard from(const json::Json& row, qint64 nowMs, const NameOf& name);
};

struct InviteCard {
  QString caseId;
  QString title;                   // "Jury Duty — Case " + id cut to 10
  QString parties;                 // "Alice vs Bob"
  QString stake;                   // "⟡ 1.50 at stake"
  QString window;                  // "48h to respond"
  std::optional<QString> expires;  // "Case expires in 2d left"

  static InviteCard from(const json::Json& row, qint64 nowMs, const NameOf& name);
};

// ---- the dispute form

// "49/50 minimum": the untyped length of the field as typed; `enough` from 50.
struct DescriptionCounter {
  QString text;
  bool enough = false;
  static DescriptionCounter of(const QString& typed);
};
// Why the trimmed field keeps the form from being filed; nothing when it does not.
std::optional<QString> defendantFault(const QString& defendant);
std::optional<QString> descriptionFault(const QString& description);
// The evidence hash to send: the typed one, else the description's first 64 characters.
QString evidenceHash(const QString& typedHash, const QString& description);

struct PickableContact {
  QString id;
  QString nickname;
  // The nickname, or the shortened ID when there is none.
  QString displayName() const;
  // The display name's first character in upper case, "?" for none.
  QString initial() const;
};
// The contacts, in their order, whose nickname or ID holds `query`, ignoring case.
std::vector<PickableContact> filterContacts(const std::vector<PickableContact>& contacts,
                                            const QString& query);

}  // namespace mox::screens::justice
