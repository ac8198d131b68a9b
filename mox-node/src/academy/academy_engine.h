#pragma once
// The academy's community articles: citizens publish short articles that every node keeps and
// serves, read them, and upvote each at most once.
//
//  - Publishing and upvoting cost a bond (governance: academy_article_bond and
//    academy_upvote_bond, in coins), which leaves the citizen's wallet for the bonds_held pool
//    in the same transaction that stores the article or the upvote, with a history row, so the
//    coins stay inside the supply. A refusal takes nothing: a duplicate id or a second upvote is
//    found inside that transaction and rolls the bond back with it.
//  - The author and the voter are the signed connection's citizen; a request naming another
//    (`author_id`, `voter_id`, `quendal_id`) is refused.
//  - An article published here goes to every peer in one message; an upvote travels with the
//    ledger event of its bond, so every node counts it and refuses it a second time.
//
// Peer messages (bodies):
//   ACADEMY_ARTICLE  {article: record with body, bond_seeds, origin_node}: a new article, from
//                    the node it was published on, and passed on once by each node that stores
//                    it for the first time. Applied once, by `article_id`.
//   ACADEMY_HAVE     {ids}: the article ids the sender holds, sent to a peer just met (in parts
//                    of at most kMaxIdsPerMessage).
//   ACADEMY_WANT     {ids}: those the receiver of ACADEMY_HAVE lacks; answered by one
//                    ACADEMY_ARTICLE per id, to the asking node only.
//
// Ledger event record (engine kUpvoteRecords): {article_id, voter_id, created_at}.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "academy/academy_store.h"
#include "common/json/json.h"
#include "gateway/citizen_gateway.h"
#include "storage/database_source.h"

namespace mox::node {

namespace academy {

inline constexpr std::string_view kArticleHolds = "academy_article";
inline constexpr std::string_view kUpvoteHolds = "academy_upvote";
inline constexpr std::string_view kUpvoteRecords = "academy_upvote";

inline constexpr std::string_view kPeerArticle = "ACADEMY_ARTICLE";
inline constexpr std::string_view kPeerHave = "ACADEMY_HAVE";
inline constexpr std::string_view kPeerWant = "ACADEMY_WANT";
inline constexpr std::string_view kPeerTypes[] = {kPeerArticle, kPeerHave, kPeerWant};

inline constexpr std::int64_t kDefaultListLimit = 50;
inline constexpr std::int64_t kMaxListLimit = 200;
inline constexpr double kDefaultArticleBondCoins = 5;
inline constexpr double kDefaultUpvoteBondCoins = 1;
inline constexpr std::int64_t kDefaultMaxArticleKb = 50;
// What the publishing form lets a citizen type; a longer title is cut to it.
inline constexpr std::size_t kMaxTitleCharacters = 200;
inline constexpr std::size_t kMaxCategoryCharacters = 32;
// A peer's article is taken up to the largest size governance may allow, whatever this node's
// own setting says at the moment: settings reach nodes at different times.
inline constexpr std::size_t kMaxPeerArticleBytes = 200 * 1024;
inline constexpr std::size_t kMaxIdsPerMessage = 10'000;

}  // namespace academy

class AcademyEngine {
 public:
  using Broadcast = std::function<void(std::string_view type, const json::Json& body)>;
  using SendTo = std::function<void(const std::string& nodeId, std::string_view type,
                                    const json::Json& body)>;

  // Registers ACADEMY_LIST, ACADEMY_GET, ACADEMY_UPVOTE and ACADEMY_PUBLISH with the gateway.
  AcademyEngine(CitizenGateway& gateway, DatabaseSource db);

  // The requests, as the gateway routes them (public for tests of what the gateway cannot
  // produce, such as a connection without a signed HELLO).
  void list(const GatewayCall& call);
  void get(const GatewayCall& call);
  void upvote(const GatewayCall& call);
  void publish(const GatewayCall& call);

  // ---- the mesh (wired before the node starts)
  void setPeers(Broadcast broadcast, SendTo sendTo) {
    _broadcast = std::move(broadcast);
    _sendTo = std::move(sendTo);
  }
  // Applies a peer message from node `fromNode`; true when it stored something new.
  bool receive(std::string_view type, const json::Json& body, const std::string& fromNode);
  // ACADEMY_HAVE's bodies for a peer just met.
  std::vector<json::Json> syncBodies();
  // Stores an upvote that came with a ledger event, inside the event's transaction; false when
  // the record is malformed.
  static bool applyUpvoteRecord(sqlite::Database& db, const json::Json& record);

 private:
  using Json = json::Json;

  void _reply(const GatewayCall& call, std::string_view type, Json fields);
  void _refuse(const GatewayCall& call, std::string_view type, std::string_view error,
               Json extra = Json::object());
  // The first reason the request may not act for its connection's citizen.
  std::optional<std::string_view> _refusal(const GatewayCall& call, std::string_view actorKey);
  void _send(std::string_view type, const Json& body);
  bool _receiveArticle(const Json& body, const std::string& fromNode);

  CitizenGateway& _gateway;
  DatabaseSource _db;
  Broadcast _broadcast;
  SendTo _sendTo;
};

}  // namespace mox::node
