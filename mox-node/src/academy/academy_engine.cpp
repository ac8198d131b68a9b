/*
 * Serves the app's requests to list, read, upvote and publish articles, and keeps articles in step
 * between nodes. The handlers registered in the constructor call one method per operation and turn
 * an exception into a refusal. upvote and publish take the bond, write the row and save any ledger
 * event in one transaction, so an early return undoes all of it. Upvotes reach other nodes through
 * the ledger event and applyUpvoteRecord, articles through peer messages: receive answers a list
 * of held ids with the ids wanted, and a list of wanted ids with the articles.
 */
#include "academy/academy_engine.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <spdlog/spdlog.h>

#include "common/crypto/crypto.h"
#include "ledger/holds.h"
#include "ledger/ledger_events.h"
#include "ledger/ledger_store.h"
#include "messaging/messaging_common.h"
#include "storage/governance_params.h"

namespace mox::node {
namespace {

using json::Json;
using namespace academy;

constexpr double kSeedsPerCoin = 1'000'000.0;

// The identity comes from the session, not from the frame, so a request cannot name someone else
// as payer.
const std::string& actor(const GatewayCall& call) {
  return call.session->citizenId();
}

// Text of length 0 counts as blank too. The unsigned char matters: std::isspace is undefined for
// negative values, which bytes of UTF-8 text can be as plain char.
bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

// Turns a governance value in coins into seeds: 0.5 coins give 500000. A negative value becomes 0,
// which the callers treat as no bond.
std::int64_t bondSeeds(sqlite::Database& db, std::string_view key, double fallbackCoins) {
  const auto coins = storage::GovernanceParams(db).getDouble(key, fallbackCoins);
  return std::max<std::int64_t>(0, std::llround(coins * kSeedsPerCoin));
}

// A fixed-length id per upvote, whatever the length of the article id.
std::string upvoteTxId(std::string_view articleId, std::string_view voterId) {
  // The newline keeps pairs apart: without it, article ab with voter c and article a with voter bc
  // would share one id. Time is left out, so the same pair gives the same id on each try.
  std::string key(articleId);
  key.append("\n").append(voterId);
  return "UPV-" + crypto::sha256Hex(std::string_view(key)).substr(0, 32);
}

// Names the hold for one article and voter, such as a1:bob, so a second hold for the same pair
// meets AlreadyHeld.
std::string upvoteHoldRef(std::string_view articleId, std::string_view voterId) {
  return std::string(articleId) + ":" + std::string(voterId);
}

// Ids a peer names, kept only when they could be ours.
std::vector<std::string> idsIn(const Json& body) {
  std::vector<std::string> ids;
  const auto* list = json::find(body, "ids");
  if (!list || !list->is_array()) return ids;
  for (const auto& id : *list) {
    if (ids.size() >= kMaxIdsPerMessage) break;
    if (id.is_string() && isValidRecordId(id.get<std::string>())) {
      ids.push_back(id.get<std::string>());
    }
  }
  return ids;
}

}  // namespace

AcademyEngine::AcademyEngine(CitizenGateway& gateway, DatabaseSource db)
    : _gateway(gateway), _db(SchemaGuard(std::move(db), &AcademyStore::ensureSchema)) {
  using Member = void (AcademyEngine::*)(const GatewayCall&);
  struct Route {
    std::string_view operation;
    std::string_view reply;
    Member member;
  };
  static constexpr Route kRoutes[] = {
      {"ACADEMY_LIST", "ACADEMY_LIST_RESULT", &AcademyEngine::list},
      {"ACADEMY_GET", "ACADEMY_GET_RESULT", &AcademyEngine::get},
      {"ACADEMY_UPVOTE", "ACADEMY_UPVOTE_RESULT", &AcademyEngine::upvote},
      {"ACADEMY_PUBLISH", "ACADEMY_PUBLISH_RESULT", &AcademyEngine::publish},
  };
  for (const auto& route : kRoutes) {
    // Each handler copies its route but keeps a raw this, so the engine has to stay at its address
    // for as long as the gateway can call it.
    _gateway.registerHandler(route.operation, [this, route](const GatewayCall& call) {
      try {
        (this->*route.member)(call);
      } catch (const std::exception& e) {
        // A failure is answered as one, never left to the app's time-out.
        spdlog::error("[ACADEMY] {} of {} failed: {}", route.operation, actor(call), e.what());
        _refuse(call, route.reply, e.what());
      }
    });
  }
}

// ---- replies

void AcademyEngine::_reply(const GatewayCall& call, std::string_view type, Json fields) {
  fields["ts"] = _gateway.nowMs();
  _gateway.send(*call.session, type, fields);
}

// extra is written last, so a key it shares with the standard fields wins. The frame's article_id
// is echoed, which lets the app match the answer to its request.
void AcademyEngine::_refuse(const GatewayCall& call, std::string_view type,
                            std::string_view error, Json extra) {
  Json fields{{"success", false}, {"error", std::string(error)}};
  if (auto id = json::optString(call.frame, "article_id")) fields["article_id"] = *id;
  for (auto it = extra.begin(); it != extra.end(); ++it) fields[it.key()] = it.value();
  _reply(call, type, std::move(fields));
}

// Names in the frame are optional, but one that is given and not empty must match the session:
// voter_id bob in alice's session gives SENDER_MISMATCH. The returned views point at string
// literals, so they stay valid.
std::optional<std::string_view> AcademyEngine::_refusal(const GatewayCall& call,
                                                        std::string_view actorKey) {
  if (!call.session->signedHello()) return "SIGNATURE_REQUIRED";
  for (const auto key : {std::string_view("quendal_id"), actorKey}) {
    auto named = json::optString(call.frame, key);
    if (named && !named->empty() && *named != actor(call)) return "SENDER_MISMATCH";
  }
  return std::nullopt;
}

// Callers have already stored the article, so a failed broadcast is logged and not thrown: the
// article stays, and peers can still get it through the exchange of ids.
void AcademyEngine::_send(std::string_view type, const Json& body) {
  if (!_broadcast) return;
  try {
    _broadcast(type, body);
  } catch (const std::exception& e) {
    spdlog::warn("[ACADEMY] {} not sent to the peers: {}", type, e.what());
  }
}

// ---- reading

void AcademyEngine::list(const GatewayCall& call) {
  auto category = json::getString(call.frame, "category");
  if (category == "all") category.clear();
  // A limit of 0 or less becomes 1, and below it a negative offset becomes 0.
  const auto limit = std::clamp<std::int64_t>(
      json::getInt(call.frame, "limit", kDefaultListLimit), 1, kMaxListLimit);
  const auto offset = std::max<std::int64_t>(0, json::getInt(call.frame, "offset", 0));
  Json articles = Json::array();
  for (const auto& article : AcademyStore(_db()).list(category, limit, offset)) {
    articles.push_back(articleJson(article, false));
  }
  _reply(call, "ACADEMY_LIST_RESULT", Json{{"articles", std::move(articles)}});
}

void AcademyEngine::get(const GatewayCall& call) {
  constexpr std::string_view kType = "ACADEMY_GET_RESULT";
  const auto articleId = firstText(call.frame, {"article_id"});
  if (!articleId) return;  // nothing to answer about
  const auto article = AcademyStore(_db()).article(*articleId);
  if (!article) return _refuse(call, kType, "ARTICLE_NOT_FOUND");
  _reply(call, kType,
         Json{{"success", true}, {"article_id", *articleId}, {"article", articleJson(*article, true)}});
}

// ---- upvoting

void AcademyEngine::upvote(const GatewayCall& call) {
  constexpr std::string_view kType = "ACADEMY_UPVOTE_RESULT";
  if (auto refusal = _refusal(call, "voter_id")) return _refuse(call, kType, *refusal);
  const auto articleId = firstText(call.frame, {"article_id"});
  if (!articleId) return;  // nothing to answer about
  const auto& voter = actor(call);
  if (!_gateway.store().enrollment(voter)) return _refuse(call, kType, "NOT_ENROLLED");

  auto& db = _db();
  AcademyStore store(db);
  const auto article = store.article(*articleId);
  if (!article) return _refuse(call, kType, "ARTICLE_NOT_FOUND");
  const auto bond = bondSeeds(db, "academy_upvote_bond", kDefaultUpvoteBondCoins);
  // Read once, so that the upvote, the hold, the transaction and the event carry the same time.
  const auto now = _gateway.nowMs();
  const auto txId = upvoteTxId(*articleId, voter);
  {
    // Every node redoes the bond and counts the upvote from this one event.
    ledger::EventCapture event(txId, "academy_upvote_bond");
    // Declared after the event capture, so it is destroyed first: an early return rolls back
    // before the capture ends.
    sqlite::Transaction tx(db);
    // Comes before the hold, so a repeated upvote is answered as such whatever the balance.
    if (!store.addUpvote(*articleId, voter, now)) return _refuse(call, kType, "ALREADY_UPVOTED");
    if (bond > 0) {
      switch (ledger::hold(db, kUpvoteHolds, upvoteHoldRef(*articleId, voter), voter, bond,
                           ledger::HoldKind::Bond, now)) {
        case ledger::HoldOutcome::Held:
          break;
        case ledger::HoldOutcome::AlreadyHeld:
          return _refuse(call, kType, "ALREADY_UPVOTED");
        default:
          return _refuse(call, kType, "INSUFFICIENT_BALANCE");
      }
      ledger::recordTransaction(
          db, {txId,
               ledger::transactionHash(txId, voter, ledger::kBondsPool, bond, 0, std::nullopt, now),
               "academy_upvote_bond", voter, std::string(ledger::kBondsPool), bond, 0,
               "Upvote bond: " + article->title, "", std::nullopt, "", now, _gateway.nodeId()});
    }
    // Outside the bond check, so an upvote is shared even when the bond is 0.
    event.addRecord(kUpvoteRecords,
                    Json{{"article_id", *articleId}, {"voter_id", voter}, {"created_at", now}});
    // Saved before the commit, so the event and the rows it describes land together or not at all.
    event.save(db, now, _gateway.nodeId());
    tx.commit();
  }
  const auto count = store.upvoteCount(*articleId);
  spdlog::info("[ACADEMY] {} upvoted {} ({} upvotes), bond {} seeds", voter, *articleId, count,
               bond);
  _reply(call, kType,
         Json{{"success", true}, {"article_id", *articleId}, {"upvote_count", count}});
}

// Counts an upvote from a ledger event without placing a hold. A repeat adds nothing but still
// returns true; false means the record is malformed. It runs on a database given by the caller,
// not on _db(), so it ensures the schema itself.
bool AcademyEngine::applyUpvoteRecord(sqlite::Database& db, const Json& record) {
  const auto articleId = json::getString(record, "article_id");
  const auto voterId = json::getString(record, "voter_id");
  if (!isValidRecordId(articleId) || voterId.empty() || voterId.size() > 64) return false;
  AcademyStore::ensureSchema(db);
  AcademyStore(db).addUpvote(articleId, voterId, json::getInt(record, "created_at"));
  return true;
}

// ---- publishing

void AcademyEngine::publish(const GatewayCall& call) {
  constexpr std::string_view kType = "ACADEMY_PUBLISH_RESULT";
  const auto& frame = call.frame;
  if (auto refusal = _refusal(call, "author_id")) return _refuse(call, kType, *refusal);
  const auto articleId = firstText(frame, {"article_id"});
  const auto title = firstText(frame, {"title"});
  const auto body = firstText(frame, {"body"});
  if (!articleId || !title || !body || isBlank(*title) || isBlank(*body)) {
    return _refuse(call, kType, "MISSING_FIELDS");
  }
  if (!isValidRecordId(*articleId)) return _refuse(call, kType, "INVALID_ARTICLE_ID");
  auto& db = _db();
  const auto maxKb = storage::GovernanceParams(db).getInt("academy_max_article_size_kb",
                                                          kDefaultMaxArticleKb);
  // Measured in bytes, not characters: a limit of 64 lets 65536 bytes through and refuses 65537.
  if (static_cast<std::int64_t>(body->size()) > maxKb * 1024) {
    return _refuse(call, kType, "ARTICLE_TOO_LARGE", Json{{"max_kb", maxKb}});
  }
  const auto& author = actor(call);
  if (!_gateway.store().enrollment(author)) return _refuse(call, kType, "NOT_ENROLLED");

  Article article;
  article.articleId = *articleId;
  article.authorId = author;
  article.title = cutToCharacters(*title, kMaxTitleCharacters);
  article.category =
      cutToCharacters(firstText(frame, {"category"}).value_or("general"), kMaxCategoryCharacters);
  article.body = *body;
  article.createdAt = _gateway.nowMs();
  article.bondSeeds = bondSeeds(db, "academy_article_bond", kDefaultArticleBondCoins);
  article.originNode = _gateway.nodeId();
  const auto txId = "ART-BOND-" + article.articleId;
  {
    ledger::EventCapture event(txId, "academy_article_bond");
    sqlite::Transaction tx(db);
    if (article.bondSeeds > 0) {
      switch (ledger::hold(db, kArticleHolds, article.articleId, author, article.bondSeeds,
                           ledger::HoldKind::Bond, article.createdAt)) {
        case ledger::HoldOutcome::Held:
          break;
        case ledger::HoldOutcome::AlreadyHeld:
          return _refuse(call, kType, "ARTICLE_ID_EXISTS");
        default:
          return _refuse(call, kType, "INSUFFICIENT_BALANCE_FOR_BOND",
                         Json{{"bond_seeds", article.bondSeeds}});
      }
    }
    // Taken already (here, or from a peer): the bond goes back with the rollback.
    if (!AcademyStore(db).insertArticle(article)) return _refuse(call, kType, "ARTICLE_ID_EXISTS");
    // With a bond of 0 neither a transaction nor an event is written; the article itself reaches
    // peers through the broadcast below, not through the event.
    if (article.bondSeeds > 0) {
      ledger::recordTransaction(
          db, {txId,
               ledger::transactionHash(txId, author, ledger::kBondsPool, article.bondSeeds, 0,
                                       std::nullopt, article.createdAt),
               "academy_article_bond", author, std::string(ledger::kBondsPool), article.bondSeeds,
               0, "Article bond: " + article.title, "", std::nullopt, "", article.createdAt,
               _gateway.nodeId()});
      event.save(db, article.createdAt, _gateway.nodeId());
    }
    tx.commit();
  }
  spdlog::info("[ACADEMY] article {} published by {}, bond {} seeds", article.articleId, author,
               article.bondSeeds);
  _reply(call, kType,
         Json{{"success", true},
              {"article_id", article.articleId},
              {"article", articleJson(article, false)}});
  // Sent after the commit, so peers do not receive an article that was rolled back here. The
  // kPeerWant answer and _receiveArticle build the same shape, so a change of fields belongs in
  // all three.
  auto shared = articleJson(article, true);
  shared["bond_seeds"] = article.bondSeeds;
  shared["origin_node"] = article.originNode;
  _send(kPeerArticle, Json{{"article", std::move(shared)}});
}

// ---- peers

bool AcademyEngine::receive(std::string_view type, const Json& body, const std::string& fromNode) {
  // The result is true only when a new article was stored. An exception is logged and answered
  // with false, so one bad message does not reach the caller as a throw.
  try {
    if (type == kPeerArticle) return _receiveArticle(body, fromNode);
    if (type == kPeerHave) {
      AcademyStore store(_db());
      Json wanted = Json::array();
      // For ids a, b and c with b held, the answer asks for a and c. With nothing missing no
      // message goes out and the exchange ends.
      for (const auto& id : idsIn(body)) {
        if (!store.article(id)) wanted.push_back(id);
      }
      if (!wanted.empty() && _sendTo) _sendTo(fromNode, kPeerWant, Json{{"ids", std::move(wanted)}});
      return false;
    }
    if (type == kPeerWant) {
      AcademyStore store(_db());
      for (const auto& id : idsIn(body)) {
        auto article = store.article(id);
        if (!article || !_sendTo) continue;
        auto record = articleJson(*article, true);
        record["bond_seeds"] = article->bondSeeds;
        record["origin_node"] = article->originNode;
        _sendTo(fromNode, kPeerArticle, Json{{"article", std::move(record)}});
      }
      return false;
    }
  } catch (const std::exception& e) {
    spdlog::warn("[ACADEMY] {} from {} not applied: {}", type, fromNode.substr(0, 12), e.what());
  }
  return false;
}

bool AcademyEngine::_receiveArticle(const Json& body, const std::string& fromNode) {
  const auto* record = json::find(body, "article");
  auto article = record ? articleOf(*record) : std::nullopt;
  // The missing article is tested first, so the later tests can dereference it. The body limit is
  // a fixed one, not the governance value that publish uses.
  if (!article || !isValidRecordId(article->articleId) || article->authorId.empty() ||
      isBlank(article->title) || isBlank(article->body) ||
      article->body.size() > kMaxPeerArticleBytes) {
    spdlog::warn("[ACADEMY] a malformed article from {} refused", fromNode.substr(0, 12));
    return false;
  }
  article->title = cutToCharacters(article->title, kMaxTitleCharacters);
  article->category = cutToCharacters(article->category, kMaxCategoryCharacters);
  if (article->originNode.empty()) article->originNode = fromNode;
  // This also ends the passing on: an article that comes back to a node already holding it is not
  // broadcast again, so it cannot circle for ever.
  if (!AcademyStore(_db()).insertArticle(*article)) return false;  // held already
  spdlog::info("[ACADEMY] article {} by {} taken from {}", article->articleId, article->authorId,
               fromNode.substr(0, 12));
  // Passed on once, so that nodes not linked to its origin have it too.
  auto shared = articleJson(*article, true);
  shared["bond_seeds"] = article->bondSeeds;
  shared["origin_node"] = article->originNode;
  _send(kPeerArticle, Json{{"article", std::move(shared)}});
  return true;
}

std::vector<json::Json> AcademyEngine::syncBodies() {
  std::vector<Json> bodies;
  const auto ids = AcademyStore(_db()).articleIds();
  // Cuts the ids into parts: with a cap of 100, 250 ids would make 100, 100 and 50. The same cap
  // holds in idsIn, which would drop the tail of a longer list. No articles give no bodies.
  for (std::size_t at = 0; at < ids.size(); at += kMaxIdsPerMessage) {
    Json part = Json::array();
    for (std::size_t i = at; i < std::min(ids.size(), at + kMaxIdsPerMessage); ++i) {
      part.push_back(ids[i]);
    }
    bodies.push_back(Json{{"ids", std::move(part)}});
  }
  return bodies;
}

}  // namespace mox::node
