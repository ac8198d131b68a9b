/*
 * Keeps the state behind the Messages tab and refreshes it from the contacts database, from
 * requests made through HubNet and from frames the relay pushes. start() connects the pushes and
 * launches the first loads as detached coroutines; a load replaces its list and emits a changed
 * signal, upon which a view reads the list again. Group and forum loads run one at a time: a
 * request made during a load only sets an "again" flag, and the running loop makes another round.
 * Coroutines that touch members take a lifeline token before their first wait and test it
 * afterwards, since the object may be destroyed while they are suspended.
 */
#include "messaging/hub_logic.h"

#include <QRegularExpression>

#include <qcoro/qcorotimer.h>

#include "common/crypto/crypto.h"
#include "messaging/contacts_db.h"
#include "messaging/message_events.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "relay/relay_connector.h"
#include "ui_kit/format.h"
#include "ui_kit/node_words.h"

namespace mox::screens {

using json::Json;
using sdk::ContactsDb;

QString textOf(const Json& map, std::string_view key) {
  return QString::fromStdString(json::optString(map, key).value_or(std::string()));
}

namespace {

void log(const QString& line) {
  platform::diagLine(QStringLiteral("[HUB] ") + line);
}

}  // namespace

MessagesLogic::MessagesLogic(QString ownId, HubNet net, QObject* parent)
    : QObject(parent), _ownId(std::move(ownId)), _net(std::move(net)) {}

// Turns the tokens held by suspended loads and pending name callbacks dead, so that they return
// before touching members.
MessagesLogic::~MessagesLogic() {
  _lifeline.end();
}

void MessagesLogic::start() {
  if (_started) return;
  // A second pass would connect every stream twice, and one pushed reply would then raise its
  // post's count by two.
  _started = true;
  platform::Background::detach(loadConversations(), "HUB");
  auto& streams = sdk::RelayConnector::streams();
  connect(&streams, &sdk::RelayStreams::incomingMessages, this,
          [this](const Json& frame) { onIncoming(frame); });
  connect(sdk::MessageEvents::onConversationChanged(), &sdk::MessageEvents::conversationChanged,
          this, [this] { platform::Background::detach(loadConversations(), "HUB"); });
  // A forum request made without a connection yields nothing, so each new connection asks again.
  connect(&streams, &sdk::RelayStreams::relayConnected, this,
          [this] { platform::Background::detach(loadForum(), "HUB"); });
  platform::Background::detach(loadForum(), "HUB");
  platform::Background::detach(loadGroups(), "HUB");
  const auto groupsAgain = [this] { platform::Background::detach(loadGroups(), "HUB"); };
  // Either push reloads the whole list. A burst during one load costs a single further round,
  // because loadGroups() then only sets its flag.
  connect(&streams, &sdk::RelayStreams::groupInviteStream, this, groupsAgain);
  connect(&streams, &sdk::RelayStreams::groupMessageStream, this, groupsAgain);
}

void MessagesLogic::setTab(int tab) {
  // An unknown index leaves the current tab and emits nothing; selecting the current tab again
  // does emit and reload.
  if (tab < speakTab || tab > groupsTab) return;
  _tab = tab;
  Q_EMIT tabChanged(tab);
  // Without the loading test, switching tabs during a load would set its "again" flag and cost a
  // needless second round.
  if (tab == enclaveTab && !_forumLoading) platform::Background::detach(loadForum(), "HUB");
  if (tab == groupsTab && !_groupsLoading) platform::Background::detach(loadGroups(), "HUB");
}

// ---- display rules

QString MessagesLogic::contactName(const QString& id) const {
  if (id == kForumId) return QStringLiteral("The Network");
  QString palm;
  // An entry here settles the palm name even when it is empty; the net's cache is read only for
  // IDs without an entry.
  if (const auto known = _palmNameById.find(id); known != _palmNameById.end()) {
    palm = known->second;
  } else if (_net.cachedPalmName) {
    palm = _net.cachedPalmName(id);
  }
  if (!palm.isEmpty()) return palm;
  // Participants the database has no contact for are stored as nullopt, so finding the entry is
  // not enough to dereference it.
  if (const auto entry = _contactById.find(id); entry != _contactById.end() && entry->second) {
    const auto& contact = *entry->second;
    if (contact.customLabel && !contact.customLabel->isEmpty()) return *contact.customLabel;
    return contact.nickname;
  }
  const QString words = _net.nickname ? _net.nickname(id) : QString();
  if (!words.isEmpty() && words != id) return words;
  return truncateId(id);
}

QString MessagesLogic::relTime(std::optional<qint64> thenMs, qint64 nowMs) {
  if (!thenMs) return {};
  return ui::fmt::ageShort(*thenMs, nowMs);
}

QString MessagesLogic::truncateId(const QString& text) {
  return ui::fmt::idHub(text);
}

QString MessagesLogic::unreadBadge(qint64 count) {
  if (count <= 0) return {};
  // 99 shows as "99", 100 as "99+"; zero and negative counts have already given an empty text.
  return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

std::optional<QString> MessagesLogic::citizenIdFrom(const QString& typed) {
  static const QRegularExpression pattern(QStringLiteral("^MOX-[0-9A-F]{16}$"));
  // Trimming and capitals come before the match, so " mox-0123456789abcdef " is accepted as
  // "MOX-0123456789ABCDEF". The forum's own ID does not fit the pattern and is refused.
  const QString id = typed.trimmed().toUpper();
  if (!pattern.match(id).hasMatch()) return std::nullopt;
  return id;
}

QString MessagesLogic::countOf(qint64 count, const QString& one, const QString& many) {
  return QString::number(count) + QLatin1Char(' ') + (count == 1 ? one : many);
}

// ---- conversations

QCoro::Task<void> MessagesLogic::loadConversations() {
  const auto alive = _lifeline.token();
  // Both results are gathered in locals and moved into the members together after the last wait. A
  // failure halfway thus leaves the old list with its old contacts, and a view never sees new
  // conversations beside stale contacts.
  std::vector<sdk::Conversation> list;
  std::unordered_map<QString, std::optional<sdk::Contact>> contacts;
  try {
    auto listing = ContactsDb::getConversations();
    list = co_await std::move(listing);
    for (const auto& conversation : list) {
      auto reading = ContactsDb::getContact(conversation.participantId);
      contacts[conversation.participantId] = co_await std::move(reading);
    }
  } catch (const std::exception& error) {
    // The list on screen stays as it was.
    log(QStringLiteral("Conversations not loaded: ") + QString::fromUtf8(error.what()));
    co_return;
  }
  if (!alive) co_return;
  _conversations = std::move(list);
  _contactById = std::move(contacts);
  Q_EMIT conversationsChanged();
  // Comes after the signal: the list appears at once under fallback names, and namesChanged
  // follows as palm names arrive.
  for (const auto& conversation : _conversations) prefetchName(conversation.participantId);
}

QCoro::Task<std::vector<sdk::Contact>> MessagesLogic::recentContacts() {
  auto reading = ContactsDb::getContacts();
  auto contacts = co_await std::move(reading);
  // Only ever cuts: 8 contacts become 5, while 3 stay 3 instead of being padded with blank ones.
  if (contacts.size() > size_t(kRecentContacts)) contacts.resize(kRecentContacts);
  co_return contacts;
}

void MessagesLogic::prefetchName(const QString& id) {
  if (!_net.prefetchPalmName || id.isEmpty()) return;
  const auto alive = _lifeline.token();
  // The callback carries no name, so it reads the cache when it runs. It may run after the hub is
  // gone, hence the token.
  _net.prefetchPalmName(id, [this, alive, id] {
    if (!alive || !_net.cachedPalmName) return;
    _palmNameById[id] = _net.cachedPalmName(id);
    Q_EMIT namesChanged();
  });
}

void MessagesLogic::onIncoming(const Json& frame) {
  const std::string type = json::getString(frame, "type");
  if (type == "MESSAGE_INCOMING") {
    QString sender;
    // The sender only decides whether to reload. The payload's "from" is preferred; a payload that
    // does not parse or names nobody falls back to the frame's own field, and with neither the
    // frame is ignored.
    const auto payload = json::parse(json::getString(frame, "encrypted_payload"));
    if (payload && payload->is_object()) sender = textOf(*payload, "from");
    if (sender.isEmpty()) sender = textOf(frame, "from_quendal_id");
    if (!sender.isEmpty()) platform::Background::detach(_reloadSoon(), "HUB");
  } else if (type == "ENCLAVE_NEW_POST" || type == "ENCLAVE_NEW_REPLY") {
    // The push is still applied to the list on screen at once; the extra round later replaces that
    // list with the node's.
    if (_forumLoading) _forumAgain = true;
    _onForumPush(type, frame);
  }
}

void MessagesLogic::_onForumPush(const std::string& type, const Json& frame) {
  if (type == "ENCLAVE_NEW_POST") {
    const Json* post = json::find(frame, "post");
    if (!_enclaveActive || !post || !post->is_object()) return;
    const QString id = textOf(*post, "post_id");
    // A post may already be listed through a load or an earlier push; a second copy is dropped
    // without a signal.
    for (const auto& known : _posts) {
      if (textOf(known, "post_id") == id) return;
    }
    _posts.insert(_posts.begin(), *post);
    Q_EMIT forumChanged();
    const QString author = textOf(*post, "author_id");
    if (!author.isEmpty()) prefetchName(author);
  } else if (type == "ENCLAVE_NEW_REPLY") {
    const Json* reply = json::find(frame, "reply");
    if (!_enclaveActive || !reply || !reply->is_object()) return;
    const Json* postId = json::find(*reply, "post_id");
    if (!postId || !postId->is_string()) return;
    for (auto& post : _posts) {
      if (textOf(post, "post_id") != QString::fromStdString(postId->get<std::string>())) continue;
      // A missing count reads as 0 and becomes 1, a count of 4 becomes 5. The cast keeps the
      // stored value a whole number. Replies to posts not in the list change nothing.
      const auto count = static_cast<std::int64_t>(json::optDouble(post, "reply_count").value_or(0));
      post["reply_count"] = count + 1;
      Q_EMIT forumChanged();
      return;
    }
  }
}

QCoro::Task<void> MessagesLogic::_reloadSoon() {
  // Taken before the pause, because calling loadConversations() on a destroyed hub would already
  // be too late for that method's own token.
  const auto alive = _lifeline.token();
  co_await QCoro::sleepFor(kIncomingSettle);
  if (!alive) co_return;
  co_await loadConversations();
}

// ---- groups

QCoro::Task<void> MessagesLogic::loadGroups() {
  if (!_net.listGroups) co_return;
  // The caller returns before the list is fresh; the running loop does the work. Three calls
  // during one round lead to one more round, not three.
  if (_groupsLoading) {
    _groupsAgain = true;
    co_return;
  }
  const auto alive = _lifeline.token();
  _groupsLoading = true;
  Q_EMIT groupsChanged();
  do {
    // Cleared before the request goes out, so that a call arriving during the wait sets it again
    // and is not lost.
    _groupsAgain = false;
    std::optional<std::vector<Json>> groups;
    try {
      auto listing = _net.listGroups(_ownId);
      groups = co_await std::move(listing);
    } catch (const std::exception& error) {
      log(QStringLiteral("Groups not loaded: ") + QString::fromUtf8(error.what()));
    }
    if (!alive) co_return;
    // No answer reads as no groups: the tab says so until a later load is answered.
    _groups = groups.value_or(std::vector<Json>{});
  } while (_groupsAgain);
  // Lowered only after the last round and before the signal, so a listener finds the final list
  // and no loading state.
  _groupsLoading = false;
  Q_EMIT groupsChanged();
}

bool MessagesLogic::addMember(QStringList& members, const QString& typed) {
  const auto id = citizenIdFrom(typed);
  // The comparison uses the normalized ID, so the same member typed in small letters counts as a
  // duplicate. The list is untouched on refusal.
  if (!id || members.contains(*id)) return false;
  members << *id;
  return true;
}

QString MessagesLogic::newGroupId(qint64 nowMs) {
  return QStringLiteral("GRP-") + QString::number(nowMs) + QLatin1Char('-') +
         QString::fromStdString(crypto::randomHex(4)).toUpper();
}

QString MessagesLogic::groupRefusal(const QString& code) {
  if (code.isEmpty()) return QStringLiteral("the node refused it.");
  QString words = ui::nodeWords(code);
  // It follows "Failed: ".
  if (ui::isNodeCode(code)) words[0] = words[0].toLower();
  return words;
}

// The arguments are taken by value because the coroutine's frame must own them across the wait;
// references could outlive the caller's strings.
QCoro::Task<std::optional<QString>> MessagesLogic::createGroup(QString name, QStringList members) {
  const auto alive = _lifeline.token();
  const QString groupId = newGroupId(platform::Clock::nowMs());
  std::optional<Json> reply;
  try {
    auto creating = _net.createGroup(_ownId, groupId, members, name.trimmed());
    reply = co_await std::move(creating);
  } catch (const std::exception& error) {
    co_return QStringLiteral("Failed: ") + QString::fromUtf8(error.what());
  }
  // An empty result therefore means "nothing to show": the group was created, or the hub has gone
  // meanwhile.
  if (!alive) co_return std::nullopt;
  if (!reply) co_return QStringLiteral("Failed: no answer from the node. Try again.");
  if (!json::getBool(*reply, "success")) {
    co_return QStringLiteral("Failed: ") + groupRefusal(textOf(*reply, "error"));
  }
  // Detached, so the caller gets its answer without waiting for the new list.
  platform::Background::detach(loadGroups(), "HUB");
  co_return std::nullopt;
}

// ---- forum

QCoro::Task<void> MessagesLogic::loadForum() {
  if (!_net.listForum) co_return;
  if (_forumLoading) {
    _forumAgain = true;
    co_return;
  }
  const auto alive = _lifeline.token();
  _forumLoading = true;
  Q_EMIT forumChanged();
  // Set once any round is answered. Unlike the groups, the posts stay as they were when a round
  // brings no answer.
  bool loaded = false;
  do {
    // A post or reply pushed while this list travels may or may not be counted in it: the list
    // would undo what the push did, so it is asked for once more.
    _forumAgain = false;
    std::optional<Json> reply;
    try {
      auto listing = _net.listForum();
      reply = co_await std::move(listing);
    } catch (const std::exception& error) {
      log(QStringLiteral("Forum not loaded: ") + QString::fromUtf8(error.what()));
    }
    if (!alive) co_return;
    if (reply) {
      loaded = true;
      // While this is false, _onForumPush() ignores pushed posts and replies, until a later load
      // reports true.
      _enclaveActive = json::getBool(*reply, "enclave_active");
      _posts.clear();
      if (const Json* posts = json::find(*reply, "posts"); posts && posts->is_array()) {
        for (const auto& post : *posts) {
          // Entries that are not objects are left out because later code looks up fields in each
          // post and writes "reply_count" into it.
          if (post.is_object()) _posts.push_back(post);
        }
      }
    }
  } while (_forumAgain);
  _forumLoading = false;
  Q_EMIT forumChanged();
  if (!loaded) co_return;
  for (const auto& post : _posts) prefetchName(textOf(post, "author_id"));
}

QCoro::Task<std::optional<QString>> MessagesLogic::createPost(QString title, QString text) {
  const auto alive = _lifeline.token();
  std::optional<Json> reply;
  try {
    auto posting = _net.createPost(_ownId, title, text);
    // An exception leaves the reply empty and so ends in the same "Post failed" as no answer or a
    // refusal without a reason.
    reply = co_await std::move(posting);
  } catch (const std::exception&) {
  }
  if (!alive) co_return std::nullopt;
  if (reply && json::getBool(*reply, "success")) {
    platform::Background::detach(loadForum(), "HUB");
    co_return std::nullopt;
  }
  const QString error = reply ? textOf(*reply, "error") : QString();
  co_return error.isEmpty() ? QStringLiteral("Post failed") : ui::nodeWords(error);
}

}  // namespace mox::screens
