#pragma once
// The citizens' forum as the node keeps it: posts (title and text) and the replies under each
// post, stored exactly as their authors wrote them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "messaging/messaging_common.h"

namespace mox::node {

struct ForumPost {
  std::string postId;
  std::string authorId;
  std::string channel;
  std::string title;
  std::string body;
  std::int64_t createdAt = 0;
  std::int64_t replyCount = 0;
};

struct ForumReply {
  std::string replyId;
  std::string postId;
  std::string authorId;
  std::string body;
  std::int64_t createdAt = 0;
};

class ForumStore {
 public:
  explicit ForumStore(DatabaseSource source);

  // False when the id is taken.
  bool addPost(const ForumPost& post);
  bool addReply(const ForumReply& reply);
  std::optional<ForumPost> post(std::string_view postId);
  // Newest first.
  std::vector<ForumPost> posts(std::int64_t limit, std::int64_t offset);
  // Oldest first.
  std::vector<ForumReply> replies(std::string_view postId);

 private:
  SchemaGuard _db;
};

}  // namespace mox::node
