#pragma once
// What the messaging hub, a group's channel and a forum thread need of the node: palm names,
// groups and the forum. `relay()` is the app's connection; tests give scripted answers where a
// real node cannot produce the case (no answer, a refusal).
//
// Every request yields nothing when no answer came in time or there is no connection.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::screens {

struct HubNet {
  // Asks the node for a citizen's palm name (once per citizen and run); `onKnown` runs when it
  // is known.
  std::function<void(QString citizenId, std::function<void()> onKnown)> prefetchPalmName;
  std::function<QString(QString citizenId)> cachedPalmName;
  // The two words derived from an ID ("Quiet-Harbor" style).
  std::function<QString(QString citizenId)> nickname;

  std::function<QCoro::Task<std::optional<std::vector<json::Json>>>(QString memberId)> listGroups;
  std::function<QCoro::Task<std::optional<json::Json>>(QString creatorId, QString groupId,
                                                       QStringList memberIds, QString name)>
      createGroup;
  std::function<QCoro::Task<std::optional<std::vector<json::Json>>>(QString groupId)>
      groupHistory;
  std::function<QCoro::Task<std::optional<json::Json>>(QString text, QString groupId,
                                                       QString messageId)>
      sendGroupMessage;
  std::function<QCoro::Task<std::optional<json::Json>>(QString groupId, QString memberId)>
      addGroupMember;
  std::function<QCoro::Task<void>(QString groupId)> leaveGroup;

  std::function<QCoro::Task<std::optional<json::Json>>()> listForum;
  std::function<QCoro::Task<std::optional<json::Json>>(QString ownId, QString title,
                                                       QString text)>
      createPost;
  std::function<QCoro::Task<std::optional<std::vector<json::Json>>>(QString postId)> forumReplies;
  std::function<QCoro::Task<std::optional<json::Json>>(QString ownId, QString postId,
                                                       QString text)>
      replyToPost;

  static HubNet relay();
};

}  // namespace mox::screens
