#pragma once
// What the governance pages draw, worked out from the node's records apart from any widget:
// a poll's card, a petition's card and progress, the value card, the rows of the constitution,
// and the small texts they share (time left, shortened IDs, a proposal's poll id). Pure
// functions; the time is passed in.

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/json/json.h"

namespace mox::screens::gov {

// ---- shared texts

// The text under `key` of a record from the node; `fallback` when it is absent or not a text.
QString textAt(const json::Json& record, const char* key, const QString& fallback = {});

// Minutes left as a card shows them: "Closing", "59m left", "23h left", "2d left".
QString formatTimeLeft(qint64 minutes);
// An ID of at most 20 characters whole; a longer one as its first 10, "…" and its last 6.
QString shortId(const QString& id);
// "poll_<ms>_<tag>": the id a proposal made at `nowMs` asks for.
QString proposalPollId(qint64 nowMs, const QString& tag);
// A node's refusal code in plain words; a code this version does not know, as it came.
QString refusalText(const QString& code);

// A JSON value as a governance parameter's text: a text as it is, null as the empty text,
// anything else in its JSON form.
QString paramText(const json::Json& value);
// A JSON number with its fraction dropped; nothing for anything else.
std::optional<qint64> wholeNumber(const json::Json& record, const char* key);

// ---- the Votes page

struct PollCard {
  struct Option {
    QString text;
    qint64 count = 0;
    double share = 0;      // of the votes cast, 0 while none were
    QString percent;       // "40%"
    bool mine = false;     // the citizen's vote
  };
  QString pollId;
  QString question;
  std::vector<Option> options;
  qint64 total = 0;
  QString votesLine;  // "1 vote cast", "3 votes cast"
  bool open = true;
  bool voted = false;
  QString timeLeft;  // open polls only
  std::optional<qint64> quorum;
  bool quorumMet = false;
  // Vote buttons: an open poll the citizen has not voted in.
  bool canVote() const { return open && !voted; }

  static PollCard from(const json::Json& poll, qint64 nowMs);
};

// ---- the Petitions page

// Signatures over enrolled citizens, the latter held within 1 … 999,999.
double petitionRatio(qint64 signatures, qint64 enrolled);
// Whole days until `expiresAtMs`, a started day counting whole; 0 once it has passed.
qint64 daysLeft(qint64 expiresAtMs, qint64 nowMs);

enum class Tier { below, poll, flip };  // under 33 %, from 33 %, from 67 %
Tier tierOf(double ratio);

struct PetitionCard {
  QString petitionId;
  QString paramKey;
  bool deactivate = true;
  QString title;
  QString description;
  qint64 signatures = 0;
  qint64 enrolled = 1;  // as the node counted them, for the text
  double ratio = 0;
  QString percent;  // "67%"
  qint64 daysLeft = 0;
  QString createdBy;  // shortened
  Tier tier = Tier::below;

  static PetitionCard from(const json::Json& petition, qint64 enrolled, qint64 nowMs);
};

// One active protocol on the Petitions page, and the first open petition to switch it off.
struct ActiveProtocolRow {
  QString key;
  QString title;
  bool petitionOpen = false;
  std::optional<QString> petitionId;
  qint64 signatures = 0;
  double ratio = 0;
  QString progress;  // "33%  (1 / 3)"
};
// The protocols of the petitions table whose switch is exactly "1", in table order.
std::vector<ActiveProtocolRow> activeProtocols(const std::map<QString, QString>& liveParams,
                                               const std::vector<json::Json>& petitions,
                                               qint64 enrolled);

// ---- the Constitution page

inline constexpr qint64 kValueTarget = 5000;

struct ValueCard {
  bool loading = false;
  QString epoch;                  // "Epoch 29345" once the epoch is above 0
  std::optional<QString> rate;    // "$0.5000 USD" while the rate is above 0
  qint64 votes = 0;
  double progress = 0;            // of 5,000 proposals, within 0 … 1
  QString progressText;           // "Progress: 2500 / 5000 proposals"
  QString percent;                // "50%"
  bool connected = false;         // a status is known
  std::optional<QString> mine;    // "Your proposal: $0.5000 USD"

  static ValueCard from(const std::optional<json::Json>& status, bool loading);
};
// A typed USD value: a finite decimal number above 0, its whole part plain or grouped by
// three with commas ("1,000.50"); else nothing.
std::optional<double> parseUsd(const QString& typed);

enum class ProtocolState { active, voting, dormant };

struct ProtocolItem {
  QString title;
  QString tag;
  QString switchKey;  // empty: none shown
  QString description;
  ProtocolState state = ProtocolState::dormant;
};
std::vector<ProtocolItem> protocolItems(const std::map<QString, QString>& liveParams,
                                        const std::set<QString>& openPollTags);

struct SettingItem {
  QString title;
  QString key;
  QStringList options;
  QString unit;
  QString description;
  QString value;  // the live value, empty when unknown
  QString chip;   // value and unit ("30 days"), empty when unknown
  bool voting = false;
};
std::vector<SettingItem> settingItems(const std::map<QString, QString>& liveParams,
                                      const std::set<QString>& openPollTags);

}  // namespace mox::screens::gov
