#pragma once
// The governance tab's state: every page's data (the constitution's live parameters and value
// vote, the polls, the petitions, the jury invitations), its loads, and the node's governance
// and justice events it follows for as long as it lives. The pages only draw it.
//
// What the node has not answered never replaces what the tab knew: a load without a reply
// keeps the lists and parameters it had, and a list that never arrived says so instead of
// reading as empty. A refusal is an answer: it empties the list it would have filled.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "governance/justice_logic.h"
#include "platform/lifeline.h"
#include "requests/governance_requests.h"

namespace mox::sdk {
class RelayStreams;
struct AppServices;
}

namespace mox::screens {

enum class GovTab { justice = 0, constitution = 1, votes = 2, petitions = 3 };

// A confirmation the citizen answers with the confirming button (true) or by leaving it.
struct GovConfirmation {
  QString title;
  QStringList lines;
  QString confirmLabel = QStringLiteral("Propose");
  QString cancelLabel = QStringLiteral("Cancel");
};

struct GovernanceServices {
  // Nothing when the node did not answer.
  std::function<QCoro::Task<std::optional<json::Json>>(QString status, QString citizenId)>
      listPolls;
  std::function<QCoro::Task<std::optional<json::Json>>()> governanceParams;
  // The no-response map when the node did not answer.
  std::function<QCoro::Task<json::Json>(QString citizenId)> valueStatus;
  std::function<QCoro::Task<json::Json>(QString citizenId, double usd)> submitValue;
  std::function<QCoro::Task<std::optional<json::Json>>(sdk::PollProposal)> createPoll;
  std::function<QCoro::Task<std::optional<json::Json>>(QString citizenId, QString pollId,
                                                       QString option)>
      vote;
  std::function<QCoro::Task<std::optional<json::Json>>()> listPetitions;
  std::function<QCoro::Task<std::optional<json::Json>>(QString petitionId)> signPetition;
  std::function<QCoro::Task<std::optional<json::Json>>(QString key, QString title,
                                                       QString description)>
      createPetition;
  // The text of the governance defaults among the app's assets; nothing when unreadable.
  std::function<std::optional<QByteArray>()> readDefaults;
  std::function<qint64()> nowMs;
  // The node's event streams; nothing: no events.
  std::function<sdk::RelayStreams*()> streams;
  // Asks the citizen; the screen installs its dialog.
  std::function<QCoro::Task<bool>(GovConfirmation)> confirm;
  // The Justice page's.
  JusticeServices justice;

  static GovernanceServices real(sdk::AppServices& services);
  static QString defaultsAssetPath();
};

class GovernanceLogic : public QObject {
  Q_OBJECT
 public:
  enum class NoticeKind { info, success, error };

