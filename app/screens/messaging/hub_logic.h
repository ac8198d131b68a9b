#pragma once
// The Messages tab without its drawing: the direct conversations as the messaging database
// holds them (with the contact of each participant and palm names as the node gives them), the
// citizen's groups as the node lists them, and the forum's posts. It listens to what arrives
// (messages, conversation changes, group invites and messages, forum posts and replies, a new
// node connection) and reloads what that changes. The screen draws it; tests drive it.
//
// Every asynchronous step checks that the hub still exists before it touches its state.

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "messaging/contact_records.h"
#include "messaging/hub_net.h"
#include "platform/lifeline.h"

namespace mox::screens {

class MessagesLogic : public QObject {
  Q_OBJECT
 public:
  enum Tab { speakTab = 0, contactsTab = 1, enclaveTab = 2, groupsTab = 3 };
  // A message arrived: the main shell stores it first, so the list is read a moment later.
  static constexpr std::chrono::milliseconds kIncomingSettle{250};
  static constexpr int kRecentContacts = 5;
  static inline const QString kInvalidId =
      QStringLiteral("Enter a valid Quendal ID: MOX-XXXXXXXXXXXXXXXX");
  static inline const QString kForumId = QStringLiteral("MOX-ENCLAVE");

  explicit MessagesLogic(QString ownId, HubNet net = HubNet::relay(), QObject* parent = nullptr);
  ~MessagesLogic() override;

  // Subscribes to the streams and starts the first loads. Once.
  void start();

  QString ownId() const { return _ownId; }
  const HubNet& net() const { return _net; }
  int tab() const { return _tab; }
  // Selecting the forum or the groups starts their load unless one runs.
  void setTab(int tab);

  // ---- display rules shared by the hub's tabs
  // "The Network" for the forum's own ID, else the palm name, the contact's label or nickname,
  // the two derived words, or the shortened ID.
  QString contactName(const QString& citizenId) const;
  // "just now", "5m ago", "3h ago", "2d ago"; nothing for no time.
  static QString relTime(std::optional<qint64> thenMs, qint64 nowMs);
  static QString truncateId(const QString& text);
  // The unread badge: "" for none, the count, or "99+".
  static QString unreadBadge(qint64 count);
  // The typed text trimmed and in capitals when it is a citizen ID ("MOX-" and 16 hex digits).
  static std::optional<QString> citizenIdFrom(const QString& typed);
  // "reply" or "replies" after a count; "member"/"members" likewise.
  static QString countOf(qint64 count, const QString& one, const QString& many);

  // ---- direct conversations
  const std::vector<sdk::Conversation>& conversations() const { return _conversations; }
  QCoro::Task<void> loadConversations();
  // The first contacts of the store's order (unblocked, favourites first, newest first).
  static QCoro::Task<std::vector<sdk::Contact>> recentContacts();
  void prefetchName(const QString& citizenId);
  // Routes one inbound frame (a message, a forum post or reply).
  void onIncoming(const json::Json& frame);

  // ---- groups
  const std::vector<json::Json>& groups() const { return _groups; }
  bool groupsLoading() const { return _groupsLoading; }
  QCoro::Task<void> loadGroups();
  // Adds a typed member to the new-group sheet's list: true (and the input is cleared) when it
  // is a citizen ID not yet listed.
  static bool addMember(QStringList& members, const QString& typed);
  // "GRP-", the time in ms, "-" and 8 random hex digits, so two citizens creating a group in
  // the same millisecond do not collide.
  static QString newGroupId(qint64 nowMs);
  // Creates the group and reloads the list: nothing when the node created it, else the reason
  // the sheet shows (the node's refusal, or that no answer came).
  QCoro::Task<std::optional<QString>> createGroup(QString name, QStringList members);
  // The words after "Failed: " for the node's refusal `code` of a group creation.
  static QString groupRefusal(const QString& code);

  // ---- forum
  bool enclaveActive() const { return _enclaveActive; }
  bool forumLoading() const { return _forumLoading; }
  const std::vector<json::Json>& posts() const { return _posts; }
  QCoro::Task<void> loadForum();
  // Posts and reloads the list: nothing when posted, else the text to show.
  QCoro::Task<std::optional<QString>> createPost(QString title, QString text);

 Q_SIGNALS:
  void tabChanged(int tab);
  void conversationsChanged();
  // A palm name arrived: every name on screen may change.
  void namesChanged();
  void groupsChanged();
  void forumChanged();

 private:
  QCoro::Task<void> _reloadSoon();
  // Applies a forum push to the list shown.
  void _onForumPush(const std::string& type, const json::Json& frame);

  const QString _ownId;
  HubNet _net;
  platform::Lifeline _lifeline;
  bool _started = false;
  int _tab = speakTab;

  std::vector<sdk::Conversation> _conversations;
  std::unordered_map<QString, std::optional<sdk::Contact>> _contactById;
  std::unordered_map<QString, QString> _palmNameById;

  std::vector<json::Json> _groups;
  bool _groupsLoading = false;
  // A load was asked for, or a push came, while a list was on its way: that list may predate
  // it, so one more load follows.
  bool _groupsAgain = false;

  bool _enclaveActive = false;
  bool _forumLoading = false;
  bool _forumAgain = false;
  std::vector<json::Json> _posts;
};

// A text field of a node's map ("" when absent or not text).
QString textOf(const json::Json& map, std::string_view key);

}  // namespace mox::screens
