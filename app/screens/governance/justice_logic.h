#pragma once
// The Justice page's state: the citizen's cases and the disputes they sit on, the answers to
// jury invitations, verdict votes and panel expansions, and the dispute form with its drafts
// and evidence photos. The invitations themselves are the governance tab's (it follows the
// node's pushes for as long as it lives); this object answers them.
//
// A list the node did not answer keeps the rows it had, and the page says the node is silent;
// a list never received says so instead of reading as empty. The form's three texts are kept
// in the settings as they are typed, so that a restart brings them back, and dropped once the
// dispute is filed. Photos live in memory only.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "governance/justice_view.h"
#include "platform/file_dialogs.h"
#include "platform/lifeline.h"

namespace mox::sdk {
struct AppServices;
}

namespace mox::screens {

class GovernanceLogic;

struct JusticeServices {
  // Each returns the node's reply, or the no-response map ("No response from relay").
  std::function<QCoro::Task<json::Json>(QString ownId)> myCases;
  std::function<QCoro::Task<json::Json>(QString ownId)> openDisputes;
  std::function<QCoro::Task<json::Json>(QString defendant, QString evidenceHash,
                                        QString description, QStringList images, QString ownId)>
      fileDispute;
  std::function<QCoro::Task<json::Json>(QString caseId, QString answer, QString ownId)> respond;
  std::function<QCoro::Task<json::Json>(QString caseId, QString ownId)> expandPanel;
  std::function<QCoro::Task<json::Json>(QString caseId, QString ownId, QString verdict)> vote;

  // The citizen's contacts, favourites first, then the most recent.
  std::function<QCoro::Task<std::vector<justice::PickableContact>>()> contacts;
  // One picture file chosen by the citizen (at most `readLimit` + 1 bytes); nothing when
  // cancelled. Throws platform::FileDialogError.
  std::function<QCoro::Task<std::optional<platform::PickedFile>>(qint64 readLimit)> pickImage;
  // Set while a dialog of the system is open, so that the app is not locked meanwhile.
  std::function<void(bool open)> setExternalActivity;

  // Fetches the name of `id` once; `onKnown` runs when a name is known (at once if it is).
  std::function<void(QString id, std::function<void()> onKnown)> prefetchName;
  std::function<QString(QString id)> cachedName;

  // The settings store; an absent key reads as the empty text.
  std::function<QString(QString key)> readSetting;
  std::function<void(QString key, QString value)> writeSetting;
  std::function<void(QString key)> removeSetting;

  std::function<qint64()> nowMs;

  // Asks the citizen; the page installs its dialogs. Nothing: cancelled.
  std::function<QCoro::Task<std::optional<QString>>(json::Json row)> chooseVerdict;
  std::function<QCoro::Task<std::optional<justice::PickableContact>>(
      std::vector<justice::PickableContact>)>
      chooseContact;

  static JusticeServices real(sdk::AppServices& services);
};

class JusticeLogic : public QObject {
  Q_OBJECT
 public:
  enum class NoticeKind { info, success, error };

  // Settings keys of the form's drafts. The second and third hold the description and the
  // evidence hash: stored drafts are read back under these names, so they stay.
  static inline const QString kDraftDefendant = QStringLiteral("draft_justice_defendant_id");
  static inline const QString kDraftDescription = QStringLiteral("draft_justice_evidence_hash");
  static inline const QString kDraftEvidenceHash = QStringLiteral("draft_justice_claim_amount");

  static inline const QString kNoResponse = QStringLiteral("No response from relay");
  static inline const QString kUnreachable = QStringLiteral("Could not reach relay — try again");
  static inline const QString kFiled = QStringLiteral("success");
  static inline const QString kTooLarge = QStringLiteral("Image too large — max 500 KB");

  // A photo is made to fit this many bytes once encoded: three fit in one frame to the node.
  static constexpr qint64 kPhotoBytes = 240'000;
  static constexpr int kPhotoSide = 1280;
  static constexpr int kPhotoQuality = 50;
  // A chosen file larger than this is not read at all.
  static constexpr qint64 kPickReadLimit = 40 * 1024 * 1024;

