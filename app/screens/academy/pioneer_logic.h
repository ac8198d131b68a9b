#pragma once
// The certification page without its drawing: the citizen's certification status, the chooser
// of the three tracks, a track's study guide, one assessment (questions one at a time) and its
// result. The node draws the questions, grades the answers and keeps the attempt history; this
// counts for display, sends and shows.
//
// The page is opened with the citizen's ID and returns nothing: whoever opened it reads the
// status again once it has closed.

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::sdk {
struct AppServices;
}

namespace mox::screens {

// One certification track as the page shows it.
struct PioneerTrack {
  QString key;
  QString label;
  QString shortLabel;
  QString icon;  // a glyph of the icon font
  QString desc;
};

// What the page needs of the node and of this device; `real()` is the app's.
struct PioneerServices {
  std::function<bool()> isConnected;
  // Settles when the attempt to connect has ended, whatever its outcome.
  std::function<QCoro::Task<void>()> connect;
  // Each answers the node's reply, or {success: false, error: "No response from relay"}.
  std::function<QCoro::Task<json::Json>(QString citizenId)> status;
  std::function<QCoro::Task<json::Json>(QString citizenId, QString track)> start;
  std::function<QCoro::Task<json::Json>(QString citizenId, qint64 assessmentId,
                                        std::map<qint64, QString> answers)>
      submit;
  // Writes plain text to the clipboard.
  std::function<void(QString text)> copyText;

  static PioneerServices real(sdk::AppServices& services);
};

enum class PioneerView { loading, choosing, guide, assessment, results };

class PioneerLogic : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxFailures = 3;

  // The three tracks, in display order.
  static const std::vector<PioneerTrack>& tracks();
  // The track of `key`, or nothing for a key not in the table.
  static const PioneerTrack* track(const QString& key);
  // "[OP]"; "[??]" for a key not in the table.
  static QString badgeCode(const QString& key);
  // The day, "/", the month, a blank, then hours and minutes, in local time: "5/3 09:07".
  static QString cooldownMoment(qint64 ms);

  PioneerLogic(QString citizenId, PioneerServices services, QObject* parent = nullptr);
  ~PioneerLogic() override;

  const QString& citizenId() const { return _citizenId; }

  // Reads the status: the page shows the loader, then the chooser.
  QCoro::Task<void> loadStatus();
  void goChoose();
  void goGuide(const QString& track);
  QCoro::Task<void> startAssessment(QString track);
  QCoro::Task<void> submitAnswers();
  // Records `letter` as the answer to the current question.
  void choose(const QString& letter);
  // The main button of the assessment: the next question, or the submit on the last.
  void advance();
  // The back arrow or the system's back action: true when the page should close.
  bool back();
  // Copies the citizen ID; `notice` tells where it is meant to go.
  void copyCitizenId(const QString& noticeText);

  PioneerView view() const { return _view; }
  const json::Json& status() const { return _status; }
  const QString& error() const { return _error; }
  bool busy() const { return _busy; }
  const QString& guideTrack() const { return _guideTrack; }
  std::optional<qint64> assessmentId() const { return _assessmentId; }
  const std::vector<json::Json>& questions() const { return _questions; }
  int current() const { return _current; }
  const std::map<qint64, QString>& answers() const { return _answers; }
  const json::Json& result() const { return _result; }

  // ---- derived from the last status read
  bool isCertified(const QString& track) const;
  int failCount(const QString& track) const;
  bool isOnCooldown(const QString& track) const { return failCount(track) >= kMaxFailures; }
  // Some track held (the boolean true).
  bool holdsAny() const;
  // Held tracks as the qualifications panel counts them: true or the number 1.
  int heldCount() const;

  // ---- texts
  QString title() const;
  // The card's count beside "Study Guide": "2 attempts left"; empty with no failures.
  QString attemptsLeft(const QString& track) const;
  // "Start Assessment (3 attempts remaining)".
  QString startLabel(const QString& track) const;
  // The current question's key in the answers: its id, else its position.
  qint64 questionKey(int index) const;
  std::optional<QString> currentAnswer() const;
  bool onLastQuestion() const;
  bool canAdvance() const;

  // ---- the result
  bool passed() const;
  int score() const;
  // `specialisation`, else the guide track, else empty.
  QString resultTrack() const;
  // The held track's name in the passed box.
  QString resultLabel() const;
  QString rankLine() const;
  QString message() const;
  // "2 attempts remaining this 48-hour window", or the cooldown note.
  QString attemptsNote() const;

 Q_SIGNALS:
  void changed();
  // A pass came in: the badge grows.
  void passedAssessment();
  void closeRequested();
  void notice(const QString& text);

 private:
  QCoro::Task<void> _ensureConnected();
  QCoro::Task<void> _readStatus(std::optional<QString> afterSuccess);
  QCoro::Task<void> _refreshQuietly();
  void _setView(PioneerView view);

  const QString _citizenId;
  PioneerServices _services;
  PioneerView _view = PioneerView::loading;
  json::Json _status = json::Json::object();
  QString _error;
  bool _busy = false;
  QString _guideTrack;
  std::optional<qint64> _assessmentId;
  std::vector<json::Json> _questions;
  int _current = 0;
  std::map<qint64, QString> _answers;
  json::Json _result = json::Json::object();
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
