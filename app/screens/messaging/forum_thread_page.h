#pragma once
// A forum post on its own page: its title, author and time, its text, then its replies (or an
// invitation to reply), with a refresh button and a reply bar at the bottom.

#include <QWidget>

#include "messaging/forum_thread_logic.h"

class QLabel;
class QLineEdit;
class QStackedWidget;
class QVBoxLayout;

namespace mox::ui {
class ElidedLabel;
}  // namespace mox::ui

namespace mox::screens {

class ForumThreadPage : public QWidget {
  Q_OBJECT
 public:
  // Takes `logic` and starts loading the replies.
  explicit ForumThreadPage(ForumThreadLogic* logic, QWidget* parent = nullptr);

  ForumThreadLogic* logic() const { return _logic; }
  QLineEdit* input() const { return _input; }
  void sendReply();

 private:
  void _refresh();

  ForumThreadLogic* _logic;
  QStackedWidget* _body = nullptr;  // loading, thread
  QVBoxLayout* _replies = nullptr;
  QLineEdit* _input = nullptr;
  QStackedWidget* _sendSlot = nullptr;
  QLabel* _authorAvatar = nullptr;
  ui::ElidedLabel* _authorText = nullptr;
};

}  // namespace mox::screens