  JusticeLogic(QString ownId, JusticeServices services, GovernanceLogic* governance,
               QObject* parent = nullptr);
  ~JusticeLogic() override;

  // Reads the drafts and loads both lists.
  void start();

  const QString& ownId() const { return _ownId; }
  JusticeServices& services() { return _services; }
  qint64 nowMs() const;
  // The name to show for a citizen ID: the resolved name, else the shortened ID.
  QString nameOf(const QString& id) const;

  // ---- lists
  const std::vector<json::Json>& cases() const { return _cases; }
  const std::vector<json::Json>& openDisputes() const { return _openDisputes; }
  const std::vector<json::Json>& juryInvites() const;
  bool loadingCases() const { return _loadingCases > 0; }
  bool loadingDisputes() const { return _loadingDisputes > 0; }
  // Whether a list ever came from the node.
  bool casesKnown() const { return _casesKnown; }
  bool disputesKnown() const { return _disputesKnown; }
  // The last load of a list went unanswered.
  bool relaySilent() const { return _casesSilent || _disputesSilent; }
  bool respondingJury() const { return _respondingJury; }

  QCoro::Task<void> loadCases();
  QCoro::Task<void> loadOpenDisputes();
  // Pulling the page down: the cases, then the disputes.
  QCoro::Task<void> refresh();

  // ---- actions
  QCoro::Task<void> respondJuryDuty(json::Json invite, QString answer);
  QCoro::Task<void> expandPanel(QString caseId);
  QCoro::Task<void> castVerdict(json::Json row);

  // ---- the dispute form
  const QString& defendant() const { return _defendant; }
  const QString& description() const { return _description; }
  const QString& evidenceHash() const { return _evidenceHash; }
  // Typing: each change stores the three texts.
  void setDefendant(const QString& text);
  void setDescription(const QString& text);
  void setEvidenceHash(const QString& text);
  const std::vector<QByteArray>& photos() const { return _photos; }
  void removePhoto(int index);
  // Why the field stops the filing, shown under it until it is typed into again.
  const std::optional<QString>& defendantError() const { return _defendantError; }
  const std::optional<QString>& descriptionError() const { return _descriptionError; }
  bool submitting() const { return _submitting; }
  // Absent, kFiled, or the failure to show.
  const std::optional<QString>& result() const { return _result; }

  QCoro::Task<void> pickDefendant();
  QCoro::Task<void> addPhoto();
  QCoro::Task<void> submitDispute();

  // The picked picture as the dispute sends it: at most 1280 × 1280, JPEG quality 50, made
  // smaller until it fits kPhotoBytes. Nothing when it cannot be read or brought under it.
  static std::optional<QByteArray> evidencePhoto(const QByteArray& picked);

 Q_SIGNALS:
  void changed();
  // The form's texts were set from outside the fields (drafts read, a contact picked, filed).
  void formReset();
  void notice(const QString& text, mox::screens::JusticeLogic::NoticeKind kind);

 private:
  void _say(const QString& text, NoticeKind kind) { Q_EMIT notice(text, kind); }
  void _saveDrafts();
  void _clearDrafts();
  void _prefetchNames(const std::vector<json::Json>& rows);
  void _detach(QCoro::Task<void> task);
  QCoro::Task<void> _load(bool cases);

  QString _ownId;
  JusticeServices _services;
  GovernanceLogic* _governance;

  std::vector<json::Json> _cases;
  std::vector<json::Json> _openDisputes;
  int _loadingCases = 0;
  int _loadingDisputes = 0;
  bool _casesKnown = false;
  bool _disputesKnown = false;
  bool _casesSilent = false;
  bool _disputesSilent = false;
  bool _respondingJury = false;
  std::map<QString, QString> _names;

  QString _defendant;
  QString _description;
  QString _evidenceHash;
  std::vector<QByteArray> _photos;
  std::optional<QString> _defendantError;
  std::optional<QString> _descriptionError;
  bool _submitting = false;
  std::optional<QString> _result;

  platform::Lifeline _lifeline;
};

}  // namespace mox::screens

Q_DECLARE_METATYPE(mox::screens::JusticeLogic::NoticeKind)
