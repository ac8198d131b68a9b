#pragma once
// The guardian's approval of a recovery, in a sheet: the citizen, the code they passed on, and
// the node's answer. Opened from the "needs your approval" notice and from the guardian setup
// screen.

#include <QString>
#include <QStringList>
#include <QWidget>

#include "recovery/guardian_approval_logic.h"

class QLabel;
class QVBoxLayout;
class QLineEdit;
class QPushButton;

namespace mox::ui {
class BusyButton;
class BusyIndicator;
class Sheet;
}  // namespace mox::ui

namespace mox::screens {

using ui::BusyButton;

class GuardianApprovalSheet : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `logic` and starts loading.
  explicit GuardianApprovalSheet(GuardianApprovalLogic* logic, QWidget* parent = nullptr);
  GuardianApprovalLogic* logic() const { return _logic; }

  // Opens the sheet over the screen that holds `over`; `citizenId` preselects a citizen.
  static ui::Sheet* open(QWidget* over, const QString& ownId, const QString& citizenId = {},
                         ApprovalServices services = ApprovalServices::real());

 Q_SIGNALS:
  void closeRequested();

 private:
  void _refresh();
  QPushButton* _citizenChoice(int index, const QString& citizenId, bool chosen);

  GuardianApprovalLogic* _logic;
  QWidget* _loading = nullptr;
  QWidget* _failed = nullptr;
  QLabel* _failedText = nullptr;
  QLabel* _empty = nullptr;
  QWidget* _form = nullptr;
  // One choice per citizen who named this one, and which list they show.
  QVBoxLayout* _citizens = nullptr;
  QStringList _shownCitizens;
  int _shownSelection = -2;
  QLineEdit* _code = nullptr;
  QLabel* _result = nullptr;
  BusyButton* _approve = nullptr;
};

}  // namespace mox::screens
