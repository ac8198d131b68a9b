#pragma once
// The Messages tab: a title and four tabs — "MOX Speak" (the direct conversations, newest
// first, with unread badges), "Contacts" (the address book), "MOX Enclave" (the citizens'
// forum) and "Groups" (the citizen's group channels) — and the round button of the tab shown:
// a new conversation, a new post while the forum is live, a new group. Pages it opens go on the
// page stack that holds it.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include "common/json/json.h"
#include "messaging/hub_logic.h"

class QPushButton;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;

namespace mox::ui {
class Navigator;
class Sheet;
class StateStack;
}  // namespace mox::ui

namespace mox::screens {

class ContactsScreen;

// The pages the hub opens; empty ones open nothing (Send MOX then hides its button).
struct HubPages {
  std::function<QWidget*(const QString& peerId)> conversation;
  std::function<QWidget*(const QString& peerId)> sendMox;
  // A group map of the list: `group_id`, `name`, `member_count`.
  std::function<QWidget*(const json::Json& group)> groupChannel;
  // The post map of the card and the author's name as the card shows it; the page calls
  // `changed` after a reply so the list's counts follow.
  std::function<QWidget*(const json::Json& post, const QString& authorName,
                         std::function<void()> changed)>
      forumThread;
  // The hub's own pages for the hub's own ID and connection.
  static HubPages defaults(const QString& ownId, const HubNet& net);
};

class MessagesScreen : public QWidget {
  Q_OBJECT
 public:
  explicit MessagesScreen(const QString& ownId, HubNet net = HubNet::relay(),
                          HubPages pages = {}, QWidget* parent = nullptr);
  ~MessagesScreen() override;

  MessagesLogic* logic() const { return _logic; }
  ContactsScreen* contacts() const { return _contacts; }
  QTabBar* tabBar() const { return _tabBar; }
  QPushButton* actionButton() const { return _fab; }

  ui::Sheet* showNewConversationSheet();
  ui::Sheet* showNewGroupSheet();
  ui::Sheet* showNewPostSheet();
  // Open a conversation, a group or a post: beside the list on a wide window (splitView()),
  // else as a page over the hub.
  void openThread(const QString& peerId);
  bool splitView() const;
  void openGroup(int index);
  void openPost(int index);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _buildSpeakTab();
  QWidget* _buildForumTab();
  QWidget* _buildGroupsTab();
  void _refreshConversations();
  void _refreshForum();
  void _refreshGroups();
  void _refreshFab();
  void _openPage(QWidget* page, std::function<void()> onClosed);
  QWidget* _conversationTile(int index, QWidget* parent);
  QWidget* _postCard(int index, QWidget* parent);
  QWidget* _groupTile(int index, QWidget* parent);

  MessagesLogic* _logic = nullptr;
  HubPages _pages;
  QTabBar* _tabBar = nullptr;
  QStackedWidget* _tabs = nullptr;
  QPushButton* _fab = nullptr;
  QWidget* _listPane = nullptr;
  ui::Navigator* _detail = nullptr;
  QWidget* _detailRoot = nullptr;  // what the pane shows with no conversation open
  ContactsScreen* _contacts = nullptr;

  QStackedWidget* _speak = nullptr;  // empty, list
  QVBoxLayout* _conversationRows = nullptr;
  QStackedWidget* _forum = nullptr;  // loading, locked, empty, list
  QVBoxLayout* _postRows = nullptr;
  ui::StateStack* _groups = nullptr;
  QVBoxLayout* _groupRows = nullptr;
};

}  // namespace mox::screens
