#pragma once
// A group's channel page: the group's name over its member count, "Add member" and a menu
// with "Leave group"; the recent messages as bubbles (own at the right in teal with a clock,
// tick or error mark; others at the left under the sender's short ID); and a compose bar.

#include <QString>
#include <QWidget>

#include "messaging/group_channel_logic.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace mox::ui {
class Sheet;
}

namespace mox::screens {

class GroupChannelScreen : public QWidget {
  Q_OBJECT
 public:
  GroupChannelScreen(const QString& ownId, const QString& groupId, const QString& groupName,
                     qint64 memberCount, HubNet net = HubNet::relay(), QWidget* parent = nullptr);

  GroupChannelLogic* logic() const { return _logic; }
  QPlainTextEdit* input() const { return _input; }
  // The bubble widgets in list order.
  QList<QWidget*> bubbles() const;

  ui::Sheet* showAddMemberDialog();
  QCoro::Task<void> confirmLeave();

 private:
  QWidget* _buildBar();
  QWidget* _buildComposeBar();
  QWidget* _bubble(int index);
  void _refresh();
  void _rebuild();
  void _scrollToEnd();
  void _send();

  GroupChannelLogic* _logic;
  QStackedWidget* _body = nullptr;  // loading, error, empty, list
  QLabel* _error = nullptr;
  QScrollArea* _scroll = nullptr;
  QVBoxLayout* _rows = nullptr;
  QPlainTextEdit* _input = nullptr;
  QStackedWidget* _sendSlot = nullptr;
};

}  // namespace mox::screens