  static constexpr int kTabCount = 4;
  static constexpr std::chrono::milliseconds kNoticeTime{3'000};
  static constexpr std::chrono::milliseconds kTitleNoticeTime{4'000};
  // Every proposal asks for thirty days; the node holds it within its own bounds.
  static constexpr int kProposalMinutes = 43'200;
  static constexpr int kMinPetitionTitle = 10;
  static inline const QString kNoResponse = QStringLiteral("No response from relay");
  static inline const QString kUnreachable = QStringLiteral("Relay unreachable — try again");

  GovernanceLogic(QString ownId, GovernanceServices services, QObject* parent = nullptr);
  ~GovernanceLogic() override;

  // Reads the defaults, starts the loads and follows the node's events.
  void start();

  const QString& ownId() const { return _ownId; }
  GovernanceServices& services() { return _services; }

  // ---- tabs
  int currentTab() const { return _tab; }
  // The citizen chose a tab in the strip: the Votes tab reloads the polls.
  void tapTab(int index);
  // Swiping settled on a page: nothing loads.
  void settleOnPage(int index);

  // ---- constitution
  const std::map<QString, QString>& liveParams() const { return _liveParams; }
  const std::map<QString, QString>& defaultParams() const { return _defaultParams; }
  const std::set<QString>& openPollTags() const { return _openPollTags; }
  const std::optional<json::Json>& valueStatus() const { return _valueStatus; }
  bool loadingValue() const { return _loadingValue > 0; }
  const QString& valueInput() const { return _valueInput; }
  void setValueInput(const QString& text);
  // Why the typed value cannot be sent, shown under the field; empty when none.
  const QString& valueError() const { return _valueError; }
  bool proposing() const { return _proposing; }
  // The tag or key of the proposal under way; empty when none.
  const QString& proposingTag() const { return _proposingTag; }

  // ---- polls
  const std::vector<json::Json>& openPolls() const { return _openPolls; }
  const std::vector<json::Json>& closedPolls() const { return _closedPolls; }
  bool loadingPolls() const { return _loadingPolls > 0; }
  // Whether a list of open (closed) polls ever came from the node.
  bool openPollsKnown() const { return _openPollsKnown; }
  bool closedPollsKnown() const { return _closedPollsKnown; }
  bool showCompleted() const { return _showCompleted; }
  void setShowCompleted(bool completed);

  // ---- petitions
  const std::vector<json::Json>& petitions() const { return _petitions; }
  qint64 enrolled() const { return _enrolled; }
  bool loadingPetitions() const { return _loadingPetitions > 0; }
  bool petitionsKnown() const { return _petitionsKnown; }
  bool creatingPetition() const { return _creatingPetition; }
  // The trimmed title's fault, or nothing when it may be sent.
  static std::optional<QString> petitionTitleError(const QString& title);

  // ---- justice
  JusticeLogic* justice() const { return _justice; }
  const std::vector<json::Json>& juryInvites() const { return _juryInvites; }
  // The invitation of `caseId` was answered.
  void dropJuryInvite(const QString& caseId);

  // ---- loads
  QCoro::Task<void> loadPolls();
  QCoro::Task<void> loadValueStatus();
  QCoro::Task<void> loadPetitions();
  // What pulling a page down reloads, in its order.
  QCoro::Task<void> refresh(GovTab page);

  // ---- actions
  QCoro::Task<void> submitValueProposal();
  // Confirms and puts the protocol of `tag` (or the setting `key`) to a poll.
  QCoro::Task<void> proposeVote(QString tag);
  QCoro::Task<void> proposeParamChange(QString key);
  QCoro::Task<void> vote(QString pollId, QString option);
  QCoro::Task<void> signPetition(QString petitionId);
  // Sends a petition whose title passed petitionTitleError, then shows the Petitions tab.
  QCoro::Task<void> createPetition(QString key, QString title, QString description);

  // ---- the node's events
  void onPollCountUpdate(const json::Json& message);
  void onPollClosed(const json::Json& message);
  void onParamActivated(const json::Json& message);
  void onJuryInvite(const json::Json& message);
  void onCaseUpdate(const json::Json& message);

 Q_SIGNALS:
  void changed();
  void notice(const QString& text, mox::screens::GovernanceLogic::NoticeKind kind,
              std::chrono::milliseconds duration);
  // The tab shown changed; `animated`: the strip moves to it.
  void tabChanged(int index, bool animated);
  // The value field was emptied after an accepted proposal.
  void valueInputCleared();
  // For the Justice page: its cases may have changed; an invitation arrived; its tab was
  // chosen in the strip.
  void justiceCasesStale();
  void juryInviteAdded(const mox::json::Json& invite);
  void justiceTabTapped();

 private:
  void _seedDefaults();
  void _subscribe();
  void _say(const QString& text, NoticeKind kind,
            std::chrono::milliseconds duration = kNoticeTime);
  void _sayRefusal(const std::optional<json::Json>& reply, const QString& fallback);
  QCoro::Task<void> _propose(QString tag, GovConfirmation confirmation, QString title,
                             QStringList options);
  void _detach(QCoro::Task<void> task);

  QString _ownId;
  GovernanceServices _services;
  int _tab = static_cast<int>(GovTab::justice);

  std::vector<json::Json> _openPolls;
  std::vector<json::Json> _closedPolls;
  // Loads in flight: two may overlap (the first load and a tap on Votes).
  int _loadingPolls = 0;
  bool _openPollsKnown = false;
  bool _closedPollsKnown = false;
  std::map<QString, QString> _liveParams;
  std::map<QString, QString> _defaultParams;
  std::set<QString> _openPollTags;
  std::optional<json::Json> _valueStatus;
  int _loadingValue = 0;
  QString _valueInput;
  QString _valueError;
  bool _proposing = false;
  QString _proposingTag;
  bool _showCompleted = false;

  std::vector<json::Json> _petitions;
  qint64 _enrolled = 1;
  int _loadingPetitions = 0;
  bool _petitionsKnown = false;
  bool _creatingPetition = false;

  std::vector<json::Json> _juryInvites;
  JusticeLogic* _justice = nullptr;
  std::vector<QMetaObject::Connection> _subscriptions;
  // Last, so that it ends first: loads that answer after the tab closed touch nothing.
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens

Q_DECLARE_METATYPE(mox::screens::GovernanceLogic::NoticeKind)
