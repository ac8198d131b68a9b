#pragma once
// The guardian's side of a recovery: a citizen who named this one as a guardian has lost access
// and passes on the recovery code their new device shows. The guardian picks that citizen from
// those who named them, types the code and approves; the node answers with the count of
// approvals so far, or a refusal, shown in plain words.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::screens {

struct ApprovalServices {
  std::function<bool()> isConnected;
  std::function<QCoro::Task<bool>()> connect;
  // GUARDIAN_LIST_RESULT (`guarding`: who named the citizen), or nothing.
  std::function<QCoro::Task<std::optional<json::Json>>(QString ownId)> listGuardians;
  // GUARDIAN_APPROVE_RESULT, or nothing.
  std::function<QCoro::Task<std::optional<json::Json>>(QString code, QString citizenId)> approve;

  static ApprovalServices real();
};

class GuardianApprovalLogic : public QObject {
  Q_OBJECT
 public:
  // `citizenId`: the citizen to preselect (from a notice), or empty.
  GuardianApprovalLogic(QString ownId, QString citizenId,
                        ApprovalServices services = ApprovalServices::real(),
                        QObject* parent = nullptr);

  // A refusal code of the node in plain words (unknown codes through the shared table).
  static QString refusalText(const QString& code);

  bool loading() const { return _loading; }
  // Why the list is missing ("" when it is there).
  QString loadError() const { return _loadError; }
  // The citizens who named this one as a guardian, oldest first.
  const QStringList& guarding() const { return _guarding; }
  int selected() const { return _selected; }
  QString selectedCitizen() const;
  QString code() const { return _code; }
  bool submitting() const { return _submitting; }
  bool canApprove() const;
  // The outcome of the last approval: the count or the refusal; `approved` says which.
  QString result() const { return _result; }
  bool approved() const { return _approved; }

  QCoro::Task<void> load();
  void select(int index);
  void setCode(const QString& text);
  QCoro::Task<void> approve();

 Q_SIGNALS:
  void changed();

 private:
  QString _ownId;
  QString _preselect;
  ApprovalServices _services;
  bool _loading = false;
  QString _loadError;
  QStringList _guarding;
  int _selected = -1;
  QString _code;
  bool _submitting = false;
  QString _result;
  bool _approved = false;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
