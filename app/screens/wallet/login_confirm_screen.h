#pragma once
// The approval of a website sign-in: the request card (the node's site, the session, what
// approving does, the failure in red) with "Approve Sign-In" and "Deny", and the success view.
// Escape denies.

#include <QWidget>

#include "wallet/login_confirm_logic.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace mox::ui {
class BusyButton;
}

namespace mox::screens {

class LoginConfirmScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `logic` and starts it.
  explicit LoginConfirmScreen(LoginConfirmLogic* logic, QWidget* parent = nullptr);
  LoginConfirmLogic* logic() const { return _logic; }

 Q_SIGNALS:
  // Deny, Done or the back control: the page closes.
  void backRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _refresh();

  LoginConfirmLogic* _logic;
  QStackedWidget* _views = nullptr;
  QLabel* _site = nullptr;
  QWidget* _siteBusy = nullptr;
  QLabel* _message = nullptr;
  ui::BusyButton* _approve = nullptr;
  QLabel* _successText = nullptr;
};

}  // namespace mox::screens
