/*
 * Turns each call into one JSON request, hands it to RequestKit::ask with the reply type that
 * answers it, and shapes what comes back. No state is kept here between calls. The article calls
 * pass a missing answer on as an empty optional or list, while the pioneer calls replace it with
 * the no-response map, so their callers get a Json to read either way.
 */
#include "requests/academy_requests.h"

#include "requests/request_family_kit.h"

namespace mox::sdk {

namespace {

using K = RequestKit;

// Both names of one field carry the node's value when it sent one, else the other name's.
void unifyNames(Json& reply, const char* nodeName, const char* appName) {
  // A null counts as not sent. With certs [1] and certifications [2] both end as [1]; with certs
  // null and certifications [2] both end as [2].
  auto node = reply.find(nodeName);
  if (node != reply.end() && !node->is_null()) {
    reply[appName] = *node;
    return;
  }
  // Reached only when the node's name is missing or null. If this one is too, the reply stays as
  // it was and a reader may find neither key.
  auto app = reply.find(appName);
  if (app != reply.end() && !app->is_null()) reply[nodeName] = *app;
}

// Takes the request by value because the coroutine can outlive the caller's scope. The reply type
// is a bare pointer, so pass a string literal, as the callers below do.
QCoro::Task<Json> askOrNoResponse(Json request, const char* replyType,
                                  std::chrono::milliseconds wait) {
  auto job = K::ask(std::move(request), replyType, wait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::orElse(std::move(reply), K::noResponse());
}

}  // namespace

QCoro::Task<std::vector<Json>> AcademyRequests::listArticles(std::optional<QString> category) {
  Json request = {{"type", "ACADEMY_LIST"}};
  // The comparison is exact: "All" or an empty text would travel as a category of its own.
  if (category && *category != QStringLiteral("all")) request["category"] = K::text(*category);
  // One request asks for at most 50 articles from the start of the list; nothing here asks for a
  // later page.
  request["limit"] = 50;
  request["offset"] = 0;
  auto job = K::ask(std::move(request), "ACADEMY_LIST_RESULT", kWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return K::mapsIn(reply, {"articles"});
}

// A time-out, a refusal and a reply whose article is not an object all end as nothing, so the
// caller cannot tell them apart.
QCoro::Task<std::optional<Json>> AcademyRequests::getArticle(QString articleId) {
  Json request = {{"type", "ACADEMY_GET"}, {"article_id", K::text(articleId)}};
  auto job = K::ask(std::move(request), "ACADEMY_GET_RESULT", kWait);
  std::optional<Json> reply = co_await std::move(job);
  if (!reply) co_return std::nullopt;
  auto article = reply->find("article");
  if (article == reply->end() || !article->is_object()) co_return std::nullopt;
  co_return Json(*article);
}

// A value means only that the node answered. It may be a refusal, so the caller has to read the
// reply before counting the vote.
QCoro::Task<std::optional<Json>> AcademyRequests::upvoteArticle(QString articleId,
                                                                QString voterId) {
  Json request = {{"type", "ACADEMY_UPVOTE"},
                  {"article_id", K::text(articleId)},
                  {"voter_id", K::text(voterId)}};
  auto job = K::ask(std::move(request), "ACADEMY_UPVOTE_RESULT", kWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

// All five parameters are QString, so swapped arguments still compile: body and category come
// before title here. It waits 15 seconds where the other calls wait 10.
QCoro::Task<std::optional<Json>> AcademyRequests::publishArticle(QString articleId,
                                                                 QString authorId, QString body,
                                                                 QString category, QString title) {
  Json request = {{"type", "ACADEMY_PUBLISH"},      {"article_id", K::text(articleId)},
                  {"author_id", K::text(authorId)}, {"title", K::text(title)},
                  {"body", K::text(body)},          {"category", K::text(category)}};
  auto job = K::ask(std::move(request), "ACADEMY_PUBLISH_RESULT", kPublishWait);
  std::optional<Json> reply = co_await std::move(job);
  co_return reply;
}

QCoro::Task<Json> AcademyRequests::pioneerGetStatus(QString citizenId) {
  Json request = {{"type", "PIONEER_GET_STATUS"}, {"quendal_id", K::text(citizenId)}};
  auto job = K::ask(std::move(request), "PIONEER_STATUS_RESULT", kWait);
  std::optional<Json> reply = co_await std::move(job);
  // Leaves before the names are unified, so the no-response map goes out unchanged.
  if (!reply) co_return K::noResponse();
  Json status = std::move(*reply);
  unifyNames(status, "certs", "certifications");
  unifyNames(status, "assessment_attempts", "attempts_by_spec");
  co_return status;
}

QCoro::Task<Json> AcademyRequests::pioneerStartAssessment(QString citizenId,
                                                          QString specialisation) {
  Json request = {{"type", "PIONEER_START_ASSESSMENT"},
                  {"quendal_id", K::text(citizenId)},
                  {"specialisation", K::text(specialisation)}};
  return askOrNoResponse(std::move(request), "PIONEER_ASSESSMENT_STARTED", kWait);
}

// The answers become an object keyed by text, since JSON keys must be strings: {7: "b"} travels as
// {"7": "b"}. The map holds one letter per question.
QCoro::Task<Json> AcademyRequests::pioneerSubmitAssessment(QString citizenId, qint64 assessmentId,
                                                           std::map<qint64, QString> answers) {
  // Starts as an object so that an empty set of answers travels as {} and not as null.
  Json sent = Json::object();
  for (const auto& [question, letter] : answers) sent[std::to_string(question)] = K::text(letter);
  Json request = {{"type", "PIONEER_SUBMIT_ASSESSMENT"},
                  {"quendal_id", K::text(citizenId)},
                  {"assessment_id", assessmentId},
                  {"answers", std::move(sent)}};
  return askOrNoResponse(std::move(request), "PIONEER_SUBMIT_RESULT", kWait);
}

}  // namespace mox::sdk
