/*
 * Builds the set of calls through which the messaging pages reach the node, each forwarding to
 * MessagingRequests.
 */
#include "messaging/hub_net.h"

#include "requests/messaging_requests.h"

namespace mox::screens {

HubNet HubNet::relay() {
  using sdk::MessagingRequests;
  // Every function of HubNet needs its line here: one left out stays an empty std::function, and
  // loadGroups(), for example, then returns without asking or showing a loading state.
  HubNet net;
  net.prefetchPalmName = &MessagingRequests::prefetchPalmName;
  net.cachedPalmName = [](QString id) { return MessagingRequests::cachedPalmNameFor(id); };
  net.nickname = [](QString id) { return MessagingRequests::getNickname(id); };
  net.listGroups = &MessagingRequests::listGroups;
  net.createGroup = &MessagingRequests::createGroup;
  net.groupHistory = &MessagingRequests::getGroupHistory;
  net.sendGroupMessage = &MessagingRequests::sendGroupMessage;
  net.addGroupMember = &MessagingRequests::addGroupMember;
  net.leaveGroup = &MessagingRequests::leaveGroup;
  net.listForum = &MessagingRequests::listForumPosts;
  net.createPost = &MessagingRequests::createForumPost;
  net.forumReplies = &MessagingRequests::getForumReplies;
  net.replyToPost = &MessagingRequests::replyToForumPost;
  return net;
}

}  // namespace mox::screens
