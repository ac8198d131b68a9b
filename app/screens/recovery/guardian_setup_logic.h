#pragma once
// Naming three guardians: three enrolled citizens who can later approve moving the account to a
// new device. Each typed ID is checked against the node while it is typed (the node knows a
// public key only for an enrolled citizen); the citizen's own ID and an ID already named in
// another field are refused; the three go to the node one after another and are remembered in
// the settings. Unsent input survives leaving the screen as drafts.
//
// A field's check state always belongs to the text it shows: an answer for text edited since,
// or replaced by a draft, is dropped.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::screens {

struct GuardianServices {
  std::function<bool()> isConnected;
  std::function<QCoro::Task<bool>()> connect;
  // Whether the node holds a key for the citizen; false also when no answer came.
  std::function<QCoro::Task<bool>(QString citizenId)> isEnrolled;
  // GUARDIAN_ADD_RESULT, or nothing.
  std::function<QCoro::Task<std::optional<json::Json>>(QString ownId, QString guardianId)>
      addGuardian;
  std::function<void(QString key, QString text)> saveDraft;
  std::function<QString(QString key)> loadDraft;
  std::function<void(QStringList keys)> clearDrafts;

  static GuardianServices real();
};

class GuardianSetupLogic : public QObject {
  Q_OBJECT
 public:
  enum class VerifyState { idle, loading, ok, fail };
  static constexpr int kFields = 3;
  // A typed ID is checked from this length on, this long after the last keystroke.
  static constexpr int kCheckLength = 10;
  static constexpr std::chrono::milliseconds kDebounce{800};
  static inline const QString kSetupDone = QStringLiteral("guardian_setup_done");

  GuardianSetupLogic(QString ownId, GuardianServices services = GuardianServices::real(),
                     std::chrono::milliseconds debounce = kDebounce, QObject* parent = nullptr);

  static QString idKey(int field);     // "guardian_1_id" for field 0
  static QString draftKey(int field);  // "draft_guardian_id_1" for field 0
  // Trimmed and in upper case, as IDs are compared and sent.
  static QString normalised(const QString& text);
  // A node's refusal in plain words (unknown codes through the shared table).
  static QString refusalText(const QString& code, const QString& guardianId);

  // Reads the stored guardians and the drafts; each field with text of an ID's length is
  // checked.
  void start();

  QString ownId() const { return _ownId; }
  QString text(int field) const { return _fields[at(field)].text; }
  // The state the field shows: a check that passed for an ID already named in an earlier
  // field shows as failed.
  VerifyState state(int field) const;
  // The line under the field: a validation message, else what its state says.
  QString message(int field) const;
  bool submitting() const { return _submitting; }
  QString error() const { return _error; }
  bool setupDone() const { return _setupDone; }
  bool canSubmit() const;
  // "All three guardians must show ✓ …" while some but not all fields are checked.
  bool showHint() const;
  // The earlier field (0-based) holding the same ID, or -1.
  int duplicateOf(int field) const;

  // The citizen typed in field `field`.
  void onChanged(int field, const QString& text);
  QCoro::Task<void> verify(int field, QString text);
  QCoro::Task<void> submit();

 Q_SIGNALS:
  void changed();
  // A field's text was set by the screen itself (stored ID, draft), not typed.
  void textLoaded(int field, const QString& text);

 private:
  struct Field {
    QString text;
    VerifyState state = VerifyState::idle;
    QString validation;
    // Counts the field's text changes: an answer for an earlier text is dropped.
    int generation = 0;
    QTimer* debounce = nullptr;
  };
  static std::size_t at(int field) { return static_cast<std::size_t>(field); }
  void _setState(int field, VerifyState state);
  void _loadExisting();
  void _loadDrafts();
  void _setLoaded(int field, const QString& text);

  QString _ownId;
  GuardianServices _services;
  std::array<Field, kFields> _fields;
  bool _submitting = false;
  QString _error;
  bool _setupDone = false;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
