/*
 * Loads a forum post's replies and sends new ones, as coroutines over HubNet that report through
 * signals. Both take a lifeline token before waiting and check it afterwards, because the object
 * may be destroyed meanwhile. A successful reply triggers a fresh load instead of being added to
 * the list locally.
 */
#include "messaging/forum_thread_logic.h"

#include "messaging/busy_flag.h"
#include "messaging/hub_logic.h"
#include "platform/background.h"
#include "ui_kit/format.h"
#include "ui_kit/node_words.h"

namespace mox::screens {

using json::Json;

ForumThreadLogic::ForumThreadLogic(QString ownId, Json post, QString authorName,
                                   std::function<void()> forumChanged, HubNet net,
                                   QObject* parent)
    : QObject(parent),
      _ownId(std::move(ownId)),
      _post(std::move(post)),
      _authorName(std::move(authorName)),
      _forumChanged(std::move(forumChanged)),
      _net(std::move(net)) {}

// Ends the lifeline so that a coroutine resuming later sees a dead token and leaves the members
// alone.
ForumThreadLogic::~ForumThreadLogic() {
  _lifeline.end();
}

QString ForumThreadLogic::authorText() const {
  return _authorName.isEmpty() ? truncateId(textOf(_post, "author_id")) : _authorName;
}

QString ForumThreadLogic::authorInitial() const {
  return _authorName.isEmpty() ? QStringLiteral("?") : _authorName.left(1).toUpper();
}

void ForumThreadLogic::setAuthorName(const QString& name) {
  if (name == _authorName) return;
  _authorName = name;
  Q_EMIT authorChanged();
}

QString ForumThreadLogic::truncateId(const QString& id) {
  return ui::fmt::idForum(id);
}

// Index 4 needs at least five characters: "MOX-k7" gives "K", while "MOX-" gives "?".
QString ForumThreadLogic::replyInitial(const QString& authorId) {
  return authorId.size() < 5 ? QStringLiteral("?") : authorId.mid(4, 1).toUpper();
}

QCoro::Task<void> ForumThreadLogic::loadReplies() {
  const auto alive = _lifeline.token();
  _loading = true;
  Q_EMIT changed();
  // Empty means the fetch failed, which differs from a successful fetch of no replies; the latter
  // does clear the list.
  std::optional<std::vector<Json>> replies;
  try {
    auto reading = _net.forumReplies(textOf(_post, "post_id"));
    replies = co_await std::move(reading);
  } catch (const std::exception&) {
    // The replies shown stay.
  }
  if (!alive) co_return;
  if (replies) _replies = std::move(*replies);
  _loading = false;
  Q_EMIT changed();
}

QCoro::Task<std::optional<QString>> ForumThreadLogic::sendReply(QString typed) {
  const QString text = typed.trimmed();
  if (text.isEmpty() || _sending) co_return std::nullopt;
  const auto alive = _lifeline.token();
  const auto busy = busyWhile(_sending, alive, [this] { Q_EMIT changed(); });
  std::optional<Json> reply;
  try {
    auto replying = _net.replyToPost(_ownId, textOf(_post, "post_id"), text);
    reply = co_await std::move(replying);
  } catch (const std::exception&) {
  }
  if (!alive) co_return std::nullopt;
  if (reply && json::getBool(*reply, "success")) {
    // The reload is detached, so the caller gets its result without waiting for the new list.
    Q_EMIT replySent();
    platform::Background::detach(loadReplies(), "FORUM");
    if (_forumChanged) _forumChanged();
    co_return std::nullopt;
  }
  // A thrown exception leaves no reply and, like a refusal without a reason, ends in the general
  // text.
  const QString error = reply ? textOf(*reply, "error") : QString();
  co_return error.isEmpty() ? QStringLiteral("Reply failed") : ui::nodeWords(error);
}

}  // namespace mox::screens
