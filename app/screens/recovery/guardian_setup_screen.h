#pragma once
// The guardian setup page: what guardians are, the three ID fields with their check marks and
// lines, the nomination, and the way into approving someone else's recovery. On a wide window
// the three fields stand side by side. Enter moves to the next empty field and, once all three
// are filled, nominates.

#include <QWidget>

#include <array>

#include "recovery/guardian_setup_logic.h"

class QBoxLayout;
class QLabel;
class QLineEdit;
class QStackedWidget;

namespace mox::ui {
class BusyButton;
class BusyIndicator;
}

namespace mox::screens {

using ui::BusyButton;

class GuardianSetupScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `logic` and starts it.
  explicit GuardianSetupScreen(GuardianSetupLogic* logic, QWidget* parent = nullptr);
  GuardianSetupLogic* logic() const { return _logic; }
  bool fieldsSideBySide() const;

  // Opens the approval of another citizen's recovery over this page.
  void openApproval();

 Q_SIGNALS:
  void backRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct FieldView {
    QWidget* box = nullptr;
    QLineEdit* input = nullptr;
    QStackedWidget* mark = nullptr;
    QLabel* message = nullptr;
  };
  void _refresh();
  void _enterPressed(int field);

  GuardianSetupLogic* _logic;
  QWidget* _done = nullptr;
  QBoxLayout* _fieldRow = nullptr;
  std::array<FieldView, GuardianSetupLogic::kFields> _fields{};
  QLabel* _hint = nullptr;
  QWidget* _error = nullptr;
  QLabel* _errorText = nullptr;
  BusyButton* _submit = nullptr;
};

}  // namespace mox::screens
